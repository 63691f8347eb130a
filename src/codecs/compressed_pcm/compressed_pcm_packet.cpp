/*
 * Lays out the three packet headers as wire bytes, the TOC byte first and the channel count
 * second. Each WriteTo answers how many bytes it wrote, which for native and masked packets is the
 * offset where the caller puts the samples. The destination must have room for that many bytes.
 */
#include "codecs/compressed_pcm/compressed_pcm_packet.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace media {

unsigned PcmPacketHeaderNative::WriteTo(uint8_t* destination) const
{
    destination[0] = toc.value;
    destination[1] = channels;
    return kSize;
}

unsigned PcmPacketHeaderSilent::WriteTo(uint8_t* destination) const
{
    destination[0] = toc.value;
    destination[1] = channels;
    destination[2] = frames[0];
    destination[3] = frames[1];
    return kSize;
}

PcmPacketHeaderCompressed::PcmPacketHeaderCompressed(AudioCodecType type, const ChannelMask& channelMask)
    : toc(type), channels(static_cast<uint8_t>(channelMask.size())), mask(channelMask)
{
    toc.SetKind(PcmPacketKind::Masked);
}

PcmPacketHeaderCompressed::PcmPacketHeaderCompressed(AudioCodecType type, unsigned char channelCount)
    : toc(type), channels(channelCount), mask(channelCount)
{
    toc.SetKind(PcmPacketKind::Masked);
}

void PcmPacketHeaderCompressed::SetChannelsMask(const ChannelMask& channelMask)
{
    mask = channelMask;
    channels = static_cast<uint8_t>(channelMask.size());
}

unsigned PcmPacketHeaderCompressed::WriteTo(uint8_t* destination) const
{
    destination[0] = toc.value;
    destination[1] = channels;
    uint8_t* out = destination + 2;
    // The loop below only ORs bits in, so the mask bytes must start at 0. With channels 0 and 9 of
    // 10 present, they become 0x01 and 0x02.
    std::memset(out, 0, GetBinarySize() - 2);
    // Only channels below the count are marked, so the bits above it stay 0 on the wire.
    const std::size_t bits = std::min<std::size_t>(mask.size(), channels);
    for (std::size_t i = mask.find_first(); i < bits; i = mask.find_next(i)) {
        out[i / 8] = static_cast<uint8_t>(out[i / 8] | (1u << (i % 8)));
    }
    return GetBinarySize();
}

}  // namespace media
