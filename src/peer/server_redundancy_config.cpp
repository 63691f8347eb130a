/*
 * Turns the redundancy configuration into JSON and back, with role and mode as texts, and picks
 * this server's own link addresses by its role. Reading replaces the present values with fixed
 * fallbacks, except for the TLS switch.
 */
#include "peer/server_redundancy_config.h"

namespace Redundancy {

void ServerRedundancyConfig::GetToJson(JSON::Value& out) const
{
    out.Clear();
    out[L"RedundancyIpAddrA0"] = RedundancyIpAddrA0;
    out[L"RedundancyIpAddrA1"] = RedundancyIpAddrA1;
    out[L"RedundancyIpAddrB0"] = RedundancyIpAddrB0;
    out[L"RedundancyIpAddrB1"] = RedundancyIpAddrB1;
    out[L"RedundancyServerPort"] = RedundancyServerPort;
    out[L"RedundancySecureTCP"] = RedundancySecureTCP;
    out[L"RedundancyRole"] = RedundancyRole2Str(Role);
    out[L"OperationMode"] = ServerOpMode2Str(OperationMode);
}

bool ServerRedundancyConfig::SetFromJson(const JSON::Value& in)
{
    // The fallback is an empty text and not the loopback default of the struct, so an object read
    // from empty JSON differs from a newly constructed one.
    RedundancyIpAddrA0 = in.TryGet<std::wstring>(L"RedundancyIpAddrA0", {});
    RedundancyIpAddrA1 = in.TryGet<std::wstring>(L"RedundancyIpAddrA1", {});
    RedundancyIpAddrB0 = in.TryGet<std::wstring>(L"RedundancyIpAddrB0", {});
    RedundancyIpAddrB1 = in.TryGet<std::wstring>(L"RedundancyIpAddrB1", {});
    RedundancyServerPort = static_cast<uint32_t>(in.TryGet<int>(L"RedundancyServerPort", 15355));
    RedundancySecureTCP = in.TryGet<bool>(L"RedundancySecureTCP", RedundancySecureTCP);
    Role = Str2RedundancyRole(in.TryGet<std::wstring>(L"RedundancyRole", {}));
    // A missing mode turns even a new object's Standalone into Offline.
    OperationMode = Str2ServerOpMode(in.TryGet<std::wstring>(L"OperationMode", {}));
    return true;
}

std::wstring ServerRedundancyConfig::GetRedundancyLinkAddress(uint32_t link) const
{
    const bool b = Role == RedundancyRole::B;
    switch (link) {
    case 0:
        return b ? RedundancyIpAddrB0 : RedundancyIpAddrA0;
    case 1:
        return b ? RedundancyIpAddrB1 : RedundancyIpAddrA1;
    default:
        return {};
    }
}

const std::wstring& GetRedundancyConfigStorageKey()
{
    static const std::wstring key = ServerRedundancyConfigTypeId;
    return key;
}

}  // namespace Redundancy
