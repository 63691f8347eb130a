// The program's start on a fresh working folder with the "AppConfig" values the audio cycle and the default
// pair of drivers are made of. A value the start corrects is said once, stored, and the pair it makes runs
// by it; a value it refuses ends the start with exit code 1 and a line naming it, and nothing is made.
// Stored drivers run by a cycle beyond a driver's bounds, and an "AppConfig" dropped into the edit folder
// gets the start's check. The program has every driver kind and settings check of the service registered.
#include "common/json/json_value.h"
#include "config/app_config.h"
#include "config/driver_config.h"
#include "config/mixer_config.h"
#include "engine/rtp_relay_support.h"
#include "program_runner.h"
#include "service_test_support.h"
#include "web/controller_test_support.h"
#include "web/test_port.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace service_test;
using namespace std::chrono_literals;

struct StartCase
{
    const char* name;
    const char* type;  // "AppServiceType"
    uint32_t cycleMs, rate, channels;
    // The line the start prints for the values (a correction, or with exit code 1 the refusal); "" none.
    std::string line;
    bool starts;
    uint32_t usedCycleMs, usedRate, usedChannels;  // what the start stored and made the drivers of
    std::vector<std::string> remarks = {};         // said by every start
};

// Cases show by name in a failure.
void PrintTo(const StartCase& c, std::ostream* out)
{
    *out << c.name;
}

std::string StartSettingsJson(const StartCase& c, uint16_t restPort)
{
    quillon::AppConfig config = web_test::ProgramConfig(restPort, L"QUILLON#00005EED");
    config.AppServiceType = Velorum::Core::StrToServiceType(text::UTF8_UTF16(c.type));
    config.AudioCycleTime = c.cycleMs;
    config.AudioSampleRate = c.rate;
    config.Channels = c.channels;
    return web_test::RecordJson(config);
}

// The stored values of a type, by key.
std::map<std::string, JSON::Value> StoredOfType(const stdfs::path& root, const std::string& type)
{
    std::map<std::string, JSON::Value> values;
    for (const auto& [name, content] : StoredFiles(root)) {
        JSON::Value json;
        if (JSON::Value::Parse(content, json) &&
            json[L"type"].GetString() == L"\"" + text::UTF8_UTF16(type) + L"\"") {
            values[text::UTF16_UTF8(static_cast<const std::wstring&>(json[L"key"]))] = json[L"value"];
        }
    }
    return values;
}

unsigned StartMember(const JSON::Value& value, const wchar_t* name)
{
    return static_cast<unsigned>(value[name]);
}

// Starts the program, reads the driver states over REST and stops it; checks what it printed and stored.
void ExpectStartRunsBy(const ProgramFolder& folder, uint16_t restPort, const StartCase& c, bool sayCorrection)
{
    RunningProgram program(folder.Path() / "quillon", folder.Path());
    // The audio controller sets up its drivers before the REST listener opens.
    ASSERT_EQ(program.WaitForAny({"RestListener opened at http://127.0.0.1:" + std::to_string(restPort),
                                  "The service did not start"},
                                 20s),
              0)
        << program.Output();
    const web_test::CurlReply states =
        web_test::Curl("'http://127.0.0.1:" + std::to_string(restPort) + "/api/driver_states'");
    const int status = program.Stop();
    const std::string out = program.Output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_EQ(Count(out, "QuillonBrain: AppConfig"), (sayCorrection ? 1u : 0u) + c.remarks.size()) << out;
    if (sayCorrection) {
        EXPECT_EQ(Count(out, c.line), 1u) << out;
    }
    for (const std::string& remark : c.remarks) {
        EXPECT_EQ(Count(out, remark), 1u) << out;
    }
    EXPECT_EQ(out.find("is not started"), std::string::npos) << out;
    // The clock runs by the stored values: the controller never falls back to its own.
    EXPECT_EQ(out.find("samples per cycle are used"), std::string::npos) << out;

    const auto drivers = StoredOfType(folder.Path(), "DriverConfig");
    const size_t made = std::string(c.type) == "Undefined" ? 0 : 2;
    ASSERT_EQ(drivers.size(), made) << out;
    EXPECT_EQ(states.code, "200");
    JSON::Value list;
    ASSERT_TRUE(JSON::Value::Parse(states.body, list)) << states.body;
    EXPECT_EQ(list.ArraySize(), made) << states.body;
    for (const auto& [id, driver] : drivers) {
        SCOPED_TRACE(id);
        EXPECT_NE(states.body.find("\"" + id + "\""), std::string::npos) << states.body;
        EXPECT_EQ(StartMember(driver, L"AudioFrameLength"), c.usedCycleMs);
        EXPECT_EQ(StartMember(driver[L"Format"], L"SampleFreq"), c.usedRate);
        EXPECT_EQ(StartMember(driver[L"Format"], L"NumChans"), c.usedChannels);
    }
    const JSON::Value settings = StoredOfType(folder.Path(), "AppConfig")["AppConfig"];
    EXPECT_EQ(StartMember(settings, L"AudioCycleTime"), c.usedCycleMs);
    EXPECT_EQ(StartMember(settings, L"AudioSampleRate"), c.usedRate);
    EXPECT_EQ(StartMember(settings, L"Channels"), c.usedChannels);
}

class ProgramStartSettings : public ::testing::TestWithParam<StartCase>
{};

TEST_P(ProgramStartSettings, StartRunsByWhatItMakesOrEndsNamingTheValue)
{
    const StartCase& c = GetParam();
    ASSERT_TRUE(wave_test::HasTool("curl")) << "run scripts/install-deps";
    const ProgramFolder folder;
    web_test::Port rest;
    Seed(folder.Path(), quillon::AppConfigTypeId, quillon::AppConfigTypeId,
         StartSettingsJson(c, rest.number));

    if (c.starts) {
        {
            SCOPED_TRACE("first start");
            ExpectStartRunsBy(folder, rest.number, c, !c.line.empty());
        }
        // The next start finds the corrected values stored and says nothing of them.
        if (!c.line.empty()) {
            SCOPED_TRACE("second start");
            ExpectStartRunsBy(folder, rest.number, c, false);
        }
        return;
    }

    // A refused start ends by itself within a second or two.
    const ProgramRunApart run = folder.RunApart({"-v"}, 10s);
    EXPECT_TRUE(ExitedWith(run, 1)) << run.out << run.err;
    EXPECT_EQ(run.err, "The service did not start: " + c.line + "\n") << run.out;
    EXPECT_TRUE(StoredOfType(folder.Path(), "DriverConfig").empty());
    EXPECT_TRUE(StoredOfType(folder.Path(), "Quillon.MixerConfig").empty());
    const JSON::Value settings = StoredOfType(folder.Path(), "AppConfig")["AppConfig"];
    EXPECT_EQ(StartMember(settings, L"AudioCycleTime"), c.cycleMs);
    EXPECT_EQ(StartMember(settings, L"AudioSampleRate"), c.rate);
    EXPECT_EQ(StartMember(settings, L"Channels"), c.channels);

    // Nothing of the refused start stands in the way: with good values the same folder starts.
    SCOPED_TRACE("after the values are put right");
    const StartCase fixed{
        "", c.type == std::string("Meter") ? "Logging" : c.type, 1, 48000, 2, "", true, 1, 48000, 2};
    Seed(folder.Path(), quillon::AppConfigTypeId, quillon::AppConfigTypeId,
         StartSettingsJson(fixed, rest.number));
    ExpectStartRunsBy(folder, rest.number, fixed, false);
}

const std::string kStartSettingsLine = "QuillonBrain: AppConfig ";

INSTANTIATE_TEST_SUITE_P(
    FreshFolder, ProgramStartSettings,
    ::testing::Values(
        // Good values run as they are.
        StartCase{"Defaults", "Logging", 1, 16000, 16, "", true, 1, 16000, 16},
        StartCase{"Cycle2ms", "Generator", 2, 48000, 2, "", true, 2, 48000, 2},
        StartCase{"Cycle5ms", "Logging", 5, 44100, 2, "", true, 5, 44100, 2},
        StartCase{"Cycle10ms", "Generator", 10, 48000, 16, "", true, 10, 48000, 16},
        StartCase{"OneSampleACycle", "Logging", 2, 500, 1, "", true, 2, 500, 1},
        StartCase{"LongestCycle", "Generator", 1000, 8000, 1, "", true, 1000, 8000, 1},
        // Nothing is made of the channel count without a default pair to make.
        StartCase{"ChannelsOfNoDriver", "Undefined", 1, 48000, 300, "", true, 1, 48000, 300},
        // Without a default pair to make, the clock runs a cycle beyond a driver's bounds.
        StartCase{"ClockBeyondADriversBounds",
                  "Undefined",
                  2000,
                  768000,
                  16,
                  "",
                  true,
                  2000,
                  768000,
                  16,
                  {kStartSettingsLine +
                       R"("AudioCycleTime" 2000 ms is longer than a driver's audio frame can be )"
                       R"((1000 ms); the audio clock runs by it)",
                   kStartSettingsLine + R"("AudioSampleRate" 768000 Hz is above a driver's highest rate )"
                                        R"((384000 Hz); the audio clock runs by it)"}},
        // A 0 stands for the default of a new record.
        StartCase{"ZeroCycle", "Logging", 0, 16000, 16,
                  kStartSettingsLine + R"("AudioCycleTime" 0 ms gives no audio cycle; 1 ms is used)", true, 1,
                  16000, 16},
        StartCase{"ZeroRate", "Generator", 10, 0, 2,
                  kStartSettingsLine + R"("AudioSampleRate" 0 Hz gives no audio cycle; 16000 Hz is used)",
                  true, 10, 16000, 2},
        StartCase{"ZeroChannels", "Logging", 1, 48000, 0,
                  kStartSettingsLine + R"("Channels" 0 gives the default drivers no channel; 16 is used)",
                  true, 1, 48000, 16},
        // Values no cycle or driver runs by.
        StartCase{
            "NoWholeSample", "Logging", 1, 999, 16,
            R"(AppConfig "AudioCycleTime": 1 ms at "AudioSampleRate" 999 Hz holds no whole sample: at 999 Hz )"
            R"(the cycle is at least 2 ms)",
            false, 0, 0, 0},
        StartCase{
            "ZeroCycleAtLowRate", "Generator", 0, 500, 16,
            R"(AppConfig "AudioCycleTime": 1 ms at "AudioSampleRate" 500 Hz holds no whole sample: at 500 Hz )"
            R"(the cycle is at least 2 ms)",
            false, 0, 0, 0},
        StartCase{"CycleTooLong", "Logging", 1001, 48000, 16,
                  R"(AppConfig "AudioCycleTime": 1001 ms is out of range: the audio cycle is 1 to 1000 ms)",
                  false, 0, 0, 0},
        StartCase{"RateTooHigh", "Generator", 1, 384001, 16,
                  R"(AppConfig "AudioSampleRate": 384001 Hz is out of range: the audio cycle's rate is 1 to )"
                  R"(384000 Hz)",
                  false, 0, 0, 0},
        StartCase{
            "BeyondTheClock", "Undefined", 20000, 384000, 16,
            R"(AppConfig "AudioCycleTime": 20000 ms at "AudioSampleRate" 384000 Hz is more than the audio )"
            R"(clock counts: at 384000 Hz the cycle is at most 11184 ms)",
            false, 0, 0, 0},
        StartCase{"TooManyChannels", "Logging", 1, 48000, 257,
                  R"(AppConfig "Channels": 257 is out of range: the default drivers have 1 to 256 channels)",
                  false, 0, 0, 0},
        StartCase{"KindWithoutDriver", "Meter", 1, 48000, 16,
                  R"(AppConfig "AppServiceType": this service runs no "Meter" driver)", false, 0, 0, 0}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// A stored RTP proxy linked to itself sends one 1-ms packet each audio cycle, silence while nothing comes in.
struct TickingFolder
{
    explicit TickingFolder(uint32_t cycleMs, uint32_t rate)
    {
        quillon::AppConfig app = web_test::ProgramConfig(rest.number, L"QUILLON#000071C7");
        // A service type makes no pair while a driver is stored.
        app.AppServiceType = Velorum::Core::ServiceType::RtpProxy;
        app.AudioCycleTime = cycleMs;
        app.AudioSampleRate = rate;
        Seed(folder.Path(), quillon::AppConfigTypeId, quillon::AppConfigTypeId, web_test::RecordJson(app));
        const quillon::DriverConfig tick = proxy_test::ProxyConfig(
            L"tick", media::AudioCodecType::PCM16Fixed, listen.number, capture.Port(), 1, false, 30);
        Seed(folder.Path(), quillon::DriverConfigTypeId, tick.DriverId, web_test::RecordJson(tick));
        quillon::MixerConfig links;
        EXPECT_TRUE(links.AddLink(tick.DriverId, tick.DriverId).IsOk());
        Seed(folder.Path(), quillon::MixerConfigTypeId, quillon::MixerConfigTypeId,
             web_test::RecordJson(links));
    }

    // When each of the first count packets came, or fewer when the limit ran out first.
    std::vector<std::chrono::steady_clock::time_point> Arrivals(size_t count, std::chrono::seconds limit)
    {
        std::vector<std::chrono::steady_clock::time_point> arrivals;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (arrivals.size() < count && std::chrono::steady_clock::now() < end) {
            const size_t now = capture.Count();
            while (arrivals.size() < std::min(now, count)) {
                arrivals.push_back(std::chrono::steady_clock::now());
            }
            std::this_thread::sleep_for(5ms);
        }
        return arrivals;
    }

    ProgramFolder folder;
    web_test::Port rest;
    test_ports::ReservedPort listen{test_ports::Protocol::Udp};
    proxy_test::RtpCapture capture;
};

// An installation whose cycle is beyond a driver's bounds comes back after an upgrade: its stored drivers
// run by their own frames and the clock ticks by the stored cycle, 2000 ms at 768000 Hz.
TEST(ProgramStartSettings, StoredDriversRunByACycleBeyondADriversBounds)
{
    TickingFolder ticking(2000, 768000);
    RunningProgram program(ticking.folder.Path() / "quillon", ticking.folder.Path());
    ASSERT_EQ(
        program.WaitForAny({"RestListener opened at http://127.0.0.1:" + std::to_string(ticking.rest.number),
                            "The service did not start"},
                           20s),
        0)
        << program.Output();
    // One packet a cycle: three come in about 4 s, where a 1-ms cycle would send them in 2 ms.
    const auto arrivals = ticking.Arrivals(3, 15s);
    const int status = program.Stop();
    const std::string out = program.Output();
    ASSERT_EQ(arrivals.size(), 3u) << out;
    EXPECT_GT(arrivals[2] - arrivals[0], 2s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_EQ(Count(out, "QuillonBrain: AppConfig"), 2u) << out;
    EXPECT_EQ(Count(out,
                    R"(QuillonBrain: AppConfig "AudioCycleTime" 2000 ms is longer than a driver's audio )"
                    R"(frame can be (1000 ms); the audio clock runs by it)"),
              1u);
    EXPECT_EQ(Count(out, R"(QuillonBrain: AppConfig "AudioSampleRate" 768000 Hz is above a driver's highest )"
                         R"(rate (384000 Hz); the audio clock runs by it)"),
              1u);
    EXPECT_EQ(out.find("is not started"), std::string::npos) << out;
    EXPECT_EQ(out.find("samples per cycle are used"), std::string::npos) << out;
    const JSON::Value settings = StoredOfType(ticking.folder.Path(), "AppConfig")["AppConfig"];
    EXPECT_EQ(StartMember(settings, L"AudioCycleTime"), 2000u);
    EXPECT_EQ(StartMember(settings, L"AudioSampleRate"), 768000u);
    EXPECT_EQ(StoredOfType(ticking.folder.Path(), "DriverConfig").size(), 1u);
}

// An "AppConfig" dropped into the edit folder while the program runs gets the check of the next start: one
// it would refuse is set aside with the line saying why and the stored one stays, so the program comes back.
TEST(ProgramStartSettings, EditedSettingsTheNextStartRefusesAreRefused)
{
    ASSERT_TRUE(wave_test::HasTool("curl")) << "run scripts/install-deps";
    const ProgramFolder folder;
    web_test::Port rest;
    const StartCase kept{"", "Undefined", 1, 16000, 16, "", true, 1, 16000, 16};
    Seed(folder.Path(), quillon::AppConfigTypeId, quillon::AppConfigTypeId,
         StartSettingsJson(kept, rest.number));
    const auto edit = folder.Path() / "storage-edit";
    stdfs::create_directories(edit);
    const std::string listening = "RestListener opened at http://127.0.0.1:" + std::to_string(rest.number);

    RunningProgram program(folder.Path() / "quillon", folder.Path());
    ASSERT_TRUE(program.WaitFor(listening, 20s)) << program.Output();
    const auto drop = [&](const std::string& name, const StartCase& c) {
        WriteFile(edit / "settings.part",
                  StoredForm(L"AppConfig", L"AppConfig", StartSettingsJson(c, rest.number)));
        stdfs::rename(edit / "settings.part", edit / name);
    };
    drop("refused.json", {"", "Undefined", 1, 999, 16, "", false, 0, 0, 0});
    EXPECT_TRUE(
        program.WaitFor("KvsFiler: edit file refused: " + (edit / "refused.json").string() +
                            R"(: AppConfig "AudioCycleTime": 1 ms at "AudioSampleRate" 999 Hz holds no )"
                            R"(whole sample: at 999 Hz the cycle is at least 2 ms; renamed to )"
                            R"(refused.json.err)",
                        10s))
        << program.Output();
    EXPECT_TRUE(stdfs::exists(edit / "refused.json.err"));
    const StartCase good{"", "Undefined", 10, 48000, 2, "", true, 10, 48000, 2};
    drop("good.json", good);
    for (const auto end = std::chrono::steady_clock::now() + 10s;
         stdfs::exists(edit / "good.json") && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(stdfs::exists(edit / "good.json"));
    EXPECT_FALSE(stdfs::exists(edit / "good.json.err"));
    const int status = program.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program.Output();

    // The next start runs by the edit that was taken.
    SCOPED_TRACE("next start");
    ExpectStartRunsBy(folder, rest.number, good, false);
}

}  // namespace
