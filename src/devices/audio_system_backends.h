#pragma once

#include "common/err_info.h"
#include "devices/audio_device.h"
#include "devices/audio_platform.h"
#include "devices/network/audio_device_ombrelink.h"
#include "devices/network/ombrelink_device_info.h"
#include "devices/routing/audio_routing_driver.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Network {
class INetManager;
}

namespace media {

class IAudioSystemInternal;

// Routing drivers and their virtual devices.
class IAudioRoutingBackend
{
public:
    virtual ~IAudioRoutingBackend() = default;

    // system opens the driver's target devices and outlives the driver.
    virtual std::shared_ptr<AudioRoutingDriver> CreateRoutingDriver(const AudioRoutingDriverInfo& info,
                                                                    IAudioSystemInternal& system) = 0;
    virtual std::unique_ptr<IAudioCaptureDevice> CreateCaptureDevice(IAudioSystemInternal& system) = 0;
    virtual std::unique_ptr<IAudioPlaybackDevice> CreatePlaybackDevice(IAudioSystemInternal& system) = 0;
};

// Network devices: discovery, the shared host-side object and the two devices over it.
class IOmbrelinkBackend
{
public:
    virtual ~IOmbrelinkBackend() = default;

    // Blocks while it waits for answers (about 2 s).
    virtual ErrInfo FindActiveDevices(std::vector<Ombrelink::DeviceInfoEx>& devices) = 0;
    virtual std::shared_ptr<AudioDeviceOmbrelink>
    CreateSharedDevice(std::shared_ptr<Network::INetManager> jsonNetManager,
                       std::shared_ptr<Network::INetManager> rtpNetManager) = 0;
    virtual std::unique_ptr<IAudioCaptureDevice> CreateCaptureDevice(IAudioSystemInternal& system) = 0;
    virtual std::unique_ptr<IAudioPlaybackDevice> CreatePlaybackDevice(IAudioSystemInternal& system) = 0;
};

// Everything the audio system reaches outside itself. Every member must be set.
struct AudioSystemBackends
{
    std::shared_ptr<IAudioPlatform> platform;
    std::shared_ptr<IAudioRoutingBackend> routing;
    std::shared_ptr<IOmbrelinkBackend> ombrelink;
    // Monotonic time in nanoseconds; spaces the network scans.
    std::function<std::int64_t()> monotonicNs;
};

// The back-ends of this build.
AudioSystemBackends CreateAudioSystemBackends();

}  // namespace media
