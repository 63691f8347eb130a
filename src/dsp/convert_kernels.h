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

namespace dsp::kernels {

// A contiguous run by the contiguous rules; equal types are one block copy, bytes unchanged.
template <SampleType D, SampleType S>
inline void ConvertRun(D* __restrict dst, const S* __restrict src, std::size_t count) noexcept
{
    if constexpr (std::same_as<D, S>) {
        if (count != 0) {
            std::memcpy(dst, src, count * sizeof(D));
        }
    } else {
        for (std::size_t i = 0; i < count; ++i) {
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

// Frames per tile of the layout loops: keeps the source and destination of one tile in the L1 cache
// whatever the channel count, so every byte of a large buffer is fetched once.
inline std::size_t TileFrames(std::size_t channels) noexcept
{
    return std::max<std::size_t>(32, 4096 / channels);
}

// Planes from an interleaved source: plane c (at dst + c * planeStride) receives channel c of frames
// 0 .. frames-1 of a source with srcChannels samples per frame, for c = 0 .. channels-1
// (channels <= srcChannels). Strided NaN rule.
template <SampleType D, SampleType S>
void Deinterleave(D* __restrict dst, std::size_t planeStride, const S* __restrict src,
                  std::size_t srcChannels, std::size_t channels, std::size_t frames) noexcept
{
    if (srcChannels == 2 && channels == 2) {
        D* __restrict d0 = dst;
        D* __restrict d1 = dst + planeStride;
        for (std::size_t f = 0; f < frames; ++f) {
            d0[f] = ConvertSampleStrided<D, S>(src[2 * f]);
            d1[f] = ConvertSampleStrided<D, S>(src[2 * f + 1]);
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

// Interleaved frames from planes: channel c of frames 0 .. frames-1 of a destination with dstChannels
// samples per frame receives plane c (at src + c * planeStride), for c = 0 .. channels-1
// (channels <= dstChannels). Strided NaN rule.
template <SampleType D, SampleType S>
void Interleave(D* __restrict dst, std::size_t dstChannels, const S* __restrict src, std::size_t planeStride,
                std::size_t channels, std::size_t frames) noexcept
{
    if (dstChannels == 2 && channels == 2) {
        const S* __restrict s0 = src;
        const S* __restrict s1 = src + planeStride;
        for (std::size_t f = 0; f < frames; ++f) {
            dst[2 * f] = ConvertSampleStrided<D, S>(s0[f]);
            dst[2 * f + 1] = ConvertSampleStrided<D, S>(s1[f]);
        }
        return;
    }
    const std::size_t tile = TileFrames(dstChannels);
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
