// tests/web/web_controller_test.cpp
// The REST and the auxiliary controller on a running brain, against curl.
#include "common/debug_log.h"
#include "common/environment.h"
#include "core/core_test_support.h"
#include "support/netns_support.h"
#include "web/controller_test_support.h"
#include "web/http_controller.h"
#include "web/rest_controller.h"
#include "web/test_port.h"
#include "web/web_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using quillon::AppConfig;
using Web::Restinio::HttpMethod;
using web_test::Curl;
using web_test::Port;

// Threads of running web servers in this process.
int ServerThreads()
{
    // Linux keeps at most 15 characters of a thread name in comm. "HttpServerWatch" is exactly
    // that long, so both names compare whole. A thread that ends before its comm is opened leaves
    // the name empty and is not counted.
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        count += name == "HttpServerPool" || name == "HttpServerWatch" ? 1 : 0;
    }
    return count;
}

// The single quotes keep the URL one word when curl options are put in front of it, as in "-X POST
// " + Url(...). A path must not contain a single quote itself.
std::string Url(const std::string& scheme, const std::string& address, uint16_t port, const std::string& path)
{
    return "'" + scheme + "://" + address + ":" + std::to_string(port) + path + "'";
}

// A service brain over a temporary folder with both web controllers, which take the folder as their
// working folder.
struct WebRig
{
    WebRig()
    {
        info.root_path = temp.Wide();
        info.disable_time_events = true;
        brain = std::make_unique<web_test::TestServiceBrain>(info, L"web-test");
        EXPECT_TRUE(brain->Init().IsOk());
        // The recorder is attached between Init and Start, so it is in place before the first
        // listener opens and reports.
        events.Attach(*brain);
    }

    // Stores the settings, adds the controllers and starts the brain.
    void Start(const AppConfig& app, bool withControllers = true)
    {
        // The settings are stored first, so they are in place before a controller is built or
        // started.
        brain->SetValueT<quillon::AppConfigValue>(quillon::AppConfigValue::CreateNewValue(app), nullptr);
        if (withControllers) {
            brain->RegisterController(std::make_unique<quillon::RestController>(*brain, temp.Wide()));
            brain->RegisterController(std::make_unique<quillon::HttpController>(*brain, temp.Wide()));
        }
        // A failed ASSERT returns from this helper only. The calling test goes on, and its own
        // wait for events then reports the failure.
        ASSERT_TRUE(brain->Start().IsOk());
    }
    // Returns once the brain thread has handled the start event and everything queued before.
    void Drain()
    {
        // Tests that expect no listener or no log line call this before they look, since nothing
        // being there yet proves little while the start event may still be queued.
        brain->DoVoidFuncSync([] {});
    }

    // Members are destroyed in reverse order: the brain goes first, while the event recorder and
    // the temporary folder it works with still exist. Keep brain last.
    file_fixtures::TempFolder temp;
    Core::BaseBrainInfo info;
    web_test::ListenerEvents events;
    std::unique_ptr<web_test::TestServiceBrain> brain;
};

class WebControllers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A skip in SetUp also skips the test body. The HttpRouter tests further down use plain
        // TEST instead, because they call the router without curl and run without these tools.
        if (!web_test::HaveCurlAndOpenssl())
            GTEST_SKIP() << "curl and openssl are needed";
    }
};

TEST_F(WebControllers, ServePlainHttpOnEveryAddressWhenTlsIsOff)
{
    // Declared outside the block that holds the rig, so the log can still be searched once the
    // brain and its controllers are gone.
    core_test::ProcessLog log;
    Port rest, http;
    AppConfig app = web_test::WebConfig(rest.number, http.number, false);
    app.RestServer.Addresses = {L"127.0.0.1", L"127.0.0.2"};
    app.HttpServer.Addresses = {L"127.0.0.1", L"127.0.0.2"};
    {
        WebRig rig;
        rig.Start(app);
        // Two servers on two addresses each make four openings. Requests sent before the fourth
        // could meet a closed port.
        ASSERT_TRUE(rig.events.WaitFor(true, 4));
        for (const std::string address : {"127.0.0.1", "127.0.0.2"}) {
            const auto version = Curl(Url("http", address, rest.number, "/api/version"));
            EXPECT_EQ(version.code + " " + version.body, "200 3.2.1") << address;
            const auto hello = Curl(Url("http", address, http.number, "/"));
            EXPECT_EQ(hello.code + " " + hello.body, "200 Hello from Quillon!") << address;
            EXPECT_NE(hello.head.find("Content-Type: text/json; charset=utf-8"), std::string::npos);
            // The auxiliary server knows neither the REST path nor methods other than GET on its
            // root. Its 404 has an empty body, which is why the expected text ends in a space, and
            // it carries no Content-Type.
            for (const std::string& other : {Url("http", address, http.number, "/api/version"),
                                             "-X POST " + Url("http", address, http.number, "/"),
                                             "-X DELETE " + Url("http", address, http.number, "/")}) {
                const auto missing = Curl(other);
                EXPECT_EQ(missing.code + " " + missing.body, "404 ") << other;
                EXPECT_EQ(missing.head.find("Content-Type"), std::string::npos) << other;
            }
        }
        // One address of each server is sampled. Both servers log their openings under the same
        // RestListener name, so only the port tells them apart.
        for (const auto& [address, port] :
             {std::pair{L"127.0.0.1", rest.number}, {L"127.0.0.2", http.number}})
            EXPECT_TRUE(log.WaitFor(L"RestListener opened at http://" + std::wstring(address) + L":" +
                                    std::to_wstring(port)));
        std::vector<std::wstring> listeners;
        for (const auto& [listener, opened] : rig.events.Events())
            listeners.push_back(listener);
        // An event names the address without the port, so each address shows up twice, once for
        // each server. Sorting removes the order in which the servers happened to open.
        std::sort(listeners.begin(), listeners.end());
        EXPECT_EQ(listeners,
                  (std::vector<std::wstring>{L"127.0.0.1", L"127.0.0.1", L"127.0.0.2", L"127.0.0.2"}));

        // Stop is called while the rig is still alive, so the checks below show that stopping
        // alone ends the server threads, without help from a destructor. The port stays reserved
        // by rest, and 000 is curl's code for having received no HTTP response.
        rig.brain->Stop();
        EXPECT_EQ(ServerThreads(), 0);
        EXPECT_EQ(Curl(Url("http", "127.0.0.1", rest.number, "/api/version")).code, "000");
    }
    EXPECT_TRUE(log.Containing(L"SSL cert file").empty()) << "no certificate is looked at without TLS";
}

TEST_F(WebControllers, BothServersUseTheRestCertificateWhenTlsIsOn)
{
    core_test::ProcessLog log;
    Port rest, http;
    WebRig rig;
    // The files have to be in the folder before Start, because the servers load them when they
    // start. Both servers read the one set under certs/rest.
    ASSERT_TRUE(web_test::InstallCertificates(rig.temp.Path()));
    rig.Start(web_test::WebConfig(rest.number, http.number, true));
    ASSERT_TRUE(rig.events.WaitFor(true, 2));
    const auto version = Curl(Url("https", "127.0.0.1", rest.number, "/api/version"));
    EXPECT_EQ(version.code + " " + version.body, "200 3.2.1");
    // With this option curl accepts nothing older than TLS 1.3, so an answer shows that the
    // auxiliary server offers it.
    const auto hello = Curl("--tlsv1.3 " + Url("https", "127.0.0.1", http.number, "/"));
    EXPECT_EQ(hello.code + " " + hello.body, "200 Hello from Quillon!");
    EXPECT_EQ(Curl(Url("http", "127.0.0.1", http.number, "/")).code, "000") << "plain HTTP on a TLS listener";
    for (const uint16_t port : {rest.number, http.number})
        EXPECT_TRUE(log.WaitFor(L"RestListener opened at https://127.0.0.1:" + std::to_wstring(port)));
}

TEST_F(WebControllers, OpenNoListenerWithoutPortOrAddress)
{
    // Each case switches off both servers in one way only and leaves the other settings usable, so
    // a listener that still opened would point to the one condition that was ignored.
    const struct
    {
        const char* name;
        std::function<void(AppConfig&)> change;
    } cases[] = {
        {"port 0",
         [](AppConfig& a) {
             a.RestServer.Port = 0;
             a.HttpServer.Port = 0;
         }},
        {"no address",
         [](AppConfig& a) {
             a.RestServer.Addresses.clear();
             a.HttpServer.Addresses.clear();
         }},
        {"disabled",
         [](AppConfig& a) {
             a.RestServer.Enabled = false;
             a.HttpServer.Enabled = false;
         }},
    };
    for (const auto& c : cases) {
        core_test::ProcessLog log;
        Port rest, http;
        // TLS is on although no certificate is installed. A server that tried to start would
        // therefore log that it is not started.
        AppConfig app = web_test::WebConfig(rest.number, http.number, true);
        c.change(app);
        WebRig rig;
        rig.Start(app);
        rig.Drain();
        EXPECT_EQ(ServerThreads(), 0) << c.name;
        EXPECT_TRUE(rig.events.Events().empty()) << c.name;
        // The text matches the messages of both RestController and HttpController. Finding none
        // shows that a server switched off by its settings is not treated as a failed start.
        EXPECT_TRUE(log.Containing(L"Controller: ").empty()) << c.name;
    }
}

TEST_F(WebControllers, RunOnlyTheAuxiliaryServerWhenRestIsDisabled)
{
    for (const bool tls : {true, false}) {
        Port rest, http;
        AppConfig app = web_test::WebConfig(rest.number, http.number, tls);
        app.RestServer.Enabled = false;
        WebRig rig;
        // With TLS on, the auxiliary server needs the files under certs/rest even though the REST
        // server itself is disabled. The plain round does not depend on them.
        ASSERT_TRUE(web_test::InstallCertificates(rig.temp.Path()));
        rig.Start(app);
        ASSERT_TRUE(rig.events.WaitFor(true, 1));
        const std::string scheme = tls ? "https" : "http";
        EXPECT_EQ(Curl(Url(scheme, "127.0.0.1", http.number, "/")).body, "Hello from Quillon!") << scheme;
        EXPECT_EQ(Curl(Url(scheme, "127.0.0.1", rest.number, "/api/version")).code, "000") << scheme;
        // The wait above returns at the first opening. Only after the queue is drained does a
        // count of one show that the REST server added no event of its own.
        rig.Drain();
        EXPECT_EQ(rig.events.Events().size(), 1u);
    }
}

TEST_F(WebControllers, MissingCertificateLeavesTheServiceRunningWithoutTheServers)
{
    core_test::ProcessLog log;
    Port rest, http;
    WebRig rig;
    ASSERT_TRUE(web_test::InstallCertificates(rig.temp.Path()));
    // Only server.pem is taken away and the other files stay, so the log must name this one as the
    // reason.
    std::filesystem::remove(rig.temp.Path() / "certs" / "rest" / "server.pem");
    rig.Start(web_test::WebConfig(rest.number, http.number, true));
    rig.Drain();
    const std::wstring missing = L"SSL cert file does not exist: " + rig.temp.Wide("certs/rest/server.pem") +
                                 L"; make one with: (umask 077; openssl req -x509 ";
    // Once per server, although the chain and the key share the file.
    EXPECT_EQ(log.Containing(missing).size(), 2u);
    // Each controller reports its own failure once, in addition to the line about the missing
    // file. The two together let a reader of the log see both the cause and the effect.
    for (const wchar_t* controller :
         {L"RestController: the server is not started", L"HttpController: the server "
                                                        L"is not started"}) {
        const auto lines = log.Containing(controller);
        ASSERT_EQ(lines.size(), 1u) << controller;
        EXPECT_EQ(lines[0].level, 0);
    }
    EXPECT_EQ(ServerThreads(), 0);
    bool ran = false;
    // The call returns only after the brain thread has run the function, so capturing a local by
    // reference and reading it on the next line needs no further locking.
    rig.brain->DoVoidFuncSync([&] { ran = true; });
    EXPECT_TRUE(ran) << "the brain thread goes on";
    rig.brain->Stop();
}

TEST_F(WebControllers, DamagedTlsFileIsNamedWithTheWayToANewOneAndLeftAlone)
{
    // The cases cover a PEM block that breaks off, text that is no PEM at all and a file with no
    // content. The last one damages the DH parameters while the certificate stays good, so the
    // message must name the file that failed and not simply the certificate.
    const struct
    {
        const char* name;
        const char* file;
        std::string content;
    } cases[] = {
        {"certificate cut short", "server.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n"},
        {"certificate of no PEM", "server.pem", "not a certificate\n"},
        {"empty DH parameters", "dh4096.pem", ""},
    };
    for (const auto& c : cases) {
        core_test::ProcessLog log;
        Port rest;
        WebRig rig;
        ASSERT_TRUE(web_test::InstallCertificates(rig.temp.Path()));
        const std::filesystem::path damaged = rig.temp.Path() / "certs" / "rest" / c.file;
        file_fixtures::WriteFile(damaged, c.content);
        // Port 0 keeps the auxiliary server from starting. The damaged file is then reported by
        // the REST controller alone, and the checks below can count on a single line.
        rig.Start(web_test::WebConfig(rest.number, 0, true));
        rig.Drain();
        // The expected text stops at the opening bracket. What follows is the detailed reason,
        // which differs with the kind of damage and is left open here.
        const auto lines = log.Containing(L"RestController: the server is not started: cannot load " +
                                          rig.temp.Wide("certs/rest/" + std::string(c.file)) + L" (");
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0].level, 0) << c.name;
        EXPECT_NE(lines[0].text.find(L"); removing it lets make run make a new one (scripts/make-dev-certs)"),
                  std::wstring::npos)
            << c.name;
        EXPECT_EQ(ServerThreads(), 0) << c.name;
        EXPECT_EQ(file_fixtures::ReadFile(damaged), c.content) << c.name << ": the service wrote the file";
    }
}

TEST_F(WebControllers, EncryptedKeyOpensOnlyWithItsPassPhraseFile)
{
    const std::string phrase = "phrase-8c41";
    // The third case has the right phrase but mode 0644, whose read bits for group and others are
    // enough to have the file refused. The last case leaves the file out, so the default phrase is
    // tried and does not fit the key.
    const struct
    {
        const char* name;
        const char* passFile;  // null: no file
        mode_t mode;
        bool opens;
        const wchar_t* logged;
    } cases[] = {
        {"right phrase", "phrase-8c41\n", 0600, true, nullptr},
        {"wrong phrase", "phrase-0000\n", 0600, false, L"RestController: the server is not started"},
        {"readable by others", "phrase-8c41\n", 0644, false, L"server.pass is readable by group or others"},
        {"no file: the default phrase", nullptr, 0, false, L"RestController: the server is not started"},
    };
    for (const auto& c : cases) {
        core_test::ProcessLog log;
        Port rest;
        WebRig rig;
        ASSERT_TRUE(web_test::InstallCertificates(rig.temp.Path(), phrase));
        if (c.passFile)
            web_test::WriteSecret(rig.temp.Path() / "certs" / "rest" / "server.pass", c.passFile, c.mode);
        AppConfig app = web_test::WebConfig(rest.number, 0, true);
        rig.Start(app);
        rig.Drain();
        // A refused key must leave no thread and no event, not even one for a failed opening, and
        // exactly one log line with the reason.
        if (c.opens) {
            ASSERT_TRUE(rig.events.WaitFor(true, 1)) << c.name;
            EXPECT_EQ(Curl(Url("https", "127.0.0.1", rest.number, "/api/version")).body, "3.2.1") << c.name;
        } else {
            EXPECT_EQ(ServerThreads(), 0) << c.name;
            EXPECT_TRUE(rig.events.Events().empty()) << c.name;
            EXPECT_EQ(log.Containing(c.logged).size(), 1u) << c.name;
        }
        // The right and the wrong phrase share this beginning, so one search covers both, in the
        // cases that open as well as in those that fail.
        EXPECT_TRUE(log.Containing(L"phrase-").empty()) << c.name << ": a pass phrase reached the log";
    }
}

TEST_F(WebControllers, ReportEveryOpeningAndFailedAttemptToTheBrain)
{
    // With hold set, a socket already listens on the REST port, so the server's own attempt to
    // open it fails. The auxiliary port is reserved but free to listen on.
    Port taken(true), http;
    WebRig rig;
    rig.Start(web_test::WebConfig(taken.number, http.number, false));
    // The two servers may report in either order, so each result is waited for separately.
    ASSERT_TRUE(rig.events.WaitFor(false, 1));
    ASSERT_TRUE(rig.events.WaitFor(true, 1));
    rig.Drain();
    const std::vector<std::pair<std::wstring, bool>> expected{{L"127.0.0.1", false}, {L"127.0.0.1", true}};
    auto events = rig.events.Events();
    // Sorting by the flag puts the failure (false) before the success (true). With one event of
    // each kind this fixes the order completely, and an additional event would break the
    // comparison.
    std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    EXPECT_EQ(events, expected);
}

TEST_F(WebControllers, DestroyedControllerStopsItsServer)
{
    Port rest;
    WebRig rig;
    // The brain runs without controllers of its own. The test owns the controller instead and can
    // destroy it while the brain is still running.
    rig.Start(web_test::WebConfig(rest.number, 0, false), false);
    auto controller = std::make_unique<quillon::RestController>(*rig.brain, rig.temp.Wide());
    // The controller is started on the brain thread, as it would be by the brain itself. EXPECT is
    // used because an ASSERT would leave only the lambda.
    rig.brain->DoVoidFuncSync([&] { EXPECT_TRUE(controller->Start().IsOk()); });
    ASSERT_TRUE(rig.events.WaitFor(true, 1));
    EXPECT_EQ(Curl(Url("http", "127.0.0.1", rest.number, "/api/version")).body, "3.2.1");
    // Nothing calls Stop first, so the destructor alone has to end the server and its threads
    // before it returns.
    controller.reset();
    EXPECT_EQ(ServerThreads(), 0);
}

// Listeners off loopback, in a network namespace of the test's own where 192.0.2.1 sits on lo.
TEST_F(WebControllers, ListenersOffLoopbackRequireTheAccessToken)
{
    QUILLON_IN_NETWORK_NAMESPACE();
    ASSERT_EQ(netns_test::Shell("ip link set lo up && ip addr add 192.0.2.1/24 dev lo"), 0);
    const std::string token = "tok-5f1e9a27b3";
    auto debugLog = Environment()->DebugLog();
    debugLog->SetLogLevel(5);

    // Without a usable token file the outside listener stays closed and says why.
    const struct
    {
        const char* content;  // null: no file
        mode_t mode;
        const wchar_t* reason;
    } refusals[] = {
        {nullptr, 0, L"does not exist"},
        {"tok-5f1e9a27b3\n", 0640, L"is readable by group or others"},
        {"\n", 0600, L"holds no token"},
    };
    for (const auto& c : refusals) {
        core_test::ProcessLog log;
        Port rest, http;
        AppConfig app = web_test::WebConfig(rest.number, http.number, false);
        app.RestServer.Addresses = {L"127.0.0.1", L"192.0.2.1"};
        WebRig rig;
        if (c.content)
            web_test::WriteSecret(rig.temp.Path() / "certs" / "rest" / "access_token", c.content, c.mode);
        rig.Start(app);
        // The two openings are the REST server and the auxiliary server on loopback. The total
        // after Drain is still two, so the refused address is not reported as a failed attempt
        // either; only the log tells of it.
        ASSERT_TRUE(rig.events.WaitFor(true, 2)) << c.reason;
        rig.Drain();
        EXPECT_EQ(rig.events.Events().size(), 2u) << c.reason << ": the loopback listeners only";
        const auto lines = log.Containing(L"RestController: the listener at 192.0.2.1:" +
                                          std::to_wstring(rest.number) + L" is not opened");
        ASSERT_EQ(lines.size(), 1u) << c.reason;
        EXPECT_EQ(lines[0].level, 0);
        EXPECT_NE(lines[0].text.find(c.reason), std::wstring::npos) << c.reason;
        // The refusal closes this one address. The same server goes on answering on loopback,
        // without a token.
        EXPECT_EQ(Curl(Url("http", "192.0.2.1", rest.number, "/api/version")).code, "000") << c.reason;
        EXPECT_EQ(Curl(Url("http", "127.0.0.1", rest.number, "/api/version")).code, "200") << c.reason;
    }

    // With it, both servers let through only requests that carry it.
    core_test::ProcessLog log;
    // Requests are logged from here on. Without that, the search for the token at the end would
    // pass on a log that had never seen a request.
    debugLog->SetLogEnabled(L"RestRouter", true);
    debugLog->SetLogEnabled(L"HttpRouter", true);
    Port rest, http;
    AppConfig app = web_test::WebConfig(rest.number, http.number, false);
    app.RestServer.Addresses = {L"127.0.0.1", L"192.0.2.1"};
    app.HttpServer.Addresses = {L"0.0.0.0"};
    WebRig rig;
    // The file ends in a line end that is not part of the token: the requests below send it
    // without one and are let in.
    web_test::WriteSecret(rig.temp.Path() / "certs" / "rest" / "access_token", token + "\n");
    rig.Start(app);
    // Two REST addresses and one wildcard address make three openings.
    ASSERT_TRUE(rig.events.WaitFor(true, 3));
    const std::string version = Url("http", "192.0.2.1", rest.number, "/api/version");
    const std::string hello = Url("http", "192.0.2.1", http.number, "/");
    for (const std::string& url : {version, hello}) {
        // The headers are none, a wrong token, and the right token under the wrong scheme. The
        // last shows that the value alone is not enough. Each header ends in a space that
        // separates it from the URL.
        for (const std::string& header :
             {std::string(), std::string("-H 'Authorization: Bearer tok-0000000000' "),
              std::string("-H 'Authorization: Basic " + token + "' ")}) {
            const auto refused = Curl(header + url);
            EXPECT_EQ(refused.code, "401") << header << url;
            EXPECT_NE(refused.head.find("WWW-Authenticate: Bearer"), std::string::npos) << header << url;
            // A position of 0 means that the body begins with this JSON field, so the refusal has
            // a machine-readable body and not a bare status.
            EXPECT_EQ(refused.body.find(R"({"Detail":)"), 0u) << refused.body;
            EXPECT_NE(refused.body.find(R"("Status":401)"), std::string::npos) << refused.body;
        }
    }
    const std::string bearer = "-H 'Authorization: Bearer " + token + "' ";
    EXPECT_EQ(Curl(bearer + version).body, "3.2.1");
    EXPECT_EQ(Curl(bearer + hello).body, "Hello from Quillon!");
    EXPECT_EQ(Curl(Url("http", "127.0.0.1", rest.number, "/api/version")).body, "3.2.1")
        << "loopback needs none";
    // The listener's own address decides, not the client's: this request arrives over loopback but
    // at a listener bound to the wildcard address, so it still needs the token.
    EXPECT_EQ(Curl(Url("http", "127.0.0.1", http.number, "/")).code, "401") << "0.0.0.0 is not loopback";
    EXPECT_FALSE(log.Containing(L"REPLY ").empty()) << "request logging is on";
    // The token was sent in accepted Bearer requests and in refused Basic ones, so the search
    // covers both. Widening it character by character is enough because it is plain ASCII.
    EXPECT_TRUE(log.Containing(std::wstring(token.begin(), token.end())).empty())
        << "the token reached the log";
}

TEST(HttpRouter, GreetsOnRootAndAnswersEverythingElseWith404)
{
    core_test::BrainRig rig;
    quillon::HttpService service(*rig.brain);
    quillon::HttpRouter router(service, false);
    // The query is left out when the path is matched, so "/?x=1" is still the root. HEAD is not
    // answered as a GET without a body but gets 404 like other methods.
    const struct
    {
        HttpMethod method;
        const char* target;
        const char* status;
        const char* body;
    } cases[] = {
        {HttpMethod::Get, "/", "HTTP/1.1 200 OK", "Hello from Quillon!"},
        {HttpMethod::Get, "/?x=1", "HTTP/1.1 200 OK", "Hello from Quillon!"},
        {HttpMethod::Get, "/index.html", "HTTP/1.1 404 Not Found", ""},
        {HttpMethod::Post, "/", "HTTP/1.1 404 Not Found", ""},
        {HttpMethod::Head, "/", "HTTP/1.1 404 Not Found", ""},
    };
    for (const auto& c : cases) {
        web_test::Exchange exchange(c.method, c.target);
        // The router is called directly with a made-up request, and the reply is read back from
        // the exchange. No brain start, port or curl is involved.
        router(exchange.request);
        const auto reply = exchange.Reply();
        EXPECT_EQ(reply.statusLine, c.status) << c.target;
        EXPECT_EQ(reply.body, c.body) << c.target;
    }
}

TEST(HttpRouter, ReportsPostBodies)
{
    core_test::BrainRig rig;
    quillon::HttpService service(*rig.brain);
    const quillon::HttpRouter router(service, false);
    // The replies share this beginning. The field count of 2 holds because each request carries
    // Host and exactly one further header.
    const std::string head = "POST request to '/form?x=1'\nHTTP-fields (2):\nHost: h\n";
    // In the form case %C3%BC becomes the two UTF-8 bytes C3 BC and the plus sign a space, so
    // "J%C3%BCrgen+K" is reported as one decoded value. The other cases cover a missing and an
    // unsupported Content-Type, which are still answered with 200.
    const struct
    {
        const char* contentType;  // null: none
        const char* body;
        std::string expectedTail;
    } cases[] = {
        {"application/x-www-form-urlencoded", "name=J%C3%BCrgen+K&age=42",
         "Content-Type: application/x-www-form-urlencoded\n\nDATA FROM BODY:\n'name' => 'J\xC3\xBCrgen "
         "K'\n'age' => "
         "'42'\n"},
        {nullptr, "a=1", "X-Other: y\n\nUNABLE TO HANDLE BODY!\ncontent-type header is not found\n"},
        {"text/plain; charset=utf-8", "hi",
         "Content-Type: text/plain; charset=utf-8\n\nUNSUPPORTED Content-Type:\n\n"
         "type=text, subtype=plain\n"},
    };
    for (const auto& c : cases) {
        // When there is no Content-Type, X-Other takes its place to keep the number of fields at
        // two.
        web_test::Exchange exchange(HttpMethod::Post, "/form?x=1", c.body,
                                    {{"Host", "h"},
                                     c.contentType
                                         ? std::pair{std::string("Content-Type"), std::string(c.contentType)}
                                         : std::pair{std::string("X-Other"), std::string("y")}});
        // The handler is called by name, because the router itself answers a POST with 404.
        router.handle_post_body(exchange.request);
        const auto reply = exchange.Reply();
        EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(reply.body, head + c.expectedTail);
        EXPECT_NE(reply.head.find("\r\nServer: Quillon HTTP server\r\nDate: "), std::string::npos)
            << reply.head;
        // The reply is plain text whatever type the request had. The search starts at GMT to pin
        // the header's place right after Date without depending on the time.
        EXPECT_NE(reply.head.find(" GMT\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    }

    // A Content-Type that does not parse gets RESTinio's account of where it broke.
    web_test::Exchange broken(HttpMethod::Post, "/form?x=1", "a=1",
                              {{"Host", "h"}, {"Content-Type", "text/"}});
    router.handle_post_body(broken.request);
    const std::string body = broken.Reply().body;
    const std::string prefix = head + "Content-Type: text/\n\nERROR PARSING Content-Type:\n";
    EXPECT_EQ(body.substr(0, prefix.size()), prefix);
    // The parser's wording is left open. At least two characters must follow the prefix, so a lone
    // line end does not pass for an explanation.
    EXPECT_GT(body.size(), prefix.size() + 1);
}

}  // namespace
