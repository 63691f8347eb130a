#include "codecs/compressed_pcm/compressed_pcm_samples.h"

#include <array>
#include <bit>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace media::cpcm {

namespace {

void ExpandFramesScalar(uint32_t* dst, const uint32_t* src, std::size_t frames, unsigned channels,
                        unsigned perFrame, const uint8_t* mask)
{
    for (std::size_t f = 0; f < frames; ++f) {
        const uint32_t* in = src + f * perFrame;
        uint32_t* out = dst + f * channels;
        for (unsigned i = 0; i < channels; ++i) {
            out[i] = (mask[i / 8] >> (i % 8) & 1) ? *in++ : 0;
        }
    }
}

#if defined(__x86_64__)

// For each mask byte: the packed sample each of the 8 channels takes, and which of them keep it.
struct ExpandStep
{
    alignas(32) int32_t index[8];
    alignas(32) int32_t keep[8];
};

constexpr std::array<ExpandStep, 256> MakeExpandSteps()
{
    std::array<ExpandStep, 256> steps{};
    for (unsigned m = 0; m < 256; ++m) {
        int32_t next = 0;
        for (unsigned k = 0; k < 8; ++k) {
            const bool set = (m >> k & 1) != 0;
            steps[m].index[k] = set ? next++ : 0;
            steps[m].keep[k] = set ? -1 : 0;
        }
    }
    return steps;
}

alignas(32) constexpr std::array<ExpandStep, 256> kExpandSteps = MakeExpandSteps();

// Eight channels per step: one unaligned load of the next packed samples, a lane permutation and a mask.
// In a last group of fewer than 8 channels the mask bits above the channel count cannot move the lanes
// below it, since a lane's index counts only the set bits beneath it.
__attribute__((target("avx2,popcnt"))) void ExpandFramesAvx2(uint32_t* dst, const uint32_t* src,
                                                             std::size_t frames, unsigned channels,
                                                             unsigned perFrame, const uint8_t* mask)
{
    const unsigned groups = channels / 8;
    const unsigned rest = channels % 8;
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i restLanes = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(rest)), lanes);
    const std::size_t end = frames * channels;
    for (std::size_t f = 0; f < frames; ++f) {
        const uint32_t* in = src + f * perFrame;
        uint32_t* out = dst + f * channels;
        for (unsigned g = 0; g <= groups; ++g) {
            if (g == groups && rest == 0) {
                break;
            }
            const uint8_t m = mask[g];
            const ExpandStep& step = kExpandSteps[m];
            const __m256i packed = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
            const __m256i spread =
                _mm256_and_si256(_mm256_permutevar8x32_epi32(
                                     packed, _mm256_load_si256(reinterpret_cast<const __m256i*>(step.index))),
                                 _mm256_load_si256(reinterpret_cast<const __m256i*>(step.keep)));
            // The spill of a short last group lands in later frames, which are written after it; only
            // where it would pass the end does it take the (slow) masked store.
            if (g < groups || f * channels + g * 8 + 8 <= end) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + g * 8), spread);
            } else {
                _mm256_maskstore_epi32(reinterpret_cast<int*>(out + g * 8), restLanes, spread);
            }
            in += std::popcount(m);
        }
    }
}

bool HasAvx2()
{
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("popcnt") != 0;
    }();
    return has;
}

#endif

}  // namespace

void ExpandFrames32(uint32_t* dst, const uint32_t* src, std::size_t frames, unsigned channels,
                    unsigned perFrame, const uint8_t* mask)
{
#if defined(__x86_64__)
    if (HasAvx2()) {
        ExpandFramesAvx2(dst, src, frames, channels, perFrame, mask);
        return;
    }
#endif
    ExpandFramesScalar(dst, src, frames, channels, perFrame, mask);
}

}  // namespace media::cpcm
