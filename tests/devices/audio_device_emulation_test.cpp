/*
 * Runs the emulated capture and playback devices against the real clock and checks the tone,
 * sample layouts, positions, states and refusals. A test sets a callback, then calls Init and
 * Start, waits on a call counter until enough periods have passed, and stops the device. Callbacks
 * that keep samples or positions do so only during the first ticks and count the tick last, so a
 * finished wait means the kept data is complete and no longer changes. The order matters: Init
 * needs the Created state, Start needs Init and a callback, and Stop drops the callbacks, so a
 * restart has to set them again.
 */
#include "devices/emulated/audio_device_emulation.h"
#include "devices/iaudio_system.h"
#include "dsp/generators/sine_table.h"
#include "fake_backends.h"
#include "media/formats/audio_codec_type.h"
#include "support/call_counter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace devices_test {
namespace {

using media::AudioBufferPtr;
using media::AudioCaptureDeviceEmulation;
using media::AudioCodecType;
using media::AudioDeviceState;
using media::AudioFormat;
using media::AudioPlaybackDeviceEmulation;
using Clock = std::chrono::steady_clock;

// The rate is fixed at 48 kHz, so the default period of 480 frames lasts 10 ms. Tests that compare
// against a computed tone must use the same frequency and gain they pass here.
media::AudioDeviceInitSettingsEmulation Settings(AudioCodecType type, std::uint32_t frequency, double gainDb,
                                                 unsigned channels = 2, std::uint32_t period = 480)
{
    media::AudioDeviceInitSettingsEmulation settings;
    settings.Name = L"Sinus";
    settings.Format = AudioFormat(type, 48000, channels);
    settings.PeriodReqSizeSamples = period;
    settings.SinusGeneratorInfo.Frequency = frequency;
    settings.SinusGeneratorInfo.GainDb = gainDb;
    return settings;
}

// 997 Hz does not fit the 480-frame period: each period holds 9.97 cycles. A generator that
// restarted its phase at a period boundary would therefore leave the ideal sine, which a tone such
// as 1000 Hz (10 whole cycles) would hide.
TEST(EmulatedCapture, DeliversTheConfiguredToneInRealTime)
{
    FakeSystem f;
    AudioCaptureDeviceEmulation device(*f.system);
    constexpr int kTicks = 200;  // 2 s
    std::vector<short> left;
    // Room for all 96000 samples up front, so that push_back does not reallocate inside the
    // device's callback.
    left.reserve(kTicks * 480);
    bool sizesOk = true;
    bool channelsEqual = true;
    quillon_test::CallCounter ticks;
    device.SetCapturedDataCallback([&](unsigned char* data, unsigned long bytes) {
        // Ticks go on until Stop, so later periods are ignored; this keeps left at exactly kTicks
        // * 480 samples.
        if (ticks.Count() < kTicks) {
            // 480 frames * 2 channels * 2 bytes = 1920.
            sizesOk = sizesOk && bytes == 1920;
            const auto* samples = reinterpret_cast<const short*>(data);
            // bytes / 2 is the number of 16-bit samples and each step covers one stereo frame; the
            // i + 1 bound keeps the right sample inside the data.
            for (unsigned long i = 0; i + 1 < bytes / 2; i += 2) {
                left.push_back(samples[i]);
                channelsEqual = channelsEqual && samples[i] == samples[i + 1];
            }
        }
        ticks.Add();
    });
    ASSERT_TRUE(device.Init(Settings(AudioCodecType::PCM16Fixed, 997, -6.0)).IsOk());
    EXPECT_EQ(device.GetState(), AudioDeviceState::Initialized);
    EXPECT_EQ(device.GetActualPeriodSizeSamples(), 480u);
    EXPECT_EQ(device.GetSampleFrequency(), 48000u);

    const auto start = Clock::now();
    ASSERT_TRUE(device.Start().IsOk());
    EXPECT_TRUE(device.Started());
    EXPECT_EQ(device.GetState(), AudioDeviceState::Started);
    ASSERT_TRUE(ticks.WaitFor(kTicks));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    device.Stop();
    EXPECT_FALSE(device.Started());
    EXPECT_EQ(device.GetState(), AudioDeviceState::Initialized);

    // 100 periods a second: the 200th comes after 1.99 s, and not much later.
    EXPECT_GE(seconds, 1.98);
    EXPECT_LT(seconds, 3.0);
    EXPECT_TRUE(sizesOk);
    EXPECT_TRUE(channelsEqual);
    // Compared with the counter rather than kTicks, because further periods may arrive between the
    // end of the wait and Stop.
    EXPECT_EQ(device.GetRecordPosition(), 480 * static_cast<media::SampleCounter>(ticks.Count()));

    // Every sample on the ideal sine, across every period boundary.
    ASSERT_EQ(left.size(), static_cast<size_t>(kTicks) * 480);
    // -6 dB of full scale: 10^(-0.3) is about 0.5012, and times 32768 that gives about 16422.9.
    const double amplitude = std::pow(10.0, -6.0 / 20.0) * 32768.0;
    const double pi = std::acos(-1.0);
    double worst = 0;
    int rising = 0;
    for (size_t n = 0; n < left.size(); ++n) {
        // n runs on through all 200 periods, so the ideal phase never restarts. The allowed
        // distance of one step below leaves room for conversion to whole numbers.
        const double ideal = amplitude * std::sin(2 * pi * 997.0 * static_cast<double>(n) / 48000.0);
        worst = std::max(worst, std::abs(left[n] - ideal));
        // Counts steps from negative to non-negative, one for each cycle. The n > 0 test must come
        // first, since sample 0 has no predecessor.
        rising += n > 0 && left[n - 1] < 0 && left[n] >= 0;
    }
    EXPECT_LE(worst, 1.0);
    // Two seconds hold 1994 cycles, but the first starts at sample 0 and is not counted as an
    // edge. That makes 1993 edges, or 996.5 a second, which is within the tolerance.
    EXPECT_NEAR(rising / 2.0, 997.0, 1.0);
    // 997 and 48000 share no factor, so some sample falls exactly on the crest. The expected peak
    // is 16422: the fraction of 16422.9 is cut off, not rounded up.
    EXPECT_EQ(*std::max_element(left.begin(), left.end()), static_cast<short>(amplitude));
}

// Sets both kinds of callback to show that only the buffer one is called, then restarts the device
// to show that positions, counted in frames, begin at 0 again.
TEST(EmulatedCapture, BufferCallbackWinsAndCountsPositionsFromEachStart)
{
    FakeSystem f;
    AudioCaptureDeviceEmulation device(*f.system);
    std::vector<media::SampleCounter> positions;
    std::vector<float> first;
    bool formatOk = true;
    quillon_test::CallCounter ticks;
    int dataCalls = 0;
    const auto onBuffer = [&](AudioBufferPtr buffer) {
        if (ticks.Count() < 4) {
            positions.push_back(buffer->GetAudioPositionCounter());
            formatOk = formatOk && buffer->GetAudioCodecType() == AudioCodecType::PCM32Float &&
                       buffer->GetNumPcmSamples() == 480 && buffer->GetNumChannels() == 2;
            // Only the first period is copied, as its phase is known: the tone starts at 0. The
            // 960 floats are 480 frames of two channels.
            if (first.empty()) {
                const auto* samples = reinterpret_cast<const float*>(buffer->GetMemoryPtr());
                first.assign(samples, samples + 960);
            }
        }
        ticks.Add();
    };
    device.SetCapturedBufferCallback(onBuffer);
    device.SetCapturedDataCallback([&](unsigned char*, unsigned long) { ++dataCalls; });
    ASSERT_TRUE(device.Init(Settings(AudioCodecType::PCM32Float, 1000, 0.0)).IsOk());
    ASSERT_TRUE(device.Start().IsOk());
    ASSERT_TRUE(ticks.WaitFor(4));
    device.Stop();
    EXPECT_EQ(positions, (std::vector<media::SampleCounter>{0, 480, 960, 1440}));
    EXPECT_TRUE(formatOk);
    EXPECT_EQ(dataCalls, 0);
    ASSERT_EQ(first.size(), 960u);
    // 48000 / 1000 = 48 frames a cycle, so the crest is at frame 12. Samples are interleaved,
    // which puts its left sample at index 24 and its right one at 25.
    EXPECT_FLOAT_EQ(first[2 * 12], 1.0f);  // a quarter period of 1 kHz at 48 kHz
    EXPECT_FLOAT_EQ(first[2 * 12 + 1], 1.0f);

    // Stop forgot the callbacks.
    const ErrInfo refused = device.Start();
    refused.Silent();
    EXPECT_EQ(refused.GetErrorStr(), L"Cannot start: data callback not set");

    quillon_test::CallCounter again;
    // Starts at a value other than the expected 0, so that a position that was never stored cannot
    // pass for a correct one.
    media::SampleCounter firstAfterRestart = -1;
    device.SetCapturedBufferCallback([&](AudioBufferPtr buffer) {
        if (again.Count() == 0) {
            firstAfterRestart = buffer->GetAudioPositionCounter();
        }
        again.Add();
    });
    ASSERT_TRUE(device.Start().IsOk());
    ASSERT_TRUE(again.WaitFor(1));
    device.Stop();
    EXPECT_EQ(firstAfterRestart, 0);
    device.Deinit();
    EXPECT_EQ(device.GetState(), AudioDeviceState::Created);
}

// Init gets the plain settings type, which has no tone fields, so the frequency has to come from
// what the system was initialized with.
TEST(EmulatedCapture, WithoutAnEmulationRecordPlaysTheSystemTone)
{
    FakeSystem f;
    media::IAudioSystem::InitInfo info;
    info.SinusGeneratorInfo.Frequency = 12000;  // four samples a period
    f.system->Init(info);
    AudioCaptureDeviceEmulation device(*f.system);
    std::vector<short> samples;
    quillon_test::CallCounter ticks;
    device.SetCapturedDataCallback([&](unsigned char* data, unsigned long bytes) {
        if (ticks.Count() == 0) {
            samples.assign(reinterpret_cast<short*>(data), reinterpret_cast<short*>(data) + bytes / 2);
        }
        ticks.Add();
    });
    media::AudioDeviceInitSettings settings;
    settings.Format = AudioFormat(AudioCodecType::PCM16Fixed, 48000, 1);
    settings.PeriodReqSizeSamples = 8;
    ASSERT_TRUE(device.Init(settings).IsOk());
    ASSERT_TRUE(device.Start().IsOk());
    ASSERT_TRUE(ticks.WaitFor(1));
    device.Stop();
    // Eight frames are two cycles of four samples. Full scale is 32768, which a short can hold
    // only as a negative value, so the crest is limited to 32767 while the trough reaches -32768.
    EXPECT_EQ(samples, (std::vector<short>{0, 32767, 0, -32768, 0, 32767, 0, -32768}));
}

// The period in the format's own layout and byte order, from a generator of the same tone.
std::vector<unsigned char> ExpectedPeriod(AudioCodecType type, unsigned channels, unsigned frames)
{
    const media::PcmFormatInfo& pcm = media::GetPcmFormatInfo(type);
    AUDIO_SIN_GEN reference;
    reference.SetFrequency(48000, 1000);
    reference.SetGainDB(-3.0);
    std::vector<unsigned char> mono(static_cast<size_t>(frames) * pcm.bytesPerSample);
    // One channel is generated first and then copied to every channel below, so the reference does
    // not depend on the generator for channel layout or byte order.
    reference.GetSinusData(mono.data(), frames, 1, pcm.bitsPerSample, pcm.isFloat, 1);
    std::vector<unsigned char> out(mono.size() * channels);
    for (unsigned f = 0; f < frames; ++f) {
        for (unsigned c = 0; c < channels; ++c) {
            // Planar formats store each channel as one block, others store frame by frame. With 64
            // frames and 3 channels, frame 2 of channel 1 is sample 1 * 64 + 2 = 66 when planar
            // and 2 * 3 + 1 = 7 when interleaved.
            const size_t sample =
                pcm.isPlanar ? static_cast<size_t>(c) * frames + f : static_cast<size_t>(f) * channels + c;
            unsigned char* to = out.data() + sample * pcm.bytesPerSample;
            std::memcpy(to, mono.data() + static_cast<size_t>(f) * pcm.bytesPerSample, pcm.bytesPerSample);
            if (pcm.isMsbFirst) {
                std::reverse(to, to + pcm.bytesPerSample);
            }
        }
    }
    return out;
}

TEST(EmulatedCapture, WritesEveryPcmLayout)
{
    for (AudioCodecType type :
         {AudioCodecType::PCM8FixedU, AudioCodecType::PCM16Fixed, AudioCodecType::PCM16FixedM,
          AudioCodecType::PCM16FixedP, AudioCodecType::PCM24Fixed, AudioCodecType::PCM32FixedPM,
          AudioCodecType::PCM32FloatP, AudioCodecType::PCM64Float}) {
        FakeSystem f;
        AudioCaptureDeviceEmulation device(*f.system);
        std::vector<unsigned char> period;
        quillon_test::CallCounter ticks;
        device.SetCapturedDataCallback([&](unsigned char* data, unsigned long bytes) {
            // Only the first period matches the reference, which starts at phase 0. 64 frames are
            // one and a third cycles of 1 kHz, so the second period begins elsewhere in the sine.
            if (ticks.Count() == 0) {
                period.assign(data, data + bytes);
            }
            ticks.Add();
        });
        // The 1000 Hz and -3 dB must stay equal to the values written into ExpectedPeriod, because
        // the periods are compared byte for byte.
        ASSERT_TRUE(device.Init(Settings(type, 1000, -3.0, 3, 64)).IsOk());
        ASSERT_TRUE(device.Start().IsOk());
        ASSERT_TRUE(ticks.WaitFor(1));
        device.Stop();
        EXPECT_EQ(period, ExpectedPeriod(type, 3, 64)) << static_cast<int>(type);
    }
}

// Each table row prepares a new device and returns the error of its last step. The exact text is
// checked, and so is the state, since a refused call must leave the device where it was.
TEST(EmulatedDevices, RefuseWhatTheyCannotDo)
{
    FakeSystem f;
    using Setup = std::function<ErrInfo(media::IAudioDevice&)>;
    const auto init = [](const media::AudioDeviceInitSettingsEmulation& settings) -> Setup {
        return [settings](media::IAudioDevice& device) { return device.Init(settings); };
    };
    const auto good = Settings(AudioCodecType::PCM16Fixed, 1000, 0.0);
    auto noRate = good;
    noRate.Format = AudioFormat(AudioCodecType::PCM16Fixed, 0, 2);
    auto mp3 = good;
    mp3.Format = AudioFormat(AudioCodecType::MP3, 48000, 2);
    auto silent = good;
    // Used for capture only, the side that generates the tone.
    silent.SinusGeneratorInfo.Frequency = 0;
    auto huge = good;
    // 2^30 frames of 4 bytes are 2^32 bytes, which would wrap to 0 in a 32-bit size.
    huge.PeriodReqSizeSamples = 0x40000000;
    const Setup twice = [good](media::IAudioDevice& device) {
        // This first Init is meant to succeed, so the refused second one must leave the state at
        // Initialized.
        device.Init(good);
        return device.Init(good);
    };
    const Setup startCreated = [](media::IAudioDevice& device) { return device.Start(); };
    const Setup startBare = [good](media::IAudioDevice& device) {
        device.Init(good);
        return device.Start();
    };
    const struct
    {
        bool capture;
        Setup setup;
        const wchar_t* text;
        AudioDeviceState state;
    } cases[] = {
        {true, twice, L"Cannot init: state is not Created", AudioDeviceState::Initialized},
        {false, twice, L"Cannot init: state is not Created", AudioDeviceState::Initialized},
        {true, init(noRate), L"SampleFrequency=0", AudioDeviceState::Created},
        {false, init(noRate), L"SampleFrequency=0", AudioDeviceState::Created},
        {true, init(mp3), L"Cannot init: format is not PCM", AudioDeviceState::Created},
        {false, init(mp3), L"Cannot init: format is not PCM", AudioDeviceState::Created},
        {true, init(huge), L"Cannot init: period is too large", AudioDeviceState::Created},
        {false, init(huge), L"Cannot init: period is too large", AudioDeviceState::Created},
        {true, init(silent), L"SinGenInfo.Frequency=0", AudioDeviceState::Created},
        {true, startCreated, L"Cannot start: not initialized", AudioDeviceState::Created},
        {false, startCreated, L"Cannot start: not initialized", AudioDeviceState::Created},
        {true, startBare, L"Cannot start: data callback not set", AudioDeviceState::Initialized},
        {false, startBare, L"Cannot start: source callback not set", AudioDeviceState::Initialized},
    };
    for (const auto& c : cases) {
        std::unique_ptr<media::IAudioDevice> device;
        if (c.capture) {
            device = std::make_unique<AudioCaptureDeviceEmulation>(*f.system);
        } else {
            device = std::make_unique<AudioPlaybackDeviceEmulation>();
        }
        const ErrInfo err = c.setup(*device);
        err.Silent();
        EXPECT_FALSE(err.IsOk()) << c.text;
        EXPECT_EQ(err.GetErrorStr(), c.text) << (c.capture ? "capture" : "playback");
        EXPECT_EQ(device->GetState(), c.state) << c.text;
        EXPECT_FALSE(device->Started()) << c.text;
    }
}

// Playback mirrors capture: the buffer callback wins over the data callback, and positions advance
// by one period of frames a tick.
TEST(EmulatedPlayback, PullsOnePeriodPerTick)
{
    AudioPlaybackDeviceEmulation device;
    std::vector<media::SampleCounter> positions;
    bool sizesOk = true;
    int dataCalls = 0;
    quillon_test::CallCounter ticks;
    device.SetPlaybackDataCallback([&](unsigned char*, unsigned long bytes) {
        ++dataCalls;
        return bytes;
    });
    device.SetPlaybackBufferCallback([&](AudioBufferPtr buffer) {
        if (ticks.Count() < 3) {
            positions.push_back(buffer->GetAudioPositionCounter());
            sizesOk = sizesOk && buffer->GetNumPcmSamples() == 480;
            // What the client does to the buffer does not shorten the next period.
            buffer->SetPcmSampleSize(100, false);
        }
        ticks.Add();
    });
    media::AudioDeviceInitSettings settings;
    settings.Format = AudioFormat(AudioCodecType::PCM32Float, 48000, 2);
    settings.PeriodReqSizeSamples = 480;
    ASSERT_TRUE(device.Init(settings).IsOk());
    ASSERT_TRUE(device.Start().IsOk());
    ASSERT_TRUE(ticks.WaitFor(3));
    device.Stop();
    EXPECT_EQ(positions, (std::vector<media::SampleCounter>{0, 480, 960}));
    EXPECT_TRUE(sizesOk);
    EXPECT_EQ(dataCalls, 0);
    EXPECT_EQ(device.GetPlaybackPosition(), 480 * static_cast<media::SampleCounter>(ticks.Count()));

    // The data source alone: the raw period, 480 stereo float frames.
    quillon_test::CallCounter pulls;
    unsigned long asked = 0;
    // Relies on Stop having dropped the buffer callback; otherwise that one would win again and
    // pulls would never count.
    device.SetPlaybackDataCallback([&](unsigned char*, unsigned long bytes) {
        asked = bytes;
        pulls.Add();
        return 0ul;  // ran dry: the emulated device plays on regardless
    });
    ASSERT_TRUE(device.Start().IsOk());
    // The second pull comes after the first has returned 0, which shows that an empty source does
    // not end playback.
    ASSERT_TRUE(pulls.WaitFor(2));
    device.Stop();
    EXPECT_EQ(asked, 3840u);
    device.Deinit();
    EXPECT_EQ(device.GetState(), AudioDeviceState::Created);
    // Init is accepted again after Deinit.
    EXPECT_TRUE(device.Init(settings).IsOk());
}

// Devices made through the process handle, run from several threads at once.
TEST(EmulatedDevices, RunFromSeveralThreadsAtOnce)
{
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&failures] {
            for (int round = 0; round < 3; ++round) {
                auto& system = media::static_ptr_to_my_singleton_IAudioSystem;
                auto capture = system->CreateAudioCaptureDevice(media::AudioDriverType::Emulation);
                auto playback = system->CreateAudioPlaybackDevice(media::AudioDriverType::Emulation);
                // One record serves both devices. No frequency is set here, although capture
                // refuses 0, so the test counts on the system's side to supply a tone.
                auto settings = system->CreateAudioDeviceInitStruc(media::AudioDriverType::Emulation);
                settings->Format = AudioFormat(AudioCodecType::PCM16Fixed, 48000, 2);
                // 48 frames are 1 ms, which keeps the three rounds short.
                settings->PeriodReqSizeSamples = 48;
                quillon_test::CallCounter captured;
                quillon_test::CallCounter played;
                capture->SetCapturedDataCallback([&](unsigned char*, unsigned long) { captured.Add(); });
                playback->SetPlaybackDataCallback([&](unsigned char*, unsigned long bytes) {
                    played.Add();
                    return bytes;
                });
                // The chain ends at the first failure, so a device that did not initialize is
                // neither started nor waited for.
                const bool ok = capture->Init(*settings).IsOk() && playback->Init(*settings).IsOk() &&
                                capture->Start().IsOk() && playback->Start().IsOk() && captured.WaitFor(3) &&
                                played.WaitFor(3);
                failures += ok ? 0 : 1;
                // Runs after a failed round too. The counters are declared after the devices and
                // so are destroyed before them; a device still running at the end of the round
                // would call into a dead counter.
                capture->Stop();
                capture->Deinit();
                // Destroyed while started: the destructor stops it.
                playback.reset();
            }
        });
    }
    // Every thread holds a reference to failures, so all are joined before it is read and goes out
    // of scope.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace devices_test
