// src/common/text/float_text.h
#pragma once

#include <cstdint>
#include <string>

// Doubles as short decimal text that reads back to the same double, in one fixed layout and without
// locale or C library formatting: "0.0", "-2.5", "15.0", "0.000001", "1e-7", "1e16", "1.5e300".
// Infinities are written as the digits their bit pattern gives ("1.797693134862316e308", which
// reads back as infinity) and every NaN as "nan" or "-nan"; the JSON writer handles NaN itself.
namespace cmn {

// The buffer holds at least 32 characters; returns the buffer.
char* float2ch(double value, char* buffer);
wchar_t* float2ch(double value, wchar_t* buffer);
std::string float2str(double value);
std::wstring float2wstr(double value);

namespace impl {

// Working number of the digit generation: f × 2^e.
struct DiyFp
{
    std::uint64_t f = 0;
    int e = 0;
};

inline constexpr int kCachedPowersCount = 87;
// 10^k for k = -348, -340, ..., 340: significand normalised into [2^63, 2^64), rounded to nearest,
// and its power-of-two exponent.
extern const std::uint64_t kCachedPowers_F[kCachedPowersCount];
extern const std::int16_t kCachedPowers_E[kCachedPowersCount];
extern const std::uint32_t kPow10[10];
// "00", "01", ..., "99".
extern const char charDigitsPairs[200];

// Digits (no leading or trailing zeros, at most 17, no NUL) and decimal exponent K of the magnitude
// of value, so that digits × 10^K reads back as it. Zero gives "0" with K = 0. digits holds at
// least 18 characters.
void Grisu2(double value, char* digits, int* length, int* K);

}  // namespace impl
}  // namespace cmn
