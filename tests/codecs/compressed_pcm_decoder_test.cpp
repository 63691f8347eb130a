/*
 * Feeds hand-written packets to the decoder and compares the frames it leaves in an output buffer.
 * Byte 0 holds the packet kind in its low two bits (1 native, 2 masked, 3 silent) with a
 * sample-width code above them, and byte 1 holds the channel count. A typical test sets up the
 * fixture's decoder, allocates an output with DecodeOutput, decodes at a start frame and reads the
 * raw samples back with Values. The counting queries are checked beside Decode because they apply
 * different tests to the same bytes.
 */
#include "compressed_pcm_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

using namespace cpcmtest;
using media::AudioCodecType;
using media::AudioDecoderSyncCompressedPcm;
using media::SampleCounter;

namespace {

using Bytes = std::vector<uint8_t>;

// GoogleTest builds a new fixture for each test, so no set-up carries over from one test to the
// next.
class CompressedPcmDecoder : public ::testing::Test
{
protected:
    void SetUpFor(unsigned channels)
    {
        StreamSettings s;
        s.channels = channels;
        ASSERT_TRUE(decoder.Setup(MakeFormat(s)));
    }

    // start is the output frame where the first decoded frame lands. The result is the number of
    // frames decoded, 0 for a refused packet. Afterwards the output ends at start plus that
    // number, even if it was allocated longer.
    uint64_t Decode(const Bytes& packet, media::AudioBuffer& output, SampleCounter start = 0)
    {
        return decoder.Decode(Payload(packet), output, start);
    }

    AudioDecoderSyncCompressedPcm decoder;
};

media::AudioBufferPtr DecodeOutput(AudioCodecType type, unsigned channels, SampleCounter frames,
                                   uint8_t fill = 0x5A)
{
    auto buffer = media::AudioBuffer::Allocate(media::AudioFormat(type, 48000, channels), frames);
    // The non-zero fill keeps channels that the decoder left unwritten from passing for zeros.
    if (buffer && frames > 0) {
        std::memset(buffer->GetMemoryPtr(), fill, buffer->GetDataSize());
    }
    return buffer;
}

// T must match the buffer's sample type, since the bytes are copied without conversion. A planar
// buffer comes out one whole channel after another.
template <typename T> std::vector<T> Values(const media::AudioBuffer& buffer)
{
    std::vector<T> out(buffer.GetDataSize() / sizeof(T));
    std::memcpy(out.data(), buffer.GetMemoryPtr(), out.size() * sizeof(T));
    return out;
}

// The worked example: channels 0, 3 and 9 of ten, two frames of 16-bit samples.
const Bytes kMaskedExample = {0x06, 0x0A, 0x09, 0x02, 0x01, 0x00, 0x02, 0x00,
                              0xFF, 0x7F, 0x00, 0x80, 0xFE, 0xFF, 0x00, 0x40};

}  // namespace

TEST_F(CompressedPcmDecoder, SilentPacketGivesZerosAndAFifthByteIsRefused)
{
    SetUpFor(2);
    auto output = DecodeOutput(AudioCodecType::PCM32Float, 2, 0);
    // The frame count is stored high byte first (0x00 0x30 is 48), while samples and masks are low
    // byte first.
    EXPECT_EQ(decoder.GetNumEncodedSamples(Bytes{0x07, 0x02, 0x00, 0x30}.data(), 4), 48u);
    EXPECT_EQ(Decode({0x07, 0x02, 0x00, 0x30}, *output), 48u);
    EXPECT_EQ(output->GetNumPcmSamples(), 48);
    EXPECT_EQ(Values<float>(*output), std::vector<float>(96, 0.0f));

    auto longer = DecodeOutput(AudioCodecType::PCM32Float, 2, 100);
    // The refusal still cuts the 100-frame output back to the start frame.
    EXPECT_EQ(Decode({0x07, 0x02, 0x00, 0x30, 0x00}, *longer, 5), 0u);
    EXPECT_EQ(longer->GetNumPcmSamples(), 5);
}

TEST_F(CompressedPcmDecoder, NativePacketIgnoresATrailingByteThatFailsTheCount)
{
    SetUpFor(2);
    Bytes packet = {0x05, 0x02};
    // 192 of these bytes are 48 frames of 2 channels × 2 bytes. The 193rd makes the count 0, while
    // Decode rounds down to whole frames.
    for (int i = 0; i < 193; ++i) {
        packet.push_back(static_cast<uint8_t>(i));
    }
    EXPECT_EQ(decoder.GetNumEncodedSamples(packet.data(), packet.size()), 0u);
    auto output = DecodeOutput(AudioCodecType::PCM16Fixed, 2, 0);
    EXPECT_EQ(Decode(packet, *output), 48u);
    const auto values = Values<int16_t>(*output);
    ASSERT_EQ(values.size(), 96u);
    EXPECT_EQ(values[0], 0x0100);
    EXPECT_EQ(values[95], static_cast<int16_t>(191 << 8 | 190));
}

TEST_F(CompressedPcmDecoder, MaskedExampleFillsTheAbsentChannelsWithZeros)
{
    SetUpFor(10);
    auto output = DecodeOutput(AudioCodecType::PCM32Float, 10, 4);
    EXPECT_EQ(decoder.GetNumEncodedSamples(kMaskedExample.data(), kMaskedExample.size()), 2u);
    EXPECT_EQ(decoder.GetNumEncodedChannels(kMaskedExample.data(), kMaskedExample.size()), 10u);
    EXPECT_EQ(Decode(kMaskedExample, *output, 1), 2u);
    ASSERT_EQ(output->GetNumPcmSamples(), 3);
    const auto values = Values<float>(*output);
    // Mask bytes 0x09, 0x02 form 0x0209, so bits 0, 3 and 9 are set and each frame carries three
    // samples in that order. The second frame starts at index 10. Its first sample, 0x00 0x80, is
    // -32768 and becomes exactly -1.0.
    std::vector<float> expected(20, 0.0f);
    expected[0] = 1 / 32768.0f;
    expected[3] = 2 / 32768.0f;
    expected[9] = 32767 / 32768.0f;
    expected[10] = -1.0f;
    expected[13] = -2 / 32768.0f;
    expected[19] = 0.5f;
    EXPECT_EQ(std::vector<float>(values.begin() + 10, values.end()), expected);
}

TEST_F(CompressedPcmDecoder, MaskBitsAtOrAboveTheChannelCountTakeSpaceButAreSkipped)
{
    SetUpFor(10);
    // Bit 10 is set: each frame holds channel 0 and one sample that belongs to no channel.
    const Bytes packet = {0x06, 0x0A, 0x01, 0x04, 0x00, 0x40, 0xFF, 0x7F, 0x00, 0xC0, 0xFF, 0x7F};
    // Both set bits count towards the frame size: 8 sample bytes / (2 × 2) = 2 frames. Counting
    // channel 0 alone would give 4 and read 0x7FFF as audio.
    EXPECT_EQ(decoder.GetNumEncodedSamples(packet.data(), packet.size()), 2u);
    auto output = DecodeOutput(AudioCodecType::PCM32Float, 10, 0);
    ASSERT_EQ(Decode(packet, *output), 2u);
    std::vector<float> expected(20, 0.0f);
    expected[0] = 0.5f;
    expected[10] = -0.5f;
    EXPECT_EQ(Values<float>(*output), expected);
}

TEST_F(CompressedPcmDecoder, KindOrCodeZeroCarriesNoAudio)
{
    SetUpFor(2);
    const struct
    {
        const char* name;
        Bytes packet;
        // The two results are kept apart because a packet that Decode refuses can still have a
        // count. The silent rows count 48 whatever their code or channel number, and the
        // one-channel packet counts 2 but doesn't match the two-channel set-up.
        uint64_t decoded;
        uint64_t counted;
    } cases[] = {
        {"kind 0", {0x04, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
        {"native, code 0", {0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
        {"native, code 5", {0x15, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
        {"masked, code 0", {0x02, 0x02, 0x01, 0, 0, 0, 0}, 0, 0},
        {"masked, code 7", {0x1E, 0x02, 0x01, 0, 0, 0, 0}, 0, 0},
        {"masked, empty mask", {0x06, 0x02, 0x00, 0, 0, 0, 0}, 0, 0},
        {"silent, code 0", {0x03, 0x02, 0x00, 0x30}, 0, 48},
        {"silent, no channels", {0x07, 0x00, 0x00, 0x30}, 0, 48},
        // Channel count and sample width are tested apart: 6 bytes pass both tests but hold 1.5 frames.
        {"native, part of a frame", {0x05, 0x02, 1, 0, 2, 0, 3, 0}, 1, 1},
        {"native, whole frames", {0x05, 0x02, 1, 0, 2, 0, 3, 0, 4, 0}, 2, 2},
        {"native, no samples", {0x05, 0x02}, 0, 0},
        {"native, wrong channel count", {0x05, 0x01, 1, 0, 2, 0}, 0, 2},
        {"masked, header cut short", {0x06, 0x0A, 0x01}, 0, 0},
        {"one byte", {0x05}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Eight frames are more than any row ends with, so each row, refused or not, has to shrink
        // the output.
        auto output = DecodeOutput(AudioCodecType::PCM32Float, 2, 8);
        EXPECT_EQ(Decode(c.packet, *output, 3), c.decoded);
        EXPECT_EQ(output->GetNumPcmSamples(), 3 + SampleCounter(c.decoded));
        EXPECT_EQ(decoder.GetNumEncodedSamples(c.packet.data(), c.packet.size()), c.counted);
    }
}

TEST_F(CompressedPcmDecoder, ChannelCountIsTheSecondByteOfAnyKnownKind)
{
    AudioDecoderSyncCompressedPcm unset;
    const Bytes silent = {0x07, 0x02, 0x00, 0x30};
    EXPECT_EQ(unset.GetNumEncodedChannels(silent.data(), silent.size()), 0u);

    SetUpFor(2);
    const struct
    {
        Bytes packet;
        uint32_t channels;
    } cases[] = {
        {{0x05}, 0},
        {{0x04, 0x07}, 0},
        {{0x01, 0x07}, 7},
        {{0x1E, 0x09, 0x00}, 9},
        {{0x07, 0xFF, 0x00, 0x30, 0x00}, 255},
    };
    // Neither the sample code nor the total size matters here: 0x01 has code 0 and still gives 7,
    // and the overlong silent packet gives 255. Kind 0, or a packet without a second byte, gives
    // 0.
    for (const auto& c : cases) {
        EXPECT_EQ(decoder.GetNumEncodedChannels(c.packet.data(), c.packet.size()), c.channels);
    }
    EXPECT_EQ(decoder.GetNumEncodedChannels(nullptr, 4), 0u);
}

TEST_F(CompressedPcmDecoder, ConvertsTwentyFourBitSamplesToTheOutputType)
{
    SetUpFor(2);
    const Bytes packet = {0x09, 0x02, 0x00, 0x00, 0x40, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF};
    auto floats = DecodeOutput(AudioCodecType::PCM32Float, 2, 0);
    ASSERT_EQ(Decode(packet, *floats), 2u);
    EXPECT_EQ(Values<float>(*floats), (std::vector<float>{0.5f, -1.0f, 1.0f / 8388608, -1.0f / 8388608}));

    auto shorts = DecodeOutput(AudioCodecType::PCM16Fixed, 2, 0);
    ASSERT_EQ(Decode(packet, *shorts), 2u);
    // The 16-bit output keeps the upper two bytes of each sample, so 0x000001 becomes 0 but
    // 0xFFFFFF stays -1: it rounds down, not towards zero.
    EXPECT_EQ(Values<int16_t>(*shorts), (std::vector<int16_t>{16384, -32768, 0, -1}));
}

TEST_F(CompressedPcmDecoder, NativePacketIntoPlanarOutputKeepsEarlierFrames)
{
    SetUpFor(2);
    auto output = DecodeOutput(AudioCodecType::PCM32FloatP, 2, 0);
    const std::vector<float> before = {1, 2, 3, 10, 20, 30};
    ASSERT_EQ(output->CopyAudioFromMemoryToBuffer(before.data(), 32, true, SampleCounter(3), 2, true), 3);
    // Frames (0.5, -0.5) and (0.25, -0.25) as 32-bit floats.
    Bytes packet = {0x11, 0x02};
    for (float v : {0.5f, -0.5f, 0.25f, -0.25f}) {
        uint8_t b[4];
        std::memcpy(b, &v, 4);
        packet.insert(packet.end(), b, b + 4);
    }
    ASSERT_EQ(Decode(packet, *output, 3), 2u);
    // Growing from three to five frames moves the start of channel 1 from index 3 to index 5, so
    // its earlier samples have to move too.
    EXPECT_EQ(Values<float>(*output), (std::vector<float>{1, 2, 3, 0.5f, 0.25f, 10, 20, 30, -0.5f, -0.25f}));
    // Masked and silent packets need an interleaved output.
    EXPECT_EQ(Decode({0x07, 0x02, 0x00, 0x02}, *output, 1), 0u);
    EXPECT_EQ(output->GetNumPcmSamples(), 1);
}

TEST_F(CompressedPcmDecoder, SetupNeedsAValidCompressedPcmFormat)
{
    EXPECT_EQ(decoder.GetNumSamplesPerFrame(), 0u);
    auto output = DecodeOutput(AudioCodecType::PCM32Float, 2, 0);
    EXPECT_EQ(Decode({0x07, 0x02, 0x00, 0x30}, *output), 0u);

    EXPECT_FALSE(decoder.Setup(media::AudioFormat(AudioCodecType::PCM16Fixed, 48000, 2)));
    StreamSettings bad;
    bad.rate = 44100;
    EXPECT_FALSE(decoder.Setup(MakeFormat(bad)));
    EXPECT_EQ(decoder.GetNumSamplesPerFrame(), 0u);

    StreamSettings s;
    s.frameLengthMs = 10;
    ASSERT_TRUE(decoder.Setup(MakeFormat(s)));
    // 48000 Hz × 10 ms / 1000 = 480.
    EXPECT_EQ(decoder.GetNumSamplesPerFrame(), 480u);
    // A refused set-up keeps the previous one.
    EXPECT_FALSE(decoder.Setup(MakeFormat(bad)));
    EXPECT_EQ(decoder.GetNumSamplesPerFrame(), 480u);

    const AudioCodecType* list = decoder.GetSupportedSampleFormatList();
    EXPECT_EQ(list[0], AudioCodecType::PCM32Float);
    EXPECT_EQ(list[1], AudioCodecType::PCM16Fixed);
    EXPECT_EQ(list[2], AudioCodecType::Undefined);
}
