/*
 * Takes AppConfig through its life as a stored record: made new, written to JSON, read back and
 * fitted to a start. Several checks compare the whole written text, which covers all members at
 * once. Reading is strict about the server and analyzer objects and the address lists, which throw
 * when absent, and lenient about much of the rest, such as a port out of range, which reads as its
 * default. FitAppConfigToStart then works on the values that reading let through, correcting
 * zeros, adding remarks or refusing the start.
 */
#include "config/app_config.h"
#include "config_test_support.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillon {
namespace {

using config_test::IsNewId;
using config_test::Parse;
using config_test::ReadThrows;
using config_test::Written;

// What a default-constructed AppConfig writes. Members come out in alphabetical order, and only
// RestServer has "TLSEnabled". A test derives the text for read defaults from this one by
// replacing the first "16000" and the "ModuleVersion" entry, so both must stay findable here.
const std::wstring kNewRecord =
    LR"({"AppServiceType":"Undefined","AudioCycleTime":1,"AudioSampleRate":16000,"BurstThreadsCount":0,)"
    LR"("Channels":16,"DeviceVersion":{"BuildDate":"","BuildVersion":"","FpFirmware":"","HwFirmware":""},)"
    LR"("HttpServer":{"Addresses":["127.0.0.1"],"Enabled":true,"Port":8081},"Id":"","ModuleVersion":2,)"
    LR"("PeakAndSilenceAnalyzer":{"Enabled":false,"SignalActivationLevel":-45.0,)"
    LR"("SignalDeactivationCount":3000,"SignalDeactivationLevel":-52.0},"ProcThreadsCount":0,)"
    LR"("RestServer":{"Addresses":["127.0.0.1"],"Enabled":true,"Port":9992,"TLSEnabled":true}})";

// The members a record cannot be read without.
const std::wstring kRequiredOnly =
    LR"({"PeakAndSilenceAnalyzer":{},"RestServer":{"Addresses":["127.0.0.1"]},)"
    LR"("HttpServer":{"Addresses":["127.0.0.1"]}})";

// A failed read is reported with its text but still returns the config, because EXPECT does not
// stop the caller. Missing required members throw instead of giving false, so they are tested with
// ReadThrows and not through here.
AppConfig Read(const std::wstring& text)
{
    AppConfig config;
    EXPECT_TRUE(config.SetFromJson(Parse(text))) << text;
    return config;
}

TEST(AppConfig, NewRecordAndReadDefaultsDifferInRateAndModuleVersion)
{
    EXPECT_EQ(Written(AppConfig()), kNewRecord);

    std::wstring expected = kNewRecord;
    // A member missing from the record does not keep the constructor's value: the rate goes from
    // 16000 to 48000 and the module version from 2 to 0. The lengths 5 and 17 cover exactly the
    // text replaced.
    expected.replace(expected.find(L"16000"), 5, L"48000");
    expected.replace(expected.find(L"\"ModuleVersion\":2"), 17, L"\"ModuleVersion\":0");
    EXPECT_EQ(Written(Read(kRequiredOnly)), expected);
}

TEST(AppConfig, EveryMemberSurvivesWritingAndReading)
{
    AppConfig config;
    // Each value set here differs from the new record's and from the read defaults, so a member
    // that is dropped or reset on the way shows up in the text.
    config.Id = L"QUILLON#0A1B2C3D";
    config.Channels = 8;
    config.ProcThreadsCount = 3;
    config.BurstThreadsCount = 4;
    config.AudioCycleTime = 5;
    config.AudioSampleRate = 44100;
    config.PeakAndSilenceAnalyzer.Enabled = true;
    // In the order deactivation count, activation level, deactivation level. Both levels are exact
    // in binary, so they print without rounding.
    config.PeakAndSilenceAnalyzer.Thresholds = {1200, -40.5f, -60.25f};
    config.DeviceVersion = {L"1.2.3", L"Jan  5 2025", L"7.1", L"8.2"};
    config.ModuleVersion = 9;
    config.RestServer = {false, false, {L"10.0.0.1", L"10.0.0.2"}, 19992};
    config.HttpServer = {false, {}, 18081};
    config.AppServiceType = Velorum::Core::ServiceType::RtpProxy;

    const std::wstring text = Written(config);
    EXPECT_EQ(text,
              LR"({"AppServiceType":"RtpProxy","AudioCycleTime":5,"AudioSampleRate":44100,)"
              LR"("BurstThreadsCount":4,"Channels":8,"DeviceVersion":{"BuildDate":"Jan  5 2025",)"
              LR"("BuildVersion":"1.2.3","FpFirmware":"8.2","HwFirmware":"7.1"},"HttpServer":)"
              LR"({"Addresses":[],"Enabled":false,"Port":18081},"Id":"QUILLON#0A1B2C3D","ModuleVersion":9,)"
              LR"("PeakAndSilenceAnalyzer":{"Enabled":true,"SignalActivationLevel":-40.5,)"
              LR"("SignalDeactivationCount":1200,"SignalDeactivationLevel":-60.25},"ProcThreadsCount":3,)"
              LR"("RestServer":{"Addresses":["10.0.0.1","10.0.0.2"],"Enabled":false,"Port":19992,)"
              LR"("TLSEnabled":false}})");
    // The first comparison proves the writing only; this one also fails when reading loses a
    // member.
    EXPECT_EQ(Written(Read(text)), text);
}

// Three messages tell the failures apart: the object has members but not this one, the object is
// empty, or the value is no object at all. An empty analyzer object is enough, but a server object
// must hold "Addresses", so "RestServer":{} fails inside the server.
TEST(AppConfig, MissingMemberObjectsFailTheRead)
{
    const struct
    {
        const wchar_t* json;
        const char* error;
    } cases[] = {
        {LR"({"PeakAndSilenceAnalyzer":{},"RestServer":{"Addresses":[]}})",
         "key not found in object{} for item access"},
        {LR"({"RestServer":{"Addresses":[]},"HttpServer":{"Addresses":[]}})",
         "key not found in object{} for item access"},
        {LR"({"PeakAndSilenceAnalyzer":{},"RestServer":{},"HttpServer":{"Addresses":[]}})",
         "access item in empty object{}"},
        {LR"({"PeakAndSilenceAnalyzer":{},"RestServer":{"Port":1},"HttpServer":{"Addresses":[]}})",
         "key not found in object{} for item access"},
        {LR"({"PeakAndSilenceAnalyzer":{},"RestServer":5,"HttpServer":{"Addresses":[]}})",
         "access object{} item for non-object object"},
        {L"{}", "access item in empty object{}"},
        {L"[]", "access object{} item for non-object object"},
    };
    for (const auto& c : cases) {
        AppConfig config;
        EXPECT_EQ(ReadThrows([&] { config.SetFromJson(Parse(c.json)); }), c.error) << c.json;
    }
}

// A port that is negative, above 65535, text or written as 80.0 gives the server's own default; 0
// and 65535 are the accepted ends.
TEST(AppConfig, PortOutsideSixteenBitsReadsTheDefault)
{
    const struct
    {
        const wchar_t* port;
        uint16_t expected;
    } cases[] = {
        {L"70000", 9992}, {L"65536", 9992},  {L"-1", 9992}, {L"\"80\"", 9992},
        {L"80.0", 9992},  {L"65535", 65535}, {L"0", 0},
    };
    for (const auto& c : cases) {
        const AppConfig config =
            Read(std::wstring(LR"({"PeakAndSilenceAnalyzer":{},"RestServer":{"Addresses":[],"Port":)") +
                 c.port + LR"(},"HttpServer":{"Addresses":[],"Port":)" + c.port + L"}}");
        EXPECT_EQ(config.RestServer.Port, c.expected) << c.port;
        // The table holds RestServer's default, 9992, and here it stands for "default taken", so
        // HttpServer must then show 8081. This works as long as no row gives 9992 as a valid port.
        EXPECT_EQ(config.HttpServer.Port, c.expected == 9992 ? 8081 : c.expected) << c.port;
    }
}

TEST(AppConfig, AServiceTypeThatNamesNoneIsLoggedWithTheNames)
{
    quillon_test::LogCapture log;
    const std::wstring members = LR"("PeakAndSilenceAnalyzer":{},"RestServer":{"Addresses":[]},)"
                                 LR"("HttpServer":{"Addresses":[]})";
    EXPECT_EQ(Read(L"{" + members + LR"(,"AppServiceType":"Recorder"})").AppServiceType,
              Velorum::Core::ServiceType::Undefined);
    EXPECT_EQ(Read(L"{" + members + LR"(,"AppServiceType":"Undefined"})").AppServiceType,
              Velorum::Core::ServiceType::Undefined);
    EXPECT_EQ(Read(L"{" + members + LR"(,"AppServiceType":"Logging"})").AppServiceType,
              Velorum::Core::ServiceType::Logging);
    EXPECT_EQ(log.Count(L"AppConfig: AppServiceType \"Recorder\" names no service type; \"Undefined\" is "
                        L"used (the names are Undefined, Logging, Generator, RtpProxy, SharedMem, Aes67, "
                        L"SysAudio, Velorum, HttpStreamer, VoiceRecognition, Meter)"),
              1u);
    // The shorter text matches the same single line: neither the known name "Logging" nor
    // "Undefined" written out is logged.
    EXPECT_EQ(log.Count(L"AppServiceType"), 1u);
}

TEST(AppConfig, AddressesStopAtTheFirstElementThatIsNoText)
{
    const struct
    {
        const wchar_t* addresses;
        std::vector<std::wstring> expected;
        const wchar_t* written;
    } cases[] = {
        {LR"(["127.0.0.1",5,"10.0.0.1"])", {L"127.0.0.1"}, LR"(["127.0.0.1"])"},
        {LR"("127.0.0.1")", {}, L"[]"},
        {L"[]", {}, L"[]"},
        {LR"(["a","b"])", {L"a", L"b"}, LR"(["a","b"])"},
    };
    for (const auto& c : cases) {
        const AppConfig config =
            Read(std::wstring(LR"({"PeakAndSilenceAnalyzer":{},"RestServer":{"Addresses":)") + c.addresses +
                 LR"(},"HttpServer":{"Addresses":)" + c.addresses + L"}}");
        EXPECT_EQ(config.RestServer.Addresses, c.expected) << c.addresses;
        EXPECT_EQ(config.HttpServer.Addresses, c.expected) << c.addresses;
        JSON::Value json;
        config.GetToJson(json);
        EXPECT_EQ(json[L"RestServer"][L"Addresses"].GetString(), c.written);
    }
}

TEST(AppConfig, LenientMembersTakeTheirDefaults)
{
    // An analyzer that is a number gives defaults, whereas a server that is a number throws. "no"
    // is not a boolean and leaves RestServer enabled, but 0 is taken as false for "TLSEnabled",
    // whose default is true.
    const AppConfig config = Read(
        LR"({"PeakAndSilenceAnalyzer":7,"RestServer":{"Addresses":[],"Enabled":"no","TLSEnabled":0},)"
        LR"("HttpServer":{"Addresses":[],"TLSEnabled":false},"AppServiceType":"Recorder","ModuleVersion":-1,)"
        LR"("Channels":-2,"AudioCycleTime":0})");
    EXPECT_FALSE(config.PeakAndSilenceAnalyzer.Enabled);
    EXPECT_EQ(config.PeakAndSilenceAnalyzer.Thresholds, dsp::PeakAndSilenceAnalyzerThresholds());
    EXPECT_TRUE(config.RestServer.Enabled);
    EXPECT_FALSE(config.RestServer.TLSEnabled);
    EXPECT_EQ(config.AppServiceType, Velorum::Core::ServiceType::Undefined);
    // The -1 wraps to 4294967295, the highest 32-bit value, while the -2 given for "Channels"
    // reads as the default 16.
    EXPECT_EQ(config.ModuleVersion, 4294967295u);
    EXPECT_EQ(config.Channels, 16u);
    EXPECT_EQ(config.AudioCycleTime, 0u);  // no range is enforced
    EXPECT_EQ(config.Id, L"");

    JSON::Value json;
    config.GetToJson(json);
    EXPECT_EQ(json[L"AppServiceType"].GetString(), LR"("Undefined")");
    // HttpServer has no such member: the one in the record is ignored when read and not written
    // back.
    EXPECT_EQ(json[L"HttpServer"].Find(L"TLSEnabled"), nullptr);
    EXPECT_EQ(Read(LR"({"PeakAndSilenceAnalyzer":{},"RestServer":{"Addresses":[]},"HttpServer":)"
                   LR"({"Addresses":[]},"AppServiceType":"Logging"})")
                  .AppServiceType,
              Velorum::Core::ServiceType::Logging);
}

// Here a config already in use is read into: an absent "DeviceVersion" keeps the old one, but a
// present one replaces it whole, so the HwFirmware 3.0 it does not name becomes empty.
TEST(AppConfig, AbsentDeviceVersionLeavesTheVersionAsItWas)
{
    AppConfig config;
    config.DeviceVersion = {L"1.0", L"Jan  1 2025", L"3.0", L""};
    ASSERT_TRUE(config.SetFromJson(Parse(kRequiredOnly)));
    EXPECT_EQ(config.DeviceVersion.BuildVersion, L"1.0");
    EXPECT_EQ(config.DeviceVersion.HwFirmware, L"3.0");

    std::wstring withVersion = kRequiredOnly;
    withVersion.insert(1, LR"("DeviceVersion":{"BuildVersion":"2.0"},)");
    ASSERT_TRUE(config.SetFromJson(Parse(withVersion)));
    EXPECT_EQ(config.DeviceVersion.BuildVersion, L"2.0");
    EXPECT_EQ(config.DeviceVersion.HwFirmware, L"");
}

TEST(AppConfig, InitForNewGivesOnlyANewId)
{
    AppConfig config;
    config.InitForNew();
    EXPECT_TRUE(IsNewId(config.Id, L"QUILLON")) << config.Id;
    AppConfig other;
    other.InitForNew();
    EXPECT_NE(other.Id, config.Id);
    // With the ids made equal, the whole texts must match, so the id is all that two new records
    // differ in.
    other.Id = config.Id;
    EXPECT_EQ(Written(other), Written(config));
}

// The start corrects a 0 cycle time, rate or channel count to a new record's and refuses what the audio
// clock can not run. A cycle or rate beyond a driver's bounds is refused only when the default pair is made
// of it, and otherwise run with a remark; the channel count counts only for the default pair.
TEST(AppConfig, StartTakesZerosAsTheDefaultsAndRefusesOnlyWhatCanNotRun)
{
    // The clock's limits in numbers: 1 ms at 999 Hz is 999/1000 of a sample, so at least 2 ms are
    // needed, and 1 Hz needs 1000 ms. At 384000 Hz, 11184 ms times the rate is 4294656000, which
    // fits in 32 bits, while 11185 ms gives 4295040000, which is above 4294967295 and is refused.
    const struct
    {
        uint32_t cycleMs, rate, channels;
        // Turns the driver bounds from remarks into refusals: 1001 ms is refused with it and run
        // with a remark without it. A channel count of 0 or 300 is left alone without it.
        bool pair;
        // Looked at only when error is nullptr; refused rows fill them with zeros.
        uint32_t wantCycleMs, wantRate, wantChannels;
        // How many zeros were replaced: 0, 0, 0 with the pair gives 3, but a channel count of 0
        // without the pair is not counted.
        size_t corrections;
        std::vector<std::wstring> remarks;
        const wchar_t* error;  // nullptr: the start goes on
    } cases[] = {
        {1, 16000, 16, true, 1, 16000, 16, 0, {}, nullptr},
        {2, 48000, 2, true, 2, 48000, 2, 0, {}, nullptr},
        {5, 44100, 1, true, 5, 44100, 1, 0, {}, nullptr},
        {10, 8000, 8, true, 10, 8000, 8, 0, {}, nullptr},
        {1, 1000, 1, true, 1, 1000, 1, 0, {}, nullptr},  // one sample a cycle
        {2, 500, 1, true, 2, 500, 1, 0, {}, nullptr},
        {1000, 384000, 256, true, 1000, 384000, 256, 0, {}, nullptr},
        // Nothing but the default pair is made of the channel count.
        {1, 48000, 0, false, 1, 48000, 0, 0, {}, nullptr},
        {1, 48000, 300, false, 1, 48000, 300, 0, {}, nullptr},
        {0, 48000, 16, false, 1, 48000, 16, 1, {}, nullptr},
        {10, 0, 16, true, 10, 16000, 16, 1, {}, nullptr},
        {1, 48000, 0, true, 1, 48000, 16, 1, {}, nullptr},
        {0, 0, 0, true, 1, 16000, 16, 3, {}, nullptr},
        // The default drivers are made of the cycle: it keeps to a driver's bounds.
        {1001,
         48000,
         16,
         true,
         0,
         0,
         0,
         0,
         {},
         LR"(AppConfig "AudioCycleTime": 1001 ms is out of range: the audio cycle is 1 to 1000 ms)"},
        {1,
         384001,
         16,
         true,
         0,
         0,
         0,
         0,
         {},
         LR"(AppConfig "AudioSampleRate": 384001 Hz is out of range: the audio cycle's rate is 1 to 384000 Hz)"},
        // Drivers already stored run by their own frames: the clock runs by what it counts, said once.
        {1001,
         48000,
         16,
         false,
         1001,
         48000,
         16,
         0,
         {LR"(AppConfig "AudioCycleTime" 1001 ms is longer than a driver's audio frame can be (1000 ms); the )"
          LR"(audio clock runs by it)"},
         nullptr},
        {2000,
         768000,
         16,
         false,
         2000,
         768000,
         16,
         0,
         {LR"(AppConfig "AudioCycleTime" 2000 ms is longer than a driver's audio frame can be (1000 ms); the )"
          LR"(audio clock runs by it)",
          LR"(AppConfig "AudioSampleRate" 768000 Hz is above a driver's highest rate (384000 Hz); the audio )"
          LR"(clock runs by it)"},
         nullptr},
        {0,
         768000,
         16,
         false,
         1,
         768000,
         16,
         1,
         {LR"(AppConfig "AudioSampleRate" 768000 Hz is above a driver's highest rate (384000 Hz); the audio )"
          LR"(clock runs by it)"},
         nullptr},
        {1,
         2147483647,
         16,
         false,
         1,
         2147483647,
         16,
         0,
         {LR"(AppConfig "AudioSampleRate" 2147483647 Hz is above a driver's highest rate (384000 Hz); the )"
          LR"(audio clock runs by it)"},
         nullptr},
        {11184,
         384000,
         16,
         false,
         11184,
         384000,
         16,
         0,
         {LR"(AppConfig "AudioCycleTime" 11184 ms is longer than a driver's audio frame can be (1000 ms); )"
          LR"(the audio clock runs by it)"},
         nullptr},
        // What the clock does not count ends any start (a stored -1 reads as 4294967295).
        {11185,
         384000,
         16,
         false,
         0,
         0,
         0,
         0,
         {},
         LR"(AppConfig "AudioCycleTime": 11185 ms at "AudioSampleRate" 384000 Hz is more than the audio )"
         LR"(clock counts: at 384000 Hz the cycle is at most 11184 ms)"},
        {4294967295u,
         16000,
         16,
         false,
         0,
         0,
         0,
         0,
         {},
         LR"(AppConfig "AudioCycleTime": 4294967295 ms is out of range: the audio clock runs cycles of 1 to )"
         LR"(2147483647 ms)"},
        {1,
         2147483648u,
         16,
         false,
         0,
         0,
         0,
         0,
         {},
         LR"(AppConfig "AudioSampleRate": 2147483648 Hz is out of range: the audio clock runs at 1 to )"
         LR"(2147483647 Hz)"},
        {1,
         999,
         16,
         false,
         0,
         0,
         0,
         0,
         {},
         LR"(AppConfig "AudioCycleTime": 1 ms at "AudioSampleRate" 999 Hz holds no whole sample: at 999 Hz )"
         LR"(the cycle is at least 2 ms)"},
        {0,
         1,
         16,
         false,
         0,
         0,
         0,
         0,
         {},
         LR"(AppConfig "AudioCycleTime": 1 ms at "AudioSampleRate" 1 Hz holds no whole sample: at 1 Hz the )"
         LR"(cycle is at least 1000 ms)"},
        {1,
         48000,
         257,
         true,
         0,
         0,
         0,
         0,
         {},
         LR"(AppConfig "Channels": 257 is out of range: the default drivers have 1 to 256 channels)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cycleMs << " ms, " << c.rate << " Hz, " << c.channels
                                        << " channels, pair " << c.pair);
        AppConfig config;
        config.AudioCycleTime = c.cycleMs;
        config.AudioSampleRate = c.rate;
        config.Channels = c.channels;
        config.AppServiceType =
            c.pair ? Velorum::Core::ServiceType::Logging : Velorum::Core::ServiceType::Undefined;
        // The whole record as text, to show that a refused start changes nothing. This matters for
        // 0 ms at 1 Hz: the 0 is taken as 1 ms before the check fails, yet the config must still
        // hold 0 afterwards.
        const std::wstring before = Written(config);
        // An entry already in each list shows that FitAppConfigToStart adds at the end and does
        // not clear, and that a refusal adds nothing.
        std::vector<std::wstring> corrections{L"earlier"};
        std::vector<std::wstring> remarks{L"earlier"};
        ErrInfo result = FitAppConfigToStart(config, c.pair, corrections, remarks);
        result.Silent();
        if (c.error != nullptr) {
            EXPECT_EQ(result.GetErrorStr(), c.error);
            EXPECT_EQ(Written(config), before);
            EXPECT_EQ(corrections, std::vector<std::wstring>{L"earlier"});
            EXPECT_EQ(remarks, std::vector<std::wstring>{L"earlier"});
            continue;
        }
        ASSERT_TRUE(result.IsOk()) << result.GetErrorStr();
        EXPECT_EQ(config.AudioCycleTime, c.wantCycleMs);
        EXPECT_EQ(config.AudioSampleRate, c.wantRate);
        EXPECT_EQ(config.Channels, c.wantChannels);
        // One more than the row says, for the "earlier" entry; the next check skips it the same
        // way.
        ASSERT_EQ(corrections.size(), c.corrections + 1);
        EXPECT_EQ(std::vector<std::wstring>(remarks.begin() + 1, remarks.end()), c.remarks);
        // What a start stored passes the next one unchanged, with the same remarks.
        std::vector<std::wstring> again;
        // Empty this time, so the lists compare directly. The replaced zeros are in the config now
        // and need no correction, but a remark is about a value that was kept, so it comes again.
        std::vector<std::wstring> remarksAgain;
        EXPECT_TRUE(FitAppConfigToStart(config, c.pair, again, remarksAgain).IsOk());
        EXPECT_TRUE(again.empty());
        EXPECT_EQ(remarksAgain, c.remarks);
    }
    // The table only counts corrections; here their texts and order are checked: cycle, rate,
    // channels. The rate becomes a new record's 16000, not the 48000 that reading gives when it is
    // absent.
    AppConfig zeros;
    zeros.AudioCycleTime = 0;
    zeros.AudioSampleRate = 0;
    zeros.Channels = 0;
    zeros.AppServiceType = Velorum::Core::ServiceType::Generator;
    std::vector<std::wstring> corrections;
    std::vector<std::wstring> remarks;
    ASSERT_TRUE(FitAppConfigToStart(zeros, true, corrections, remarks).IsOk());
    EXPECT_TRUE(remarks.empty());
    EXPECT_EQ(corrections,
              (std::vector<std::wstring>{
                  LR"(AppConfig "AudioCycleTime" 0 ms gives no audio cycle; 1 ms is used)",
                  LR"(AppConfig "AudioSampleRate" 0 Hz gives no audio cycle; 16000 Hz is used)",
                  LR"(AppConfig "Channels" 0 gives the default drivers no channel; 16 is used)"}));
}

}  // namespace
}  // namespace quillon
