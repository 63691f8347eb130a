#pragma once

#include "common/json/json_value.h"
#include "peer/peer_types.h"

#include <optional>

namespace Velorum::Core {

// What a client announces about itself when it logs in.
struct VelDeviceCapabilities
{
    std::optional<bool> RtpOverTcp;             // "rtp-over-tcp": can carry RTP over the TCP link
    std::optional<ServiceType> ServiceTypeOpt;  // "service-type"

    bool operator==(const VelDeviceCapabilities&) const = default;

    // Writes the members that are present.
    void GetToJson(JSON::Value& out) const;
    // "rtp-over-tcp" is present only when it holds a boolean or a number; a "service-type" that is absent
    // or not a text leaves the service type as it was. Always true.
    bool SetFromJson(const JSON::Value& in);
};

}  // namespace Velorum::Core
