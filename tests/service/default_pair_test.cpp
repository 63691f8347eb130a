// The first start of the program with a service type and no driver stored: the default pair of drivers
// is stored and runs, and for "RtpProxy" its RTP stream works at the stored ports.
#include "common/json/json_value.h"
#include "service_test_support.h"
#include "support/reserved_port.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace service_test;
using namespace std::chrono_literals;

// A new "AppConfig" as the first start writes it, with the service type set and the web servers off (their
// ports belong to other tests running beside this one).
std::string Settings(const std::string& type)
{
    return R"({"AppServiceType":")" + type +
           R"(","AudioCycleTime":1,"AudioSampleRate":16000,"BurstThreadsCount":0,"Channels":16,)"
           R"("HttpServer":{"Addresses":["127.0.0.1"],"Enabled":false,"Port":8081},"Id":"QUILLON#0000ABCD",)"
           R"("ModuleVersion":2,"PeakAndSilenceAnalyzer":{"Enabled":false,"SignalActivationLevel":-45.0,)"
           R"("SignalDeactivationCount":3000,"SignalDeactivationLevel":-52.0},"ProcThreadsCount":0,)"
           R"("RestServer":{"Addresses":["127.0.0.1"],"Enabled":false,"Port":9992,"TLSEnabled":true}})";
}

struct StoredDriver
{
    std::string id;
    std::string type;
    std::string nestedId;
    JSON::Value value;
};

std::vector<StoredDriver> StoredDrivers(const stdfs::path& root)
{
    std::vector<StoredDriver> drivers;
    for (const auto& [name, content] : StoredFiles(root)) {
        JSON::Value json;
        if (!JSON::Value::Parse(content, json) || json[L"type"].GetString() != LR"("DriverConfig")") {
            continue;
        }
        const JSON::Value& value = json[L"value"];
        drivers.push_back({text::UTF16_UTF8(static_cast<const std::wstring&>(value[L"DriverId"])),
                           text::UTF16_UTF8(static_cast<const std::wstring&>(value[L"Type"])),
                           text::UTF16_UTF8(static_cast<const std::wstring&>(value[L"NestedId"])), value});
    }
    return drivers;
}

// A UDP socket on 127.0.0.1; fd stays -1 when the port is taken.
struct UdpPort
{
    explicit UdpPort(uint16_t port)
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~UdpPort()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
    // The payload type of the first RTP datagram within the time and the port it came from; 0 for none.
    std::pair<int, uint16_t> ReceiveRtp(std::chrono::milliseconds within) const
    {
        pollfd p{fd, POLLIN, 0};
        uint8_t packet[2048];
        sockaddr_in from{};
        socklen_t size = sizeof from;
        if (poll(&p, 1, static_cast<int>(within.count())) != 1) {
            return {0, 0};
        }
        const ssize_t n = recvfrom(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &size);
        if (n < 12 || (packet[0] >> 6) != 2) {
            return {0, 0};
        }
        return {packet[1] & 0x7F, ntohs(from.sin_port)};
    }
    int fd = -1;
};

bool HaveFfmpeg()
{
    return std::system("command -v ffmpeg >/dev/null 2>&1") == 0;
}

// Lines the run has shown, for a helper thread to wait on.
class Lines
{
public:
    void Add(const std::string& line)
    {
        std::lock_guard lock(_mutex);
        _text += line + "\n";
        _changed.notify_all();
    }
    bool WaitFor(const std::string& part, std::chrono::milliseconds within)
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, within, [&] { return _text.find(part) != std::string::npos; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::string _text;
};

struct Pair
{
    const char* type;
    size_t links;  // mixer links the pair's audio directions allow
};

class DefaultPair : public ::testing::TestWithParam<Pair>
{};

TEST_P(DefaultPair, FirstStartStoresAndRunsBothDrivers)
{
    const Pair& c = GetParam();
    const bool rtp = std::string(c.type) == "RtpProxy";
    // The default RTP proxy listens on 50001 and sends to 1234.
    std::optional<UdpPort> destination;
    if (rtp) {
        destination.emplace(1234);
        if (destination->fd < 0 || UdpPort(50001).fd < 0) {
            GTEST_SKIP() << "UDP port 1234 or 50001 on 127.0.0.1 is taken; the default RTP proxy needs both";
        }
    }
    const bool ffmpeg = rtp && HaveFfmpeg();

    const ProgramFolder folder;
    Seed(folder.Path(), L"AppConfig", L"AppConfig", Settings(c.type));
    // As a stopped service leaves it: the copy beside the file.
    WriteFile(folder.Path() / "storage" / "copy" / StoredFileName(L"AppConfig", L"AppConfig"),
              StoredForm(L"AppConfig", L"AppConfig", Settings(c.type)));
    Lines lines;
    std::atomic<size_t> linked{0};
    std::string links;  // the mixer's records of connected links
    std::thread peer;
    std::pair<int, uint16_t> received{0, 0};
    bool streamOk = false;
    const ProgramRun run = folder.Run({"-v"}, [&](pid_t pid, const std::string& line) {
        lines.Add(line);
        if (line.find("is successfully assigned as media source to") == std::string::npos) {
            return;
        }
        links += line + "\n";
        if (++linked != c.links) {
            return;
        }
        if (!rtp) {
            kill(pid, SIGTERM);
            return;
        }
        // Every link runs: the peer sends to the stored listen port while the test takes what arrives at
        // the stored destination.
        peer = std::thread([&, pid] {
            if (ffmpeg) {
                const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -re -f lavfi -i "
                                            "sine=f=440:d=1:r=8000 -c:a pcm_s24be -payload_type 97 -f rtp "
                                            "'rtp://127.0.0.1:50001?" +
                                            test_ports::FfmpegRtpSenderPorts() + "' >/dev/null 2>&1";
                std::system(command.c_str());
                streamOk = lines.WaitFor("RTP STREAM OK", 5s);
            }
            received = destination->ReceiveRtp(5s);
            kill(pid, SIGTERM);
        });
    });
    if (peer.joinable()) {
        peer.join();
    }
    EXPECT_TRUE(ExitedWith(run, 0)) << run.out;
    EXPECT_EQ(run.out.find("The default pair of drivers is not stored"), std::string::npos) << run.out;
    // Making the pair, adjusting its defaults and a server link without servers are normal events.
    EXPECT_EQ(run.out.find("Error:"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("SSL context"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("SSL_CTX"), std::string::npos) << run.out;
    EXPECT_EQ(linked.load(), c.links) << run.out;

    const std::vector<StoredDriver> drivers = StoredDrivers(folder.Path());
    ASSERT_EQ(drivers.size(), 2u);
    const StoredDriver& service = drivers[0].type == "Velorum" ? drivers[1] : drivers[0];
    const StoredDriver& velorum = drivers[0].type == "Velorum" ? drivers[0] : drivers[1];
    EXPECT_EQ(service.type, c.type);
    EXPECT_EQ(velorum.type, "Velorum");
    EXPECT_EQ(service.nestedId, velorum.id);
    EXPECT_EQ(velorum.nestedId, service.id);
    // Running: the mixer took both into a link.
    for (const StoredDriver* driver : {&service, &velorum}) {
        EXPECT_NE(links.find("[" + driver->id + "]"), std::string::npos) << driver->id << "\n" << links;
    }
    if (!rtp) {
        return;
    }

    const JSON::Value& remote = service.value[L"Remote"];
    EXPECT_EQ(static_cast<unsigned>(remote[L"ListenRtpPort"]), 50001u);
    EXPECT_EQ(static_cast<unsigned>(remote[L"RemoteRtpPort"]), 1234u);
    EXPECT_EQ(static_cast<unsigned>(remote[L"PayloadType"]), 97u);
    // The stream leaves one channel of G.726 at 8000 Hz, whatever "Channels" the settings hold.
    EXPECT_EQ(static_cast<unsigned>(service.value[L"Format"][L"NumChans"]), 1u);
    EXPECT_EQ(received.first, 97) << "no RTP at the stored destination";
    EXPECT_EQ(received.second, 50001u) << "sent from the listen port";
    if (!ffmpeg) {
        GTEST_SKIP()
            << "ffmpeg is missing (scripts/install-deps installs it): nothing was sent to the listen port";
    }
    EXPECT_TRUE(streamOk) << "the stream sent to the listen port was not taken\n" << run.out;
}

INSTANTIATE_TEST_SUITE_P(EveryServiceType, DefaultPair,
                         ::testing::Values(Pair{"Logging", 1}, Pair{"Generator", 1}, Pair{"RtpProxy", 2}),
                         [](const ::testing::TestParamInfo<Pair>& info) {
                             return std::string(info.param.type);
                         });

}  // namespace
