// tests/web/program_durability_test.cpp
// The service program answers a change over REST only once it is kept: killed the moment the answer has
// arrived, it finds the change after a restart; on a full disk it answers 507, keeps what it answered
// before and nothing of what it refused, neither in the storage nor in the engine.
#include "service/service_test_support.h"
#include "support/netns_support.h"
#include "support/reserved_port.h"
#include "web/http_connection.h"
#include "web/test_port.h"
#include "web/web_test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using service_test::ProgramFolder;
using service_test::ProgramRun;
using web_test::HttpConnection;
using web_test::HttpReply;

constexpr char kListenerOpened[] = "RestListener opened at http://127.0.0.1:";

// Plain HTTP REST on the port, no auxiliary server.
void SeedRestConfig(const std::filesystem::path& root, uint16_t port)
{
    service_test::Seed(
        root, L"AppConfig", L"AppConfig",
        R"({"Id":"QUILLON#0000D0D0","PeakAndSilenceAnalyzer":{},"RestServer":{"Addresses":["127.0.0.1"],"Enabled":true,"Port":)" +
            std::to_string(port) + R"(,"TLSEnabled":false},"HttpServer":{"Addresses":[],"Enabled":false}})");
}

using web_test::Generator;

bool Holds(const HttpReply& reply, const std::string& nested)
{
    return reply.status == 200 && reply.body.find(R"("NestedId":")" + nested + '"') != std::string::npos;
}

bool KilledBy(const ProgramRun& run, int signal)
{
    return WIFSIGNALED(run.status) && WTERMSIG(run.status) == signal;
}

TEST(ProgramDurability, AChangeAnsweredIsThereAfterAKillTheMomentTheAnswerArrived)
{
    const ProgramFolder folder;
    const web_test::Port port;
    SeedRestConfig(folder.Path(), port.number);
    constexpr int kRounds = 4;
    for (int round = 0; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const ProgramRun run = folder.Run({"-v"}, [&](pid_t pid, const std::string& line) {
            if (line.find(kListenerOpened) == std::string::npos) {
                return;
            }
            HttpConnection http(port.number);
            // Every driver created so far, and the last change of the first one.
            for (int i = 0; i < round; ++i) {
                EXPECT_EQ(http.Request("GET", "/api/driver/p" + std::to_string(i)).status, 200) << i;
            }
            if (round > 0) {
                EXPECT_TRUE(Holds(http.Request("GET", "/api/driver/p0"), "v" + std::to_string(round - 1)));
            }
            if (round == kRounds) {
                kill(pid, SIGTERM);
                return;
            }
            // The kill follows a creation in even rounds and a change in odd ones.
            const std::string id = "p" + std::to_string(round);
            const std::string nested = "v" + std::to_string(round);
            const auto create = [&] {
                return http.Request("POST", "/api/driver", Generator(id, nested)).status;
            };
            const auto change = [&] {
                return round == 0 ? 200
                                  : http.Request("PUT", "/api/driver/p0", Generator("p0", nested)).status;
            };
            const bool killAfterCreate = round % 2 == 0;
            const int first = killAfterCreate ? change() : create();
            const int second = killAfterCreate ? create() : change();
            kill(pid, SIGKILL);
            EXPECT_EQ(first, 200);
            EXPECT_EQ(second, 200);
        });
        if (round < kRounds) {
            EXPECT_TRUE(KilledBy(run, SIGKILL)) << run.out;
        } else {
            EXPECT_TRUE(service_test::ExitedWith(run, 0)) << run.out;
        }
    }
}

// Fills the file system of the folder until it refuses another byte.
void Fill(const std::filesystem::path& file)
{
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, block.data(), 1) > 0) {
    }
    close(fd);
}

// An RTP proxy that listens on the port while the engine runs it.
std::string Proxy(const std::string& id, uint16_t listenPort)
{
    return R"({"Type":"RtpProxy","DriverId":")" + id +
           R"(","AudioFrameLength":1,"Format":{"CodecType":"PCM32Float","SampleFreq":8000,"NumChans":1},)"
           R"("Remote":{"RemoteCodec":"G726","PayloadType":97,"RemoteRtpDelay":400,"RemoteRtpDelayMax":800,)"
           R"("RemoteCodecParams":{"Bitrate":"24Kbit_s","Packing":"Right","Encoding":"Linear",)"
           R"("FrameSizeSamples":144},"ListenRtpAddress":"127.0.0.1","ListenRtpPort":)" +
           std::to_string(listenPort) + R"(,"RemoteRtpAddress":"127.0.0.1","RemoteRtpPort":9}})";
}

TEST(ProgramDurability, AChangeAFullDiskRefusesIsNeitherKeptNorRunAndTheSameChangeLaterIs)
{
    // A small file system of the test's own, which goes with it.
    QUILLON_IN_MOUNT_NAMESPACE();
    const ProgramFolder folder;
    const std::filesystem::path storage = folder.Path() / "storage";
    std::filesystem::create_directories(storage);
    if (mount("tmpfs", storage.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
        GTEST_SKIP() << "mounting a tmpfs is refused here (errno " << errno << ")";
    }
    const web_test::Port port;
    SeedRestConfig(folder.Path(), port.number);
    const std::filesystem::path filler = storage / "filler";
    const test_ports::ReservedPort rtp(test_ports::Protocol::Udp);
    const uint16_t rtpPort = rtp.number;
    const std::string proxy = Proxy("second", rtpPort);
    // More than the block its file holds: the change needs room the disk no longer has.
    const std::string large = Generator("first", std::string(6000, 'w'));

    ProgramRun run = folder.Run({"-v"}, [&](pid_t pid, const std::string& line) {
        if (line.find(kListenerOpened) == std::string::npos) {
            return;
        }
        HttpConnection http(port.number);
        EXPECT_EQ(http.Request("POST", "/api/driver", Generator("first", "v1")).status, 200);
        Fill(filler);
        const HttpReply full = http.Request("POST", "/api/driver", proxy);
        EXPECT_EQ(full.status, 507);
        EXPECT_EQ(full.body, R"({"Detail":"28: No space left on device","Status":507,)"
                             R"("Title":"Cannot create driver"})");
        EXPECT_EQ(http.Request("GET", "/api/driver/second").status, 404);
        EXPECT_FALSE(web_test::UdpPortHeld(rtpPort)) << "the engine runs the refused driver";
        const HttpReply changed = http.Request("PUT", "/api/driver/first", large);
        EXPECT_EQ(changed.status, 507);
        EXPECT_TRUE(Holds(http.Request("GET", "/api/driver/first"), "v1"));
        kill(pid, SIGKILL);
    });
    ASSERT_TRUE(KilledBy(run, SIGKILL)) << run.out;

    run = folder.Run({"-v"}, [&](pid_t pid, const std::string& line) {
        if (line.find(kListenerOpened) == std::string::npos) {
            return;
        }
        HttpConnection http(port.number);
        EXPECT_EQ(http.Request("GET", "/api/driver/second").status, 404);
        EXPECT_TRUE(Holds(http.Request("GET", "/api/driver/first"), "v1"));
        EXPECT_FALSE(web_test::UdpPortHeld(rtpPort));
        // Room again: the same requests are carried out, and kept through a kill right after.
        std::filesystem::remove(filler);
        EXPECT_EQ(http.Request("POST", "/api/driver", proxy).status, 200);
        EXPECT_TRUE(web_test::UdpPortHeld(rtpPort)) << "the engine does not run the driver";
        EXPECT_EQ(http.Request("PUT", "/api/driver/first", large).status, 200);
        kill(pid, SIGKILL);
    });
    ASSERT_TRUE(KilledBy(run, SIGKILL)) << run.out;

    run = folder.Run({"-v"}, [&](pid_t pid, const std::string& line) {
        if (line.find(kListenerOpened) == std::string::npos) {
            return;
        }
        HttpConnection http(port.number);
        EXPECT_EQ(http.Request("GET", "/api/driver/second").status, 200);
        EXPECT_TRUE(Holds(http.Request("GET", "/api/driver/first"), std::string(6000, 'w')));
        kill(pid, SIGTERM);
    });
    EXPECT_TRUE(service_test::ExitedWith(run, 0)) << run.out;
    umount(storage.c_str());
}

}  // namespace
