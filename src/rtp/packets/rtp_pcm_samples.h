// Float <-> wire sample conversions of the RTP payload code: full scale +-1, clipping, products truncated
// toward zero. A NaN becomes silence (a cast of NaN to an integer is undefined).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Network::rtppcm {

static_assert(std::endian::native == std::endian::little, "PCM payloads are read in host order");

inline bool IsNan(float x)
{
    return x != x;
}

// 16-bit: 1.0 and above 0x7FFF, -1.0 and below 0x8001; else x * 32767 in double.
inline int16_t FloatToPcm16(float x)
{
    if (IsNan(x)) {
        return 0;
    }
    if (x >= 1.0f) {
        return 32767;
    }
    if (x <= -1.0f) {
        return -32767;
    }
    return static_cast<int16_t>(static_cast<double>(x) * 32767.0);
}

// 24-bit: 1.0 and above 0x7FFFFF, -1.0 and below 0x800000; else x * 8388607 in double.
inline int32_t FloatToPcm24(float x)
{
    if (IsNan(x)) {
        return 0;
    }
    if (x >= 1.0f) {
        return 8388607;
    }
    if (x <= -1.0f) {
        return -8388608;
    }
    return static_cast<int32_t>(static_cast<double>(x) * 8388607.0);
}

// 24-bit of the whole-payload writer: only beyond +-1.0 clips, the product is taken in single precision,
// so -1.0 gives -8388607 (0x800001).
inline int32_t FloatToPcm24Single(float x)
{
    if (IsNan(x)) {
        return 0;
    }
    if (x > 1.0f) {
        return 8388607;
    }
    if (x < -1.0f) {
        return -8388608;
    }
    return static_cast<int32_t>(x * 8388607.0f);
}

// 32-bit: 1.0 and above 2147483647, -1.0 and below -2147483647; else x * 2147483647 in double.
inline int32_t FloatToPcm32(float x)
{
    if (IsNan(x)) {
        return 0;
    }
    if (x >= 1.0f) {
        return 2147483647;
    }
    if (x <= -1.0f) {
        return -2147483647;
    }
    return static_cast<int32_t>(static_cast<double>(x) * 2147483647.0);
}

inline float ClipFloat(float x)
{
    if (IsNan(x)) {
        return 0.0f;
    }
    return x >= 1.0f ? 1.0f : (x <= -1.0f ? -1.0f : x);
}

inline void Put16(uint8_t* p, int16_t v, bool bigEndian)
{
    const auto u = static_cast<uint16_t>(v);
    p[bigEndian ? 1 : 0] = static_cast<uint8_t>(u);
    p[bigEndian ? 0 : 1] = static_cast<uint8_t>(u >> 8);
}

inline void Put24(uint8_t* p, int32_t v, bool bigEndian)
{
    const auto u = static_cast<uint32_t>(v);
    p[bigEndian ? 2 : 0] = static_cast<uint8_t>(u);
    p[1] = static_cast<uint8_t>(u >> 8);
    p[bigEndian ? 0 : 2] = static_cast<uint8_t>(u >> 16);
}

// Four bytes as they lie in memory (an int32_t or a float's bits), turned for a big-endian wire.
inline void Put32(uint8_t* p, const void* v, bool bigEndian)
{
    uint32_t u;
    std::memcpy(&u, v, 4);
    if (bigEndian) {
        u = __builtin_bswap32(u);
    }
    std::memcpy(p, &u, 4);
}

inline int16_t Get16Le(const uint8_t* p)
{
    return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}

// The sign-extended 24-bit value.
inline int32_t Get24(const uint8_t* p, bool bigEndian)
{
    const uint32_t hi = p[bigEndian ? 0 : 2];
    const uint32_t lo = p[bigEndian ? 2 : 0];
    return static_cast<int32_t>((hi << 24) | (uint32_t{p[1]} << 16) | (lo << 8)) >> 8;
}

inline int32_t Get32Le(const uint8_t* p)
{
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// 1 / 32767 and the single-precision number just above 2^-23.
inline constexpr float kPcm16ToFloat = 3.0518509e-05f;
inline constexpr float kPcm24ToFloat = 1.1920930e-07f;

// Exchanges bytes 0 and 2 of `samples` consecutive 3-byte samples.
inline void Swap24(uint8_t* p, size_t samples)
{
    for (size_t i = 0; i < samples; ++i, p += 3) {
        const uint8_t first = p[0];
        p[0] = p[2];
        p[2] = first;
    }
}

// Reverses the bytes of each of `samples` consecutive samples of 2, 3 or 4 bytes (others stay): big-endian
// samples become little-endian ones and back.
inline void SwapSamples(uint8_t* p, size_t samples, unsigned bytesPerSample)
{
    switch (bytesPerSample) {
    case 2:
        for (size_t i = 0; i < samples; ++i, p += 2) {
            uint16_t u;
            std::memcpy(&u, p, 2);
            u = __builtin_bswap16(u);
            std::memcpy(p, &u, 2);
        }
        break;
    case 3:
        Swap24(p, samples);
        break;
    case 4:
        for (size_t i = 0; i < samples; ++i, p += 4) {
            Put32(p, p, true);
        }
        break;
    default:
        break;
    }
}

}  // namespace Network::rtppcm
