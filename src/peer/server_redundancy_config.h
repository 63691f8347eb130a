#pragma once

#include "common/json/json_value.h"
#include "peer/redundancy_types.h"
#include "storage/value_base.h"

#include <cstdint>
#include <string>

namespace Redundancy {

// The redundancy configuration of a server: the addresses of links 0 and 1 of servers A and B, the TCP
// port, the TLS switch, this server's role and its operation mode. One per storage.
struct ServerRedundancyConfig
{
    std::wstring RedundancyIpAddrA0 = L"127.0.0.1";
    std::wstring RedundancyIpAddrA1 = L"127.0.0.3";
    std::wstring RedundancyIpAddrB0 = L"127.0.0.2";
    std::wstring RedundancyIpAddrB1 = L"127.0.0.4";
    uint32_t RedundancyServerPort = 15355;
    bool RedundancySecureTCP = true;  // TLS on the links
    RedundancyRole Role = RedundancyRole::A;
    ServerRunningMode OperationMode = ServerRunningMode::Standalone;

    bool operator==(const ServerRedundancyConfig&) const = default;

    // Clears out and writes all eight members.
    void GetToJson(JSON::Value& out) const;
    // A missing or unconvertible member gives: an empty address, port 15355, the secure switch unchanged,
    // role A, mode Offline. Always true.
    bool SetFromJson(const JSON::Value& in);

    // The address of link 0 or 1 of this server's own role; empty for any other link.
    std::wstring GetRedundancyLinkAddress(uint32_t link) const;
};

inline constexpr wchar_t ServerRedundancyConfigTypeId[] = L"ServerRedundancyConfig";
using ServerRedundancyConfigValue =
    Storage::Value<ServerRedundancyConfig, ServerRedundancyConfigTypeId, true>;

// The key is the type id: one value per storage.
const std::wstring& GetRedundancyConfigStorageKey();

}  // namespace Redundancy
