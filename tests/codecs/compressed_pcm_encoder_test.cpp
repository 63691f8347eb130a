/*
 * Runs generated sample blocks through the encoder and checks the packets it hands out, byte by
 * byte where the layout matters. A block is cut by frame length and by byte limit, and one gate
 * per channel decides the packet kind: all open gives native, some open masked, none open silent.
 * Encode uses a fresh encoder for each block and collects its packets, while the test of state
 * kept between calls holds its own encoder and Recorder. Block makes input with chosen channels
 * loud, and Le16 reads 16-bit samples back.
 */
#include "compressed_pcm_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

using namespace cpcmtest;
using media::AudioEncoderSyncCompressedPcm;
using media::SampleCounter;

namespace {

// result is the encoder's return value, the number of input frames consumed. packets holds the
// output in the order it was recorded.
struct CpcmEncoded
{
    SampleCounter result = 0;
    std::vector<Packet> packets;
};

// Each call sets up a new encoder, so all gates start closed. The recorder must exist before
// Encode runs, because packets are delivered during that call. Although input is const, a float
// buffer has its gated samples zeroed in place.
CpcmEncoded Encode(const StreamSettings& settings, const media::AudioBuffer& input, SampleCounter start = 0)
{
    AudioEncoderSyncCompressedPcm encoder;
    EXPECT_TRUE(encoder.Setup(MakeFormat(settings)));
    Recorder recorder(encoder);
    CpcmEncoded out;
    out.result = encoder.Encode(std::make_shared<media::AlignedMemoryBuffer>(), input, start);
    out.packets = recorder.packets;
    return out;
}

// frames × channels samples; channel c is loud when its bit in loudMask is set, else 0.
std::vector<float> Block(unsigned channels, std::size_t frames, uint64_t loudMask)
{
    std::vector<float> samples(frames * channels, 0.0f);
    for (std::size_t f = 0; f < frames; ++f) {
        for (unsigned c = 0; c < channels; ++c) {
            // loudMask has 64 bits, so channels must not exceed 64. The value passed to Loud is
            // the interleaved index, which lets a test work out the expected sample from its
            // position.
            if (loudMask >> c & 1) {
                samples[f * channels + c] = Loud(f * channels + c);
            }
        }
    }
    return samples;
}

// The bytes are joined as an int and then narrowed, which brings back the sign: 0xFF, 0xFF is
// 65535 and becomes -1.
int16_t Le16(const uint8_t* p)
{
    return static_cast<int16_t>(p[0] | p[1] << 8);
}

}  // namespace

TEST(CompressedPcmEncoder, OneMillisecondStereoGoesOutAsNativePackets)
{
    StreamSettings s;
    const auto samples = Block(2, 96, 0b11);
    auto input = FloatBuffer(2, samples);
    const CpcmEncoded e = Encode(s, *input);
    EXPECT_EQ(e.result, 96);
    // At 48 kHz a 1 ms packet holds 48 frames, so 96 frames make two, each of 2 header bytes + 48
    // × 2 channels × 2 bytes = 194 bytes.
    ASSERT_EQ(e.packets.size(), 2u);
    for (std::size_t p = 0; p < 2; ++p) {
        const auto& bytes = e.packets[p].bytes;
        EXPECT_EQ(e.packets[p].frames, 48);
        ASSERT_EQ(bytes.size(), 194u);
        EXPECT_EQ(bytes[0], 0x05);
        EXPECT_EQ(bytes[1], 0x02);
        for (std::size_t i = 0; i < 96; ++i) {
            const float x = samples[p * 96 + i];
            ASSERT_EQ(Le16(&bytes[2 + 2 * i]), static_cast<int16_t>(x * 32768.0f)) << i;
        }
    }
}

TEST(CompressedPcmEncoder, ClosedGatesGiveSilentOrMaskedPackets)
{
    StreamSettings s;
    {
        auto input = FloatBuffer(2, Block(2, 96, 0));
        const CpcmEncoded e = Encode(s, *input);
        EXPECT_EQ(e.result, 96);
        ASSERT_EQ(e.packets.size(), 2u);
        for (const auto& p : e.packets) {
            EXPECT_EQ(p.bytes, (std::vector<uint8_t>{0x07, 0x02, 0x00, 0x30}));
            EXPECT_EQ(p.frames, 48);
        }
    }
    for (unsigned open : {0u, 1u}) {
        const auto samples = Block(2, 48, 1u << open);
        auto input = FloatBuffer(2, samples);
        const CpcmEncoded e = Encode(s, *input);
        ASSERT_EQ(e.packets.size(), 1u);
        const auto& bytes = e.packets[0].bytes;
        // Two channels need one mask byte, so the header takes 3 bytes. Only the open channel's 48
        // samples follow, which gives 99 bytes.
        ASSERT_EQ(bytes.size(), 3u + 48 * 2);
        EXPECT_EQ(bytes[0], 0x06);
        EXPECT_EQ(bytes[1], 0x02);
        EXPECT_EQ(bytes[2], 1u << open);
        for (std::size_t f = 0; f < 48; ++f) {
            ASSERT_EQ(Le16(&bytes[3 + 2 * f]), static_cast<int16_t>(samples[f * 2 + open] * 32768.0f)) << f;
        }
    }
}

TEST(CompressedPcmEncoder, WritesTheWorkedExampleByteForByte)
{
    // Ten channels, 16-bit, two frames per packet: the byte limit 22 lets a masked packet of three
    // channels hold two frames (17 bytes), and 42 lets a native one hold two (42 bytes).
    StreamSettings s;
    s.rate = 16000;
    s.channels = 10;
    s.maxEncodedLength = 22;
    const auto masked = Block(10, 16, 1u << 0 | 1u << 3 | 1u << 9);
    auto input = FloatBuffer(10, masked, 16000);
    CpcmEncoded e = Encode(s, *input);
    EXPECT_EQ(e.result, 16);
    ASSERT_EQ(e.packets.size(), 8u);
    // Bits 0, 3 and 9 make the mask 0x0209, written low byte first. Two frames of three samples
    // bring the packet to 4 + 2 × 6 = 16 bytes. A third frame would make 22, equal to the limit,
    // but at ten channels a masked packet has to stay two bytes below it.
    std::vector<uint8_t> expected = {0x06, 0x0A, 0x09, 0x02};
    for (std::size_t f = 0; f < 2; ++f) {
        for (unsigned c : {0u, 3u, 9u}) {
            const auto v = static_cast<int16_t>(masked[f * 10 + c] * 32768.0f);
            expected.push_back(static_cast<uint8_t>(v));
            expected.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
        }
    }
    EXPECT_EQ(e.packets[0].bytes, expected);
    EXPECT_EQ(e.packets[0].frames, 2);

    s.maxEncodedLength = 42;
    auto all = FloatBuffer(10, Block(10, 16, 0x3FF), 16000);
    e = Encode(s, *all);
    ASSERT_EQ(e.packets.size(), 8u);
    EXPECT_EQ(e.packets[0].bytes.size(), 42u);
    EXPECT_EQ(e.packets[0].bytes[0], 0x05);
    EXPECT_EQ(e.packets[0].bytes[1], 0x0A);
}

TEST(CompressedPcmEncoder, PacksTwentyFourBitSamplesWithoutGaps)
{
    StreamSettings s;
    s.wire = media::AudioCodecType::PCM24Fixed;
    std::vector<float> samples(96);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = Loud(i);
    }
    samples[0] = 0.5f;                // 0x400000
    samples[1] = -0.25f;              // 0xE00000
    samples[2] = 1.0f;                // saturates to 0x7FFFFF
    // This value is far below the threshold. It still goes out because samples[1], the same
    // channel one frame earlier, has opened the gate and the gate is still held.
    samples[3] = -1.0f / 8388608.0f;  // 0xFFFFFF
    auto input = FloatBuffer(2, samples);
    const CpcmEncoded e = Encode(s, *input);
    ASSERT_EQ(e.packets.size(), 1u);
    const auto& bytes = e.packets[0].bytes;
    ASSERT_EQ(bytes.size(), 2u + 96 * 3);
    EXPECT_EQ(bytes[0], 0x09);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 2, bytes.begin() + 14),
              (std::vector<uint8_t>{0x00, 0x00, 0x40, 0x00, 0x00, 0xE0, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF}));
    // The first four samples were compared as raw bytes. The formula below wouldn't fit
    // samples[2], since 1.0 × 8388608 is one above the 24-bit maximum.
    for (std::size_t i = 4; i < 96; ++i) {
        const uint8_t* p = &bytes[2 + 3 * i];
        // The three bytes go to the top of a 32-bit word so that shifting down by 8 copies the
        // sign: FF FF FF becomes 0xFFFFFF00 and then -1.
        const int32_t v =
            static_cast<int32_t>(static_cast<uint32_t>(p[0] << 8 | p[1] << 16 | p[2] << 24)) >> 8;
        ASSERT_EQ(v, static_cast<int32_t>(samples[i] * 8388608.0f)) << i;
    }
}

TEST(CompressedPcmEncoder, SplitsABlockAtTheByteLimit)
{
    // 8 channels of 32-bit samples are 32 bytes a frame: 44 frames make 1410 bytes, 45 would need 1442.
    StreamSettings s;
    s.channels = 8;
    s.wire = media::AudioCodecType::PCM32Fixed;
    s.frameLengthMs = 10;
    auto input = FloatBuffer(8, Block(8, 480, 0xFF));
    const CpcmEncoded e = Encode(s, *input);
    EXPECT_EQ(e.result, 480);
    // Ten packets of 44 frames carry 440 of the 480 frames, and the last one carries the other 40.
    ASSERT_EQ(e.packets.size(), 11u);
    for (std::size_t p = 0; p < 10; ++p) {
        EXPECT_EQ(e.packets[p].frames, 44);
        EXPECT_EQ(e.packets[p].bytes.size(), 1410u);
    }
    EXPECT_EQ(e.packets[10].frames, 40);
    EXPECT_EQ(e.packets[10].bytes.size(), 2u + 40 * 32);
}

TEST(CompressedPcmEncoder, KeepsEveryPacketWithinTheByteLimit)
{
    // Ten 16-bit channels at 16 kHz; a channel is loud from its frame on, or never.
    constexpr std::size_t never = 1000;
    const struct
    {
        const char* name;
        uint32_t maxEncodedLength;
        // A native packet takes 2 bytes + 20 per frame, so 42 bytes hold two frames. A masked one
        // with three open channels takes 4 + 6 per frame. Three frames make 22 bytes, which passes
        // with a limit of 24 but not with 23, where two frames (16 bytes) remain.
        std::vector<std::size_t> loudFrom;
        std::size_t size, frames;
        // 0 marks a row whose first packet is native and so has no mask to check.
        uint8_t firstMaskByte;
    } cases[] = {
        {"native fills the limit exactly", 42, std::vector<std::size_t>(10, 0), 42, 2, 0},
        {"native one byte short", 41, std::vector<std::size_t>(10, 0), 22, 1, 0},
        {"masked stays two bytes below",
         24,
         {0, 0, 0, never, never, never, never, never, never, never},
         22,
         3,
         0x07},
        {"masked one byte short",
         23,
         {0, 0, 0, never, never, never, never, never, never, never},
         16,
         2,
         0x07},
        // Channel 1 opening in the ninth frame would overflow the packet: that frame starts the next one.
        {"channel opened by the frame that does not fit",
         22,
         {0, 8, never, never, never, never, never, never, never, never},
         20,
         8,
         0x01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamSettings s;
        s.rate = 16000;
        s.channels = 10;
        s.maxEncodedLength = c.maxEncodedLength;
        std::vector<float> samples(16 * 10, 0.0f);
        for (std::size_t f = 0; f < 16; ++f) {
            for (unsigned ch = 0; ch < 10; ++ch) {
                if (f >= c.loudFrom[ch]) {
                    samples[f * 10 + ch] = Loud(f * 10 + ch);
                }
            }
        }
        auto input = FloatBuffer(10, samples, 16000);
        const CpcmEncoded e = Encode(s, *input);
        EXPECT_EQ(e.result, 16);
        ASSERT_FALSE(e.packets.empty());
        EXPECT_EQ(e.packets[0].bytes.size(), c.size);
        EXPECT_EQ(e.packets[0].frames, SampleCounter(c.frames));
        // In the last row eight frames of channel 0 alone make 4 + 8 × 2 = 20 bytes. Adding the
        // ninth with two channels would make 4 + 9 × 4 = 40, so channel 1 must not appear in this
        // packet's mask.
        if (c.firstMaskByte != 0) {
            EXPECT_EQ(e.packets[0].bytes[2], c.firstMaskByte);
        }
        for (const auto& p : e.packets) {
            ASSERT_LE(p.bytes.size(), c.maxEncodedLength);
        }
    }
}

TEST(CompressedPcmEncoder, GateOpeningInTheLastFrameCarriesTheChannelForTheWholePacket)
{
    StreamSettings s;
    // Frame 47 is the last of the first packet and frame 48 the first of the second, so the two
    // runs sit on either side of the boundary.
    for (std::size_t openAt : {47u, 48u}) {
        SCOPED_TRACE(openAt);
        // Channel 1 hums far below the threshold until it turns loud.
        auto samples = Block(2, 96, 0b01);
        for (std::size_t f = 0; f < 96; ++f) {
            samples[f * 2 + 1] = f < openAt ? 1e-5f : Loud(f);
        }
        auto input = FloatBuffer(2, samples);
        const CpcmEncoded e = Encode(s, *input);
        ASSERT_EQ(e.packets.size(), 2u);
        const auto& first = e.packets[0].bytes;
        if (openAt == 47) {
            ASSERT_EQ(first.size(), 194u);
            EXPECT_EQ(first[0], 0x05);
            for (std::size_t f = 0; f < 47; ++f) {
                // The offset skips 2 header bytes, 4 bytes per frame and channel 0's sample. One
                // open frame is enough to put the channel in the whole packet, with zeros for the
                // frames before it.
                ASSERT_EQ(Le16(&first[2 + 4 * f + 2]), 0) << f;
            }
            EXPECT_EQ(Le16(&first[2 + 4 * 47 + 2]), static_cast<int16_t>(samples[95] * 32768.0f));
        } else {
            // Here channel 1 opens too late for this packet, so only channel 0 is carried.
            EXPECT_EQ(first.size(), 3u + 96);
            EXPECT_EQ(first[2], 0x01);
        }
        EXPECT_EQ(e.packets[1].bytes[0], 0x05);
    }
}

TEST(CompressedPcmEncoder, GatesFloatInputInPlaceAndIntegerInputInACopy)
{
    // Channel 1 holds one 16-bit step, far below the threshold.
    const float tiny = 1.0f / 32768.0f;
    std::vector<float> samples = Block(2, 48, 0b01);
    for (std::size_t f = 0; f < 48; ++f) {
        samples[f * 2 + 1] = tiny;
    }
    StreamSettings s;

    auto floats = FloatBuffer(2, samples);
    CpcmEncoded e = Encode(s, *floats);
    ASSERT_EQ(e.packets.size(), 1u);
    EXPECT_EQ(e.packets[0].bytes[2], 0x01);
    // Gating writes into the caller's float buffer: the quiet channel is zeroed there and the loud
    // one is left as it was. A caller who still needs the original samples must copy them first.
    const auto after = Samples(*floats);
    for (std::size_t f = 0; f < 48; ++f) {
        ASSERT_EQ(after[f * 2 + 1], 0.0f);
        ASSERT_EQ(after[f * 2], samples[f * 2]);
    }

    std::vector<int16_t> ints(96);
    for (std::size_t i = 0; i < ints.size(); ++i) {
        ints[i] = static_cast<int16_t>(samples[i] * 32768.0f);
    }
    auto shorts = media::AudioBuffer::Allocate(
        media::AudioFormat(media::AudioCodecType::PCM16Fixed, 48000, 2), SampleCounter(48));
    std::memcpy(shorts->GetMemoryPtr(), ints.data(), ints.size() * sizeof(int16_t));
    e = Encode(s, *shorts);
    ASSERT_EQ(e.packets.size(), 1u);
    EXPECT_EQ(e.packets[0].bytes[2], 0x01);
    // The mask shows that the quiet channel was gated, yet the integer source still holds the same
    // bytes.
    EXPECT_EQ(std::memcmp(shorts->GetMemoryPtr(), ints.data(), ints.size() * sizeof(int16_t)), 0);
}

TEST(CompressedPcmEncoder, EncodesFromTheStartFrameToTheEnd)
{
    StreamSettings s;
    auto input = FloatBuffer(2, Block(2, 100, 0b11));
    const CpcmEncoded e = Encode(s, *input, 10);
    // At least one full packet length, 48 frames, must remain after the start. Once it does, the
    // tail may be shorter: 100 - 10 = 90 goes out as 48 + 42. Starting at 53 leaves 47, one too
    // few.
    EXPECT_EQ(e.result, 90);
    ASSERT_EQ(e.packets.size(), 2u);
    EXPECT_EQ(e.packets[0].frames, 48);
    EXPECT_EQ(e.packets[1].frames, 42);
    // Fewer frames than one packet's worth after the start: nothing is sent.
    const CpcmEncoded none = Encode(s, *input, 53);
    EXPECT_EQ(none.result, 0);
    EXPECT_TRUE(none.packets.empty());
}

TEST(CompressedPcmEncoder, StopsWhenNotOneFrameFits)
{
    struct Case
    {
        const char* name;
        StreamSettings settings;
        unsigned inputChannels;
        uint64_t loudMask;
    };
    StreamSettings nearMinimum;  // 10 × 2 + 2: a native frame fits, a masked one of nine channels does not
    nearMinimum.channels = 10;
    // Nine open channels need 4 + 9 × 2 = 22 bytes, which equals the limit, but a masked packet
    // must stay two bytes below it here. Set-up still succeeds, because one native frame of 2 + 10
    // × 2 = 22 bytes fits.
    nearMinimum.maxEncodedLength = 22;
    StreamSettings tiny;  // a silent packet needs 5 bytes
    tiny.channels = 1;
    tiny.maxEncodedLength = 4;
    const Case cases[] = {
        {"masked near the smallest limit", nearMinimum, 10, 0x1FF},
        {"silent with a limit of 4", tiny, 1, 0},
        {"source with another channel count", StreamSettings{}, 3, 0b111},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto input = FloatBuffer(c.inputChannels, Block(c.inputChannels, 48, c.loudMask));
        const CpcmEncoded e = Encode(c.settings, *input);
        EXPECT_EQ(e.result, 0);
        EXPECT_TRUE(e.packets.empty());
    }
    // With every channel loud the same limits still carry native packets.
    auto loud = FloatBuffer(1, Block(1, 48, 1));
    const CpcmEncoded e = Encode(tiny, *loud);
    EXPECT_EQ(e.result, 48);
    // A native frame of one channel takes 2 + 2 = 4 bytes, so each frame gets a packet of its own.
    ASSERT_EQ(e.packets.size(), 48u);
    EXPECT_EQ(e.packets[0].bytes.size(), 4u);
}

TEST(CompressedPcmEncoder, CutsLongSilenceIntoPacketsOf65535Frames)
{
    StreamSettings s;
    s.channels = 1;
    s.frameLengthMs = 2000;  // 96000 frames a packet
    auto input = FloatBuffer(1, std::vector<float>(96000, 0.0f));
    const CpcmEncoded e = Encode(s, *input);
    EXPECT_EQ(e.result, 96000);
    ASSERT_EQ(e.packets.size(), 2u);
    // The frame count has 16 bits, so a packet can't cover more than 65535 frames even where the
    // frame length allows 96000. The remaining 30465 are 0x7701, high byte first.
    EXPECT_EQ(e.packets[0].bytes, (std::vector<uint8_t>{0x07, 0x01, 0xFF, 0xFF}));
    EXPECT_EQ(e.packets[0].frames, 65535);
    EXPECT_EQ(e.packets[1].bytes, (std::vector<uint8_t>{0x07, 0x01, 0x77, 0x01}));
    EXPECT_EQ(e.packets[1].frames, 96000 - 65535);
}

TEST(CompressedPcmEncoder, SetupRefusals)
{
    const struct
    {
        const char* name;
        // The rows below fill StreamSettings by position, so reordering its fields would change
        // what they test. 48000 × 89478 = 4294944000 still fits in 32 bits, and one more
        // millisecond gives 4294992000, which doesn't. The byte limit of 5 is one less than a
        // native stereo frame needs: 2 + 2 × 2 = 6.
        StreamSettings settings;
        bool ok;
    } cases[] = {
        {"defaults", StreamSettings{}, true},
        {"frame limit at the 32-bit edge", {48000, 1, media::AudioCodecType::PCM16Fixed, 89478}, true},
        {"frame limit overflowing 32 bits", {48000, 1, media::AudioCodecType::PCM16Fixed, 89479}, false},
        {"wire type without a code", {48000, 2, media::AudioCodecType::PCM64Float}, false},
        {"byte limit below one native frame", {48000, 2, media::AudioCodecType::PCM16Fixed, 1, 5}, false},
        {"threshold above -6 dB", {48000, 2, media::AudioCodecType::PCM16Fixed, 1, 1432, -3.0f}, false},
        {"negative delay", {48000, 2, media::AudioCodecType::PCM16Fixed, 1, 1432, -60.0f, -1.0f}, false},
    };
    for (const auto& c : cases) {
        AudioEncoderSyncCompressedPcm encoder;
        EXPECT_EQ(encoder.Setup(MakeFormat(c.settings)), c.ok) << c.name;
        // A refused set-up leaves nothing to encode with.
        EXPECT_EQ(encoder.EstimateEncodedLength() != 0, c.ok) << c.name;
    }
    AudioEncoderSyncCompressedPcm encoder;
    EXPECT_FALSE(encoder.Setup(media::AudioFormat(media::AudioCodecType::PCM16Fixed, 48000, 2)));
}

TEST(CompressedPcmEncoder, AnswersFrameSizeAndEstimates)
{
    AudioEncoderSyncCompressedPcm encoder;
    EXPECT_EQ(encoder.GetFrameSize(), SampleCounter(0));
    EXPECT_EQ(encoder.EstimateEncodedLength(), 0u);

    ASSERT_TRUE(encoder.Setup(MakeFormat(StreamSettings{})));
    EXPECT_EQ(encoder.GetFrameSize(), SampleCounter(48));
    EXPECT_EQ(encoder.GetLookAhead(), SampleCounter(0));
    EXPECT_EQ(encoder.EstimateEncodedLength(), 194u);
    EXPECT_EQ(encoder.SetBitrate(64000), -1);
    EXPECT_EQ(encoder.GetCurrentBitrate(), -1);

    ASSERT_TRUE(encoder.Setup(MakeFormat({48000, 64, media::AudioCodecType::PCM32Float, 10})));
    EXPECT_EQ(encoder.GetFrameSize(), SampleCounter(480));
    // The whole block would need 2 + 480 × 64 × 4 = 122882 bytes, so the estimate is capped at the
    // byte limit.
    EXPECT_EQ(encoder.EstimateEncodedLength(), 1432u);

    // Reset drops the set-up itself, unlike ResetEncoderState, after which the encoder can go on
    // encoding.
    encoder.Reset();
    EXPECT_EQ(encoder.GetFrameSize(), SampleCounter(0));
    EXPECT_EQ(encoder.EstimateEncodedLength(), 0u);
}

TEST(CompressedPcmEncoder, ResetEncoderStateClosesTheGates)
{
    StreamSettings s;
    // The three calls must share one encoder to show what it keeps between them, so the Encode
    // helper doesn't serve here.
    AudioEncoderSyncCompressedPcm encoder;
    ASSERT_TRUE(encoder.Setup(MakeFormat(s)));
    Recorder recorder(encoder);
    auto memory = std::make_shared<media::AlignedMemoryBuffer>();
    auto loud = FloatBuffer(2, Block(2, 48, 0b11));
    ASSERT_EQ(encoder.Encode(memory, *loud, 0), 48);
    // A quiet block right after still goes out with both channels: the gates hold for DelayMs.
    auto quiet = FloatBuffer(2, Block(2, 48, 0));
    ASSERT_EQ(encoder.Encode(memory, *quiet, 0), 48);
    encoder.ResetEncoderState();
    ASSERT_EQ(encoder.Encode(memory, *quiet, 0), 48);
    ASSERT_EQ(recorder.packets.size(), 3u);
    // This packet is native although its samples are all 0, since the loud block's gates are still
    // held. After the reset the same input shrinks to a silent packet.
    EXPECT_EQ(recorder.packets[1].bytes[0], 0x05);
    EXPECT_EQ(recorder.packets[2].bytes, (std::vector<uint8_t>{0x07, 0x02, 0x00, 0x30}));
    // The output memory's data size stays 0: packets reach the user only through the callback.
    EXPECT_EQ(memory->GetDataSize(), 0u);
}
