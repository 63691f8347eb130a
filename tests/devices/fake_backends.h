// Stand-ins for the back-ends of the audio system: a platform with fixed lists, routing drivers that
// report given names, and network devices whose discovery answers what the test puts in.
#pragma once

#include "devices/audio_system.h"
#include "devices/routing/audio_routing_device.h"
#include "devices/routing/audio_routing_driver.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace devices_test {

using media::AudioDeviceRef;
using media::AudioDeviceType;
using media::AudioDriverType;

// Test doubles are handed to a real AudioSystem, so device listing, routing and network discovery
// run without audio hardware. Tests steer them through public fields set beforehand, such as name
// lists, queued configurations or the discovery answer, and read counters and kept pointers
// afterwards. The routing double still builds real drivers and virtual devices, so only their
// configuration is replaced. FakeSystem ties the three doubles together with a manual clock and
// keeps shared pointers to them, so a test can change their answers while the system is running.
class FakePlatform : public media::IAudioPlatform
{
public:
    std::wstring GetDefaultDeviceName(AudioDeviceType) override { return L"default"; }
    void EnumerateCaptureAudioDevices(std::vector<AudioDeviceRef>& devices) override
    {
        // Counted on each call, so a test can tell a fresh scan from a reused list. Names are
        // appended, and entries already in the vector stay.
        ++captureScans;
        for (const auto& name : captureNames) {
            devices.push_back({name, AudioDeviceType::Capture, AudioDriverType::System});
        }
    }
    void EnumeratePlaybackAudioDevices(std::vector<AudioDeviceRef>& devices) override
    {
        ++playbackScans;
        for (const auto& name : playbackNames) {
            devices.push_back({name, AudioDeviceType::Playback, AudioDriverType::System});
        }
    }
    std::int32_t GetFirstSupportedFormatIdx(const std::vector<media::AudioFormat>&,
                                            const AudioDeviceRef&) override
    {
        return 7;
    }
    std::unique_ptr<media::IAudioCaptureDevice> CreateAudioCaptureDevice(AudioDriverType) override
    {
        // The requested driver type is ignored. An unset factory gives a null device.
        return makeCapture ? makeCapture() : nullptr;
    }
    std::unique_ptr<media::IAudioPlaybackDevice> CreateAudioPlaybackDevice(AudioDriverType) override
    {
        return makePlayback ? makePlayback() : nullptr;
    }

    // Devices the platform creates; none when unset.
    std::function<std::unique_ptr<media::IAudioCaptureDevice>()> makeCapture;
    std::function<std::unique_ptr<media::IAudioPlaybackDevice>()> makePlayback;
    // The order here is the order in which the devices are reported; an empty list simulates a
    // platform without playback devices.
    std::vector<std::wstring> playbackNames{L"default", L"hw:0,0"};
    std::vector<std::wstring> captureNames{L"default", L"hw:1,0"};
    int playbackScans = 0;
    int captureScans = 0;
};

// A routing driver configuration whose virtual devices are exactly the given names.
inline media::AudioRoutingDriverInfo NamedRoutingDriver(const std::vector<std::wstring>& playback,
                                                        const std::vector<std::wstring>& capture)
{
    media::AudioRoutingDriverInfo info;
    info.RoutingDeviceName = L"Named";
    for (auto* side : {&info.PlaybackRoutingDevicesInfo, &info.CaptureRoutingDevicesInfo}) {
        // All three switches go off, so that the names pushed below are the only devices this
        // configuration asks for.
        side->EnableBypassDevice = side->EnableMonoDevices = side->EnableStereoDevices = false;
        // The side is recognised by its address: the playback info takes the playback names, the
        // other one the capture names.
        for (const auto& name : side == &info.PlaybackRoutingDevicesInfo ? playback : capture) {
            side->Devices.push_back({name, {}, 2});
        }
    }
    return info;
}

// Builds one driver per router from the queued configurations in order; with the queue empty, from the
// given configuration. The virtual devices are the real ones.
class FakeRouting : public media::IAudioRoutingBackend
{
public:
    std::shared_ptr<media::AudioRoutingDriver>
    CreateRoutingDriver(const media::AudioRoutingDriverInfo& info,
                        media::IAudioSystemInternal& system) override
    {
        std::shared_ptr<media::AudioRoutingDriver> driver;
        // A queued configuration wins over the one passed in. With two queued, the first two calls
        // use those in order and the third uses info.
        if (queue.empty()) {
            driver = std::make_shared<media::AudioRoutingDriver>(info, system);
        } else {
            driver = std::make_shared<media::AudioRoutingDriver>(queue.front(), system);
            // Erased only after the driver is built, because front() is a reference into the
            // queue.
            queue.erase(queue.begin());
        }
        // Shared ownership keeps each driver alive for inspection as long as this fake lives, even
        // after the system has dropped it.
        created.push_back(driver);
        return driver;
    }
    std::unique_ptr<media::IAudioCaptureDevice>
    CreateCaptureDevice(media::IAudioSystemInternal& system) override
    {
        return std::make_unique<media::AudioCaptureRoutingDevice>(system);
    }
    std::unique_ptr<media::IAudioPlaybackDevice>
    CreatePlaybackDevice(media::IAudioSystemInternal& system) override
    {
        return std::make_unique<media::AudioPlaybackRoutingDevice>(system);
    }

    std::vector<media::AudioRoutingDriverInfo> queue;
    std::vector<std::shared_ptr<media::AudioRoutingDriver>> created;
};

class FakeOmbrelink : public media::IOmbrelinkBackend
{
public:
    ErrInfo FindActiveDevices(std::vector<Ombrelink::DeviceInfoEx>& devices) override
    {
        // Counted before the hook runs, so the hook already sees the discovery in progress
        // included.
        ++discoveries;
        if (duringDiscovery) {
            // Runs on the discovering thread before the mutex is taken, so the hook may block, or
            // lock the mutex itself to change the answer this same discovery returns.
            duringDiscovery();
        }
        ErrInfo err("FindActiveDevices", __FILE__, __LINE__);
        std::lock_guard lock(mutex);
        // The list is filled in even when fail is set, so the caller gets both devices and an
        // error.
        devices = answer;
        if (fail) {
            err.StrError(L"Discovery failed").Silent();
        }
        return err;
    }
    std::shared_ptr<media::AudioDeviceOmbrelink>
    CreateSharedDevice(std::shared_ptr<Network::INetManager> json,
                       std::shared_ptr<Network::INetManager> rtp) override
    {
        ++devicesCreated;
        // Both managers are noted before the moves below, which leave the parameters empty.
        lastJson = json;
        lastRtp = rtp;
        return std::make_shared<media::AudioDeviceOmbrelink>(std::move(json), std::move(rtp));
    }
    std::unique_ptr<media::IAudioCaptureDevice> CreateCaptureDevice(media::IAudioSystemInternal&) override
    {
        return nullptr;
    }
    std::unique_ptr<media::IAudioPlaybackDevice> CreatePlaybackDevice(media::IAudioSystemInternal&) override
    {
        return nullptr;
    }

    // A device with the given channel counts.
    static Ombrelink::DeviceInfoEx Device(const wchar_t* name, std::uint32_t inputs, std::uint32_t outputs)
    {
        Ombrelink::DeviceInfoEx info;
        info.unit_id = name;
        info.inputs = inputs;
        info.outputs = outputs;
        return info;
    }

    // Held while answer and fail are read; a test that changes them while a discovery may be
    // running must hold it too.
    std::mutex mutex;
    std::vector<Ombrelink::DeviceInfoEx> answer;
    bool fail = false;
    std::atomic<int> discoveries{0};
    std::function<void()> duringDiscovery;
    int devicesCreated = 0;
    // Weak, so that the fake does not prolong the manager's life and a test can check whether it
    // has been released.
    std::weak_ptr<Network::INetManager> lastJson;
    std::weak_ptr<Network::INetManager> lastRtp;
};

// An audio system over the fakes with a clock the test moves.
struct FakeSystem
{
    FakeSystem()
    {
        media::AudioSystemBackends backends;
        backends.platform = platform;
        backends.routing = routing;
        backends.ombrelink = ombrelink;
        // The clock reads through this, so the FakeSystem must stay at the address where it was
        // built.
        backends.monotonicNs = [this] { return now->load(); };
        system = std::make_unique<media::AudioSystem>(std::move(backends));
    }

    // Converts to whole nanoseconds, dropping any fraction: 0.5 adds 500000000. Time stands still
    // between calls.
    void AdvanceSeconds(double seconds) { now->fetch_add(static_cast<std::int64_t>(seconds * 1e9)); }

    std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
    std::shared_ptr<FakeRouting> routing = std::make_shared<FakeRouting>();
    std::shared_ptr<FakeOmbrelink> ombrelink = std::make_shared<FakeOmbrelink>();
    // Starts at 5 s, in nanoseconds, rather than at zero.
    std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(5000000000);
    // Declared last, so it is destroyed first, while the clock and the fakes it uses still exist.
    std::unique_ptr<media::AudioSystem> system;
};

}  // namespace devices_test
