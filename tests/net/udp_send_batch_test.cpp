#include "net/udp_send_batch.h"

#include "net/packet.h"
#include "net_test_support.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstring>

using namespace net_test;
using Network::NetManager;
using Network::SockAddr;
using Network::UdpSendBatch;
using Network::UdpSockInfo;

namespace {

std::unique_ptr<Network::Packet> PacketOf(const std::string& text)
{
    auto packet = Network::AllocateUdpPacket(text.size());
    packet->Append(text.data(), text.size());
    return packet;
}

// A datagram waiting at the peer, without waiting for one.
bool Waiting(const PlainUdp& peer)
{
    char byte;
    return recv(peer.Fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
}

}  // namespace

// Packets queued in a batch belong to it until the kernel has sent them: the caller's references go,
// the pool hands out fresh packets meanwhile, and still the datagrams leave whole and in order.
TEST(UdpSendBatch, QueuedPacketsOutliveTheirSendersAndLeaveAtTheEndOfTheCycle)
{
    NetManager reactor(L"BatchTest", true, false);
    PlainUdp peer;
    auto sock = reactor.CreateUdpSock();
    ASSERT_TRUE(sock->Open(UdpSockInfo()).IsOk());
    ASSERT_TRUE(sock->SetSendAddr(peer.Addr()).IsOk());

    UdpSendBatch batch(4);
    {
        UdpSendBatch::Scope cycle(batch);
        ASSERT_TRUE(sock->Send(PacketOf("one"), SockAddr()).IsOk());
        if (!batch.IsActive()) {
            GTEST_SKIP() << "io_uring is not available here";
        }
        auto shared = Network::SharePacket(PacketOf("two"));
        ASSERT_TRUE(sock->Send(shared, peer.Addr()).IsOk());
        shared.reset();
        ASSERT_TRUE(sock->Send("three", 5, SockAddr()).IsOk());
        // More than the batch holds: the first four go out to make room.
        ASSERT_TRUE(sock->Send(PacketOf("four"), SockAddr()).IsOk());
        EXPECT_FALSE(Waiting(peer));
        ASSERT_TRUE(sock->Send(PacketOf("five"), SockAddr()).IsOk());
        // Recycled blocks must not be the ones the batch still holds.
        std::vector<std::unique_ptr<Network::Packet>> scribbled;
        for (int i = 0; i < 8; ++i) {
            scribbled.push_back(Network::AllocateUdpPacket(5));
            std::memset(scribbled.back()->GetDataPtr(), 'x', 5);
        }
        EXPECT_EQ(batch.Held(), 1u);
    }
    for (const char* expected : {"one", "two", "three", "four", "five"}) {
        EXPECT_EQ(peer.Receive(), expected);
    }
    EXPECT_EQ(batch.Held(), 0u);
    EXPECT_EQ(reactor.GetStatCounter(NetManager::UdpSentSyncBytes), 3u + 3 + 5 + 4 + 4);
    sock->Close();
}

// A socket closed while its datagram waits in the batch sends nothing more, even when a new socket has
// taken its descriptor number.
TEST(UdpSendBatch, SocketClosedBeforeTheFlushSendsNothing)
{
    NetManager reactor(L"BatchTest", true, false);
    PlainUdp peer;
    auto closed = reactor.CreateUdpSock();
    ASSERT_TRUE(closed->Open(UdpSockInfo()).IsOk());
    UdpSendBatch batch;
    std::shared_ptr<Network::IUdpSock> reopened;
    {
        UdpSendBatch::Scope cycle(batch);
        ASSERT_TRUE(closed->Send(PacketOf("stale"), peer.Addr()).IsOk());
        if (!batch.IsActive()) {
            GTEST_SKIP() << "io_uring is not available here";
        }
        closed->Close();
        reopened = reactor.CreateUdpSock();
        ASSERT_TRUE(reopened->Open(UdpSockInfo()).IsOk());
    }
    ASSERT_TRUE(reopened->Send("fresh", 5, peer.Addr()).IsOk());
    EXPECT_EQ(peer.Receive(), "fresh");
    EXPECT_EQ(reactor.GetStatCounter(NetManager::UdpSendSyncDrops), 1u);
    reopened->Close();
}

// When the kernel refuses a submission the datagrams it did not take are reported dropped at once: none is
// kept to go out with a later call, when its socket may be closed and its descriptor number reused.
TEST(UdpSendBatch, DatagramsOfARefusedSubmissionAreDroppedNotKept)
{
    NetManager reactor(L"BatchTest", true, false);
    PlainUdp peer;
    auto sock = reactor.CreateUdpSock();
    ASSERT_TRUE(sock->Open(UdpSockInfo()).IsOk());
    {
        UdpSendBatch batch(4);
        {
            UdpSendBatch::Scope cycle(batch);
            ASSERT_TRUE(sock->Send(PacketOf("refused"), peer.Addr()).IsOk());
            if (!batch.IsActive()) {
                GTEST_SKIP() << "io_uring is not available here";
            }
            UdpSendBatch::SetEnterCall([](int, unsigned, unsigned, unsigned) {
                errno = EAGAIN;
                return -1;
            });
        }
        UdpSendBatch::SetEnterCall(nullptr);
        EXPECT_EQ(batch.Held(), 0u);
        EXPECT_FALSE(batch.IsActive()) << "later sends go out one by one";
        EXPECT_EQ(reactor.GetStatCounter(NetManager::UdpSendSyncDrops), 1u);
        ASSERT_TRUE(sock->Send("fresh", 5, peer.Addr()).IsOk());
    }
    EXPECT_EQ(peer.Receive(), "fresh");
    EXPECT_FALSE(Waiting(peer)) << "the refused datagram went out after all";
    sock->Close();
}

// Without a ring (the fallback where the kernel refuses io_uring) a scope changes nothing: every send
// leaves at once.
TEST(UdpSendBatch, WithoutARingSendsLeaveAtOnce)
{
    NetManager reactor(L"BatchTest", true, false);
    PlainUdp peer;
    auto sock = reactor.CreateUdpSock();
    ASSERT_TRUE(sock->Open(UdpSockInfo()).IsOk());
    UdpSendBatch batch(16, UdpSendBatch::Mode::Direct);
    {
        UdpSendBatch::Scope cycle(batch);
        EXPECT_EQ(UdpSendBatch::Current(), nullptr);
        ASSERT_TRUE(sock->Send(PacketOf("now"), peer.Addr()).IsOk());
        EXPECT_EQ(peer.Receive(), "now");
        EXPECT_EQ(batch.Held(), 0u);
    }
    EXPECT_FALSE(batch.IsActive());
    sock->Close();
}
