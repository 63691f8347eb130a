#pragma once

#include "media/formats/audio_codec_type.h"

#include <boost/dynamic_bitset.hpp>

#include <cstdint>
#include <type_traits>

namespace media {

// The three layouts of a compressed-PCM payload; 0 marks a packet no receiver accepts.
enum class PcmPacketKind : uint8_t
{
    Invalid = 0,
    Native = 1,  // every channel, frame by frame
    Masked = 2,  // only the channels set in a mask
    Silent = 3,  // a frame count and no samples
};

// The PCM code of a wire sample format: 1 to 4 for PCM16Fixed, PCM24Fixed, PCM32Fixed and PCM32Float,
// 0 for every other type.
constexpr uint8_t PcmCodeOfCodecType(AudioCodecType type)
{
    switch (type) {
    case AudioCodecType::PCM16Fixed:
        return 1;
    case AudioCodecType::PCM24Fixed:
        return 2;
    case AudioCodecType::PCM32Fixed:
        return 3;
    case AudioCodecType::PCM32Float:
        return 4;
    default:
        return 0;
    }
}

// The wire sample format of a PCM code; Undefined for codes 0 and 5 to 7.
constexpr AudioCodecType CodecTypeOfPcmCode(unsigned code)
{
    return code >= 1 && code <= 4 ? static_cast<AudioCodecType>(code * 4 - 1) : AudioCodecType::Undefined;
}

// Bytes of one wire sample of a PCM code (2, 3, 4, 4); 0 for a code without a sample format.
constexpr unsigned PcmCodeSampleBytes(unsigned code)
{
    return code >= 1 && code <= 4 ? (code == 1 ? 2u : code == 2 ? 3u : 4u) : 0u;
}

// The first byte of every packet: the kind in bits 0-1, the PCM code in bits 2-4, bits 5-7 reserved.
struct PcmCompressedTOC
{
    PcmCompressedTOC() = default;
    // The PCM code of the type (0 for a type that has none); kind and reserved bits stay 0.
    explicit PcmCompressedTOC(AudioCodecType type) { SetPcmCode(PcmCodeOfCodecType(type)); }
    explicit PcmCompressedTOC(uint8_t byte) : value(byte) {}

    PcmPacketKind GetKind() const { return static_cast<PcmPacketKind>(value & 0x03u); }
    void SetKind(PcmPacketKind kind) { value = static_cast<uint8_t>((value & ~0x03u) | uint8_t(kind)); }
    unsigned GetPcmCode() const { return (value >> 2) & 0x07u; }
    void SetPcmCode(unsigned code) { value = static_cast<uint8_t>((value & ~0x1Cu) | ((code & 0x07u) << 2)); }
    // Undefined for codes 0 and 5 to 7.
    AudioCodecType GetCodecType() const { return CodecTypeOfPcmCode(GetPcmCode()); }

    uint8_t value = 0;
};

// Header of a packet that carries every channel: TOC and channel count, followed by the samples.
struct PcmPacketHeaderNative
{
    static constexpr unsigned kSize = 2;

    PcmPacketHeaderNative() { toc.SetKind(PcmPacketKind::Native); }
    PcmPacketHeaderNative(AudioCodecType type, unsigned char channelCount) : toc(type), channels(channelCount)
    {
        toc.SetKind(PcmPacketKind::Native);
    }

    // Writes the kSize header bytes; answers their count.
    unsigned WriteTo(uint8_t* destination) const;

    PcmCompressedTOC toc;
    uint8_t channels = 0;
};

// The whole of a silent packet: F frames of zero samples in every channel.
struct PcmPacketHeaderSilent
{
    static constexpr unsigned kSize = 4;

    PcmPacketHeaderSilent() { toc.SetKind(PcmPacketKind::Silent); }
    PcmPacketHeaderSilent(AudioCodecType type, unsigned char channelCount, unsigned short frameCount)
        : toc(type), channels(channelCount), frames{static_cast<uint8_t>(frameCount >> 8),
                                                    static_cast<uint8_t>(frameCount)}
    {
        toc.SetKind(PcmPacketKind::Silent);
    }

    unsigned short GetFrameCount() const { return static_cast<unsigned short>(frames[0] << 8 | frames[1]); }
    // Writes the kSize packet bytes; answers their count.
    unsigned WriteTo(uint8_t* destination) const;

    PcmCompressedTOC toc;
    uint8_t channels = 0;
    // Big-endian already, the only such field of the format.
    uint8_t frames[2] = {0, 0};
};

static_assert(std::is_standard_layout_v<PcmPacketHeaderNative> && sizeof(PcmPacketHeaderNative) == 2);
static_assert(std::is_standard_layout_v<PcmPacketHeaderSilent> && sizeof(PcmPacketHeaderSilent) == 4);

// Header of a packet that carries only some channels: TOC, the stream's channel count and a mask of
// (count + 7) / 8 bytes in which bit i % 8 of byte i / 8 marks channel i present. Block j of the bitset
// is mask byte j, so the bitset's blocks are the wire bytes.
struct PcmPacketHeaderCompressed
{
    using ChannelMask = boost::dynamic_bitset<uint8_t>;

    PcmPacketHeaderCompressed() { toc.SetKind(PcmPacketKind::Masked); }
    // The channel count is the mask's size (its low 8 bits).
    PcmPacketHeaderCompressed(AudioCodecType type, const ChannelMask& channelMask);
    // A mask of channelCount bits, all clear.
    PcmPacketHeaderCompressed(AudioCodecType type, unsigned char channelCount);

    // Copies the mask (without allocating when the sizes match) and takes its size as the channel count.
    void SetChannelsMask(const ChannelMask& channelMask);
    // 2 + (channel count + 7) / 8, from the channel-count byte.
    unsigned GetBinarySize() const { return 2u + (channels + 7u) / 8u; }
    // Writes GetBinarySize() bytes; mask bytes the bitset does not fill are 0. Answers their count.
    unsigned WriteTo(uint8_t* destination) const;

    PcmCompressedTOC toc;
    uint8_t channels = 0;
    ChannelMask mask;
};

}  // namespace media
