// src/dsp/convert_kernels.h
// The loops behind the conversion families, shared by their sources. Not for callers outside src/dsp:
// the kernels take their strides as sizes and assume non-overlapping buffers.
#pragma once

#include "dsp/element_conversion.h"
#include "dsp/sample_types.h"

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define QUILLON_DSP_AVX2 1
#endif

namespace dsp::kernels {

#if defined(__x86_64__)
// Hand-vectorised bodies of the hottest pairs; each returns how many samples it converted (a multiple
// of 8) and leaves the rest to the scalar loop. They give exactly the scalar results: NaN passes the
// min/max clamps untouched (MINPS/MAXPS return their second operand), and the truncating conversion
// then turns it, like every value beyond the int range, into 0x80000000.

// float to short: the saturating pack maps that 0x80000000 to -32768, the contiguous NaN result.
inline std::size_t ConvertBody(short* __restrict dst, const float* __restrict src, std::size_t count) noexcept
{
    const __m128 scale = _mm_set1_ps(32768.0f);
    const __m128 hi = _mm_set1_ps(32767.0f);
    const __m128 lo = _mm_set1_ps(-32768.0f);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m128 a = _mm_mul_ps(_mm_loadu_ps(src + i), scale);
        __m128 b = _mm_mul_ps(_mm_loadu_ps(src + i + 4), scale);
        a = _mm_max_ps(lo, _mm_min_ps(hi, a));
        b = _mm_max_ps(lo, _mm_min_ps(hi, b));
        const __m128i packed = _mm_packs_epi32(_mm_cvttps_epi32(a), _mm_cvttps_epi32(b));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), packed);
    }
    return i;
}

// float to int: 0x80000000 is right for NaN and the negative end; the positive end flips it to
// 0x7FFFFFFF.
inline std::size_t ConvertBody(int* __restrict dst, const float* __restrict src, std::size_t count) noexcept
{
    const __m128 scale = _mm_set1_ps(2147483648.0f);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128 a = _mm_mul_ps(_mm_loadu_ps(src + i), scale);
        const __m128 b = _mm_mul_ps(_mm_loadu_ps(src + i + 4), scale);
        const __m128i ia = _mm_xor_si128(_mm_cvttps_epi32(a), _mm_castps_si128(_mm_cmpge_ps(a, scale)));
        const __m128i ib = _mm_xor_si128(_mm_cvttps_epi32(b), _mm_castps_si128(_mm_cmpge_ps(b, scale)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), ia);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 4), ib);
    }
    return i;
}

// The same with 256-bit vectors, for processors that have AVX2 (chosen at run time).
__attribute__((target("avx2"))) inline std::size_t
ConvertBodyAvx2(short* __restrict dst, const float* __restrict src, std::size_t count) noexcept
{
    const __m256 scale = _mm256_set1_ps(32768.0f);
    const __m256 hi = _mm256_set1_ps(32767.0f);
    const __m256 lo = _mm256_set1_ps(-32768.0f);
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        __m256 a = _mm256_mul_ps(_mm256_loadu_ps(src + i), scale);
        __m256 b = _mm256_mul_ps(_mm256_loadu_ps(src + i + 8), scale);
        a = _mm256_max_ps(lo, _mm256_min_ps(hi, a));
        b = _mm256_max_ps(lo, _mm256_min_ps(hi, b));
        // the pack works per 128-bit lane: restore the order of the four 64-bit quarters
        const __m256i packed = _mm256_packs_epi32(_mm256_cvttps_epi32(a), _mm256_cvttps_epi32(b));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_permute4x64_epi64(packed, 0xD8));
    }
    return i;
}

__attribute__((target("avx2"))) inline std::size_t
ConvertBodyAvx2(int* __restrict dst, const float* __restrict src, std::size_t count) noexcept
{
    const __m256 scale = _mm256_set1_ps(2147483648.0f);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 a = _mm256_mul_ps(_mm256_loadu_ps(src + i), scale);
        const __m256i over = _mm256_castps_si256(_mm256_cmp_ps(a, scale, _CMP_GE_OQ));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                            _mm256_xor_si256(_mm256_cvttps_epi32(a), over));
    }
    return i;
}

template <SampleType D, SampleType S> inline std::size_t ConvertBodyAvx2(D*, const S*, std::size_t) noexcept
{
    return 0;
}

// The conversion loop built for AVX2: the compiler vectorises the scalar rules 8 or 16 samples wide.
template <SampleType D, SampleType S>
__attribute__((target("avx2"))) void ConvertLoopAvx2(D* __restrict dst, const S* __restrict src,
                                                     std::size_t count) noexcept
{
    for (std::size_t i = ConvertBodyAvx2(dst, src, count); i < count; ++i) {
        dst[i] = ConvertSample<D, S>(src[i]);
    }
}

inline bool HasAvx2() noexcept
{
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}
#endif

// Pairs without a hand-written body leave everything to the compiler's vectoriser.
template <SampleType D, SampleType S> inline std::size_t ConvertBody(D*, const S*, std::size_t) noexcept
{
    return 0;
}

// A contiguous run by the contiguous rules; equal types are one block copy, bytes unchanged.
template <SampleType D, SampleType S>
inline void ConvertRun(D* __restrict dst, const S* __restrict src, std::size_t count) noexcept
{
    if constexpr (std::same_as<D, S>) {
        if (count != 0) {
            std::memcpy(dst, src, count * sizeof(D));
        }
    } else {
#if defined(QUILLON_DSP_AVX2)
        if (count >= 16 && HasAvx2()) {
            ConvertLoopAvx2(dst, src, count);
            return;
        }
#endif
        for (std::size_t i = ConvertBody(dst, src, count); i < count; ++i) {
            dst[i] = ConvertSample<D, S>(src[i]);
        }
    }
}

// Writes the silence of T into a contiguous run (128 for unsigned char, zero bytes otherwise).
template <SampleType T> inline void FillSilence(T* dst, std::size_t count) noexcept
{
    if (count != 0) {
        std::memset(static_cast<void*>(dst), std::same_as<T, unsigned char> ? 128 : 0, count * sizeof(T));
    }
}

// Frames per tile of the layout loops: keeps the part of the interleaved side that one tile touches
// in the L1 cache whatever the channel count, so every byte of a large buffer is fetched once.
inline std::size_t TileFrames(std::size_t channels) noexcept
{
    return std::max<std::size_t>(32, 4096 / channels);
}

#define QUILLON_DSP_INLINE [[gnu::always_inline]] inline

// Frame by frame with the channel count known at compile time: the vectoriser loads several frames at
// once and sorts their samples into plane vectors. The planes never overlap (each destination sample
// is written once), which the compiler cannot see for a run-time plane stride.
template <std::size_t CH, SampleType D, SampleType S>
QUILLON_DSP_INLINE void DeinterleaveFixed(D* __restrict dst, std::size_t planeStride, const S* __restrict src,
                                          std::size_t srcStride, std::size_t frames) noexcept
{
#pragma GCC ivdep
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t c = 0; c < CH; ++c) {
            dst[c * planeStride + f] = ConvertSampleStrided<D, S>(src[f * srcStride + c]);
        }
    }
}

template <SampleType D, SampleType S>
QUILLON_DSP_INLINE void DeinterleaveBody(D* __restrict dst, std::size_t planeStride, const S* __restrict src,
                                         std::size_t srcChannels, std::size_t channels,
                                         std::size_t frames) noexcept
{
    if (channels == srcChannels) {
        switch (channels) {
        case 2:
            return DeinterleaveFixed<2>(dst, planeStride, src, 2, frames);
        case 4:
            return DeinterleaveFixed<4>(dst, planeStride, src, 4, frames);
        case 8:
            return DeinterleaveFixed<8>(dst, planeStride, src, 8, frames);
        default:
            break;
        }
    }
    // Eight channels at a time, each group as a fixed-width transposition.
    if (channels % 8 == 0) {
        const std::size_t tile = TileFrames(srcChannels);
        for (std::size_t f0 = 0; f0 < frames; f0 += tile) {
            const std::size_t nf = std::min(tile, frames - f0);
            for (std::size_t c = 0; c < channels; c += 8) {
                DeinterleaveFixed<8>(dst + c * planeStride + f0, planeStride, src + f0 * srcChannels + c,
                                     srcChannels, nf);
            }
        }
        return;
    }
    const std::size_t tile = TileFrames(srcChannels);
    for (std::size_t f0 = 0; f0 < frames; f0 += tile) {
        const std::size_t nf = std::min(tile, frames - f0);
        for (std::size_t c = 0; c < channels; ++c) {
            D* __restrict d = dst + c * planeStride + f0;
            const S* __restrict s = src + f0 * srcChannels + c;
            for (std::size_t f = 0; f < nf; ++f) {
                d[f] = ConvertSampleStrided<D, S>(s[f * srcChannels]);
            }
        }
    }
}

// Frame by frame with CH channels known at compile time: the stores of a frame form one vector group.
template <std::size_t CH, SampleType D, SampleType S>
QUILLON_DSP_INLINE void InterleaveFixed(D* __restrict dst, std::size_t dstStride, const S* __restrict src,
                                        std::size_t planeStride, std::size_t frames) noexcept
{
#pragma GCC ivdep
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t c = 0; c < CH; ++c) {
            dst[f * dstStride + c] = ConvertSampleStrided<D, S>(src[c * planeStride + f]);
        }
    }
}

template <SampleType D, SampleType S>
QUILLON_DSP_INLINE void InterleaveBody(D* __restrict dst, std::size_t dstChannels, const S* __restrict src,
                                       std::size_t planeStride, std::size_t channels,
                                       std::size_t frames) noexcept
{
    if (channels == dstChannels) {
        switch (channels) {
        case 2:
            return InterleaveFixed<2>(dst, 2, src, planeStride, frames);
        case 4:
            return InterleaveFixed<4>(dst, 4, src, planeStride, frames);
        case 8:
            return InterleaveFixed<8>(dst, 8, src, planeStride, frames);
        default:
            break;
        }
    }
    const std::size_t tile = TileFrames(dstChannels);
    if (channels % 8 == 0) {
        for (std::size_t f0 = 0; f0 < frames; f0 += tile) {
            const std::size_t nf = std::min(tile, frames - f0);
            for (std::size_t c = 0; c < channels; c += 8) {
                InterleaveFixed<8>(dst + f0 * dstChannels + c, dstChannels, src + c * planeStride + f0,
                                   planeStride, nf);
            }
        }
        return;
    }
    for (std::size_t f0 = 0; f0 < frames; f0 += tile) {
        const std::size_t nf = std::min(tile, frames - f0);
        for (std::size_t c = 0; c < channels; ++c) {
            D* __restrict d = dst + f0 * dstChannels + c;
            const S* __restrict s = src + c * planeStride + f0;
            for (std::size_t f = 0; f < nf; ++f) {
                d[f * dstChannels] = ConvertSampleStrided<D, S>(s[f]);
            }
        }
    }
}

#if defined(QUILLON_DSP_AVX2)
template <SampleType D, SampleType S>
__attribute__((target("avx2"))) void DeinterleaveAvx2(D* __restrict dst, std::size_t planeStride,
                                                      const S* __restrict src, std::size_t srcChannels,
                                                      std::size_t channels, std::size_t frames) noexcept
{
    DeinterleaveBody(dst, planeStride, src, srcChannels, channels, frames);
}

template <SampleType D, SampleType S>
__attribute__((target("avx2"))) void InterleaveAvx2(D* __restrict dst, std::size_t dstChannels,
                                                    const S* __restrict src, std::size_t planeStride,
                                                    std::size_t channels, std::size_t frames) noexcept
{
    InterleaveBody(dst, dstChannels, src, planeStride, channels, frames);
}
#endif

// Planes from an interleaved source: plane c (at dst + c * planeStride) receives channel c of frames
// 0 .. frames-1 of a source with srcChannels samples per frame, for c = 0 .. channels-1
// (channels <= srcChannels). Strided NaN rule.
template <SampleType D, SampleType S>
void Deinterleave(D* __restrict dst, std::size_t planeStride, const S* __restrict src,
                  std::size_t srcChannels, std::size_t channels, std::size_t frames) noexcept
{
#if defined(QUILLON_DSP_AVX2)
    if (frames >= 16 && HasAvx2()) {
        DeinterleaveAvx2(dst, planeStride, src, srcChannels, channels, frames);
        return;
    }
#endif
    DeinterleaveBody(dst, planeStride, src, srcChannels, channels, frames);
}

// Interleaved frames from planes: channel c of frames 0 .. frames-1 of a destination with dstChannels
// samples per frame receives plane c (at src + c * planeStride), for c = 0 .. channels-1
// (channels <= dstChannels). Strided NaN rule.
template <SampleType D, SampleType S>
void Interleave(D* __restrict dst, std::size_t dstChannels, const S* __restrict src, std::size_t planeStride,
                std::size_t channels, std::size_t frames) noexcept
{
#if defined(QUILLON_DSP_AVX2)
    if (frames >= 16 && HasAvx2()) {
        InterleaveAvx2(dst, dstChannels, src, planeStride, channels, frames);
        return;
    }
#endif
    InterleaveBody(dst, dstChannels, src, planeStride, channels, frames);
}

// Writes silence into channel columns first .. dstChannels-1 of `frames` interleaved frames.
template <SampleType T>
void FillSilenceColumns(T* dst, std::size_t dstChannels, std::size_t first, std::size_t frames) noexcept
{
    if (first >= dstChannels) {
        return;
    }
    for (std::size_t f = 0; f < frames; ++f) {
        FillSilence(dst + f * dstChannels + first, dstChannels - first);
    }
}

}  // namespace dsp::kernels

// Explicit instantiation lists: X(D, S) for all 36 pairs, X(T) for the six types.
#define QUILLON_DSP_PAIRS_WITH_DST(X, D)                                                                     \
    X(D, unsigned char)                                                                                      \
    X(D, short)                                                                                              \
    X(D, ::dsp::Sample24)                                                                                    \
    X(D, int)                                                                                                \
    X(D, float)                                                                                              \
    X(D, double)
#define QUILLON_DSP_EACH_PAIR(X)                                                                             \
    QUILLON_DSP_PAIRS_WITH_DST(X, unsigned char)                                                             \
    QUILLON_DSP_PAIRS_WITH_DST(X, short)                                                                     \
    QUILLON_DSP_PAIRS_WITH_DST(X, ::dsp::Sample24)                                                           \
    QUILLON_DSP_PAIRS_WITH_DST(X, int)                                                                       \
    QUILLON_DSP_PAIRS_WITH_DST(X, float)                                                                     \
    QUILLON_DSP_PAIRS_WITH_DST(X, double)
#define QUILLON_DSP_EACH_TYPE(X)                                                                             \
    X(unsigned char)                                                                                         \
    X(short)                                                                                                 \
    X(::dsp::Sample24)                                                                                       \
    X(int)                                                                                                   \
    X(float)                                                                                                 \
    X(double)
