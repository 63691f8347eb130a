/*
 * Checks the two sample loops of the codec against plain reference code. ExpandFrames32 must
 * spread packed values over the channels named by a mask and write zero for the others, for many
 * channel counts. ConvertRun must give the same samples wherever its buffers start, aligned or
 * not.
 */
#include "codecs/compressed_pcm/compressed_pcm_samples.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace cpcm = media::cpcm;

TEST(CompressedPcmSamples, ExpandsAnyChannelCountAndMask)
{
    std::mt19937 rng(5);
    for (unsigned channels = 1; channels <= 41; ++channels) {
        for (std::size_t frames : {1u, 2u, 7u}) {
            // Bits at and above the channel count may be set: they take space but are skipped.
            std::vector<uint8_t> mask((channels + 7) / 8);
            for (auto& m : mask) {
                m = static_cast<uint8_t>(rng());
            }
            // Counts the set bits beyond the last channel too: with 10 channels and two mask bytes
            // of 0xFF a frame holds 16 packed values, of which 10 are used.
            unsigned perFrame = 0;
            for (uint8_t m : mask) {
                perFrame += static_cast<unsigned>(__builtin_popcount(m));
            }
            std::vector<uint32_t> packed(frames * perFrame + 8);
            for (std::size_t i = 0; i < packed.size(); ++i) {
                // Values start at 1, so a packed value is never mistaken for the zero of an unset
                // channel.
                packed[i] = static_cast<uint32_t>(i + 1);
            }
            std::vector<uint32_t> expected(frames * channels + 8, 0xDEADBEEF);
            for (std::size_t f = 0; f < frames; ++f) {
                unsigned next = 0;
                for (unsigned c = 0; c < channels; ++c) {
                    const bool set = mask[c / 8] >> (c % 8) & 1;
                    // Reading restarts at f * perFrame for each frame, which steps over values
                    // left behind by bits beyond the channels.
                    expected[f * channels + c] = set ? packed[f * perFrame + next++] : 0;
                }
            }
            std::vector<uint32_t> out(expected.size(), 0xDEADBEEF);
            cpcm::ExpandFrames32(out.data(), packed.data(), frames, channels, perFrame, mask.data());
            // Nothing is written past the last frame.
            ASSERT_EQ(out, expected) << channels << " channels, " << frames << " frames";
        }
    }
}

TEST(CompressedPcmSamples, ConvertsRunsAtAnyByteOffset)
{
    // Longer than one stack chunk, so the misaligned path crosses chunk borders.
    const std::size_t count = 1500;
    std::vector<float> source(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Runs from -1.0 to 1.0 in steps of 0.01. Subtracting 1 leaves multiples of 2^-24, which a
        // 32-bit sample with a step of 2^-31 can hold exactly.
        source[i] = static_cast<float>(i % 201) / 100.0f - 1.0f;
    }
    // Offsets 0 to 3 cover each possible misalignment of a 4-byte sample.
    for (std::size_t offset = 0; offset < 4; ++offset) {
        SCOPED_TRACE(offset);
        std::vector<uint8_t> packet(offset + count * 4 + 1);
        std::vector<uint8_t> misplaced(offset + count * 4);
        std::memcpy(misplaced.data() + offset, source.data(), count * sizeof(float));

        cpcm::ConvertRun<short, float>(packet.data() + offset, misplaced.data() + offset, count);
        for (std::size_t i = 0; i < count; ++i) {
            const auto v = cpcm::LoadSample<short>(packet.data() + offset + 2 * i);
            ASSERT_EQ(v, dsp::ConvertSample<short>(source[i])) << i;
        }
        // Overwrites the 16-bit results in the same packet, so they have to be checked before this
        // call.
        cpcm::ConvertRun<int, float>(packet.data() + offset, misplaced.data() + offset, count);
        std::vector<float> back(count);
        cpcm::ConvertRun<float, int>(reinterpret_cast<uint8_t*>(back.data()), packet.data() + offset, count);
        for (std::size_t i = 0; i < count; ++i) {
            // Full scale is the edge case: +1.0 lies one step above the largest int and must still
            // come back as 1.0.
            ASSERT_EQ(back[i], source[i]) << i;
        }
    }
}
