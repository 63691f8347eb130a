/*
 * Checks how driver, debug and mixer settings turn into JSON and back, and what validation decides
 * about a driver before it starts. The JSON tests mostly compare whole texts, so a changed
 * default, key or number format shows up at once. The validation tests install a check for the
 * RtpProxy kind and then go through ValidateDriverConfig, CheckAndRepairDriver or
 * CheckDriverStartable, which consult it. That registration is shared by the whole process, so
 * each test that installs a check must remove it again, or later tests would be judged by it.
 */
#include "config/driver_config.h"
#include "config/driver_debug_params.h"
#include "config/driver_validation.h"
#include "config/mixer_config.h"
#include "config_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillon {
namespace {

using config_test::IsNewId;
using config_test::Parse;
using config_test::Written;
using Velorum::Core::ServiceType;

TEST(DriverConfig, SharedOptionsSitBesideTheSettings)
{
    DriverConfig config{DriverInfoVar(ServiceType::Logging)};
    config.SetDriverId(L"L#1");
    config.NestedId = L"V#1";
    config.UseGainAdjuster = true;
    // The values are, in order, the deactivation count, the activation level and the deactivation
    // level, as the expected text below shows.
    config.PeakAndSilenceMeter = dsp::PeakAndSilenceAnalyzerThresholds{100, -30.0f, -40.0f};
    // In the structure the period is a field of its own beside the meter, but in JSON it is
    // written inside the "PeakAndSilenceMeter" object.
    config.LevelCallbackPeriodSamples = 48;
    const std::wstring text = Written(config);
    // Keys come out in alphabetical order, whatever order the fields are set in, so the whole text
    // can be compared.
    EXPECT_EQ(
        text,
        LR"({"AbonentDir":"","Active":false,"AudioFrameLength":1,"ConsumerId":"","DriverId":"L#1",)"
        LR"("FilePrefix":"","Format":{"CodecType":"Undefined","NumChans":0,"SampleFreq":0},)"
        LR"("LocalTime":true,"NestedId":"V#1","ParentPath":".","PeakAndSilenceMeter":)"
        LR"({"LevelCallbackPeriodSamples":48,"SignalActivationLevel":-30.0,"SignalDeactivationCount":100,)"
        LR"("SignalDeactivationLevel":-40.0},"Type":"Logging","UseGainAdjuster":true,)"
        LR"("WriteToRootFolder":false})");
    DriverConfig read;
    ASSERT_TRUE(read.SetFromJson(Parse(text)));
    // The second text is compared instead of the two configurations, because their equality
    // ignores the shared options and would not notice one that was lost.
    EXPECT_EQ(Written(read), text);
}

TEST(DriverConfig, MeterOptionsAreOnlyThereWhenStored)
{
    DriverConfig config;
    ASSERT_TRUE(config.SetFromJson(
        Parse(LR"({"Type":"Logging","Format":{},"PeakAndSilenceMeter":{"LevelCallbackPeriodSamples":16}})")));
    ASSERT_TRUE(config.PeakAndSilenceMeter);
    // Only the period was given, so the thresholds are present but hold their defaults.
    EXPECT_EQ(*config.PeakAndSilenceMeter, dsp::PeakAndSilenceAnalyzerThresholds());
    EXPECT_EQ(config.LevelCallbackPeriodSamples, 16u);

    // The same object is read again on purpose. A period of the wrong type must end up unset, not
    // keep the 16 from the read before, while the meter itself stays present because its object is
    // there.
    ASSERT_TRUE(config.SetFromJson(Parse(
        LR"({"Type":"Logging","Format":{},"PeakAndSilenceMeter":{"LevelCallbackPeriodSamples":"x"}})")));
    EXPECT_TRUE(config.PeakAndSilenceMeter);
    EXPECT_FALSE(config.LevelCallbackPeriodSamples);

    DriverConfig plain;
    ASSERT_TRUE(plain.SetFromJson(Parse(LR"({"Type":"Logging","Format":{}})")));
    EXPECT_FALSE(plain.PeakAndSilenceMeter || plain.LevelCallbackPeriodSamples);
    EXPECT_EQ(Written(plain).find(L"PeakAndSilenceMeter"), std::wstring::npos);
}

// Nested id, gain adjuster and meter options may all differ and two configurations still compare
// equal; a single changed port in the kind's own settings makes them differ. Code that must notice
// a change in the shared options cannot rely on this comparison.
TEST(DriverConfig, EqualityComparesTheSettingsOnly)
{
    DriverConfig a{DriverInfoVar(ServiceType::RtpProxy)};
    DriverConfig b = a;
    b.NestedId = L"n";
    b.UseGainAdjuster = true;
    b.PeakAndSilenceMeter.emplace();
    b.LevelCallbackPeriodSamples = 5;
    EXPECT_EQ(a, b);
    b.GetIf<RtpProxyDriverInfo>()->RemoteRtpPort = 5;
    EXPECT_NE(a, b);
    // A configuration made without a kind still gets a generated id: "Undefined", "#" and 8
    // hexadecimal digits.
    EXPECT_TRUE(IsNewId(DriverConfig().DriverId, L"Undefined"));
}

// A fresh record and one read from an empty object have different defaults: the log path is empty
// in the first and "." in the second.
TEST(DriverDebugParams, KeyAndBothDefaultColumns)
{
    DriverDebugParams params;
    params.DriverId = L"RtpProxy#0000ABCD";
    EXPECT_EQ(params.GetStorageKey(), L"RtpProxy#0000ABCD#Debug");
    EXPECT_EQ(params.GetStorageKey(), DriverDebugParams::GetStorageKey(params.DriverId));
    EXPECT_EQ(Written(DriverDebugParams()), LR"({"DriverId":"","LogCodec":"PCM32Float","LogInput":false,)"
                                            LR"("LogOutput":false,"LogPath":"","Loopback":false})");

    DriverDebugParams read;
    ASSERT_TRUE(read.SetFromJson(Parse(L"{}")));
    EXPECT_EQ(read.LogPath, L".");
    EXPECT_EQ(read.LogCodec, media::AudioCodecType::PCM32Float);
    // Bad input does not fail the read. An unknown codec name becomes Undefined, although a
    // missing one gives PCM32Float; the number 1 counts as true; and a path that is no string
    // leaves ".".
    ASSERT_TRUE(read.SetFromJson(Parse(LR"({"LogCodec":"Nope","LogInput":1,"LogPath":5})")));
    EXPECT_EQ(read.LogCodec, media::AudioCodecType::Undefined);
    EXPECT_TRUE(read.LogInput);
    EXPECT_EQ(read.LogPath, L".");
    EXPECT_EQ(Written(read), LR"({"DriverId":"","LogCodec":"Undefined","LogInput":true,)"
                             LR"("LogOutput":false,"LogPath":".","Loopback":false})");
}

MixerConfig ReadMixer(const std::wstring& text)
{
    MixerConfig mixer;
    // EXPECT is used because the fatal ASSERT macros return without a value and so cannot stand in
    // a function that returns one.
    EXPECT_TRUE(mixer.SetFromJson(Parse(text))) << text;
    return mixer;
}

TEST(MixerConfig, LinksReadAsTheirSourcesAllow)
{
    // A link without "Dst", or with one that is no array, adds nothing.
    const MixerConfig mixer =
        ReadMixer(LR"({"Links":[{"Src":"a"},{"Src":"b","Dst":5},3,)"
                  LR"({"Src":"c","Dst":[{"DriverId":"x","Gain":0.5,"ChannelMapping":[1,2]},)"
                  LR"({"DriverId":"y"},{"DriverId":"x","Gain":2,"ChannelMapping":[3]}]}]})");
    ASSERT_EQ(mixer.Links.size(), 1u);
    const auto& receivers = mixer.Links.at(L"c");
    // Three receivers are listed for "c" but two remain, because "x" occurs twice. The later entry
    // takes over the first one's position with gain 2 and mapping [3], so the order is still x, y.
    ASSERT_EQ(receivers.size(), 2u);
    EXPECT_EQ(receivers[0].DriverId, L"x");
    EXPECT_EQ(receivers[0].Gain, 2.0f);
    EXPECT_EQ(receivers[0].ChannelMapping, std::vector<uint32_t>{3});
    EXPECT_EQ(receivers[1].DriverId, L"y");
    EXPECT_EQ(receivers[1].Gain, 1.0f);
    EXPECT_TRUE(receivers[1].ChannelMapping.empty());

    // Every field of a receiver is written, including an empty mapping and the default gain, so
    // this text has to spell them out to survive the round trip unchanged.
    const std::wstring text = LR"({"Links":[{"Dst":[{"ChannelMapping":[0,1],"DriverId":"d1","Gain":0.25},)"
                              LR"({"ChannelMapping":[],"DriverId":"d2","Gain":1.0}],"Src":"s"}]})";
    EXPECT_EQ(Written(ReadMixer(text)), text);
    EXPECT_EQ(Written(MixerConfig()), LR"({"Links":[]})");
}

TEST(MixerConfig, LinksMustBeAnArray)
{
    for (const wchar_t* text : {L"{}", LR"({"Links":{}})", LR"({"Links":"x"})", L"[]"}) {
        MixerConfig mixer;
        // The mixer starts with a link so that the test can see a failed read empty it. A caller
        // that needs the old links after a failure has to keep its own copy.
        mixer.AddLink(L"s", L"d");
        EXPECT_FALSE(mixer.SetFromJson(Parse(text))) << text;
        EXPECT_TRUE(mixer.Links.empty());
    }
}

TEST(AudioReceiverInfo, ChannelMappingStopsAtItsFirstNonNumber)
{
    AudioReceiverInfo receiver;
    // Reading stops at "six", so the valid 7 after it is dropped too and [4,5] remains. The read
    // still succeeds, and the unreadable gain becomes 1.
    ASSERT_TRUE(
        receiver.SetFromJson(Parse(LR"({"DriverId":"d","ChannelMapping":[4,5,"six",7],"Gain":"x"})")));
    EXPECT_EQ(receiver.ChannelMapping, (std::vector<uint32_t>{4, 5}));
    EXPECT_EQ(receiver.Gain, 1.0f);
    // A mapping that is no array clears the [4,5] left from the previous read instead of keeping
    // it.
    ASSERT_TRUE(receiver.SetFromJson(Parse(LR"({"ChannelMapping":3})")));
    EXPECT_TRUE(receiver.ChannelMapping.empty());
}

TEST(MixerConfig, AddLinkReplacesAReceiverInItsPlace)
{
    MixerConfig mixer;
    EXPECT_TRUE(mixer.AddLink(L"s", L"a").IsOk());
    mixer.AddLink(L"s", L"b", std::vector<uint32_t>{1});
    // "a" is already the first receiver of "s". Adding it again must overwrite gain and mapping at
    // index 0 and leave "b" at index 1, not append a third entry.
    AudioReceiverInfo louder(L"a", std::vector<uint32_t>{0, 1});
    louder.Gain = 3.0f;
    mixer.AddLink(L"s", louder);
    const auto& receivers = mixer.Links.at(L"s");
    ASSERT_EQ(receivers.size(), 2u);
    EXPECT_EQ(receivers[0].DriverId, L"a");
    EXPECT_EQ(receivers[0].Gain, 3.0f);
    EXPECT_EQ(receivers[0].ChannelMapping, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(receivers[1].ChannelMapping, std::vector<uint32_t>{1});
}

// A check that repairs the rate, refuses a codec, or finds nothing.
DriverValidationInfo<RtpProxyDriverInfo> CheckRtpProxy(const RtpProxyDriverInfo& settings)
{
    DriverValidationInfo<RtpProxyDriverInfo> outcome;
    // The codec is judged first, so a configuration with both a refused codec and a wrong rate is
    // reported as unusable and gets no repaired copy.
    if (settings.RemoteCodec == media::AudioCodecType::MP3) {
        outcome.result.AddError(L"Unsupported external RTP codec type.");
        outcome.unusable = true;
    } else if (settings.Format.GetSampleFrequency() != 8000) {
        // A repair is also reported as an error, so a result that is not OK does not by itself
        // mean refusal; `unusable` and `repaired` tell the two apart.
        outcome.result.AddError(L"Driver sampling rate is set to 8000.");
        // The settings passed in are constant, so the repair goes into a copy and the caller's
        // record keeps its old rate.
        outcome.repaired = std::make_shared<RtpProxyDriverInfo>(settings);
        outcome.repaired->Format.SetSampleFrequency(8000);
    }
    return outcome;
}

// Ties the registration to a scope. The destructor also runs when a failed ASSERT leaves the test
// early, so the check cannot leak into the next test.
struct RegisteredCheck
{
    RegisteredCheck() { DriverValidators<RtpProxyDriverInfo>::Register(CheckRtpProxy); }
    ~RegisteredCheck() { DriverValidators<RtpProxyDriverInfo>::Register(nullptr); }
};

TEST(DriverValidation, TheKindsCheckDecides)
{
    // The nested id and gain adjuster are set because the kind's check never sees them: it gets
    // only the RtpProxy settings. They show whether the shared options are carried over into a
    // repaired configuration.
    const auto stored = [](media::AudioCodecType codec, unsigned rate) {
        DriverConfig config{DriverInfoVar(ServiceType::RtpProxy)};
        config.NestedId = L"n";
        config.UseGainAdjuster = true;
        auto* rtp = config.GetIf<RtpProxyDriverInfo>();
        rtp->RemoteCodec = codec;
        rtp->Format = media::AudioFormat(media::AudioCodecType::PCM32Float, rate, 1);
        return DriverConfigValue::CreateNewValue(config);
    };
    // Without a registered check every configuration is valid.
    EXPECT_TRUE(ValidateDriverConfig(stored(media::AudioCodecType::MP3, 8000)).result.IsOk());

    // From here on the check applies. The MP3 configuration that has just passed without it is
    // refused below.
    RegisteredCheck check;
    const auto fine = ValidateDriverConfig(stored(media::AudioCodecType::G726, 8000));
    EXPECT_TRUE(fine.result.IsOk());
    EXPECT_FALSE(fine.repaired || fine.unusable);

    auto refused = ValidateDriverConfig(stored(media::AudioCodecType::MP3, 8000));
    EXPECT_TRUE(refused.unusable);
    EXPECT_FALSE(refused.repaired);
    EXPECT_EQ(refused.result.GetErrorStr(), L"Unsupported external RTP codec type.");
    refused.result.Silent();

    const auto original = stored(media::AudioCodecType::G726, 16000);
    auto repaired = ValidateDriverConfig(original);
    repaired.result.Silent();
    EXPECT_FALSE(repaired.unusable);
    ASSERT_TRUE(repaired.repaired);
    EXPECT_EQ(repaired.repaired->GetIf<RtpProxyDriverInfo>()->Format.GetSampleFrequency(), 8000u);
    // The repaired configuration keeps the id of the original, so it still stands for the same
    // driver.
    EXPECT_EQ(repaired.repaired->DriverId, original->DriverId);
    EXPECT_EQ(repaired.repaired->NestedId, L"n");
    EXPECT_TRUE(repaired.repaired->UseGainAdjuster);
    // Validation must not alter the stored value: it still says 16000 while the repaired copy says
    // 8000.
    EXPECT_EQ(original->GetIf<RtpProxyDriverInfo>()->Format.GetSampleFrequency(), 16000u);

    // Other kinds have no check.
    EXPECT_TRUE(ValidateDriverConfig(
                    DriverConfigValue::CreateNewValue(DriverConfig{DriverInfoVar(ServiceType::Logging)}))
                    .result.IsOk());
}

// What the check repairs comes back with the verdict: the one configuration REST stores, the edit folder
// stores and the engine starts.
TEST(DriverValidation, TheVerdictCarriesTheRepairedConfiguration)
{
    RegisteredCheck check;
    DriverConfig proxy{DriverInfoVar(ServiceType::RtpProxy)};
    proxy.NestedId = L"n";
    auto* settings = proxy.GetIf<RtpProxyDriverInfo>();
    settings->RemoteCodec = media::AudioCodecType::G726;
    settings->Format = media::AudioFormat(media::AudioCodecType::PCM32Float, 48000, 1);
    StartableDriverConfig repaired = CheckAndRepairDriver(proxy);
    // Here a repaired driver counts as OK although the check added an error text, unlike the
    // result of ValidateDriverConfig. Callers learn of the repair only from `repaired`.
    ASSERT_TRUE(repaired.result.IsOk());
    ASSERT_TRUE(repaired.repaired);
    EXPECT_EQ(repaired.repaired->GetIf<RtpProxyDriverInfo>()->Format.GetSampleFrequency(), 8000u);
    EXPECT_EQ(repaired.repaired->NestedId, L"n");
    // Addresses are compared to show that Running returns a reference and not a copy: to the
    // repaired configuration if there is one, otherwise to the argument. The reference is
    // therefore valid only as long as the verdict or the argument it points into.
    EXPECT_EQ(&repaired.Running(proxy), &*repaired.repaired);

    // `settings` points into `proxy`, so this changes the very configuration that is checked next.
    settings->Format.SetSampleFrequency(8000);
    const StartableDriverConfig fine = CheckAndRepairDriver(proxy);
    EXPECT_TRUE(fine.result.IsOk());
    EXPECT_FALSE(fine.repaired);
    EXPECT_EQ(&fine.Running(proxy), &proxy);

    settings->RemoteCodec = media::AudioCodecType::MP3;
    StartableDriverConfig refused = CheckAndRepairDriver(proxy);
    refused.result.Silent();
    EXPECT_FALSE(refused.result.IsOk());
    EXPECT_FALSE(refused.repaired);
}

// The options reach the kind's check: a lookup made beforehand, and whether codecs may be set up.
TEST(DriverValidation, TheKindsCheckGetsTheOptions)
{
    std::vector<DriverCheckOptions> seen;
    // This check takes two parameters, while CheckRtpProxy takes only the settings; Register
    // accepts both forms. The lambda holds a reference to the local `seen`, so it has to be
    // unregistered before the test ends. No ASSERT stands in between, as that could return early
    // and leave the reference dangling.
    DriverValidators<RtpProxyDriverInfo>::Register(
        [&seen](const RtpProxyDriverInfo&, const DriverCheckOptions& options) {
            seen.push_back(options);
            return DriverValidationInfo<RtpProxyDriverInfo>();
        });
    DriverConfig proxy{DriverInfoVar(ServiceType::RtpProxy)};
    proxy.GetIf<RtpProxyDriverInfo>()->Format =
        media::AudioFormat(media::AudioCodecType::PCM32Float, 8000, 1);
    // The table stays empty because only its address matters: the check must receive this very
    // table, not a copy.
    const Network::HostLookupTable hosts;
    EXPECT_TRUE(CheckDriverStartable(proxy).IsOk());
    EXPECT_TRUE(CheckDriverStartable(proxy, IsRunnableDriverKind, DriverCheckOptions{&hosts, true}).IsOk());
    DriverValidators<RtpProxyDriverInfo>::Register(nullptr);
    ASSERT_EQ(seen.size(), 2u);
    // Without explicit options the check gets no lookup table and is told not to set up codecs.
    EXPECT_EQ(seen[0].hosts, nullptr);
    EXPECT_FALSE(seen[0].setUpCodecs);
    EXPECT_EQ(seen[1].hosts, &hosts);
    EXPECT_TRUE(seen[1].setUpCodecs);
}

TEST(DriverValidation, FormatsAndFramesTheEngineRunsStartAtTheirBounds)
{
    const auto generator = [](media::AudioCodecType codec, uint32_t rate, uint32_t channels,
                              uint32_t frameMs) {
        DriverConfig config{DriverInfoVar(ServiceType::Generator)};
        auto* settings = config.GetIf<GeneratorDriverInfo>();
        settings->Format = media::AudioFormat(codec, rate, channels);
        settings->AudioFrameLength = frameMs;
        return config;
    };
    using media::AudioCodecType;
    // The accepted rows sit on the limits: 384000 Hz, 256 channels and 1000 ms at the top, and 1
    // ms at 1000 Hz at the bottom, which is exactly one sample. At 999 Hz the same frame would
    // hold 0.999 of a sample, so it is refused for its frame length and not for its rate.
    const struct
    {
        DriverConfig config;
        const wchar_t* refusal;  // the start of the text; empty: starts
    } cases[] = {
        {generator(AudioCodecType::PCM16Fixed, 384000, 256, 1000), L""},
        {generator(AudioCodecType::PCM64FloatPM, 1000, 1, 1), L""},
        {generator(AudioCodecType::PCM32Float, 384001, 1, 1),
         L"\"Format.SampleFreq\": 384001 Hz is out of range"},
        {generator(AudioCodecType::PCM32Float, 999, 1, 1), L"\"AudioFrameLength\": 1 ms at 999 Hz holds no"},
        {generator(AudioCodecType::PCM32Float, 8000, 1, 0), L"\"AudioFrameLength\": 0 ms is out of range"},
        {generator(AudioCodecType::Undefined, 8000, 1, 1), L"\"Format.CodecType\": names no codec"},
        {generator(static_cast<AudioCodecType>(31), 8000, 1, 1), L"\"Format.CodecType\": names no codec"},
        {generator(AudioCodecType::OPUS, 48000, 1, 1), L"\"Format.CodecType\": \"OPUS\" is not a PCM layout"},
        {generator(AudioCodecType::PCM32Float, 8000, 0, 1), L"\"Format.NumChans\": 0 is no channel count"},
    };
    for (const auto& c : cases) {
        ErrInfo result = CheckDriverStartable(c.config);
        result.Silent();
        EXPECT_EQ(result.GetErrorStr().substr(0, std::wcslen(c.refusal)), c.refusal) << result.GetErrorStr();
        // The prefix comparison above is trivially true for an empty refusal, so this line is what
        // proves that the accepted rows really start.
        EXPECT_EQ(result.IsOk(), *c.refusal == L'\0') << c.refusal;
    }
    // The kinds without a driver in the service keep their default format.
    EXPECT_TRUE(CheckDriverStartable(DriverConfig{DriverInfoVar(ServiceType::Meter)}).IsOk());

    // A generator's type and its own stream format, for a driver and for a subscriber alike.
    DriverConfig typed = generator(AudioCodecType::PCM32Float, 8000, 1, 1);
    auto* settings = typed.GetIf<GeneratorDriverInfo>();
    settings->GeneratorType = static_cast<media::AudioGeneratorType>(6);
    // The second argument is put in front of the member name in the message, so a caller checking
    // a list can say which entry is wrong.
    ErrInfo result = CheckGeneratorSettings(*settings, L"[0].Settings");
    result.Silent();
    EXPECT_EQ(result.GetErrorStr().rfind(L"\"[0].Settings.GeneratorType\": 6 is not a generator type", 0),
              0u);
    settings->GeneratorType = media::AudioGeneratorType::SinusTone;
    settings->GeneratorInfo = std::make_shared<media::SinusToneAudioGeneratorInfo>();
    // The driver's own format has one channel and is fine. The 300 channels are in the generator's
    // stream format, which is checked separately against the same limit of 256.
    settings->GeneratorInfo->format =
        std::make_shared<media::AudioFormat>(AudioCodecType::PCM32Float, 8000, 300);
    result = CheckDriverStartable(typed);
    result.Silent();
    EXPECT_EQ(result.GetErrorStr(), L"\"StreamFormat.NumChans\": 300 channels is out of range: at most 256");
    settings->GeneratorInfo->format = std::make_shared<media::AudioFormat>();  // the driver's terms
    EXPECT_TRUE(CheckDriverStartable(typed).IsOk());

    // A rate the kind's check repairs is judged as repaired, so a stored record is repaired at start.
    RegisteredCheck check;
    // A rate of 0 would be out of range, but the registered check turns it into 8000 before the
    // format is judged, so the driver may start.
    DriverConfig proxy{DriverInfoVar(ServiceType::RtpProxy)};
    proxy.GetIf<RtpProxyDriverInfo>()->Format = media::AudioFormat(AudioCodecType::PCM32Float, 0, 1);
    EXPECT_TRUE(CheckDriverStartable(proxy).IsOk());
    // The check repairs only the rate. Zero channels remain in the repaired copy, and the driver
    // is still refused.
    proxy.GetIf<RtpProxyDriverInfo>()->Format.SetNumberOfChannels(0);
    result = CheckDriverStartable(proxy);
    result.Silent();
    EXPECT_EQ(result.GetErrorStr(), L"\"Format.NumChans\": 0 is no channel count");
}

}  // namespace
}  // namespace quillon
