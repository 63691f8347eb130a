// src/dsp/convert/convert_kernels.h
// The loops behind the conversion families, compiled once for every type pair in convert_kernels_*.cpp
// (their bodies are in convert_kernels_impl.h). They take their strides as sizes and assume
// non-overlapping buffers.
#pragma once

#include "dsp/convert/element_conversion.h"
#include "dsp/sample_types.h"

#include <concepts>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#define QUILLON_DSP_AVX2 1
#endif

namespace dsp::kernels {

// The widest vector kernels a routine may pick where the processor has them; the tests lower it to
// reach every path.
enum class Simd
{
    Scalar,
    Avx2,
    Avx512,
};

#if defined(QUILLON_DSP_AVX2)
inline bool HasAvx2() noexcept
{
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

// Byte permutes over a whole 512-bit vector (AVX-512 VBMI) widen and narrow sixteen packed 24-bit
// samples in one step each; chosen at run time, and only for the 24-bit pairs on the audio path.
inline bool HasAvx512Vbmi() noexcept
{
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
               __builtin_cpu_supports("avx512vbmi") != 0;
    }();
    return has;
}
#endif

// A contiguous run; equal types are one block copy, bytes unchanged. The layout loops convert runs of
// their own with the strided NaN rule.
template <SampleType D, SampleType S, NanRule Nan = NanRule::Contiguous>
void ConvertRun(D* __restrict dst, const S* __restrict src, std::size_t count) noexcept;

// ConvertRun on one path whatever the processor and the count would pick, for the tests: Scalar is the
// baseline bodies and the scalar loop, Avx2 and Avx512 the loops built for them (the processor must
// have them).
template <SampleType D, SampleType S, NanRule Nan>
void ConvertRunOnPath(Simd path, D* __restrict dst, const S* __restrict src, std::size_t count) noexcept;

// Writes the silence of T into a contiguous run (128 for unsigned char, zero bytes otherwise).
template <SampleType T> inline void FillSilence(T* dst, std::size_t count) noexcept
{
    if (count != 0) {
        std::memset(static_cast<void*>(dst), std::same_as<T, unsigned char> ? 128 : 0, count * sizeof(T));
    }
}

// The pairs that have the one-pass layout kernels (InterleaveInRegisters, DeinterleaveInRegisters): float
// runs into 16-bit frames and back, int and float both ways, and packed 24-bit frames with float or int runs
// both ways.
template <SampleType D, SampleType S>
inline constexpr bool
    kLanes32Pair = (std::same_as<D, int> && std::same_as<S, float>) ||
                   (std::same_as<D, float> && std::same_as<S, int>) ||
                   (std::same_as<D, Sample24> && (std::same_as<S, float> || std::same_as<S, int>)) ||
                   (std::same_as<S, Sample24> && (std::same_as<D, float> || std::same_as<D, int>));
template <SampleType D, SampleType S>
inline constexpr bool kInterleavesInRegisters = (std::same_as<D, short> && std::same_as<S, float>) ||
                                                (kLanes32Pair<D, S> && !std::same_as<S, Sample24>);
template <SampleType D, SampleType S>
inline constexpr bool kDeinterleavesInRegisters = (std::same_as<D, float> && std::same_as<S, short>) ||
                                                  (kLanes32Pair<D, S> && !std::same_as<D, Sample24>);

// Channel counts of the one-pass kernels: 2 and 4, and any multiple of 8 up to 32 in groups of eight.
inline constexpr std::size_t kMaxRegisterChannels = 32;

inline bool RegisterChannels(std::size_t channels) noexcept
{
    return channels == 2 || channels == 4 ||
           (channels % 8 == 0 && channels != 0 && channels <= kMaxRegisterChannels);
}

// Whole frames of 2, 4 or a multiple of 8 channels (up to 32) from runs of another type in one pass,
// where the processor has AVX2: dst[f * channels + c] = runs[c][f]. False, with nothing written, for
// the types and shapes without such a kernel.
template <SampleType D, SampleType S, NanRule Nan>
bool InterleaveInRegisters(D* __restrict dst, const S* const* runs, std::size_t channels, std::size_t frames,
                           Simd widest = Simd::Avx512) noexcept;

// The reverse: runs[c][f] = src[f * channels + c].
template <SampleType D, SampleType S, NanRule Nan>
bool DeinterleaveInRegisters(D* const* runs, const S* __restrict src, std::size_t channels,
                             std::size_t frames, Simd widest = Simd::Avx512) noexcept;

#if defined(QUILLON_DSP_AVX2)
// Eight neighbouring channels of interleaved frames and eight runs, 32-bit samples (int or float) in
// register tiles: runs[c][offset + f] = src[f * stride + c] for c < 8, f < frames.
template <SampleType T>
__attribute__((target("avx2"))) void FramesToRunsAvx2(T* const* runs, std::size_t offset, const T* src,
                                                      std::size_t stride, std::size_t frames) noexcept;

// dst[f * stride + c] = runs[c][offset + f] for c < 8, f < frames.
template <SampleType T>
__attribute__((target("avx2"))) void RunsToFramesAvx2(T* dst, std::size_t stride, const T* const* runs,
                                                      std::size_t offset, std::size_t frames) noexcept;
#endif

// Same-type transposition of planes from an interleaved source (see Deinterleave).
template <SampleType T>
void TransposeToPlanes(T* __restrict dst, std::size_t planeStride, const T* __restrict src,
                       std::size_t srcChannels, std::size_t channels, std::size_t frames) noexcept;

// Same-type transposition of planes into interleaved frames (see Interleave).
template <SampleType T>
void TransposeToFrames(T* __restrict dst, std::size_t dstChannels, const T* __restrict src,
                       std::size_t planeStride, std::size_t channels, std::size_t frames) noexcept;

// Layout changes with a type change run in two passes over blocks that stay in the L1 cache: the
// conversion runs contiguously (and vectorised) between the caller's buffer and a scratch block on the
// stack, and the transposition moves samples of one type. Converting at a stride instead keeps the
// vector units idle. The conversion gives exactly the strided loop's results (strided NaN rule).
inline constexpr std::size_t kScratchBytes = 16384;
// Channels transposed together; bounds the frames a scratch block must hold.
inline constexpr std::size_t kScratchChannels = 32;

template <SampleType T> inline constexpr std::size_t kScratchSamples = kScratchBytes / sizeof(T);

template <SampleType T> struct Scratch
{
    alignas(64) T samples[kScratchSamples<T>];
};

// How well a type transposes (lower is better): 32-bit samples have register tiles, packed 24-bit ones
// move byte by byte. A two-pass layout change transposes in the better of its two types where the
// interleaved side allows a whole-frame conversion.
template <SampleType T>
inline constexpr int kTransposeRank = sizeof(T) == 4              ? 0
                                      : std::same_as<T, Sample24> ? 3
                                      : sizeof(T) == 1            ? 2
                                                                  : 1;

inline bool WholeFramesFit(std::size_t channels, std::size_t sampleSize) noexcept
{
    return channels <= kScratchBytes / (sampleSize * 16);
}

// Planes from an interleaved source: plane c (at dst + c * planeStride) receives channel c of frames
// 0 .. frames-1 of a source with srcChannels samples per frame, for c = 0 .. channels-1
// (channels <= srcChannels). Strided NaN rule.
template <SampleType D, SampleType S>
void Deinterleave(D* __restrict dst, std::size_t planeStride, const S* __restrict src,
                  std::size_t srcChannels, std::size_t channels, std::size_t frames) noexcept;

// Interleaved frames from planes: channel c of frames 0 .. frames-1 of a destination with dstChannels
// samples per frame receives plane c (at src + c * planeStride), for c = 0 .. channels-1
// (channels <= dstChannels). Strided NaN rule.
template <SampleType D, SampleType S>
void Interleave(D* __restrict dst, std::size_t dstChannels, const S* __restrict src, std::size_t planeStride,
                std::size_t channels, std::size_t frames) noexcept;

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

// The kernels are instantiated in convert_kernels_*.cpp only; everywhere else they are calls.
#define QUILLON_DSP_KERNELS_PAIR(D, S)                                                                       \
    extern template void ::dsp::kernels::ConvertRun<D, S, ::dsp::NanRule::Contiguous>(D*, const S*,          \
                                                                                      std::size_t) noexcept; \
    extern template void ::dsp::kernels::ConvertRun<D, S, ::dsp::NanRule::Strided>(D*, const S*,             \
                                                                                   std::size_t) noexcept;    \
    extern template void ::dsp::kernels::ConvertRunOnPath<D, S, ::dsp::NanRule::Contiguous>(                 \
        ::dsp::kernels::Simd, D*, const S*, std::size_t) noexcept;                                           \
    extern template void ::dsp::kernels::ConvertRunOnPath<D, S, ::dsp::NanRule::Strided>(                    \
        ::dsp::kernels::Simd, D*, const S*, std::size_t) noexcept;                                           \
    extern template bool ::dsp::kernels::InterleaveInRegisters<D, S, ::dsp::NanRule::Contiguous>(            \
        D*, const S* const*, std::size_t, std::size_t, ::dsp::kernels::Simd) noexcept;                       \
    extern template bool ::dsp::kernels::InterleaveInRegisters<D, S, ::dsp::NanRule::Strided>(               \
        D*, const S* const*, std::size_t, std::size_t, ::dsp::kernels::Simd) noexcept;                       \
    extern template bool ::dsp::kernels::DeinterleaveInRegisters<D, S, ::dsp::NanRule::Contiguous>(          \
        D* const*, const S*, std::size_t, std::size_t, ::dsp::kernels::Simd) noexcept;                       \
    extern template bool ::dsp::kernels::DeinterleaveInRegisters<D, S, ::dsp::NanRule::Strided>(             \
        D* const*, const S*, std::size_t, std::size_t, ::dsp::kernels::Simd) noexcept;                       \
    extern template void ::dsp::kernels::Deinterleave<D, S>(D*, std::size_t, const S*, std::size_t,          \
                                                            std::size_t, std::size_t) noexcept;              \
    extern template void ::dsp::kernels::Interleave<D, S>(D*, std::size_t, const S*, std::size_t,            \
                                                          std::size_t, std::size_t) noexcept;
#define QUILLON_DSP_KERNELS_TYPE(T)                                                                          \
    extern template void ::dsp::kernels::TransposeToPlanes<T>(T*, std::size_t, const T*, std::size_t,        \
                                                              std::size_t, std::size_t) noexcept;            \
    extern template void ::dsp::kernels::TransposeToFrames<T>(T*, std::size_t, const T*, std::size_t,        \
                                                              std::size_t, std::size_t) noexcept;
QUILLON_DSP_EACH_PAIR(QUILLON_DSP_KERNELS_PAIR)
QUILLON_DSP_EACH_TYPE(QUILLON_DSP_KERNELS_TYPE)
#undef QUILLON_DSP_KERNELS_PAIR
#undef QUILLON_DSP_KERNELS_TYPE
#if defined(QUILLON_DSP_AVX2)
extern template void dsp::kernels::FramesToRunsAvx2<int>(int* const*, std::size_t, const int*, std::size_t,
                                                         std::size_t) noexcept;
extern template void dsp::kernels::FramesToRunsAvx2<float>(float* const*, std::size_t, const float*,
                                                           std::size_t, std::size_t) noexcept;
extern template void dsp::kernels::RunsToFramesAvx2<int>(int*, std::size_t, const int* const*, std::size_t,
                                                         std::size_t) noexcept;
extern template void dsp::kernels::RunsToFramesAvx2<float>(float*, std::size_t, const float* const*,
                                                           std::size_t, std::size_t) noexcept;
#endif
