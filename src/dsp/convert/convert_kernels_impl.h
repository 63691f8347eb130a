// src/dsp/convert/convert_kernels_impl.h
// The bodies of the kernels declared in convert_kernels.h, for the sources that instantiate them
// (convert_kernels_*.cpp) and nothing else: each of these pulls in the vector intrinsics and costs
// every includer seconds of compile time per type pair.
#pragma once

#include "dsp/convert/convert_kernels.h"
#include "dsp/convert/element_conversion.h"
#include "dsp/sample_types.h"

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstring>
#include <utility>

#if defined(QUILLON_DSP_AVX2)
#include <immintrin.h>
#endif

namespace dsp::kernels {

#if defined(__x86_64__)
// Hand-vectorised bodies of the hottest pairs; each returns how many samples it converted (a multiple
// of 8) and leaves the rest to the scalar loop. They give exactly the scalar results: NaN passes the
// min/max clamps untouched (MINPS/MAXPS return their second operand), and the truncating conversion
// then turns it, like every value beyond the int range, into 0x80000000.

// float to short: the saturating pack maps that 0x80000000 to -32768, the contiguous NaN result; the
// strided rule clears NaN to zero first.
template <NanRule Nan>
inline std::size_t ConvertBody(short* __restrict dst, const float* __restrict src, std::size_t count) noexcept
{
    const __m128 scale = _mm_set1_ps(32768.0f);
    const __m128 hi = _mm_set1_ps(32767.0f);
    const __m128 lo = _mm_set1_ps(-32768.0f);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m128 a = _mm_mul_ps(_mm_loadu_ps(src + i), scale);
        __m128 b = _mm_mul_ps(_mm_loadu_ps(src + i + 4), scale);
        if constexpr (Nan == NanRule::Strided) {
            a = _mm_and_ps(a, _mm_cmpord_ps(a, a));
            b = _mm_and_ps(b, _mm_cmpord_ps(b, b));
        }
        a = _mm_max_ps(lo, _mm_min_ps(hi, a));
        b = _mm_max_ps(lo, _mm_min_ps(hi, b));
        const __m128i packed = _mm_packs_epi32(_mm_cvttps_epi32(a), _mm_cvttps_epi32(b));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), packed);
    }
    return i;
}

// float to int: 0x80000000 is right for NaN and the negative end; the positive end flips it to
// 0x7FFFFFFF. Both NaN rules agree.
template <NanRule>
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
template <NanRule Nan>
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
        if constexpr (Nan == NanRule::Strided) {
            a = _mm256_and_ps(a, _mm256_cmp_ps(a, a, _CMP_ORD_Q));
            b = _mm256_and_ps(b, _mm256_cmp_ps(b, b, _CMP_ORD_Q));
        }
        a = _mm256_max_ps(lo, _mm256_min_ps(hi, a));
        b = _mm256_max_ps(lo, _mm256_min_ps(hi, b));
        // the pack works per 128-bit lane: restore the order of the four 64-bit quarters
        const __m256i packed = _mm256_packs_epi32(_mm256_cvttps_epi32(a), _mm256_cvttps_epi32(b));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_permute4x64_epi64(packed, 0xD8));
    }
    return i;
}

template <NanRule>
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

// Packed 24-bit samples with 256-bit vectors: eight samples (24 bytes) widen to eight 32-bit lanes and
// narrow back, and neither side touches a byte beyond its 24. The scale and saturation between are
// the scalar rules, in the same precision.

// Eight samples as 32-bit left-aligned fixed point (the sample in the top three bytes, the low byte 0).
__attribute__((target("avx2"))) inline __m256i Load24(const Sample24* src) noexcept
{
    const auto* p = reinterpret_cast<const unsigned char*>(src);
    // samples 0-3 sit in bytes 0-11 of the first load, samples 4-7 in bytes 4-15 of the second
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
    const __m256i both = _mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1);
    const __m256i spread = _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11,  //
                                            -1, 4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15);
    return _mm256_shuffle_epi8(both, spread);
}

// The low three bytes of eight 32-bit lanes as eight samples.
__attribute__((target("avx2"))) inline void Store24(Sample24* dst, __m256i v) noexcept
{
    // lane 0 keeps samples 0-3 in bytes 0-11, lane 1 samples 4-7 in bytes 4-15; the permutation then
    // closes the gap between them
    const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                          -1, -1, -1, -1, 0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14);
    const __m256i packed =
        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, pack), _mm256_setr_epi32(0, 1, 2, 5, 6, 7, 3, 4));
    auto* p = reinterpret_cast<unsigned char*>(dst);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(packed));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 16), _mm256_extracti128_si256(packed, 1));
}

// Eight 32-bit lanes narrowed to eight 16-bit values in the low half (no saturation happens in range).
__attribute__((target("avx2"))) inline __m128i Pack16(__m256i v) noexcept
{
    return _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packs_epi32(v, v), 0x08));
}

template <NanRule>
__attribute__((target("avx2"))) inline std::size_t
ConvertBodyAvx2(float* __restrict dst, const Sample24* __restrict src, std::size_t count) noexcept
{
    // left-aligned, the sample is exact in float and the power-of-two scale keeps it exact
    const __m256 scale = _mm256_set1_ps(1.0f / 2147483648.0f);
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m256 a = _mm256_cvtepi32_ps(Load24(src + i));
        const __m256 b = _mm256_cvtepi32_ps(Load24(src + i + 8));
        _mm256_storeu_ps(dst + i, _mm256_mul_ps(a, scale));
        _mm256_storeu_ps(dst + i + 8, _mm256_mul_ps(b, scale));
    }
    return i;
}

template <NanRule>
__attribute__((target("avx2"))) inline std::size_t
ConvertBodyAvx2(double* __restrict dst, const Sample24* __restrict src, std::size_t count) noexcept
{
    const __m256d scale = _mm256_set1_pd(1.0 / 2147483648.0);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i v = Load24(src + i);
        _mm256_storeu_pd(dst + i, _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(v)), scale));
        _mm256_storeu_pd(dst + i + 4,
                         _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1)), scale));
    }
    return i;
}

template <NanRule>
__attribute__((target("avx2"))) inline std::size_t
ConvertBodyAvx2(int* __restrict dst, const Sample24* __restrict src, std::size_t count) noexcept
{
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), Load24(src + i));
    }
    return i;
}

template <NanRule>
__attribute__((target("avx2"))) inline std::size_t
ConvertBodyAvx2(short* __restrict dst, const Sample24* __restrict src, std::size_t count) noexcept
{
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), Pack16(_mm256_srai_epi32(Load24(src + i), 16)));
    }
    return i;
}

template <NanRule>
__attribute__((target("avx2"))) inline std::size_t
ConvertBodyAvx2(unsigned char* __restrict dst, const Sample24* __restrict src, std::size_t count) noexcept
{
    const __m128i offset = _mm_set1_epi8(static_cast<char>(0x80));
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i words = Pack16(_mm256_srai_epi32(Load24(src + i), 24));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i),
                         _mm_xor_si128(_mm_packs_epi16(words, words), offset));
    }
    return i;
}

// Sixteen samples from two vectors of eight 32-bit lanes, in four 16-byte stores of which each but
// the last is partly overwritten by the next: writes 4 bytes past the sixteenth sample, which the
// caller keeps inside the destination (and writes properly afterwards).
__attribute__((target("avx2"))) inline void Store24Overlapping(Sample24* dst, __m256i a, __m256i b) noexcept
{
    const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                          0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    a = _mm256_shuffle_epi8(a, pack);
    b = _mm256_shuffle_epi8(b, pack);
    auto* p = reinterpret_cast<unsigned char*>(dst);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(a));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 12), _mm256_extracti128_si256(a, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 24), _mm256_castsi256_si128(b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 36), _mm256_extracti128_si256(b, 1));
}

// The loop of the bodies with a 24-bit destination: Lanes::At(i) gives the 24-bit values of samples
// i .. i+7 in the low bits of eight 32-bit lanes.
template <class Lanes>
__attribute__((target("avx2"))) inline std::size_t Store24Loop(Sample24* __restrict dst, std::size_t count,
                                                               const Lanes& lanes) noexcept
{
    std::size_t i = 0;
    // two samples to spare after each group for the overlapping stores
    for (; i + 18 <= count; i += 16) {
        Store24Overlapping(dst + i, lanes.At(i), lanes.At(i + 8));
    }
    for (; i + 8 <= count; i += 8) {
        Store24(dst + i, lanes.At(i));
    }
    return i;
}

// The 24-bit values of eight samples of S in the low bits of eight 32-bit lanes, for the pairs with a
// 24-bit destination: To24Lanes<S>{src}.At(i) covers samples i .. i+7.
template <SampleType S> struct To24Lanes;

// float to 24 bits, clamped in float and truncated. NaN passes the clamps (see above) and truncates to
// 0x80000000, whose low 24 bits are the zero both NaN rules give.
template <> struct To24Lanes<float>
{
    const float* src;
    __attribute__((target("avx2"))) __m256i At(std::size_t i) const noexcept
    {
        const __m256 a = _mm256_mul_ps(_mm256_loadu_ps(src + i), _mm256_set1_ps(8388608.0f));
        const __m256 clamped =
            _mm256_max_ps(_mm256_set1_ps(-8388608.0f), _mm256_min_ps(_mm256_set1_ps(8388607.0f), a));
        return _mm256_cvttps_epi32(clamped);
    }
};

template <> struct To24Lanes<double>
{
    const double* src;
    __attribute__((target("avx2"))) static __m128i Four(__m256d a) noexcept
    {
        a = _mm256_mul_pd(a, _mm256_set1_pd(8388608.0));
        a = _mm256_max_pd(_mm256_set1_pd(-8388608.0), _mm256_min_pd(_mm256_set1_pd(8388607.0), a));
        return _mm256_cvttpd_epi32(a);
    }
    __attribute__((target("avx2"))) __m256i At(std::size_t i) const noexcept
    {
        return _mm256_inserti128_si256(_mm256_castsi128_si256(Four(_mm256_loadu_pd(src + i))),
                                       Four(_mm256_loadu_pd(src + i + 4)), 1);
    }
};

// Integers narrow by an arithmetic shift of the left-aligned value; the store keeps the low 24 bits.
template <> struct To24Lanes<int>
{
    const int* src;
    __attribute__((target("avx2"))) __m256i At(std::size_t i) const noexcept
    {
        return _mm256_srai_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i)), 8);
    }
};

template <> struct To24Lanes<short>
{
    const short* src;
    __attribute__((target("avx2"))) __m256i At(std::size_t i) const noexcept
    {
        return _mm256_slli_epi32(
            _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i))), 8);
    }
};

template <> struct To24Lanes<unsigned char>
{
    const unsigned char* src;
    __attribute__((target("avx2"))) __m256i At(std::size_t i) const noexcept
    {
        const __m256i v = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i)));
        return _mm256_slli_epi32(_mm256_xor_si256(v, _mm256_set1_epi32(0x80)), 16);
    }
};

template <NanRule, SampleType S>
requires requires(const S* src)
{
    To24Lanes<S>{src};
}
__attribute__((target("avx2"))) inline std::size_t
ConvertBodyAvx2(Sample24* __restrict dst, const S* __restrict src, std::size_t count) noexcept
{
    return Store24Loop(dst, count, To24Lanes<S>{src});
}

template <NanRule, SampleType D, SampleType S>
inline std::size_t ConvertBodyAvx2(D*, const S*, std::size_t) noexcept
{
    return 0;
}

// The conversion loop built for AVX2: the compiler vectorises the scalar rules 8 or 16 samples wide.
template <SampleType D, SampleType S, NanRule Nan>
__attribute__((target("avx2"))) void ConvertLoopAvx2(D* __restrict dst, const S* __restrict src,
                                                     std::size_t count) noexcept
{
    for (std::size_t i = ConvertBodyAvx2<Nan>(dst, src, count); i < count; ++i) {
        dst[i] = ConvertSample<D, S, Nan>(src[i]);
    }
}

#define QUILLON_DSP_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// The bodies use the zero-masking forms with every lane selected: g++ 12 warns about the undefined
// pass-through vector of the plain forms.
inline constexpr __mmask16 kAll16 = 0xFFFF;
inline constexpr __mmask64 kAll64 = ~0ull;

// Sixteen samples as 32-bit left-aligned fixed point, from 48 bytes (masked: nothing beyond is read).
QUILLON_DSP_AVX512 inline __m512i Load24x16(const Sample24* src) noexcept
{
    alignas(64) static constexpr unsigned char kSpread[64] = {
        0,  0,  1,  2,  0,  3,  4,  5,  0,  6,  7,  8,  0,  9,  10, 11, 0,  12, 13, 14, 0,  15,
        16, 17, 0,  18, 19, 20, 0,  21, 22, 23, 0,  24, 25, 26, 0,  27, 28, 29, 0,  30, 31, 32,
        0,  33, 34, 35, 0,  36, 37, 38, 0,  39, 40, 41, 0,  42, 43, 44, 0,  45, 46, 47};
    const __m512i bytes = _mm512_maskz_loadu_epi8(0xFFFFFFFFFFFFull, src);
    // the low byte of every lane is cleared
    return _mm512_maskz_permutexvar_epi8(0xEEEEEEEEEEEEEEEEull, _mm512_load_si512(kSpread), bytes);
}

// The low three bytes of sixteen 32-bit lanes as sixteen samples (48 bytes, masked).
QUILLON_DSP_AVX512 inline void Store24x16(Sample24* dst, __m512i v) noexcept
{
    alignas(64) static constexpr unsigned char kPack[64] = {
        0,  1,  2,  4,  5,  6,  8,  9,  10, 12, 13, 14, 16, 17, 18, 20, 21, 22, 24, 25, 26, 28,
        29, 30, 32, 33, 34, 36, 37, 38, 40, 41, 42, 44, 45, 46, 48, 49, 50, 52, 53, 54, 56, 57,
        58, 60, 61, 62, 0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0};
    _mm512_mask_storeu_epi8(dst, 0xFFFFFFFFFFFFull,
                            _mm512_maskz_permutexvar_epi8(kAll64, _mm512_load_si512(kPack), v));
}

template <NanRule, SampleType D, SampleType S>
inline std::size_t ConvertBodyAvx512(D*, const S*, std::size_t) noexcept
{
    return 0;
}

template <NanRule>
QUILLON_DSP_AVX512 inline std::size_t ConvertBodyAvx512(float* __restrict dst, const Sample24* __restrict src,
                                                        std::size_t count) noexcept
{
    const __m512 scale = _mm512_set1_ps(1.0f / 2147483648.0f);
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        _mm512_storeu_ps(dst + i, _mm512_mul_ps(_mm512_maskz_cvtepi32_ps(kAll16, Load24x16(src + i)), scale));
    }
    return i;
}

// The clamps and the NaN result as in To24Lanes<float>.
template <NanRule>
QUILLON_DSP_AVX512 inline std::size_t ConvertBodyAvx512(Sample24* __restrict dst, const float* __restrict src,
                                                        std::size_t count) noexcept
{
    const __m512 scale = _mm512_set1_ps(8388608.0f);
    const __m512 hi = _mm512_set1_ps(8388607.0f);
    const __m512 lo = _mm512_set1_ps(-8388608.0f);
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m512 a = _mm512_mul_ps(_mm512_loadu_ps(src + i), scale);
        const __m512 clamped = _mm512_maskz_max_ps(kAll16, lo, _mm512_maskz_min_ps(kAll16, hi, a));
        Store24x16(dst + i, _mm512_maskz_cvttps_epi32(kAll16, clamped));
    }
    return i;
}

template <NanRule>
QUILLON_DSP_AVX512 inline std::size_t ConvertBodyAvx512(int* __restrict dst, const Sample24* __restrict src,
                                                        std::size_t count) noexcept
{
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        _mm512_storeu_si512(dst + i, Load24x16(src + i));
    }
    return i;
}

template <NanRule>
QUILLON_DSP_AVX512 inline std::size_t ConvertBodyAvx512(Sample24* __restrict dst, const int* __restrict src,
                                                        std::size_t count) noexcept
{
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        Store24x16(dst + i, _mm512_maskz_srai_epi32(kAll16, _mm512_loadu_si512(src + i), 8));
    }
    return i;
}

template <SampleType D, SampleType S>
inline constexpr bool
    kHasAvx512Body = (std::same_as<D, Sample24> && (std::same_as<S, float> || std::same_as<S, int>)) ||
                     (std::same_as<S, Sample24> && (std::same_as<D, float> || std::same_as<D, int>));

// The AVX-512 bodies, then the AVX2 loop for the rest.
template <SampleType D, SampleType S, NanRule Nan>
void ConvertLoopAvx512(D* __restrict dst, const S* __restrict src, std::size_t count) noexcept
{
    const std::size_t done = ConvertBodyAvx512<Nan>(dst, src, count);
    ConvertLoopAvx2<D, S, Nan>(dst + done, src + done, count - done);
}
#endif

// Pairs without a hand-written body leave everything to the compiler's vectoriser.
template <NanRule, SampleType D, SampleType S>
inline std::size_t ConvertBody(D*, const S*, std::size_t) noexcept
{
    return 0;
}

template <SampleType D, SampleType S, NanRule Nan>
void ConvertRun(D* __restrict dst, const S* __restrict src, std::size_t count) noexcept
{
    if constexpr (std::same_as<D, S>) {
        if (count != 0) {
            std::memcpy(dst, src, count * sizeof(D));
        }
    } else {
#if defined(QUILLON_DSP_AVX2)
        if constexpr (kHasAvx512Body<D, S>) {
            if (count >= 16 && HasAvx512Vbmi()) {
                ConvertLoopAvx512<D, S, Nan>(dst, src, count);
                return;
            }
        }
        if (count >= 16 && HasAvx2()) {
            ConvertLoopAvx2<D, S, Nan>(dst, src, count);
            return;
        }
#endif
        for (std::size_t i = ConvertBody<Nan>(dst, src, count); i < count; ++i) {
            dst[i] = ConvertSample<D, S, Nan>(src[i]);
        }
    }
}

template <SampleType D, SampleType S, NanRule Nan>
void ConvertRunOnPath(Simd path, D* __restrict dst, const S* __restrict src, std::size_t count) noexcept
{
#if defined(QUILLON_DSP_AVX2)
    if (path == Simd::Avx512) {
        ConvertLoopAvx512<D, S, Nan>(dst, src, count);
        return;
    }
    if (path == Simd::Avx2) {
        ConvertLoopAvx2<D, S, Nan>(dst, src, count);
        return;
    }
#endif
    (void)path;
    for (std::size_t i = ConvertBody<Nan>(dst, src, count); i < count; ++i) {
        dst[i] = ConvertSample<D, S, Nan>(src[i]);
    }
}

// Frames per tile of the layout loops: keeps the part of the interleaved side that one tile touches
// in the L1 cache whatever the channel count, so every byte of a large buffer is fetched once.
inline std::size_t TileFrames(std::size_t channels) noexcept
{
    return std::max<std::size_t>(32, 4096 / channels);
}

#define QUILLON_DSP_INLINE [[gnu::always_inline]] inline

// The same-type transpositions. Frame by frame with the channel count known at compile time, the
// vectoriser loads several frames at once and sorts their samples into plane vectors. The planes never
// overlap (each destination sample is written once), which the compiler cannot see for a run-time plane
// stride.
template <std::size_t CH, SampleType T>
QUILLON_DSP_INLINE void DeinterleaveFixed(T* __restrict dst, std::size_t planeStride, const T* __restrict src,
                                          std::size_t srcStride, std::size_t frames) noexcept
{
#pragma GCC ivdep
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t c = 0; c < CH; ++c) {
            dst[c * planeStride + f] = src[f * srcStride + c];
        }
    }
}

template <SampleType T>
QUILLON_DSP_INLINE void DeinterleaveBody(T* __restrict dst, std::size_t planeStride, const T* __restrict src,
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
            T* __restrict d = dst + c * planeStride + f0;
            const T* __restrict s = src + f0 * srcChannels + c;
            for (std::size_t f = 0; f < nf; ++f) {
                d[f] = s[f * srcChannels];
            }
        }
    }
}

// Frame by frame with CH channels known at compile time: the stores of a frame form one vector group.
template <std::size_t CH, SampleType T>
QUILLON_DSP_INLINE void InterleaveFixed(T* __restrict dst, std::size_t dstStride, const T* __restrict src,
                                        std::size_t planeStride, std::size_t frames) noexcept
{
#pragma GCC ivdep
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t c = 0; c < CH; ++c) {
            dst[f * dstStride + c] = src[c * planeStride + f];
        }
    }
}

template <SampleType T>
QUILLON_DSP_INLINE void InterleaveBody(T* __restrict dst, std::size_t dstChannels, const T* __restrict src,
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
            T* __restrict d = dst + f0 * dstChannels + c;
            const T* __restrict s = src + c * planeStride + f0;
            for (std::size_t f = 0; f < nf; ++f) {
                d[f * dstChannels] = s[f];
            }
        }
    }
}

#if defined(QUILLON_DSP_AVX2)
// Four samples of row i and of row i + 4 as the two lanes of one vector.
__attribute__((target("avx2"))) inline __m256 RowPair(const float* lo, const float* hi) noexcept
{
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(lo)), _mm_loadu_ps(hi), 1);
}

// Half of an 8 x 8 tile: rows 0-3 (with rows 4-7 in the upper lanes) transposed per lane into
// columns 0-3 of the tile, stored at o0 .. o3.
__attribute__((target("avx2"))) inline void Transpose4x4Lanes(__m256 r0, __m256 r1, __m256 r2, __m256 r3,
                                                              float* o0, float* o1, float* o2,
                                                              float* o3) noexcept
{
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
    const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
    _mm256_storeu_ps(o0, _mm256_shuffle_ps(t0, t2, 0x44));
    _mm256_storeu_ps(o1, _mm256_shuffle_ps(t0, t2, 0xEE));
    _mm256_storeu_ps(o2, _mm256_shuffle_ps(t1, t3, 0x44));
    _mm256_storeu_ps(o3, _mm256_shuffle_ps(t1, t3, 0xEE));
}

// 32-bit samples transpose in 8 x 8 tiles held in registers: dst[j * dstStride + r] = src[r * srcStride + j]
// for r, j < 8. The rows go in as 128-bit halves, so that two 4 x 4 transpositions per lane finish it.
__attribute__((target("avx2"))) inline void Transpose8x8(float* __restrict dst, std::size_t dstStride,
                                                         const float* __restrict src,
                                                         std::size_t srcStride) noexcept
{
    for (std::size_t half = 0; half < 8; half += 4) {
        const float* s = src + half;
        float* d = dst + half * dstStride;
        Transpose4x4Lanes(RowPair(s, s + 4 * srcStride), RowPair(s + srcStride, s + 5 * srcStride),
                          RowPair(s + 2 * srcStride, s + 6 * srcStride),
                          RowPair(s + 3 * srcStride, s + 7 * srcStride), d, d + dstStride, d + 2 * dstStride,
                          d + 3 * dstStride);
    }
}

// The same tile with the planar side given as eight pointers (a caller's per-channel runs, each at
// the tile's first frame): frames (at frames + f * stride) to runs, or runs to frames.
__attribute__((target("avx2"))) inline void Transpose8x8ToRuns(float* const* runs, const float* frames,
                                                               std::size_t stride) noexcept
{
    for (std::size_t half = 0; half < 8; half += 4) {
        const float* s = frames + half;
        Transpose4x4Lanes(RowPair(s, s + 4 * stride), RowPair(s + stride, s + 5 * stride),
                          RowPair(s + 2 * stride, s + 6 * stride), RowPair(s + 3 * stride, s + 7 * stride),
                          runs[half], runs[half + 1], runs[half + 2], runs[half + 3]);
    }
}

__attribute__((target("avx2"))) inline void Transpose8x8FromRuns(float* frames, std::size_t stride,
                                                                 const float* const* runs) noexcept
{
    for (std::size_t half = 0; half < 8; half += 4) {
        float* d = frames + half * stride;
        Transpose4x4Lanes(RowPair(runs[0] + half, runs[4] + half), RowPair(runs[1] + half, runs[5] + half),
                          RowPair(runs[2] + half, runs[6] + half), RowPair(runs[3] + half, runs[7] + half), d,
                          d + stride, d + 2 * stride, d + 3 * stride);
    }
}

// dst[j * dstStride + r] = src[r * srcStride + j] for r < rows, j < cols, 32-bit samples (moved as
// float bit patterns, never as values). Whole tiles in registers, the edges one by one; the longer
// side runs in the outer loop so that the buffer laid out along it is walked in order.
template <SampleType T>
__attribute__((target("avx2"))) void Transpose32Avx2(T* __restrict dst, std::size_t dstStride,
                                                     const T* __restrict src, std::size_t srcStride,
                                                     std::size_t rows, std::size_t cols) noexcept
{
    static_assert(sizeof(T) == sizeof(float));
    auto* d = reinterpret_cast<float*>(dst);
    const auto* s = reinterpret_cast<const float*>(src);
    const std::size_t rowTiles = rows & ~std::size_t{7};
    const std::size_t colTiles = cols & ~std::size_t{7};
    if (rows >= cols) {
        for (std::size_t r = 0; r < rowTiles; r += 8) {
            for (std::size_t j = 0; j < colTiles; j += 8) {
                Transpose8x8(d + j * dstStride + r, dstStride, s + r * srcStride + j, srcStride);
            }
        }
    } else {
        for (std::size_t j = 0; j < colTiles; j += 8) {
            for (std::size_t r = 0; r < rowTiles; r += 8) {
                Transpose8x8(d + j * dstStride + r, dstStride, s + r * srcStride + j, srcStride);
            }
        }
    }
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t j = r < rowTiles ? colTiles : 0; j < cols; ++j) {
            dst[j * dstStride + r] = src[r * srcStride + j];
        }
    }
}

// Eight neighbouring channels of interleaved frames and eight runs, 32-bit samples, in whole tiles
// and the last frames one by one: runs[c][offset + f] = src[f * stride + c] for c < 8, f < frames.
template <SampleType T>
__attribute__((target("avx2"))) void FramesToRunsAvx2(T* const* runs, std::size_t offset, const T* src,
                                                      std::size_t stride, std::size_t frames) noexcept
{
    static_assert(sizeof(T) == sizeof(float));
    float* tile[8];
    for (std::size_t c = 0; c < 8; ++c) {
        tile[c] = reinterpret_cast<float*>(runs[c] + offset);
    }
    const auto* s = reinterpret_cast<const float*>(src);
    std::size_t f = 0;
    for (; f + 8 <= frames; f += 8) {
        Transpose8x8ToRuns(tile, s + f * stride, stride);
        for (float*& run : tile) {
            run += 8;
        }
    }
    for (; f < frames; ++f) {
        for (std::size_t c = 0; c < 8; ++c) {
            runs[c][offset + f] = src[f * stride + c];
        }
    }
}

// dst[f * stride + c] = runs[c][offset + f] for c < 8, f < frames.
template <SampleType T>
__attribute__((target("avx2"))) void RunsToFramesAvx2(T* dst, std::size_t stride, const T* const* runs,
                                                      std::size_t offset, std::size_t frames) noexcept
{
    static_assert(sizeof(T) == sizeof(float));
    const float* tile[8];
    for (std::size_t c = 0; c < 8; ++c) {
        tile[c] = reinterpret_cast<const float*>(runs[c] + offset);
    }
    auto* d = reinterpret_cast<float*>(dst);
    std::size_t f = 0;
    for (; f + 8 <= frames; f += 8) {
        Transpose8x8FromRuns(d + f * stride, stride, tile);
        for (const float*& run : tile) {
            run += 8;
        }
    }
    for (; f < frames; ++f) {
        for (std::size_t c = 0; c < 8; ++c) {
            dst[f * stride + c] = runs[c][offset + f];
        }
    }
}

template <SampleType T>
__attribute__((target("avx2"))) void DeinterleaveAvx2(T* __restrict dst, std::size_t planeStride,
                                                      const T* __restrict src, std::size_t srcChannels,
                                                      std::size_t channels, std::size_t frames) noexcept
{
    if constexpr (sizeof(T) == 4) {
        if (channels >= 8) {
            Transpose32Avx2(dst, planeStride, src, srcChannels, frames, channels);
            return;
        }
    }
    DeinterleaveBody(dst, planeStride, src, srcChannels, channels, frames);
}

template <SampleType T>
__attribute__((target("avx2"))) void InterleaveAvx2(T* __restrict dst, std::size_t dstChannels,
                                                    const T* __restrict src, std::size_t planeStride,
                                                    std::size_t channels, std::size_t frames) noexcept
{
    if constexpr (sizeof(T) == 4) {
        if (channels >= 8) {
            Transpose32Avx2(dst, dstChannels, src, planeStride, channels, frames);
            return;
        }
    }
    InterleaveBody(dst, dstChannels, src, planeStride, channels, frames);
}

// 16-bit frames of 2, 4 or 8 channels and float runs, converted in registers: each channel's eight
// samples are converted as one vector and the 16-bit values are interleaved (or de-interleaved) with
// unpacks inside the two 128-bit lanes, frames 0-3 in the low lane and 4-7 in the high one, so that
// neither side goes through a scratch block.

// Eight floats as eight 32-bit lanes that the saturating pack to 16 bits turns into the scalar
// results: only the top needs a clamp (everything below -32768, and NaN under the contiguous rule,
// truncates to a value the pack saturates to -32768); the strided rule clears NaN to zero first.
template <NanRule Nan> __attribute__((target("avx2"))) inline __m256i ShortLanes(const float* src) noexcept
{
    __m256 a = _mm256_mul_ps(_mm256_loadu_ps(src), _mm256_set1_ps(32768.0f));
    if constexpr (Nan == NanRule::Strided) {
        a = _mm256_and_ps(a, _mm256_cmp_ps(a, a, _CMP_ORD_Q));
    }
    // MINPS returns its second operand for NaN, which keeps a NaN for the truncation
    return _mm256_cvttps_epi32(_mm256_min_ps(_mm256_set1_ps(32767.0f), a));
}

// Eight samples left-aligned in 32-bit lanes (the 16-bit value times 65536) as floats: exact, and
// scaled by a power of two exactly as the scalar conversion scales the short.
__attribute__((target("avx2"))) inline void StoreFloatsFromHigh16(float* dst, __m256i v) noexcept
{
    _mm256_storeu_ps(dst, _mm256_mul_ps(_mm256_cvtepi32_ps(v), _mm256_set1_ps(1.0f / 2147483648.0f)));
}

// Two 128-bit halves from memory as one vector.
__attribute__((target("avx2"))) inline __m256i LoadHalves(const short* lo, const short* hi) noexcept
{
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
}

// dst[f * stride + c] = runs[c][f] converted for first <= f < first + frames, eight frames at a time;
// returns the frames done. The stride is CH but for 8-channel groups of wider frames.
template <std::size_t CH, NanRule Nan>
__attribute__((target("avx2"))) std::size_t
FloatRunsToShortFramesAvx2(short* __restrict dst, std::size_t stride, const float* const* runs,
                           std::size_t first, std::size_t frames) noexcept
{
    std::size_t f = first;
    for (; f + 8 <= first + frames; f += 8) {
        short* d = dst + f * stride;
        if constexpr (CH == 2) {
            // per lane: four samples of channel 0, then four of channel 1, paired by one byte shuffle
            const __m256i p = _mm256_packs_epi32(ShortLanes<Nan>(runs[0] + f), ShortLanes<Nan>(runs[1] + f));
            const __m256i order = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,  //
                                                   0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_shuffle_epi8(p, order));
        } else if constexpr (CH == 4) {
            const __m256i a = _mm256_packs_epi32(ShortLanes<Nan>(runs[0] + f), ShortLanes<Nan>(runs[2] + f));
            const __m256i b = _mm256_packs_epi32(ShortLanes<Nan>(runs[1] + f), ShortLanes<Nan>(runs[3] + f));
            const __m256i lo = _mm256_unpacklo_epi16(a, b), hi = _mm256_unpackhi_epi16(a, b);
            const __m256i x = _mm256_unpacklo_epi32(lo, hi);  // frames 0, 1 | 4, 5
            const __m256i y = _mm256_unpackhi_epi32(lo, hi);  // frames 2, 3 | 6, 7
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_permute2x128_si256(x, y, 0x20));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 16), _mm256_permute2x128_si256(x, y, 0x31));
        } else {
            static_assert(CH == 8);
            __m256i r[4];
            for (std::size_t i = 0; i < 4; ++i) {
                r[i] = _mm256_packs_epi32(ShortLanes<Nan>(runs[i] + f), ShortLanes<Nan>(runs[i + 4] + f));
            }
            const __m256i p01l = _mm256_unpacklo_epi16(r[0], r[1]), p01h = _mm256_unpackhi_epi16(r[0], r[1]);
            const __m256i p23l = _mm256_unpacklo_epi16(r[2], r[3]), p23h = _mm256_unpackhi_epi16(r[2], r[3]);
            const __m256i q0 = _mm256_unpacklo_epi32(p01l, p23l), q1 = _mm256_unpackhi_epi32(p01l, p23l);
            const __m256i q2 = _mm256_unpacklo_epi32(p01h, p23h), q3 = _mm256_unpackhi_epi32(p01h, p23h);
            const __m256i f0 = _mm256_unpacklo_epi64(q0, q2),
                          f1 = _mm256_unpackhi_epi64(q0, q2);  // 0, 1 | 4, 5
            const __m256i f2 = _mm256_unpacklo_epi64(q1, q3),
                          f3 = _mm256_unpackhi_epi64(q1, q3);  // 2, 3 | 6, 7
            if (stride == 8) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_permute2x128_si256(f0, f1, 0x20));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 16),
                                    _mm256_permute2x128_si256(f2, f3, 0x20));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 32),
                                    _mm256_permute2x128_si256(f0, f1, 0x31));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 48),
                                    _mm256_permute2x128_si256(f2, f3, 0x31));
            } else {
                // frame k in the low lane of f<k>, frame k + 4 in its high lane
                const __m256i byFrame[4] = {f0, f1, f2, f3};
                for (std::size_t k = 0; k < 4; ++k) {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k * stride),
                                     _mm256_castsi256_si128(byFrame[k]));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + (k + 4) * stride),
                                     _mm256_extracti128_si256(byFrame[k], 1));
                }
            }
        }
    }
    return f - first;
}

// runs[c][f] = src[f * stride + c] converted for first <= f < first + frames, eight frames at a time;
// returns the frames done. The stride is CH but for 8-channel groups of wider frames.
template <std::size_t CH>
__attribute__((target("avx2"))) std::size_t
ShortFramesToFloatRunsAvx2(float* const* runs, std::size_t first, const short* __restrict src,
                           std::size_t stride, std::size_t frames) noexcept
{
    const __m256i zero = _mm256_setzero_si256();
    // per lane two channels of four samples each ([first, second] frames 0-3 | frames 4-7): both
    // left-aligned in 32-bit lanes and stored
    const auto store = [&](__m256i pair, std::size_t c, std::size_t f) __attribute__((target("avx2")))
    {
        StoreFloatsFromHigh16(runs[c] + f, _mm256_unpacklo_epi16(zero, pair));
        StoreFloatsFromHigh16(runs[c + 1] + f, _mm256_unpackhi_epi16(zero, pair));
    };
    std::size_t f = first;
    for (; f + 8 <= first + frames; f += 8) {
        const short* s = src + f * stride;
        if constexpr (CH == 2) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
            StoreFloatsFromHigh16(runs[0] + f, _mm256_slli_epi32(v, 16));
            StoreFloatsFromHigh16(runs[1] + f, _mm256_and_si256(v, _mm256_set1_epi32(-65536)));
        } else if constexpr (CH == 4) {
            const __m256i x = LoadHalves(s, s + 16);      // frames 0, 1 | 4, 5
            const __m256i y = LoadHalves(s + 8, s + 24);  // frames 2, 3 | 6, 7
            const __m256i u = _mm256_unpacklo_epi16(x, y), w = _mm256_unpackhi_epi16(x, y);
            store(_mm256_unpacklo_epi16(u, w), 0, f);
            store(_mm256_unpackhi_epi16(u, w), 2, f);
        } else {
            static_assert(CH == 8);
            // frame k in the low lane, frame k + 4 in the high one
            __m256i r[4];
            for (std::size_t k = 0; k < 4; ++k) {
                r[k] = LoadHalves(s + stride * k, s + stride * (k + 4));
            }
            const __m256i t0 = _mm256_unpacklo_epi16(r[0], r[1]), t1 = _mm256_unpackhi_epi16(r[0], r[1]);
            const __m256i t2 = _mm256_unpacklo_epi16(r[2], r[3]), t3 = _mm256_unpackhi_epi16(r[2], r[3]);
            store(_mm256_unpacklo_epi32(t0, t2), 0, f);
            store(_mm256_unpackhi_epi32(t0, t2), 2, f);
            store(_mm256_unpacklo_epi32(t1, t3), 4, f);
            store(_mm256_unpackhi_epi32(t1, t3), 6, f);
        }
    }
    return f - first;
}

// The same for int, float and packed 24-bit samples: each channel's eight samples are converted as one
// vector of 32-bit lanes and moved through unpacks and shuffles as float bit patterns.

// Eight samples of S as 32-bit lanes that hold them converted to D (the bodies of ConvertBodyAvx2; a
// 24-bit destination takes its values in the low 24 bits), and eight such lanes stored as D. Loads and
// stores touch the eight samples' bytes only.
template <SampleType D, SampleType S> struct Lanes32;

// Sources of 32-bit samples also load as two halves of four samples.
template <class Derived, SampleType S> struct Lanes32From32
{
    __attribute__((target("avx2"))) static __m256 In(const S* p) noexcept
    {
        return Derived::Convert(_mm256_loadu_ps(reinterpret_cast<const float*>(p)));
    }
    __attribute__((target("avx2"))) static __m256 InHalves(const S* lo, const S* hi) noexcept
    {
        return Derived::Convert(
            _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(reinterpret_cast<const float*>(lo))),
                                 _mm_loadu_ps(reinterpret_cast<const float*>(hi)), 1));
    }
};

__attribute__((target("avx2"))) inline void Out32(void* p, __m256 v) noexcept
{
    _mm256_storeu_ps(static_cast<float*>(p), v);
}

__attribute__((target("avx2"))) inline void Out24(Sample24* p, __m256 v) noexcept
{
    Store24(p, _mm256_castps_si256(v));
}

// Eight 24-bit samples in two overlapping 16-byte stores that also write the 4 bytes after them: for
// runs of stores in rising order whose last spill lands on samples written afterwards.
__attribute__((target("avx2"))) inline void Out24Spilling(Sample24* p, __m256 v) noexcept
{
    const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                          0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i packed = _mm256_shuffle_epi8(_mm256_castps_si256(v), pack);
    auto* b = reinterpret_cast<unsigned char*>(p);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b), _mm256_castsi256_si128(packed));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b + 12), _mm256_extracti128_si256(packed, 1));
}

// The stores of a kernel: exact, or spilling where the destination is packed 24-bit.
template <bool Spill, class L, SampleType D>
__attribute__((target("avx2"))) inline void OutLanes(D* p, __m256 v) noexcept
{
    if constexpr (Spill && std::same_as<D, Sample24>) {
        Out24Spilling(p, v);
    } else {
        L::Out(p, v);
    }
}

template <> struct Lanes32<int, float> : Lanes32From32<Lanes32<int, float>, float>
{
    __attribute__((target("avx2"))) static __m256 Convert(__m256 v) noexcept
    {
        const __m256 scale = _mm256_set1_ps(2147483648.0f);
        const __m256 a = _mm256_mul_ps(v, scale);
        const __m256i over = _mm256_castps_si256(_mm256_cmp_ps(a, scale, _CMP_GE_OQ));
        return _mm256_castsi256_ps(_mm256_xor_si256(_mm256_cvttps_epi32(a), over));
    }
    __attribute__((target("avx2"))) static void Out(int* p, __m256 v) noexcept { Out32(p, v); }
};

template <> struct Lanes32<float, int> : Lanes32From32<Lanes32<float, int>, int>
{
    __attribute__((target("avx2"))) static __m256 Convert(__m256 v) noexcept
    {
        return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_castps_si256(v)),
                             _mm256_set1_ps(1.0f / 2147483648.0f));
    }
    __attribute__((target("avx2"))) static void Out(float* p, __m256 v) noexcept { Out32(p, v); }
};

template <> struct Lanes32<Sample24, float> : Lanes32From32<Lanes32<Sample24, float>, float>
{
    // clamped in float and truncated; NaN gives 0x80000000, whose low 24 bits are 0
    __attribute__((target("avx2"))) static __m256 Convert(__m256 v) noexcept
    {
        const __m256 a = _mm256_mul_ps(v, _mm256_set1_ps(8388608.0f));
        const __m256 clamped =
            _mm256_max_ps(_mm256_set1_ps(-8388608.0f), _mm256_min_ps(_mm256_set1_ps(8388607.0f), a));
        return _mm256_castsi256_ps(_mm256_cvttps_epi32(clamped));
    }
    __attribute__((target("avx2"))) static void Out(Sample24* p, __m256 v) noexcept { Out24(p, v); }
};

template <> struct Lanes32<Sample24, int> : Lanes32From32<Lanes32<Sample24, int>, int>
{
    __attribute__((target("avx2"))) static __m256 Convert(__m256 v) noexcept
    {
        return _mm256_castsi256_ps(_mm256_srai_epi32(_mm256_castps_si256(v), 8));
    }
    __attribute__((target("avx2"))) static void Out(Sample24* p, __m256 v) noexcept { Out24(p, v); }
};

template <> struct Lanes32<float, Sample24>
{
    __attribute__((target("avx2"))) static __m256 In(const Sample24* p) noexcept
    {
        return _mm256_mul_ps(_mm256_cvtepi32_ps(Load24(p)), _mm256_set1_ps(1.0f / 2147483648.0f));
    }
    __attribute__((target("avx2"))) static void Out(float* p, __m256 v) noexcept { Out32(p, v); }
};

template <> struct Lanes32<int, Sample24>
{
    __attribute__((target("avx2"))) static __m256 In(const Sample24* p) noexcept
    {
        return _mm256_castsi256_ps(Load24(p));
    }
    __attribute__((target("avx2"))) static void Out(int* p, __m256 v) noexcept { Out32(p, v); }
};

// Four rows of eight lanes transposed per 128-bit lane: out[k] holds column k of rows 0-3 in the low
// lane and column k + 4 in the high one.
__attribute__((target("avx2"))) inline void Transpose4x4PerLane(__m256* r) noexcept
{
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    r[0] = _mm256_shuffle_ps(t0, t2, 0x44);
    r[1] = _mm256_shuffle_ps(t0, t2, 0xEE);
    r[2] = _mm256_shuffle_ps(t1, t3, 0x44);
    r[3] = _mm256_shuffle_ps(t1, t3, 0xEE);
}

// dst[f * stride + c] = runs[c][f] converted for first <= f < first + frames, eight frames at a time;
// returns the frames done. The stride is CH but for 8-channel groups of wider frames. Spill: the
// stores of a frame may write the 4 bytes after it (see Out24Spilling).
template <std::size_t CH, bool Spill, SampleType D, SampleType S>
__attribute__((target("avx2"))) std::size_t RunsToFrames32Avx2(D* __restrict dst, std::size_t stride,
                                                               const S* const* runs, std::size_t first,
                                                               std::size_t frames) noexcept
{
    using L = Lanes32<D, S>;
    std::size_t f = first;
    for (; f + 8 <= first + frames; f += 8) {
        D* d = dst + f * stride;
        __m256 r[CH];
#pragma GCC unroll 8
        for (std::size_t c = 0; c < CH; ++c) {
            r[c] = L::In(runs[c] + f);
        }
        if constexpr (CH == 2) {
            const __m256 lo = _mm256_unpacklo_ps(r[0], r[1]);  // frames 0, 1 | 4, 5
            const __m256 hi = _mm256_unpackhi_ps(r[0], r[1]);  // frames 2, 3 | 6, 7
            OutLanes<Spill, L>(d, _mm256_permute2f128_ps(lo, hi, 0x20));
            OutLanes<Spill, L>(d + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
        } else if constexpr (CH == 4) {
            Transpose4x4PerLane(r);  // r[k]: frame k | frame k + 4
            OutLanes<Spill, L>(d, _mm256_permute2f128_ps(r[0], r[1], 0x20));
            OutLanes<Spill, L>(d + 8, _mm256_permute2f128_ps(r[2], r[3], 0x20));
            OutLanes<Spill, L>(d + 16, _mm256_permute2f128_ps(r[0], r[1], 0x31));
            OutLanes<Spill, L>(d + 24, _mm256_permute2f128_ps(r[2], r[3], 0x31));
        } else {
            static_assert(CH == 8);
            // r[k] and r[k + 4]: channels 0-3 and 4-7 of frame k | frame k + 4
            Transpose4x4PerLane(r);
            Transpose4x4PerLane(r + 4);
            __m256 frame[8];
#pragma GCC unroll 8
            for (std::size_t k = 0; k < 4; ++k) {
                frame[k] = _mm256_permute2f128_ps(r[k], r[k + 4], 0x20);
                frame[k + 4] = _mm256_permute2f128_ps(r[k], r[k + 4], 0x31);
            }
            // in rising order, for the spilling stores
#pragma GCC unroll 8
            for (std::size_t k = 0; k < 8; ++k) {
                OutLanes<Spill, L>(d + k * stride, frame[k]);
            }
        }
    }
    return f - first;
}

// runs[c][f] = src[f * stride + c] converted for first <= f < first + frames, eight frames at a time;
// returns the frames done. The stride is CH but for 8-channel groups of wider frames.
template <std::size_t CH, SampleType D, SampleType S>
__attribute__((target("avx2"))) std::size_t FramesToRuns32Avx2(D* const* runs, std::size_t first,
                                                               const S* __restrict src, std::size_t stride,
                                                               std::size_t frames) noexcept
{
    using L = Lanes32<D, S>;
    std::size_t f = first;
    for (; f + 8 <= first + frames; f += 8) {
        const S* s = src + f * stride;
        __m256 r[CH];
        if constexpr (CH == 2) {
            const __m256 x = L::In(s), y = L::In(s + 8);
            const __m256 lo = _mm256_permute2f128_ps(x, y, 0x20);  // frames 0, 1 | 4, 5
            const __m256 hi = _mm256_permute2f128_ps(x, y, 0x31);  // frames 2, 3 | 6, 7
            r[0] = _mm256_shuffle_ps(lo, hi, 0x88);
            r[1] = _mm256_shuffle_ps(lo, hi, 0xDD);
        } else {
            static_assert(CH == 4 || CH == 8);
            if constexpr (sizeof(S) == 4) {
// frame k in the low lane, frame k + 4 in the high one, straight from memory
#pragma GCC unroll 8
                for (std::size_t g = 0; g < CH; g += 4) {
#pragma GCC unroll 8
                    for (std::size_t k = 0; k < 4; ++k) {
                        r[g + k] = L::InHalves(s + k * stride + g, s + (k + 4) * stride + g);
                    }
                }
            } else if constexpr (CH == 4) {
                // whole vectors of two frames each, paired as frame k | frame k + 4
                const __m256 v0 = L::In(s), v1 = L::In(s + 8), v2 = L::In(s + 16), v3 = L::In(s + 24);
                r[0] = _mm256_permute2f128_ps(v0, v2, 0x20);
                r[1] = _mm256_permute2f128_ps(v0, v2, 0x31);
                r[2] = _mm256_permute2f128_ps(v1, v3, 0x20);
                r[3] = _mm256_permute2f128_ps(v1, v3, 0x31);
            } else {
// whole frames, paired as frame k | frame k + 4 for channels 0-3 and 4-7
#pragma GCC unroll 8
                for (std::size_t k = 0; k < 4; ++k) {
                    const __m256 a = L::In(s + k * stride), b = L::In(s + (k + 4) * stride);
                    r[k] = _mm256_permute2f128_ps(a, b, 0x20);
                    r[k + 4] = _mm256_permute2f128_ps(a, b, 0x31);
                }
            }
#pragma GCC unroll 8
            for (std::size_t g = 0; g < CH; g += 4) {
                Transpose4x4PerLane(r + g);
            }
        }
#pragma GCC unroll 8
        for (std::size_t c = 0; c < CH; ++c) {
            L::Out(runs[c] + f, r[c]);
        }
    }
    return f - first;
}
#endif

// Frames per pass over the 8-channel groups of wide frames: the frames they write together stay in the
// L1 cache.
inline constexpr std::size_t kGroupTileFrames = 64;

#if defined(QUILLON_DSP_AVX2)
template <std::size_t CH, SampleType D, SampleType S, NanRule Nan, bool Spill = false>
std::size_t RunsToFramesAvx2(D* dst, std::size_t stride, const S* const* runs, std::size_t first,
                             std::size_t frames) noexcept
{
    if constexpr (std::same_as<D, short>) {
        return FloatRunsToShortFramesAvx2<CH, Nan>(dst, stride, runs, first, frames);
    } else {
        return RunsToFrames32Avx2 < CH, Spill && std::same_as < D,
               Sample24 >> (dst, stride, runs, first, frames);
    }
}

// Whole frames of CH channels (2, 4 or 8): spilling stores but where the last block ends the
// destination.
template <std::size_t CH, SampleType D, SampleType S, NanRule Nan>
std::size_t RunsToWholeFramesAvx2(D* dst, const S* const* runs, std::size_t frames) noexcept
{
    const std::size_t done = frames - frames % 8;
    const std::size_t spilling = done == frames ? done - 8 : done;
    RunsToFramesAvx2<CH, D, S, Nan, true>(dst, CH, runs, 0, spilling);
    RunsToFramesAvx2<CH, D, S, Nan>(dst, CH, runs, spilling, done - spilling);
    return done;
}

template <std::size_t CH, SampleType D, SampleType S>
std::size_t FramesToRunsAvx2(D* const* runs, std::size_t first, const S* src, std::size_t stride,
                             std::size_t frames) noexcept
{
    if constexpr (std::same_as<S, short>) {
        return ShortFramesToFloatRunsAvx2<CH>(runs, first, src, stride, frames);
    } else {
        return FramesToRuns32Avx2<CH>(runs, first, src, stride, frames);
    }
}
#endif

// The one-pass layout kernels with 512-bit vectors (AVX-512 VBMI), sixteen frames of CH channels (2, 4,
// 8 or 16) per step. Each run's sixteen samples are converted as one vector of 32-bit lanes as in
// Lanes32, and the vectors are interleaved by a tree of two-source permutes, each level doubling the
// channels that sit together; the last level narrows to the destination type on the way (a byte
// permute that also packs 24-bit samples, a saturating narrowing for 16-bit ones), so that every store
// writes sixteen consecutive samples of the destination.
inline bool Avx512Channels(std::size_t channels) noexcept
{
    return channels == 2 || channels == 4 || channels == 8 || channels == 16 || channels == 32;
}

#if defined(QUILLON_DSP_AVX2)
// The permute of the level that joins groups of G channels (vector a: channels 0 .. G-1, vector b: G ..
// 2G-1, both over the same 16/G frames) into groups of 2G: half H of the result holds the first or the
// second half of those frames. Entries 0-15 pick from a, 16-31 from b.
template <std::size_t G, std::size_t H> struct ZipIndex
{
    static constexpr auto Dwords() noexcept
    {
        struct
        {
            alignas(64) int v[16];
        } idx{};
        for (std::size_t i = 0; i < 16; ++i) {
            const std::size_t frame = i / (2 * G) + H * (8 / G), ch = i % (2 * G);
            idx.v[i] = static_cast<int>(ch < G ? frame * G + ch : 16 + frame * G + ch - G);
        }
        return idx;
    }
    // The same as a byte permute that packs the low three bytes of the sixteen results into bytes 0-47.
    static constexpr auto Packed24() noexcept
    {
        struct
        {
            alignas(64) unsigned char v[64];
        } idx{};
        const auto dwords = Dwords();
        for (std::size_t j = 0; j < 48; ++j) {
            const int e = dwords.v[j / 3];
            idx.v[j] =
                static_cast<unsigned char>((e % 16) * 4 + static_cast<int>(j % 3) + (e >= 16 ? 64 : 0));
        }
        return idx;
    }
    static constexpr auto kDwords = Dwords();
    static constexpr auto kPacked24 = Packed24();
};

// Sixteen samples of S as 32-bit lanes that hold them converted to D (a 24-bit destination takes its
// values in the low 24 bits, a 16-bit one values that the saturating narrowing turns into the scalar
// results): the rules of Lanes32 and ShortLanes.
template <SampleType D, SampleType S, NanRule Nan> struct Lanes512;

template <NanRule Nan> struct Lanes512<short, float, Nan>
{
    QUILLON_DSP_AVX512 static __m512i In(const float* p) noexcept
    {
        const __m512 a = _mm512_mul_ps(_mm512_loadu_ps(p), _mm512_set1_ps(32768.0f));
        // MINPS returns its second operand for NaN, which keeps a NaN for the truncation; the strided
        // rule zeroes those lanes in the same step
        const __mmask16 keep = Nan == NanRule::Strided ? _mm512_cmp_ps_mask(a, a, _CMP_ORD_Q) : kAll16;
        return _mm512_maskz_cvttps_epi32(kAll16, _mm512_maskz_min_ps(keep, _mm512_set1_ps(32767.0f), a));
    }
};

template <NanRule Nan> struct Lanes512<int, float, Nan>
{
    QUILLON_DSP_AVX512 static __m512i In(const float* p) noexcept
    {
        const __m512 scale = _mm512_set1_ps(2147483648.0f);
        const __m512 a = _mm512_mul_ps(_mm512_loadu_ps(p), scale);
        // the truncation gives 0x80000000 at and beyond the positive end, which becomes 0x7FFFFFFF
        return _mm512_mask_mov_epi32(_mm512_maskz_cvttps_epi32(kAll16, a),
                                     _mm512_cmp_ps_mask(a, scale, _CMP_GE_OQ), _mm512_set1_epi32(0x7FFFFFFF));
    }
};

template <NanRule Nan> struct Lanes512<float, int, Nan>
{
    QUILLON_DSP_AVX512 static __m512i In(const int* p) noexcept
    {
        const __m512 v = _mm512_maskz_cvtepi32_ps(kAll16, _mm512_loadu_si512(p));
        return _mm512_castps_si512(_mm512_mul_ps(v, _mm512_set1_ps(1.0f / 2147483648.0f)));
    }
};

template <NanRule Nan> struct Lanes512<Sample24, float, Nan>
{
    QUILLON_DSP_AVX512 static __m512i In(const float* p) noexcept
    {
        const __m512 a = _mm512_mul_ps(_mm512_loadu_ps(p), _mm512_set1_ps(8388608.0f));
        const __m512 clamped = _mm512_maskz_max_ps(
            kAll16, _mm512_set1_ps(-8388608.0f), _mm512_maskz_min_ps(kAll16, _mm512_set1_ps(8388607.0f), a));
        return _mm512_maskz_cvttps_epi32(kAll16, clamped);
    }
};

template <NanRule Nan> struct Lanes512<Sample24, int, Nan>
{
    QUILLON_DSP_AVX512 static __m512i In(const int* p) noexcept
    {
        return _mm512_maskz_srai_epi32(kAll16, _mm512_loadu_si512(p), 8);
    }
};

// One level of the tree: v holds CH/G groups of G vectors each (a group's frames in order), and
// afterwards CH/(2G) groups of 2G vectors.
template <std::size_t CH, std::size_t G> QUILLON_DSP_AVX512 inline void ZipLevel(__m512i* v) noexcept
{
    const __m512i lo = _mm512_load_si512(ZipIndex<G, 0>::kDwords.v);
    const __m512i hi = _mm512_load_si512(ZipIndex<G, 1>::kDwords.v);
    __m512i w[CH];
#pragma GCC unroll 16
    for (std::size_t q = 0; q < CH / (2 * G); ++q) {
#pragma GCC unroll 16
        for (std::size_t t = 0; t < G; ++t) {
            const __m512i a = v[2 * q * G + t], b = v[(2 * q + 1) * G + t];
            w[2 * q * G + 2 * t] = _mm512_permutex2var_epi32(a, lo, b);
            w[2 * q * G + 2 * t + 1] = _mm512_permutex2var_epi32(a, hi, b);
        }
    }
#pragma GCC unroll 16
    for (std::size_t c = 0; c < CH; ++c) {
        v[c] = w[c];
    }
}

template <std::size_t CH, std::size_t G = 1> QUILLON_DSP_AVX512 inline void ZipLevels(__m512i* v) noexcept
{
    if constexpr (2 * G < CH) {
        ZipLevel<CH, G>(v);
        ZipLevels<CH, 2 * G>(v);
    }
}

// The last level joined with the store of sixteen consecutive samples of D at p. Spill: a 24-bit store
// may write the 16 bytes after its 48, for stores in rising order whose last spill lands on samples
// written afterwards.
template <std::size_t G, std::size_t H, bool Spill, SampleType D>
QUILLON_DSP_AVX512 inline void ZipStore(D* p, __m512i a, __m512i b) noexcept
{
    if constexpr (std::same_as<D, Sample24>) {
        const __m512i packed = _mm512_permutex2var_epi8(a, _mm512_load_si512(ZipIndex<G, H>::kPacked24.v), b);
        if constexpr (Spill) {
            _mm512_storeu_si512(p, packed);
        } else {
            _mm512_mask_storeu_epi8(p, 0xFFFFFFFFFFFFull, packed);
        }
    } else {
        const __m512i v = _mm512_permutex2var_epi32(a, _mm512_load_si512(ZipIndex<G, H>::kDwords.v), b);
        if constexpr (std::same_as<D, short>) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_maskz_cvtsepi32_epi16(kAll16, v));
        } else {
            static_assert(sizeof(D) == 4);
            _mm512_storeu_si512(p, v);
        }
    }
}

// dst[f * stride + c] = runs[c][f] converted for first <= f < first + frames, sixteen frames at a time;
// returns the frames done. The stride is CH but for 16-channel groups of wider frames (a group's frame
// is one store).
template <std::size_t CH, SampleType D, SampleType S, NanRule Nan, bool Spill>
QUILLON_DSP_AVX512 std::size_t RunsToFramesAvx512(D* __restrict dst, std::size_t stride, const S* const* runs,
                                                  std::size_t first, std::size_t frames) noexcept
{
    static_assert(CH == 2 || CH == 4 || CH == 8 || CH == 16);
    constexpr std::size_t G = CH / 2;
    constexpr std::size_t kFramesPerStore = 16 / CH;
    std::size_t f = first;
    for (; f + 16 <= first + frames; f += 16) {
        __m512i v[CH];
#pragma GCC unroll 16
        for (std::size_t c = 0; c < CH; ++c) {
            v[c] = Lanes512<D, S, Nan>::In(runs[c] + f);
        }
        ZipLevels<CH>(v);
        // in rising order, for the spilling stores
#pragma GCC unroll 16
        for (std::size_t t = 0; t < G; ++t) {
            ZipStore<G, 0, Spill>(dst + (f + 2 * t * kFramesPerStore) * stride, v[t], v[G + t]);
            ZipStore<G, 1, Spill>(dst + (f + (2 * t + 1) * kFramesPerStore) * stride, v[t], v[G + t]);
        }
    }
    return f - first;
}

// 16-bit frames of CH channels (2 to 16) from float runs: the saturating pack of two runs' 32-bit lanes
// (ShortLanes) keeps four frames of each per 128-bit lane, and a tree of two-source word permutes
// interleaves those pairs, each level doubling the channels that sit together; every store writes 32
// consecutive samples.
// Where a vector of the level below holds channel ch (< g) of its frame fr: the packs' own order for
// pairs, frame by frame after that.
constexpr std::size_t ShortZipPosition(std::size_t g, std::size_t ch, std::size_t fr) noexcept
{
    return g == 2 ? fr / 4 * 8 + ch * 4 + fr % 4 : fr * g + ch;
}

// The permute that joins pairs of G channels over 32/G frames into half H of those frames with 2G
// channels; for G = 1, the frames of one pack in order (a single-source permute).
template <std::size_t G, std::size_t H> constexpr auto MakeShortZipIndex() noexcept
{
    struct
    {
        alignas(64) unsigned short v[32];
    } idx{};
    for (std::size_t w = 0; w < 32; ++w) {
        if constexpr (G == 1) {
            idx.v[w] = static_cast<unsigned short>(ShortZipPosition(2, w % 2, w / 2));
        } else {
            const std::size_t ch = w % (2 * G), fr = H * (16 / G) + w / (2 * G);
            idx.v[w] = static_cast<unsigned short>(ch < G ? ShortZipPosition(G, ch, fr)
                                                          : 32 + ShortZipPosition(G, ch - G, fr));
        }
    }
    return idx;
}

template <std::size_t G, std::size_t H> inline constexpr auto kShortZipIndex = MakeShortZipIndex<G, H>();

template <std::size_t CH, std::size_t G = 2>
QUILLON_DSP_AVX512 inline void ShortZipLevels(__m512i* v) noexcept
{
    if constexpr (G < CH) {
        // groups of G channels in G/2 vectors each, joined in pairs into groups of 2G in G vectors
        const __m512i lo = _mm512_load_si512(kShortZipIndex<G, 0>.v);
        const __m512i hi = _mm512_load_si512(kShortZipIndex<G, 1>.v);
        __m512i w[CH / 2];
#pragma GCC unroll 16
        for (std::size_t q = 0; q < CH / (2 * G); ++q) {
#pragma GCC unroll 16
            for (std::size_t t = 0; t < G / 2; ++t) {
                const __m512i a = v[q * G + t], b = v[q * G + G / 2 + t];
                w[q * G + 2 * t] = _mm512_permutex2var_epi16(a, lo, b);
                w[q * G + 2 * t + 1] = _mm512_permutex2var_epi16(a, hi, b);
            }
        }
#pragma GCC unroll 16
        for (std::size_t c = 0; c < CH / 2; ++c) {
            v[c] = w[c];
        }
        ShortZipLevels<CH, 2 * G>(v);
    }
}

template <std::size_t CH, NanRule Nan>
QUILLON_DSP_AVX512 std::size_t FloatRunsToShortFramesAvx512(short* __restrict dst, const float* const* runs,
                                                            std::size_t frames) noexcept
{
    static_assert(CH == 2 || CH == 4 || CH == 8 || CH == 16);
    std::size_t f = 0;
    for (; f + 16 <= frames; f += 16) {
        __m512i v[CH / 2];
#pragma GCC unroll 8
        for (std::size_t j = 0; j < CH / 2; ++j) {
            v[j] = _mm512_packs_epi32(Lanes512<short, float, Nan>::In(runs[2 * j] + f),
                                      Lanes512<short, float, Nan>::In(runs[2 * j + 1] + f));
        }
        if constexpr (CH == 2) {
            v[0] = _mm512_permutexvar_epi16(_mm512_load_si512(kShortZipIndex<1, 0>.v), v[0]);
        } else {
            ShortZipLevels<CH>(v);
        }
#pragma GCC unroll 8
        for (std::size_t j = 0; j < CH / 2; ++j) {
            _mm512_storeu_si512(dst + f * CH + 32 * j, v[j]);
        }
    }
    return f;
}

// Whole frames of CH channels (up to 16): spilling 24-bit stores but where a spill would pass the end
// of the destination.
template <std::size_t CH, SampleType D, SampleType S, NanRule Nan>
std::size_t RunsToWholeFramesAvx512(D* dst, const S* const* runs, std::size_t frames) noexcept
{
    const std::size_t done = frames - frames % 16;
    // frames after a block that take the 16 bytes of its spill
    constexpr std::size_t kSlack = (16 + 3 * CH - 1) / (3 * CH);
    const std::size_t spilling =
        std::same_as<D, Sample24> && frames >= kSlack ? std::min(done, (frames - kSlack) / 16 * 16) : 0;
    RunsToFramesAvx512<CH, D, S, Nan, true>(dst, CH, runs, 0, spilling);
    RunsToFramesAvx512<CH, D, S, Nan, false>(dst, CH, runs, spilling, done - spilling);
    return done;
}

// Returns the frames done (a multiple of 16) for 2, 4, 8, 16 or 32 channels.
template <SampleType D, SampleType S, NanRule Nan>
std::size_t InterleaveAvx512(D* dst, const S* const* runs, std::size_t channels, std::size_t frames) noexcept
{
    if constexpr (std::same_as<D, short>) {
        if (channels <= 16) {
            return channels == 2   ? FloatRunsToShortFramesAvx512<2, Nan>(dst, runs, frames)
                   : channels == 4 ? FloatRunsToShortFramesAvx512<4, Nan>(dst, runs, frames)
                   : channels == 8 ? FloatRunsToShortFramesAvx512<8, Nan>(dst, runs, frames)
                                   : FloatRunsToShortFramesAvx512<16, Nan>(dst, runs, frames);
        }
    }
    switch (channels) {
    case 2:
        return RunsToWholeFramesAvx512<2, D, S, Nan>(dst, runs, frames);
    case 4:
        return RunsToWholeFramesAvx512<4, D, S, Nan>(dst, runs, frames);
    case 8:
        return RunsToWholeFramesAvx512<8, D, S, Nan>(dst, runs, frames);
    case 16:
        return RunsToWholeFramesAvx512<16, D, S, Nan>(dst, runs, frames);
    default:
        break;
    }
    // two groups of sixteen over tiles of frames; the first group's spill lands on the second's samples
    const std::size_t done = frames - frames % 16;
    for (std::size_t f0 = 0; f0 < done; f0 += kGroupTileFrames) {
        const std::size_t n = std::min(kGroupTileFrames, done - f0);
        RunsToFramesAvx512<16, D, S, Nan, true>(dst, 32, runs, f0, n);
        RunsToFramesAvx512<16, D, S, Nan, false>(dst + 16, 32, runs + 16, f0, n);
    }
    return done;
}

// 16-bit frames of CH channels (2, 4 or 8) into float runs: two vectors of 32 samples, 64/CH frames, per
// step. One word permute per channel gathers its samples into the high halves of 32-bit lanes (the low
// halves zeroed), which convert and scale exactly as the scalar rule does.
template <std::size_t CH, std::size_t C, std::size_t P> struct ShortPickIndex
{
    static constexpr auto Make() noexcept
    {
        struct
        {
            alignas(64) unsigned short v[32];
        } idx{};
        for (std::size_t i = 0; i < 16; ++i) {
            idx.v[2 * i + 1] = static_cast<unsigned short>(((P * 16 + i) * CH + C) % 64);
        }
        return idx;
    }
    static constexpr auto kWords = Make();
};

template <std::size_t CH, std::size_t C>
QUILLON_DSP_AVX512 inline void ShortChannelToRun(float* run, __m512i x, __m512i y) noexcept
{
    constexpr __mmask32 kHigh = 0xAAAAAAAAu;
    if constexpr (CH == 8) {
        // eight frames: eight values
        const __m512i v = _mm512_maskz_permutex2var_epi16(
            kHigh, x, _mm512_load_si512(ShortPickIndex<CH, C, 0>::kWords.v), y);
        const __m256i low = _mm512_maskz_extracti64x4_epi64(0xF, v, 0);
        _mm256_storeu_ps(run, _mm256_mul_ps(_mm256_cvtepi32_ps(low), _mm256_set1_ps(1.0f / 2147483648.0f)));
    } else {
#pragma GCC unroll 2
        for (std::size_t p = 0; p < 64 / CH / 16; ++p) {
            const __m512i idx = p == 0 ? _mm512_load_si512(ShortPickIndex<CH, C, 0>::kWords.v)
                                       : _mm512_load_si512(ShortPickIndex<CH, C, 1>::kWords.v);
            const __m512i v = _mm512_maskz_permutex2var_epi16(kHigh, x, idx, y);
            _mm512_storeu_ps(run + 16 * p, _mm512_mul_ps(_mm512_maskz_cvtepi32_ps(kAll16, v),
                                                         _mm512_set1_ps(1.0f / 2147483648.0f)));
        }
    }
}

template <std::size_t CH, std::size_t... C>
QUILLON_DSP_AVX512 inline void ShortFrameChannelsToRuns(float* const* runs, std::size_t f, __m512i x,
                                                        __m512i y, std::index_sequence<C...>) noexcept
{
    (ShortChannelToRun<CH, C>(runs[C] + f, x, y), ...);
}

// runs[c][f] = src[f * CH + c] converted for f < frames, 64/CH frames at a time; returns the frames done.
template <std::size_t CH>
QUILLON_DSP_AVX512 std::size_t ShortFramesToFloatRunsAvx512(float* const* runs, const short* __restrict src,
                                                            std::size_t frames) noexcept
{
    constexpr std::size_t kStep = 64 / CH;
    // the run pointers in registers: the compiler cannot tell that the stores leave the table alone
    float* r[CH];
#pragma GCC unroll 8
    for (std::size_t c = 0; c < CH; ++c) {
        r[c] = runs[c];
    }
    std::size_t f = 0;
    for (; f + kStep <= frames; f += kStep) {
        const short* s = src + f * CH;
        const __m512i x = _mm512_loadu_si512(s), y = _mm512_loadu_si512(s + 32);
        ShortFrameChannelsToRuns<CH>(r, f, x, y, std::make_index_sequence<CH>{});
    }
    return f;
}
#endif

// Whole frames of 2, 4 or a multiple of 8 channels (up to 32) from runs of another type in one pass,
// where the processor has AVX2: dst[f * channels + c] = runs[c][f]. False, with nothing written, for
// the types and shapes without such a kernel.
template <SampleType D, SampleType S, NanRule Nan>
bool InterleaveInRegisters(D* __restrict dst, const S* const* runs, std::size_t channels, std::size_t frames,
                           Simd widest) noexcept
{
#if defined(QUILLON_DSP_AVX2)
    if constexpr (kInterleavesInRegisters<D, S>) {
        if (frames >= 8 && RegisterChannels(channels) && widest != Simd::Scalar && HasAvx2()) {
            std::size_t done = 0;
            if (widest == Simd::Avx512 && frames >= 16 && Avx512Channels(channels) && HasAvx512Vbmi()) {
                done = InterleaveAvx512<D, S, Nan>(dst, runs, channels, frames);
            } else if (channels <= 8) {
                done = channels == 2   ? RunsToWholeFramesAvx2<2, D, S, Nan>(dst, runs, frames)
                       : channels == 4 ? RunsToWholeFramesAvx2<4, D, S, Nan>(dst, runs, frames)
                                       : RunsToWholeFramesAvx2<8, D, S, Nan>(dst, runs, frames);
            } else {
                // in rising order within a tile, so that the next group overwrites a group's spill; the
                // last one of a frame stores exactly
                done = frames - frames % 8;
                for (std::size_t f0 = 0; f0 < done; f0 += kGroupTileFrames) {
                    const std::size_t n = std::min(kGroupTileFrames, done - f0);
                    std::size_t g = 0;
                    for (; g + 8 < channels; g += 8) {
                        RunsToFramesAvx2<8, D, S, Nan, true>(dst + g, channels, runs + g, f0, n);
                    }
                    RunsToFramesAvx2<8, D, S, Nan>(dst + g, channels, runs + g, f0, n);
                }
            }
            for (std::size_t f = done; f < frames; ++f) {
                for (std::size_t c = 0; c < channels; ++c) {
                    dst[f * channels + c] = ConvertSample<D, S, Nan>(runs[c][f]);
                }
            }
            return true;
        }
    }
#endif
    (void)dst, (void)runs, (void)channels, (void)frames;
    return false;
}

// The reverse: runs[c][f] = src[f * channels + c].
template <SampleType D, SampleType S, NanRule Nan>
bool DeinterleaveInRegisters(D* const* runs, const S* __restrict src, std::size_t channels,
                             std::size_t frames, Simd widest) noexcept
{
#if defined(QUILLON_DSP_AVX2)
    if constexpr (kDeinterleavesInRegisters<D, S>) {
        if (frames >= 8 && RegisterChannels(channels) && widest != Simd::Scalar && HasAvx2()) {
            std::size_t done = 0;
            if (std::same_as<S, short> && widest == Simd::Avx512 && channels <= 8 &&
                frames >= 64 / channels && HasAvx512Vbmi()) {
                if constexpr (std::same_as<S, short>) {
                    done = channels == 2   ? ShortFramesToFloatRunsAvx512<2>(runs, src, frames)
                           : channels == 4 ? ShortFramesToFloatRunsAvx512<4>(runs, src, frames)
                                           : ShortFramesToFloatRunsAvx512<8>(runs, src, frames);
                }
            } else if (channels == 2) {
                done = FramesToRunsAvx2<2>(runs, 0, src, 2, frames);
            } else if (channels == 4) {
                done = FramesToRunsAvx2<4>(runs, 0, src, 4, frames);
            } else {
                done = frames - frames % 8;
                for (std::size_t f0 = 0; f0 < done; f0 += kGroupTileFrames) {
                    const std::size_t n = std::min(kGroupTileFrames, done - f0);
                    for (std::size_t g = 0; g < channels; g += 8) {
                        FramesToRunsAvx2<8>(runs + g, f0, src + g, channels, n);
                    }
                }
            }
            for (std::size_t f = done; f < frames; ++f) {
                for (std::size_t c = 0; c < channels; ++c) {
                    runs[c][f] = ConvertSample<D, S, Nan>(src[f * channels + c]);
                }
            }
            return true;
        }
    }
#endif
    (void)runs, (void)src, (void)channels, (void)frames;
    return false;
}

// Same-type transposition of planes from an interleaved source (see Deinterleave).
template <SampleType T>
void TransposeToPlanes(T* __restrict dst, std::size_t planeStride, const T* __restrict src,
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

// Same-type transposition of planes into interleaved frames (see Interleave).
template <SampleType T>
void TransposeToFrames(T* __restrict dst, std::size_t dstChannels, const T* __restrict src,
                       std::size_t planeStride, std::size_t channels, std::size_t frames) noexcept
{
#if defined(QUILLON_DSP_AVX2)
    if (frames >= 16 && HasAvx2()) {
        InterleaveAvx2(dst, dstChannels, src, planeStride, channels, frames);
        return;
    }
#endif
    InterleaveBody(dst, dstChannels, src, planeStride, channels, frames);
}

// The one-pass kernels above with the planes at a fixed stride (strided NaN rule). The pointer tables
// start zeroed (which keeps sanitizer builds free of uninitialised-use warnings) and are sized to the
// channel count's class: zeroing 32 entries on every short call would cost more than the call saves.
template <std::size_t N, SampleType D, SampleType S>
bool PlanesInRegistersN(D* dst, std::size_t planeStride, const S* src, std::size_t channels,
                        std::size_t frames) noexcept
{
    D* runs[N] = {};
    for (std::size_t c = 0; c < channels; ++c) {
        runs[c] = dst + c * planeStride;
    }
    return DeinterleaveInRegisters<D, S, NanRule::Strided>(runs, src, channels, frames);
}

template <SampleType D, SampleType S>
bool PlanesInRegisters(D* dst, std::size_t planeStride, const S* src, std::size_t channels,
                       std::size_t frames) noexcept
{
    if (!kDeinterleavesInRegisters<D, S> || !RegisterChannels(channels)) {
        return false;
    }
    return channels <= 8 ? PlanesInRegistersN<8>(dst, planeStride, src, channels, frames)
                         : PlanesInRegistersN<kMaxRegisterChannels>(dst, planeStride, src, channels, frames);
}

template <std::size_t N, SampleType D, SampleType S>
bool FramesInRegistersN(D* dst, const S* src, std::size_t planeStride, std::size_t channels,
                        std::size_t frames) noexcept
{
    const S* runs[N] = {};
    for (std::size_t c = 0; c < channels; ++c) {
        runs[c] = src + c * planeStride;
    }
    return InterleaveInRegisters<D, S, NanRule::Strided>(dst, runs, channels, frames);
}

template <SampleType D, SampleType S>
bool FramesInRegisters(D* dst, const S* src, std::size_t planeStride, std::size_t channels,
                       std::size_t frames) noexcept
{
    if (!kInterleavesInRegisters<D, S> || !RegisterChannels(channels)) {
        return false;
    }
    return channels <= 8 ? FramesInRegistersN<8>(dst, src, planeStride, channels, frames)
                         : FramesInRegistersN<kMaxRegisterChannels>(dst, src, planeStride, channels, frames);
}

// Planes from an interleaved source: plane c (at dst + c * planeStride) receives channel c of frames
// 0 .. frames-1 of a source with srcChannels samples per frame, for c = 0 .. channels-1
// (channels <= srcChannels). Strided NaN rule.
template <SampleType D, SampleType S>
void Deinterleave(D* __restrict dst, std::size_t planeStride, const S* __restrict src,
                  std::size_t srcChannels, std::size_t channels, std::size_t frames) noexcept
{
    if constexpr (std::same_as<D, S>) {
        TransposeToPlanes(dst, planeStride, src, srcChannels, channels, frames);
    } else if (channels == srcChannels && PlanesInRegisters(dst, planeStride, src, channels, frames)) {
        // one pass
    } else if (kTransposeRank<D> < kTransposeRank<S> && 2 * channels >= srcChannels &&
               WholeFramesFit(srcChannels, sizeof(D))) {
        // whole source frames into D, then a transposition of D
        Scratch<D> scratch;
        const std::size_t block = kScratchSamples<D> / srcChannels;
        for (std::size_t f0 = 0; f0 < frames; f0 += block) {
            const std::size_t nf = std::min(block, frames - f0);
            ConvertRun<D, S, NanRule::Strided>(scratch.samples, src + f0 * srcChannels, nf * srcChannels);
            TransposeToPlanes(dst + f0, planeStride, scratch.samples, srcChannels, channels, nf);
        }
    } else {
        // a transposition of S into scratch planes, then one run per plane
        Scratch<S> scratch;
        const std::size_t group = std::min(channels, kScratchChannels);
        const std::size_t block = kScratchSamples<S> / group;
        for (std::size_t f0 = 0; f0 < frames; f0 += block) {
            const std::size_t nf = std::min(block, frames - f0);
            for (std::size_t c0 = 0; c0 < channels; c0 += group) {
                const std::size_t g = std::min(group, channels - c0);
                TransposeToPlanes(scratch.samples, nf, src + f0 * srcChannels + c0, srcChannels, g, nf);
                for (std::size_t c = 0; c < g; ++c) {
                    ConvertRun<D, S, NanRule::Strided>(dst + (c0 + c) * planeStride + f0,
                                                       scratch.samples + c * nf, nf);
                }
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
    if constexpr (std::same_as<D, S>) {
        TransposeToFrames(dst, dstChannels, src, planeStride, channels, frames);
    } else if (channels == dstChannels && FramesInRegisters(dst, src, planeStride, channels, frames)) {
        // one pass
    } else if (kTransposeRank<S> < kTransposeRank<D> && channels == dstChannels &&
               WholeFramesFit(channels, sizeof(S))) {
        // a transposition of S into whole scratch frames, then one run
        Scratch<S> scratch;
        const std::size_t block = kScratchSamples<S> / channels;
        for (std::size_t f0 = 0; f0 < frames; f0 += block) {
            const std::size_t nf = std::min(block, frames - f0);
            TransposeToFrames(scratch.samples, channels, src + f0, planeStride, channels, nf);
            ConvertRun<D, S, NanRule::Strided>(dst + f0 * channels, scratch.samples, nf * channels);
        }
    } else {
        // one run per plane into scratch planes of D, then a transposition of D
        Scratch<D> scratch;
        const std::size_t group = std::min(channels, kScratchChannels);
        const std::size_t block = kScratchSamples<D> / group;
        for (std::size_t f0 = 0; f0 < frames; f0 += block) {
            const std::size_t nf = std::min(block, frames - f0);
            for (std::size_t c0 = 0; c0 < channels; c0 += group) {
                const std::size_t g = std::min(group, channels - c0);
                for (std::size_t c = 0; c < g; ++c) {
                    ConvertRun<D, S, NanRule::Strided>(scratch.samples + c * nf,
                                                       src + (c0 + c) * planeStride + f0, nf);
                }
                TransposeToFrames(dst + f0 * dstChannels + c0, dstChannels, scratch.samples, nf, g, nf);
            }
        }
    }
}

}  // namespace dsp::kernels
