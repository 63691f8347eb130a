/*
 * Computes with rates held as fractions of 32-bit terms and rescales 64-bit counts by them without
 * floating point. The ratio comparisons, Divide and ResampleCounter cross-multiply terms in 64
 * bits, whereas the in-place operators keep 32 bits and wrap. ResampleCounter builds the combined
 * factor of two rates and splits the count when the direct product is too large; 128-bit sums
 * serve where a carry could be lost. Ratio methods test for a zero denominator before dividing,
 * while MulDiv6432 leaves that duty to its caller.
 */
#include "common/numbers/rational.h"

#include "common/json/json_value.h"

#include <limits>

namespace {
__extension__ typedef unsigned __int128 Uint128;
}

namespace ratio {

namespace {

// Euclid's algorithm; a zero argument gives the other one, and the swap merely puts the larger
// first. 48000 and 44100 leave remainders 3900, 1200, 300 and 0, so the result is 300.
template <typename T> T Gcd(T a, T b)
{
    if (a < b) {
        T t = a;
        a = b;
        b = t;
    }
    while (b != 0) {
        T r = a % b;
        a = b;
        b = r;
    }
    return a;
}

}  // namespace

double NaturalRatio32::GetValue() const
{
    return denominator == 0 ? 0.0 : double(numerator) / double(denominator);
}

double NaturalRatio32::GetInversionValue() const
{
    return numerator == 0 ? 0.0 : double(denominator) / double(numerator);
}

double NaturalRatio32::GetScaledValue(double x) const
{
    return denominator == 0 ? 0.0 : double(numerator) * x / double(denominator);
}

uint32_t NaturalRatio32::GetRoundedUp() const
{
    if (denominator == 0) {
        return 0;
    }
    return static_cast<uint32_t>((uint64_t(numerator) + denominator - 1) / denominator);
}

uint32_t NaturalRatio32::GetRoundedDown() const
{
    return denominator == 0 ? 0 : numerator / denominator;
}

uint32_t NaturalRatio32::GetRoundedNearest() const
{
    if (denominator == 0) {
        return 0;
    }
    // Adding half the denominator rounds halves up: 5/2 becomes (5 + 1) / 2 = 3. The sum is taken
    // in 64 bits because it can exceed 32.
    return static_cast<uint32_t>((uint64_t(numerator) + denominator / 2) / denominator);
}

bool NaturalRatio32::operator==(const NaturalRatio32& other) const
{
    return uint64_t(denominator) * other.numerator == uint64_t(other.denominator) * numerator;
}

bool NaturalRatio32::operator<(const NaturalRatio32& other) const
{
    if (denominator == other.denominator) {
        return numerator < other.numerator;
    }
    if (numerator == other.numerator) {
        return numerator != 0 && other.denominator < denominator;
    }
    return uint64_t(numerator) * other.denominator < uint64_t(other.numerator) * denominator;
}

bool NaturalRatio32::LessThan(uint64_t n) const
{
    if (denominator == 1) {
        return numerator < n;
    }
    // numerator < n × denominator, without letting the product wrap.
    if (denominator != 0 && n > std::numeric_limits<uint64_t>::max() / denominator) {
        return true;
    }
    return numerator < n * denominator;
}

NaturalRatio32& NaturalRatio32::Invert()
{
    uint32_t t = numerator;
    numerator = denominator;
    denominator = t;
    return *this;
}

// Returns whether the terms changed. A ratio with a zero term is left alone; 48000/44100 becomes
// 160/147 and gives true.
bool NaturalRatio32::Reduce()
{
    if (numerator == 0 || denominator == 0) {
        return false;
    }
    if (numerator == denominator) {
        bool changed = numerator != 1;
        numerator = denominator = 1;
        return changed;
    }
    uint32_t g = Gcd(numerator, denominator);
    if (g < 2) {
        return false;
    }
    numerator /= g;
    denominator /= g;
    return true;
}

NaturalRatio32& NaturalRatio32::operator*=(uint32_t c)
{
    if (denominator == 0) {
        return *this;
    }
    if (c == 0) {
        numerator = 0;
        return *this;
    }
    if (c == denominator) {
        denominator = 1;
        return *this;
    }
    // Cancelling c against the denominator first keeps the numerator small: 5/6 * 4 becomes 5/3 *
    // 2 = 10/3. The remaining product still wraps beyond 32 bits.
    uint32_t g = Gcd(c, denominator);
    if (g > 1) {
        denominator /= g;
        c /= g;
    }
    numerator *= c;
    return *this;
}

NaturalRatio32& NaturalRatio32::operator/=(uint32_t c)
{
    if (denominator == 0) {
        return *this;
    }
    if (c == 0) {
        denominator = 0;
        return *this;
    }
    if (numerator == 0) {
        denominator *= c;
        return *this;
    }
    if (c == numerator) {
        numerator = 1;
        return *this;
    }
    uint32_t g = Gcd(c, numerator);
    if (g < 2) {
        denominator *= c;
    } else {
        numerator /= g;
        denominator *= c / g;
    }
    return *this;
}

NaturalRatio32& NaturalRatio32::operator*=(const NaturalRatio32& other)
{
    numerator *= other.numerator;
    denominator *= other.denominator;
    return *this;
}

NaturalRatio32& NaturalRatio32::operator/=(const NaturalRatio32& other)
{
    // Both products are taken before either term is stored, so that dividing a ratio by itself
    // works.
    uint32_t n = numerator * other.denominator;
    uint32_t d = denominator * other.numerator;
    numerator = n;
    denominator = d;
    return *this;
}

// An invalid ratio loses to a valid one. On a tie between valid ratios max returns a and min
// returns b, so the pair still yields both operands.
NaturalRatio32 max(const NaturalRatio32& a, const NaturalRatio32& b)
{
    if (a.denominator == 0 || (b.denominator != 0 && a < b)) {
        return b;
    }
    return a;
}

NaturalRatio32 min(const NaturalRatio32& a, const NaturalRatio32& b)
{
    if (a.denominator != 0 && (b.denominator == 0 || a < b)) {
        return a;
    }
    return b;
}

namespace {

// The quotient a / b is (a.numerator * b.denominator) / (a.denominator * b.numerator). For 1/2 and
// 1/3 that is 3/2, so up gives 2 and down gives 1.
uint32_t Divide(const NaturalRatio32& a, const NaturalRatio32& b, bool up)
{
    if (a.numerator == 0 || a.denominator == 0 || b.numerator == 0 || b.denominator == 0) {
        return 0;
    }
    uint64_t h = uint64_t(b.denominator) * a.numerator;
    uint64_t l = uint64_t(a.denominator) * b.numerator;
    uint64_t q;
    if (up) {
        if (h < l) {
            return 1;
        }
        if (h > std::numeric_limits<uint64_t>::max() - (l - 1)) {
            return 0;
        }
        q = (h + l - 1) / l;
    } else {
        q = h / l;
    }
    return q < (uint64_t(1) << 32) ? static_cast<uint32_t>(q) : 0;
}

// What is added to a magnitude before dividing it by t, so that the truncating division rounds by mode.
uint64_t RoundingAddend(Rounding mode, bool negative, uint64_t t)
{
    // A negative sign swaps Up and Down because the division works on magnitudes. For -7 / 2, Down
    // adds 1 and gets 8 / 2, hence -4; Up adds nothing and gets -3.
    if ((mode == Rounding::Up && !negative) || (mode == Rounding::Down && negative)) {
        return t - 1;
    }
    return mode == Rounding::Nearest ? t / 2 : 0;
}

// A magnitude within the signed range with its sign.
long Signed(uint64_t magnitude, bool negative)
{
    return negative ? -static_cast<long>(magnitude) : static_cast<long>(magnitude);
}

}  // namespace

uint32_t DivideAndRoundUp(const NaturalRatio32& a, const NaturalRatio32& b)
{
    return Divide(a, b, true);
}

uint32_t DivideAndRoundDown(const NaturalRatio32& a, const NaturalRatio32& b)
{
    return Divide(a, b, false);
}

// Scales count by o / t, where o = a.numerator * b.denominator and t = a.denominator *
// b.numerator. For count 3, a = 48000/1 and b = 44100/1 the product is 144000, which Truncate
// turns into 3 and Up into 4. If the product is too large, writing the count as q * t + r gives q
// * o + o * r / t, and since q * o is whole, only the second part needs rounding. On overflow out
// is 2^63 - 1 even for a negative count.
bool ResampleCounter(long count, const NaturalRatio32& a, const NaturalRatio32& b, long& out, Rounding mode)
{
    constexpr uint64_t kMax = uint64_t(std::numeric_limits<int64_t>::max());
    out = 0;
    if (a.numerator == 0 || a.denominator == 0 || b.numerator == 0 || b.denominator == 0) {
        return false;
    }
    if (count == 0) {
        return true;
    }
    // Equal ratios return here, so even the most negative count, whose magnitude is outside the
    // signed range, passes unchanged.
    if (a == b) {
        out = count;
        return true;
    }
    uint64_t o = uint64_t(a.numerator) * b.denominator;
    uint64_t t = uint64_t(a.denominator) * b.numerator;
    const bool negative = count < 0;
    // Magnitude without overflowing on the most negative count.
    uint64_t u = negative ? uint64_t(0) - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
    // Positions convert every block: when the whole product fits the signed range, one division gives the
    // same result as the reduced terms below (a common factor changes neither the quotient nor the
    // rounding), without the GCD and the wide division.
    if (uint64_t product = 0; !__builtin_mul_overflow(u, o, &product)) {
        const uint64_t add = RoundingAddend(mode, negative, t);
        if (product <= kMax - add) {
            out = Signed((product + add) / t, negative);
            return true;
        }
    }
    if (o != t) {
        uint64_t g = Gcd(o, t);
        o /= g;
        t /= g;
    }
    uint64_t q = u / t;
    uint64_t r = u % t;
    uint64_t limit = std::numeric_limits<uint64_t>::max();
    if (o > t) {
        limit = kMax / o;
        if (q > limit || r > limit) {
            out = static_cast<long>(kMax);
            return false;
        }
    }
    // The base itself must stay within the signed range (a shrinking factor applied to a huge count).
    uint64_t base = q * o;
    // Dividing back reveals a product that wrapped.
    if (q != 0 && (base / q != o || base > kMax)) {
        out = static_cast<long>(kMax);
        return false;
    }
    if (r == 0) {
        out = Signed(base, negative);
        return true;
    }
    // o × r fits: r < t, and either o ≤ t or r ≤ (2^63 − 1) ÷ o. With terms beyond 32 bits the product can
    // still leave 64 bits; refuse rather than wrap.
    if (r > std::numeric_limits<uint64_t>::max() / o) {
        out = static_cast<long>(kMax);
        return false;
    }
    uint64_t part = o * r;
    // The product plus an addend of up to t - 1 can exceed 64 bits, hence the wider sum.
    uint64_t extra = static_cast<uint64_t>((Uint128(part) + RoundingAddend(mode, negative, t)) / t);
    if (extra > kMax - base) {
        out = static_cast<long>(kMax);
        return false;
    }
    out = Signed(base + extra, negative);
    return true;
}

}  // namespace ratio

// Splits a at bit 32 so that each partial product fits 64 bits, then carries the high remainder
// down. For a = 2^32 + 3, b = 10, c = 4: lo is 30, hi is 10, the high quotient is 2 with remainder
// 2, and (2 * 2^32 + 30) / 4 adds 2^31 + 7 to 2 * 2^32.
uint64_t MulDiv6432(uint64_t a, uint32_t b, uint32_t c)
{
    uint64_t lo = (a & 0xFFFFFFFFu) * b;
    if (a < (uint64_t(1) << 32)) {
        return lo / c;
    }
    uint64_t hi = (a >> 32) * b;
    uint64_t highQuotient = hi / c;
    if (highQuotient >= (uint64_t(1) << 32)) {
        return std::numeric_limits<uint64_t>::max();
    }
    // (hi mod c) × 2^32 + lo, taken as a 128-bit sum so the carry is not lost.
    Uint128 rest = (Uint128(hi % c) << 32) + lo;
    Uint128 result = (Uint128(highQuotient) << 32) + rest / c;
    if (result > std::numeric_limits<uint64_t>::max()) {
        return std::numeric_limits<uint64_t>::max();
    }
    return static_cast<uint64_t>(result);
}

int64_t MulDiv6432(int64_t a, uint32_t b, uint32_t c)
{
    if (a == 0) {
        return 0;
    }
    if (a > 0) {
        uint64_t r = MulDiv6432(static_cast<uint64_t>(a), b, c);
        return r > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                 : static_cast<int64_t>(r);
    }
    // Negating as unsigned also handles the most negative a, whose magnitude is 2^63.
    uint64_t magnitude = uint64_t(0) - static_cast<uint64_t>(a);
    uint64_t r = MulDiv6432(magnitude, b, c);
    if (r > uint64_t(std::numeric_limits<int64_t>::max())) {
        // A magnitude of exactly 2^63 is this very value; larger ones saturate to it.
        return std::numeric_limits<int64_t>::min();
    }
    return -static_cast<int64_t>(r);
}

namespace ratio {

void NaturalRatio32::GetToJson(JSON::Value& value) const
{
    value.Clear();
    value.SetTypeArray();
    value[0] = numerator;
    value[1] = denominator;
}

bool NaturalRatio32::SetFromJson(const JSON::Value& value)
{
    // The type is tested first, so the size and elements are looked at only for an array. Zero
    // terms are accepted, so the loaded ratio may be invalid.
    if (value.Type() != JSON::ObjectType_t::Array || value.ArraySize() != 2 ||
        value[0].Type() != JSON::ObjectType_t::Integer || value[1].Type() != JSON::ObjectType_t::Integer) {
        return false;
    }
    // A term outside 0..4294967295 throws JSON::Exception from the conversion.
    numerator = static_cast<unsigned int>(value[0]);
    denominator = static_cast<unsigned int>(value[1]);
    return true;
}

}  // namespace ratio
