/*
 * Checks how the compressed sender turns blocks of planar float audio into RTP packets, over UDP
 * and over an in-process pipe. Tests of fragmenting, size limits and metrics put in a fake encoder
 * with a chosen output length, so wire sizes can be worked out exactly; the others run the real
 * codecs or expect Init to fail. Audio goes in through Feed after a successful Init, and results
 * are read from a UDP peer, from the packets captured on the pipe, or from the metrics registry.
 * The fixture shares one registry and one capture across all senders in a test, so loops that
 * count packets clear the capture first.
 */
#include "../rtp/metrics_test_support.h"
#include "rtp_receiver_test_support.h"
#include "rtp_sender_test_support.h"

#include "media/codec/audio_encoder_sync.h"
#include "net/packet_pipe.h"
#include "rtp/metrics/rtp_metric_labels.h"
#include "rtpio/send/rtp_audio_sender_compressed.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

namespace {

using namespace Network;
using send_test::Loopback;
using send_test::PipeCapture;
using send_test::UdpPeer;

// 10 ms at 48 kHz, the same as OpusFormat's default frame and the frameLengthMs the fixture sets.
constexpr media::SampleCounter kFakeFrame = 480;

// Hands out one encoded frame of a set length per frame of input, filled with a running byte pattern.
class FakeEncoder final : public media::IAudioStreamEncoderSync
{
public:
    explicit FakeEncoder(uint64_t length) : _length(length) {}
    void Reset() override {}
    void ClearProcessingState() override {}
    void Cleanup() override {}
    bool Setup(const media::AudioFormat&) override { return true; }
    void ResetEncoderState() override {}
    const media::AudioCodecType* GetSupportedSampleFormatList() const override { return nullptr; }
    bool Preprocess(const std::shared_ptr<media::AlignedMemoryBuffer>&, const media::AudioBuffer&,
                    const media::SampleCounter&) override
    {
        return true;
    }
    std::optional<media::SampleCounter> GetFrameSize() const override { return frameSize; }
    std::optional<media::SampleCounter> GetLookAhead() const override { return 0; }
    // The encoded bytes are handed over through OnEncodedData before this returns, and the buffer
    // dies with the call, so the receiver must use or copy them inside the callback. The return
    // value reports all input samples as consumed.
    media::SampleCounter Encode(const std::shared_ptr<media::AlignedMemoryBuffer>&,
                                const media::AudioBuffer& input, const media::SampleCounter&) override
    {
        // A frame too large to hold is never read by a sender that drops it.
        static const uint8_t nothing = 0;
        if (_length > 1000000) {
            OnEncodedData(&nothing, _length, input.GetNumPcmSamples());
            return input.GetNumPcmSamples();
        }
        std::vector<uint8_t> bytes(_length);
        for (size_t i = 0; i < bytes.size(); ++i) {
            // As 7 is odd, the pattern repeats only every 256 bytes. A fragment of 1452 bytes is
            // no multiple of that, so swapped or repeated fragments show up as wrong bytes.
            bytes[i] = static_cast<uint8_t>(i * 7 + 3);
        }
        OnEncodedData(bytes.data(), bytes.size(), input.GetNumPcmSamples());
        return input.GetNumPcmSamples();
    }
    int32_t SetBitrate(int32_t) override { return -1; }
    int32_t GetCurrentBitrate() const override { return -1; }
    uint64_t EstimateEncodedLength() const override { return _length; }

    // Public so that a test can clear it before Init and present an encoder without a frame size.
    std::optional<media::SampleCounter> frameSize = kFakeFrame;

private:
    uint64_t _length;
};

// Replaces only the creation of the encoder: Init, packet building and sending are those of the
// real sender, whatever codec type the format names.
class FakeEncodedSender final : public RtpAudioSenderCompressed
{
public:
    FakeEncodedSender(metrics::Registry& registry, INetManager& net, std::shared_ptr<FakeEncoder> encoder)
        : RtpAudioSenderCompressed(registry, metrics::Labels{{"comp_id", "rtp_sender"}}, ComponentInfo{L"Tx"},
                                   net),
          _encoder(std::move(encoder))
    {}
    // Deinit runs while _encoder and the override still exist; once the base destructor starts,
    // both are gone.
    ~FakeEncodedSender() override { Deinit(); }

protected:
    std::shared_ptr<media::IAudioStreamEncoderSync> _createEncoder(media::AudioCodecType) override
    {
        return _encoder;
    }

private:
    std::shared_ptr<FakeEncoder> _encoder;
};

// RTP header fields are big-endian: bytes 0x01 0x02 give 258. There is no bounds check, so at + 1
// must lie inside the packet.
uint16_t Read16(const std::vector<uint8_t>& bytes, size_t at)
{
    return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}
uint32_t Read32(const std::vector<uint8_t>& bytes, size_t at)
{
    // The upper half is widened before the shift; as a uint16_t it would be promoted to a signed
    // int, and values from 0x8000 up would not fit after shifting by 16.
    return uint32_t{Read16(bytes, at)} << 16 | Read16(bytes, at + 2);
}
// Copies the whole packet with its header, so the payload of a packet without an extension starts
// at index 12.
std::vector<uint8_t> Bytes(const Packet& packet)
{
    const auto* data = reinterpret_cast<const uint8_t*>(packet.GetDataPtr());
    return {data, data + packet.GetDataSize()};
}

media::AudioFormat OpusFormat(opus::FrameSize frame = opus::FrameSize::Ms10)
{
    auto params = std::make_shared<media::OpusAudioCodecParameters>();
    params->DefaultSetup(2);
    params->FrameSize = frame;
    return media::AudioFormat(media::AudioCodecType::OPUS, 48000, 2, params);
}

media::AudioFormat G726Format(g726::BitrateType rate = g726::BitrateType::Kbps24)
{
    auto params = std::make_shared<media::G726AudioCodecParameters>();
    params->SetBitrate(rate);
    params->SetFrameSizeSamples(160);
    return media::AudioFormat(media::AudioCodecType::G726, 8000, 1, params);
}

class CompressedSenderTest : public ::testing::Test
{
protected:
    CompressedSenderTest() : net(NetFactory::CreateNetManager(L"CompSendTest", false, 1, false))
    {
        _pipe = pipes.GetPipe(L"out", 1);
        // The receiver is registered under the same id 1 that took the pipe. The destructor
        // releases that id in its body, while capture is still alive.
        _pipe->AddReceiver(1, &capture);
    }
    ~CompressedSenderTest() override { _pipe->Release(1); }

    RtpAudioSenderInfo PipeInfo(const media::AudioFormat& format)
    {
        RtpAudioSenderInfo info;
        info.format = format;
        info.frameLengthMs = 10;
        // Must name the pipe the constructor attached capture to, or the tests see no packets.
        info.Init(&pipes, L"out");
        return info;
    }
    RtpAudioSenderInfo UdpInfo(const media::AudioFormat& format, uint16_t port)
    {
        RtpAudioSenderInfo info;
        info.format = format;
        info.frameLengthMs = 10;
        info.addr1 = Loopback(port);
        return info;
    }
    // Planar float frames of a quiet sine.
    static void Feed(IRtpAudioSender& sender, unsigned channels, size_t frames, size_t blocks = 1)
    {
        std::vector<std::vector<float>> planes(channels, std::vector<float>(frames));
        for (size_t f = 0; f < frames; ++f) {
            for (auto& plane : planes) {
                plane[f] = 0.25f * static_cast<float>(std::sin(f * 0.05));
            }
        }
        std::vector<float*> arrays;
        for (auto& plane : planes) {
            arrays.push_back(plane.data());
        }
        for (size_t b = 0; b < blocks; ++b) {
            sender.SendAudio(arrays, static_cast<media::SampleCounter>(frames));
        }
    }

    // Declared first so that it is destroyed last, after everything that may use the media
    // library.
    media::impl::LibraryInitTerm library;
    metrics::Registry registry;
    std::unique_ptr<INetManager> net;
    PacketPipeManager pipes;
    PipeCapture capture;

private:
    std::shared_ptr<PacketPipe> _pipe;
};

// A 1472-byte datagram fills a 1500-byte IPv4 packet after 28 bytes of IP and UDP headers. A whole
// frame may therefore have 1460 bytes behind the 12-byte RTP header; a fragment has a 20-byte
// header and carries up to 1452.
TEST_F(CompressedSenderTest, CutsLargeFramesIntoFragmentsOverUdp)
{
    const struct
    {
        // 1461 bytes split into 1452 and 9, the latter 29 on the wire. 2904 is exactly two full
        // fragments, yet a third one with a bare header is expected: the count is length / 1452 +
        // 1.
        uint64_t length;
        std::vector<size_t> datagrams;  // sizes on the wire; one entry: a single packet
    } cases[] = {
        {1460, {1472}},
        {1461, {1472, 29}},
        {2904, {1472, 1472, 20}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        UdpPeer peer;
        // A new sender for each case, so sequence numbers and timestamps start from 0 again.
        FakeEncodedSender sender(registry, *net, std::make_shared<FakeEncoder>(c.length));
        ASSERT_TRUE(sender.Init(UdpInfo(OpusFormat(), peer.port)));
        Feed(sender, 2, kFakeFrame, 2);

        std::vector<uint8_t> joined;
        for (size_t frame = 0; frame < 2; ++frame) {
            for (size_t i = 0; i < c.datagrams.size(); ++i) {
                const auto bytes = peer.Receive();
                ASSERT_EQ(bytes.size(), c.datagrams[i]);
                EXPECT_EQ(bytes[1], 81);  // marker clear, Opus type
                // Numbers run on across frames: with three fragments per frame, the second frame
                // starts at 3.
                EXPECT_EQ(Read16(bytes, 2), frame * c.datagrams.size() + i);
                // All fragments of a frame share its timestamp, 0 for the first frame and 480 for
                // the second.
                EXPECT_EQ(Read32(bytes, 4), frame * kFakeFrame);
                if (c.datagrams.size() == 1) {
                    EXPECT_EQ(bytes[0], 0x80);
                    if (frame == 0) {
                        joined.assign(bytes.begin() + 12, bytes.end());
                    }
                    continue;
                }
                // Version 2 with the extension bit set, against 0x80 for a packet that holds a
                // whole frame.
                EXPECT_EQ(bytes[0], 0x90);
                EXPECT_EQ(Read16(bytes, 12), 1);
                EXPECT_EQ(Read16(bytes, 14), 0);
                // The last two 16-bit words before the payload are the fragment's index, from 0,
                // and the number of fragments in the frame.
                EXPECT_EQ(Read16(bytes, 16), i);
                EXPECT_EQ(Read16(bytes, 18), c.datagrams.size());
                if (frame == 0) {
                    joined.insert(joined.end(), bytes.begin() + 20, bytes.end());
                }
            }
        }
        ASSERT_EQ(joined.size(), c.length);
        for (size_t i = 0; i < joined.size(); ++i) {
            ASSERT_EQ(joined[i], static_cast<uint8_t>(i * 7 + 3)) << i;
        }
        EXPECT_TRUE(peer.Quiet());
    }
}

// The same 3000 bytes would leave as three fragments over UDP. A pipe has no datagram limit, so
// one packet of 12 + 3000 bytes without an extension is expected.
TEST_F(CompressedSenderTest, SendsLargeFramesWholeOverPipe)
{
    FakeEncodedSender sender(registry, *net, std::make_shared<FakeEncoder>(3000));
    ASSERT_TRUE(sender.Init(PipeInfo(OpusFormat())));
    Feed(sender, 2, kFakeFrame);
    ASSERT_EQ(capture.packets.size(), 1u);
    const auto bytes = Bytes(*capture.packets[0]);
    ASSERT_EQ(bytes.size(), 3012u);
    EXPECT_EQ(bytes[0], 0x80);
    EXPECT_EQ(bytes[2999 + 12], static_cast<uint8_t>(2999 * 7 + 3));
}

TEST_F(CompressedSenderTest, DropsFrameTooLargeForFragmentCount)
{
    UdpPeer peer;
    // 95156820 bytes would need 65535 + 1 = 65536 fragments, one more than the 16-bit count can
    // hold. The fake passes a pointer to a single byte for this length, so the sender has to drop
    // the frame before reading its data.
    auto encoder = std::make_shared<FakeEncoder>(uint64_t{65535} * 1452);
    FakeEncodedSender sender(registry, *net, encoder);
    ASSERT_TRUE(sender.Init(UdpInfo(OpusFormat(), peer.port)));
    Feed(sender, 2, kFakeFrame);
    EXPECT_EQ(sender.GetOversizedFramesDropped(), 1u);
    EXPECT_TRUE(peer.Quiet());
}

TEST_F(CompressedSenderTest, MetricsCountEveryFragmentAndTimeEachFrame)
{
    UdpPeer peer;
    FakeEncodedSender sender(registry, *net, std::make_shared<FakeEncoder>(3000));
    ASSERT_TRUE(sender.Init(UdpInfo(OpusFormat(), peer.port)));
    // Four half-frame blocks: two frames, each cut into fragments of 1452, 1452 and 96 bytes.
    Feed(sender, 2, kFakeFrame / 2, 4);
    const metrics::Labels tx{{"comp_id", "rtp_sender"}};
    // Takes its argument by value, so the sender's own label is merged into a copy.
    auto labels = [&](metrics::Labels own) {
        own.insert(tx.begin(), tx.end());
        return own;
    };
    using metrics_test::CounterValue;
    using metrics_test::DurationSteps;
    EXPECT_EQ(CounterValue(registry, labels({metrics::LabelPacketsProcessedCount})), 6);
    // Headers count as data: each frame adds 3000 payload bytes and three 20-byte headers, 6120
    // bytes for both.
    EXPECT_EQ(CounterValue(registry, labels({metrics::LabelPeriod, metrics::LabelTotalDataAmountProcessed})),
              2 * (3000 + 3 * 20));
    // Audio length is counted in microseconds per input block: 240 samples at 48 kHz are 5000.
    EXPECT_EQ(CounterValue(registry, labels({metrics::LabelPeriod, metrics::LabelTotalProcessedAudioLength})),
              4 * 5000);
    EXPECT_EQ(DurationSteps(registry, labels({metrics::LabelSendPacketsProcessingTime})), 6u);
    EXPECT_EQ(DurationSteps(registry, labels({metrics::LabelEncoderProcessingTime})), 2u);
    // A block without a frame is one step; one with a frame adds a step per fragment.
    EXPECT_EQ(DurationSteps(registry, labels({metrics::LabelProcessingTotalTime})), 1u + 4u + 1u + 4u);
}

// A fixed type is used for G.726, which falls back to 0 without one. Opus has a type of its own
// and keeps 81 even when 96 is requested.
TEST_F(CompressedSenderTest, PayloadTypeFallsBackToFixedTypeAtVersion5)
{
    const struct
    {
        media::AudioFormat format;
        std::optional<uint16_t> fixed;
        uint8_t expected;
    } cases[] = {
        {G726Format(), 96, 96},
        {G726Format(), std::nullopt, 0},
        {OpusFormat(), 96, 81},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        capture.packets.clear();
        RtpAudioSenderCompressed sender(registry, {}, ComponentInfo{L"Tx"}, *net);
        auto info = PipeInfo(c.format);
        info.payloadType = c.fixed;
        ASSERT_TRUE(sender.Init(info));
        // 960 samples hold six G.726 frames of 160 or two Opus frames of 480, so both formats have
        // whole frames to send.
        Feed(sender, c.format.GetNumberOfChannels(), 960);
        ASSERT_FALSE(capture.packets.empty());
        for (const auto& packet : capture.packets) {
            EXPECT_EQ(Bytes(*packet)[1], c.expected);
        }
    }
}

TEST_F(CompressedSenderTest, OpusTwentyMsFramesStepTimestampBy960)
{
    RtpAudioSenderCompressed sender(registry, {}, ComponentInfo{L"Tx"}, *net);
    ASSERT_TRUE(sender.Init(PipeInfo(OpusFormat(opus::FrameSize::Ms20))));
    // Blocks that do not line up with the frames.
    Feed(sender, 2, 700, 6);
    ASSERT_EQ(capture.packets.size(), 4u);
    for (size_t i = 0; i < capture.packets.size(); ++i) {
        const auto bytes = Bytes(*capture.packets[i]);
        EXPECT_EQ(Read32(bytes, 4), i * 960);
        EXPECT_EQ(Read16(bytes, 2), i);
    }
}

TEST_F(CompressedSenderTest, RefusesFormatsItCannotEncode)
{
    // No AAC parameter class exists; any parameters get the format past the parameter check.
    const media::AudioFormat aac(media::AudioCodecType::AAC, 48000, 2,
                                 std::make_shared<media::G726AudioCodecParameters>());
    const media::AudioFormat bare(media::AudioCodecType::OPUS, 48000, 2);
    // This format has no parameters either, yet the expected error names the codec, so the codec
    // has to be judged before the parameters.
    const media::AudioFormat pcm(media::AudioCodecType::PCM16Fixed, 48000, 2);
    const struct
    {
        media::AudioFormat format;
        std::wstring text;
    } cases[] = {
        {aac, L"Encoder of requested type was not created: AAC"},
        {bare, L"Can't get codec parameters from compressed audio format."},
        {pcm,
         L"Can't init RtpAudioSenderCompressed with the following codec: " + pcm.GetCodecDecriptionString()},
        {media::AudioFormat(), L"Can't initialize RtpAudioSender: audio format is invalid"},
    };
    for (const auto& c : cases) {
        RtpAudioSenderCompressed sender(registry, {}, ComponentInfo{L"Tx"}, *net);
        const ErrInfo err = sender.Init(PipeInfo(c.format));
        // An ErrInfo converts to true on success, so false here means Init failed.
        EXPECT_FALSE(err);
        EXPECT_NE(err.GetErrorText().find(c.text), std::wstring::npos) << err.GetErrorText();
        // Nothing to encode with: sends do nothing.
        Feed(sender, 2, 960);
        EXPECT_TRUE(capture.packets.empty());
    }
}

// The encoder is created without trouble and only its frame size is missing, so the failure must
// come from Init's check of that value.
TEST_F(CompressedSenderTest, RefusesEncoderWithoutFrameSize)
{
    auto encoder = std::make_shared<FakeEncoder>(100);
    encoder->frameSize.reset();
    FakeEncodedSender sender(registry, *net, encoder);
    const ErrInfo err = sender.Init(PipeInfo(OpusFormat()));
    EXPECT_FALSE(err);
    EXPECT_NE(err.GetErrorText().find(L"has no frame size"), std::wstring::npos) << err.GetErrorText();
}

}  // namespace
