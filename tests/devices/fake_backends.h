// Stand-ins for the back-ends of the audio system: a platform with fixed lists, routing drivers that
// report given names, and network devices whose discovery answers what the test puts in.
#pragma once

#include "devices/audio_system.h"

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

class FakePlatform : public media::IAudioPlatform
{
public:
    std::wstring GetDefaultDeviceName(AudioDeviceType) override { return L"default"; }
    void EnumerateCaptureAudioDevices(std::vector<AudioDeviceRef>& devices) override
    {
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
        return nullptr;
    }
    std::unique_ptr<media::IAudioPlaybackDevice> CreateAudioPlaybackDevice(AudioDriverType) override
    {
        return nullptr;
    }

    std::vector<std::wstring> playbackNames{L"default", L"hw:0,0"};
    std::vector<std::wstring> captureNames{L"default", L"hw:1,0"};
    int playbackScans = 0;
    int captureScans = 0;
};

class FakeRoutingDriver : public media::AudioRoutingDriver
{
public:
    FakeRoutingDriver(std::vector<std::wstring> playback, std::vector<std::wstring> capture)
        : _playback(std::move(playback)), _capture(std::move(capture))
    {}
    void EnumeratePlaybackDevices(const DeviceFn& fn) const override
    {
        for (const auto& name : _playback) {
            fn({name, AudioDeviceType::Playback, AudioDriverType::Routing});
        }
    }
    void EnumerateCaptureDevices(const DeviceFn& fn) const override
    {
        for (const auto& name : _capture) {
            fn({name, AudioDeviceType::Capture, AudioDriverType::Routing});
        }
    }

private:
    std::vector<std::wstring> _playback;
    std::vector<std::wstring> _capture;
};

// Hands out the queued drivers, one per router, in order.
class FakeRouting : public media::IAudioRoutingBackend
{
public:
    std::shared_ptr<media::AudioRoutingDriver>
    CreateRoutingDriver(const media::AudioRoutingDriverInfo&) override
    {
        if (queue.empty()) {
            return nullptr;
        }
        auto driver = queue.front();
        queue.erase(queue.begin());
        return driver;
    }
    std::unique_ptr<media::IAudioCaptureDevice> CreateCaptureDevice(media::IAudioSystemInternal&) override
    {
        return nullptr;
    }
    std::unique_ptr<media::IAudioPlaybackDevice> CreatePlaybackDevice(media::IAudioSystemInternal&) override
    {
        return nullptr;
    }

    std::vector<std::shared_ptr<media::AudioRoutingDriver>> queue;
};

class FakeOmbrelink : public media::IOmbrelinkBackend
{
public:
    ErrInfo FindActiveDevices(std::vector<Ombrelink::DeviceInfoEx>& devices) override
    {
        ++discoveries;
        if (duringDiscovery) {
            duringDiscovery();
        }
        ErrInfo err("FindActiveDevices", __FILE__, __LINE__);
        std::lock_guard lock(mutex);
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

    std::mutex mutex;
    std::vector<Ombrelink::DeviceInfoEx> answer;
    bool fail = false;
    std::atomic<int> discoveries{0};
    std::function<void()> duringDiscovery;
    int devicesCreated = 0;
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
        backends.monotonicNs = [this] { return now->load(); };
        system = std::make_unique<media::AudioSystem>(std::move(backends));
    }

    void AdvanceSeconds(double seconds) { now->fetch_add(static_cast<std::int64_t>(seconds * 1e9)); }

    std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
    std::shared_ptr<FakeRouting> routing = std::make_shared<FakeRouting>();
    std::shared_ptr<FakeOmbrelink> ombrelink = std::make_shared<FakeOmbrelink>();
    std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(5000000000);
    std::unique_ptr<media::AudioSystem> system;
};

}  // namespace devices_test
