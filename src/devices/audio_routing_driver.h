#pragma once

#include "devices/audio_device_types.h"
#include "devices/audio_routing_driver_info.h"

#include <functional>

namespace media {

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
