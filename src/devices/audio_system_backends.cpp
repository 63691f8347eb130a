/*
 * Binds the audio system's back-end interfaces to the real implementations.
 * CreateAudioSystemBackends fills one AudioSystemBackends with the platform, the routing and
 * network factories and the clock. The two factory classes keep no state: each call makes a new
 * object or forwards to discovery, and ownership of what they make goes to the caller.
 */
#include "devices/audio_system_backends.h"

#include "common/time/clock.h"
#include "devices/iaudio_system.h"
#include "devices/network/audio_capture_device_ombrelink.h"
#include "devices/network/audio_playback_device_ombrelink.h"
#include "devices/network/ombrelink_discovery.h"
#include "devices/routing/audio_routing_device.h"
#include "devices/routing/audio_routing_driver.h"

namespace media {

namespace {

// Routing drivers over the targets this audio system opens, and their virtual devices.
class RoutingBackend final : public IAudioRoutingBackend
{
public:
    std::shared_ptr<AudioRoutingDriver> CreateRoutingDriver(const AudioRoutingDriverInfo& info,
                                                            IAudioSystemInternal& system) override
    {
        // The driver receives the system by reference and does not own it.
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

// Network devices found by broadcast, driven through their models.
class OmbrelinkBackend final : public IOmbrelinkBackend
{
public:
    ErrInfo FindActiveDevices(std::vector<Ombrelink::DeviceInfoEx>& devices) override
    {
        return Ombrelink::FindActiveDevices(devices);
    }
    std::shared_ptr<AudioDeviceOmbrelink>
    CreateSharedDevice(std::shared_ptr<Network::INetManager> json,
                       std::shared_ptr<Network::INetManager> rtp) override
    {
        // Moving hands the caller's references on to the device without another change of the
        // reference counts.
        return std::make_shared<AudioDeviceOmbrelink>(std::move(json), std::move(rtp));
    }
    std::unique_ptr<IAudioCaptureDevice> CreateCaptureDevice(IAudioSystemInternal& system) override
    {
        return std::make_unique<AudioCaptureDeviceOmbrelink>(system);
    }
    std::unique_ptr<IAudioPlaybackDevice> CreatePlaybackDevice(IAudioSystemInternal& system) override
    {
        return std::make_unique<AudioPlaybackDeviceOmbrelink>(system);
    }
};

}  // namespace

AudioSystemBackends CreateAudioSystemBackends()
{
    // A member added to the struct has to be filled here too: calling an empty std::function
    // throws, and a null back-end pointer cannot be used.
    AudioSystemBackends backends;
    backends.platform = CreateAudioPlatform();
    backends.routing = std::make_shared<RoutingBackend>();
    backends.ombrelink = std::make_shared<OmbrelinkBackend>();
    // Signed, so that the difference of two times can be taken directly; 64 bits hold about 292
    // years of nanoseconds.
    backends.monotonicNs = [] { return static_cast<std::int64_t>(hrt::GetClock()); };
    return backends;
}

}  // namespace media
