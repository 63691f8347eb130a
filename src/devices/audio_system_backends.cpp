#include "devices/audio_system_backends.h"

#include "common/clock.h"
#include "devices/audio_routing_device.h"
#include "devices/audio_routing_driver.h"
#include "devices/iaudio_system.h"

namespace media {

namespace {

const char* const kSourceFile = "src/devices/audio_system_backends.cpp";

// Routing drivers over the targets this audio system opens, and their virtual devices.
class RoutingBackend final : public IAudioRoutingBackend
{
public:
    std::shared_ptr<AudioRoutingDriver> CreateRoutingDriver(const AudioRoutingDriverInfo& info,
                                                            IAudioSystemInternal& system) override
    {
        return std::make_shared<AudioRoutingDriver>(info, system);
    }
    std::unique_ptr<IAudioCaptureDevice> CreateCaptureDevice(IAudioSystemInternal& system) override
    {
        return std::make_unique<AudioCaptureRoutingDevice>(system);
    }
    std::unique_ptr<IAudioPlaybackDevice> CreatePlaybackDevice(IAudioSystemInternal& system) override
    {
        return std::make_unique<AudioPlaybackRoutingDevice>(system);
    }
};

// No network device support in this build: discovery finds nothing.
class NoOmbrelinkBackend final : public IOmbrelinkBackend
{
public:
    ErrInfo FindActiveDevices(std::vector<Ombrelink::DeviceInfoEx>& devices) override
    {
        devices.clear();
        return ErrInfo("FindActiveDevices", kSourceFile, __LINE__);
    }
    std::shared_ptr<AudioDeviceOmbrelink>
    CreateSharedDevice(std::shared_ptr<Network::INetManager> json,
                       std::shared_ptr<Network::INetManager> rtp) override
    {
        return std::make_shared<AudioDeviceOmbrelink>(std::move(json), std::move(rtp));
    }
    std::unique_ptr<IAudioCaptureDevice> CreateCaptureDevice(IAudioSystemInternal&) override
    {
        return nullptr;
    }
    std::unique_ptr<IAudioPlaybackDevice> CreatePlaybackDevice(IAudioSystemInternal&) override
    {
        return nullptr;
    }
};

}  // namespace

AudioSystemBackends CreateAudioSystemBackends()
{
    AudioSystemBackends backends;
    backends.platform = CreateAudioPlatform();
    backends.routing = std::make_shared<RoutingBackend>();
    backends.ombrelink = std::make_shared<NoOmbrelinkBackend>();
    backends.monotonicNs = [] { return static_cast<std::int64_t>(hrt::GetClock()); };
    return backends;
}

}  // namespace media
