// tests/web/program_recording_setups_test.cpp
// The service program over curl takes every recording setup its recorder can serve and refuses only what
// could never record: a folder anywhere it can write (absolute, "." of another working folder, "." of a
// daemon's "/"), a setup that clears its subscriber, the driver state's own list PUT back, an inactive
// subscriber whose folder does not exist yet. What it answers 200 the engine then does.
#include "common/file_fixtures.h"
#include "common/json/json_value.h"
#include "common/text/text_convert.h"
#include "service/program_runner.h"
#include "service/service_test_support.h"
#include "support/netns_support.h"
#include "web/controller_test_support.h"
#include "web/test_port.h"
#include "web/web_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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
    explicit ProgramUnderTest(const stdfs::path& current = {})
    {
        service_test::Seed(folder.Path(), quillon::AppConfigTypeId, quillon::AppConfigTypeId,
                           web_test::RecordJson(web_test::ProgramConfig(rest.number, L"QUILLON#00005E70")));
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

    // Subscriber 0's "ConsumerId" and "Active" in the driver's state.
    std::optional<std::pair<std::string, bool>> Shown(const std::string& id) const
    {
        const JSON::Value abonents = Abonents(id);
        if (abonents.Type() != JSON::ObjectType_t::Array || abonents.ArraySize() == 0) {
            return std::nullopt;
        }
        return std::make_pair(text::UTF16_UTF8(abonents[0].TryGet<std::wstring>(L"ConsumerId", L"")),
                              abonents[0].TryGet<bool>(L"Active", false));
    }

    // Waits until the engine shows subscriber 0 so: the setup goes to the driver after the reply.
    bool WaitShown(const std::string& id, const std::string& consumer, bool active) const
    {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            if (Shown(id) == std::make_pair(consumer, active)) {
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
    EXPECT_EQ(service.Output().find("cannot run and is shown inactive"), std::string::npos)
        << service.Output();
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

}  // namespace
