/*
 * Drives the routing driver through fake targets, so that a test decides when a period passes. A
 * virtual device is created by the system and initialised by name; the first one opens the
 * driver's target and the last one closes it. The test then calls the play or capture function
 * that the driver left in the shared TargetLog, and the driver runs the devices' callbacks within
 * that call. Configure must come before any device is made. The last test names no target and lets
 * the driver move periods by itself.
 */
#include "devices/err_lines.h"
#include "devices/fake_backends.h"
#include "devices/fake_routing_target.h"
#include "devices/routing/audio_routing_device.h"
#include "devices/routing/audio_routing_driver.h"
#include "media/formats/audio_codec_type.h"
#include "support/call_counter.h"
#include "support/thread_allocation_counter.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace devices_test {
namespace {

using media::AudioCodecType;
using media::AudioDeviceInitSettings;
using media::AudioDeviceState;
using media::IAudioCaptureDevice;
using media::IAudioPlaybackDevice;

constexpr std::uint32_t kRate = 48000;
// Four frames keep the expected data small: on a four-channel driver a period is 16 floats.
constexpr std::uint32_t kPeriod = 4;

AudioDeviceInitSettings Settings(const std::wstring& name, unsigned channels,
                                 AudioCodecType codec = AudioCodecType::PCM32Float, unsigned rate = kRate)
{
    AudioDeviceInitSettings settings;
    settings.Name = name;
    settings.Format = media::AudioFormat(codec, rate, channels);
    return settings;
}

// Success gives an empty string, so comparing with L"" checks for success and prints the driver's
// first error line when it fails.
std::wstring Text(const ErrInfo& err)
{
    err.Silent();
    return err.IsOk() ? L"" : Lines(err).front();
}

class RoutingDriverTest : public ::testing::Test
{
protected:
    // Each opening of the target gets a new fake object, but all of them write to the same log.
    // The tests can therefore count inits and deinits across several openings.
    RoutingDriverTest()
    {
        f.platform->makePlayback = [this] { return std::make_unique<FakePlaybackTarget>(target); };
        f.platform->makeCapture = [this] { return std::make_unique<FakeCaptureTarget>(target); };
    }

    void Configure(media::AudioDeviceType type, std::uint32_t channels = 4, bool i2s = false,
                   std::uint32_t period = kPeriod)
    {
        media::AudioRoutingDriverInfo info;
        info.RouterInfo = {channels, kRate, period, 4 * period};
        info.DeviceType = type;
        info.TargetDeviceName = L"hw:9";
        info.RoutingDeviceName = L"Main";
        info.I2s8x32Mode = i2s;
        // OnlyOut is listed for playback alone, so a capture device asking for that name must not
        // find it.
        info.PlaybackRoutingDevicesInfo.Devices.push_back({L"OnlyOut", {{0, 0, 1.0f}}, 1});
        media::IAudioSystem::InitInfo init;
        init.Routers.push_back(info);
        f.system->Init(init);
        // PlayPeriod sizes its block from this, so it fits the configuration made last.
        channels_ = channels;
    }

    std::unique_ptr<IAudioPlaybackDevice> Playback(const std::wstring& name, unsigned channels)
    {
        auto device = f.system->CreateAudioPlaybackDevice(media::AudioDriverType::Routing);
        EXPECT_EQ(Text(device->Init(Settings(name, channels))), L"") << name;
        return device;
    }
    // The callback keeps the raw sink pointer, so the vector must outlive the deliveries to the
    // device. With no sink there is no callback at all, a case the driver has to handle as well.
    std::unique_ptr<IAudioCaptureDevice> Capture(const std::wstring& name, unsigned channels,
                                                 std::vector<float>* sink = nullptr)
    {
        auto device = f.system->CreateAudioCaptureDevice(media::AudioDriverType::Routing);
        if (sink) {
            device->SetCapturedDataCallback([sink](unsigned char* bytes, unsigned long length) {
                const float* frames = reinterpret_cast<const float*>(bytes);
                sink->insert(sink->end(), frames, frames + length / 4);
            });
        }
        EXPECT_EQ(Text(device->Init(Settings(name, channels))), L"") << name;
        return device;
    }

    // One period through the playback target: what the driver wrote, as floats.
    std::vector<float> PlayPeriod()
    {
        // The block starts at 9 so that silence has to be written by the driver; samples it left
        // untouched would show up as 9.
        std::vector<float> out(kPeriod * channels_, 9.0f);
        const unsigned long bytes = out.size() * 4;
        // The call runs on the test's own thread, so the callbacks of the devices have finished
        // when it returns. The driver always answers with the full length, even when no device is
        // started.
        EXPECT_EQ(target->play(reinterpret_cast<unsigned char*>(out.data()), bytes), bytes);
        return out;
    }
    void CapturePeriod(std::vector<float> period)
    {
        target->capture(reinterpret_cast<unsigned char*>(period.data()), period.size() * 4);
    }

    FakeSystem f;
    std::shared_ptr<TargetLog> target = std::make_shared<TargetLog>();
    unsigned channels_ = 0;
};

// A playback data callback answering a fixed value per channel and a chosen share of the bytes.
void PlayConstant(IAudioPlaybackDevice& device, std::vector<float> values, double share = 1.0)
{
    device.SetPlaybackDataCallback([values, share](unsigned char* bytes, unsigned long length) {
        float* out = reinterpret_cast<float*>(bytes);
        for (unsigned long i = 0; i < length / 4; ++i) {
            // The values repeat over the interleaved samples. Two values on a stereo device give
            // one per channel; four values make two different frames take turns.
            out[i] = values[i % values.size()];
        }
        // The whole block is filled whatever the share, and just the returned count changes.
        // Samples beyond that count hold real values that the driver must not mix. A share above 1
        // reports more than was asked without writing past the block.
        return static_cast<unsigned long>(static_cast<double>(length) * share);
    });
}

TEST_F(RoutingDriverTest, FirstDeviceOpensTheTargetAndTheLastClosesIt)
{
    Configure(media::AudioDeviceType::Playback);
    auto out = Playback(L"Main:stereo(01:02)", 2);
    EXPECT_EQ(target->inits, 1);
    // The target runs with the router's four channels although the virtual device has two.
    EXPECT_EQ(target->settings.Name, L"hw:9");
    EXPECT_EQ(target->settings.Format, media::AudioFormat(AudioCodecType::PCM32Float, kRate, 4));
    EXPECT_EQ(target->settings.PeriodReqSizeSamples, kPeriod);
    EXPECT_EQ(target->settings.BufferSizeSamples, 4 * kPeriod);
    EXPECT_TRUE(target->settings.KeepRequestedPeriod);
    EXPECT_TRUE(target->settings.RealtimeThread);

    // A capture device can join a driver whose target plays: it hears the mix. It finds the target
    // already open, so inits stays at 1.
    auto in = Capture(L"Main:bypass", 4);
    EXPECT_EQ(target->inits, 1);
    ASSERT_TRUE(out->Start().IsOk());
    ASSERT_TRUE(in->Start().IsOk());
    EXPECT_EQ(target->starts, 1);
    out->Stop();
    // The capture device is still started, so the target must go on running. It stops with the
    // last started device but stays open until the last device is deinitialised.
    EXPECT_TRUE(target->started);
    in->Stop();
    EXPECT_EQ(target->stops, 1);
    EXPECT_TRUE(target->open);

    ASSERT_TRUE(out->Start().IsOk());
    out->Deinit();  // stops first
    EXPECT_EQ(out->GetState(), AudioDeviceState::Created);
    EXPECT_EQ(target->stops, 2);
    EXPECT_TRUE(target->open);
    in->Deinit();
    EXPECT_EQ(target->deinits, 1);
    EXPECT_FALSE(target->open);

    // A closed driver opens again.
    ASSERT_TRUE(out->Init(Settings(L"Main:mono(03)", 1)).IsOk());
    EXPECT_EQ(target->inits, 2);
}

TEST_F(RoutingDriverTest, PlaybackLandsOnTheMappedChannelsAndLoopsBackToCapture)
{
    Configure(media::AudioDeviceType::Playback);
    auto out = Playback(L"Main:stereo(03:04)", 2);
    auto other = Playback(L"Main:mono(01)", 1);
    std::vector<float> captured;
    auto in = Capture(L"Main:bypass", 4, &captured);

    EXPECT_EQ(PlayPeriod(), std::vector<float>(16, 0.0f));  // nothing started: silence
    PlayConstant(*out, {0.25f, -0.5f});
    ASSERT_TRUE(out->Start().IsOk());
    ASSERT_TRUE(in->Start().IsOk());
    const std::vector<float> frame{0, 0, 0.25f, -0.5f};
    std::vector<float> expected;
    for (unsigned i = 0; i < kPeriod; ++i) {
        expected.insert(expected.end(), frame.begin(), frame.end());
    }
    EXPECT_EQ(PlayPeriod(), expected);
    // One period was captured, not two: the silent one before passed while the capture device was
    // not yet started.
    EXPECT_EQ(captured, expected);
    EXPECT_EQ(out->GetPlaybackPosition(), 4);
    EXPECT_EQ(in->GetRecordPosition(), 4);

    // Half the bytes give half the frames; more than asked counts as the whole period.
    const struct
    {
        // A mono period is 4 frames of 4 bytes, 16 in all. Share 0.5 returns 8 bytes and gives 2
        // frames; share 3.0 returns 48 and is held to 4 frames.
        double share;
        media::SampleCounter frames;
    } cases[] = {{0.5, 2}, {3.0, 4}, {0.0, 0}};
    for (const auto& c : cases) {
        PlayConstant(*other, {1.0f}, c.share);
        ASSERT_TRUE(other->Start().IsOk());
        const std::vector<float> period = PlayPeriod();
        for (unsigned i = 0; i < kPeriod; ++i) {
            // Index i * 4 is channel 01 of frame i. Frames past the reported count must be silent
            // although the callback filled them with 1.
            EXPECT_EQ(period[i * 4], i < c.frames ? 1.0f : 0.0f) << c.share << " frame " << i;
        }
        // The expected positions 2, 4 and 0 do not add up over the rounds, so each Start must
        // begin counting from zero.
        EXPECT_EQ(other->GetPlaybackPosition(), c.frames) << c.share;
        other->Stop();
    }
}

TEST_F(RoutingDriverTest, CaptureTargetFeedsOnlyWholePeriodsToTheMappedChannels)
{
    Configure(media::AudioDeviceType::Capture);
    EXPECT_EQ(target->play, nullptr);
    std::vector<float> stereo;
    auto pair = Capture(L"Main:stereo(03:04)", 2, &stereo);
    auto quiet = Capture(L"Main:mono(02)", 1);  // no callback: still counts its periods
    ASSERT_TRUE(pair->Start().IsOk());
    ASSERT_TRUE(quiet->Start().IsOk());
    std::vector<float> period;
    for (int i = 0; i < 16; ++i) {
        // Every sample equals its index, frame times 4 plus channel. Channels 03 and 04 of the
        // first frame are thus 2 and 3, and those of the next 6 and 7.
        period.push_back(static_cast<float>(i));
    }
    CapturePeriod(period);
    CapturePeriod(std::vector<float>(12, 1.0f));  // three frames: not a period
    CapturePeriod(period);
    EXPECT_EQ(stereo, (std::vector<float>{2, 3, 6, 7, 10, 11, 14, 15, 2, 3, 6, 7, 10, 11, 14, 15}));
    // Two whole periods of 4 frames count; the three-frame block in between adds nothing.
    EXPECT_EQ(quiet->GetRecordPosition(), 8);
}

TEST_F(RoutingDriverTest, I2sPlaybackWritesSlotWordsAtFourTimesTheRate)
{
    Configure(media::AudioDeviceType::Playback, 8, true);
    auto out = Playback(L"Main:stereo(01:02)", 2);
    // Eight routed channels are carried as two target channels, so each routed frame of eight
    // words fills four target frames and the rate is four times as high.
    EXPECT_EQ(target->settings.Format, media::AudioFormat(AudioCodecType::PCM32Fixed, 4 * kRate, 2));
    EXPECT_EQ(target->settings.PeriodReqSizeSamples, 4 * kPeriod);
    // 24 * 4 = 96 target frames are six target periods of 16, whereas the plain float mode asks
    // for a buffer of four.
    EXPECT_EQ(target->settings.BufferSizeSamples, 24 * kPeriod);

    std::vector<float> looped;
    auto in = Capture(L"Main:stereo(01:02)", 2, &looped);
    ASSERT_TRUE(in->Start().IsOk());
    // The words start at 7 so that the zeros checked below must have been written by the driver.
    std::vector<std::int32_t> words(kPeriod * 8, 7);
    const unsigned long bytes = words.size() * 4;
    ASSERT_EQ(target->play(reinterpret_cast<unsigned char*>(words.data()), bytes), bytes);
    EXPECT_EQ(words, std::vector<std::int32_t>(kPeriod * 8, 0));  // nothing played: zero words

    // Four values on two channels make even frames 1.0, -1.0 and odd frames 0.5, -0.5, which is
    // why the expected words alternate between two rows.
    PlayConstant(*out, {1.0f, -1.0f, 0.5f, -0.5f});
    ASSERT_TRUE(out->Start().IsOk());
    target->play(reinterpret_cast<unsigned char*>(words.data()), bytes);
    // The upper 24 bits are the sample and the low byte is twice the channel index. -1.0 becomes
    // 0x800000 with code 2, while 1.0 is held to 0x7FFFFF, the largest positive value. Channels 2
    // to 7 have no sample and carry just their codes.
    const std::uint32_t expected[2][8] = {
        {0x7FFFFF00u, 0x80000002u, 4, 6, 8, 10, 12, 14},
        {0x40000000u, 0xC0000002u, 4, 6, 8, 10, 12, 14},
    };
    for (unsigned frame = 0; frame < kPeriod; ++frame) {
        for (unsigned ch = 0; ch < 8; ++ch) {
            EXPECT_EQ(static_cast<std::uint32_t>(words[frame * 8 + ch]), expected[frame % 2][ch])
                << "frame " << frame << " channel " << ch;
        }
    }
    // The looped samples are the floats as mixed, not values read back from the slot words. Just
    // the last two frames are compared, because the started capture device also received the
    // silent period before.
    EXPECT_EQ(std::vector<float>(looped.end() - 4, looped.end()),
              (std::vector<float>{1.0f, -1.0f, 0.5f, -0.5f}));
}

TEST_F(RoutingDriverTest, I2sCapturePutsEachSlotOnItsChannel)
{
    Configure(media::AudioDeviceType::Capture, 8, true);
    std::vector<float> captured;
    auto in = Capture(L"Main:bypass", 8, &captured);
    ASSERT_TRUE(in->Start().IsOk());
    // Each group names its slots in reverse; the sample of slot k in group g is 100 g + k.
    std::vector<std::int32_t> words;
    for (std::int32_t g = 0; g < static_cast<std::int32_t>(kPeriod); ++g) {
        for (std::int32_t i = 0; i < 8; ++i) {
            const std::int32_t slot = 7 - i;
            // Group 2, slot 3 gives the sample 203 in the upper bits and the code 6 in the low
            // byte.
            words.push_back(static_cast<std::int32_t>(((100 * g + slot) << 8) | (2 * slot)));
        }
    }
    // This is the last word of group 0, which would have named slot 0. Index 2 was already filled
    // with the sample 2 by an earlier word of the group, so the test also fixes that the later
    // word wins.
    words[7] = 0x00000104;  // sample 1, slot code 4: channel of index 2 again; slot 0 stays unnamed
    target->capture(reinterpret_cast<unsigned char*>(words.data()), words.size() * 4);
    const float c = std::bit_cast<float>(std::uint32_t{0x34000001});
    ASSERT_EQ(captured.size(), kPeriod * 8);
    for (unsigned g = 0; g < kPeriod; ++g) {
        for (unsigned k = 0; k < 8; ++k) {
            // In group 0 index 2 holds the 1 from the changed word and index 0, which no word
            // names, must be silent. Elsewhere the value is the sample number times the size of
            // one step.
            const float sample = g == 0 && k == 2 ? 1.0f : g == 0 && k == 0 ? 0.0f : 100.0f * g + k;
            EXPECT_EQ(captured[g * 8 + k], sample * c) << "frame " << g << " channel " << k;
        }
    }
}

TEST_F(RoutingDriverTest, TargetFailuresFailTheFirstInitAndLeaveNothingOpen)
{
    const struct
    {
        std::uint32_t granted;
        const wchar_t* initError;
        const wchar_t* expected;
        // A target that opened but granted another period has to be closed, which counts one
        // deinit. A target that failed to open, or was never made, must not be closed.
        int deinits;
    } cases[] = {
        {kPeriod + 1, L"", L"Invalid PeriodReqSizeSamples", 1},
        {0, L"Device busy", L"Device busy", 0},
        {0, nullptr, L"CreateAudioDevice failed", 0},  // the platform makes no device
    };
    Configure(media::AudioDeviceType::Playback);
    // A copy of the factory is kept because the loop clears it for the null row and later rounds
    // need it back.
    const auto makePlayback = f.platform->makePlayback;
    for (const auto& c : cases) {
        *target = TargetLog{};
        target->grantedPeriod = c.granted;
        target->initError = c.initError ? c.initError : L"";
        f.platform->makePlayback = c.initError ? makePlayback : nullptr;
        auto device = f.system->CreateAudioPlaybackDevice(media::AudioDriverType::Routing);
        EXPECT_EQ(Text(device->Init(Settings(L"Main:bypass", 4))), c.expected);
        EXPECT_EQ(device->GetState(), AudioDeviceState::Created);
        EXPECT_EQ(device->GetSampleFrequency(), 0u);
        EXPECT_EQ(target->deinits, c.deinits);
        EXPECT_FALSE(target->open);
    }
    *target = TargetLog{};
    f.platform->makePlayback = makePlayback;
    auto reopened = Playback(L"Main:bypass", 4);  // the driver is back in Created and opens again
    EXPECT_TRUE(target->open);

    // A target that does not start fails the first Start and stays open.
    target->startError = L"Start refused";
    // Unlike a failed Init, a failed Start closes nothing: device and driver fall back to
    // Initialized, and the same device can be started again once the target accepts.
    EXPECT_EQ(Text(reopened->Start()), L"Start refused");
    EXPECT_EQ(reopened->GetState(), AudioDeviceState::Initialized);
    EXPECT_EQ(f.system->GetRoutingDriver(L"Main:bypass")->GetState(), AudioDeviceState::Initialized);
    target->startError.clear();
    EXPECT_EQ(Text(reopened->Start()), L"");
    EXPECT_TRUE(target->started);
}

TEST_F(RoutingDriverTest, VirtualDevicesRefuseWhatDoesNotMatchTheirEntry)
{
    Configure(media::AudioDeviceType::Playback, 8);
    const struct
    {
        bool playback;
        std::wstring name;
        AudioDeviceInitSettings settings;
        // The first four rows each break one property of the request: channel count, codec type,
        // sample rate or format. The last two concern the name: no router owns the first, and the
        // second is not offered for capture.
        const wchar_t* expected;
    } cases[] = {
        {true, L"", Settings(L"Main:stereo(01:02)", 1), L"Incorrect number of channels"},
        {true, L"", Settings(L"Main:stereo(01:02)", 2, AudioCodecType::PCM16Fixed),
         L"Incorrect AudioCodecType"},
        {true, L"", Settings(L"Main:stereo(01:02)", 2, AudioCodecType::PCM32Float, 44100),
         L"Incorrect sample rate"},
        {true, L"", Settings(L"Main:stereo(01:02)", 2, AudioCodecType::PCM32FloatP), L"Incorrect format"},
        {true, L"", Settings(L"Elsewhere", 2), L"Cannot init: Can not get audio router"},
        {false, L"", Settings(L"OnlyOut", 1), L"Device not found"},
    };
    for (const auto& c : cases) {
        std::unique_ptr<media::IAudioDevice> device;
        if (c.playback) {
            device = f.system->CreateAudioPlaybackDevice(media::AudioDriverType::Routing);
        } else {
            device = f.system->CreateAudioCaptureDevice(media::AudioDriverType::Routing);
        }
        EXPECT_EQ(Text(device->Init(c.settings)), c.expected) << c.settings.Name;
        EXPECT_EQ(device->GetState(), AudioDeviceState::Created);
        EXPECT_EQ(device->GetSampleFrequency(), 0u);
        EXPECT_EQ(device->GetActualPeriodSizeSamples(), 0u);
    }
    // All the refusals come from the entry check, before the driver touches its target.
    EXPECT_EQ(target->inits, 0);

    auto device = Playback(L"Main:stereo(01:02)", 2);
    EXPECT_EQ(device->GetSampleFrequency(), kRate);
    EXPECT_EQ(device->GetActualPeriodSizeSamples(), kPeriod);
    // A second Init on a live device is refused and leaves it as it was, since the Start after it
    // still succeeds.
    EXPECT_EQ(Text(device->Init(Settings(L"Main:stereo(01:02)", 2))), L"Cannot init: state is not Created");
    EXPECT_EQ(Text(device->Start()), L"");
    EXPECT_EQ(Text(device->Start()), L"Cannot start: state is not Initialized");
}

TEST_F(RoutingDriverTest, CallbacksOnTheAudioThreadCannotOperateDevicesOfTheirDriver)
{
    Configure(media::AudioDeviceType::Playback);
    auto player = Playback(L"Main:mono(01)", 1);
    auto idle = Playback(L"Main:mono(02)", 1);
    auto fresh = f.system->CreateAudioCaptureDevice(media::AudioDriverType::Routing);
    auto in = f.system->CreateAudioCaptureDevice(media::AudioDriverType::Routing);
    std::vector<std::wstring> refusals;
    // This callback runs inside PlayPeriod, on the thread that asks the driver for data. The
    // driver refuses to start, stop or initialise its own devices from there.
    in->SetCapturedDataCallback([&](unsigned char*, unsigned long) {
        // The outcome of this Stop is seen afterwards, when the player must still be started.
        player->Stop();
        refusals.push_back(Text(idle->Start()));
        refusals.push_back(Text(fresh->Init(Settings(L"Main:mono(03)", 1))));
    });
    ASSERT_TRUE(in->Init(Settings(L"Main:bypass", 4)).IsOk());
    PlayConstant(*player, {0.5f});
    ASSERT_TRUE(player->Start().IsOk());
    ASSERT_TRUE(in->Start().IsOk());
    PlayPeriod();
    // Exactly two entries also show that the callback ran once for the one period.
    EXPECT_EQ(refusals, (std::vector<std::wstring>{
                            L"Cannot start: called from a callback on the routing driver's audio thread",
                            L"Cannot init: called from a callback on the routing driver's audio thread"}));
    EXPECT_TRUE(player->Started());
    EXPECT_EQ(idle->GetState(), AudioDeviceState::Initialized);
    EXPECT_EQ(fresh->GetState(), AudioDeviceState::Created);
    in->Stop();
    player->Stop();  // from the test's own thread it works
    EXPECT_FALSE(player->Started());
    EXPECT_FALSE(target->started);
}

TEST_F(RoutingDriverTest, MoversAllocateNothingAfterTheFirstPeriod)
{
    // The devices of a round are local to the loop body, so they are gone before Configure sets up
    // the system again for the I2S round.
    for (bool i2s : {false, true}) {
        *target = TargetLog{};
        Configure(media::AudioDeviceType::Playback, 8, i2s);
        auto byData = Playback(L"Main:stereo(01:02)", 2);
        PlayConstant(*byData, {0.5f});
        auto byBuffer = f.system->CreateAudioPlaybackDevice(media::AudioDriverType::Routing);
        byBuffer->SetPlaybackBufferCallback([](media::AudioBufferPtr buffer) {
            std::fill_n(reinterpret_cast<float*>(buffer->GetMemoryPtr()), buffer->GetDataSize() / 4, 0.25f);
        });
        ASSERT_TRUE(byBuffer->Init(Settings(L"Main:bypass", 8)).IsOk());
        std::vector<float> sink;
        // Eleven periods of one channel add 44 floats. Reserving them first keeps the test's own
        // vector from allocating while allocations are counted.
        sink.reserve(1000);
        auto in = Capture(L"Main:mono(01)", 1, &sink);
        auto inByBuffer = f.system->CreateAudioCaptureDevice(media::AudioDriverType::Routing);
        media::SampleCounter seen = 0;
        // The four devices cover both callback styles, raw bytes and buffer objects, for playback
        // and for capture, so each path is held to the same rule.
        inByBuffer->SetCapturedBufferCallback(
            [&seen](media::AudioBufferPtr buffer) { seen += buffer->GetNumPcmSamples(); });
        ASSERT_TRUE(inByBuffer->Init(Settings(L"Main:stereo(03:04)", 2)).IsOk());
        for (media::IAudioDevice* device : std::initializer_list<media::IAudioDevice*>{
                 byData.get(), byBuffer.get(), in.get(), inByBuffer.get()}) {
            ASSERT_TRUE(device->Start().IsOk());
        }
        // A 32-bit integer and a float are both 4 bytes, so the same block serves the plain and
        // the I2S mode.
        std::vector<std::int32_t> words(kPeriod * 8);
        const auto period = [&] {
            target->play(reinterpret_cast<unsigned char*>(words.data()), words.size() * 4);
        };
        // The first period is left out of the count, since the driver may still set up its working
        // buffers there.
        period();
        // The counter covers this thread alone, which is enough because period runs the driver and
        // all callbacks on it.
        const std::uint64_t before = quillon_test::AllocationsOfThisThread();
        for (int i = 0; i < 10; ++i) {
            period();
        }
        EXPECT_EQ(quillon_test::AllocationsOfThisThread() - before, 0u) << "I2S " << i2s;
        EXPECT_EQ(seen, 11 * static_cast<media::SampleCounter>(kPeriod)) << "I2S " << i2s;
        EXPECT_EQ(sink.size(), 11 * kPeriod) << "I2S " << i2s;
        // Channel 01 gets 0.5 from one player and 0.25 from the other. In I2S mode too, the
        // capture device receives the sum as a float.
        EXPECT_EQ(sink.back(), 0.75f) << "I2S " << i2s;
    }
}

TEST(RoutingLoopback, MovesThePlayedToneToCaptureEveryPeriod)
{
    FakeSystem f;
    media::AudioRoutingDriverInfo info;
    // A period of 480 frames at 48 kHz lasts 10 ms, with a buffer of four periods. No target
    // device is named, so the driver moves the periods without a call from the test.
    info.RouterInfo = {4, kRate, 480, 1920};
    info.RoutingDeviceName = L"Loop";
    media::IAudioSystem::InitInfo init;
    init.Routers.push_back(info);
    f.system->Init(init);

    std::mutex mutex;
    std::vector<float> played;
    std::vector<float> captured;
    quillon_test::CallCounter periods;
    auto out = f.system->CreateAudioPlaybackDevice(media::AudioDriverType::Routing);
    auto in = f.system->CreateAudioCaptureDevice(media::AudioDriverType::Routing);
    int n = 1;  // the tone's first sample is not 0
    out->SetPlaybackDataCallback([&](unsigned char* bytes, unsigned long length) {
        float* frames = reinterpret_cast<float*>(bytes);
        std::lock_guard lock(mutex);
        for (unsigned long i = 0; i < length / 8; ++i, ++n) {
            frames[2 * i] = static_cast<float>(std::sin(n * 0.05));
            frames[2 * i + 1] = -frames[2 * i];
            // Each stereo frame is stored with two zeros behind it, giving the four-channel layout
            // of the bypass device, so played and captured can be compared directly.
            played.insert(played.end(), {frames[2 * i], frames[2 * i + 1], 0.0f, 0.0f});
        }
        return length;
    });
    in->SetCapturedDataCallback([&](unsigned char* bytes, unsigned long length) {
        const float* frames = reinterpret_cast<const float*>(bytes);
        {
            // The lock ends with this block, before the period is counted, so a woken test does
            // not meet a mutex held by the callback.
            std::lock_guard lock(mutex);
            captured.insert(captured.end(), frames, frames + length / 4);
        }
        periods.Add();
    });
    ASSERT_TRUE(out->Init(Settings(L"Loop:stereo(01:02)", 2)).IsOk());
    ASSERT_TRUE(in->Init(Settings(L"Loop:bypass", 4)).IsOk());
    auto driver = f.system->GetRoutingDriver(L"Loop:bypass");
    EXPECT_EQ(driver->GetState(), AudioDeviceState::Initialized);
    // Capture starts first so that it is already listening when the first tone sample is played;
    // the other way round the start of the tone could be missed.
    ASSERT_TRUE(in->Start().IsOk());
    ASSERT_TRUE(out->Start().IsOk());
    EXPECT_EQ(driver->GetState(), AudioDeviceState::Started);
    ASSERT_TRUE(periods.WaitFor(5));
    out->Stop();
    in->Stop();
    EXPECT_EQ(driver->GetState(), AudioDeviceState::Initialized);
    out->Deinit();
    in->Deinit();
    EXPECT_EQ(driver->GetState(), AudioDeviceState::Created);

    // Periods before the player started are silent; from then on every sample arrives in order.
    std::lock_guard lock(mutex);
    ASSERT_FALSE(played.empty());
    const auto first = std::find_if(captured.begin(), captured.end(), [](float v) { return v != 0.0f; });
    // Rounds down to the start of the frame holding the first non-zero sample: index 1922 would
    // give 1920.
    const size_t start = static_cast<size_t>(first - captured.begin()) / 4 * 4;
    // The tone must begin on a period boundary, so what follows the silence is a whole number of
    // periods of 480 frames.
    ASSERT_EQ((captured.size() - start) % (480 * 4), 0u);
    // Either vector can be the longer one: capture stops after the player and may end in silence,
    // or a played period may not have been captured. Just the common part is compared, and it must
    // cover at least one period.
    const size_t compared = std::min(captured.size() - start, played.size());
    ASSERT_GE(compared, 480u * 4);
    EXPECT_TRUE(std::equal(played.begin(), played.begin() + compared, captured.begin() + start));
}

}  // namespace
}  // namespace devices_test
