/*
 * Exercises named packet pipes that a PacketPipeManager hands out. A user joins by calling GetPipe
 * with its id and can then add a receiver or a subscriber under that id. Send gives a packet away
 * to one receiver, Broadcast shares it among the subscribers, and the manager keeps a pipe under
 * its name until the last user has left.
 */
#include "net/packet.h"
#include "net/packet_pipe.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Network;

namespace {

// Takes packets (or declines them) and remembers what it saw.
struct CountingPipeReceiver : IPacketPipeReceiver
{
    explicit CountingPipeReceiver(bool take) : take(take) {}
    // Taking means moving the packet out of the reference; one left in place counts as declined
    // and is offered to the next receiver.
    void OnDataReceived(std::unique_ptr<Packet>& packet) override
    {
        ++calls;
        if (take)
            taken.push_back(std::move(packet));
    }
    bool take;
    int calls = 0;
    std::vector<std::unique_ptr<Packet>> taken;
};

struct Subscriber : IPacketPipeSubscriber
{
    void OnDataReceived(const std::shared_ptr<Packet>& packet) override { seen.push_back(packet); }
    std::vector<std::shared_ptr<Packet>> seen;
};

std::unique_ptr<Packet> MakePacket(char byte)
{
    auto packet = AllocateUdpPacket(1);
    packet->Append(&byte, 1);
    return packet;
}

}  // namespace

TEST(PacketPipe, SendGoesToTheFirstReceiverThatTakesIt)
{
    PacketPipeManager manager;
    auto pipe = manager.GetPipe(L"rtp", 1);
    // Users 2 and 3 have to join before their receivers are added, because entries from ids that
    // never joined are ignored.
    manager.GetPipe(L"rtp", 2);
    manager.GetPipe(L"rtp", 3);
    CountingPipeReceiver declines(false), takes(true), later(true);
    pipe->AddReceiver(1, &declines);
    pipe->AddReceiver(2, &takes);
    pipe->AddReceiver(3, &later);

    pipe->Send(MakePacket('a'));
    EXPECT_EQ(declines.calls, 1);
    ASSERT_EQ(takes.taken.size(), 1u);
    EXPECT_EQ(takes.taken[0]->GetDataPtr()[0], 'a');
    EXPECT_EQ(later.calls, 0);

    // Without a taker the packet is simply freed.
    PacketPipeManager other;
    auto empty = other.GetPipe(L"none", 1);
    empty->Send(MakePacket('b'));
}

TEST(PacketPipe, BroadcastReachesEverySubscriberWithTheSamePacket)
{
    PacketPipeManager manager;
    auto pipe = manager.GetPipe(L"b", 1);
    manager.GetPipe(L"b", 2);
    Subscriber s1, s2;
    pipe->AddSubscriber(1, &s1);
    pipe->AddSubscriber(2, &s2);
    std::shared_ptr<Packet> packet = MakePacket('x');
    pipe->Broadcast(packet);
    ASSERT_EQ(s1.seen.size(), 1u);
    ASSERT_EQ(s2.seen.size(), 1u);
    // Comparing pointers, not contents, shows that the subscribers share one packet without a
    // copy.
    EXPECT_EQ(s1.seen[0], packet);
    EXPECT_EQ(s2.seen[0], packet);
}

TEST(PacketPipe, OnlyUsersAddAndLeavingRemovesTheirEntriesOnly)
{
    PacketPipeManager manager;
    auto pipe = manager.GetPipe(L"p", 1);
    manager.GetPipe(L"p", 2);
    CountingPipeReceiver stranger(true), r1(true), r2(true);
    Subscriber s1;
    pipe->AddReceiver(99, &stranger);  // never joined: ignored
    pipe->AddReceiver(1, &r1);
    pipe->AddSubscriber(1, &s1);
    pipe->AddReceiver(2, &r2);

    // This drops both entries of user 1, its receiver and its subscriber, so packet '1' goes to r2
    // and packet '2' reaches nobody.
    pipe->DelUser(1);
    pipe->Send(MakePacket('1'));
    pipe->Broadcast(std::shared_ptr<Packet>(MakePacket('2')));
    EXPECT_EQ(stranger.calls, 0);
    EXPECT_EQ(r1.calls, 0);
    EXPECT_TRUE(s1.seen.empty());
    EXPECT_EQ(r2.taken.size(), 1u);
}

TEST(PacketPipe, PipeLeavesTheRegistryWithItsLastUser)
{
    PacketPipeManager manager;
    auto first = manager.GetPipe(L"id", 1);
    EXPECT_EQ(manager.GetPipe(L"id", 1), first);  // joining twice is one user
    manager.GetPipe(L"id", 2);

    // One release undoes both joins of user 1. User 2 keeps the pipe alive, and once 3 and 2 have
    // left as well it is no longer in use.
    first->Release(1);
    EXPECT_TRUE(first->InUse());
    EXPECT_EQ(manager.GetPipe(L"id", 3), first);
    first->Release(3);
    first->Release(2);
    EXPECT_FALSE(first->InUse());

    auto second = manager.GetPipe(L"id", 1);
    EXPECT_NE(second, first);
    // A detached pipe released again must not drop the newer pipe of the same name.
    first->Release(1);
    EXPECT_EQ(manager.GetPipe(L"id", 4), second);
}
