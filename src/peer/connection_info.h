#pragma once

#include "common/json/json_value.h"
#include "storage/value_base.h"

#include <cstdint>
#include <string>

namespace Velorum::Core {

// Where the service and its servers A and B are: the service's two addresses and RTP port, and per server
// two addresses, the TCP port and the TLS switch. An empty server address marks a link that is not
// configured. Addresses are dotted IPv4 texts.
struct ConnectionInfo
{
    std::wstring SelfIpAddr1;
    std::wstring SelfIpAddr2;
    uint16_t SelfRtpPort = 0;
    std::wstring ServerIpAddrA1;
    std::wstring ServerIpAddrA2;
    uint16_t ServerTcpPortA = 0;
    std::wstring ServerIpAddrB1;
    std::wstring ServerIpAddrB2;
    uint16_t ServerTcpPortB = 0;
    bool ServerSecureTcpA = true;
    bool ServerSecureTcpB = true;

    bool operator==(const ConnectionInfo&) const = default;

    // Writes the eleven members into out.
    void GetToJson(JSON::Value& out) const;
    // A missing or unconvertible member reads as empty or 0 (a port outside 0..65535 too). A missing TLS
    // switch reads as on, so TLS is never dropped by omission; a present one that is not a boolean or a
    // number reads as off. Always true.
    bool SetFromJson(const JSON::Value& in);

    // The settings of a new configuration: this host, RTP port 17777, servers on 127.0.0.1 and 127.0.0.3
    // at TCP port 15352, TLS on.
    void InitNewStruct();
};

inline constexpr wchar_t ConnectionInfoTypeId[] = L"VelConnectionInfo";
using ConnectionInfoValue = Storage::Value<ConnectionInfo, ConnectionInfoTypeId, true>;

}  // namespace Velorum::Core
