#include "rtp/legacy/rtp_manager.h"

#include "rtp/legacy/rtp_manager_impl.h"
#include "rtp_manager_test_support.h"
#include "runtime/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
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

// One manager receiving on 127.0.0.1 from a sender in the test.
class RtpManagerReceive : public testing::Test
{
protected:
    void SetUp() override
    {
        log.SetLevel(3);
        Make(1);
    }

    void Make(size_t channels)
    {
        ports.clear();
        manager = std::make_unique<RtpManager>(ComponentInfo{L"Rtp"}, reactor);
        manager->AddTarget(&syncs);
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

TEST_F(RtpManagerReceive, StoresAtTheRingsEndAndRelocksBeyondIt)
{
    testing_support::PinnedLogClock clock;
    Deliver(1000);
    Deliver(1003);  // read position 995 + ring 9 - 1
    log.Skip();
    clock.Advance();
    Deliver(1004);
    EXPECT_EQ(
        log.TakeContaining(L"RTP sync"),
        (std::vector<std::wstring>{
            L"Rtp: RTP sync LOST: SeqNumPos=995, SeqNum=1004, seq_num=1004, old_seq_num=1003, PosInBuf=9",
            L"Rtp: RTP sync LOCK: SeqNumPos=999, SeqNum=1004, PosInBuf=5"}));
    // The ring keeps what it held: 1004 took the place of 1000, and 1003 waits where it was put.
    EXPECT_EQ(Cycles(9), (Seqs{0, 0, 0, 0, 0, 1004, 0, 0, 1003}));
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
