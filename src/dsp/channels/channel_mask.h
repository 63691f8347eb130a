#pragma once

// Channel masks: bit i of an unsigned 32-bit mask selects channel i. A mask always travels with the
// channel count of the full side; only the bits below that count take part (all 32 at 32 channels),
// and counts of 0 or above 32 select nothing.

#include <bit>

namespace dsp {

// The mask restricted to the channels that exist. Avoids the undefined shift by 32.
constexpr unsigned int EffectiveChannelMask(unsigned int channels, unsigned int mask) noexcept
{
    if (channels == 0 || channels > 32) {
        return 0;
    }
    if (channels == 32) {
        return mask;
    }
    return mask & ((1u << channels) - 1u);
}

// True when channels lies in 1..32 and mask selects every one of them; further bits do not matter.
constexpr bool isChannelMaskFull(unsigned int channels, unsigned int mask) noexcept
{
    if (channels == 0 || channels > 32) {
        return false;
    }
    const unsigned int full = channels == 32 ? 0xFFFFFFFFu : (1u << channels) - 1u;
    return (mask & full) == full;
}

// Number of selected channels (0..32). highestBit, when not null, receives the one-bit value of the
// highest selected channel (2^i for channel i), or 0 when nothing is selected.
constexpr unsigned int MaskToNumChannels(unsigned int channels, unsigned int mask,
                                         unsigned int* highestBit = nullptr) noexcept
{
    if (highestBit != nullptr) {
        *highestBit = 0;
    }
    const unsigned int effective = EffectiveChannelMask(channels, mask);
    if (effective == 0) {
        return 0;
    }
    if (highestBit != nullptr) {
        *highestBit = std::bit_floor(effective);
    }
    return static_cast<unsigned int>(std::popcount(effective));
}

}  // namespace dsp
