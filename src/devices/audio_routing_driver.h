#pragma once

#include "common/err_info.h"
#include "devices/audio_device_types.h"

#include <functional>

namespace JSON {
class Value;
}

namespace media {

// The configuration of one routing driver: one element of the audio system's "Routers".
struct AudioRoutingDriverInfo
{
    ErrInfo FromJson(const JSON::Value& json);
};

// A routing driver: one real device offered as a set of virtual devices over its channels. What the
// audio system needs of it is the names of those devices.
class AudioRoutingDriver
{
public:
    virtual ~AudioRoutingDriver() = default;

    using DeviceFn = std::function<void(const AudioDeviceRef&)>;
    // Once per virtual device, in name order; driver type Routing.
    virtual void EnumeratePlaybackDevices(const DeviceFn& fn) const = 0;
    virtual void EnumerateCaptureDevices(const DeviceFn& fn) const = 0;
};

}  // namespace media
