// tests/web/rest_curl_test.cpp
// The REST routes on a real listener, driven by curl.
#include "config/app_config.h"
#include "core/core_test_support.h"
#include "media/wave_test_support.h"
#include "web/http_server.h"
#include "web/rest_router.h"
#include "web/rest_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace {

using Server = Web::Restinio::HttpServer<Web::Restinio::Router>;

bool HaveCurl()
{
    int status = -1;
    wave_test::RunCommand("curl --version >/dev/null 2>&1", &status);
    return status == 0;
}

// Puts a router on a started brain behind a real HTTP listener on loopback. A request goes from a
// curl process through the server and the router to the service, which works on the brain.
class RestOverCurl : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!HaveCurl())
            GTEST_SKIP() << "curl is not installed";
        rig.InitAndStart();
        quillon::AppConfig app;
        app.DeviceVersion.BuildVersion = L"7.1.0-test";
        // Stored before the server starts, so that the version route has this text to return.
        rig.brain->DoVoidFuncSync([&] {
            rig.brain->GetKeyStorage()->SetAnyTypeValue(
                quillon::AppConfigTypeId, quillon::AppConfigValue::CreateNewValue(app), nullptr);
        });
        std::vector<Server::Settings> settings;
        // Port 0 lets the system pick a free one, so runs do not collide; the real number is read
        // back once the listener is open.
        settings.push_back(Server::Settings{"127.0.0.1",
                                            0,
                                            std::make_unique<quillon::RestRouter>(service, false),
                                            Environment()->DebugLog(),
                                            {}});
        server = std::make_unique<Server>(2, settings);
        std::promise<void> opened;
        auto openedFuture = opened.get_future();
        server->OnListenerOpened = [&opened](const std::wstring&, uint16_t, bool) { opened.set_value(); };
        server->Start();
        ASSERT_EQ(openedFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // The callback refers to a promise local to SetUp, so it is dropped before that goes out
        // of scope.
        server->OnListenerOpened = nullptr;
        port = server->BoundPort(0);
    }
    void TearDown() override
    {
        // TearDown runs after a skipped SetUp too, when no server was made.
        if (server)
            server->Stop(Web::Restinio::abort_app_in_error_callback_t{});
    }

    // "<status> <body>" of one request.
    std::string Curl(const std::string& arguments)
    {
        int status = -1;
        const std::string out =
            wave_test::RunCommand("curl -s --max-time 10 -w ' %{http_code}' " + arguments + " 2>&1", &status);
        EXPECT_EQ(status, 0) << out;
        // curl writes the status after the body, so the last space parts them even when the body
        // has spaces: "a b 200" becomes "200 a b", and an empty body gives "404 ".
        const size_t cut = out.rfind(' ');
        return out.substr(cut + 1) + " " + out.substr(0, cut);
    }
    std::string Url(const std::string& path) const
    {
        return "'http://127.0.0.1:" + std::to_string(port) + path + "'";
    }

    // Members are destroyed in reverse order, so the server with its router goes before the
    // service, and the service before the brain it refers to.
    core_test::BrainRig rig;
    quillon::RestService service{*rig.brain};
    uint16_t port = 0;  // the one the listener bound
    std::unique_ptr<Server> server;
};

TEST_F(RestOverCurl, ServesTheRoutes)
{
    const std::string body = R"('{"DriverId":"d1","Type":"Meter"}')";
    const std::string created = Curl("-X POST -d " + body + " " + Url("/api/driver"));
    ASSERT_EQ(created.substr(0, 4), "200 ");
    EXPECT_EQ(Curl(Url("/api/driver/d1")), created);
    EXPECT_EQ(Curl(Url("/api/drivers")), "200 [" + created.substr(4) + "]");
    EXPECT_EQ(Curl(Url("/api/version")), "200 7.1.0-test");
    EXPECT_EQ(
        Curl("-X POST -d " + body + " " + Url("/api/driver")),
        R"(409 {"Detail":"Driver with the same ID already exists","Status":409,"Title":"Cannot create driver"})");
    EXPECT_EQ(Curl("-X PUT -d '{\"Type\":\"Meter\",\"UseGainAdjuster\":true}' " + Url("/api/driver/d1")),
              "200 ");
    EXPECT_EQ(Curl("-X PUT -d '[]' " + Url("/api/driver/d1/services")),
              R"(422 {"Detail":"The \"Meter\" driver \"d1\" serves no subscribers","Status":422,)"
              R"("Title":"Cannot change abonents service settings"})");
    // The same driver refused an array for serving no subscribers; here the complaint is about the
    // body, so its shape is checked first.
    EXPECT_EQ(Curl("-X PUT -d '{}' " + Url("/api/driver/d1/services")),
              R"(422 {"Detail":"The body is not a JSON array of subscriber setups","Status":422,)"
              R"("Title":"\"None\" service settings serialization error"})");
    // d1 exists, so a 404 with an empty body means that no route takes this method; the missing
    // state below is answered with a JSON error instead.
    EXPECT_EQ(Curl("-X DELETE " + Url("/api/driver/d1")), "404 ");
    EXPECT_EQ(Curl("-X POST " + Url("/api/drivers")), "404 ");
    EXPECT_EQ(Curl(Url("/api/driver/d1/state")),
              R"(404 {"Detail":"Device state not found","Status":404,"Title":"Cannot get driver state"})");
}

}  // namespace
