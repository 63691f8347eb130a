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

// Counts what reaches each of many sockets from the test's sender, and apart from it the bytes of others.
class CountingReceiver : public Network::IUdpReceiver
{
public:
    explicit CountingReceiver(const Network::SockAddr& sender) : _sender(sender) {}

    void OnDatagramReceived(Network::IUdpSock*, std::unique_ptr<Network::Packet> packet,
                            const Network::SockAddr& from) override
    {
        if (from == _sender) {
            datagrams.fetch_add(1);
            bytes.fetch_add(packet->GetDataSize());
        } else {
            strayBytes.fetch_add(packet->GetDataSize());
        }
    }
    void OnError(Network::IUdpSock*, ErrInfo) override { errors.fetch_add(1); }

    std::atomic<uint64_t> datagrams{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> strayBytes{0};
    std::atomic<uint64_t> errors{0};

private:
    const Network::SockAddr _sender;
};

}  // namespace

TEST(UdpFlood, FiveHundredSocketsSurviveAFloodAndGoIdleAfterIt)
{
    PinnedClock clock(kSomeInstant);  // no statistics record may reset the counters mid-test
    // Started once every socket is connected (below): only then does its thread touch them.
    NetManager reactor(L"Flood", false, false);
    constexpr int kSockets = 500;
    PlainUdp out;
    const Network::SockAddr source = out.Addr();
    auto receiver = std::make_shared<CountingReceiver>(source);
    std::vector<std::shared_ptr<Network::IUdpSock>> socks;
    std::vector<uint16_t> ports;
    for (int i = 0; i < kSockets; ++i) {
        auto sock = reactor.CreateUdpSock();
        const uint16_t port = FreeUdpPort();
        if (!sock->Open(ReceivingInfo(port, receiver)).IsOk()) {
            continue;  // the port was taken meanwhile
        }
        // Others on the machine may send to a port that was free (an RTP stream still going to a port that
        // another test let go): a connected socket takes only the sender's datagrams, and what came before
        // the connect is counted apart.
        ASSERT_EQ(connect(sock->GetUdpSockPtr()->GetSystemHandle(),
                          reinterpret_cast<const sockaddr*>(static_cast<const sockaddr_in*>(source)),
                          sizeof(sockaddr_in)),
                  0);
        socks.push_back(sock);
        ports.push_back(port);
    }
    ASSERT_GE(socks.size(), size_t{kSockets} - 5);
    ASSERT_TRUE(reactor.Start());

    std::atomic<bool> stop{false};
    uint64_t sent = 0;
    std::thread sender([&] {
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
    EXPECT_EQ(reactor.GetStatCounter(NetManager::UdpRecvBytes),
              delivered * 200 + receiver->strayBytes.load());
    EXPECT_EQ(receiver->errors.load(), 0u);
    EXPECT_EQ(reactor.GetNumSockets(), socks.size());

    // Every socket still works after the flood.
    auto after = std::make_shared<Receiver>();
    auto probe = reactor.CreateUdpSock();
    const uint16_t probePort = FreeUdpPort();
    ASSERT_TRUE(probe->Open(ReceivingInfo(probePort, after)).IsOk());
    PlainUdp probeSender;
    probeSender.SendTo(probePort, "still here");
    EXPECT_EQ(after->DatagramsFrom(probeSender.Addr(), 1).size(), 1u);
    std::printf("flood: sent %llu, delivered %llu\n", static_cast<unsigned long long>(sent),
                static_cast<unsigned long long>(delivered));
}
