#include "../rtp/metrics_test_support.h"
#include "rtp_receiver_test_support.h"
#include "rtp_sender_test_support.h"

#include "net/packet_pipe.h"
#include "rtp/metrics/rtp_metric_labels.h"
#include "rtpio/send/rtp_audio_sender_pcm.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

namespace {

using namespace Network;
using send_test::PipeCapture;

int16_t Sample16(const Packet& packet, size_t frame, size_t channel, size_t channels)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(packet.GetDataPtr()) + RtpHeader::Size;
    const size_t at = (frame * channels + channel) * 2;
    return static_cast<int16_t>(bytes[at] | bytes[at + 1] << 8);
}

// A PCM sender whose packets land in a pipe the test reads.
class PcmSenderTest : public ::testing::Test
{
protected:
    PcmSenderTest() : _reactor(NetFactory::CreateNetManager(L"PcmSendTest", false, 1, false))
    {
        _pipe = _pipes.GetPipe(L"out", 1);
        _pipe->AddReceiver(1, &capture);
        sender = std::make_unique<RtpAudioSenderPcm>(registry, metrics::Labels{{"comp_id", "rtp_sender"}},
                                                     ComponentInfo{L"Tx"}, *_reactor);
    }
    ~PcmSenderTest() override
    {
        sender.reset();
        _pipe->Release(1);
    }
    RtpAudioSenderInfo Info(unsigned channels, std::optional<uint32_t> frameMs)
    {
        RtpAudioSenderInfo info;
        info.payloadProtocolVersion = 1;
        info.format.Setup(media::AudioCodecType::PCM16Fixed, 48000, channels, nullptr);
        info.frameLengthMs = frameMs;
        info.Init(&_pipes, L"out");
        return info;
    }
    // A block of a running ramp: frame f of the stream carries (f + 1) / 32768 on channel 0, its negative on
    // channel 1.
    void Block(unsigned channels, size_t frames)
    {
        std::vector<std::vector<float>> planes(channels, std::vector<float>(frames));
        for (size_t f = 0; f < frames; ++f, ++_frame) {
            for (unsigned c = 0; c < channels; ++c) {
                planes[c][f] = static_cast<float>((_frame % 30000 + 1) / 32768.0) * (c == 0 ? 1.0f : -1.0f);
            }
        }
        std::vector<float*> arrays;
        for (auto& plane : planes) {
            arrays.push_back(plane.data());
        }
        sender->SendAudio(arrays, static_cast<media::SampleCounter>(frames));
    }

    media::impl::LibraryInitTerm library;
    metrics::Registry registry;
    PipeCapture capture;
    std::unique_ptr<RtpAudioSenderPcm> sender;

private:
    std::unique_ptr<INetManager> _reactor;
    PacketPipeManager _pipes;
    std::shared_ptr<PacketPipe> _pipe;
    size_t _frame = 0;
};

TEST_F(PcmSenderTest, TenMsPacketsAreCappedAndCarriedAcrossBlocks)
{
    ASSERT_TRUE(sender->Init(Info(2, 10)));
    // 480 frames per 10 ms do not fit 1420 bytes: 355 frames per packet.
    Block(2, 480);
    ASSERT_EQ(capture.packets.size(), 1u);
    Block(2, 480);
    ASSERT_EQ(capture.packets.size(), 2u);
    Block(2, 480);
    ASSERT_EQ(capture.packets.size(), 4u);
    for (size_t i = 0; i < capture.packets.size(); ++i) {
        const Packet& p = *capture.packets[i];
        ASSERT_EQ(p.GetDataSize(), RtpHeader::Size + 355u * 4);
        EXPECT_EQ(GetRtpHeader(p)->SeqNum(), i);
        EXPECT_EQ(GetRtpHeader(p)->Timestamp(), 355u * i);
        EXPECT_EQ(GetRtpHeader(p)->PayloadType(), GetRtpHeader(*capture.packets[0])->PayloadType());
        // The ramp continues across packet and block boundaries.
        for (size_t f : {size_t{0}, size_t{124}, size_t{125}, size_t{354}}) {
            const auto frame = static_cast<int>(355 * i + f + 1);
            EXPECT_EQ(Sample16(p, f, 0, 2), frame) << i << ":" << f;
            EXPECT_EQ(Sample16(p, f, 1, 2), -frame) << i << ":" << f;
        }
    }
}

TEST_F(PcmSenderTest, WithoutFrameLengthEachBlockIsOnePacket)
{
    ASSERT_TRUE(sender->Init(Info(1, std::nullopt)));
    for (int i = 0; i < 3; ++i) {
        Block(1, 240);
    }
    ASSERT_EQ(capture.packets.size(), 3u);
    EXPECT_EQ(capture.packets[2]->GetDataSize(), RtpHeader::Size + 240u * 2);
    EXPECT_EQ(GetRtpHeader(*capture.packets[2])->Timestamp(), 480u);
}

TEST_F(PcmSenderTest, PacketBegunUnderAnotherSizeGoesOutWhenFull)
{
    // Without a frame length the packet size follows the block (capped at 355 stereo frames), so a
    // pending packet may have been begun under another size.
    ASSERT_TRUE(sender->Init(Info(2, std::nullopt)));
    Block(2, 480);  // 355 out, 125 pending
    Block(2, 100);  // 225 pending
    Block(2, 200);  // the 355-frame packet completes; 70 pending in a 200-frame packet
    Block(2, 130);  // that one completes
    ASSERT_EQ(capture.packets.size(), 3u);
    const std::vector<std::pair<size_t, uint32_t>> expected = {{355, 0}, {355, 355}, {200, 710}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(capture.packets[i]->GetDataSize(), RtpHeader::Size + expected[i].first * 4) << i;
        EXPECT_EQ(GetRtpHeader(*capture.packets[i])->Timestamp(), expected[i].second) << i;
        EXPECT_EQ(Sample16(*capture.packets[i], 0, 0, 2), static_cast<int>(expected[i].second + 1)) << i;
    }
}

TEST_F(PcmSenderTest, SendsNothingForZeroLengthOrMismatchedArrays)
{
    ASSERT_TRUE(sender->Init(Info(2, 0)));
    Block(2, 480);
    EXPECT_TRUE(capture.packets.empty());

    ASSERT_TRUE(sender->Init(Info(2, 1)));
    Block(1, 48);
    Block(3, 48);
    EXPECT_TRUE(capture.packets.empty());
    Block(2, 48);
    EXPECT_EQ(capture.packets.size(), 1u);
}

TEST_F(PcmSenderTest, SecondInitTakesTheNewPacketSizeAndPayloadType)
{
    ASSERT_TRUE(sender->Init(Info(1, 1)));
    Block(1, 48);
    auto info = Info(1, 2);
    info.payloadProtocolVersion = 2;
    ASSERT_TRUE(sender->Init(info));
    Block(1, 96);
    ASSERT_EQ(capture.packets.size(), 2u);
    EXPECT_EQ(capture.packets[0]->GetDataSize(), RtpHeader::Size + 48u * 2);
    EXPECT_EQ(GetRtpHeader(*capture.packets[0])->PayloadType(), 110);  // 16-bit 48 kHz mono
    EXPECT_EQ(capture.packets[1]->GetDataSize(), RtpHeader::Size + 96u * 2);
    EXPECT_EQ(GetRtpHeader(*capture.packets[1])->PayloadType(), 80);
}

// A fixed type is the one the peer agreed: every packet carries it, its samples big-endian as L16's; the
// format's own type under the same name leaves them little-endian.
TEST_F(PcmSenderTest, StampsTheFixedPayloadTypeWithNetworkOrderSamples)
{
    const struct
    {
        uint16_t fixed;
        bool bigEndian;
    } cases[] = {{96, true}, {95, false}};  // 95: 16-bit 48 kHz stereo
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixed);
        auto info = Info(2, 1);
        info.payloadType = c.fixed;
        ASSERT_TRUE(sender->Init(info));
        capture.packets.clear();
        Block(2, 96);
        ASSERT_EQ(capture.packets.size(), 2u);
        for (const auto& packet : capture.packets) {
            EXPECT_EQ(GetRtpHeader(*packet)->PayloadType(), c.fixed);
        }
        // The block's first frame of the running ramp on channel 0, its negative on channel 1.
        const auto first = static_cast<int16_t>((&c - cases) * 96 + 1);
        const auto* payload =
            reinterpret_cast<const uint8_t*>(capture.packets[0]->GetDataPtr()) + RtpHeader::Size;
        const auto word = [&](size_t at) {
            return static_cast<int16_t>(c.bigEndian ? payload[at] << 8 | payload[at + 1]
                                                    : payload[at] | payload[at + 1] << 8);
        };
        EXPECT_EQ(word(0), first);
        EXPECT_EQ(word(2), -first);
    }
}

TEST_F(PcmSenderTest, MetricsCountEveryPacketAndTimeEachStep)
{
    ASSERT_TRUE(sender->Init(Info(2, 1)));
    // Three blocks of two and a half packets each: 7 packets.
    for (int i = 0; i < 3; ++i) {
        Block(2, 120);
    }
    ASSERT_EQ(capture.packets.size(), 7u);
    const metrics::Labels tx{{"comp_id", "rtp_sender"}};
    auto labels = [&](metrics::Labels own) {
        own.insert(tx.begin(), tx.end());
        return own;
    };
    using metrics_test::CounterValue;
    using metrics_test::DurationSteps;
    EXPECT_EQ(CounterValue(registry, labels({metrics::LabelPacketsProcessedCount})), 7);
    EXPECT_EQ(CounterValue(registry, labels({metrics::LabelPeriod, metrics::LabelTotalDataAmountProcessed})),
              7 * static_cast<long>(RtpHeader::Size + 48 * 4));
    EXPECT_EQ(CounterValue(registry, labels({metrics::LabelPeriod, metrics::LabelTotalProcessedAudioLength})),
              3 * 2500);
    EXPECT_EQ(DurationSteps(registry, labels({metrics::LabelSendPacketsProcessingTime})), 7u);
    // One fill per packet written, packets spanning two blocks filled twice: 3 passes per block.
    EXPECT_EQ(DurationSteps(registry, labels({metrics::LabelEncoderProcessingTime})), 9u);
    // Per packet, then from the block's last packet to its end.
    EXPECT_EQ(DurationSteps(registry, labels({metrics::LabelProcessingTotalTime})), 7u + 3u);
}

TEST_F(PcmSenderTest, InitRefusesCompressedFormat)
{
    auto info = Info(2, 10);
    info.format.Setup(media::AudioCodecType::G726, 8000, 1, nullptr);
    const ErrInfo err = sender->Init(info);
    EXPECT_FALSE(err);
    EXPECT_NE(err.GetErrorText().find(L"Can't init RtpAudioSenderPcm with the following codec"),
              std::wstring::npos);
}

}  // namespace
