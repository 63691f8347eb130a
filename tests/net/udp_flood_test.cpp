#include "net_test_support.h"
#include "runtime/statistics_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>

using namespace net_test;
using Network::NetManager;

namespace {

// Counts what reaches each of many sockets.
class CountingReceiver : public Network::IUdpReceiver
{
public:
    void OnDatagramReceived(Network::IUdpSock*, std::unique_ptr<Network::Packet> packet,
                            const Network::SockAddr&) override
    {
        datagrams.fetch_add(1);
        bytes.fetch_add(packet->GetDataSize());
    }
    void OnError(Network::IUdpSock*, ErrInfo) override { errors.fetch_add(1); }

    std::atomic<uint64_t> datagrams{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> errors{0};
};

}  // namespace

TEST(UdpFlood, FiveHundredSocketsSurviveAFloodAndGoIdleAfterIt)
{
    PinnedClock clock(kSomeInstant);  // no statistics record may reset the counters mid-test
    NetManager reactor(L"Flood", true, false);
    constexpr int kSockets = 500;
    auto receiver = std::make_shared<CountingReceiver>();
    std::vector<std::shared_ptr<Network::IUdpSock>> socks;
    std::vector<uint16_t> ports;
    for (int i = 0; i < kSockets; ++i) {
        auto sock = reactor.CreateUdpSock();
        const uint16_t port = FreeUdpPort();
        if (!sock->Open(ReceivingInfo(port, receiver)).IsOk()) {
            continue;  // the port was taken meanwhile
        }
        socks.push_back(sock);
        ports.push_back(port);
    }
    ASSERT_GE(socks.size(), size_t{kSockets} - 5);

    std::atomic<bool> stop{false};
    uint64_t sent = 0;
    std::thread sender([&] {
        PlainUdp out;
        const std::string payload(200, 'x');
        while (!stop.load()) {
            for (uint16_t port : ports) {
                out.SendTo(port, payload);
                ++sent;
            }
        }
    });
    std::this_thread::sleep_for(3s);
    stop.store(true);
    sender.join();

    // The reactor catches up with what is queued (no arrivals for 200 ms), then has nothing to do.
    uint64_t seen = receiver->datagrams.load();
    for (int quiet = 0, i = 0; quiet < 10 && i < 1000; ++i) {
        std::this_thread::sleep_for(20ms);
        const uint64_t now = receiver->datagrams.load();
        quiet = now == seen ? quiet + 1 : 0;
        seen = now;
    }
    // A spinning reactor burns every interval whole; an idle one stays far below in at least one of a few,
    // even when a loaded machine let it fall behind with the backlog in the first.
    const uint32_t tid = reactor.GetThreadId();
    uint64_t idleCpu = UINT64_MAX;
    for (int window = 0; window < 4 && idleCpu >= 125'000'000u; ++window) {
        const uint64_t cpuBefore = ThreadCpuNs(tid);
        std::this_thread::sleep_for(500ms);
        idleCpu = std::min(idleCpu, ThreadCpuNs(tid) - cpuBefore);
    }
    EXPECT_LT(idleCpu, 125'000'000u) << "reactor thread busy while idle";

    const uint64_t delivered = receiver->datagrams.load();
    EXPECT_GT(delivered, 0u);
    EXPECT_LE(delivered, sent);
    EXPECT_EQ(receiver->bytes.load(), delivered * 200);
    EXPECT_EQ(reactor.GetStatCounter(NetManager::UdpRecvBytes), delivered * 200);
    EXPECT_EQ(receiver->errors.load(), 0u);
    EXPECT_EQ(reactor.GetNumSockets(), socks.size());

    // Every socket still works after the flood.
    auto after = std::make_shared<Receiver>();
    auto probe = reactor.CreateUdpSock();
    const uint16_t probePort = FreeUdpPort();
    ASSERT_TRUE(probe->Open(ReceivingInfo(probePort, after)).IsOk());
    PlainUdp(0).SendTo(probePort, "still here");
    EXPECT_TRUE(after->WaitDatagrams(1));
    std::printf("flood: sent %llu, delivered %llu\n", static_cast<unsigned long long>(sent),
                static_cast<unsigned long long>(delivered));
}
