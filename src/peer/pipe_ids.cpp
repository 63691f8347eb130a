/*
 * Appends a direction suffix to the prefix; only the client's sending id also names a role, so
 * prefix "P" and role B give "P.to_tcp.B".
 */
#include "peer/pipe_ids.h"

namespace Network {

std::wstring GetClientSendPipeId(const std::wstring& prefix, Redundancy::RedundancyRole role)
{
    return prefix + L".to_tcp." + Redundancy::RedundancyRole2Str(role);
}

std::wstring GetClientRecvPipeId(const std::wstring& prefix)
{
    return prefix + L".from_tcp";
}

std::wstring GetServerSendPipeId(const std::wstring& prefix)
{
    return prefix + L".to_tcp";
}

std::wstring GetServerRecvPipeId(const std::wstring& prefix)
{
    return prefix + L".from_tcp";
}

}  // namespace Network
