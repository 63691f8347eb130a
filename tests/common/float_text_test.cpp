/*
 * Tests cmn::float2ch and the Grisu2 digit generator beneath it, from the constant tables up to
 * the finished text. The cached powers of ten are checked with exact integers, because
 * floating-point arithmetic would bring in rounding of its own. Fixed cases then pin the layout in
 * narrow and wide form, and random values must come back from strtod bit for bit. Grisu2 does not
 * always give the shortest digits, so some expected texts are longer than necessary, and the
 * random test measures how often that happens.
 */
#include "common/text/float_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

std::string Text(double value)
{
    char buf[32];
    // The result points into the local buffer, so it is copied into the string before the function
    // returns.
    return cmn::float2ch(value, buf);
}

// Just enough unsigned big-integer arithmetic to check the cached powers exactly.
class BigUint
{
public:
    explicit BigUint(std::uint64_t v)
        : _limbs{static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(v >> 32)}
    {
        Trim();
    }

    BigUint& MulSmall(std::uint32_t m)
    {
        std::uint64_t carry = 0;
        for (auto& limb : _limbs) {
            // Cannot overflow: the largest limb times the largest m, plus a carry below 2^32,
            // stays under 2^64.
            const std::uint64_t t = std::uint64_t{limb} * m + carry;
            limb = static_cast<std::uint32_t>(t);
            carry = t >> 32;
        }
        if (carry != 0) {
            _limbs.push_back(static_cast<std::uint32_t>(carry));
        }
        Trim();
        return *this;
    }

    // Repeated small multiplication is slow but exact, and a count of 0 leaves the value as it is.
    // The largest count here is 1220, for the power of two that goes with 10^-348.
    BigUint& MulPow(std::uint32_t base, int times)
    {
        for (int i = 0; i < times; ++i) {
            MulSmall(base);
        }
        return *this;
    }

    BigUint& AddSigned(int delta)
    {
        // Only ever called with ±1 on values far above 1.
        std::int64_t carry = delta;
        for (auto& limb : _limbs) {
            if (carry == 0) {
                break;
            }
            // A borrow travels as a carry of -1. Adding -1 to a zero limb gives t = -1, which
            // stores 0xFFFFFFFF and shifts down to -1 again for the next limb; a limb of 5 becomes
            // 4 and the loop stops.
            const std::int64_t t = std::int64_t{limb} + carry;
            limb = static_cast<std::uint32_t>(t);
            carry = t >> 32;
        }
        if (carry > 0) {
            _limbs.push_back(static_cast<std::uint32_t>(carry));
        }
        Trim();
        return *this;
    }

    friend bool operator<=(const BigUint& a, const BigUint& b)
    {
        // More limbs means a larger number. This holds because both sides are kept without leading
        // zero limbs.
        if (a._limbs.size() != b._limbs.size()) {
            return a._limbs.size() < b._limbs.size();
        }
        // Walks from the most significant limb down. The test before the decrement ends the loop
        // at 0 without wrapping the unsigned index.
        for (std::size_t i = a._limbs.size(); i-- > 0;) {
            if (a._limbs[i] != b._limbs[i]) {
                return a._limbs[i] < b._limbs[i];
            }
        }
        return true;
    }

private:
    void Trim()
    {
        while (!_limbs.empty() && _limbs.back() == 0) {
            _limbs.pop_back();
        }
    }

    // Digits in base 2^32, least significant first. The last limb is never zero after Trim, and
    // the value zero is an empty vector.
    std::vector<std::uint32_t> _limbs;
};

}  // namespace

TEST(FloatText, CachedPowersAreTenToTheKRoundedToNearest)
{
    for (int i = 0; i < cmn::impl::kCachedPowersCount; ++i) {
        // Entries are eight decades apart: entry 0 is 10^-348 and entry 44 is 10^4.
        const int k = -348 + 8 * i;
        const std::uint64_t f = cmn::impl::kCachedPowers_F[i];
        const int e = cmn::impl::kCachedPowers_E[i];
        // The top bit must be set, so that f uses all 64 bits of precision.
        ASSERT_NE(f >> 63, 0u) << "entry " << i << " is not normalised";
        // f is the rounded value of 10^k / 2^e exactly when (2f - 1)·2^e <= 2·10^k <= (2f + 1)·2^e;
        // multiply through by 10^-k and 2^-e where they are negative to stay in integers.
        const int pos10 = std::max(k, 0), neg10 = std::max(-k, 0);
        const int pos2 = std::max(e, 0), neg2 = std::max(-e, 0);
        // All three values carry the same scale factor, so they can be compared directly. For k =
        // 4 and e = -50, low is 2f - 1, high is 2f + 1 and mid is 2 × 10^4 × 2^50, which equals 2f
        // because the power is exact.
        BigUint low(f), high(f), mid(2);
        low.MulSmall(2).AddSigned(-1).MulPow(10, neg10).MulPow(2, pos2);
        high.MulSmall(2).AddSigned(1).MulPow(10, neg10).MulPow(2, pos2);
        mid.MulPow(10, pos10).MulPow(2, neg2);
        EXPECT_TRUE(low <= mid && mid <= high) << "entry " << i << " (10^" << k << ")";
    }
    // 10^-348 is about 2^-1156.03, so a 64-bit f with its top bit set needs e = -1157 - 63 =
    // -1220.
    EXPECT_EQ(cmn::impl::kCachedPowers_E[0], -1220);
    EXPECT_EQ(cmn::impl::kCachedPowers_E[cmn::impl::kCachedPowersCount - 1], 1066);
    // 10^4 is exact: 0x9C40 × 2^48 × 2^-50.
    EXPECT_EQ(cmn::impl::kCachedPowers_F[44], 0x9C40000000000000u);
    EXPECT_EQ(cmn::impl::kCachedPowers_E[44], -50);
}

TEST(FloatText, SmallTablesHoldTheirDigits)
{
    for (int i = 0; i < 10; ++i) {
        // Ten entries cover the powers that fit in 32 bits, and pow returns them exactly enough to
        // compare as integers.
        EXPECT_EQ(cmn::impl::kPow10[i], static_cast<std::uint32_t>(std::pow(10.0, i)));
    }
    for (int i = 0; i < 100; ++i) {
        // The table holds two characters per number: 42 is found at index 84 as '4' and 85 as '2'.
        EXPECT_EQ(cmn::impl::charDigitsPairs[2 * i], '0' + i / 10);
        EXPECT_EQ(cmn::impl::charDigitsPairs[2 * i + 1], '0' + i % 10);
    }
}

TEST(FloatText, WritesTheFixedLayout)
{
    // The layout follows the digits and K, not size alone. 1e16 has one digit and K = 16 and goes
    // exponential, while 10000000000000002 has 17 digits with K = 0 and stays fixed. On the small
    // side, 0.000001 is still fixed and 0.0000001 becomes 1e-7.
    const struct
    {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {0.5, "0.5"},
        {1.5, "1.5"},
        {15.0, "15.0"},
        {100.0, "100.0"},
        {1500.0, "1500.0"},
        {123456.0, "123456.0"},
        {3.25, "3.25"},
        {0.001, "0.001"},
        {0.00001, "0.00001"},
        {0.000017, "0.000017"},
        {0.000001, "0.000001"},
        {1.2e-6, "0.0000012"},
        {0.0000001, "1e-7"},
        {2.5e-8, "2.5e-8"},
        {-1.25e-10, "-1.25e-10"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e20, "1.5e20"},
        {1e21, "1e21"},
        {1e100, "1e100"},
        {1.5e300, "1.5e300"},
        {123456789012345680.0, "1.2345678901234568e17"},
        {9007199254740992.0, "9007199254740992.0"},    // 2^53: 16 digits, K = 0
        {10000000000000002.0, "10000000000000002.0"},  // 17 digits, K = 0
        {100000000000000020.0, "1.0000000000000002e17"},
        {0.1 + 0.2, "0.30000000000000007"},  // fraction digits past eight positions are not weeded
        {1e23, "9.999999999999999e22"},
        {5e-324, "5e-324"},
        {-5e-324, "-5e-324"},
        {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {-std::numeric_limits<double>::max(), "-1.7976931348623157e308"},
    };
    for (const auto& c : cases) {
        char narrow[32];
        wchar_t wide[32];
        // Widening character by character is enough because the texts are plain ASCII.
        const std::wstring expectedWide(c.text, c.text + std::strlen(c.text));
        // Compares addresses: the function returns the buffer it was given.
        EXPECT_EQ(cmn::float2ch(c.value, narrow), narrow);
        EXPECT_STREQ(narrow, c.text);
        EXPECT_EQ(cmn::float2ch(c.value, wide), wide);
        EXPECT_EQ(std::wstring(wide), expectedWide) << c.text;
        EXPECT_EQ(cmn::float2str(c.value), c.text);
        EXPECT_EQ(cmn::float2wstr(c.value), expectedWide) << c.text;
    }
}

TEST(FloatText, WritesInfinityAsDigitsThatReadBackAsInfinityAndNanAsNan)
{
    const double inf = std::numeric_limits<double>::infinity();
    // The largest double is 1.7976931348623157e308. These 16 digits lie far enough above it that
    // strtod overflows to infinity instead of rounding down.
    EXPECT_EQ(Text(inf), "1.797693134862316e308");
    EXPECT_EQ(Text(-inf), "-1.797693134862316e308");
    EXPECT_EQ(std::strtod(Text(inf).c_str(), nullptr), inf);
    EXPECT_EQ(std::strtod(Text(-inf).c_str(), nullptr), -inf);

    EXPECT_EQ(Text(std::numeric_limits<double>::quiet_NaN()), "nan");
    EXPECT_EQ(Text(-std::numeric_limits<double>::quiet_NaN()), "-nan");
    // A NaN with a different payload: an all-ones exponent with a non-zero fraction is enough to
    // be written as nan.
    EXPECT_EQ(Text(std::bit_cast<double>(std::uint64_t{0x7FF0000000000001})), "nan");
    EXPECT_EQ(cmn::float2wstr(std::numeric_limits<double>::quiet_NaN()), L"nan");
    EXPECT_TRUE(std::isnan(std::strtod(Text(std::numeric_limits<double>::quiet_NaN()).c_str(), nullptr)));
}

TEST(FloatText, Grisu2GivesDigitsAndExponent)
{
    // The value is digits × 10^K, so 123.456 is 123456 with K = -3. The sign is dropped: -2.5
    // gives the digits 25.
    const struct
    {
        double value;
        const char* digits;
        int K;
    } cases[] = {
        {1e23, "9999999999999999", 7},
        {0.3, "3", -1},
        {100.0, "1", 2},
        {-2.5, "25", -1},
        {0.0, "0", 0},
        {5e-324, "5", -324},
        {123.456, "123456", -3},
    };
    for (const auto& c : cases) {
        char digits[32];
        int length = 0;
        int K = 0;
        cmn::impl::Grisu2(c.value, digits, &length, &K);
        EXPECT_EQ(std::string(digits, length), c.digits) << c.value;
        EXPECT_EQ(K, c.K) << c.value;
    }
    // The as-if digits of the all-ones exponent field.
    char digits[32];
    int length = 0;
    int K = 0;
    // Grisu2 has no special case for NaN and treats the bits as an ordinary number, here 1.5 ×
    // 2^1024, about 2.696539702293474e308. With 16 digits that makes K = 308 - 15 = 293. Writing
    // nan is therefore up to the caller.
    cmn::impl::Grisu2(std::numeric_limits<double>::quiet_NaN(), digits, &length, &K);
    EXPECT_EQ(std::string(digits, length), "2696539702293474");
    EXPECT_EQ(K, 293);
}

TEST(FloatText, RandomBitPatternsReadBackExactly)
{
    // The fixed seed makes a failure repeatable.
    std::mt19937_64 random(20261213);
    int notShortest = 0;
    constexpr int kRounds = 300000;
    for (int i = 0; i < kRounds; ++i) {
        // Mix arbitrary bit patterns with small integers and short decimals, whose texts take
        // the fixed layouts rather than the exponential one.
        double value = 0;
        switch (i % 3) {
        case 0:
            value = std::bit_cast<double>(random());
            break;
        case 1:
            // Shifting by 0 to 63 bits spreads the integers over all magnitudes instead of mostly
            // very large ones.
            value = static_cast<double>(static_cast<std::int64_t>(random() >> (random() % 64)));
            break;
        default:
            value = static_cast<double>(static_cast<std::int32_t>(random())) / std::pow(10.0, random() % 12);
            break;
        }
        // Arbitrary bits can form infinity or NaN, which the round trip below does not cover.
        if (!std::isfinite(value)) {
            continue;
        }
        char text[32];
        cmn::float2ch(value, text);
        ASSERT_LT(std::strlen(text), 32u);
        char* end = nullptr;
        const double back = std::strtod(text, &end);
        ASSERT_EQ(*end, '\0') << text;
        // Comparing bits also tells -0.0 from 0.0, which == would treat as equal.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(value)) << text;

        char digits[32];
        int length = 0;
        int K = 0;
        cmn::impl::Grisu2(value, digits, &length, &K);
        ASSERT_GE(length, 1);
        ASSERT_LE(length, 17) << text;
        // Zeros at either end belong in K, not in the digits; zero itself is the exception.
        ASSERT_TRUE(value == 0 || (digits[0] != '0' && digits[length - 1] != '0')) << text;

        // Grisu2 is shortest in nearly all cases: count how often it is not.
        char shortest[32];
        const auto result =
            std::to_chars(shortest, shortest + sizeof shortest, value, std::chars_format::scientific);
        // Counts digits up to the 'e', so those of the exponent are left out.
        const auto significant = std::count_if(shortest, std::find(shortest, result.ptr, 'e'),
                                               [](char c) { return c >= '0' && c <= '9'; });
        // to_chars gives the shortest text that reads back exactly, so fewer digits than that
        // would mean a lost value.
        ASSERT_GE(length, significant) << text;
        notShortest += length > significant ? 1 : 0;
    }
    EXPECT_LT(notShortest, kRounds / 100);
}
