#pragma once

#include "common/json/json_value.h"
#include "peer/peer_stretch_buffer.h"

#include <cstdint>

namespace Velorum::Core {

// The receive-queue settings of a stream: the delays in the units of the RTP layer's receive delays and
// the stretch buffer.
struct RtpQueueData
{
    uint32_t RecvDelayMax = 9;
    uint32_t RecvDelay = 5;
    Velorum::Core::StretchBufferParams StretchBufferParams;

    bool operator==(const RtpQueueData&) const = default;

    // min <= RecvDelay <= RecvDelayMax <= max.
    bool IsValid(uint32_t min, uint32_t max) const;

    void GetToJson(JSON::Value& out) const;
    // A delay that is missing or no integer of 0 .. 2^32 - 1 keeps its value; a missing
    // "StretchBufferParams" gives the default parameters. Always true.
    bool SetFromJson(const JSON::Value& in);
};

}  // namespace Velorum::Core
