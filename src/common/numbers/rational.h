#pragma once

#include <cstdint>

namespace JSON {
class Value;
}

namespace ratio {

enum class Rounding : int32_t
{
    Truncate = 0,  // toward zero
    Up = 1,        // toward positive infinity
    Down = 2,      // toward negative infinity
    Nearest = 3,   // halves away from zero
};

// Exact rate as a fraction of two unsigned 32-bit terms. Not kept reduced; equality compares values. A zero
// denominator makes the fraction invalid: its value reads as 0.
class NaturalRatio32
{
public:
    constexpr NaturalRatio32() = default;
    constexpr NaturalRatio32(uint32_t numerator, uint32_t denominator)
        : numerator(numerator), denominator(denominator)
    {}

    double GetValue() const;
    double GetInversionValue() const;
    double GetScaledValue(double x) const;
    uint32_t GetRoundedUp() const;
    uint32_t GetRoundedDown() const;
    uint32_t GetRoundedNearest() const;
    NaturalRatio32 GetInversion() const { return {denominator, numerator}; }

    bool operator==(const NaturalRatio32& other) const;
    bool operator!=(const NaturalRatio32& other) const { return !(*this == other); }
    bool operator<(const NaturalRatio32& other) const;
    bool operator<(double x) const { return GetValue() < x; }
    bool operator<(float x) const { return GetValue() < static_cast<double>(x); }
    bool operator<(uint32_t n) const { return LessThan(n); }
    bool operator<(int32_t n) const { return n >= 0 && LessThan(static_cast<uint64_t>(n)); }
    bool operator<(uint64_t n) const { return LessThan(n); }
    bool operator<(int64_t n) const { return n >= 0 && LessThan(static_cast<uint64_t>(n)); }

    NaturalRatio32& Invert();
    bool Reduce();
    NaturalRatio32& operator*=(uint32_t c);
    NaturalRatio32& operator/=(uint32_t c);
    NaturalRatio32& operator*=(const NaturalRatio32& other);
    NaturalRatio32& operator/=(const NaturalRatio32& other);

    // [numerator, denominator]
    void GetToJson(JSON::Value& value) const;
    // Accepts only an array of exactly two integers; anything else gives false and no change.
    bool SetFromJson(const JSON::Value& value);

    uint32_t numerator = 0;
    uint32_t denominator = 0;

private:
    bool LessThan(uint64_t n) const;
};

NaturalRatio32 max(const NaturalRatio32& a, const NaturalRatio32& b);
NaturalRatio32 min(const NaturalRatio32& a, const NaturalRatio32& b);
// How many times b fits into a, rounded; 0 for a zero term or a result beyond 32 bits.
uint32_t DivideAndRoundUp(const NaturalRatio32& a, const NaturalRatio32& b);
uint32_t DivideAndRoundDown(const NaturalRatio32& a, const NaturalRatio32& b);
// out = count × a ÷ b rounded by mode. False for a zero term, or (with out = 2^63 − 1) on overflow.
bool ResampleCounter(long count, const NaturalRatio32& a, const NaturalRatio32& b, long& out, Rounding mode);

}  // namespace ratio

// a × b ÷ c rounded down without losing the 64-bit intermediate product. c must not be 0; a result beyond
// 64 bits saturates to the largest value.
uint64_t MulDiv6432(uint64_t a, uint32_t b, uint32_t c);
// Truncated toward zero.
int64_t MulDiv6432(int64_t a, uint32_t b, uint32_t c);
