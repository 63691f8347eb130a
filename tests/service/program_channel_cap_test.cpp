// The service program refuses drivers with more channels than a driver may have, wherever they come
// from: a stored file, a file dropped into the edit folder, a POST. Each is logged, none gets a driver or
// a state, and the POST answers 422 without storing anything.
#include "config/app_config.h"
#include "config/driver_config.h"
#include "program_runner.h"
#include "service_test_support.h"
#include "web/controller_test_support.h"
#include "web/test_port.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

// Builds the body through the config's own serializer, so the same text serves as a stored record,
// an edit file's content and a POST body. The channel count goes in as given; nothing here holds
// it to the limit.
std::string LoggerJson(const std::wstring& id, unsigned channels)
{
    quillon::DriverConfig config{quillon::DriverInfoVar(Velorum::Core::ServiceType::Logging)};
    config.SetDriverId(id);
    config.GetIf<quillon::LoggingDriverInfo>()->Format =
        media::AudioFormat(media::AudioCodecType::PCM32Float, 48000, channels);
    JSON::Value json;
    config.GetToJson(json);
    return text::UTF16_UTF8(json.GetString());
}

}  // namespace

// The stored and edited files are laid down before the program starts, while the POST needs its
// REST listener up. Each source uses its own driver id, so a log line or state can be traced back
// to one source.
TEST(ProgramChannelCap, DriversWithTooManyChannelsAreRefusedFromEverySource)
{
    ASSERT_TRUE(wave_test::HasTool("curl")) << "run scripts/install-deps";
    const service_test::ProgramFolder folder;
    web_test::Port rest;
    quillon::AppConfig app = web_test::WebConfig(rest.number, 0, false);
    app.Id = L"QUILLON#0000CAFE";
    app.HttpServer.Enabled = false;
    JSON::Value appJson;
    app.GetToJson(appJson);
    service_test::Seed(folder.Path(), quillon::AppConfigTypeId, quillon::AppConfigTypeId,
                       text::UTF16_UTF8(appJson.GetString()));
    service_test::Seed(folder.Path(), quillon::DriverConfigTypeId, L"Stored", LoggerJson(L"Stored", 100000));
    // The control: with 2 channels it must still run beside the refused drivers.
    service_test::Seed(folder.Path(), quillon::DriverConfigTypeId, L"Fine", LoggerJson(L"Fine", 2));
    const auto edit =
        folder.Path() / "storage-edit" / service_test::StoredFileName(L"DriverConfig", L"Edited");
    std::filesystem::create_directories(edit.parent_path());
    file_fixtures::WriteFile(
        edit, service_test::StoredForm(L"DriverConfig", L"Edited", LoggerJson(L"Edited", 2147483647)));

    service_test::RunningProgram program(folder.Path() / "quillon", folder.Path());
    // Fatal on failure, because every request below needs this listener.
    ASSERT_TRUE(
        program.WaitFor("RestListener opened at http://127.0.0.1:" + std::to_string(rest.number), 20s))
        << program.Output();
    EXPECT_TRUE(
        program.WaitFor("Driver [Edited] has 2147483647 channels; a driver may have at most 256", 10s))
        << program.Output();
    EXPECT_TRUE(std::filesystem::exists(edit.string() + ".err"));
    // The opening single quote is closed by each use: base + "driver'" gives the shell one quoted
    // URL ending in /api/driver.
    const std::string base = "'http://127.0.0.1:" + std::to_string(rest.number) + "/api/";
    const auto posted =
        web_test::Curl("-X POST -d '" + LoggerJson(L"Posted", 2147483647) + "' " + base + "driver'");
    EXPECT_EQ(posted.code, "422");
    EXPECT_EQ(posted.body, R"({"Detail":"Driver [Posted] has 2147483647 channels; a driver may have at most )"
                           R"(256","Status":422,"Title":"Cannot create driver"})");
    // A 404 for the id shows that the refused POST left no driver behind.
    EXPECT_EQ(web_test::Curl(base + "driver/Posted'").code, "404");
    // Only the driver within the bound runs and has a state.
    const auto states = web_test::Curl(base + "driver_states'");
    EXPECT_EQ(states.code, "200");
    EXPECT_NE(states.body.find("\"Fine\""), std::string::npos) << states.body;
    EXPECT_EQ(states.body.find("Stored"), std::string::npos);
    EXPECT_EQ(states.body.find("Edited"), std::string::npos);
    // Even one byte per channel would take a state of 100000 channels past this bound, while the
    // two channels of "Fine" stay well below it.
    EXPECT_LT(states.body.size(), 10000u);

    const int status = program.Stop();
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string log = program.Output();
    EXPECT_NE(log.find("Driver [Stored] has 100000 channels; a driver may have at most 256: the stored "
                       "configuration is refused"),
              std::string::npos)
        << log;
}
