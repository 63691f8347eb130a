/*
 * Stores the connection settings as a flat JSON object and reads them back, replacing each member
 * whether or not the input has it. Addresses and ports fall back to empty and 0, but the TLS
 * switches go through ReadTlsSwitch, which falls back differently for a missing and an unusable
 * value.
 */
#include "peer/connection_info.h"

#include "peer/json_member.h"

namespace Velorum::Core {

namespace {

// Absence is tested first because the optional read below cannot tell it from a value of the wrong
// kind: no member gives true, a text such as "yes" gives false.
bool ReadTlsSwitch(const JSON::Value& in, std::wstring_view key)
{
    if (in.FindEx(key).second == nullptr) {
        return true;
    }
    return ReadOptionalMember<bool>(in, key).value_or(false);
}

}  // namespace

void ConnectionInfo::GetToJson(JSON::Value& out) const
{
    out[L"SelfIpAddr1"] = SelfIpAddr1;
    out[L"SelfIpAddr2"] = SelfIpAddr2;
    out[L"SelfRtpPort"] = SelfRtpPort;
    out[L"ServerIpAddrA1"] = ServerIpAddrA1;
    out[L"ServerIpAddrA2"] = ServerIpAddrA2;
    out[L"ServerTcpPortA"] = ServerTcpPortA;
    out[L"ServerIpAddrB1"] = ServerIpAddrB1;
    out[L"ServerIpAddrB2"] = ServerIpAddrB2;
    out[L"ServerTcpPortB"] = ServerTcpPortB;
    out[L"ServerSecureTcpA"] = ServerSecureTcpA;
    out[L"ServerSecureTcpB"] = ServerSecureTcpB;
}

bool ConnectionInfo::SetFromJson(const JSON::Value& in)
{
    SelfIpAddr1 = in.TryGet<std::wstring>(L"SelfIpAddr1", {});
    SelfIpAddr2 = in.TryGet<std::wstring>(L"SelfIpAddr2", {});
    SelfRtpPort = in.TryGet<unsigned short>(L"SelfRtpPort", 0);
    ServerIpAddrA1 = in.TryGet<std::wstring>(L"ServerIpAddrA1", {});
    ServerIpAddrA2 = in.TryGet<std::wstring>(L"ServerIpAddrA2", {});
    ServerTcpPortA = in.TryGet<unsigned short>(L"ServerTcpPortA", 0);
    ServerIpAddrB1 = in.TryGet<std::wstring>(L"ServerIpAddrB1", {});
    ServerIpAddrB2 = in.TryGet<std::wstring>(L"ServerIpAddrB2", {});
    ServerTcpPortB = in.TryGet<unsigned short>(L"ServerTcpPortB", 0);
    ServerSecureTcpA = ReadTlsSwitch(in, L"ServerSecureTcpA");
    ServerSecureTcpB = ReadTlsSwitch(in, L"ServerSecureTcpB");
    return true;
}

// Assigns each member, clearing the second addresses too, so nothing of an earlier configuration
// survives a call on a used object.
void ConnectionInfo::InitNewStruct()
{
    SelfIpAddr1 = L"127.0.0.1";
    SelfIpAddr2.clear();
    SelfRtpPort = 17777;
    ServerIpAddrA1 = L"127.0.0.1";
    ServerIpAddrA2.clear();
    ServerTcpPortA = 15352;
    ServerIpAddrB1 = L"127.0.0.3";
    ServerIpAddrB2.clear();
    ServerTcpPortB = 15352;
    ServerSecureTcpA = true;
    ServerSecureTcpB = true;
}

}  // namespace Velorum::Core
