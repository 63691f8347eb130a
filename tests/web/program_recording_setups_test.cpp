// tests/web/program_recording_setups_test.cpp
// The service program over curl takes every recording setup its recorder can serve and refuses only what
// could never record: a folder anywhere it can write (absolute, "." of another working folder, "." of a
// daemon's "/"), a setup that clears its subscriber, the driver state's own list PUT back, an inactive
// subscriber whose folder does not exist yet, every format the recorder writes, the longest names the file
// system holds, a generator with a type. What it answers 200 the engine then does; what could never run
// (a format the recorder does not write, a name too long, an active generator without a type) is 422. The
// state names the driver's kind at once when a PUT changes it.
#include "common/file_fixtures.h"
#include "common/json/json_value.h"
#include "common/text/text_convert.h"
#include "service/program_runner.h"
#include "service/recording_outage_support.h"
#include "service/service_test_support.h"
#include "support/netns_support.h"
#include "support/reserved_port.h"
#include "web/controller_test_support.h"
#include "web/test_port.h"
#include "web/web_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

constexpr char kSetupsTitle[] = "Cannot change abonents service settings";

// A recording driver of the given channels.
std::string Recorder(const std::string& id, unsigned channels)
{
    return R"({"Type":"Logging","DriverId":")" + id +
           R"(","AudioFrameLength":1,"Format":{"CodecType":"PCM32Float","SampleFreq":8000,"NumChans":)" +
           std::to_string(channels) + "}}";
}

// One recording subscriber "me" with the settings' other members.
std::string
Recording(bool active, const std::string& members,
          const std::string& format = R"({"CodecType":"PCM16Fixed","SampleFreq":8000,"NumChans":1})")
{
    return R"({"ConsumerId":"me","Settings":{"Type":"Logging","Active":)" +
           std::string(active ? "true" : "false") + R"(,"ConsumerId":"me",)" + members + R"(,"Format":)" +
           format + "}}";
}

std::string Escaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '/') {
            out += '\\';  // the reply's JSON writes "/" as "\/"
        }
        out += c;
    }
    return out;
}

// The program in its own folder, REST on a reserved port, run from the given current folder (its own
// folder when empty).
class ProgramUnderTest
{
public:
    explicit ProgramUnderTest(const stdfs::path& current = {},
                              const std::function<void(const stdfs::path&)>& seed = {})
    {
        service_test::Seed(folder.Path(), quillon::AppConfigTypeId, quillon::AppConfigTypeId,
                           web_test::RecordJson(web_test::ProgramConfig(rest.number, L"QUILLON#00005E70")));
        if (seed) {
            seed(folder.Path());
        }
        program = std::make_unique<service_test::RunningProgram>(folder.Path() / "quillon",
                                                                 current.empty() ? folder.Path() : current);
        opened =
            program->WaitFor("RestListener opened at http://127.0.0.1:" + std::to_string(rest.number), 20s);
    }

    web_test::CurlReply Put(const std::string& path, const std::string& body) const
    {
        return web_test::Curl("-X PUT --data-binary '" + body + "' '" + Url(path) + "'");
    }
    web_test::CurlReply Post(const std::string& body) const
    {
        return web_test::Curl("-X POST --data-binary '" + body + "' '" + Url("driver") + "'");
    }
    web_test::CurlReply Get(const std::string& path) const { return web_test::Curl("'" + Url(path) + "'"); }

    // The "Abonents" of the driver's state as GET shows them; undefined when there is none.
    JSON::Value Abonents(const std::string& id) const
    {
        JSON::Value state;
        const web_test::CurlReply reply = Get("driver/" + id + "/state");
        if (reply.code != "200" || !JSON::Value::Parse(text::UTF8_UTF16(reply.body), state) ||
            !state.IsObject()) {
            return {};
        }
        const auto found = state.FindEx(L"Abonents");
        return found.second != nullptr ? *found.second : JSON::Value();
    }

    // Subscriber 0's "ConsumerId" and whether it runs ("Running") in the driver's state.
    std::optional<std::pair<std::string, bool>> Shown(const std::string& id) const
    {
        const JSON::Value abonents = Abonents(id);
        if (abonents.Type() != JSON::ObjectType_t::Array || abonents.ArraySize() == 0) {
            return std::nullopt;
        }
        return std::make_pair(text::UTF16_UTF8(abonents[0].TryGet<std::wstring>(L"ConsumerId", L"")),
                              abonents[0].TryGet<bool>(L"Running", false));
    }

    // Waits until the engine shows subscriber 0 so: the setup goes to the driver after the reply.
    bool WaitShown(const std::string& id, const std::string& consumer, bool running) const
    {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            if (Shown(id) == std::make_pair(consumer, running)) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    int Stop() { return program->Stop(); }
    std::string Output() const { return program->Output(); }

    service_test::ProgramFolder folder;
    web_test::Port rest;
    std::unique_ptr<service_test::RunningProgram> program;
    bool opened = false;

private:
    std::string Url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(rest.number) + "/api/" + path;
    }
};

TEST(ProgramRecordingSetups, GoodSetupsAreTakenAndServedAsAnswered)
{
    ASSERT_TRUE(wave_test::HasTool("curl")) << "run scripts/install-deps";
    const file_fixtures::TempFolder elsewhere;  // the current folder: not the program's
    const file_fixtures::TempFolder disk;       // a recording disk outside both
    const std::string disks = disk.Path().string();
    ProgramUnderTest service(elsewhere.Path());
    ASSERT_TRUE(service.opened) << service.Output();
    ASSERT_EQ(service.Post(Recorder("rec", 1)).code, "200");
    ASSERT_TRUE(service.WaitShown("rec", "", false));

    // The state's own list, its empty slot included ("Format" without a codec), goes back as it came.
    const std::string fresh = text::UTF16_UTF8(service.Abonents("rec").GetString());
    ASSERT_NE(fresh.find(R"("CodecType":"Undefined")"), std::string::npos) << fresh;
    EXPECT_EQ(service.Put("driver/rec/services", fresh).code, "200");

    // An absolute folder outside the program's folder: the recorder makes its own folder there.
    auto reply =
        service.Put("driver/rec/services",
                    "[" + Recording(true, R"("ParentPath":")" + disks + R"(","AbonentDir":"desk")") + "]");
    EXPECT_EQ(reply.code, "200") << reply.body;
    EXPECT_TRUE(service.WaitShown("rec", "me", true));
    EXPECT_TRUE(stdfs::is_directory(disk.Path() / "desk"));

    // The list with the recording subscriber, PUT back as it came, changes nothing.
    reply = service.Put("driver/rec/services", text::UTF16_UTF8(service.Abonents("rec").GetString()));
    EXPECT_EQ(reply.code, "200") << reply.body;
    EXPECT_EQ(service.Shown("rec"), std::make_pair(std::string("me"), true));

    // A setup without a subscriber clears it, whatever its format.
    reply = service.Put(
        "driver/rec/services",
        R"([{"ConsumerId":"","Settings":{"Type":"Logging","ConsumerId":"","Active":false,"Format":{}}}])");
    EXPECT_EQ(reply.code, "200") << reply.body;
    EXPECT_TRUE(service.WaitShown("rec", "", false));
    reply = service.Put("driver/rec/services", text::UTF16_UTF8(service.Abonents("rec").GetString()));
    EXPECT_EQ(reply.code, "200") << reply.body;

    // An inactive subscriber needs no folder yet; set active, it needs one it can make.
    const std::string later = R"("ParentPath":")" + disks + R"(/later","AbonentDir":"me")";
    reply = service.Put("driver/rec/services", "[" + Recording(false, later) + "]");
    EXPECT_EQ(reply.code, "200") << reply.body;
    EXPECT_TRUE(service.WaitShown("rec", "me", false));
    reply = service.Put("driver/rec/services", "[" + Recording(true, later) + "]");
    EXPECT_EQ(reply.code, "422");
    EXPECT_EQ(reply.body, web_test::ErrorBody(422, kSetupsTitle,
                                              Escaped(R"("[0].Settings.ParentPath": ")" + disks +
                                                      R"(/later" is not an existing folder)")));
    stdfs::create_directory(disk.Path() / "later");
    reply = service.Put("driver/rec/services", "[" + Recording(true, later) + "]");
    EXPECT_EQ(reply.code, "200") << reply.body;
    EXPECT_TRUE(service.WaitShown("rec", "me", true));
    EXPECT_TRUE(stdfs::is_directory(disk.Path() / "later" / "me"));

    // "." is the current folder, as the recorder opens it: not the program's.
    reply = service.Put("driver/rec/services",
                        "[" + Recording(true, R"("ParentPath":".","AbonentDir":"dot")") + "]");
    EXPECT_EQ(reply.code, "200") << reply.body;
    EXPECT_TRUE(service.WaitShown("rec", "me", true));
    EXPECT_TRUE(stdfs::is_directory(elsewhere.Path() / "dot"));
    EXPECT_FALSE(stdfs::exists(service.folder.Path() / "dot"));

    const int status = service.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << service.Output();
    EXPECT_EQ(service.Output().find("cannot run"), std::string::npos) << service.Output();
}

TEST(ProgramRecordingSetups, SetupsThatCouldNeverRecordAreRefusedNamingTheMember)
{
    ASSERT_TRUE(wave_test::HasTool("curl")) << "run scripts/install-deps";
    ProgramUnderTest service;
    ASSERT_TRUE(service.opened) << service.Output();
    file_fixtures::WriteFile(service.folder.Path() / "afile", "not a folder");
    ASSERT_EQ(service.Post(Recorder("rec", 1)).code, "200");
    ASSERT_EQ(service.Post(web_test::Generator("gen")).code, "200");
    const struct
    {
        const char* driver;
        std::string body;
        std::string detail;
    } cases[] = {
        {"rec", Recording(false, R"("ParentPath":".","AbonentDir":"../x")"),
         R"("[0].Settings.AbonentDir": "../x" holds "/" and cannot name a file or folder)"},
        {"rec", Recording(true, R"("ParentPath":".","AbonentDir":"afile")"),
         R"("[0].Settings.AbonentDir": names "./afile", which is not a folder)"},
        {"rec", Recording(true, R"("ParentPath":"/rec","AbonentDir":"A17")"),
         R"("[0].Settings.ParentPath": "/rec" is not an existing folder)"},
        {"rec", Recording(true, R"("ParentPath":".")", "{}"),
         R"("[0].Settings.Format.CodecType": names no codec; the names are PCM8FixedU, )"},
        {"rec", R"({"ConsumerId":"me","Settings":{"Type":"Generator","ConsumerId":"me","Format":{}}})",
         R"("[0].Settings.Type": "Generator" does not fit the "Logging" driver "rec")"},
        {"rec", Recording(false, R"("ParentPath":"/rec")") + "," + Recording(false, R"("ParentPath":"/rec")"),
         R"("[1]": the "Logging" driver "rec" has no channel 1 for it (one subscriber per channel))"},
        {"gen",
         R"({"ConsumerId":"s","Settings":{"Type":"Generator","ConsumerId":"s","GeneratorType":6,"Format":{}}})",
         R"("[0].Settings.GeneratorType": 6 is not a generator type)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto reply = service.Put("driver/" + std::string(c.driver) + "/services", "[" + c.body + "]");
        EXPECT_EQ(reply.code, "422");
        const std::string start = R"({"Detail":")" + Escaped(c.detail);
        EXPECT_EQ(reply.body.substr(0, start.size()), start) << reply.body;
        EXPECT_NE(reply.body.find(std::string(R"("Title":")") + kSetupsTitle), std::string::npos)
            << reply.body;
    }
    // None reached the driver.
    EXPECT_EQ(service.Shown("rec"), std::make_pair(std::string(), false));
    const int status = service.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << service.Output();
}

// A daemon runs from "/": "." there is a folder like any other. The test's own mount namespace puts a
// scratch file system on "/srv", so the recorder writes nothing outside it.
TEST(ProgramRecordingSetups, DotOfADaemonsRootIsTakenWhereItCanBeWritten)
{
    QUILLON_IN_MOUNT_NAMESPACE();
    ASSERT_EQ(netns_test::Shell("mount -t tmpfs scratch /srv"), 0);
    ASSERT_TRUE(wave_test::HasTool("curl")) << "run scripts/install-deps";
    ProgramUnderTest service("/");
    ASSERT_TRUE(service.opened) << service.Output();
    ASSERT_EQ(service.Post(Recorder("rec", 1)).code, "200");
    const auto reply = service.Put("driver/rec/services",
                                   "[" + Recording(true, R"("ParentPath":".","AbonentDir":"srv")") + "]");
    EXPECT_EQ(reply.code, "200") << reply.body;
    EXPECT_TRUE(service.WaitShown("rec", "me", true));
    const int status = service.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << service.Output();
    // Its storage stays in the program's own folder.
    EXPECT_TRUE(stdfs::is_directory(service.folder.Path() / "storage"));
}

// A test tone "gen" linked to a recorder "rec", one channel each at 8000 Hz.
void SeedToneIntoRecorder(const stdfs::path& program)
{
    const std::string format =
        R"("AudioFrameLength":1,"Format":{"CodecType":"PCM32Float","SampleFreq":8000,"NumChans":1})";
    recording_outage::Store(program, L"DriverConfig", L"gen",
                            R"({"Type":"Generator","DriverId":"gen",)" + format + "}");
    recording_outage::Store(program, L"DriverConfig", L"rec",
                            R"({"Type":"Logging","DriverId":"rec",)" + format + "}");
    recording_outage::Store(program, L"Quillon.MixerConfig", L"Quillon.MixerConfig",
                            R"({"Links":[{"Src":"gen","Dst":[{"DriverId":"rec"}]}]})");
}

std::string Tone(const std::string& members)
{
    return R"([{"ConsumerId":"s","Settings":{"Type":"Generator","ConsumerId":"s",)" + members +
           R"(,"Format":{"CodecType":"PCM32Float","SampleFreq":8000,"NumChans":1}}}])";
}

// The first file below the folder that holds more than its header; empty when none does yet.
stdfs::path RecordedFile(const stdfs::path& folder)
{
    std::error_code error;
    for (stdfs::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        if (it->is_regular_file() && it->file_size() > 1000) {
            return it->path();
        }
    }
    return {};
}

TEST(ProgramRecordingSetups, FormatsNamesAndGeneratorTypesAreTakenWhereTheyRun)
{
    ASSERT_TRUE(wave_test::HasTool("curl") && wave_test::HasTool("ffprobe")) << "run scripts/install-deps";
    ProgramUnderTest service({}, SeedToneIntoRecorder);
    ASSERT_TRUE(service.opened) << service.Output();
    const stdfs::path recs = service.folder.Path() / "recs";
    stdfs::create_directory(recs);
    const std::string parent = R"("ParentPath":")" + recs.string() + R"(",)";

    // An active tone needs a type a source is made of; an inactive one, or one with a type, is taken.
    const std::string noType = R"("[0].Settings.GeneratorType": an active subscriber needs a generator type)";
    const struct
    {
        std::string members;
        std::string refusal;
    } tones[] = {
        {R"("Active":true,"GeneratorType":0)", noType},
        {R"("Active":true)", noType},
        {R"("Active":true,"GeneratorType":6)", R"("[0].Settings.GeneratorType": 6 is not a generator type)"},
        {R"("Active":false,"GeneratorType":0)", ""},
        {R"("Active":true,"GeneratorType":1,"Frequency":600,"GainFactor":0.5)", ""},
    };
    for (const auto& t : tones) {
        SCOPED_TRACE(t.members);
        const auto reply = service.Put("driver/gen/services", Tone(t.members));
        EXPECT_EQ(reply.code, t.refusal.empty() ? "200" : "422") << reply.body;
        EXPECT_EQ(reply.body.find(R"({"Detail":")" + Escaped(t.refusal)),
                  t.refusal.empty() ? std::string::npos : 0)
            << reply.body;
    }

    // Each format the recorder writes records into its own folder; the others are refused.
    const std::string written =
        "PCM8FixedU, PCM16Fixed, PCM24Fixed, PCM32Fixed, PCM32Float, PCM64Float and MP3";
    const struct
    {
        const char* codec;
        const char* probed;  // what ffprobe reads; null: refused
    } formats[] = {
        {"PCM8FixedU", "pcm_u8"},
        {"PCM16Fixed", "pcm_s16le"},
        {"PCM24Fixed", "pcm_s24le"},
        {"PCM32Fixed", "pcm_s32le"},
        {"PCM32Float", "pcm_f32le"},
        {"PCM64Float", "pcm_f64le"},
        {"MP3", "mp3"},
        {"PCM16FixedM", nullptr},
        {"PCM8FixedUP", nullptr},
        {"PCM32FloatP", nullptr},
        {"MP2", nullptr},
        {"AAC", nullptr},
        {"OPUS", nullptr},
        {"G726", nullptr},
        {"AC_OTHER", nullptr},
    };
    for (const auto& f : formats) {
        SCOPED_TRACE(f.codec);
        const std::string format =
            std::string(R"({"CodecType":")") + f.codec + R"(","SampleFreq":8000,"NumChans":1})";
        const auto reply =
            service.Put("driver/rec/services",
                        "[" + Recording(true, parent + R"("AbonentDir":")" + f.codec + "\"", format) + "]");
        if (f.probed == nullptr) {
            EXPECT_EQ(reply.code, "422");
            EXPECT_EQ(reply.body.rfind(
                          R"({"Detail":")" +
                              Escaped(std::string(R"("[0].Settings.Format.CodecType": ")") + f.codec +
                                      R"(" is not a format the recorder writes; it writes )" + written),
                          0),
                      0u)
                << reply.body;
            continue;
        }
        EXPECT_EQ(reply.code, "200") << reply.body;
        EXPECT_TRUE(service.WaitShown("rec", "me", true));
        stdfs::path file;
        for (const auto until = std::chrono::steady_clock::now() + 10s;
             file.empty() && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
            file = RecordedFile(recs / f.codec);
        }
        ASSERT_FALSE(file.empty()) << "nothing recorded";
    }

    // The longest names the file system holds are taken and recorded under; one byte more is refused.
    const std::string name255(255, 'n');
    auto reply = service.Put("driver/rec/services",
                             "[" + Recording(true, parent + R"("AbonentDir":")" + name255 + "\"") + "]");
    EXPECT_EQ(reply.code, "200") << reply.body;
    EXPECT_TRUE(service.WaitShown("rec", "me", true));
    reply = service.Put("driver/rec/services",
                        "[" +
                            Recording(true, parent + R"("WriteToRootFolder":true,"FilePrefix":")" +
                                                std::string(227, 'p') + "\"") +
                            "]");
    EXPECT_EQ(reply.code, "200") << reply.body;
    EXPECT_TRUE(service.WaitShown("rec", "me", true));
    for (const std::string& members :
         {R"("AbonentDir":")" + name255 + "n\"",
          R"("WriteToRootFolder":true,"FilePrefix":")" + std::string(228, 'p') + "\""}) {
        reply = service.Put("driver/rec/services", "[" + Recording(true, parent + members) + "]");
        EXPECT_EQ(reply.code, "422") << reply.body;
        EXPECT_NE(reply.body.find(" bytes long: "), std::string::npos) << reply.body;
    }
    EXPECT_TRUE(service.WaitShown("rec", "me", true)) << "a refused setup reached the driver";
    EXPECT_TRUE(stdfs::is_directory(recs / name255));
    const int status = service.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << service.Output();
    EXPECT_EQ(service.Output().find("cannot run"), std::string::npos) << service.Output();
    EXPECT_EQ(service.Output().find("too long"), std::string::npos) << service.Output();

    for (const auto& f : formats) {
        if (f.probed == nullptr) {
            continue;
        }
        SCOPED_TRACE(f.codec);
        const stdfs::path file = RecordedFile(recs / f.codec);
        EXPECT_EQ(recording_outage::Shell(
                      "ffprobe -v error -show_entries stream=codec_name,sample_rate -of csv=p=0 '" +
                      file.string() + "'"),
                  std::string(f.probed) + ",8000\n");
    }
    bool prefixed = false;
    for (const auto& entry : stdfs::directory_iterator(recs)) {
        prefixed = prefixed || (entry.is_regular_file() &&
                                entry.path().filename().string().rfind(std::string(227, 'p') + "_", 0) == 0);
    }
    EXPECT_TRUE(prefixed) << "no file of the longest prefix";
}

// A PUT that changes the driver's kind: its state names the new kind when the PUT has been answered; a
// kind without a state of its own has none.
TEST(ProgramRecordingSetups, StateNamesTheKindOfTheDriverAtOnce)
{
    ASSERT_TRUE(wave_test::HasTool("curl")) << "run scripts/install-deps";
    const test_ports::ReservedPort udp(test_ports::Protocol::Udp);
    ProgramUnderTest service;
    ASSERT_TRUE(service.opened) << service.Output();
    ASSERT_EQ(service.Post(Recorder("rec", 1)).code, "200");
    const auto type = [&service] {
        JSON::Value state;
        const web_test::CurlReply reply = service.Get("driver/rec/state");
        if (reply.code != "200") {
            return reply.code;
        }
        EXPECT_TRUE(JSON::Value::Parse(text::UTF8_UTF16(reply.body), state)) << reply.body;
        return text::UTF16_UTF8(state.TryGet<std::wstring>(L"Type", L""));
    };
    EXPECT_EQ(type(), "Logging");
    const std::string format =
        R"("AudioFrameLength":1,"Format":{"CodecType":"PCM32Float","SampleFreq":8000,"NumChans":1})";
    const std::string proxy =
        R"({"Type":"RtpProxy","DriverId":"rec",)" + format +
        R"(,"Remote":{"RemoteCodec":"PCM16Fixed","RemoteRtpDelay":60,"RemoteRtpDelayMax":120,)"
        R"("ListenRtpAddress":"127.0.0.1","ListenRtpPort":)" +
        std::to_string(udp.number) + R"(,"RemoteRtpAddress":"127.0.0.1","RemoteRtpPort":9}})";
    const struct
    {
        std::string config;
        const char* shown;
    } changes[] = {
        {R"({"Type":"Generator","DriverId":"rec",)" + format + "}", "Generator"},
        {Recorder("rec", 1), "Logging"},
        {proxy, "404"},
        {Recorder("rec", 1), "Logging"},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.shown);
        const auto reply = service.Put("driver/rec", c.config);
        ASSERT_EQ(reply.code, "200") << reply.body;
        EXPECT_EQ(type(), c.shown);
    }
    const int status = service.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << service.Output();
}

}  // namespace
