/*
 * Checks one reactor's socket table, its counts and its restart, the texts for event bits, and how
 * a pool shares sockets among its member reactors. Load is the figure the pool goes by: each open
 * socket here adds 1000 to its reactor, and new sockets go to the member with the lowest sum.
 */
#include "net/net_manager_multi.h"
#include "net_test_support.h"

#include <gtest/gtest.h>

#include <set>

using namespace net_test;
using Network::NetManager;
using Network::NetManagerMulti;

// The reactor is never started, so creating and closing sockets must keep the counts right without
// its loop. The vector still holds the sockets when the counts reach zero: Close gives up the
// place, not the last reference.
TEST(NetManager, PlacesSocketsThreeSlotsApartAndCountsThem)
{
    NetManager reactor(L"Table", false, false);
    std::vector<std::shared_ptr<Network::IUdpSock>> socks;
    for (int i = 0; i < 200; ++i) {
        socks.push_back(reactor.CreateUdpSock());
    }
    EXPECT_EQ(socks[0]->GetUdpSockPtr()->GetTableIndex(), 3);
    EXPECT_EQ(socks[1]->GetUdpSockPtr()->GetTableIndex(), 6);
    EXPECT_EQ(socks[2]->GetUdpSockPtr()->GetTableIndex(), 9);
    std::set<int> slots;
    for (const auto& sock : socks) {
        slots.insert(sock->GetUdpSockPtr()->GetTableIndex());
    }
    EXPECT_EQ(slots.size(), 200u);
    EXPECT_EQ(reactor.GetNumSockets(), 200u);
    EXPECT_EQ(reactor.GetLoadFactor(), 200u * 1000u);
    for (const auto& sock : socks) {
        sock->Close();
    }
    EXPECT_EQ(reactor.GetNumSockets(), 0u);
    EXPECT_EQ(reactor.GetLoadFactor(), 0u);
}

TEST(NetManager, StopClosesEverySocketAndStartRunsAgain)
{
    NetManager reactor(L"Restart", false, false);
    reactor.Stop();  // never started: nothing happens
    EXPECT_FALSE(reactor.IsStarted());
    auto receiver = std::make_shared<Receiver>();
    auto sock = reactor.CreateUdpSock();
    // A socket may be opened before the reactor starts.
    ASSERT_TRUE(sock->Open(ReceivingInfo(FreeUdpPort(), receiver)).IsOk());
    ASSERT_TRUE(reactor.Start());
    // Starting a running reactor succeeds too.
    EXPECT_TRUE(reactor.Start());
    reactor.Stop();
    EXPECT_EQ(reactor.GetNumSockets(), 0u);
    // The test still holds the socket, so it was Stop that closed the handle.
    EXPECT_FALSE(sock->GetUdpSockPtr()->IsHandleValid());

    ASSERT_TRUE(reactor.Start());
    const uint16_t port = FreeUdpPort();
    // Stop closed the earlier socket, so the second run needs a new one. It is opened before the
    // peer sends, since a datagram to an unbound port would be lost; its arrival shows that events
    // are handled again.
    auto again = reactor.CreateUdpSock();
    ASSERT_TRUE(again->Open(ReceivingInfo(port, receiver)).IsOk());
    PlainUdp peer;
    peer.SendTo(port, "again");
    EXPECT_TRUE(receiver->WaitDatagrams(1));
}

TEST(NetManager, NamesEpollAndSocketEventBits)
{
    EXPECT_EQ(Network::EpollMaskToStr(0), L"");
    EXPECT_EQ(Network::EpollMaskToStr(EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET),
              L":EPOLLIN:EPOLLOUT:EPOLLRDHUP:EPOLLET");
    // Three bits are set in 0x8022 and three names come out, each followed by a blank; a bit
    // without a name adds nothing.
    EXPECT_EQ(Network::BaseSock::EventsToStr(0x8022), L"FD_ACCEPT FD_READ SOCK_ERR ");
    EXPECT_EQ(Network::BaseSock::EventsToStr(0x0100), L"");
}

TEST(NetManagerMulti, SpreadsSocketsByLoad)
{
    // With 0 as the third argument the pool still gets two members.
    std::unique_ptr<Network::INetManagerMulti> pool(
        Network::NetFactory::CreateNetManagerMulti(L"Pool", false, 0, false));
    auto& members = static_cast<NetManagerMulti&>(*pool).GetMembers();
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0]->Name(), L"Pool:0");
    EXPECT_EQ(members[1]->Name(), L"Pool:1");
    EXPECT_EQ(pool->GetNumSockets(), 0u);
    EXPECT_TRUE(pool->CreateTcpSocks(0).empty());

    // Three sockets land together on the member that was least loaded (the first, on a tie).
    const auto three = pool->CreateUdpSocks(3);
    ASSERT_EQ(three.size(), 3u);
    for (const auto& sock : three) {
        // The member is chosen once for the whole batch, so the loads are then 3000 and 0 and the
        // next socket goes to the second member.
        EXPECT_EQ(sock->GetNetManager(), members[0].get());
    }
    EXPECT_EQ(pool->GetLeastLoadedNetManager(), members[1].get());
    EXPECT_EQ(pool->CreateUdpSock()->GetNetManager(), members[1].get());
    // The fourth socket's returned pointer is already gone, yet it still counts: the pool's side
    // keeps it alive.
    EXPECT_EQ(pool->GetNumSockets(), 4u);
    EXPECT_EQ(pool->GetLoadFactor(), 4000u);

    EXPECT_TRUE(pool->Start());
    EXPECT_TRUE(pool->Start());
    EXPECT_TRUE(members[0]->IsStarted() && members[1]->IsStarted());
    pool->Stop();
    EXPECT_FALSE(members[0]->IsStarted() || members[1]->IsStarted());
    EXPECT_EQ(pool->GetNumSockets(), 0u);
}

TEST(NetManagerMulti, FactoryMakesAPoolOnlyForSeveralThreads)
{
    std::unique_ptr<Network::INetManager> single(
        Network::NetFactory::CreateNetManager(L"One", false, 1, false));
    // One thread gives a plain reactor, not a pool with one member.
    EXPECT_NE(dynamic_cast<NetManager*>(single.get()), nullptr);
    std::unique_ptr<Network::INetManager> pool(
        Network::NetFactory::CreateNetManager(L"Three", true, 3, false));
    auto* multi = dynamic_cast<NetManagerMulti*>(pool.get());
    ASSERT_NE(multi, nullptr);
    EXPECT_EQ(multi->GetMembers().size(), 3u);
    // Nobody called Start here: the second argument, true, has the factory do it.
    EXPECT_TRUE(pool->IsStarted());
}
