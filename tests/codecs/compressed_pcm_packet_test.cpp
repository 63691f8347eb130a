/*
 * Pins the bytes of the three packet headers: a first byte with the kind in its low two bits and
 * the sample-format code above them, then the channel count, then mask bytes or a frame count.
 * Headers are built from known arguments and compared with literal bytes, so a layout change shows
 * up here even if writing and reading change together.
 */
#include "codecs/compressed_pcm/compressed_pcm_packet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using media::AudioCodecType;
using media::PcmCompressedTOC;
using media::PcmPacketHeaderCompressed;
using media::PcmPacketHeaderNative;
using media::PcmPacketHeaderSilent;
using media::PcmPacketKind;

namespace {

template <typename Header> std::vector<uint8_t> HeaderBytes(const Header& header, unsigned size)
{
    // Four guard bytes keep a small overrun inside the vector, and the first of them must still
    // hold 0xEE afterwards.
    std::vector<uint8_t> out(size + 4, 0xEE);
    EXPECT_EQ(header.WriteTo(out.data()), size);
    // Nothing written past the header.
    EXPECT_EQ(out[size], 0xEE);
    out.resize(size);
    return out;
}

}  // namespace

TEST(CompressedPcmPacket, FirstByteOfEachKindAndPcmCode)
{
    // The first byte is code << 2 | kind, with kind 1 for native, 2 for masked and 3 for silent.
    // PCM24Fixed has code 2, so its row is 8 + 1, 8 + 2 and 8 + 3.
    const struct
    {
        AudioCodecType type;
        uint8_t native, masked, silent;
    } cases[] = {
        {AudioCodecType::PCM16Fixed, 0x05, 0x06, 0x07},
        {AudioCodecType::PCM24Fixed, 0x09, 0x0A, 0x0B},
        {AudioCodecType::PCM32Fixed, 0x0D, 0x0E, 0x0F},
        {AudioCodecType::PCM32Float, 0x11, 0x12, 0x13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        EXPECT_EQ(PcmPacketHeaderNative(c.type, 2).toc.value, c.native);
        EXPECT_EQ(PcmPacketHeaderCompressed(c.type, 2).toc.value, c.masked);
        EXPECT_EQ(PcmPacketHeaderSilent(c.type, 2, 48).toc.value, c.silent);
        EXPECT_EQ(PcmCompressedTOC(c.native).GetCodecType(), c.type);
    }
}

TEST(CompressedPcmPacket, CodesOutsideOneToFourHaveNoSampleFormat)
{
    for (unsigned code : {0u, 5u, 6u, 7u}) {
        EXPECT_EQ(PcmCompressedTOC(static_cast<uint8_t>(code << 2 | 1)).GetCodecType(),
                  AudioCodecType::Undefined);
        EXPECT_EQ(media::PcmCodeSampleBytes(code), 0u);
    }
    // A type without a code leaves the code 0; reserved bits are ignored when read.
    EXPECT_EQ(PcmPacketHeaderNative(AudioCodecType::PCM64Float, 2).toc.value, 0x01);
    // In bits 0xE5 is 111 001 01: the top three are ignored, 001 is the 16-bit code and 01 the
    // native kind.
    EXPECT_EQ(PcmCompressedTOC(uint8_t{0xE5}).GetCodecType(), AudioCodecType::PCM16Fixed);
    EXPECT_EQ(PcmCompressedTOC(uint8_t{0xE5}).GetKind(), PcmPacketKind::Native);

    EXPECT_EQ(PcmPacketHeaderNative().toc.value, 0x01);
    EXPECT_EQ(PcmPacketHeaderCompressed().toc.value, 0x02);
    EXPECT_EQ(HeaderBytes(PcmPacketHeaderSilent(), 4), (std::vector<uint8_t>{0x03, 0, 0, 0}));
}

TEST(CompressedPcmPacket, SilentFrameCountIsBigEndian)
{
    EXPECT_EQ(HeaderBytes(PcmPacketHeaderSilent(AudioCodecType::PCM16Fixed, 10, 2), 4),
              (std::vector<uint8_t>{0x07, 0x0A, 0x00, 0x02}));
    const PcmPacketHeaderSilent big(AudioCodecType::PCM32Float, 255, 0x1234);
    EXPECT_EQ(HeaderBytes(big, 4), (std::vector<uint8_t>{0x13, 0xFF, 0x12, 0x34}));
    EXPECT_EQ(big.GetFrameCount(), 0x1234);
    EXPECT_EQ(PcmPacketHeaderSilent(AudioCodecType::PCM16Fixed, 1, 65535).GetFrameCount(), 65535);
}

TEST(CompressedPcmPacket, MaskOfTenChannelsUsesTwoBitsOfItsSecondByte)
{
    PcmPacketHeaderCompressed::ChannelMask mask(10);
    // Channel c is bit c % 8 of mask byte c / 8: channels 0 and 3 make 0x09, channel 9 makes 0x02.
    mask.set(0).set(3).set(9);
    const PcmPacketHeaderCompressed header(AudioCodecType::PCM16Fixed, mask);
    EXPECT_EQ(header.channels, 10);
    EXPECT_EQ(header.GetBinarySize(), 4u);
    EXPECT_EQ(HeaderBytes(header, 4), (std::vector<uint8_t>{0x06, 0x0A, 0x09, 0x02}));

    mask.set();
    // A header made from a channel count alone starts with an empty mask.
    PcmPacketHeaderCompressed all(AudioCodecType::PCM24Fixed, 10);
    EXPECT_EQ(HeaderBytes(all, 4), (std::vector<uint8_t>{0x0A, 0x0A, 0x00, 0x00}));
    all.SetChannelsMask(mask);
    EXPECT_EQ(HeaderBytes(all, 4), (std::vector<uint8_t>{0x0A, 0x0A, 0xFF, 0x03}));
}

TEST(CompressedPcmPacket, HeaderSizeFollowsTheChannelCount)
{
    const struct
    {
        unsigned channels;
        unsigned size;
    } cases[] = {{1, 3}, {8, 3}, {9, 4}, {64, 10}, {255, 34}};
    // The size is two bytes plus one mask byte per started group of eight channels: 9 channels
    // take 2 + 2, 255 take 2 + 32.
    for (const auto& c : cases) {
        PcmPacketHeaderCompressed::ChannelMask mask(c.channels);
        mask.set(c.channels - 1);
        const PcmPacketHeaderCompressed header(AudioCodecType::PCM32Fixed, mask);
        EXPECT_EQ(header.GetBinarySize(), c.size) << c.channels;
        const auto bytes = HeaderBytes(header, c.size);
        // The one set bit belongs to the last channel, so it must land in the last byte: for 255
        // channels that is bit 254 % 8 = 6, or 0x40.
        EXPECT_EQ(bytes.back(), 1u << ((c.channels - 1) % 8)) << c.channels;
    }
}
