#include "net_test_support.h"

#include "common/clock.h"
#include "net/udp_recv_ring.h"

#include <gtest/gtest.h>

#include <sys/epoll.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

using net_test::PlainUdp;

namespace {

struct Ring
{
    Ring()
    {
        int error = 0;
        ring = Network::UdpRecvRing::Open(epollFd, error);
        reason = std::strerror(error);
    }
    ~Ring()
    {
        ring.reset();
        close(epollFd);
    }
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    // The datagrams the queue holds now by key, their buffers given back at once.
    std::map<uint64_t, std::vector<std::string>> TakeAll()
    {
        std::map<uint64_t, std::vector<std::string>> taken;
        Network::UdpRecvRing::Completion items[512];
        for (unsigned n; (n = ring->Take(items, 512)) != 0;) {
            for (unsigned i = 0; i < n; ++i) {
                if (items[i].kind == Network::UdpRecvRing::Completion::Datagram) {
                    taken[items[i].key].emplace_back(items[i].data, items[i].size);
                }
            }
            ring->Release(items, n);
        }
        return taken;
    }

    int epollFd = epoll_create1(0);
    std::unique_ptr<Network::UdpRecvRing> ring;
    std::string reason;
};

}  // namespace

// With many sockets receiving, waits gather a burst's completions where the kernel can wait a minimum
// time: a lone datagram must still come out long before the wait's time-out, and one wait takes what a
// burst left in every socket at once, not the twenty sockets' worth the kernel runs per call by default.
TEST(UdpRecvRing, HandsOverALoneDatagramAtOnceAndABurstOfManySocketsInOneWait)
{
    Ring ring;
    if (!ring.ring) {
        GTEST_SKIP() << "io_uring refused: " << ring.reason;
    }
    constexpr int kSockets = 128;
    std::vector<std::unique_ptr<PlainUdp>> sockets;
    for (int i = 0; i < kSockets; ++i) {
        sockets.push_back(std::make_unique<PlainUdp>());
        ASSERT_TRUE(ring.ring->Arm(sockets.back()->Fd(), 100 + uint64_t(i)));
    }
    ASSERT_EQ(ring.ring->Wait(0), 0);
    PlainUdp peer;
    peer.SendTo(sockets[7]->Port(), "x");
    const uint64_t start = hrt::GetClock();
    ASSERT_EQ(ring.ring->Wait(5000), 0);
    EXPECT_LT(hrt::GetClock() - start, hrt::GetClockTicksByMillisecs(2500));
    EXPECT_EQ(ring.TakeAll()[107], std::vector<std::string>{"x"});
    if (!ring.ring->Gathers()) {
        GTEST_SKIP() << "the kernel has no minimum wait: a wait takes a burst in several calls";
    }

    for (int i = 0; i < kSockets; ++i) {
        peer.SendTo(sockets[size_t(i)]->Port(), "a" + std::to_string(i));
        peer.SendTo(sockets[size_t(i)]->Port(), "b" + std::to_string(i));
    }
    ASSERT_EQ(ring.ring->Wait(5000), 0);
    auto taken = ring.TakeAll();
    for (int i = 0; i < kSockets; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(taken[100 + uint64_t(i)],
                  (std::vector<std::string>{"a" + std::to_string(i), "b" + std::to_string(i)}));
    }
}
