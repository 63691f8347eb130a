#include "rtp/legacy/rtp_manager.h"

#include "rtp/legacy/rtp_manager_impl.h"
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

// Runs the owner's cycles from the sync calls as the network device's exchange does: none until it runs,
// then the cycles due. Keeps what each cycle pulled on each channel (0 for nothing).
class Follower : public ISyncTarget
{
public:
    Follower(RtpManager& manager, size_t channels) : Follower(channels) { Attach(manager); }
    // A follower of a manager made later: it must be a target before the manager's sockets open.
    explicit Follower(size_t channels) : _pulled(channels), _heard(channels) {}
    void Attach(RtpManager& manager) { _manager = &manager; }

    void OnSync(ISyncSource*, long position, int) override
    {
        if (position < 0) {
            ++locks;
            return;
        }
        if (!running) {
            return;
        }
        std::lock_guard lock(_mutex);
        const size_t cycles = _manager->CyclesDue();
        for (size_t i = 0; i < cycles; ++i) {
            _manager->RecvPackets(_packets);
            for (size_t c = 0; c < _pulled.size(); ++c) {
                _pulled[c].push_back(SeqOf(_packets[c].get()));
                _heard[c].push_back(_packets[c] != nullptr);
            }
        }
    }

    std::vector<Seqs> Pulled()
    {
        std::lock_guard lock(_mutex);
        return _pulled;
    }
    // Whether each block of a channel held a packet: tells 0 from none.
    std::vector<bool> Heard(size_t channel)
    {
        std::lock_guard lock(_mutex);
        return _heard[channel];
    }

    std::atomic<bool> running{false};
    std::atomic<int> locks{0};  // the -1 calls: the first lock and every re-lock

private:
    RtpManager* _manager = nullptr;
    // The cycles run on the reactor's thread when the packets come through sockets.
    std::mutex _mutex;
    std::vector<Seqs> _pulled;
    std::vector<std::vector<bool>> _heard;
    std::vector<std::shared_ptr<Packet>> _packets;
};

// One manager receiving on 127.0.0.1 from a sender in the test.
class RtpManagerReceive : public testing::Test
{
protected:
    void SetUp() override
    {
        log.SetLevel(3);
        Make(1);
    }

    // A follower given becomes a target before the sockets open.
    void Make(size_t channels, Follower* follower = nullptr)
    {
        ports.clear();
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
        }
        ASSERT_TRUE(manager->Init(info));
        ASSERT_TRUE(manager->Start());
        sender = std::make_unique<Sender>(*manager);
    }

    void Deliver(uint16_t seq, size_t channel = 0) { Deliver(seq, seq * 48u, channel); }
    void Deliver(uint16_t seq, uint32_t ts, size_t channel)
    {
        sender->Deliver(ports[channel], RtpDatagram(seq, ts, 95));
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

// A sender that starts its numbers again behind the newest packet (a device reboot starts at a random
// number, or at 0) is heard again: once its packets carry on in sequence they lock the receive side again,
// and the block of its first packet is handed on the delay after it came.
TEST_F(RtpManagerReceive, HearsASenderThatRestartsBehindTheReader)
{
    testing_support::PinnedLogClock clock;
    const struct
    {
        const char* name;
        uint16_t first;
        int count;
        uint16_t restart;
    } cases[] = {
        {"1000..1029, then 500", 1000, 30, 500},
        {"1000..1029, then 0", 1000, 30, 0},
        {"1000..1029, then 40000 (behind, over the wrap)", 1000, 30, 40000},
        {"0..99, then 0", 0, 100, 0},
        {"65500..65535, 0..29, then 65000 (behind, back over the wrap)", 65500, 66, 65000},
    };
    constexpr int kDelay = 5;  // the default
    for (const auto& c : cases) {
        Follower reader(1);
        reader.running = true;
        Make(1, &reader);
        for (int i = 0; i < c.count; ++i) {
            Deliver(static_cast<uint16_t>(c.first + i));
        }
        log.Skip();
        clock.Advance();
        const size_t before = reader.Pulled()[0].size();
        const auto heard = [&] {
            const Seqs pulled = reader.Pulled()[0];
            const std::vector<bool> present = reader.Heard(0);
            for (size_t i = before; i < pulled.size(); ++i) {
                if (present[i] && pulled[i] == c.restart) {
                    return true;
                }
            }
            return false;
        };
        int deliveries = 0;
        while (deliveries < 100 && !heard()) {
            Deliver(static_cast<uint16_t>(c.restart + deliveries));
            ++deliveries;
        }
        EXPECT_EQ(deliveries, kDelay + 1) << c.name;
        EXPECT_EQ(log.TakeContaining(L"RTP sync LOST").size(), 1u) << c.name;
        // From there on each block holds the packet of its own position.
        const Seqs pulled = reader.Pulled()[0];
        const std::vector<bool> present = reader.Heard(0);
        const Seqs after(pulled.begin() + before, pulled.end());
        for (size_t i = 0; i < after.size(); ++i) {
            EXPECT_TRUE(!present[before + i] ||
                        after[i] == static_cast<uint16_t>(c.restart + i - (after.size() - 1)))
                << c.name << ": block " << i << " holds " << after[i];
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
        ASSERT_EQ(reader.Pulled()[0].back(), 1024) << behind;
        log.Skip();
        clock.Advance();
        Deliver(static_cast<uint16_t>(1025 - behind));
        Deliver(1030);
        Deliver(1031);
        EXPECT_TRUE(log.TakeContaining(L"RTP sync").empty()) << behind;
        const Seqs pulled = reader.Pulled()[0];
        EXPECT_EQ(Seqs(pulled.end() - 3, pulled.end()), (Seqs{1024, 1025, 1026})) << behind;
        EXPECT_EQ(manager->LatePacketsCount(), 1u) << behind;
        manager->DelTarget(&reader);
    }
}

std::unique_ptr<Packet> PacketOf(const std::string& bytes)
{
    std::unique_ptr<Packet> packet = AllocateUdpPacket(bytes.size());
    std::copy(bytes.begin(), bytes.end(), packet->GetDataPtr());
    packet->SetWrittenSize(bytes.size());
    return packet;
}

// Packet 1000 + index of the stream on a receive channel.
struct Delivery
{
    int index;
    size_t channel;
};

// One datagram handed to a receive channel; the follower runs cycles from the sync calls only while
// `running`.
struct Arrival
{
    uint16_t seq;
    size_t channel = 0;
    bool running = true;
};

struct Replayed
{
    std::vector<Seqs> pulled;
    std::vector<bool> heard;        // of channel 0: whether each block held a packet
    std::vector<size_t> arrivalOf;  // the arrival whose sync call ran each block
    int relocks = 0;
    uint64_t late = 0;
};

// Hands the arrivals straight to a manager (no sockets) with a follower as its target.
Replayed Replay(uint32_t size, uint32_t delay, size_t channels, const std::vector<Arrival>& arrivals)
{
    NetManager reactor{L"RtpFollow", false, false};
    RtpManager manager({L"Follow"}, reactor);
    Follower reader(manager, channels);
    manager.AddTarget(&reader);
    RtpManagerInfo info;
    info.SampleFreq = 48000;
    info.PacketSmplSize = 48;
    info.RecvQueueSize = size;
    info.RecvQueueDelay = delay;
    info.RecvChans.resize(channels);  // no address: the test hands the packets over itself
    EXPECT_TRUE(manager.Init(info));
    Replayed r;
    for (size_t i = 0; i < arrivals.size(); ++i) {
        const Arrival& a = arrivals[i];
        reader.running = a.running;
        manager.OnRtpPacketReceived(*manager.GetRecvChan(a.channel),
                                    PacketOf(RtpDatagram(a.seq, a.seq * 48u, 95)), SockAddr());
        r.arrivalOf.resize(reader.Pulled()[0].size(), i);
    }
    r.pulled = reader.Pulled();
    r.heard = reader.Heard(0);
    r.relocks = reader.locks - 1;
    r.late = manager.LatePacketsCount();
    return r;
}

// What a follower pulls on each channel when the packets arrive in that order, the first `early` of the
// stream (index below it) while it does not run yet.
std::vector<Seqs> Follow(uint32_t size, uint32_t delay, size_t channels, int early,
                         const std::vector<Delivery>& deliveries)
{
    std::vector<Arrival> arrivals;
    for (const Delivery& d : deliveries) {
        arrivals.push_back({static_cast<uint16_t>(1000 + d.index), d.channel, d.index >= early});
    }
    return Replay(size, delay, channels, arrivals).pulled;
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

// count packets of a stream from first on, on channel 0.
std::vector<Arrival> Stream(int count, uint16_t first = 1000)
{
    std::vector<Arrival> arrivals;
    for (int i = 0; i < count; ++i) {
        arrivals.push_back({static_cast<uint16_t>(first + i)});
    }
    return arrivals;
}

// A packet far from the expected number re-locks the receive side only when a run of them carries on in
// sequence: a stray copy, or a whole second path that lags, is dropped as late while the stream plays on,
// and a sender that starts its numbers again is still handed on the delay after its first packet. Ring 9,
// delay 5, 100 packets (130 for the restart after 0..99).
TEST(RtpManagerFollow, RelocksOnlyForARunThatCarriesOn)
{
    sync_test::ProcessLog log;
    log.SetLevel(-1);
    std::vector<Arrival> stray = Stream(100);
    stray.insert(stray.begin() + 50, Arrival{1019});  // after 1049: a copy 30 old
    std::vector<Arrival> strayRun = Stream(100);
    strayRun.insert(strayRun.begin() + 50, {Arrival{1019}, Arrival{1020}, Arrival{1021}});  // one short
    std::vector<Arrival> lagging;
    for (int i = 0; i < 100; ++i) {
        lagging.push_back({static_cast<uint16_t>(1000 + i)});
        if (i >= 20) {
            lagging.push_back({static_cast<uint16_t>(1000 + i - 20)});  // the copy, 20 packets later
        }
    }
    const struct
    {
        const char* name;
        std::vector<Arrival> before;
        uint16_t restart;  // the sender's first number after it started again (none without)
        int relocks;
        int silent;     // blocks without a packet after the first with one
        int handedOn;   // the arrival of the restarted stream, counted from 1, that hands on its first packet
        uint64_t late;  // packets dropped as late
    } cases[] = {
        {"clean", Stream(100), 0, 0, 0, 0, 0},
        {"one copy 30 old", stray, 0, 0, 0, 0, 1},
        {"three copies in a row 30 old", strayRun, 0, 0, 0, 0, 3},
        // The last copy still waits in a run when the arrivals end.
        {"second path 20 behind", lagging, 0, 0, 0, 0, 79},
        {"500 after 1000..1029", Stream(30), 500, 1, 5, 6, 0},
        {"0 after 1000..1029", Stream(30), 0, 1, 5, 6, 0},
        {"40000 after 1000..1029 (behind, over the wrap)", Stream(30), 40000, 1, 5, 6, 0},
        {"0 after 0..99", Stream(100, 0), 0, 1, 5, 6, 0},
        {"65000 after 65500..29 (behind, back over the wrap)", Stream(66, 65500), 65000, 1, 5, 6, 0},
    };
    for (const auto& c : cases) {
        std::vector<Arrival> arrivals = c.before;
        if (c.relocks != 0) {
            const std::vector<Arrival> after =
                Stream(std::max(30, 100 - static_cast<int>(c.before.size())), c.restart);
            arrivals.insert(arrivals.end(), after.begin(), after.end());
        }
        const Replayed r = Replay(9, 5, 1, arrivals);
        EXPECT_EQ(r.relocks, c.relocks) << c.name;
        const auto first = std::find(r.heard.begin(), r.heard.end(), true);
        EXPECT_EQ(std::count(first, r.heard.end(), false), c.silent)
            << c.name << ", of " << r.heard.end() - first;
        EXPECT_EQ(r.late, c.late) << c.name;
        if (c.relocks != 0) {
            int handedOn = 0;
            for (size_t b = 0; b < r.heard.size() && handedOn == 0; ++b) {
                if (r.arrivalOf[b] >= c.before.size() && r.heard[b] && r.pulled[0][b] == c.restart) {
                    handedOn = static_cast<int>(r.arrivalOf[b] - c.before.size()) + 1;
                }
            }
            EXPECT_EQ(handedOn, c.handedOn) << c.name;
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
                arrivals.push_back({static_cast<uint16_t>(1000 + i), channel});
            }
        }
        for (int first = 0; first < 60; first += batch) {
            for (size_t channel = 0; channel < 2; ++channel) {
                for (int i = first; i < first + batch; ++i) {
                    arrivals.push_back({static_cast<uint16_t>(500 + i), channel});
                }
            }
        }
        const Replayed r = Replay(9, 5, 2, arrivals);
        EXPECT_EQ(r.relocks, 1) << batch;
        EXPECT_EQ(r.late, 0u) << batch;
        for (size_t c = 0; c < 2; ++c) {
            const auto restart = std::find(r.pulled[c].begin(), r.pulled[c].end(), 500);
            ASSERT_NE(restart, r.pulled[c].end()) << batch << ", channel " << c;
            for (auto b = restart; b != r.pulled[c].end(); ++b) {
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
    const auto allocationsOf = [&](uint16_t seq) {
        std::unique_ptr<Packet> packet = PacketOf(RtpDatagram(seq, seq * 48u, 95));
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
    } cases[] = {{"in place", 1030},      {"a copy 30 old", 1001}, {"in place, dropping it", 1031},
                 {"a run", 500},          {"its second", 501},     {"its third", 502},
                 {"a stray ahead", 9000}, {"late", 1020}};
    for (const auto& c : cases) {
        EXPECT_EQ(allocationsOf(c.seq), 1u) << c.name;
    }
    EXPECT_EQ(manager.LatePacketsCount(), 6u);  // the copy, the run of three, the stray and the late one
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
