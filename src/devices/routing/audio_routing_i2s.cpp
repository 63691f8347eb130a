#include "devices/routing/audio_routing_i2s.h"

#include <bit>
#include <limits>

namespace media {

namespace {
// The float nearest to 1/8388607, as the hardware's peers scale it (not 2^-23).
const float kUnpackScale = std::bit_cast<float>(std::uint32_t{0x34000001});

std::int64_t TruncateToInt64(float x)
{
    // Out of range and NaN give the most negative value, as the hardware conversion does.
    if (!(x >= -0x1p63f && x < 0x1p63f)) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(x);
}
}  // namespace

namespace {

// Channels is a compile-time count for the usual 8 slots, so that the inner loop unrolls; 0 means
// channels at run time.
template <unsigned Channels>
void Unpack(const std::int32_t* words, std::size_t wordCount, unsigned runtimeChannels, float* frames)
{
    const unsigned channels = Channels != 0 ? Channels : runtimeChannels;
    const std::uint32_t slotMask = 2 * channels - 2;
    const std::size_t frameCount = wordCount / channels;
    for (std::size_t g = 0; g < frameCount; ++g) {
        const std::int32_t* group = words + g * channels;
        float* frame = frames + g * channels;
        for (unsigned i = 0; i < channels; ++i) {
            const std::int32_t w = group[i];
            const unsigned slot = (static_cast<std::uint32_t>(w) & slotMask) / 2;
            if (slot < channels) {
                frame[slot] = static_cast<float>(w >> 8) * kUnpackScale;
            }
        }
    }
}

template <unsigned Channels>
void Pack(const float* samples, std::size_t count, unsigned runtimeChannels, std::int32_t* words)
{
    const unsigned channels = Channels != 0 ? Channels : runtimeChannels;
    const std::uint32_t slotMask = 2 * channels - 2;
    constexpr std::int64_t kMax = 2147483647;
    std::uint32_t slot = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::int64_t v = TruncateToInt64(samples[i] * 0x1p31f);
        v = v < -kMax ? -kMax : (v > kMax ? kMax : v);
        const std::uint32_t word = (static_cast<std::uint32_t>(v) & 0xFFFFFF00u) | slot;
        words[i] = static_cast<std::int32_t>(word);
        slot = (slot + 2) & slotMask;
    }
}

}  // namespace

void I2sUnpack(const std::int32_t* words, std::size_t wordCount, unsigned channels, float* frames)
{
    if (channels == 8) {
        Unpack<8>(words, wordCount, channels, frames);
    } else if (channels != 0) {
        Unpack<0>(words, wordCount, channels, frames);
    }
}

void I2sPack(const float* samples, std::size_t count, unsigned channels, std::int32_t* words)
{
    if (channels == 8) {
        Pack<8>(samples, count, channels, words);
    } else if (channels != 0) {
        Pack<0>(samples, count, channels, words);
    }
}

}  // namespace media
