// The audio exchange of a network device driven by the datagrams of a sender in the test.
#include "devices/network/ombrelink_rtp_session.h"

#include "rtp/legacy/rtp_audio_manager_impl.h"
#include "rtp/rtp_manager_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

// The exchange's cycles follow the sender: what came before Activate is handed on by the first cycles
// after it, a swapped pair is put back in order, and a lost datagram leaves one silent block, so every
// block carries the audio of its own position or none.
TEST(OmbrelinkRtpSession, RunsACycleForEveryPositionOfTheSender)
{
    sync_test::ProcessLog log;
    Network::NetManager reactor{L"SessionTest", true, false};
    std::vector<int> blocks;  // the value of each captured block, 0 for silence
    Ombrelink::DeviceStartSettings settings;
    settings.audio_callback = [&](const std::vector<float*>& capture, std::vector<float*>&, std::uint32_t) {
        blocks.push_back(static_cast<int>(std::lround(capture[0][0] * 32768)));
    };
    auto session = std::make_shared<Ombrelink::RtpSession>(
        Network::RtpFactory::CreateRtpAudioManager({L"Session"}, reactor), settings, 192, 2, 0, nullptr);
    const std::uint16_t port = net_test::FreeUdpPort();
    Network::RtpManagerInfo record;
    record.SampleFreq = 48000;
    record.PacketSmplSize = 192;
    record.RecvQueueSize = 4;  // the device's defaults
    record.RecvQueueDelay = 2;
    record.RecvChans.push_back(rtp_manager_test::RecvChan(port, 95));
    ASSERT_TRUE(session->Manager().Init(record));
    ASSERT_TRUE(session->Manager().Start());
    rtp_manager_test::Sender sender(dynamic_cast<Network::RtpAudioManager&>(session->Manager()).Inner());
    // Packet i carries the value 100 + i in every sample.
    auto send = [&](int i) {
        const auto seq = static_cast<std::uint16_t>(1000 + i);
        sender.Deliver(port, rtp_manager_test::RtpDatagram(seq, seq * 192u, 95,
                                                           std::vector<std::int32_t>(2 * 192, 100 + i)));
    };
    for (const int i : {0, 1, 2}) {
        send(i);
    }
    EXPECT_TRUE(blocks.empty());
    session->Activate();
    for (const int i : {3, 4, 6, 5, 7, 9, 10, 11}) {
        send(i);
    }
    // Positions 1000 .. 1009, the delay of 2 behind the newest: 1008 never came.
    EXPECT_EQ(blocks, (std::vector<int>{100, 101, 102, 103, 104, 105, 106, 107, 0, 109}));
    EXPECT_TRUE(session->Deactivate());
    session->Release();
    log.Skip();
}

}  // namespace
