// Network devices end to end: the fake device found by the audio system's discovery and driven through
// the capture and playback devices over its control protocol and RTP.
#include "devices/audio_system.h"
#include "fake_ombrelink.h"
#include "rtp/sync_test_support.h"
#include "support/netns_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace devices_test;
using namespace std::chrono_literals;
using media::AudioCodecType;
using media::AudioDeviceState;

namespace {

// A QM2 in a namespace of its own: one fake answers discovery on the broadcast address, a second one with
// the same unit id is the device at its control port 8000. They start one after the other.
struct NetworkQm2
{
    NetworkQm2()
    {
        finder = std::make_unique<FakeDevice>("--ip 127.255.255.255 --control-port 15001 --answer-ip "
                                              "127.0.0.2 --unit-id QM-E2E --unit-type QM2");
        device = std::make_unique<FakeDevice>(
            "--ip 127.0.0.2 --control-port 8000 --unit-id QM-E2E --unit-type QM2");
        system = std::make_unique<media::AudioSystem>(media::CreateAudioSystemBackends());
    }
    bool Ready() const { return finder->Ready() && device->Ready(); }

    std::unique_ptr<FakeDevice> finder;
    std::unique_ptr<FakeDevice> device;
    std::unique_ptr<media::AudioSystem> system;
};

media::AudioDeviceInitSettingsOmbrelink Settings(AudioCodecType codec, std::uint32_t rate = 48000)
{
    media::AudioDeviceInitSettingsOmbrelink s;
    s.Name = L"QM-E2E";
    s.Format = media::AudioFormat(codec, rate, 2);
    return s;
}

// Float samples of the blocks a capture device delivered, interleaved stereo.
struct Blocks
{
    void Add(const media::AudioBufferPtr& buffer)
    {
        std::vector<float> samples(static_cast<size_t>(buffer->GetNumPcmSamples()) * 2);
        buffer->CopyAudioFromBufferToMemory(samples.data(), 2, false);
        std::lock_guard lock(mutex);
        positions.push_back(buffer->GetAudioPositionCounter());
        blocks.push_back(std::move(samples));
        changed.notify_all();
    }
    bool WaitFor(size_t count)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return blocks.size() >= count; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::int64_t> positions;
    std::vector<std::vector<float>> blocks;
};

}  // namespace

TEST(OmbrelinkNetworkDevice, CapturesTheFakesPatternThroughTheAudioSystem)
{
    QUILLON_IN_NETWORK_NAMESPACE();
    ASSERT_EQ(netns_test::Shell("ip link set lo up"), 0);
    sync_test::ProcessLog log;
    NetworkQm2 net;
    ASSERT_TRUE(net.Ready()) << net.finder->Output() << net.device->Output();

    std::vector<media::AudioDeviceRef> capture, playback;
    net.system->EnumerateCaptureAudioDevices(capture, {media::AudioDriverType::Ombrelink}, true);
    net.system->EnumeratePlaybackAudioDevices(playback, {media::AudioDriverType::Ombrelink}, false);
    ASSERT_EQ(capture.size(), 1u);
    EXPECT_EQ(capture[0].Name, L"QM-E2E");
    ASSERT_EQ(playback.size(), 1u);
    EXPECT_EQ(playback[0].Name, L"QM-E2E");

    for (auto codec : {AudioCodecType::PCM16Fixed, AudioCodecType::PCM32Float}) {
        auto device = net.system->CreateAudioCaptureDevice(media::AudioDriverType::Ombrelink);
        ASSERT_NE(device, nullptr);
        Blocks got;
        ASSERT_TRUE(device->Init(Settings(codec, 44100)).IsOk());
        EXPECT_EQ(ErrorText(device->Start()), "Ombrelink device does not support requested sample frequency");
        EXPECT_EQ(device->GetState(), AudioDeviceState::Initialized);
        device->Deinit();

        // Deinit let go of the callbacks.
        device->SetCapturedBufferCallback([&](media::AudioBufferPtr buffer) { got.Add(buffer); });
        const ErrInfo init = device->Init(Settings(codec));
        ASSERT_TRUE(init.IsOk()) << ErrorText(init);
        const ErrInfo start = device->Start();
        ASSERT_TRUE(start.IsOk()) << ErrorText(start);
        ASSERT_TRUE(got.WaitFor(40)) << net.device->Output();
        device->Deinit();

        std::lock_guard lock(got.mutex);
        for (size_t b = 0; b < got.positions.size(); ++b) {
            ASSERT_EQ(got.positions[b], static_cast<std::int64_t>(b * 192)) << b;
        }
        // The first block that carries audio fixes the fake's frame number; from there every frame follows.
        size_t first = 0;
        while (first < got.blocks.size() && got.blocks[first][0] == 0.0f) {
            ++first;
        }
        ASSERT_LT(first + 10, got.blocks.size());
        const float tolerance = codec == AudioCodecType::PCM16Fixed ? 1.0f / 32768 : 1e-6f;
        const float v = got.blocks[first][0];
        std::uint64_t k0 = 0;
        while (k0 < 3072 && std::abs(FakeSample(0, 0, k0) - v) > tolerance) {
            ++k0;
        }
        ASSERT_LT(k0, 3072u) << v;
        // A packet that came too late (a loaded machine, the sanitizers) leaves a silent block in place;
        // every other block carries exactly the frames of its place in the stream.
        size_t silent = 0;
        for (size_t b = first; b < got.blocks.size(); ++b) {
            if (std::all_of(got.blocks[b].begin(), got.blocks[b].end(), [](float x) { return x == 0.0f; })) {
                ++silent;
                continue;
            }
            for (unsigned j = 0; j < 192; j += 19) {
                const std::uint64_t k = k0 + (b - first) * 192 + j;
                ASSERT_NEAR(got.blocks[b][j * 2], FakeSample(0, 0, k), tolerance) << b << " " << j;
                ASSERT_NEAR(got.blocks[b][j * 2 + 1], FakeSample(0, 1, k), tolerance) << b << " " << j;
            }
        }
        EXPECT_LE(silent * 4, got.blocks.size() - first);
    }
    log.Skip();
}

TEST(OmbrelinkNetworkDevice, PlaysTheClientsSamplesToTheFake)
{
    QUILLON_IN_NETWORK_NAMESPACE();
    ASSERT_EQ(netns_test::Shell("ip link set lo up"), 0);
    sync_test::ProcessLog log;
    NetworkQm2 net;
    ASSERT_TRUE(net.Ready()) << net.finder->Output() << net.device->Output();
    std::vector<media::AudioDeviceRef> refs;
    net.system->EnumeratePlaybackAudioDevices(refs, {media::AudioDriverType::Ombrelink}, true);
    ASSERT_EQ(refs.size(), 1u);

    auto capture = net.system->CreateAudioCaptureDevice(media::AudioDriverType::Ombrelink);
    auto playback = net.system->CreateAudioPlaybackDevice(media::AudioDriverType::Ombrelink);
    // Left and right apart, so that a swap or a channel lost on the way shows in the device's samples.
    playback->SetPlaybackDataCallback([](unsigned char* data, unsigned long bytes) {
        auto* samples = reinterpret_cast<std::int16_t*>(data);
        for (unsigned long i = 0; i + 1 < bytes / 2; i += 2) {
            samples[i] = 8000;
            samples[i + 1] = -12000;
        }
        return bytes;
    });
    ASSERT_TRUE(capture->Init(Settings(AudioCodecType::PCM16Fixed)).IsOk());
    ASSERT_TRUE(playback->Init(Settings(AudioCodecType::PCM16Fixed)).IsOk());
    ASSERT_TRUE(playback->Start().IsOk());
    ASSERT_TRUE(capture->Start().IsOk());
    EXPECT_TRUE(net.device->Saw("RTP_IN out=0", 10s)) << net.device->Output();
    // 16-bit samples reach the device as 24-bit ones, within one step of the conversion through float.
    ASSERT_TRUE(net.device->Saw("RTP_SAMPLES out=0", 10s)) << net.device->Output();
    const std::string output = net.device->Output();
    int left = 0, right = 0;
    ASSERT_EQ(std::sscanf(output.c_str() + output.find("RTP_SAMPLES out=0"),
                          "RTP_SAMPLES out=0 left=%d right=%d", &left, &right),
              2)
        << output;
    EXPECT_NEAR(left, 8000 * 256, 1);
    EXPECT_NEAR(right, -12000 * 256, 1);
    capture->Stop();
    EXPECT_TRUE(playback->Started());
    EXPECT_GT(playback->GetPlaybackPosition(), 0);
    playback->Deinit();
    capture->Deinit();
    log.Skip();
}

// Capture and playback of one device started, stopped, de- and re-initialised from two threads while RTP
// flows, for at most a few seconds: no deadlock, and (under the sanitizers) no cycle reaching a side or a
// model that has gone.
TEST(OmbrelinkNetworkDevice, SurvivesBothSidesCycledFromTwoThreadsWhileRtpFlows)
{
    QUILLON_IN_NETWORK_NAMESPACE();
    ASSERT_EQ(netns_test::Shell("ip link set lo up"), 0);
    sync_test::ProcessLog log;
    NetworkQm2 net;
    ASSERT_TRUE(net.Ready()) << net.finder->Output() << net.device->Output();
    std::vector<media::AudioDeviceRef> refs;
    net.system->EnumerateCaptureAudioDevices(refs, {media::AudioDriverType::Ombrelink}, true);
    ASSERT_EQ(refs.size(), 1u);

    const auto deadline = std::chrono::steady_clock::now() + 4s;
    std::atomic<long> cycles{0};
    std::atomic<int> rounds{0};
    std::mutex mutex;
    std::condition_variable cycled;
    auto count = [&] {
        std::lock_guard lock(mutex);
        ++cycles;
        cycled.notify_all();
    };
    // Lets a few cycles run through the started side.
    auto letRun = [&] {
        std::unique_lock lock(mutex);
        const long until = cycles + 3;
        cycled.wait_for(lock, 100ms, [&] { return cycles >= until; });
    };
    auto run = [&](bool isCapture) {
        for (int i = 0; i < 200 && std::chrono::steady_clock::now() < deadline; ++i) {
            std::unique_ptr<media::IAudioDevice> device;
            if (isCapture) {
                auto capture = net.system->CreateAudioCaptureDevice(media::AudioDriverType::Ombrelink);
                capture->SetCapturedDataCallback([&](unsigned char*, unsigned long) { count(); });
                device = std::move(capture);
            } else {
                auto playback = net.system->CreateAudioPlaybackDevice(media::AudioDriverType::Ombrelink);
                playback->SetPlaybackDataCallback([&](unsigned char*, unsigned long bytes) {
                    count();
                    return bytes;
                });
                device = std::move(playback);
            }
            const ErrInfo init = device->Init(Settings(AudioCodecType::PCM16Fixed));
            ASSERT_TRUE(init.IsOk()) << ErrorText(init);
            // The other side may be stopping the model's audio just now; the model then refuses to start.
            const ErrInfo start = device->Start();
            start.Silent();
            if (start.IsOk()) {
                letRun();
            }
            if (start.IsOk() && i % 3 == 0) {
                device->Stop();
            }
            device->Deinit();
            ++rounds;
        }
    };
    std::thread other([&] { run(true); });
    run(false);
    other.join();
    EXPECT_GT(rounds.load(), 10);
    EXPECT_GT(cycles.load(), 0);
    log.Skip();
}
