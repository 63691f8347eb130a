// Routing drivers over ALSA targets: the paced test PCM, recording what it plays to a file or capturing
// from one, keeps real time, so the driver's realtime target thread does not spin.
#include "alsa_test_support.h"
#include "devices/audio_system.h"
#include "devices/err_lines.h"
#include "devices/routing/audio_routing_driver.h"
#include "media/formats/audio_codec_type.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

namespace devices_test {
namespace {

using media::AudioCodecType;
using media::AudioDeviceState;
using media::AudioDriverType;

// Period and buffer sizes are left at their defaults, because a routing device takes them from its
// driver's RouterInfo.
media::AudioDeviceInitSettings Virtual(const std::wstring& name, unsigned channels, unsigned rate)
{
    media::AudioDeviceInitSettings settings;
    settings.Name = name;
    settings.Format = media::AudioFormat(AudioCodecType::PCM32Float, rate, channels);
    return settings;
}

struct AlsaRouting
{
    AlsaRouting(media::AudioDeviceType type, const wchar_t* target, std::uint32_t channels,
                std::uint32_t rate, std::uint32_t period, bool i2s)
    {
        media::AudioRoutingDriverInfo info;
        info.RouterInfo = {channels, rate, period, 4 * period};
        info.DeviceType = type;
        info.TargetDeviceName = target;
        info.RoutingDeviceName = L"R";
        info.I2s8x32Mode = i2s;
        media::IAudioSystem::InitInfo init;
        init.Routers.push_back(info);
        // Member initialisers run before the constructor body, so the home is set up and the
        // system exists by now. Routing devices take their names from the prefix R, as in
        // R:bypass.
        system->Init(init);
    }

    AlsaHome home;  // before the system, which lists the PCMs
    std::unique_ptr<media::AudioSystem> system =
        std::make_unique<media::AudioSystem>(media::CreateAudioSystemBackends());
};

std::vector<std::uint32_t> Words(const std::vector<unsigned char>& bytes)
{
    std::vector<std::uint32_t> words(bytes.size() / 4);
    // memcpy reads the words without breaking the aliasing rules. Bytes that do not fill a last
    // word are dropped: 10 bytes give 2 words.
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// Plays a counting ramp on a stereo device and records it, until enough periods went out.
struct Ramp
{
    void Attach(media::IAudioPlaybackDevice& device)
    {
        device.SetPlaybackDataCallback([this](unsigned char* bytes, unsigned long length) {
            float* out = reinterpret_cast<float*>(bytes);
            signal.Update([&] {
                // A stereo frame is two floats, 8 bytes. The step of 1/65536 is a power of two, so
                // the values are exact floats for n below 2^24 and can be compared with == after
                // passing through the driver.
                for (unsigned long i = 0; i < length / 8; ++i, ++n) {
                    out[2 * i] = static_cast<float>(n) / 65536.0f;
                    out[2 * i + 1] = -out[2 * i];
                    played.push_back(out[2 * i]);
                }
            });
            return length;
        });
    }
    Signal signal;
    // Starting at 1 keeps the first sample different from silence, which is how the test finds
    // where playback begins in the file.
    int n = 1;
    std::vector<float> played;
};

TEST(RoutingAlsa, PlaybackDriverWritesAStereoDeviceIntoItsChannelsOfTheTarget)
{
    AlsaRouting r(media::AudioDeviceType::Playback, L"paced_out", 4, 48000, 64, false);
    auto player = r.system->CreateAudioPlaybackDevice(AudioDriverType::Routing);
    Ramp ramp;
    ramp.Attach(*player);
    ASSERT_TRUE(player->Init(Virtual(L"R:stereo(03:04)", 2, 48000)).IsOk());
    ASSERT_TRUE(player->Start().IsOk());
    // played gets one value per frame, so this waits for twelve periods of 64 frames.
    ASSERT_TRUE(ramp.signal.WaitFor([&] { return ramp.played.size() >= 64 * 12; }));
    player->Deinit();  // closes the target

    const std::vector<unsigned char> bytes = ReadFile(r.home.pacedOutPath());
    std::vector<float> file(bytes.size() / 4);
    std::memcpy(file.data(), bytes.data(), file.size() * 4);
    ASSERT_EQ(file.size() % 4, 0u);
    size_t first = 0;
    // A file frame has four channels, and index 2 is channel 03, the first channel of the played
    // pair. Frames written before the player delivered anything are zero there and are skipped.
    while (first < file.size() && file[first + 2] == 0.0f) {
        first += 4;
    }
    // The callback changes played inside Update, so the test takes the same signal's mutex before
    // reading it.
    std::lock_guard lock(ramp.signal.Mutex());
    size_t matched = 0;
    for (size_t f = first; f < file.size(); f += 4, ++matched) {
        // Every file frame after the silence must have its played counterpart, in order and
        // without a gap. The reverse is not required: at least 8 periods must reach the file,
        // although 12 or more were handed out.
        ASSERT_LT(matched, ramp.played.size());
        ASSERT_EQ(file[f], 0.0f) << f;
        ASSERT_EQ(file[f + 1], 0.0f) << f;
        ASSERT_EQ(file[f + 2], ramp.played[matched]) << f;
        ASSERT_EQ(file[f + 3], -ramp.played[matched]) << f;
    }
    EXPECT_GE(matched, 64u * 8);
}

TEST(RoutingAlsa, I2sPlaybackWritesSlotWordsToTheTarget)
{
    // 8 routed channels at 12 kHz: the target runs 2 channels of 32-bit words at 48 kHz.
    AlsaRouting r(media::AudioDeviceType::Playback, L"paced_out", 8, 12000, 32, true);
    auto player = r.system->CreateAudioPlaybackDevice(AudioDriverType::Routing);
    Signal signal;
    int periods = 0;
    player->SetPlaybackDataCallback([&](unsigned char* bytes, unsigned long length) {
        float* out = reinterpret_cast<float*>(bytes);
        for (unsigned long i = 0; i < length / 4; ++i) {
            out[i] = i % 2 == 0 ? 1.0f : 0.5f;
        }
        signal.Update([&] { ++periods; });
        return length;
    });
    ASSERT_TRUE(player->Init(Virtual(L"R:stereo(01:02)", 2, 12000)).IsOk());
    ASSERT_TRUE(player->Start().IsOk());
    ASSERT_TRUE(signal.WaitFor([&] { return periods >= 12; }));
    player->Deinit();

    const std::vector<std::uint32_t> words = Words(ReadFile(r.home.pacedOutPath()));
    ASSERT_EQ(words.size() % 8, 0u);
    // A word holds the sample in its upper 24 bits and twice the channel index in its low byte.
    // Full scale on channel 0 gives 0x7FFFFF00, 0.5 on channel 1 gives 0x40000002, and the six
    // channels without a player carry just their codes 4 to 14. When no device plays at all, the
    // codes are missing too and the whole group is zero.
    const std::vector<std::uint32_t> played{0x7FFFFF00u, 0x40000002u, 4, 6, 8, 10, 12, 14};
    const std::vector<std::uint32_t> silent(8, 0);
    size_t groups = 0;
    for (size_t g = 0; g < words.size(); g += 8) {
        const std::vector<std::uint32_t> group(words.begin() + g, words.begin() + g + 8);
        if (group == played) {
            ++groups;
        } else {
            ASSERT_EQ(group, silent) << "word " << g;
        }
    }
    // One group of eight words is one routed frame, so this asks for 8 periods of 32 frames.
    EXPECT_GE(groups, 32u * 8);
}

TEST(RoutingAlsa, I2sCaptureFromTheTargetPutsEachSlotOnItsChannel)
{
    constexpr std::uint32_t kPeriod = 128;  // the target's buffer of six periods is 64 ms long
    AlsaRouting r(media::AudioDeviceType::Capture, L"tonein_paced", 8, 12000, kPeriod, true);
    // Frame m of the file names its slots in reverse; slot k carries the sample 100 (m mod 50) + k.
    std::vector<unsigned char> file;
    for (std::uint32_t m = 0; m < kPeriod * 40; ++m) {
        for (int i = 0; i < 8; ++i) {
            const std::uint32_t slot = 7 - i;
            // For m = 53 and i = 0 the slot is 7 and the sample 100 * 3 + 7 = 307, stored above
            // the slot code 14. The channel must therefore come from the code, because the
            // position in the group would give the reverse order.
            const std::uint32_t word = ((100 * (m % 50) + slot) << 8) | (2 * slot);
            const auto* b = reinterpret_cast<const unsigned char*>(&word);
            file.insert(file.end(), b, b + 4);
        }
    }
    // The file has to be complete before Init, which opens the capture target that reads it.
    WriteFile(r.home.tonePath(), file);

    auto recorder = r.system->CreateAudioCaptureDevice(AudioDriverType::Routing);
    Signal signal;
    std::vector<float> captured;
    recorder->SetCapturedDataCallback([&](unsigned char* bytes, unsigned long length) {
        const float* in = reinterpret_cast<const float*>(bytes);
        signal.Update([&] { captured.insert(captured.end(), in, in + length / 4); });
    });
    ASSERT_TRUE(recorder->Init(Virtual(L"R:bypass", 8, 12000)).IsOk());
    ASSERT_TRUE(recorder->Start().IsOk());
    ASSERT_TRUE(signal.WaitFor([&] { return captured.size() >= kPeriod * 8 * 8; }));
    recorder->Deinit();

    // Silent periods may come before the file's first frame, and a late reader may lose whole periods:
    // every frame after the silence carries one m on all its slots, consecutive within its period.
    const float c = std::bit_cast<float>(std::uint32_t{0x34000001});
    std::lock_guard lock(signal.Mutex());
    size_t first = 0;
    // Channel index 1 is tested because slot 0 carries the sample 0 when m mod 50 is 0, which
    // looks like silence; slot 1 then carries 1.
    while (first < captured.size() && captured[first + 1] == 0.0f) {
        first += 8;
    }
    ASSERT_EQ(first % (kPeriod * 8), 0u);
    ASSERT_GE(captured.size(), first + kPeriod * 8 * 4);
    long previous = -1;
    for (size_t f = first / 8; f < captured.size() / 8; ++f) {
        // Channel index 1 carries 100 m + 1 steps of size c. Dividing by c and taking off 1 leaves
        // 100 m, so a sample of 301 gives m = 3.
        const long m = std::lround(captured[f * 8 + 1] / c - 1.0f) / 100;
        ASSERT_TRUE(m >= 0 && m < 50) << "frame " << f;
        // Whole periods may be lost, so m may jump at a period boundary but not inside a period.
        // The first frame checked lies on a boundary, so the starting value of previous is never
        // compared.
        if (f % kPeriod != 0) {
            ASSERT_EQ(m, (previous + 1) % 50) << "frame " << f;
        }
        for (size_t k = 0; k < 8; ++k) {
            ASSERT_EQ(captured[f * 8 + k], static_cast<float>(100 * m + static_cast<long>(k)) * c)
                << "frame " << f << " channel " << k;
        }
        previous = m;
    }
}

TEST(RoutingAlsa, ATargetGrantingAnotherPeriodIsRefusedAndClosed)
{
    // The paced PCM grants periods of powers of two bytes: 100 frames of 8 bytes become 128.
    AlsaRouting r(media::AudioDeviceType::Playback, L"paced", 2, 48000, 100, false);
    auto player = r.system->CreateAudioPlaybackDevice(AudioDriverType::Routing);
    // The second round uses the same player again. It must fail with the same message, which shows
    // that the first refusal left both the player and the driver in Created, ready to try again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const ErrInfo err = player->Init(Virtual(L"R:bypass", 2, 48000));
        err.Silent();
        ASSERT_FALSE(err.IsOk());
        EXPECT_EQ(Lines(err).front(), L"Invalid PeriodReqSizeSamples");
        EXPECT_EQ(player->GetState(), AudioDeviceState::Created);
        EXPECT_EQ(r.system->GetRoutingDriver(L"R:bypass")->GetState(), AudioDeviceState::Created);
    }
}

}  // namespace
}  // namespace devices_test
