/*
 * Feeds a renderer RTP packets with chosen timestamps and checks what reaches its callback: the
 * packets themselves and the silent ones put in front of a packet whose timestamp leaves a gap.
 * The fixture's Push builds the input, Take receives the output, decodes the silent packets and
 * logs both kinds in order in `out`, which the tests compare with the expected sequence. Take's
 * return value feeds back into the renderer, since it sets the timestamp expected next. The last
 * two tests use bare renderers to cover refused setups and a context with no packet size.
 */
#include "rtpio/receive/rtp_missed_packets_renderer.h"

#include "codecs/audio_decoder_factory.h"
#include "codecs/compressed_pcm_test_support.h"
#include "rtpio/rtp_packet_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using Network::RtpMissedPacketsRenderer;
using rtp_test::Bytes;
using rtp_test::BytesOf;
using rtp_test::MakeRtp;

constexpr int64_t kReal = -1;  // a handed-on packet among the outputs; others are zero-packet frame counts

Network::RtpTransportContext Context(uint32_t frameLengthMs = 10)
{
    cpcmtest::StreamSettings settings;
    settings.frameLengthMs = frameLengthMs;
    settings.maxEncodedLength = 1000000;  // the decoder accepts any packet length
    Network::RtpTransportContext context;
    context.format = cpcmtest::MakeFormat(settings);
    return context;
}

// Runs a renderer over a stream whose packets each hold 480 samples; records what comes out and decodes
// every zero packet, which must be 16 bytes of payload type 82 that decode into its count of silent frames.
class MissedRenderer : public ::testing::Test
{
protected:
    // Replaces both renderer and decoder but leaves `out` alone. SetUp has already built the 10-ms
    // pair, so a test wanting another frame length calls this again before its first Push.
    void Build(uint32_t frameLengthMs = 10)
    {
        context = Context(frameLengthMs);
        renderer = std::make_unique<RtpMissedPacketsRenderer>(context, Network::RtpInQueueInfo{2, 200});
        ASSERT_TRUE(renderer->Init(
            [this](std::unique_ptr<Network::Packet> packet) { return Take(std::move(packet)); }));
        decoder = media::CreateAudioStreamDecoderSync(media::AudioCodecType::CompressedPCM);
        ASSERT_TRUE(decoder && decoder->Setup(context.format));
    }
    void SetUp() override { Build(); }

    // Stands in for the consumer behind the renderer. The count returned is how far the stream has
    // advanced: after a packet at 1000 that returns 480, the next is expected at 1480.
    media::SampleCounter Take(std::unique_ptr<Network::Packet> packet)
    {
        if (!packet) {
            ADD_FAILURE() << "an empty packet came out";
            return 0;
        }
        const Bytes bytes = BytesOf(*packet);
        // Push starts its payloads with 0xAB, which tells them from silent packets. The size test
        // comes first so that a packet with no payload isn't read past its end.
        if (bytes.size() > Network::RtpHeader::Size && bytes[Network::RtpHeader::Size] == 0xAB) {
            out.push_back(kReal);
            return 480;
        }
        EXPECT_EQ(bytes.size(), 16u);
        EXPECT_EQ(bytes[0], 0x80);
        EXPECT_EQ(bytes[1], 82);
        // Bytes 2 to 11 are the sequence number, timestamp and SSRC, all left at zero in a silent
        // packet.
        EXPECT_TRUE(std::all_of(bytes.begin() + 2, bytes.begin() + 12, [](uint8_t b) { return b == 0; }));
        auto decoded = media::AudioBuffer::Allocate(
            media::AudioFormat(media::AudioCodecType::PCM32Float, 48000, 2), media::SampleCounter{0});
        const uint64_t frames = decoder->Decode(
            cpcmtest::Payload(Bytes(bytes.begin() + Network::RtpHeader::Size, bytes.end())), *decoded, 0);
        const std::vector<float> samples = cpcmtest::Samples(*decoded);
        EXPECT_EQ(samples.size(), frames * 2);
        EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](float s) { return s == 0.0f; }));
        out.push_back(static_cast<int64_t>(frames));
        return static_cast<media::SampleCounter>(frames);
    }

    // A packet of the stream, or (nullopt) a lost-packet marker.
    ErrInfo Push(std::optional<uint32_t> timestamp)
    {
        // The sequence number is always 1, so gaps can show up through timestamps alone.
        return renderer->Process(timestamp ? MakeRtp(1, *timestamp, {0xAB, 0, 0, 0}, 82) : nullptr).Silent();
    }

    Network::RtpTransportContext context;
    std::unique_ptr<RtpMissedPacketsRenderer> renderer;
    std::shared_ptr<media::IAudioStreamDecoderSync> decoder;
    std::vector<int64_t> out;
};

}  // namespace

TEST_F(MissedRenderer, FillsTimestampGapsWithSilentPackets)
{
    constexpr uint32_t t = 1000;
    // The gap is the timestamp minus the expected one, in unsigned 32-bit arithmetic. For t + 1680
    // after t it is 1680 - 480 = 1200, filled as 480 + 480 + 240. A packet at t + 100 when t + 960
    // is expected gives -860, which wraps to 4294966436 and is refused as too long. A refused gap
    // yields an error but no silence, and the packet is still handed on.
    const struct
    {
        const char* name;
        std::vector<std::optional<uint32_t>> stream;
        std::vector<int64_t> out;
        std::wstring lastError;  // of the last packet; empty for success
    } cases[] = {
        {"first packet alone", {t}, {kReal}, L""},
        {"packets that follow on", {t, t + 480, t + 960}, {kReal, kReal, kReal}, L""},
        {"two packets missing", {t, t + 1440}, {kReal, 480, 480, kReal}, L""},
        {"four packets missing, the limit", {t, t + 2400}, {kReal, 480, 480, 480, 480, kReal}, L""},
        {"one sample past the limit", {t, t + 2401}, {kReal, kReal}, L"Too many missed samples: 1921"},
        {"two and a half packets", {t, t + 1680}, {kReal, 480, 480, 240, kReal}, L""},
        {"a marker changes nothing", {t, std::nullopt, t + 1440}, {kReal, 480, 480, kReal}, L""},
        {"gap across the timestamp wrap", {0xFFFFFE20u, 0x1E0}, {kReal, 480, kReal}, L""},
        {"before the expected one",
         {t, t + 480, t + 100},
         {kReal, kReal, kReal},
         L"Too many missed samples: 4294966436"},
        {"tracking restarts from a refused one", {t, t + 100000, t + 100480}, {kReal, kReal, kReal}, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        out.clear();
        // Without this, the first packet of a case would be measured against the end of the
        // previous case's stream.
        renderer->Reset();
        ErrInfo last;
        for (const auto& timestamp : c.stream) {
            last = Push(timestamp);
        }
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(last.IsOk() ? std::wstring() : last.GetErrorStr(), c.lastError);
        last.Silent();
    }
}

// Without the reset, 1960 would lie 480 samples past the expected 1480 and bring one silent
// packet.
TEST_F(MissedRenderer, AfterResetTheNextPacketIsNotFilled)
{
    EXPECT_TRUE(Push(1000u));
    renderer->Reset();
    EXPECT_TRUE(Push(1960u));
    EXPECT_EQ(out, (std::vector<int64_t>{kReal, kReal}));
}

TEST_F(MissedRenderer, NoSilentPacketHoldsMoreThan65535Frames)
{
    Build(2000);  // 96000 samples a packet
    EXPECT_TRUE(Push(0u));
    // Take reports 480 samples for the first packet whatever the frame length, so this leaves a
    // gap of exactly 96000: one packet's worth, split as 65535 + 30465.
    EXPECT_TRUE(Push(480u + 96000u));
    EXPECT_EQ(out, (std::vector<int64_t>{kReal, 65535, 30465, kReal}));
}

TEST(MissedRendererSetup, RefusesBadFormatsCallbacksAndUninitialisedUse)
{
    const auto callback = [](std::unique_ptr<Network::Packet>) { return media::SampleCounter{0}; };
    const Network::RtpInQueueInfo queue{2, 200};
    Network::RtpTransportContext pcm;
    pcm.format = media::AudioFormat(media::AudioCodecType::PCM16Fixed, 48000, 2);
    ErrInfo err = RtpMissedPacketsRenderer(pcm, queue).Init(callback).Silent();
    // rfind with position 0 tests for a prefix, leaving the format description after the bracket
    // unchecked.
    EXPECT_EQ(
        err.GetErrorStr().rfind(L"RtpMissedPacketsRenderer: Can't initialize - invalid audio format (", 0),
        0u);

    RtpMissedPacketsRenderer renderer(Context(), queue);
    EXPECT_EQ(renderer.Init({}).Silent().GetErrorStr(),
              L"RtpMissedPacketsRenderer: Can't initialize - callback is not set");
    // The failed Init above must leave the renderer uninitialised, so Process refuses the packet.
    EXPECT_EQ(renderer.Process(MakeRtp(1)).Silent().GetErrorStr(),
              L"RtpPacketRenderer: Can't process packet - not initialized yet");

    Network::RtpTransportContext opus;
    opus.format = media::AudioFormat(media::AudioCodecType::OPUS, 48000, 2);
    // Called directly, without Init, because Init would already refuse a format that isn't
    // compressed PCM.
    EXPECT_EQ(RtpMissedPacketsRenderer(opus, queue)._createZeroPacket(480), nullptr);
}

TEST(MissedRendererSetup, ContextWithoutPacketSizeHandsPacketsOnUnfilled)
{
    Network::RtpTransportContext context = Context(0);  // a frame length of 0 gives no packet size
    RtpMissedPacketsRenderer renderer(context, {2, 200});
    int calls = 0;
    ASSERT_TRUE(renderer.Init([&calls](std::unique_ptr<Network::Packet>) {
        ++calls;
        return media::SampleCounter{480};
    }));
    EXPECT_TRUE(renderer.Process(MakeRtp(1, 0)));
    // The first packet has nothing to be compared with and succeeds. This one lies 4520 samples
    // past the expected 480, which can't be divided into packets, so an error comes back although
    // the packet still reaches the callback.
    ErrInfo err = renderer.Process(MakeRtp(2, 5000)).Silent();
    EXPECT_EQ(err.GetErrorStr(), L"Couldn't calculate frame size, RtpContext is corrupted");
    EXPECT_EQ(calls, 2);
}
