// tests/web/program_stored_checks_test.cpp
// The service program, driven with curl, stores no driver that could not start: an address no socket
// could take and codec parameters the codec would refuse are 422 naming the member, a listen place
// another driver binds is 409 however its address is spelt, and the good settings beside them pass. A
// change the disk does not take in time is answered 503 and undone, so what the answer says is what a GET
// shows. What the check repairs is what is stored and runs at once, and a name the resolver keeps holds
// neither another change nor the start. Each test runs in a network namespace of its own, so the fixed ports meet no other run.
#include "service/service_test_support.h"
#include "support/netns_support.h"
#include "support/silent_name_server.h"
#include "web/controller_test_support.h"
#include "web/test_port.h"
#include "web/web_test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace {

using service_test::ProgramFolder;
using service_test::ProgramRun;
using web_test::CurlReply;
using web_test::ErrorBody;

constexpr uint16_t kChecksRestPort = 9992;
constexpr char kChecksRestOpened[] = "RestListener opened at http://127.0.0.1:9992";
constexpr char kTourG726[] =
    R"({"Bitrate":"24Kbit_s","Packing":"Right","Encoding":"Linear","FrameSizeSamples":144})";

// Plain HTTP REST on the fixed port, no auxiliary server, no stored driver.
const ProgramFolder& SeedChecksRest(const ProgramFolder& folder)
{
    service_test::Seed(
        folder.Path(), L"AppConfig", L"AppConfig",
        R"({"Id":"QUILLON#0000D0D2","PeakAndSilenceAnalyzer":{},"RestServer":{"Addresses":["127.0.0.1"],"Enabled":true,"Port":)" +
            std::to_string(kChecksRestPort) +
            R"(,"TLSEnabled":false},"HttpServer":{"Addresses":[],"Enabled":false}})");
    return folder;
}

// curl against the program's REST API; the body goes through a file, so that no shell quoting bends it.
class RestCurl
{
public:
    explicit RestCurl(std::filesystem::path folder) : _body(std::move(folder) / "curl-body.json") {}

    CurlReply operator()(const std::string& method, const std::string& path,
                         const std::string& body = {}) const
    {
        // Longer than the 10 s a change waits for the disk.
        std::string arguments = "--max-time 20 -X " + method +
                                " 'http://127.0.0.1:" + std::to_string(kChecksRestPort) + path + "'";
        if (!body.empty()) {
            file_fixtures::WriteFile(_body, body);
            arguments += " --data-binary @" + _body.string();
        }
        return web_test::Curl(arguments);
    }

private:
    std::filesystem::path _body;
};

// Runs the program and calls body once REST listens; stops it with SIGTERM after.
ProgramRun RunChecksProgram(const ProgramFolder& folder, const std::function<void(const RestCurl&)>& body,
                            std::chrono::seconds limit = std::chrono::seconds(20))
{
    const RestCurl curl(folder.Path());
    return folder.Run(
        {"-v"},
        [&](pid_t pid, const std::string& line) {
            if (line.find(kChecksRestOpened) == std::string::npos) {
                return;
            }
            body(curl);
            kill(pid, SIGTERM);
        },
        limit);
}

// An RTP proxy speaking the tour's G.726; `remote` holds the "Remote" members other than those below.
std::string Proxy(const std::string& id, const std::string& listen, uint16_t port,
                  const std::string& params = kTourG726, const std::string& more = "")
{
    return R"({"Type":"RtpProxy","DriverId":")" + id +
           R"(","AudioFrameLength":1,"Format":{"CodecType":"PCM32Float","SampleFreq":8000,"NumChans":1},)"
           R"("Remote":{"RemoteCodec":"G726","PayloadType":97,"RemoteRtpDelay":400,"RemoteRtpDelayMax":800,)"
           R"("RemoteCodecParams":)" +
           params + R"(,"ListenRtpAddress":")" + listen + R"(","ListenRtpPort":)" + std::to_string(port) +
           R"(,"RemoteRtpAddress":"127.0.0.1","RemoteRtpPort":9)" + more + "}}";
}

// A server link with its own address and server A's first address.
std::string Link(const std::string& id, const std::string& self, const std::string& serverA)
{
    return R"({"Type":"Velorum","DriverId":")" + id +
           R"(","AudioFrameLength":1,"Format":{"CodecType":"PCM32Float","SampleFreq":8000,"NumChans":1},)"
           R"("ServerConnectionInfo":{"SelfIpAddr1":")" +
           self + R"(","SelfRtpPort":17000,"ServerIpAddrA1":")" + serverA +
           R"(","ServerTcpPortA":15352,"ServerSecureTcpA":false}})";
}

TEST(ProgramStoredChecks, AddressesAndCodecParametersNoDriverCouldStartWithAre422NamingTheMember)
{
    // "abc" is known not to exist, whatever this machine's name servers would say of it.
    QUILLON_WITH_RESOLVER(netns_test::Resolver::HostsFileOnly);
    if (!wave_test::HasTool("curl")) {
        GTEST_SKIP() << "curl is not installed";
    }
    const ProgramFolder folder;
    const ProgramRun run = RunChecksProgram(SeedChecksRest(folder), [&](const RestCurl& curl) {
        const auto params = [](const std::string& members) { return "{" + members + "}"; };
        const struct
        {
            std::string body;
            std::string detail;  // empty: 200; else what the 422's "Detail" holds
        } cases[] = {
            {Proxy("bad", "999.1.1.1", 50101),
             R"(\"Remote.ListenRtpAddress\": \"999.1.1.1\" is not an IPv4 address (four numbers from 0 to 255, )"
             R"(such as 192.0.2.1))"},
            {Proxy("bad", "256.0.0.1", 50101),
             R"(\"Remote.ListenRtpAddress\": \"256.0.0.1\" is not an IPv4)"},
            {Proxy("bad", " 127.0.0.1", 50101),
             R"(\"Remote.ListenRtpAddress\": \" 127.0.0.1\" holds a blank or a control character: it is no )"
             R"(address or host name)"},
            {Proxy("bad", "abc", 50101),
             R"(\"Remote.ListenRtpAddress\": \"abc\" does not resolve to an IPv4 address: )"},
            {Proxy("bad", "::1", 50101),
             R"(\"Remote.ListenRtpAddress\": \"::1\" is an IPv6 address: the drivers speak IPv4 only)"},
            {Proxy("bad", "127.0.0.1", 50101, kTourG726, R"(,"ListenRtpAddress2":"1.2.3.4.5")"),
             R"(\"Remote.ListenRtpAddress2\": \"1.2.3.4.5\" is not an IPv4 address)"},
            {Proxy("bad", "127.0.0.1", 50101, kTourG726, R"(,"RemoteRtpAddress2":"::1")"),
             R"(\"Remote.RemoteRtpAddress2\": \"::1\" is an IPv6 address)"},
            {Link("bad", "::1", "127.0.0.1"), R"(\"ServerConnectionInfo.SelfIpAddr1\": \"::1\" is an IPv6)"},
            {Link("bad", "127.0.0.1", "999.1.1.1"),
             R"(\"ServerConnectionInfo.ServerIpAddrA1\": \"999.1.1.1\" is not an IPv4 address)"},
            {Proxy("bad", "127.0.0.1", 50101, "{}"),
             R"(\"Remote.RemoteCodecParams.FrameSizeSamples\": 0 samples (or none given) is no G.726 frame)"},
            {Proxy(
                 "bad", "127.0.0.1", 50101,
                 params(R"("Bitrate":"bogus","Packing":"Right","Encoding":"Linear","FrameSizeSamples":144)")),
             R"(\"Remote.RemoteCodecParams.Bitrate\": \"bogus\" is not a G.726 bit rate; the rates are )"
             R"(16Kbit_s, 24Kbit_s, 32Kbit_s and 40Kbit_s)"},
            {Proxy(
                 "bad", "127.0.0.1", 50101,
                 params(
                     R"("Bitrate":"24Kbit_s","Packing":"Right","Encoding":"Bogus","FrameSizeSamples":144)")),
             R"(\"Remote.RemoteCodecParams.Encoding\": \"Bogus\" is not a sample coding; the codings are )"
             R"(Linear, Ulaw and Alow)"},
            {Proxy("bad", "127.0.0.1", 50101, params(R"("Bitrate":"24Kbit_s","Encoding":"Linear")")),
             R"(\"Remote.RemoteCodecParams.FrameSizeSamples\": 0 samples)"},
            {Proxy("bad", "127.0.0.1", 50101,
                   params(R"("Bitrate":"24Kbit_s","Encoding":"Linear","FrameSizeSamples":0)")),
             R"(\"Remote.RemoteCodecParams.FrameSizeSamples\": 0 samples)"},
            // Good beside the bad: the tour's, the wildcard, names and spellings the sockets take, an
            // empty optional address, ffmpeg's G.726 (g726 at 40 kbit/s, 20 ms), a new server link's.
            {Proxy("tour", "127.0.0.1", 50102), ""},
            {Proxy("any", "0.0.0.0", 50103), ""},
            {Proxy("named", "localhost", 50104), ""},
            {Proxy("short", "127.1", 50105, kTourG726, R"(,"ListenRtpAddress2":"")"), ""},
            {Proxy(
                 "ffmpeg", "127.0.0.1", 50106,
                 params(
                     R"j("Bitrate":"40Kbit_s","Packing":"Left (MSB)","Encoding":"Linear","FrameSizeSamples":160)j")),
             ""},
            {Link("link", "127.0.0.1", "127.0.0.1"), ""},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.body);
            const CurlReply reply = curl("POST", "/api/driver", c.body);
            if (c.detail.empty()) {
                EXPECT_EQ(reply.code, "200") << reply.body;
                continue;
            }
            EXPECT_EQ(reply.code, "422");
            EXPECT_EQ(reply.body.rfind(R"({"Detail":")" + c.detail, 0), 0u) << reply.body;
            EXPECT_NE(reply.body.find(R"("Status":422,"Title":"Cannot create driver"})"), std::string::npos);
            EXPECT_EQ(curl("GET", "/api/driver/bad").code, "404");
        }
        // The same refusals for a change; a GET's body sent back is taken as it is.
        EXPECT_EQ(curl("PUT", "/api/driver/tour", Proxy("tour", "::1", 50102)).code, "422");
        const CurlReply stored = curl("GET", "/api/driver/tour");
        ASSERT_EQ(stored.code, "200");
        EXPECT_EQ(curl("PUT", "/api/driver/tour", stored.body).code, "200");
        EXPECT_EQ(curl("GET", "/api/driver/tour").body, stored.body);
        // Every good driver runs: its port is held.
        for (const uint16_t port : {50102, 50103, 50104, 50105, 50106}) {
            EXPECT_TRUE(web_test::UdpPortHeld(port)) << port;
        }
    });
    EXPECT_TRUE(service_test::ExitedWith(run, 0)) << run.out;
    EXPECT_EQ(run.out.find("is not started"), std::string::npos) << run.out;
    const auto files = service_test::StoredFiles(folder.Path());
    EXPECT_EQ(files.count(service_test::StoredFileName(L"DriverConfig", L"bad")), 0u);
}

// A server named by a host name the resolver cannot answer for now (no name server reached, as while the
// network comes up) is a good server link: stored, and started, its links looking the name up as they
// try to connect.
TEST(ProgramStoredChecks, AServerNameWithoutAnAnswerFromTheResolverIsStoredAndStarted)
{
    QUILLON_WITH_RESOLVER(netns_test::Resolver::NameServerOutOfReach);
    if (!wave_test::HasTool("curl")) {
        GTEST_SKIP() << "curl is not installed";
    }
    const ProgramFolder folder;
    const ProgramRun run = RunChecksProgram(SeedChecksRest(folder), [&](const RestCurl& curl) {
        const CurlReply reply = curl("POST", "/api/driver", Link("link", "127.0.0.1", "servera.example"));
        EXPECT_EQ(reply.code, "200") << reply.body;
        EXPECT_EQ(curl("GET", "/api/driver/link/state").code, "200");
    });
    EXPECT_TRUE(service_test::ExitedWith(run, 0)) << run.out;
    EXPECT_EQ(run.out.find("is not started"), std::string::npos) << run.out;
    const auto files = service_test::StoredFiles(folder.Path());
    EXPECT_EQ(files.count(service_test::StoredFileName(L"DriverConfig", L"link")), 1u);
}

TEST(ProgramStoredChecks, AListenPlaceSpeltOtherwiseIs409NamingTheHolder)
{
    QUILLON_IN_NETWORK_NAMESPACE();
    ASSERT_EQ(netns_test::Shell("ip link set lo up"), 0);
    if (!wave_test::HasTool("curl")) {
        GTEST_SKIP() << "curl is not installed";
    }
    const ProgramFolder folder;
    const ProgramRun run = RunChecksProgram(SeedChecksRest(folder), [&](const RestCurl& curl) {
        ASSERT_EQ(curl("POST", "/api/driver", Proxy("in", "127.0.0.1", 50002)).code, "200");
        ASSERT_EQ(curl("POST", "/api/driver", Proxy("wide", "0.0.0.0", 50010)).code, "200");
        ASSERT_EQ(curl("POST", "/api/driver", Proxy("named", "localhost", 50020)).code, "200");
        const std::string in = R"(Driver \"in\" already listens on 127.0.0.1:50002)";
        const struct
        {
            const char* method;
            const char* id;
            const char* address;
            uint16_t port;
            std::string detail;  // empty: 200
        } cases[] = {
            {"POST", "dup", "127.1", 50002, in},
            {"POST", "dup", "localhost", 50002, in},
            {"POST", "dup", "2130706433", 50002, in},
            {"POST", "dup", "localhost", 50010, R"(Driver \"wide\" already listens on 0.0.0.0:50010)"},
            {"POST", "dup", "127.0.0.1", 50020,
             R"(Driver \"named\" already listens on localhost:50020 (127.0.0.1))"},
            {"PUT", "wide", "127.1", 50002, in},
            // Another address or port is free, and a driver keeps its own place however it spells it.
            {"POST", "other", "127.0.0.2", 50002, ""},
            {"PUT", "in", "2130706433", 50002, ""},
            {"PUT", "named", "127.0.0.1", 50020, ""},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.method) + " " + c.id + " " + c.address + ":" + std::to_string(c.port));
            const std::string path =
                std::string(c.method) == "POST" ? "/api/driver" : "/api/driver/" + std::string(c.id);
            const CurlReply reply = curl(c.method, path, Proxy(c.id, c.address, c.port));
            if (c.detail.empty()) {
                EXPECT_EQ(reply.code, "200") << reply.body;
                continue;
            }
            EXPECT_EQ(reply.code, "409");
            const std::string title =
                std::string(c.method) == "POST" ? "Cannot create driver" : "Cannot change driver";
            EXPECT_EQ(reply.body, ErrorBody(409, title, c.detail));
        }
        EXPECT_EQ(curl("GET", "/api/driver/dup").code, "404");
        EXPECT_NE(curl("GET", "/api/driver/wide").body.find(R"("ListenRtpAddress":"0.0.0.0")"),
                  std::string::npos);
    });
    EXPECT_TRUE(service_test::ExitedWith(run, 0)) << run.out;
    // No driver lost its port to another.
    EXPECT_EQ(run.out.find("Address already in use"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("is not started"), std::string::npos) << run.out;
}

// An RTP proxy speaking G.726 at 24 kbit/s with the format and codec parameters as given ("" leaves the
// parameters out).
std::string G726Proxy(const std::string& id, uint16_t port, const std::string& format,
                      const std::string& params)
{
    return R"({"Type":"RtpProxy","DriverId":")" + id + R"(","AudioFrameLength":1,"Format":)" + format +
           R"(,"Remote":{"RemoteCodec":"G726","PayloadType":97,"RemoteRtpDelay":400,"RemoteRtpDelayMax":800,)" +
           (params.empty() ? "" : R"("RemoteCodecParams":)" + params + ",") +
           R"("ListenRtpAddress":"127.0.0.1","ListenRtpPort":)" + std::to_string(port) +
           R"(,"RemoteRtpAddress":"127.0.0.1","RemoteRtpPort":9}})";
}

// Milliseconds until the UDP port of 127.0.0.1 is held, -1 when it is not within the limit.
long MillisecondsUntilHeld(uint16_t port, std::chrono::milliseconds limit)
{
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const auto waited = std::chrono::steady_clock::now() - start;
        if (web_test::UdpPortHeld(port)) {
            return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
        }
        if (waited > limit) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

long MillisecondsSince(std::chrono::steady_clock::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count());
}

// What the check repairs is what is stored, started and answered: each of these proxies gets its socket at
// once, and the record a GET shows runs at 8000 Hz with one channel and G.726 parameters.
TEST(ProgramStoredChecks, G726ProxiesTheCheckRepairsRunAtOnceAsStored)
{
    QUILLON_IN_NETWORK_NAMESPACE();
    ASSERT_EQ(netns_test::Shell("ip link set lo up"), 0);
    if (!wave_test::HasTool("curl")) {
        GTEST_SKIP() << "curl is not installed";
    }
    const ProgramFolder folder;
    const ProgramRun run = RunChecksProgram(SeedChecksRest(folder), [&](const RestCurl& curl) {
        const struct
        {
            const char* id;
            uint16_t port;
            std::string format;
            std::string params;
        } cases[] = {
            {"correct", 50201, R"({"CodecType":"PCM32Float","SampleFreq":8000,"NumChans":1})", kTourG726},
            {"noparams", 50202, R"({"CodecType":"PCM32Float","SampleFreq":8000,"NumChans":1})", ""},
            {"nochannels", 50203, R"({"CodecType":"PCM32Float","SampleFreq":8000})", kTourG726},
            {"norate", 50204, R"({"CodecType":"PCM32Float","NumChans":1})", kTourG726},
            {"stereo48k", 50205, R"({"CodecType":"PCM32Float","SampleFreq":48000,"NumChans":2})", kTourG726},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.id);
            const CurlReply reply = curl("POST", "/api/driver", G726Proxy(c.id, c.port, c.format, c.params));
            const long bound = MillisecondsUntilHeld(c.port, std::chrono::seconds(3));
            ASSERT_EQ(reply.code, "200") << reply.body;
            EXPECT_GE(bound, 0) << "port " << c.port << " not held within 3 s of the 200";
            const CurlReply stored = curl("GET", std::string("/api/driver/") + c.id);
            EXPECT_EQ(stored.body, reply.body);
            const size_t format = stored.body.find(R"("Format":)");
            const size_t remote = stored.body.find(R"("RemoteCodecParams":)");
            ASSERT_NE(format, std::string::npos);
            ASSERT_NE(remote, std::string::npos) << stored.body;
            std::printf("%-10s bound %ld ms after its 200; stored %s, %s\n", c.id, bound,
                        stored.body.substr(format, stored.body.find('}', format) + 1 - format).c_str(),
                        stored.body.substr(remote, stored.body.find('}', remote) + 1 - remote).c_str());
            EXPECT_NE(
                stored.body.find(R"("Format":{"CodecType":"PCM32Float","NumChans":1,"SampleFreq":8000})"),
                std::string::npos)
                << stored.body;
        }
    });
    EXPECT_TRUE(service_test::ExitedWith(run, 0)) << run.out;
    EXPECT_EQ(run.out.find("is not started"), std::string::npos) << run.out;
}

// Two places of one driver, or of two drivers, that are one place are 409, names the resolver cannot answer
// for now compared by their text; the good pairs beside them are 200.
TEST(ProgramStoredChecks, PlacesThatAreOnePlaceAre409AlsoOnANameWithoutAnAnswer)
{
    QUILLON_WITH_RESOLVER(netns_test::Resolver::NameServerOutOfReach);
    if (!wave_test::HasTool("curl")) {
        GTEST_SKIP() << "curl is not installed";
    }
    const ProgramFolder folder;
    const ProgramRun run = RunChecksProgram(SeedChecksRest(folder), [&](const RestCurl& curl) {
        ASSERT_EQ(curl("POST", "/api/driver", Proxy("named", "down.example", 50301)).code, "200");
        const std::string second = R"(,"ListenRtpAddress2":)";
        const std::string twice = R"( already listens: the driver's second socket could never bind there)";
        const struct
        {
            std::string body;
            std::string detail;  // empty: 200
        } cases[] = {
            {Proxy("p1", "127.0.0.1", 50310, kTourG726, second + R"("127.0.0.1")"),
             R"(\"Remote.ListenRtpAddress2\": 127.0.0.1:50310 is where \"Remote.ListenRtpAddress\" )"
             R"((127.0.0.1:50310))" +
                 twice},
            {Proxy("p2", "127.0.0.1", 50311, kTourG726, second + R"("127.1")"),
             R"(\"Remote.ListenRtpAddress2\": 127.1:50311 (127.0.0.1) is where \"Remote.ListenRtpAddress\" )"
             R"((127.0.0.1:50311))" +
                 twice},
            {Proxy("p3", "0.0.0.0", 50312, kTourG726, second + R"("localhost")"),
             R"(\"Remote.ListenRtpAddress2\": localhost:50312 (127.0.0.1) is where \"Remote.ListenRtpAddress\" )"
             R"((0.0.0.0:50312))" +
                 twice},
            {Proxy("p4", "down.example", 50313, kTourG726, second + R"("down.example")"),
             R"(\"Remote.ListenRtpAddress2\": down.example:50313 is where \"Remote.ListenRtpAddress\" )"
             R"((down.example:50313))" +
                 twice},
            {Link("l1", "127.0.0.1\",\"SelfIpAddr2\":\"127.1", "127.0.0.1"),
             R"(\"ServerConnectionInfo.SelfIpAddr2\": 127.1:17000 (127.0.0.1) is where )"
             R"(\"ServerConnectionInfo.SelfIpAddr1\" (127.0.0.1:17000))" +
                 twice},
            {Proxy("n1", "down.example", 50301), R"(Driver \"named\" already listens on down.example:50301)"},
            {Proxy("n2", "DOWN.example.", 50301),
             R"(Driver \"named\" already listens on down.example:50301)"},
            {Proxy("n3", "0.0.0.0", 50301), R"(Driver \"named\" already listens on down.example:50301)"},
            // Good beside the bad.
            {Proxy("g1", "127.0.0.1", 50320, kTourG726, second + R"("127.0.0.2")"), ""},
            {Proxy("g2", "127.0.0.1", 50321, kTourG726, second + R"("127.0.0.1","ListenRtpPort2":50322)"),
             ""},
            {Proxy("g3", "other.example", 50301), ""},
            {Proxy("g4", "down.example", 50302), ""},
            {Proxy("g5", "down.example", 50323, kTourG726, second + R"("other.example")"), ""},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.body);
            const CurlReply reply = curl("POST", "/api/driver", c.body);
            if (c.detail.empty()) {
                EXPECT_EQ(reply.code, "200") << reply.body;
                continue;
            }
            EXPECT_EQ(reply.code, "409");
            EXPECT_EQ(reply.body, ErrorBody(409, "Cannot create driver", c.detail));
        }
    });
    EXPECT_TRUE(service_test::ExitedWith(run, 0)) << run.out;
    EXPECT_EQ(run.out.find("Address already in use"), std::string::npos) << run.out;
}

// A change waits on no lookup but its own: while a request's name keeps the resolver (a name server that
// does not answer), a change of another driver is answered, and the lookup's request gets its verdict once
// the name server answers.
TEST(ProgramStoredChecks, AChangeWaitsOnNoOtherRequestsNameLookup)
{
    QUILLON_WITH_RESOLVER(netns_test::Resolver::NameServerSilent);
    if (!wave_test::HasTool("curl")) {
        GTEST_SKIP() << "curl is not installed";
    }
    netns_test::SilentNameServer server;
    ASSERT_TRUE(server.Ok()) << "the name server's port could not be bound";
    const ProgramFolder folder;
    const ProgramRun run = RunChecksProgram(
        SeedChecksRest(folder),
        [&](const RestCurl& curl) {
            const std::string generator =
                R"({"Type":"Generator","DriverId":"gen","AudioFrameLength":1,"Format":{"CodecType":"PCM32Float",)"
                R"("SampleFreq":8000,"NumChans":1}})";
            ASSERT_EQ(curl("POST", "/api/driver", generator).code, "200");
            ASSERT_EQ(curl("POST", "/api/driver", Proxy("near", "127.0.0.1", 50401)).code, "200");
            const RestCurl other(folder.Path() / "other");
            std::filesystem::create_directories(folder.Path() / "other");
            CurlReply named;
            std::thread waiting([&] {
                named = other(
                    "POST", "/api/driver",
                    Proxy("named", "127.0.0.1", 50402, kTourG726, R"(,"RemoteRtpAddress2":"peer.example")"));
            });
            const bool asked = server.WaitQuery("peer.example", std::chrono::seconds(10));
            EXPECT_TRUE(asked) << "the POST's lookup never reached the name server";
            if (asked) {
                auto start = std::chrono::steady_clock::now();
                EXPECT_EQ(curl("PUT", "/api/driver/gen", generator).code, "200");
                const long generatorPut = MillisecondsSince(start);
                start = std::chrono::steady_clock::now();
                EXPECT_EQ(curl("PUT", "/api/driver/near", Proxy("near", "127.0.0.1", 50403)).code, "200");
                const long proxyPut = MillisecondsSince(start);
                start = std::chrono::steady_clock::now();
                EXPECT_EQ(curl("GET", "/api/drivers").code, "200");
                const long list = MillisecondsSince(start);
                std::printf(
                    "while a lookup hangs: PUT of a generator %ld ms, PUT of an RTP proxy %ld ms, GET of "
                    "the list %ld ms\n",
                    generatorPut, proxyPut, list);
                // Far below the 30 s the resolver waits for the name server: none of them waited for it.
                EXPECT_LT(std::max({generatorPut, proxyPut, list}), 10000);
                EXPECT_TRUE(web_test::UdpPortHeld(50403));
            }
            // Still held: the answers above came while the lookup waited.
            EXPECT_EQ(server.Answer("peer.example", std::nullopt), 1u);
            waiting.join();
            EXPECT_EQ(named.code, "422");
            EXPECT_EQ(named.body.rfind(
                          R"({"Detail":"\"Remote.RemoteRtpAddress2\": \"peer.example\" does not resolve )"
                          R"(to an IPv4 address: )",
                          0),
                      0u)
                << named.body;
        },
        std::chrono::seconds(40));
    EXPECT_TRUE(service_test::ExitedWith(run, 0)) << run.out;
}

// A stored driver whose name the resolver keeps does not hold the start: REST answers while the lookup
// waits, a change of another RTP driver waits for the stored name a bounded time only, and the driver gets
// its socket once the name is answered.
TEST(ProgramStoredChecks, AStartWaitsOnNoNameLookup)
{
    QUILLON_WITH_RESOLVER(netns_test::Resolver::NameServerSilent);
    if (!wave_test::HasTool("curl")) {
        GTEST_SKIP() << "curl is not installed";
    }
    netns_test::SilentNameServer server;
    ASSERT_TRUE(server.Ok()) << "the name server's port could not be bound";
    const ProgramFolder folder;
    SeedChecksRest(folder);
    const std::string stored = Proxy("named", "peer.example", 50501);
    service_test::Seed(folder.Path(), L"DriverConfig", L"named", stored);
    const auto start = std::chrono::steady_clock::now();
    bool asked = false;
    const ProgramRun run = RunChecksProgram(
        folder,
        [&](const RestCurl& curl) {
            const long opened = MillisecondsSince(start);
            const CurlReply version = curl("GET", "/api/version");
            const long answered = MillisecondsSince(start);
            EXPECT_EQ(version.code, "200");
            // Far below the 30 s the resolver waits for the name server: the start did not wait for it.
            EXPECT_LT(answered, 10000);
            // The driver's own lookup: asked by now, or about to be, and not answered.
            asked = server.WaitQuery("peer.example", std::chrono::seconds(10));
            EXPECT_TRUE(asked) << "the stored driver's name was never looked up";
            // The first change of an RTP driver waits a second for the stored name; the next ones do not.
            auto since = std::chrono::steady_clock::now();
            EXPECT_EQ(curl("POST", "/api/driver", Proxy("other", "127.0.0.1", 50502)).code, "200");
            const long firstPost = MillisecondsSince(since);
            since = std::chrono::steady_clock::now();
            EXPECT_EQ(curl("POST", "/api/driver", Proxy("third", "127.0.0.1", 50503)).code, "200");
            const long secondPost = MillisecondsSince(since);
            since = std::chrono::steady_clock::now();
            EXPECT_EQ(curl("PUT", "/api/driver/other", Proxy("other", "127.0.0.1", 50504)).code, "200");
            const long put = MillisecondsSince(since);
            std::printf(
                "while a stored driver's lookup hangs: REST opened %ld ms and answered %ld ms after the "
                "start; POSTs of other RTP proxies took %ld ms and %ld ms, a PUT %ld ms\n",
                opened, answered, firstPost, secondPost, put);
            EXPECT_FALSE(web_test::UdpPortHeld(50501));
            in_addr loopback{};
            loopback.s_addr = htonl(INADDR_LOOPBACK);
            EXPECT_GE(server.Answer("peer.example", loopback), 1u);
            EXPECT_GE(MillisecondsUntilHeld(50501, std::chrono::seconds(5)), 0)
                << "the driver did not listen within 5 s of the answer";
            EXPECT_EQ(curl("POST", "/api/driver", Proxy("dup", "127.0.0.1", 50501)).body,
                      ErrorBody(409, "Cannot create driver",
                                R"(Driver \"named\" already listens on peer.example:50501 (127.0.0.1))"));
        },
        std::chrono::seconds(40));
    EXPECT_TRUE(service_test::ExitedWith(run, 0)) << run.out;
    EXPECT_EQ(run.out.find("is not started"), std::string::npos) << run.out;
}

// A storage file that is a named pipe holds the files' worker in its open until a reader comes: a disk
// that does not answer.
TEST(ProgramStoredChecks, AChangeTheDiskDoesNotTakeInTimeIs503AndUndone)
{
    QUILLON_IN_NETWORK_NAMESPACE();
    ASSERT_EQ(netns_test::Shell("ip link set lo up"), 0);
    if (!wave_test::HasTool("curl")) {
        GTEST_SKIP() << "curl is not installed";
    }
    const ProgramFolder folder;
    SeedChecksRest(folder);
    const std::filesystem::path stuck =
        folder.Path() / "storage" / service_test::StoredFileName(L"DriverConfig", L"late");
    const std::string late = Proxy("late", "127.0.0.1", 50030);
    const ProgramRun run = RunChecksProgram(
        folder,
        [&](const RestCurl& curl) {
            // Made once the program has read its storage, which would wait on the pipe too.
            ASSERT_EQ(mkfifo(stuck.c_str(), 0600), 0);
            const CurlReply reply = curl("POST", "/api/driver", late);
            EXPECT_EQ(reply.code, "503");
            EXPECT_EQ(reply.body, ErrorBody(503, "Cannot create driver",
                                            "The change was not written to disk in time and was undone"));
            // Right after the answer, the disk still holding on: no driver, and the engine runs none.
            EXPECT_EQ(curl("GET", "/api/driver/late").code, "404");
            EXPECT_FALSE(web_test::UdpPortHeld(50030));
            // The disk answers: the worker gets past the pipe and the undone change removes it.
            const int reader = open(stuck.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(reader, 0);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (std::filesystem::exists(stuck) && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            close(reader);
            EXPECT_FALSE(std::filesystem::exists(stuck)) << "the undone change was not written";
            // The same request again is carried out as any other.
            EXPECT_EQ(curl("POST", "/api/driver", late).code, "200");
            EXPECT_TRUE(web_test::UdpPortHeld(50030));
        },
        std::chrono::seconds(25));
    EXPECT_TRUE(service_test::ExitedWith(run, 0)) << run.out;
    const auto files = service_test::StoredFiles(folder.Path());
    const auto kept = files.find(service_test::StoredFileName(L"DriverConfig", L"late"));
    ASSERT_NE(kept, files.end());
    EXPECT_NE(kept->second.find(R"("ListenRtpPort":50030)"), std::string::npos) << kept->second;
}

}  // namespace
