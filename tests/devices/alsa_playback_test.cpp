#include "alsa_test_support.h"
#include "devices/alsa/audio_capture_device_alsa.h"
#include "devices/alsa/audio_playback_device_alsa.h"
#include "media/formats/audio_codec_type.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

namespace devices_test {
namespace {

using media::AudioCodecType;
using media::AudioDeviceState;
using media::AudioPlaybackDeviceAlsa;
using Bytes = std::vector<unsigned char>;

constexpr std::uint64_t kMinuteNs = 60ull * 1000000000ull;

// A client source that hands out the bytes of source, then runs dry.
struct Source
{
    unsigned long Fill(unsigned char* data, unsigned long length)
    {
        unsigned long n = 0;
        signal.Update([&] {
            asked.push_back(length);
            n = static_cast<unsigned long>(std::min<std::size_t>(length, bytes.size() - offset));
            std::memcpy(data, bytes.data() + offset, n);
            offset += n;
        });
        return n;
    }

    Bytes bytes;
    std::size_t offset = 0;
    std::vector<unsigned long> asked;
    int completions = 0;
    AudioDeviceState stateAtCompletion = AudioDeviceState::Created;
    Signal signal;
};

TEST(AlsaPlayback, PlaysTheClientsBytesThenPadsAndCompletes)
{
    // Periods of 85 ms: the paced PCM starts with the first one written and must not run dry before the
    // next follows, even on a busy machine.
    constexpr unsigned long kFrames = 4096;
    constexpr unsigned long kPeriodBytes = kFrames * 4;  // stereo 16-bit
    enum Sink
    {
        Data,
        Buffer,
        Both
    };
    const struct
    {
        bool paced;
        Sink sink;
    } cases[] = {{false, Data}, {false, Buffer}, {false, Both}, {true, Data}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.paced) + " " + std::to_string(c.sink));
        AlsaHome home;
        LogRecords records;
        std::atomic<std::uint64_t> minute{0};
        AudioPlaybackDeviceAlsa device([&] { return minute.load() * kMinuteNs; });
        Source source;
        source.bytes = Pattern(kPeriodBytes * 5 + kPeriodBytes / 2, 3);
        bool dataCalled = false;
        if (c.sink != Buffer) {
            device.SetPlaybackDataCallback([&](unsigned char* data, unsigned long length) {
                dataCalled = true;
                return source.Fill(data, length);
            });
        }
        if (c.sink != Data) {
            device.SetPlaybackBufferCallback([&](media::AudioBufferPtr buffer) {
                const auto n =
                    source.Fill(buffer->GetMemoryPtr(), static_cast<unsigned long>(buffer->GetDataSize()));
                buffer->GetBufferPtr()->SetDataSize(n);
            });
        }
        device.SetPlaybackCompleteCallback([&] {
            source.signal.Update([&] {
                ++source.completions;
                source.stateAtCompletion = device.GetState();
            });
        });
        const stdfs::path out = c.paced ? home.pacedOutPath() : home.folder() / "out.raw";
        const std::wstring name = c.paced ? L"paced_out" : AlsaHome::FilePcm(out);
        ASSERT_TRUE(device.Init(AlsaSettings(name, AudioCodecType::PCM16Fixed, kFrames, kFrames * 8)).IsOk());
        ASSERT_TRUE(device.Start().IsOk());
        if (c.paced) {
            // The padded period plays out in real time: Completing shows, still counted as started.
            ASSERT_TRUE(source.signal.WaitFor([&] { return source.offset == source.bytes.size(); }));
            bool completingSeen = false;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (device.GetState() != AudioDeviceState::Initialized &&
                   std::chrono::steady_clock::now() < deadline) {
                if (device.GetState() == AudioDeviceState::Completing) {
                    completingSeen = completingSeen || device.Started();
                }
                std::this_thread::yield();
            }
            EXPECT_TRUE(completingSeen);
        }
        ASSERT_TRUE(source.signal.WaitFor([&] { return source.completions > 0; }));
        EXPECT_EQ(device.GetState(), AudioDeviceState::Initialized);
        EXPECT_FALSE(device.Started());
        EXPECT_EQ(device.GetPlaybackPosition(), 6 * kFrames);
        Bytes expected = source.bytes;
        expected.resize(kPeriodBytes * 6, 0);
        {
            std::lock_guard lock(source.signal.Mutex());
            EXPECT_EQ(source.completions, 1);
            EXPECT_EQ(source.stateAtCompletion, AudioDeviceState::Initialized);
            // No period is asked for after the short one.
            EXPECT_EQ(source.asked, std::vector<unsigned long>(6, kPeriodBytes));
            EXPECT_EQ(dataCalled, c.sink == Data);
            // Started again in the next minute: its first pass reports the one -32 of playing out.
            source.bytes.resize(source.bytes.size() + kPeriodBytes * 2, 0x55);
            expected.resize(expected.size() + kPeriodBytes * 2, 0x55);
        }
        minute = 1;
        ASSERT_TRUE(device.Start().IsOk());
        EXPECT_EQ(records.WaitFor(L"Playback device error statistics."),
                  L"Playback device error statistics.\nDevice name: " + name +
                      L"\nError name: Broken pipe. Count: 1\n");
        ASSERT_TRUE(source.signal.WaitFor([&] { return source.completions == 2; }));
        device.Deinit();
        const Bytes written = ReadFile(out);
        ASSERT_GE(written.size(), expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), written.begin()));
    }
}

TEST(AlsaPlayback, ServesPeriodsFromPartitionsOfTheClientsPeriod)
{
    AlsaHome home;
    AudioPlaybackDeviceAlsa device;
    Source source;
    // Seven whole client periods of 1000 frames and a short one.
    source.bytes = Pattern(4000 * 7 + 2000, 5);
    device.SetPlaybackDataCallback(
        [&](unsigned char* data, unsigned long length) { return source.Fill(data, length); });
    device.SetPlaybackCompleteCallback([&] { source.signal.Update([&] { ++source.completions; }); });
    ASSERT_TRUE(
        device.Init(AlsaSettings(L"paced_out", AudioCodecType::PCM16Fixed, 1000, 16384, /*keepPeriod=*/true))
            .IsOk());
    EXPECT_EQ(device.GetActualPeriodSizeSamples(), 1024u);
    ASSERT_TRUE(device.Start().IsOk());
    ASSERT_TRUE(source.signal.WaitFor([&] { return source.completions > 0; }));
    device.Deinit();

    std::lock_guard lock(source.signal.Mutex());
    EXPECT_EQ(source.asked, std::vector<unsigned long>(8, 4000));
    // Every client byte in order, then zeros to the end of the device period.
    Bytes expected = source.bytes;
    expected.resize((source.bytes.size() + 4095) / 4096 * 4096, 0);
    EXPECT_EQ(ReadFile(home.pacedOutPath()), expected);
}

TEST(AlsaPlayback, DeinitWhileCompletingEndsTheThreadAndClosesThePcm)
{
    AlsaHome home;
    AudioPlaybackDeviceAlsa device;
    Source source;
    // Three periods of 85 ms and a half: the padded period is still playing when Deinit comes.
    source.bytes = Pattern(4096 * 4 * 3 + 4096 * 2);
    device.SetPlaybackDataCallback(
        [&](unsigned char* data, unsigned long length) { return source.Fill(data, length); });
    int completions = 0;
    device.SetPlaybackCompleteCallback([&] { ++completions; });
    for (int round = 0; round < 2; ++round) {
        source.offset = 0;
        ASSERT_TRUE(device.Init(AlsaSettings(L"paced", AudioCodecType::PCM16Fixed, 4096, 16384)).IsOk());
        ASSERT_TRUE(device.Start().IsOk());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (device.GetState() == AudioDeviceState::Started &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        EXPECT_EQ(device.GetState(), AudioDeviceState::Completing);
        device.Deinit();
        EXPECT_EQ(device.GetState(), AudioDeviceState::Created);
    }
    EXPECT_EQ(completions, 0);
}

// A client that stalls longer than the buffer: the xrun is counted and repaired, audio goes on, and the
// minute's statistics list it; a later minute with other errors lists it with 0.
TEST(AlsaDevices, RepairXrunsAndReportThemOnceAMinute)
{
    for (bool capture : {false, true}) {
        SCOPED_TRACE(capture ? "capture" : "playback");
        AlsaHome home;
        LogRecords records;
        std::atomic<std::uint64_t> minute{0};
        const auto clock = [&] { return minute.load() * kMinuteNs; };
        std::atomic<bool> stall{false};
        Signal signal;
        int periods = 0;
        const auto period = [&] {
            if (stall.exchange(false)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            }
            signal.Update([&] { ++periods; });
        };
        std::unique_ptr<media::IAudioDevice> device;
        if (capture) {
            auto d = std::make_unique<media::AudioCaptureDeviceAlsa>(clock);
            d->SetCapturedDataCallback([&](unsigned char*, unsigned long) { period(); });
            device = std::move(d);
        } else {
            auto d = std::make_unique<AudioPlaybackDeviceAlsa>(clock);
            d->SetPlaybackDataCallback([&](unsigned char* data, unsigned long length) {
                std::memset(data, 0, length);
                period();
                return length;
            });
            device = std::move(d);
        }
        // 8 periods of 4096 frames: 683 ms of buffer. Playback restarts after the repair with one period
        // queued, so the period is long enough that a busy machine does not run it dry once more.
        ASSERT_TRUE(device->Init(AlsaSettings(L"glitchy", AudioCodecType::PCM32Float, 4096, 32768)).IsOk());
        ASSERT_TRUE(device->Start().IsOk());
        ASSERT_TRUE(signal.WaitFor([&] { return periods >= 3; }));
        stall = true;
        int resumedFrom = 0;
        ASSERT_TRUE(signal.WaitFor([&] { return !stall && (resumedFrom = periods) > 0; }));
        // Audio goes on after the repair.
        ASSERT_TRUE(signal.WaitFor([&] { return periods >= resumedFrom + 5; }));

        const std::wstring header = capture ? L"Capture device error statistics.\nDevice name: glitchy\n"
                                            : L"Playback device error statistics.\nDevice name: glitchy\n";
        minute = 1;
        EXPECT_EQ(records.WaitFor(header), header + L"Error name: Broken pipe. Count: 1\n");

        // An error event that is neither xrun nor suspend, in the next minute.
        WriteFile(home.glitchFile(), {});
        for (int i = 0; i < 5000 && stdfs::exists(home.glitchFile()); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_FALSE(stdfs::exists(home.glitchFile()));
        minute = 2;
        EXPECT_EQ(records.WaitFor(header, 1),
                  header + L"Error name: Undefined error. Count: 1\nError name: Broken pipe. Count: 0\n");
        EXPECT_TRUE(device->Started());
        device->Deinit();
    }
}

}  // namespace
}  // namespace devices_test
