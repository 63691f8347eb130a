// src/dsp/convert/wire_pcm24.cpp
#include "dsp/convert/wire_pcm24.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace dsp {

namespace {

// The sample left-aligned in 32 bits is exact in float; the power-of-two scale keeps it exact.
constexpr float kScale = 1.0f / 2147483648.0f;

inline float ScalarSample(const std::uint8_t* p) noexcept
{
    const std::uint32_t left =
        (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8);
    return static_cast<float>(static_cast<std::int32_t>(left)) * kScale;
}

#if defined(__x86_64__)
// Each 32-bit lane takes the three bytes of one sample, most significant first, above a zero byte.
#define QUILLON_BE24_LANES -1, 2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9

bool HasAvx2() noexcept
{
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

bool HasSsse3() noexcept
{
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("ssse3") != 0;
    }();
    return has;
}

// Eight samples per step from two loads of 16 bytes 12 apart; a load never reaches past the samples.
__attribute__((target("avx2"))) std::size_t ConvertAvx2(float* dst, const std::uint8_t* src,
                                                        std::size_t count) noexcept
{
    const __m256i lanes = _mm256_setr_epi8(QUILLON_BE24_LANES, QUILLON_BE24_LANES);
    const __m256 scale = _mm256_set1_ps(kScale);
    std::size_t i = 0;
    // The second load of a step ends 4 bytes past the step's 24.
    for (; (i + 8) * 3 + 4 <= count * 3; i += 8) {
        const std::uint8_t* p = src + i * 3;
        const __m256i bytes = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)), 1);
        const __m256i left = _mm256_shuffle_epi8(bytes, lanes);
        _mm256_storeu_ps(dst + i, _mm256_mul_ps(_mm256_cvtepi32_ps(left), scale));
    }
    return i;
}

__attribute__((target("ssse3"))) std::size_t ConvertSsse3(float* dst, const std::uint8_t* src,
                                                          std::size_t count) noexcept
{
    const __m128i lanes = _mm_setr_epi8(QUILLON_BE24_LANES);
    const __m128 scale = _mm_set1_ps(kScale);
    std::size_t i = 0;
    for (; (i + 4) * 3 + 4 <= count * 3; i += 4) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 3));
        _mm_storeu_ps(dst + i, _mm_mul_ps(_mm_cvtepi32_ps(_mm_shuffle_epi8(bytes, lanes)), scale));
    }
    return i;
}
#undef QUILLON_BE24_LANES
#endif

}  // namespace

void ConvertBigEndian24ToFloat(float* dst, const void* src, std::size_t count) noexcept
{
    const auto* bytes = static_cast<const std::uint8_t*>(src);
    std::size_t done = 0;
#if defined(__x86_64__)
    if (HasAvx2()) {
        done = ConvertAvx2(dst, bytes, count);
    } else if (HasSsse3()) {
        done = ConvertSsse3(dst, bytes, count);
    }
#endif
    for (std::size_t i = done; i < count; ++i) {
        dst[i] = ScalarSample(bytes + i * 3);
    }
}

}  // namespace dsp
