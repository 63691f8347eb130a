#pragma once

#include "core/event.h"

#include <cstdint>
#include <string>

namespace Sync {

inline constexpr uint32_t kRtpInputStreamStateChangedEventId = 8;

// The incoming RTP stream of a driver came into order or fell out of it.
struct RtpInputStreamStateChangedEventData
{
    bool StreamOk = false;
    std::wstring DriverId;
};

// Posted by the RTP drivers on whatever thread noticed the change; the brain only passes it along.
using RtpInputStreamStateChangedEvent =
    EventData<kRtpInputStreamStateChangedEventId, RtpInputStreamStateChangedEventData>;

}  // namespace Sync
