// The test-signal driver and its subscriber services, pulled directly: what each subscriber's channel
// holds after each change of its settings.
#include "engine/audio_generator_driver.h"
#include "generator_test_support.h"
#include "multi_abonent_test_support.h"

#include "common/text/text_convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace generator_test;
using engine_test::MultiRig;
using media::AudioCodecType;
using media::AudioGeneratorType;

namespace {

constexpr unsigned kGeneratorRate = 48000;
constexpr media::SampleCounter kFrames = 48;  // 1 ms at 48 kHz

std::string Text(const ErrInfo& err)
{
    return text::UTF16_UTF8(err.GetErrorText());
}

// True only for a failure whose text contains the given part; an OK result never matches.
bool HasText(const ErrInfo& err, const wchar_t* text)
{
    return !err.IsOk() && err.GetErrorText().find(text) != std::wstring::npos;
}

// Runs a service for cycles of kFrames into one plane each, joined.
std::vector<float> Play(quillon::AbonentServiceGenerator& service, size_t cycles)
{
    std::vector<float> out(cycles * kFrames);
    for (size_t i = 0; i < cycles; ++i) {
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. A
        // failed cycle is reported and the rest still run.
        EXPECT_TRUE(service.Process(nullptr, out.data() + i * kFrames, kFrames).IsOk());
    }
    return out;
}

// Begins with a comma because it continues a JSON object that already has members. The sample rate
// is fixed at 48000, equal to kGeneratorRate.
std::wstring StreamFormat(AudioCodecType codec, unsigned channels)
{
    return L",\"StreamFormat\":{\"CodecType\":\"" + std::wstring(media::AudioCodecTypeToName(codec)) +
           L"\",\"SampleFreq\":48000,\"NumChans\":" + std::to_wstring(channels) + L"}";
}

}  // namespace

TEST(AbonentServiceGenerator, WritesOneBlockPerCycleWhenTheRecordFitsOrNamesNoFormat)
{
    const struct
    {
        const char* name;
        std::wstring extra;
        // A record fits when its block is one mono cycle of 48 frames. A block size that is
        // missing or 0 also fits, and 16-bit samples are converted to the float plane. Two
        // channels, or 96 or 40 frames, do not fit.
        bool fits;
    } cases[] = {
        {"float mono, cycle-long block", StreamFormat(AudioCodecType::PCM32Float, 1) + L",\"BlockSize\":48",
         true},
        {"16-bit mono, cycle-long block", StreamFormat(AudioCodecType::PCM16Fixed, 1) + L",\"BlockSize\":48",
         true},
        {"no format, no block size", L"", true},
        {"invalid format, block size 0", L",\"StreamFormat\":{},\"BlockSize\":0", true},
        {"16-bit mono, block size 0", StreamFormat(AudioCodecType::PCM16Fixed, 1) + L",\"BlockSize\":0",
         true},
        {"two channels", StreamFormat(AudioCodecType::PCM32Float, 2) + L",\"BlockSize\":48", false},
        {"longer block", StreamFormat(AudioCodecType::PCM32Float, 1) + L",\"BlockSize\":96", false},
        {"no format, longer block", L",\"BlockSize\":96", false},
        {"shorter block", StreamFormat(AudioCodecType::PCM32Float, 1) + L",\"BlockSize\":40", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const GenInfo settings = Subscriber(L"c", true, 1, 0.5, 1000, c.extra);
        quillon::AbonentServiceGenerator service(settings, kGeneratorRate, kFrames);
        // Init and Start accept the unfitting records too; the mismatch only shows when a cycle
        // asks for samples.
        ASSERT_TRUE(service.Init(settings).IsOk());
        ASSERT_TRUE(service.IsStarted());
        if (c.fits) {
            // 100 cycles are 4800 frames, or 100 whole periods of 1 kHz, so the amplitude fit is
            // not skewed by a cut period.
            const auto tone = Play(service, 100);
            EXPECT_NEAR(Amplitude(tone, 1000, kGeneratorRate), 0.5, 0.005);
            continue;
        }
        // The plane gets nothing but silence, and nothing past the cycle's frames.
        std::vector<float> plane(2 * kFrames, 7.0f);
        // Several cycles, because the error must come back each time and not only on the first.
        for (int cycle = 0; cycle < 3; ++cycle) {
            const ErrInfo err = service.Process(nullptr, plane.data(), kFrames);
            EXPECT_TRUE(HasText(err, L"AbonentServiceGenerator: can't copy samples")) << Text(err);
        }
        // The plane was filled with 7, so a 0 proves that the service wrote there and a 7 proves
        // that it did not.
        EXPECT_TRUE(std::all_of(plane.begin(), plane.begin() + kFrames, [](float v) { return v == 0.0f; }));
        EXPECT_TRUE(std::all_of(plane.begin() + kFrames, plane.end(), [](float v) { return v == 7.0f; }));
    }
}

TEST(AbonentServiceGenerator, RefusesSettingsThatMakeNoSource)
{
    // Replaces the type and the record of an ordinary subscriber separately, so the two can
    // disagree or the type can lie outside the known range.
    const auto withRecord = [](unsigned type, std::shared_ptr<media::AudioStreamGeneratorInfo> record) {
        GenInfo info = Subscriber(L"c", true, 1, 0.5);
        info.GeneratorType = static_cast<AudioGeneratorType>(type);
        info.GeneratorInfo = std::move(record);
        return info;
    };
    auto opus = std::make_shared<media::SinusToneAudioGeneratorInfo>();
    opus->format = std::make_shared<media::AudioFormat>(AudioCodecType::OPUS, kGeneratorRate, 1);
    auto negative = std::make_shared<media::AudioStreamGeneratorInfo>();
    negative->blockSize = -5;
    const struct
    {
        const char* name;
        GenInfo settings;
    } cases[] = {
        {"no parameter record", Subscriber(L"c", true, 6, 0.5)},
        {"type outside 1..5", withRecord(9, std::make_shared<media::SinusToneAudioGeneratorInfo>())},
        {"sine type with a plain record", withRecord(1, std::make_shared<media::AudioStreamGeneratorInfo>())},
        {"compressed stream format", withRecord(1, opus)},
        {"negative block size", withRecord(4, negative)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quillon::AbonentServiceGenerator service(c.settings, kGeneratorRate, kFrames);
        const ErrInfo err = service.Init(c.settings);
        EXPECT_TRUE(HasText(err, L"Can't create audio generator")) << Text(err);
        EXPECT_FALSE(service.IsStarted());
        // Start tries again with the settings kept from Init and fails for the same reason.
        EXPECT_TRUE(HasText(service.Start(), L"Can't create audio generator"));
        // Without a source Process reports a different error, and must do so before it touches the
        // buffers, which are both null here.
        EXPECT_TRUE(HasText(service.Process(nullptr, nullptr), L"Audio generator is not initialized"));
    }
}

TEST(AbonentServiceGenerator, StopKeepsTheSettingsAndInitReplacesOnlyAChangedSignal)
{
    // 997 Hz has no whole period in a block, so a tone that starts afresh differs from one that goes on.
    const GenInfo tone = Subscriber(L"c", true, 1, 0.5, 997);
    // The reference plays 20 cycles without a break. One cycle holds 0.997 periods, so after 10
    // cycles the tone stands at 9.97 periods and the second half differs from the first. Comparing
    // with either half tells a restarted source from one that went on.
    quillon::AbonentServiceGenerator reference(tone, kGeneratorRate, kFrames);
    ASSERT_TRUE(reference.Init(tone).IsOk());
    const auto whole = Play(reference, 20);
    const std::vector<float> first(whole.begin(), whole.begin() + 10 * kFrames);
    const std::vector<float> second(whole.begin() + 10 * kFrames, whole.end());

    quillon::AbonentServiceGenerator service(tone, kGeneratorRate, kFrames);
    ASSERT_TRUE(service.Init(tone).IsOk());
    EXPECT_EQ(Play(service, 10), first);
    // Stopped and started again, the same settings give a new source: the tone starts afresh.
    ASSERT_TRUE(service.Stop().IsOk());
    EXPECT_FALSE(service.IsStarted());
    // Start takes no settings: it has to build the source from those the service kept through
    // Stop.
    ASSERT_TRUE(service.Start().IsOk());
    EXPECT_EQ(Play(service, 10), first);
    // The same signal with another consumer or activation keeps the running source.
    ASSERT_TRUE(service.Init(Subscriber(L"d", false, 1, 0.5, 997)).IsOk());
    // The service has just played the first half again, so a kept source continues with the
    // second; a replaced one would repeat the first.
    EXPECT_EQ(Play(service, 10), second);

    // A new frequency alone, then a new type, then a new gain replace it.
    ASSERT_TRUE(service.Init(Subscriber(L"c", true, 1, 0.5, 440)).IsOk());
    const auto a440 = Play(service, 100);
    EXPECT_NEAR(Amplitude(a440, 440, kGeneratorRate), 0.5, 0.005);
    // The old 997 Hz tone would still show up here: over 100 ms it drifts only 0.3 periods from
    // 1000 Hz. A low value therefore means that it is gone.
    EXPECT_LT(Amplitude(a440, 1000, kGeneratorRate), 0.01);
    ASSERT_TRUE(service.Init(Subscriber(L"c", true, 5, 0.5)).IsOk());
    // 1000 cycles give one second of noise, since its level and spectrum need far more samples
    // than a tone does.
    const auto pink = Play(service, 1000);
    // The bound is looser than for a tone because noise has some content at every frequency, 440
    // Hz included.
    EXPECT_LT(Amplitude(pink, 440, kGeneratorRate), 0.05);
    EXPECT_FALSE(NoiseMismatch(pink, AudioGeneratorType::PinkNoise, 0.5f, kGeneratorRate).has_value());
    ASSERT_TRUE(service.Init(Subscriber(L"c", true, 5, 0.25)).IsOk());
    EXPECT_FALSE(
        NoiseMismatch(Play(service, 1000), AudioGeneratorType::PinkNoise, 0.25f, kGeneratorRate).has_value());
    // Settings without a record stop the signal.
    EXPECT_FALSE(service.Init(Subscriber(L"c", true, 0, 0.5)).IsOk());
    EXPECT_FALSE(service.IsStarted());
}

TEST(AbonentServiceGenerator, BlockFormCopiesTheNextBlockConverted)
{
    const GenInfo tone = Subscriber(L"c", true, 1, 0.5, 1000,
                                    StreamFormat(AudioCodecType::PCM32Float, 1) + L",\"BlockSize\":480");
    // Built without a rate or cycle length, for use with whole buffers. A 480-frame block is
    // accepted here, while the plane form above refuses a block longer than its cycle.
    quillon::AbonentServiceGenerator service(tone);
    ASSERT_TRUE(service.Init(tone).IsOk());
    auto out = media::AudioBuffer::Allocate(media::AudioFormat(AudioCodecType::PCM16Fixed, kGeneratorRate, 1),
                                            media::SampleCounter(480));
    ASSERT_TRUE(service.Process(nullptr, out).IsOk());
    std::vector<float> samples(480);
    out->CopyAudioFromBufferToMemory(samples.data(), 1, true);
    // 480 frames are 10 whole periods. Rounding to 16 bits moves a sample by about 0.00003, far
    // below the tolerance.
    EXPECT_NEAR(Amplitude(samples, 1000, kGeneratorRate), 0.5, 0.005);
}

// ---- the driver ---------------------------------------------------------------------------------------

namespace {

// A two-subscriber generator driver, 48 kHz float, 1 ms, over a brain whose work runs on the calling
// thread: a state write has taken effect when the call returns.
struct GeneratorRig : MultiRig
{
    // The base comes first because it supplies the brain and the config. The driver is then
    // initialised and started, so each test begins with a running driver and no subscriber set.
    GeneratorRig() : MultiRig(2)
    {
        generator = std::make_unique<quillon::AudioGeneratorDriver>(*brain);
        EXPECT_TRUE(generator->Init(config).IsOk());
        EXPECT_TRUE(generator->Start().IsOk());
    }
    // The driver goes before the base part of the rig, which holds the brain it was built on.
    ~GeneratorRig() { generator.reset(); }

    // Pulls cycles blocks the way the mixer does.
    std::vector<float> Pull(size_t cycles)
    {
        std::vector<float> out;
        for (size_t i = 0; i < cycles; ++i) {
            const media::MediaBuffer block = generator->GetMediaData();
            EXPECT_TRUE(block.audioBuffer);
            // The EXPECT above does not stop the function, so this keeps a missing block from
            // being dereferenced. The caller then gets fewer samples than it asked for.
            if (!block.audioBuffer) {
                break;
            }
            EXPECT_EQ(block.audioBuffer->GetNumPcmSamples(), kFrames);
            const auto* data = reinterpret_cast<const float*>(block.audioBuffer->GetMemoryPtr());
            // Two interleaved channels: 96 floats for each 48-frame cycle.
            out.insert(out.end(), data, data + 2 * kFrames);
        }
        return out;
    }
    // The position in the list is the subscriber's slot and its channel. A list with one entry
    // changes slot 0 and leaves slot 1 as it was, which the steps below rely on.
    void Set(std::vector<GenInfo> subscribers)
    {
        std::vector<quillon::AbonentSetup> setups;
        for (const auto& s : subscribers) {
            setups.push_back(SubscriberSetup(s));
        }
        Event9(L"Gen", std::move(setups));
    }

    std::unique_ptr<quillon::AudioGeneratorDriver> generator;
};

double ToneIn(const std::vector<float>& block, unsigned channel, double hz)
{
    return Amplitude(Channel(block, 2, channel), hz, kGeneratorRate);
}

}  // namespace

TEST(AudioGeneratorDriver, EachSubscriberPlaysInItsChannelAndChangesTakeEffectAtTheNextCycle)
{
    GeneratorRig rig;
    // Exactly zero: with no subscriber set, the driver still delivers blocks, and they are silent.
    EXPECT_EQ(Rms(rig.Pull(10)), 0.0);
    rig.Set({Subscriber(L"c0", true, 1, 0.5, 1000), Subscriber(L"c1", true, 5, 0.3)});
    auto both = rig.Pull(500);
    EXPECT_NEAR(ToneIn(both, 0, 1000), 0.5, 0.005);
    const auto noise =
        NoiseMismatch(Channel(both, 2, 1), AudioGeneratorType::PinkNoise, 0.3f, kGeneratorRate);
    // The streamed text is evaluated only when the check fails, which is when noise holds a value.
    EXPECT_FALSE(noise.has_value()) << *noise;

    // Each change is written by event 9 or straight into the state; the next block shows it (25-ms
    // windows hold whole periods of both tones).
    const struct
    {
        const char* name;
        std::function<void()> change;
        double hz;  // channel 0's tone; 0: silence
    } steps[] = {
        {"deactivated", [&] { rig.Set({Subscriber(L"c0", false, 1, 0.5, 1000)}); }, 0},
        {"reactivated", [&] { rig.Set({Subscriber(L"c0", true, 1, 0.5, 1000)}); }, 1000},
        {"frequency alone", [&] { rig.Set({Subscriber(L"c0", true, 1, 0.5, 440)}); }, 440},
        {"off and on with the new frequency",
         [&] {
             // These edits touch the Active flag alone, so the 440 Hz heard afterwards must come
             // from the settings already stored. No block is pulled between them.
             rig.Edit(0, [](auto& entry) { entry.Settings.Active = false; });
             rig.Edit(0, [](auto& entry) { entry.Settings.Active = true; });
         },
         440},
        {"back to 1 kHz", [&] { rig.Set({Subscriber(L"c0", true, 1, 0.5, 1000)}); }, 1000},
        {"released", [&] { rig.Set({Subscriber(L"", true, 1, 0.5, 1000)}); }, 0},
        {"new consumer", [&] { rig.Set({Subscriber(L"c9", true, 1, 0.5, 1000)}); }, 1000},
    };
    // The steps build on one another and cannot be reordered: each starts from the state the
    // previous one left.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        // 25 cycles are 1200 frames: 25 periods of 1 kHz or 11 of 440 Hz. The window begins with
        // the first block after the change, so a change that came one cycle late would spoil the
        // result.
        const auto block = rig.Pull(25);
        const auto zero = Channel(block, 2, 0);
        if (step.hz == 0) {
            EXPECT_EQ(Rms(zero), 0.0);
        } else {
            EXPECT_NEAR(ToneIn(block, 0, step.hz), 0.5, 0.005);
        }
        // The other subscriber plays on.
        EXPECT_GT(Rms(Channel(block, 2, 1)), 0.05);
    }

    // A type change: channel 0 becomes white noise.
    rig.Set({Subscriber(L"c0", true, 4, 0.5)});
    // Half a second, taken from the first block after the change for the noise statistics; the
    // tone check below pulls fresh blocks.
    const auto white = Channel(rig.Pull(500), 2, 0);
    EXPECT_LT(ToneIn(rig.Pull(10), 0, 1000), 0.05);
    EXPECT_FALSE(NoiseMismatch(white, AudioGeneratorType::WhiteNoise, 0.5f, kGeneratorRate).has_value());
}

TEST(AudioGeneratorDriver, ASubscriberWithoutParametersStaysSilentWhileTheOtherPlays)
{
    GeneratorRig rig;
    rig.Set({Subscriber(L"c0", true, 1, 0.5, 1000), Subscriber(L"c1", true, 0, 0.5)});
    // Kept in the table, without a source, skipped by the cycle.
    auto silent = std::dynamic_pointer_cast<quillon::AbonentServiceGenerator>(rig.generator->GetService(1));
    // The service exists although its settings gave no source, so the subscriber keeps its slot
    // and channel.
    ASSERT_TRUE(silent);
    EXPECT_FALSE(silent->IsStarted());
    EXPECT_TRUE(HasText(silent->Start(), L"Can't create audio generator"));
    EXPECT_EQ(rig.List().Abonents.at(1).Settings.ConsumerId, L"c1");
    const auto block = rig.Pull(10);
    EXPECT_NEAR(ToneIn(block, 0, 1000), 0.5, 0.005);
    // Exact zero beside a playing neighbour: the failed service neither leaks into its channel nor
    // stops the cycle for channel 0.
    EXPECT_EQ(Rms(Channel(block, 2, 1)), 0.0);

    // Given a record later, it plays.
    rig.Set({Subscriber(L"c0", true, 1, 0.5, 1000), Subscriber(L"c1", true, 1, 0.25, 1000)});
    // No explicit Start is needed: new settings with a record are enough to give the idle service
    // a source.
    EXPECT_NEAR(ToneIn(rig.Pull(10), 1, 1000), 0.25, 0.005);
}

TEST(AudioGeneratorDriver, IsTheRegisteredKindOfServiceTypeTwo)
{
    // Registration has to come before Create, which looks the kind up by service type.
    quillon::RegisterAudioGeneratorDriverKind();
    MultiRig rig(2);
    // The worker and the network manager stay null; creating this kind must work without them.
    std::shared_ptr<os::BackgroundWorker> worker;
    std::shared_ptr<Network::INetManager> net;
    const auto driver = quillon::GetRegisteredDriverFactory().Create(
        Velorum::Core::ServiceType::Generator, quillon::DriverFactoryArgs{*rig.brain, worker, net});
    ASSERT_TRUE(std::dynamic_pointer_cast<quillon::AudioGeneratorDriver>(driver));
    EXPECT_EQ(driver->GetServiceType(), Velorum::Core::ServiceType::Generator);
    // This driver adds nothing to the statistics text, even though the call is made on a driver
    // that was never initialised.
    std::wostringstream statistics;
    driver->CollectStatistics(statistics);
    EXPECT_TRUE(statistics.str().empty());
}
