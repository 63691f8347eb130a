#include "net_test_support.h"

#include "common/time/clock.h"
#include "net/udp_recv_ring.h"
#include "net/udp_sock.h"
#include "runtime/statistics_test_support.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace net_test;
using Network::NetManager;
using Network::SockAddr;
using Network::UdpSockInfo;

namespace {

bool StartsWith(const std::wstring& text, const std::wstring& prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// Parks the reactor at its next enter call into the receive ring until released, then lets the kernel run
// every receive deferred to the thread before the reactor takes anything, as a kernel that runs them all
// in one call does: a burst then fills the ring's buffers at once. Counts what the reactor submits after.
struct ReactorEnterHold
{
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    bool held = false;
    bool released = false;
    std::atomic<bool> burstTaken{false};
    std::atomic<unsigned> submittedAfter{0};
};

std::atomic<ReactorEnterHold*> g_udpSockEnterHold{nullptr};

int HoldingRecvRingEnter(int fd, unsigned submit, unsigned minComplete, unsigned flags, const void* arg,
                         std::size_t argBytes)
{
    ReactorEnterHold* hold = g_udpSockEnterHold.load();
    bool burst = false;
    if (hold) {
        std::unique_lock lock(hold->mutex);
        if (hold->armed) {
            hold->armed = false;
            hold->held = true;
            hold->changed.notify_all();
            hold->changed.wait(lock, [&] { return hold->released; });
            burst = true;
        }
    }
    if (hold && hold->burstTaken.load()) {
        hold->submittedAfter.fetch_add(submit);
    }
    const int result = Network::detail::IoUringEnter(fd, submit, minComplete, flags, arg, argBytes);
    const int error = errno;
    if (burst) {
        for (int i = 0; i < 200; ++i) {
            Network::detail::IoUringEnter(fd, 0, 0, flags, arg, argBytes);
        }
        hold->burstTaken.store(true);
    }
    errno = error;
    return result;
}

std::string UdpBurstTag(int i)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04d", i);
    return text;
}

}  // namespace

TEST(UdpSock, DeliversDatagramsWithTheSendersAddressAndSendsBack)
{
    NetManager reactor(L"UdpTest", true, false);
    auto receiver = std::make_shared<Receiver>();
    const uint16_t port = FreeUdpPort();
    auto sock = reactor.CreateUdpSock();
    ASSERT_TRUE(sock->Open(ReceivingInfo(port, receiver)).IsOk());

    PlainUdp peer;
    peer.SendTo(port, "");  // an empty datagram is not delivered
    peer.SendTo(port, "hello");
    ASSERT_TRUE(receiver->WaitDatagrams(1));
    const auto got = receiver->Datagrams();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, "hello");
    EXPECT_EQ(got[0].from, peer.Addr());
    EXPECT_EQ(got[0].threadId, reactor.GetThreadId());
    EXPECT_EQ(reactor.GetStatCounter(NetManager::UdpRecvBytes), 5u);

    // Synchronous sends go out at once, to `to` or else to SendAddr; an empty datagram is sent too.
    EXPECT_TRUE(sock->Send("back", 4, got[0].from).IsOk());
    EXPECT_EQ(peer.Receive(), "back");
    EXPECT_TRUE(sock->SetSendAddr(peer.Addr()).IsOk());
    EXPECT_TRUE(sock->Send(std::make_shared<Network::Packet>(0), SockAddr()).IsOk());
    EXPECT_EQ(peer.Receive(), "");
    sock->Close();
}

TEST(UdpSock, ReportsMissingAddressAndClosedSocket)
{
    NetManager reactor(L"UdpTest", false, false);
    auto sock = reactor.CreateUdpSock();
    EXPECT_EQ(sock->SetSendAddr(SockAddr(L"127.0.0.1", 9)).GetErrorStr(), L"UDP socket: Invalid socket");
    EXPECT_TRUE(StartsWith(sock->Send("x", 1, SockAddr(L"127.0.0.1", 9)).GetErrorStr(), L"Invalid socket"));

    ASSERT_TRUE(sock->Open(UdpSockInfo()).IsOk());
    const ErrInfo noDest = sock->Send("x", 1, SockAddr());
    EXPECT_TRUE(StartsWith(noDest.GetErrorStr(), L"UDP socket: send address undefined"))
        << noDest.GetErrorStr();
    // A closed socket is not opened again: its reactor no longer serves it.
    sock->Close();
    EXPECT_FALSE(sock->Open(UdpSockInfo()).IsOk());
}

// SendAt times a send from the caller's reading and hands back a later one that ended it, whatever way the
// datagram leaves; the byte counter sees it like any send.
TEST(UdpSock, SendAtStartsFromTheCallersReadingAndAnswersTheEnd)
{
    for (const bool sync : {true, false}) {
        SCOPED_TRACE(sync ? "synchronous" : "queued");
        NetManager reactor(L"UdpSendAt", true, false);
        PlainUdp peer;
        auto sock = reactor.CreateUdpSock();
        UdpSockInfo info;
        info.SyncSend = sync;
        info.SendAddr = peer.Addr();
        ASSERT_TRUE(sock->Open(info).IsOk());
        Network::UdpSock& udp = *sock->GetUdpSockPtr();

        auto expectSent = [&](const char* what, auto send) {
            const uint64_t start = hrt::GetClock();
            uint64_t clock = start;
            EXPECT_TRUE(send(clock).IsOk()) << what;
            EXPECT_GT(clock, start) << what;
            EXPECT_LE(clock, hrt::GetClock()) << what;
            EXPECT_EQ(peer.Receive(), what);
        };
        expectSent("raw", [&](uint64_t& clock) { return udp.SendAt("raw", 3, SockAddr(), clock); });
        expectSent("unique", [&](uint64_t& clock) {
            auto packet = std::make_unique<Network::Packet>(6);
            packet->Append("unique", 6);
            return udp.SendAt(std::move(packet), peer.Addr(), clock);
        });
        expectSent("shared", [&](uint64_t& clock) {
            auto packet = std::make_shared<Network::Packet>(6);
            packet->Append("shared", 6);
            return udp.SendAt(packet, SockAddr(), clock);
        });
        if (sync) {
            EXPECT_EQ(reactor.GetStatCounter(NetManager::UdpSentSyncBytes), 15u);
        }
        sock->Close();
    }
}

TEST(UdpSock, QueuedSendStopsAtTheQueueLimitUntilTheReactorDrains)
{
    NetManager reactor(L"UdpQueue", false, false);
    PlainUdp peer;
    auto sock = reactor.CreateUdpSock();
    UdpSockInfo info;
    info.SyncSend = false;
    info.SendQueueSize = 100;
    info.SendAddr = peer.Addr();
    ASSERT_TRUE(sock->Open(info).IsOk());

    for (int i = 0; i < 100; ++i) {
        const std::string data = std::to_string(i);
        ASSERT_TRUE(sock->Send(data.data(), data.size(), SockAddr()).IsOk()) << i;
    }
    const ErrInfo overflow = sock->Send("x", 1, SockAddr());
    EXPECT_TRUE(StartsWith(overflow.GetErrorStr(), L"UDP socket: Send buffer overflow"))
        << overflow.GetErrorStr();
    EXPECT_EQ(reactor.GetStatCounter(NetManager::UdpSendAsyncDrops), 1u);

    reactor.Start();
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(peer.Receive(), std::to_string(i));
    }
    // Queued sends from another thread reach the reactor through its wake-up.
    ASSERT_TRUE(sock->Send(std::make_unique<Network::Packet>(0), SockAddr()).IsOk());  // dropped: empty
    auto packet = std::make_unique<Network::Packet>(8);
    packet->Append("later", 5);
    ASSERT_TRUE(sock->Send(std::move(packet), SockAddr()).IsOk());
    EXPECT_EQ(peer.Receive(), "later");
}

TEST(UdpSock, DropsAndCountsDatagramsLongerThanTheBuffer)
{
    NetManager reactor(L"UdpTrunc", true, false);
    auto receiver = std::make_shared<Receiver>();
    const uint16_t port = FreeUdpPort();
    auto sock = reactor.CreateUdpSock();
    UdpSockInfo info = ReceivingInfo(port, receiver);
    info.MaxDatagramSize = 8;
    ASSERT_TRUE(sock->Open(info).IsOk());

    PlainUdp peer;
    peer.SendTo(port, "0123456789");
    peer.SendTo(port, "12345678");
    ASSERT_TRUE(receiver->WaitDatagrams(1));
    const auto got = receiver->Datagrams();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, "12345678");
    EXPECT_EQ(reactor.GetStatCounter(NetManager::UdpRecvDrops), 1u);
}

TEST(UdpSock, SendOnlySocketDrainsTrafficWithoutSpinning)
{
    NetManager reactor(L"UdpUnbound", true, false);
    PlainUdp peer;
    auto sock = reactor.CreateUdpSock();
    ASSERT_TRUE(sock->Open(UdpSockInfo()).IsOk());  // no receive address: it never delivers
    ASSERT_TRUE(sock->Send("hi", 2, peer.Addr()).IsOk());
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    char buffer[8];
    ASSERT_EQ(recvfrom(peer.Fd(), buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length), 2);
    for (int i = 0; i < 10; ++i) {
        sendto(peer.Fd(), "junk", 4, 0, reinterpret_cast<sockaddr*>(&from), length);
    }
    // The reactor reads the junk away; a level-triggered readiness left standing would spin it.
    for (int i = 0; i < 500 && reactor.GetStatCounter(NetManager::UdpRecvDrops) < 10; ++i) {
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(reactor.GetStatCounter(NetManager::UdpRecvDrops), 10u);
    const uint64_t before = ThreadCpuNs(reactor.GetThreadId());
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(ThreadCpuNs(reactor.GetThreadId()) - before, 125'000'000u);  // spinning would take ~500 ms
}

TEST(UdpSock, PeerHangUpReportsCloseAndClosesTheSocket)
{
    NetManager reactor(L"UdpHup", true, false);
    auto receiver = std::make_shared<Receiver>();
    auto sock = reactor.CreateUdpSock();
    ASSERT_TRUE(sock->Open(ReceivingInfo(FreeUdpPort(), receiver)).IsOk());
    EXPECT_EQ(reactor.GetNumSockets(), 1u);
    shutdown(sock->GetUdpSockPtr()->GetSystemHandle(), SHUT_RDWR);  // makes the handle hang up
    ASSERT_TRUE(receiver->WaitCloses(1));
    EXPECT_EQ(receiver->Closes()[0], L"UDP socket closed");
    // The owner hears of the close before the reactor has finished closing the handle.
    for (int i = 0; i < 1000 && (reactor.GetNumSockets() != 0 || sock->GetUdpSockPtr()->IsHandleValid());
         ++i) {
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_FALSE(sock->GetUdpSockPtr()->IsHandleValid());
    EXPECT_EQ(reactor.GetNumSockets(), 0u);
}

TEST(UdpSock, SocketsThatNeverOpenedLeaveTheTableWhenClosed)
{
    NetManager reactor(L"UdpTable", false, false);
    PlainUdp busy;
    auto failed = reactor.CreateUdpSock();
    auto idle = reactor.CreateUdpSock();
    EXPECT_EQ(reactor.GetNumSockets(), 2u);
    UdpSockInfo info;
    info.RecvAddr = busy.Addr();
    const ErrInfo err = failed->Open(info);
    EXPECT_NE(err.GetErrorStr().find(L"bind() has failed to \"" + busy.Addr().ToString() + L"\""),
              std::wstring::npos)
        << err.GetErrorStr();
    EXPECT_EQ(reactor.GetNumSockets(), 1u);
    idle->Close();
    EXPECT_EQ(reactor.GetNumSockets(), 0u);
}

TEST(UdpSock, PostProcessingThreadDeliversAndStopsAfterClose)
{
    NetManager reactor(L"UdpAsync", true, true);
    auto receiver = std::make_shared<Receiver>();
    const uint16_t port = FreeUdpPort();
    auto sock = reactor.CreateUdpSock();
    ASSERT_TRUE(sock->Open(ReceivingInfo(port, receiver)).IsOk());
    PlainUdp peer;
    peer.SendTo(port, "async");
    ASSERT_TRUE(receiver->WaitDatagrams(1));
    const auto got = receiver->Datagrams();
    EXPECT_EQ(got[0].data, "async");
    EXPECT_NE(got[0].threadId, reactor.GetThreadId());

    // A job made before Close finds the socket closed and delivers nothing.
    auto packet = std::make_unique<Network::Packet>(4);
    packet->Append("late", 4);
    Network::UdpSock::CallbackJob job(receiver, sock->GetUdpSockPtr()->weak_from_this(), std::move(packet),
                                      peer.Addr());
    sock->Close();
    job.Run();
    EXPECT_EQ(receiver->Datagrams().size(), 1u);
}

// A receive call that brings fewer datagrams than it asked for has emptied the socket: a burst like the
// last one takes one call, not a second one that only finds the socket empty. The reactor's receive
// statistic counts the calls.
TEST(UdpSock, BurstLikeTheLastTakesOneReceiveCall)
{
    PinnedClock clock(kSomeInstant);
    LogRecords log;
    NetManager reactor(L"UdpCalls", false, false);
    ASSERT_TRUE(reactor.IsStatisticsOn());
    auto receiver = std::make_shared<Receiver>();
    const uint16_t port = FreeUdpPort();
    auto sock = reactor.CreateUdpSock();
    ASSERT_TRUE(sock->Open(ReceivingInfo(port, receiver)).IsOk());
    Network::UdpSock& udp = *sock->GetUdpSockPtr();
    reactor.LogStatistics();  // the first call only notes the minute

    PlainUdp peer;
    auto burst = [&] {
        peer.SendTo(port, "a");
        peer.SendTo(port, "b");
        pollfd readable{udp.GetSystemHandle(), POLLIN, 0};
        ASSERT_EQ(poll(&readable, 1, 5000), 1);
        udp.HandleSocketEvents(Network::FD_READ);
    };
    // The first asks for two, is given two and looks again; the next ones ask for three and are given two.
    for (int i = 0; i < 3; ++i) {
        burst();
    }
    EXPECT_EQ(receiver->Datagrams().size(), 6u);
    clock.Advance(kMinute);
    reactor.LogStatistics();
    const auto records = log.TakeContaining(L"IoStat");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find(L"UdpRecv (mks): steps=4"), std::wstring::npos) << records[0];
    sock->Close();
}

// The reactor receives through io_uring where the kernel lets it and through epoll where it refuses; either
// way every datagram arrives in order, the choice is logged once, and a closed socket's port is free at once.
TEST(UdpSock, ReceivesThroughTheRingOrEpollAndFreesThePortOnClose)
{
    for (const int refusal : {0, ENOSYS}) {
        SCOPED_TRACE(refusal);
        Network::UdpRecvRing::SetRefusal(refusal);
        LogRecords log;
        log.SetLevel(1);
        {
            NetManager reactor(L"UdpPaths", true, false);
            auto receiver = std::make_shared<Receiver>();
            const uint16_t port = FreeUdpPort();
            auto sock = reactor.CreateUdpSock();
            ASSERT_TRUE(sock->Open(ReceivingInfo(port, receiver)).IsOk());
            PlainUdp peer;
            // Sent at once and in turns: the ring's receive is armed by the reactor thread meanwhile.
            for (int round = 0; round < 3; ++round) {
                for (const char* text : {"one", "two", "three"}) {
                    peer.SendTo(port, text);
                }
                ASSERT_TRUE(receiver->WaitDatagrams(size_t(3 * (round + 1))));
            }
            const auto got = receiver->Datagrams();
            ASSERT_EQ(got.size(), 9u);
            const char* const texts[] = {"one", "two", "three"};
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].data, texts[i % 3]);
                EXPECT_EQ(got[i].from, peer.Addr());
            }
            EXPECT_EQ(reactor.GetStatCounter(NetManager::UdpRecvBytes), 3u * 11u);
            sock->Close();
            PlainUdp again(port);
            EXPECT_TRUE(again.Bound());
        }
        std::vector<std::wstring> ring;
        std::vector<std::wstring> epoll;
        for (auto& record : log.TakeContaining(L"NetManager \"UdpPaths\"")) {
            if (record.find(L"UDP receives through io_uring") != std::wstring::npos) {
                ring.push_back(record);
            } else if (record.find(L"io_uring is not available") != std::wstring::npos) {
                epoll.push_back(record);
            }
        }
        if (refusal != 0) {
            EXPECT_TRUE(ring.empty());
            ASSERT_EQ(epoll.size(), 1u);
            EXPECT_NE(epoll[0].find(L"UDP receives through epoll"), std::wstring::npos) << epoll[0];
        } else {
            // A kernel or container without io_uring takes the other path.
            EXPECT_EQ(ring.size() + epoll.size(), 1u);
        }
    }
    Network::UdpRecvRing::SetRefusal(0);
}

// A replacement that keeps its port opens it again the moment the old socket's Close returns, while a peer
// streams into it: closed once its receive is armed in the ring, and closed before the reactor armed it.
TEST(UdpSock, PortIsFreeTheMomentCloseReturnsUnderTraffic)
{
    NetManager reactor(L"UdpReopen", true, false);
    const uint16_t port = FreeUdpPort();
    std::atomic<bool> stop{false};
    std::thread streamer([&] {
        PlainUdp peer;
        while (!stop.load()) {
            peer.SendTo(port, "x");
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    size_t taken = 0;
    for (int round = 0; round < 400; ++round) {
        auto receiver = std::make_shared<Receiver>();
        auto sock = reactor.CreateUdpSock();
        if (!sock->Open(ReceivingInfo(port, receiver)).IsOk()) {
            ++taken;
            continue;
        }
        if (round % 2 == 0) {
            receiver->WaitDatagrams(1);
        }
        sock->Close();
        PlainUdp again(port);
        taken += again.Bound() ? 0 : 1;
    }
    stop.store(true);
    streamer.join();
    EXPECT_EQ(taken, 0u) << "rounds whose port was still bound after Close";
}

// A burst larger than the receive ring's buffers, all of it received before the reactor takes anything: the
// ring's receive ends for want of buffers, the reactor arms it again (a submission after the burst) rather
// than handing the socket to epoll, and every datagram arrives in order.
TEST(UdpSock, ABurstBeyondTheRingsBuffersArrivesWholeAndInOrder)
{
    constexpr int kBurst = 1100;
    LogRecords log;
    log.SetLevel(1);
    ReactorEnterHold hold;
    g_udpSockEnterHold.store(&hold);
    Network::UdpRecvRing::SetEnterCall(HoldingRecvRingEnter);
    struct Restore
    {
        ~Restore()
        {
            Network::UdpRecvRing::SetEnterCall(nullptr);
            g_udpSockEnterHold.store(nullptr);
        }
    } restore;
    NetManager reactor(L"UdpBurst", true, false);
    if (!reactor.ReceivesThroughRing()) {
        GTEST_SKIP() << "io_uring is not available here";
    }
    auto receiver = std::make_shared<Receiver>();
    const uint16_t port = FreeUdpPort();
    auto sock = reactor.CreateUdpSock();
    ASSERT_TRUE(sock->Open(ReceivingInfo(port, receiver)).IsOk());
    const int fd = sock->GetUdpSockPtr()->GetSystemHandle();
    const int want = 1 << 20;  // 1100 small datagrams take about 900 KiB of it
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    }
    int have = 0;
    socklen_t length = sizeof have;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &have, &length);
    if (have < want) {
        GTEST_SKIP() << "the socket's receive buffer cannot hold the burst: " << have << " bytes";
    }

    {
        std::unique_lock lock(hold.mutex);
        hold.armed = true;
        reactor.KickOutOfWaiting();
        ASSERT_TRUE(hold.changed.wait_for(lock, 5s, [&] { return hold.held; }));
    }
    PlainUdp peer;
    for (int i = 0; i < kBurst; ++i) {
        peer.SendTo(port, UdpBurstTag(i));
    }
    {
        std::lock_guard lock(hold.mutex);
        hold.released = true;
        hold.changed.notify_all();
    }
    // Others on the machine may send to the port too: only the peer's datagrams count.
    const auto got = receiver->DatagramsFrom(peer.Addr(), kBurst, 10s);
    ASSERT_EQ(got.size(), size_t{kBurst});
    for (int i = 0; i < kBurst; ++i) {
        ASSERT_EQ(got[size_t(i)].data, UdpBurstTag(i)) << i;
    }
    EXPECT_GE(hold.submittedAfter.load(), 1u) << "the receive was not armed again";
    sock->Close();
    reactor.Stop();
    EXPECT_TRUE(log.TakeContaining(L"receives through epoll").empty());
}
