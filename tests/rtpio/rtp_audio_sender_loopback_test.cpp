// The PCM sender feeding the stretch receiver, as two ends of one stream in the same process.
#include "rtp_receiver_test_support.h"
#include "rtp_sender_test_support.h"

#include "net/packet_pipe.h"
#include "rtpio/send/rtp_audio_sender_pcm.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace Network;
using recv_test::PullFrames;
using recv_test::ReceiverHarness;

// Frame f of the stream: a 16-bit step per frame on the left, its negative on the right.
float Ramp(size_t frame)
{
    return static_cast<float>(static_cast<double>(frame % 30000) / 32768.0);
}

// Feeds count frames of the ramp from frame on.
void SendRamp(RtpAudioSenderPcm& sender, size_t frame, size_t count)
{
    std::vector<float> left(count), right(count);
    for (size_t f = 0; f < count; ++f) {
        left[f] = Ramp(frame + f);
        right[f] = -left[f];
    }
    sender.SendAudio(std::vector<float*>{left.data(), right.data()},
                     static_cast<media::SampleCounter>(count));
}

// Blocks of 300 frames leave as 480-frame packets over a pipe; the receiver's bypass buffer gives back
// every sample after its 20-ms delay.
TEST(SenderLoopback, StreamOverAPacketPipeArrivesWhole)
{
    PacketPipeManager pipes;  // outlives the receiver, which releases its pipe on destruction
    ReceiverHarness h;
    auto receiverInfo = recv_test::PcmInfo();
    receiverInfo.Init(&pipes, L"link");
    ASSERT_TRUE(h.receiver->Init(receiverInfo).IsOk());

    RtpAudioSenderPcm sender(h.registry, {{"comp_id", "rtp_sender"}}, ComponentInfo{L"Tx"}, h.Reactor());
    RtpAudioSenderInfo info;
    info.payloadProtocolVersion = 1;
    info.format.Setup(media::AudioCodecType::PCM16Fixed, 48000, 2, nullptr);
    info.frameLengthMs = 10;
    info.Init(&pipes, L"link");
    ASSERT_TRUE(sender.Init(info));

    constexpr size_t kBlock = 300;
    constexpr size_t kBlocks = 200;
    constexpr size_t kDelay = 960;
    // The first 10-ms packet is complete with the second block, pushed before that block's pull; the
    // stream comes out one receive delay after it.
    constexpr size_t kStart = kBlock + kDelay;
    std::vector<float> out;
    for (size_t b = 0; b < kBlocks; ++b) {
        SendRamp(sender, b * kBlock, kBlock);
        const auto pulled = PullFrames(*h.receiver, 2, 1, kBlock);
        out.insert(out.end(), pulled.begin(), pulled.end());
    }
    EXPECT_TRUE(h.receiver->IsStreamOk());
    ASSERT_EQ(out.size(), 2 * kBlock * kBlocks);
    for (size_t i = 0; i < kBlock * kBlocks; ++i) {
        const float left = i < kStart ? 0.0f : Ramp(i - kStart);
        ASSERT_NEAR(out[2 * i], left, 1.5f / 32768) << "frame " << i;
        ASSERT_NEAR(out[2 * i + 1], -left, 1.5f / 32768) << "frame " << i;
    }
}

}  // namespace
