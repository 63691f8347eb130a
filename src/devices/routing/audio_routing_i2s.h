#pragma once

#include <cstddef>
#include <cstdint>

namespace media {

// The I2S 8×32 slot format: each 32-bit word carries one routed sample in its upper 24 bits and twice
// the index of its routed channel in its low 8 bits.

// Reads words in groups of channels, group g filling routed frame g of frames (words / channels frames).
// A word goes to the channel its slot code names; a channel no word of the group names keeps its value.
void I2sUnpack(const std::int32_t* words, std::size_t wordCount, unsigned channels, float* frames);

// Writes count interleaved samples as slot words; slot codes run 0, 2, 4, … over the channels.
void I2sPack(const float* samples, std::size_t count, unsigned channels, std::int32_t* words);

}  // namespace media
