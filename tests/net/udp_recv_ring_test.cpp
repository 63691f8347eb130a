#include "net_test_support.h"

#include "common/time/clock.h"
#include "net/udp_recv_ring.h"

#include <gtest/gtest.h>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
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

    // The datagrams from port (others on the machine may send to the ports too) the queue holds now by
    // key, their buffers given back at once.
    std::map<uint64_t, std::vector<std::string>> TakeAll(uint16_t port)
    {
        std::map<uint64_t, std::vector<std::string>> taken;
        Network::UdpRecvRing::Completion items[512];
        for (unsigned n; (n = ring->Take(items, 512)) != 0;) {
            for (unsigned i = 0; i < n; ++i) {
                if (items[i].kind == Network::UdpRecvRing::Completion::Datagram && items[i].from &&
                    ntohs(items[i].from->sin_port) == port) {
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

// The rings' enter calls, counted; the first g_recvRingLateEnters of them return without entering, as if
// the kernel had nothing to report yet.
std::atomic<int> g_recvRingEnters{0};
std::atomic<int> g_recvRingLateEnters{0};

int CountRecvRingEnter(int fd, unsigned submit, unsigned minComplete, unsigned flags, const void* arg,
                       std::size_t argBytes)
{
    if (g_recvRingEnters.fetch_add(1) < g_recvRingLateEnters.load()) {
        return 0;
    }
    return Network::detail::IoUringEnter(fd, submit, minComplete, flags, arg, argBytes);
}

// The system call is back when a test ends, however it ends.
struct RecvRingEnterHook
{
    explicit RecvRingEnterHook(Network::UdpRecvRing::EnterCall call)
    {
        Network::UdpRecvRing::SetEnterCall(call);
    }
    ~RecvRingEnterHook() { Network::UdpRecvRing::SetEnterCall(nullptr); }
    RecvRingEnterHook(const RecvRingEnterHook&) = delete;
    RecvRingEnterHook& operator=(const RecvRingEnterHook&) = delete;
};

// Cancels give up while a test holds one, however it ends.
struct CancelGiveUp
{
    CancelGiveUp() { Network::UdpRecvRing::SetCancelGiveUp(true); }
    ~CancelGiveUp() { Network::UdpRecvRing::SetCancelGiveUp(false); }
    CancelGiveUp(const CancelGiveUp&) = delete;
    CancelGiveUp& operator=(const CancelGiveUp&) = delete;
};

std::string BurstTag(int i)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04d", i);
    return text;
}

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
    EXPECT_EQ(ring.TakeAll(peer.Port())[107], std::vector<std::string>{"x"});
    if (!ring.ring->Gathers()) {
        GTEST_SKIP() << "the kernel has no minimum wait: a wait takes a burst in several calls";
    }

    for (int i = 0; i < kSockets; ++i) {
        peer.SendTo(sockets[size_t(i)]->Port(), "a" + std::to_string(i));
        peer.SendTo(sockets[size_t(i)]->Port(), "b" + std::to_string(i));
    }
    ASSERT_EQ(ring.ring->Wait(5000), 0);
    auto taken = ring.TakeAll(peer.Port());
    for (int i = 0; i < kSockets; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(taken[100 + uint64_t(i)],
                  (std::vector<std::string>{"a" + std::to_string(i), "b" + std::to_string(i)}));
    }
}

// The close cancels every receive and the epoll watch and takes completions until the kernel has reported
// each one ended, which takes an enter call or two, not a fixed thousand; where the kernel reports the ends
// late, the close waits for them before the buffers go.
TEST(UdpRecvRing, CloseWaitsForEveryReceiveToEndAndNoLonger)
{
    for (const int late : {0, 20}) {
        SCOPED_TRACE(late);
        Ring ring;
        if (!ring.ring) {
            GTEST_SKIP() << "io_uring refused: " << ring.reason;
        }
        std::vector<std::unique_ptr<PlainUdp>> sockets;
        for (int i = 0; i < 3; ++i) {
            sockets.push_back(std::make_unique<PlainUdp>());
            ASSERT_TRUE(ring.ring->Arm(sockets.back()->Fd(), 10 + uint64_t(i)));
        }
        ASSERT_EQ(ring.ring->Wait(0), 0);
        // One datagram taken and not given back, another still queued in the ring at the close.
        PlainUdp peer;
        peer.SendTo(sockets[0]->Port(), "lent");
        ASSERT_EQ(ring.ring->Wait(5000), 0);
        Network::UdpRecvRing::Completion items[8];
        ASSERT_GE(ring.ring->Take(items, 8), 1u);
        peer.SendTo(sockets[1]->Port(), "queued");
        ASSERT_EQ(ring.ring->Wait(5000), 0);

        g_recvRingEnters.store(0);
        g_recvRingLateEnters.store(late);
        {
            RecvRingEnterHook hook(CountRecvRingEnter);
            ring.ring.reset();
        }
        EXPECT_GT(g_recvRingEnters.load(), late);
        EXPECT_LE(g_recvRingEnters.load(), late + 4);
    }
}

// A burst larger than the ring's buffers, all of it waiting before anything is taken: the receive takes
// every buffer, then ends with ENOBUFS, and the receive armed again brings the rest, in order.
TEST(UdpRecvRing, ABurstBeyondTheBuffersEndsTheReceiveWithENOBUFSAndTheNextTakesTheRest)
{
    Ring ring;
    if (!ring.ring) {
        GTEST_SKIP() << "io_uring refused: " << ring.reason;
    }
    constexpr int kBurst = 1100;
    PlainUdp sock;
    PlainUdp peer;
    const uint16_t port = sock.Port();
    const int want = 1 << 20;  // 1100 small datagrams take about 900 KiB of it
    if (setsockopt(sock.Fd(), SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0) {
        setsockopt(sock.Fd(), SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    }
    int have = 0;
    socklen_t length = sizeof have;
    getsockopt(sock.Fd(), SOL_SOCKET, SO_RCVBUF, &have, &length);
    if (have < want) {
        GTEST_SKIP() << "the socket's receive buffer cannot hold the burst: " << have << " bytes";
    }
    constexpr uint64_t kKey = 5;
    ASSERT_TRUE(ring.ring->Arm(sock.Fd(), kKey));
    ASSERT_EQ(ring.ring->Wait(0), 0);
    for (int i = 0; i < kBurst; ++i) {
        peer.SendTo(port, BurstTag(i));
    }

    // Completions are taken and their buffers kept, as by a reactor that has not yet caught up.
    std::vector<std::string> got;
    size_t buffers = 0;
    std::vector<Network::UdpRecvRing::Completion> lent;
    std::vector<int> ends;
    auto take = [&](bool keep) {
        Network::UdpRecvRing::Completion items[64];
        const unsigned n = ring.ring->Take(items, 64);
        for (unsigned i = 0; i < n; ++i) {
            if (items[i].kind == Network::UdpRecvRing::Completion::Datagram) {
                EXPECT_EQ(items[i].key, kKey);
                ++buffers;
                // Others on the machine may send to the port too.
                if (items[i].from && ntohs(items[i].from->sin_port) == peer.Port()) {
                    got.emplace_back(items[i].data, items[i].size);
                }
            } else if (items[i].kind == Network::UdpRecvRing::Completion::Ended) {
                ends.push_back(items[i].result);
            }
        }
        if (keep) {
            lent.insert(lent.end(), items, items + n);
        } else {
            ring.ring->Release(items, n);
        }
    };
    for (int round = 0; round < 1000 && ends.empty(); ++round) {
        ASSERT_EQ(ring.ring->Wait(100), 0);
        take(true);
    }
    ASSERT_EQ(ends, std::vector<int>{-ENOBUFS});
    EXPECT_EQ(buffers, size_t{Network::UdpRecvRing::kBuffers});
    ring.ring->Release(lent.data(), static_cast<unsigned>(lent.size()));

    ASSERT_TRUE(ring.ring->Arm(sock.Fd(), kKey));
    for (int round = 0; round < 1000 && got.size() < size_t{kBurst}; ++round) {
        ASSERT_EQ(ring.ring->Wait(100), 0);
        take(false);
    }
    ASSERT_EQ(got.size(), size_t{kBurst});
    for (int i = 0; i < kBurst; ++i) {
        ASSERT_EQ(got[size_t(i)], BurstTag(i)) << i;
    }
    EXPECT_EQ(ends.size(), 1u);
}

// A cancel that gives up leaves its receive live: the kernel still holds the socket and fills buffers with
// its datagrams. The reactor closes the descriptor and gives the slot to another socket; when that one's
// receive ends, the given-up one still counts, so that the close waits for its end before the buffers go.
TEST(UdpRecvRing, AReceiveACancelGaveUpOnCountsUntilItsEndAfterItsSlotServesAnother)
{
    Ring ring;
    if (!ring.ring) {
        GTEST_SKIP() << "io_uring refused: " << ring.reason;
    }
    constexpr uint64_t kSlot = 7;
    constexpr uint64_t kGivenUp = (uint64_t{1} << Network::UdpRecvRing::kSlotBits) | kSlot;
    constexpr uint64_t kNext = (uint64_t{2} << Network::UdpRecvRing::kSlotBits) | kSlot;
    PlainUdp peer;
    auto givenUp = std::make_unique<PlainUdp>();
    const uint16_t givenUpPort = givenUp->Port();
    ASSERT_TRUE(ring.ring->Arm(givenUp->Fd(), kGivenUp));
    ASSERT_EQ(ring.ring->Wait(0), 0);
    {
        CancelGiveUp hook;
        EXPECT_FALSE(ring.ring->Cancel(kGivenUp));
    }
    givenUp.reset();
    EXPECT_EQ(ring.ring->Outstanding(), 1u);

    PlainUdp next;
    ASSERT_TRUE(ring.ring->Arm(next.Fd(), kNext));
    ASSERT_EQ(ring.ring->Wait(0), 0);
    EXPECT_EQ(ring.ring->Outstanding(), 2u);
    ASSERT_TRUE(ring.ring->Cancel(kNext));
    ring.TakeAll(peer.Port());
    EXPECT_EQ(ring.ring->Outstanding(), 1u);

    peer.SendTo(givenUpPort, "late");
    std::map<uint64_t, std::vector<std::string>> taken;
    for (int round = 0; round < 50 && taken.empty(); ++round) {
        ASSERT_EQ(ring.ring->Wait(100), 0);
        taken = ring.TakeAll(peer.Port());
    }
    ASSERT_EQ(taken[kGivenUp], std::vector<std::string>{"late"}) << "no datagram for the given-up receive";
    EXPECT_EQ(ring.ring->Outstanding(), 1u);
}
