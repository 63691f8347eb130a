#include "rtp/legacy/rtp_manager.h"

#include "rtp/legacy/rtp_manager_impl.h"
#include "rtp_manager_relock_support.h"
#include "rtp_manager_test_support.h"
#include "runtime/test_support.h"
#include "support/thread_allocation_counter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Network {
namespace {

using rtp_manager_test::ErrorText;
using rtp_manager_test::RecvChan;
using rtp_manager_test::RtpDatagram;
using rtp_manager_test::SendChan;
using rtp_manager_test::Sender;
using rtp_manager_test::SeqOf;
using rtp_manager_test::SyncRecorder;
using rtp_relock::Arrival;
using rtp_relock::Figures;
using rtp_relock::Follower;
using rtp_relock::Measure;
using rtp_relock::Owner;
using rtp_relock::Replay;
using rtp_relock::Replayed;
using Seqs = std::vector<int>;

TEST(RtpManagerInfo, RefusesSettingsNoRingCanServe)
{
    const struct
    {
        uint32_t freq, samples, size, delay;
        const wchar_t* error;
    } cases[] = {
        {48000, 48, 9, 5, L"<ok>"},
        {0, 48, 9, 5, L"SampleFreq con not be 0"},
        {48000, 0, 9, 5, L"PacketSmplSize rate con not be 0"},
        {48000, 48, 0, 0, L"RecvQueueSize can not be 0"},
        {48000, 48, 5, 5, L"RecvQueueDelay (5) must be below RecvQueueSize (5)"},
    };
    for (const auto& c : cases) {
        RtpManagerInfo info;
        info.SampleFreq = c.freq;
        info.PacketSmplSize = c.samples;
        info.RecvQueueSize = c.size;
        info.RecvQueueDelay = c.delay;
        EXPECT_EQ(ErrorText(info.IsValid()), c.error);
    }
}

// One manager receiving on 127.0.0.1 from a sender in the test.
class RtpManagerReceive : public testing::Test
{
protected:
    void SetUp() override
    {
        log.SetLevel(3);
        Make(1);
    }

    // A follower given becomes a target before the sockets open. With second inputs each channel listens
    // on a port of ports2 too.
    void Make(size_t channels, Follower* follower = nullptr, bool secondInputs = false)
    {
        ports.clear();
        ports2.clear();
        manager = std::make_unique<RtpManager>(ComponentInfo{L"Rtp"}, reactor);
        manager->AddTarget(&syncs);
        if (follower != nullptr) {
            follower->Attach(*manager);
            manager->AddTarget(follower);
        }
        RtpManagerInfo info;
        info.SampleFreq = 48000;
        info.PacketSmplSize = 48;
        for (size_t i = 0; i < channels; ++i) {
            ports.push_back(net_test::FreeUdpPort());
            info.RecvChans.push_back(RecvChan(ports.back(), 95));
            if (secondInputs) {
                ports2.push_back(net_test::FreeUdpPort());
                info.RecvChans.back().addr2 = SockAddr(L"127.0.0.1", ports2.back());
            }
        }
        ASSERT_TRUE(manager->Init(info));
        ASSERT_TRUE(manager->Start());
        sender = std::make_unique<Sender>(*manager);
    }

    void Deliver(uint16_t seq, size_t channel = 0) { Deliver(seq, seq * 48u, channel); }
    void Deliver(uint16_t seq, uint32_t ts, size_t channel, uint32_t ssrc = 0)
    {
        sender->Deliver(ports[channel], RtpDatagram(seq, ts, 95, {}, ssrc));
    }
    // The sequence numbers of the next cycles on a channel (0 for an empty slot).
    Seqs Cycles(int count, size_t channel = 0)
    {
        Seqs seqs;
        std::vector<std::shared_ptr<Packet>> packets;
        for (int i = 0; i < count; ++i) {
            manager->RecvPackets(packets);
            EXPECT_EQ(packets.size(), manager->RecvChannelsCount());
            seqs.push_back(SeqOf(packets[channel].get()));
        }
        return seqs;
    }

    sync_test::ProcessLog log;
    NetManager reactor{L"RtpTest", true, false};
    SyncRecorder syncs;
    std::vector<uint16_t> ports;
    std::vector<uint16_t> ports2;
    std::unique_ptr<RtpManager> manager;
    std::unique_ptr<Sender> sender;
};

TEST_F(RtpManagerReceive, LocksTheDelayAheadOfTheFirstPacket)
{
    Deliver(1000);
    EXPECT_EQ(log.TakeContaining(L"RTP sync"),
              std::vector<std::wstring>{L"Rtp: RTP sync LOCK: SeqNumPos=995, SeqNum=1000, PosInBuf=5"});
    EXPECT_EQ(syncs.Positions(), (std::vector<long>{-1, 48000}));
    EXPECT_EQ(syncs.Freq(), 48000);
    EXPECT_EQ(Cycles(5), Seqs(5, 0));
    EXPECT_FALSE(manager->IsStreamOk(0));
    EXPECT_EQ(Cycles(1), Seqs{1000});
    EXPECT_TRUE(manager->IsStreamOk(0));
    EXPECT_EQ(log.TakeContaining(L"Stream"), std::vector<std::wstring>{L"Rtp.Recv[0]: Stream OK"});
}

TEST_F(RtpManagerReceive, ContinuesOverTheSequenceWrap)
{
    Deliver(65534);
    Deliver(65535);
    Deliver(0, 65536u * 48, 0);
    Deliver(1, 65537u * 48, 0);
    EXPECT_EQ(Cycles(9), (Seqs{0, 0, 0, 0, 0, 65534, 65535, 0, 1}));
    EXPECT_EQ(log.TakeContaining(L"RTP sync").size(), 1u);
    EXPECT_EQ(syncs.Positions(), (std::vector<long>{-1, 65534L * 48, 65535L * 48, 65536L * 48, 65537L * 48}));
}

TEST_F(RtpManagerReceive, RelocksBeyondTheRingKeepingEachPacketAtItsPosition)
{
    testing_support::PinnedLogClock clock;
    Deliver(1000);
    Deliver(1003);  // read position 995 + ring 9 - 1
    log.Skip();
    clock.Advance();
    // Within the delay beyond the ring it waits for the sync call; nobody runs cycles from it here, so the
    // reader never makes room and the receive side locks again.
    Deliver(1004);
    EXPECT_EQ(
        log.TakeContaining(L"RTP sync"),
        (std::vector<std::wstring>{
            L"Rtp: RTP sync LOST: SeqNumPos=995, SeqNum=1004, seq_num=1004, old_seq_num=1003, PosInBuf=9",
            L"Rtp: RTP sync LOCK: SeqNumPos=999, SeqNum=1004, PosInBuf=5"}));
    EXPECT_EQ(syncs.Positions(), (std::vector<long>{-1, 48000, 1003 * 48, 1004 * 48, -1, 1004 * 48}));
    // What lay before 999 is gone; 1000 and 1003 are read at their own positions.
    EXPECT_EQ(Cycles(2), (Seqs{0, 1000}));
    Deliver(1007);
    clock.Advance();
    // Far beyond the ring: the receive side locks again once the new numbers carry on in sequence, on the
    // last of them, and the run's packets are read at their own positions the delay behind its first.
    // Nothing of the old ring is left.
    for (uint16_t seq = 1030; seq < 1033; ++seq) {
        Deliver(seq);
    }
    EXPECT_TRUE(log.TakeContaining(L"RTP sync").empty());
    Deliver(1033);
    EXPECT_EQ(
        log.TakeContaining(L"RTP sync"),
        (std::vector<std::wstring>{
            L"Rtp: RTP sync LOST: SeqNumPos=1001, SeqNum=1007, seq_num=1033, old_seq_num=1007, PosInBuf=32",
            L"Rtp: RTP sync LOCK: SeqNumPos=1025, SeqNum=1033, PosInBuf=8"}));
    EXPECT_EQ(Cycles(9), (Seqs{0, 0, 0, 0, 0, 1030, 1031, 1032, 1033}));
    EXPECT_EQ(manager->LatePacketsCount(), 0u);
}

TEST_F(RtpManagerReceive, DropsALatePacketSilently)
{
    Deliver(1000);
    Deliver(1001);
    Deliver(1002);
    EXPECT_EQ(Cycles(7), (Seqs{0, 0, 0, 0, 0, 1000, 1001}));
    log.Skip();
    Deliver(1001);
    Deliver(1003);
    EXPECT_EQ(Cycles(2), (Seqs{1002, 1003}));
    EXPECT_TRUE(log.TakeContaining(L"RTP sync").empty());
}

// A reader on a clock of its own, here ahead of the delay, still hears of every new packet: an audio clock
// following the sender needs them most when it runs fast.
TEST_F(RtpManagerReceive, AnnouncesEveryNewPacketToAReaderOnItsOwnClock)
{
    Deliver(1000);
    EXPECT_EQ(Cycles(6), (Seqs{0, 0, 0, 0, 0, 1000}));
    Deliver(1001);
    Deliver(1003);
    EXPECT_EQ(syncs.Positions(), (std::vector<long>{-1, 1000 * 48, 1001 * 48, 1003 * 48}));
    EXPECT_EQ(Cycles(3), (Seqs{1001, 0, 1003}));
}

TEST_F(RtpManagerReceive, PauseReportsEachStreamOnceThenRelocks)
{
    testing_support::PinnedLogClock clock;
    Make(2);
    for (uint16_t seq = 1000; seq < 1003; ++seq) {
        Deliver(seq, 0);
        Deliver(seq, 1);
    }
    EXPECT_EQ(Cycles(8), (Seqs{0, 0, 0, 0, 0, 1000, 1001, 1002}));
    log.Skip();
    EXPECT_EQ(Cycles(3, 1), Seqs(3, 0));
    EXPECT_EQ(log.TakeContaining(L"Stream"),
              (std::vector<std::wstring>{L"Rtp.Recv[0]: Stream ERROR", L"Rtp.Recv[1]: Stream ERROR"}));
    EXPECT_FALSE(manager->IsStreamOk(0));
    EXPECT_FALSE(manager->IsStreamOk(1));
    clock.Advance();
    Deliver(1003, 1);
    EXPECT_EQ(
        log.TakeContaining(L"RTP sync"),
        (std::vector<std::wstring>{
            L"Rtp: RTP sync LOST: SeqNumPos=1006, SeqNum=1003, seq_num=1003, old_seq_num=1002, PosInBuf=-3",
            L"Rtp: RTP sync LOCK: SeqNumPos=998, SeqNum=1003, PosInBuf=5"}));
    EXPECT_EQ(Cycles(6, 1), (Seqs{0, 0, 0, 0, 0, 1003}));
}

TEST_F(RtpManagerReceive, DropsAndCountsDatagramsShorterThanAHeader)
{
    sender->Deliver(ports[0], std::string(11, '\x80'));
    // The fence of each delivery is a short datagram too.
    EXPECT_EQ(manager->ShortDatagramsCount(), 2u);
    EXPECT_TRUE(syncs.Positions().empty());
    EXPECT_EQ(Cycles(9), Seqs(9, 0));
}

TEST_F(RtpManagerReceive, StopEndsReception)
{
    Deliver(1000);
    manager->Stop();
    EXPECT_EQ(manager->RecvChannelsCount(), 0u);
    EXPECT_FALSE(manager->IsStarted());
    std::vector<std::shared_ptr<Packet>> packets(3);
    manager->RecvPackets(packets);
    EXPECT_TRUE(packets.empty());
    EXPECT_EQ(log.TakeContaining(L"\"Rtp\": Stopped").size(), 1u);
}

// A sender that starts again (a device reboot starts its numbers and timestamps at random, or at 0, and may
// take a new SSRC) is heard again, also when its numbers go back behind the reader: once its packets carry
// on in sequence they lock the receive side again, and the block of its first packet is handed on the
// delay after it came. The old stream's timestamps run on over the wrap of its numbers.
TEST_F(RtpManagerReceive, HearsASenderThatStartsAgain)
{
    testing_support::PinnedLogClock clock;
    const struct
    {
        const char* name;
        uint16_t first;
        int count;
        uint16_t restart;
        uint32_t ts;  // the restarted stream's first timestamp
        uint32_t ssrc;
    } cases[] = {
        {"1000..1029, then 500, timestamps from 0", 1000, 30, 500, 0, 0},
        {"1000..1029, then 0 under a new SSRC", 1000, 30, 0, 0, 7},
        {"1000..1029, then 40000 (behind, over the wrap)", 1000, 30, 40000, 40000 * 48, 0},
        {"0..99, then 0 under a new SSRC", 0, 100, 0, 0, 7},
        {"65500..65535, 0..29, then 65000 (behind, back over the wrap), timestamps from 0", 65500, 66, 65000,
         0, 0},
        {"1000..1029, then 3000 (ahead), under the same SSRC and timestamps", 1000, 30, 3000, 3000 * 48, 0},
    };
    constexpr int kDelay = 5;  // the default
    for (const auto& c : cases) {
        Follower reader(1);
        reader.running = true;
        Make(1, &reader);
        for (int i = 0; i < c.count; ++i) {
            Deliver(static_cast<uint16_t>(c.first + i), (c.first + i) * 48u, 0);
        }
        log.Skip();
        clock.Advance();
        const size_t before = reader.BlockCount();
        const auto heard = [&] {
            const std::vector<rtp_relock::Block> blocks = reader.Blocks()[0];
            return std::any_of(blocks.begin() + static_cast<long>(before), blocks.end(),
                               [&](const rtp_relock::Block& b) { return b.heard && b.seq == c.restart; });
        };
        int deliveries = 0;
        while (deliveries < 100 && !heard()) {
            Deliver(static_cast<uint16_t>(c.restart + deliveries), c.ts + 48u * deliveries, 0, c.ssrc);
            ++deliveries;
        }
        EXPECT_EQ(deliveries, kDelay + 1) << c.name;
        EXPECT_EQ(log.TakeContaining(L"RTP sync LOST").size(), 1u) << c.name;
        // From there on each block holds the packet of its own position.
        const std::vector<rtp_relock::Block> blocks = reader.Blocks()[0];
        for (size_t i = before; i < blocks.size(); ++i) {
            EXPECT_TRUE(!blocks[i].heard ||
                        blocks[i].seq == static_cast<uint16_t>(c.restart + i - (blocks.size() - 1)))
                << c.name << ": block " << i << " holds " << blocks[i].seq;
        }
        manager->DelTarget(&reader);
    }
}

// A single packet far from the stream, however far behind the reader (a stray copy of an old one) or
// ahead of it, is dropped as late without a word, and the stream plays on at its own positions.
TEST_F(RtpManagerReceive, DropsAStrayPacketAsLateWhereverItLies)
{
    testing_support::PinnedLogClock clock;
    const int behindCases[] = {1, 5, 13, 14, 30, 600, -30};  // the reader; -30 is 30 ahead of it
    for (const int behind : behindCases) {
        Follower reader(1);
        reader.running = true;
        Make(1, &reader);
        for (uint16_t seq = 1000; seq < 1030; ++seq) {
            Deliver(seq);
        }
        // The reader is at 1025, the delay behind the newest packet.
        ASSERT_EQ(reader.Blocks()[0].back().seq, 1024) << behind;
        log.Skip();
        clock.Advance();
        Deliver(static_cast<uint16_t>(1025 - behind));
        Deliver(1030);
        Deliver(1031);
        EXPECT_TRUE(log.TakeContaining(L"RTP sync").empty()) << behind;
        const std::vector<rtp_relock::Block> blocks = reader.Blocks()[0];
        EXPECT_EQ((Seqs{blocks[blocks.size() - 3].seq, blocks[blocks.size() - 2].seq, blocks.back().seq}),
                  (Seqs{1024, 1025, 1026}))
            << behind;
        EXPECT_EQ(manager->LatePacketsCount(), 1u) << behind;
        manager->DelTarget(&reader);
    }
}

// A channel's second input carries the same packets over a path 40 packets longer, and its socket's queue
// is read in bursts of 8 (as after each stall of the reactor). Through real sockets, every block holds the
// packet of its own position, none is silent or heard twice, and each copy is counted late.
TEST_F(RtpManagerReceive, KeepsTheStreamWhileASecondInputLagsInBursts)
{
    testing_support::PinnedLogClock clock;
    Follower reader(1);
    reader.running = true;
    Make(1, &reader, true);
    const std::vector<Arrival> stream = rtp_relock::Stream(65400, 200, 65400u * 48);
    int copied = 0;
    for (int i = 0; i < 200; ++i) {
        Deliver(stream[size_t(i)].seq, stream[size_t(i)].ts, 0);
        for (; (i + 1) % 8 == 0 && copied <= i - 40; ++copied) {
            sender->Deliver(ports2[0],
                            RtpDatagram(stream[size_t(copied)].seq, stream[size_t(copied)].ts, 95));
        }
    }
    EXPECT_EQ(log.TakeContaining(L"RTP sync LOST").size(), 0u);
    constexpr size_t kDelay = 5;  // the default
    const std::vector<rtp_relock::Block> blocks = reader.Blocks()[0];
    ASSERT_EQ(blocks.size(), 200u);
    for (size_t i = kDelay; i < blocks.size(); ++i) {
        EXPECT_TRUE(blocks[i].heard && blocks[i].seq == static_cast<uint16_t>(65400 + i - kDelay))
            << "block " << i << " holds " << blocks[i].seq;
    }
    EXPECT_EQ(manager->LatePacketsCount(), 160u);
    manager->DelTarget(&reader);
}

// Packet 1000 + index of the stream on a receive channel.
struct Delivery
{
    int index;
    size_t channel;
};

// What a follower pulls on each channel when the packets arrive in that order, the first `early` of the
// stream (index below it) while it does not run yet.
std::vector<Seqs> Follow(uint32_t size, uint32_t delay, size_t channels, int early,
                         const std::vector<Delivery>& deliveries)
{
    std::vector<Arrival> arrivals;
    for (const Delivery& d : deliveries) {
        Arrival a;
        a.seq = static_cast<uint16_t>(1000 + d.index);
        a.ts = a.seq * 48u;
        a.audio = d.index;
        a.channel = d.channel;
        a.running = d.index >= early;
        arrivals.push_back(a);
    }
    const Replayed r = Replay(size, delay, channels, arrivals);
    std::vector<Seqs> pulled;
    for (size_t c = 0; c < channels; ++c) {
        pulled.push_back(r.Pulled(c));
    }
    return pulled;
}

// Checks that every block is silence or the packet of its own position (the channels share the read
// position, fixed by the first block with a packet) and returns the position of the last block.
int CheckOwnPositions(const std::vector<Seqs>& pulled, const std::string& name)
{
    const Seqs& first = pulled[0];
    const auto found = std::find_if(first.begin(), first.end(), [](int seq) { return seq != 0; });
    if (found == first.end()) {
        ADD_FAILURE() << name << ": nothing pulled";
        return 0;
    }
    const int base = *found - static_cast<int>(found - first.begin());
    for (size_t c = 0; c < pulled.size(); ++c) {
        for (size_t b = 0; b < pulled[c].size(); ++b) {
            EXPECT_TRUE(pulled[c][b] == 0 || pulled[c][b] == base + static_cast<int>(b))
                << name << ": block " << b << " of channel " << c << " holds " << pulled[c][b];
        }
    }
    return base + static_cast<int>(first.size()) - 1;
}

// The sender's packets 1000 .. 1029 reach a follower: the first ones before it runs, some never, and two
// neighbours may swap. Every block it pulls is silence or the packet of its own position, every packet
// that came while it ran is pulled, so are the early ones up to a ring's worth, and afterwards it reads
// the delay behind the newest packet.
TEST(RtpManagerFollow, HandsOnEachBlockAtItsOwnPositionAndKeepsTheDelay)
{
    sync_test::ProcessLog log;
    // Its 160 managers' life and lock records (about 1,800 a round) would only fill the log.
    log.SetLevel(-1);
    const struct
    {
        uint32_t size, delay;
    } rings[] = {{4, 2}, {9, 5}};
    const struct
    {
        const char* name;
        std::vector<int> lost;  // counted from the first packet that comes while the follower runs
    } losses[] = {{"none", {}},
                  {"one", {10}},
                  {"two apart", {8, 14}},
                  {"burst of 2", {10, 11}},
                  {"burst of 3", {10, 11, 12}}};
    constexpr int kPackets = 30;
    for (const auto& ring : rings) {
        const int size = static_cast<int>(ring.size), delay = static_cast<int>(ring.delay);
        for (int early = 0; early < 8; ++early) {
            for (const auto& loss : losses) {
                for (const bool swap : {false, true}) {
                    const std::string name = "ring " + std::to_string(size) + " delay " +
                                             std::to_string(delay) + ", " + std::to_string(early) +
                                             " early, lost " + loss.name +
                                             (swap ? ", 4th and 5th swapped" : "");
                    std::vector<Delivery> order;
                    for (int i = 0; i < kPackets; ++i) {
                        if (std::find(loss.lost.begin(), loss.lost.end(), i - early) == loss.lost.end()) {
                            order.push_back({i, 0});
                        }
                    }
                    if (swap) {
                        std::swap(order[early + 4], order[early + 5]);
                    }
                    const std::vector<Seqs> pulled = Follow(ring.size, ring.delay, 1, early, order);
                    const int last = CheckOwnPositions(pulled, name);
                    EXPECT_EQ(last, 1000 + kPackets - 1 - delay) << name;
                    int keptEarly = 0;
                    for (const int seq : pulled[0]) {
                        keptEarly += seq != 0 && seq < 1000 + early;
                    }
                    // Beyond a ring's worth, each lock keeps the packets from its read position on.
                    EXPECT_GE(keptEarly, early <= size ? early : delay + 1) << name;
                    for (const Delivery& d : order) {
                        if (d.index >= early && 1000 + d.index <= last) {
                            EXPECT_NE(std::find(pulled[0].begin(), pulled[0].end(), 1000 + d.index),
                                      pulled[0].end())
                                << name << ": " << 1000 + d.index << " never pulled";
                        }
                    }
                }
            }
        }
    }
    log.Skip();
}

// The reactor reads one socket's queued datagrams before the next one's, so after a stall the packets of
// one input come a batch ahead of the other's. Within the ring the follower waits for the later input, and
// it stops waiting for one that is a ring behind: every block holds its own position's packet or silence,
// and the delay holds afterwards. An input a batch of 12 behind, further than the ring and the delay, goes
// on with its own stream: it is late, not a restarted sender.
TEST(RtpManagerFollow, WaitsWithinTheRingForAnInputThatComesLater)
{
    sync_test::ProcessLog log;
    // Nothing here reads its managers' life and lock records.
    log.SetLevel(-1);
    constexpr int kPackets = 40;
    constexpr int kRing = 4, kDelay = 2;
    const struct
    {
        int batch;         // each input's packets come in batches of this many, the first input's first
        int stopsAt;       // the second input sends nothing from this packet on
        int silentSecond;  // blocks of the second input without a packet after the first one with
    } cases[] = {{1, kPackets, 0},  {2, kPackets, 0},   {4, kPackets, 0},
                 {6, kPackets, 12}, {12, kPackets, 30}, {1, 10, 28}};
    for (const auto& c : cases) {
        const std::string name =
            "batches of " + std::to_string(c.batch) + ", second input stops at " + std::to_string(c.stopsAt);
        std::vector<Delivery> deliveries;
        for (int first = 0; first < kPackets; first += c.batch) {
            for (size_t channel = 0; channel < 2; ++channel) {
                for (int i = first; i < std::min(first + c.batch, kPackets); ++i) {
                    if (channel == 0 || i < c.stopsAt) {
                        deliveries.push_back({i, channel});
                    }
                }
            }
        }
        const std::vector<Seqs> pulled = Follow(kRing, kDelay, 2, 0, deliveries);
        const int last = CheckOwnPositions(pulled, name);
        EXPECT_EQ(last, 1000 + kPackets - 1 - kDelay) << name;
        const auto firstPacket =
            std::find_if(pulled[0].begin(), pulled[0].end(), [](int seq) { return seq != 0; });
        EXPECT_EQ(std::count(firstPacket, pulled[0].end(), 0), 0) << name;
        const auto offset = firstPacket - pulled[0].begin();
        EXPECT_EQ(std::count(pulled[1].begin() + offset, pulled[1].end(), 0), c.silentSecond) << name;
    }
    log.Skip();
}

// The main stream of a sender whose timestamps are tied to its numbers, its audio numbered from 0.
std::vector<Arrival> Main(uint16_t first, int count)
{
    return rtp_relock::Stream(first, count, first * 48u);
}

// A packet re-locks the receive side only in a run that moves the stream on: far ahead of it, or behind it
// under a new SSRC or timestamp base. A stray copy, or a whole second path that lags, is dropped as late
// while the stream plays on, and a sender that starts again is handed on the delay after its first packet.
// One whose numbers go back behind the reader under the stream's own SSRC and timestamps cannot be told
// from a copy: it is late until its numbers pass the old ones. Ring 9, delay 5, 100 packets (100 more
// after a restart).
TEST(RtpManagerFollow, RelocksOnlyForARunThatMovesTheStreamOn)
{
    sync_test::ProcessLog log;
    log.SetLevel(-1);
    std::vector<Arrival> stray = Main(1000, 100);
    stray.insert(stray.begin() + 50, stray[19]);  // after 1049: a copy 30 old
    std::vector<Arrival> strayRun = Main(1000, 100);
    strayRun.insert(strayRun.begin() + 50, strayRun.begin() + 19, strayRun.begin() + 22);  // one short
    const struct
    {
        const char* name;
        std::vector<Arrival> before;
        bool restarts;     // 100 packets of a sender that started again follow
        uint16_t restart;  // its first number
        uint32_t ts;       // its first timestamp
        uint32_t ssrc;
        int relocks;
        int silent;     // blocks without a packet after the first with one
        int handedOn;   // the arrival of the restarted stream, counted from 1, that hands on its first packet
        uint64_t late;  // packets dropped as late
    } cases[] = {
        {"clean", Main(1000, 100), false, 0, 0, 0, 0, 0, 0, 0},
        {"one copy 30 old", stray, false, 0, 0, 0, 0, 0, 0, 1},
        {"three copies in a row 30 old", strayRun, false, 0, 0, 0, 0, 0, 0, 3},
        {"second path 20 behind", rtp_relock::WithLaggingPath(Main(1000, 100), 20, 1), false, 0, 0, 0, 0, 0,
         0, 80},
        {"500 after 1000..1029, timestamps from 0", Main(1000, 30), true, 500, 0, 0, 1, 5, 6, 0},
        {"0 after 1000..1029 under a new SSRC", Main(1000, 30), true, 0, 0, 7, 1, 5, 6, 0},
        {"40000 after 1000..1029 (behind, over the wrap)", Main(1000, 30), true, 40000, 40000 * 48, 0, 1, 5,
         6, 0},
        {"0 after 0..99 under a new SSRC", Main(0, 100), true, 0, 0, 7, 1, 5, 6, 0},
        {"65000 after 65500..29 (behind, back over the wrap), timestamps from 0", Main(65500, 66), true,
         65000, 0, 0, 1, 5, 6, 0},
        {"3000 after 1000..1029 (ahead), same SSRC and timestamps", Main(1000, 30), true, 3000, 3000 * 48, 0,
         1, 5, 6, 0},
        {"500 after 1000..1029, same SSRC and timestamps", Main(1000, 30), true, 500, 500 * 48, 0, 0, 0, 0,
         100},
    };
    for (const auto& c : cases) {
        std::vector<Arrival> arrivals = c.before;
        if (c.restarts) {
            const std::vector<Arrival> after = rtp_relock::Stream(c.restart, 100, c.ts, c.ssrc, 100000);
            arrivals.insert(arrivals.end(), after.begin(), after.end());
        }
        const Replayed r = Replay(9, 5, 1, arrivals);
        EXPECT_EQ(r.relocks, c.relocks) << c.name;
        const Figures f = Measure(r, arrivals);
        EXPECT_EQ(f.silent, c.silent) << c.name << ", of " << f.blocks;
        EXPECT_EQ(f.replayed, 0) << c.name;
        EXPECT_EQ(r.late, c.late) << c.name;
        EXPECT_EQ(r.ArrivalHandingOn(100000, c.before.size()), c.handedOn) << c.name;
    }
}

// A sender starts again under a new SSRC while its second path, 40 packets behind, still delivers the old
// stream's last copies between the new stream's packets, one by one or in bursts. Those copies are late,
// however far ahead of the new numbers they lie: the new stream locks as soon as without them, and they do
// not take it back.
TEST(RtpManagerFollow, FollowsARestartWhileALaggingPathDeliversTheOldStream)
{
    sync_test::ProcessLog log;
    log.SetLevel(-1);
    for (const uint16_t restart : {uint16_t{500}, uint16_t{3000}}) {
        for (const int burst : {1, 4, 8}) {
            const std::string name = std::to_string(restart) + ", bursts of " + std::to_string(burst);
            std::vector<Arrival> arrivals = rtp_relock::WithLaggingPath(Main(1000, 100), 40, 1);
            const size_t before = arrivals.size();
            const std::vector<Arrival> old = Main(1000, 100);
            const std::vector<Arrival> after = rtp_relock::Stream(restart, 100, 0, 7, 100000);
            for (int i = 0; i < static_cast<int>(after.size()); ++i) {
                arrivals.push_back(after[size_t(i)]);
                for (int k = i - burst + 1; i < 40 && (i + 1) % burst == 0 && k <= i; ++k) {
                    arrivals.push_back(old[size_t(60 + k)]);
                    arrivals.back().tick = false;
                }
            }
            const Replayed r = Replay(9, 5, 1, arrivals);
            EXPECT_EQ(r.relocks, 1) << name;
            // The 6th packet of the new stream, after the copies of the bursts its first five brought.
            const int copiesBefore = 5 / burst * burst;
            EXPECT_EQ(r.ArrivalHandingOn(100000, before), 6 + copiesBefore) << name;
            const Figures f = Measure(r, arrivals, 0, 100000);
            EXPECT_EQ(f.lost, 0) << name;
            EXPECT_EQ(f.handedOn, 95) << name;
            EXPECT_EQ(f.replayed, 0) << name;
            EXPECT_EQ(f.silent, 5) << name;
        }
    }
}

// The reactor reads a stalled socket's queue in one go, so a second path that lags comes in bursts,
// however long. It never takes the stream over: whatever the ring, the lag, the burst and the owner's
// clock, every block of the stream is handed on once and in order, and every copy is dropped as late.
TEST(RtpManagerFollow, ASecondPathThatLagsInBurstsIsLate)
{
    sync_test::ProcessLog log;
    log.SetLevel(-1);
    const struct
    {
        uint32_t size, delay;
    } rings[] = {{9, 5}, {32, 5}, {32, 16}, {4, 2}};
    for (const auto& ring : rings) {
        for (const Owner owner : {Owner::SyncCalls, Owner::OwnClock}) {
            for (const int lag : {20, 40}) {
                for (const int burst : {1, 4, 8, 32}) {
                    const std::string name = "ring " + std::to_string(ring.size) + "/" +
                                             std::to_string(ring.delay) + ", lag " + std::to_string(lag) +
                                             ", bursts of " + std::to_string(burst) +
                                             (owner == Owner::OwnClock ? ", own clock" : "");
                    // Over the wrap of the numbers.
                    const std::vector<Arrival> arrivals =
                        rtp_relock::WithLaggingPath(Main(65400, 400), lag, burst);
                    const Replayed r = Replay(ring.size, ring.delay, 1, arrivals, owner);
                    const Figures f = Measure(r, arrivals);
                    EXPECT_EQ(r.relocks, 0) << name;
                    EXPECT_EQ(f.silent, 0) << name;
                    EXPECT_EQ(f.replayed, 0) << name;
                    EXPECT_EQ(f.lost, 0) << name;
                    EXPECT_EQ(f.handedOn, 400 - static_cast<int>(ring.delay)) << name;
                    EXPECT_EQ(r.late, arrivals.size() - 400) << name;
                }
            }
            const std::vector<Arrival> oneBurst = rtp_relock::WithOneBurst(Main(1000, 100), 60, 40, 4);
            const Replayed r = Replay(ring.size, ring.delay, 1, oneBurst, owner);
            const Figures f = Measure(r, oneBurst);
            EXPECT_EQ(f.silent + f.replayed + f.lost + r.relocks, 0) << "one burst of 4, lag 40";
        }
    }
}

// A sender that starts again under a new SSRC or timestamp base is followed in any ring, its numbers
// behind, ahead or over the wrap: one re-lock, not one of its packets lost, and its first handed on the
// delay after it came, or once the run is complete when that takes longer (a run is four packets, or as
// many as the ring holds, so that it always fits).
TEST(RtpManagerFollow, FollowsASenderThatStartsAgainInAnyRing)
{
    sync_test::ProcessLog log;
    log.SetLevel(-1);
    const struct
    {
        uint32_t size, delay;
    } rings[] = {{9, 5}, {32, 16}, {4, 2}, {3, 1}, {2, 1}, {1, 0}};
    const struct
    {
        uint16_t first;
        int count;
    } olds[] = {{1000, 30}, {0, 100}, {65500, 66}};
    for (const auto& ring : rings) {
        const int run = static_cast<int>(std::min(kRelockRunLength, ring.size));
        for (const auto& old : olds) {
            const uint16_t end = static_cast<uint16_t>(old.first + old.count);
            for (const uint16_t first : {uint16_t{0}, uint16_t{500}, uint16_t{40000}, uint16_t(end + 1000)}) {
                for (const bool newSsrc : {false, true}) {
                    const std::string name = "ring " + std::to_string(ring.size) + "/" +
                                             std::to_string(ring.delay) + ", " + std::to_string(old.first) +
                                             " x" + std::to_string(old.count) + ", then " +
                                             std::to_string(first) +
                                             (newSsrc ? " under a new SSRC" : " from a new timestamp base");
                    std::vector<Arrival> arrivals = Main(old.first, old.count);
                    const std::vector<Arrival> after = rtp_relock::Stream(
                        first, 100, newSsrc ? first * 48u : 0x7a3c0000u, newSsrc ? 7 : 0, 100000);
                    arrivals.insert(arrivals.end(), after.begin(), after.end());
                    const Replayed r = Replay(ring.size, ring.delay, 1, arrivals);
                    const Figures f = Measure(r, arrivals, 0, 100000);
                    EXPECT_EQ(r.relocks, 1) << name;
                    EXPECT_EQ(f.lost, 0) << name;
                    EXPECT_EQ(f.handedOn, 100 - static_cast<int>(ring.delay)) << name;
                    EXPECT_EQ(r.ArrivalHandingOn(100000, size_t(old.count)),
                              std::max(static_cast<int>(ring.delay) + 1, run))
                        << name;
                }
            }
        }
    }
}

// Every channel of a sender restarts at once; the reactor reads each socket's queue in batches. The run
// is the channels' together: one re-lock, and from the block of the first packet on each channel hands on
// the new stream's packets at their own positions, none lost.
TEST(RtpManagerFollow, RelocksOnceWhenEveryChannelRestarts)
{
    sync_test::ProcessLog log;
    log.SetLevel(-1);
    for (const int batch : {1, 2, 3, 6}) {
        std::vector<Arrival> arrivals;
        for (int i = 0; i < 30; ++i) {
            for (size_t channel = 0; channel < 2; ++channel) {
                arrivals.push_back(Main(static_cast<uint16_t>(1000 + i), 1)[0]);
                arrivals.back().channel = channel;
            }
        }
        for (int first = 0; first < 60; first += batch) {
            for (size_t channel = 0; channel < 2; ++channel) {
                const std::vector<Arrival> run =
                    rtp_relock::Stream(static_cast<uint16_t>(500 + first), batch, 48u * first, 7, 0, channel);
                arrivals.insert(arrivals.end(), run.begin(), run.end());
            }
        }
        const Replayed r = Replay(9, 5, 2, arrivals);
        EXPECT_EQ(r.relocks, 1) << batch;
        EXPECT_EQ(r.late, 0u) << batch;
        for (size_t c = 0; c < 2; ++c) {
            const Seqs pulled = r.Pulled(c);
            const auto restart = std::find(pulled.begin(), pulled.end(), 500);
            ASSERT_NE(restart, pulled.end()) << batch << ", channel " << c;
            for (auto b = restart; b != pulled.end(); ++b) {
                EXPECT_EQ(*b, 500 + (b - restart)) << batch << ", channel " << c;
            }
        }
    }
}

// The receive path allocates only the shared holder of each packet, as it always did: holding a run's
// packets and dropping a stray cost what storing a packet in place costs.
TEST(RtpManagerFollow, HoldsAndDropsRunsWithoutAllocating)
{
    sync_test::ProcessLog log;
    log.SetLevel(-1);
    NetManager reactor{L"RtpAlloc", false, false};
    RtpManager manager({L"Alloc"}, reactor);
    // Runs the cycles due into a vector of the right size, allocating nothing itself.
    struct Cycler : ISyncTarget
    {
        RtpManager* manager = nullptr;
        std::vector<std::shared_ptr<Packet>> packets = std::vector<std::shared_ptr<Packet>>(1);
        void OnSync(ISyncSource*, long position, int) override
        {
            for (size_t i = position < 0 ? 0 : manager->CyclesDue(); i > 0; --i) {
                manager->RecvPackets(packets);
            }
        }
    } cycler;
    cycler.manager = &manager;
    manager.AddTarget(&cycler);
    RtpManagerInfo info;
    info.SampleFreq = 48000;
    info.PacketSmplSize = 48;
    info.RecvChans.resize(1);
    ASSERT_TRUE(manager.Init(info));
    const auto allocationsOf = [&](uint16_t seq, uint32_t ssrc = 0) {
        std::unique_ptr<Packet> packet = rtp_relock::Datagram({seq, seq * 48u, ssrc});
        const uint64_t before = quillon_test::AllocationsOfThisThread();
        manager.OnRtpPacketReceived(*manager.GetRecvChan(0), std::move(packet), SockAddr());
        return quillon_test::AllocationsOfThisThread() - before;
    };
    for (uint16_t seq = 1000; seq < 1030; ++seq) {
        allocationsOf(seq);  // the lock and the stream's first records
    }
    const struct
    {
        const char* name;
        uint16_t seq;
        uint32_t ssrc;
    } cases[] = {
        {"in place", 1030, 0},      {"a copy 30 old", 1001, 0}, {"a run under a new SSRC", 500, 7},
        {"its second", 501, 7},     {"its third", 502, 7},      {"in place, dropping it", 1031, 0},
        {"a stray ahead", 9000, 0}, {"late", 1020, 0},          {"in place, dropping the stray", 1032, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(allocationsOf(c.seq, c.ssrc), 1u) << c.name;
    }
    EXPECT_EQ(manager.LatePacketsCount(), 6u);  // the copy, the run of three, the late one and the stray
}

// Datagrams keep arriving while the owner stops, re-initialises and destroys managers: no delivery may
// reach a released channel or manager.
TEST(RtpManagerLifetime, StopsAndDiesWhileDatagramsArrive)
{
    NetManager reactor{L"RtpLife", true, false};
    const uint16_t port = net_test::FreeUdpPort();
    std::atomic<bool> done{false};
    std::thread flood([&] {
        net_test::PlainUdp udp;
        for (uint16_t seq = 0; !done; ++seq) {
            udp.SendTo(port, RtpDatagram(seq, seq * 48u, 95));
        }
    });
    SyncRecorder syncs;
    // Until some datagrams got through, and at least 20 rounds.
    for (int round = 0; round < 20 || (syncs.Positions().empty() && round < 5000); ++round) {
        auto manager = RtpFactory::CreateRtpManager({L"Life"}, reactor);
        manager->AddTarget(&syncs);
        RtpManagerInfo info;
        info.SampleFreq = 48000;
        info.PacketSmplSize = 48;
        info.RecvChans.push_back(RecvChan(port, 95));
        ASSERT_TRUE(manager->Init(info));
        std::vector<std::shared_ptr<Packet>> packets;
        for (int i = 0; i < 20; ++i) {
            manager->RecvPackets(packets);
        }
        if (round % 2 == 0) {
            manager->Stop();
        }
    }
    done = true;
    flood.join();
    EXPECT_FALSE(syncs.Positions().empty());
}

// ---- Sending

class RtpManagerSend : public testing::Test
{
protected:
    void SetUp() override
    {
        manager = RtpFactory::CreateRtpManager({L"Tx"}, reactor);
        RtpManagerInfo info;
        info.SampleFreq = 48000;
        info.PacketSmplSize = 48;
        info.SendChans = {SendChan(peer0.Port(), 95), SendChan(peer1.Port(), 110)};
        ASSERT_TRUE(manager->Init(info));
    }

    static std::shared_ptr<Packet> NewPacket(uint8_t pt)
    {
        return AllocateAudioRtpPacket(static_cast<RtpPayloadType>(pt), 48);
    }
    // Sequence number and timestamp of the next datagram a peer receives.
    static std::pair<int, uint32_t> Stamp(net_test::PlainUdp& peer)
    {
        const std::string d = peer.Receive();
        if (d.size() < 12) {
            return {-1, 0};
        }
        const auto* b = reinterpret_cast<const uint8_t*>(d.data());
        return {(b[2] << 8) | b[3],
                (uint32_t{b[4]} << 24) | (uint32_t{b[5]} << 16) | (uint32_t{b[6]} << 8) | b[7]};
    }

    NetManager reactor{L"RtpTx", true, false};
    net_test::PlainUdp peer0;
    net_test::PlainUdp peer1;
    std::unique_ptr<IRtpManager> manager;
};

TEST_F(RtpManagerSend, StampsEveryChannelFromZero)
{
    manager->SendPackets({NewPacket(95), NewPacket(110)});
    manager->SendPackets({NewPacket(95), NewPacket(110)});
    EXPECT_EQ(Stamp(peer0), std::make_pair(0, 0u));
    EXPECT_EQ(Stamp(peer1), std::make_pair(0, 0u));
    EXPECT_EQ(Stamp(peer0), std::make_pair(1, 48u));
    EXPECT_EQ(Stamp(peer1), std::make_pair(1, 48u));
}

TEST_F(RtpManagerSend, UnsetDestinationClosesTheOutput)
{
    ASSERT_TRUE(manager->SetSendChanAddr(0, SockAddr(), SockAddr()));
    manager->SendPackets({NewPacket(95), NewPacket(110)});
    ASSERT_TRUE(manager->SetSendChanAddr(0, peer0.Addr(), SockAddr(L"127.0.0.1", 0)));
    manager->SendPackets({NewPacket(95), NewPacket(110)});
    // The first cycle's packet never left.
    EXPECT_EQ(Stamp(peer0), std::make_pair(1, 48u));
}

TEST_F(RtpManagerSend, MissingPacketsSkipTheirChannelsOnly)
{
    sync_test::ProcessLog log;
    manager->SendPackets({NewPacket(95)});
    manager->SendPackets({nullptr, NewPacket(110)});
    manager->SendPackets({NewPacket(95), NewPacket(110), NewPacket(95)});
    manager->SendPackets({NewPacket(95), NewPacket(110)});
    EXPECT_EQ(Stamp(peer0), std::make_pair(0, 0u));
    EXPECT_EQ(Stamp(peer1), std::make_pair(1, 48u));
    EXPECT_EQ(Stamp(peer0), std::make_pair(2, 96u));
    EXPECT_EQ(Stamp(peer1), std::make_pair(2, 96u));
    EXPECT_EQ(Stamp(peer0), std::make_pair(3, 144u));
    // Logged when the faults begin and when they end, not for every cycle.
    const auto records = log.TakeContaining(L"ErrState");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_NE(records[0].find(L"Ok->Error"), std::wstring::npos);
    EXPECT_NE(records[1].find(L"Error->OK"), std::wstring::npos);
}

TEST_F(RtpManagerSend, IoProcessorMayReplaceAPacket)
{
    struct Splitter : IRtpIoProcessor
    {
        bool ProcessPacket(const RtpPacket& packet, std::vector<RtpPacket>& out) override
        {
            if (packet.GetHeader().PayloadType() != 95) {
                return true;
            }
            for (int i = 0; i < 2; ++i) {
                out.emplace_back(
                    std::shared_ptr<Packet>(AllocateAudioRtpPacket(static_cast<RtpPayloadType>(96), 1)));
            }
            return false;
        }
    } splitter;
    manager->SetIoProcessor(&splitter);
    manager->SendPackets({NewPacket(95), NewPacket(110)});
    EXPECT_EQ(peer0.Receive().size(), 12u + 8);
    EXPECT_EQ(peer0.Receive().size(), 12u + 8);
    EXPECT_EQ(Stamp(peer1), std::make_pair(0, 0u));
}

TEST_F(RtpManagerSend, RefusesIndexesOutOfRange)
{
    EXPECT_EQ(ErrorText(manager->SetSendChanAddr(2, peer0.Addr(), SockAddr())), L"Incorrect channel index");
    EXPECT_EQ(ErrorText(manager->SetSendChanAddr2(2, peer0.Addr(), SockAddr())), L"Incorrect channel index");
    EXPECT_EQ(ErrorText(manager->SetPayloadType(2, static_cast<RtpPayloadType>(95))),
              L"Incorrect channel index");
    EXPECT_FALSE(manager->IsStreamOk(0));
    EXPECT_EQ(ErrorText(manager->DelTarget(nullptr)), L"Sync target not found");

    RtpSendChan chan({L"Chan"}, reactor, RtpSendChanInfo(), RtpRecvChanInfo(), false);
    EXPECT_EQ(ErrorText(chan.SetSendAddr(2, peer0.Addr(), SockAddr())), L"Invalid socket index");
    EXPECT_EQ(ErrorText(chan.Send(nullptr)), L"Can not send empty packet");
}

TEST(RtpManagerChannels, CountsAudioChannelsByPayloadType)
{
    NetManager reactor{L"RtpCount", false, false};
    RtpManager manager({}, reactor);
    RtpManagerInfo info;
    info.SampleFreq = 48000;
    info.PacketSmplSize = 48;
    info.RecvChans.resize(3);
    info.RecvChans[1].payloadType = 110;
    info.RecvChans[2].payloadType = 119;
    info.SendChans.resize(2);
    info.SendChans[1].payloadType = 100;
    ASSERT_TRUE(manager.Init(info));
    EXPECT_EQ(manager.RecvMonoChannelsCount(), 2u + 1 + 8);
    EXPECT_EQ(manager.SendMonoChannelsCount(), 0u + 2);
    EXPECT_EQ(manager.RecvChanChannelsCount(0), 2u);
    EXPECT_EQ(manager.RecvChanChannelsCount(3), 0u);
    ASSERT_TRUE(manager.SetPayloadType(0, static_cast<RtpPayloadType>(97)));
    EXPECT_EQ(manager.SendChanChannelsCount(0), 4u);
}

}  // namespace
}  // namespace Network
