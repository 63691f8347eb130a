/*
 * Tests 32-bit fractions, the rounding helpers built on them, the conversion of signed 64-bit
 * counters between rates, and a multiply-then-divide for 64-bit values. Much of it is about the
 * edges: zero denominators, products too large for the type, and rounding of negative values. The
 * fraction operators work on the terms as they stand, so tests compare numerator and denominator
 * separately where the form matters. The last test covers the JSON form, a two-element array.
 */
#include "common/numbers/rational.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using ratio::NaturalRatio32;
using ratio::Rounding;

TEST(NaturalRatio32, ComparesByValue)
{
    // The results are those of cross products: 1 × 4 = 2 × 2 makes the halves equal. With 0/0 both
    // products are zero, so it equals any fraction, and equality is not transitive once it takes
    // part.
    EXPECT_TRUE(NaturalRatio32(1, 2) == NaturalRatio32(2, 4));
    EXPECT_TRUE(NaturalRatio32(0, 0) == NaturalRatio32(5, 7));
    EXPECT_FALSE(NaturalRatio32(1, 0) == NaturalRatio32(1, 2));
    EXPECT_TRUE(NaturalRatio32(1, 3) < NaturalRatio32(1, 2));
    EXPECT_FALSE(NaturalRatio32(0, 3) < NaturalRatio32(0, 2));
    // 30000 × 1 is less than 30 × 1001 = 30030, a difference of just 0.1 percent that must not be
    // rounded away.
    EXPECT_TRUE(NaturalRatio32(30000, 1001) < NaturalRatio32(30, 1));
    EXPECT_TRUE(NaturalRatio32(3, 2) < 2u);
    // A negative right side must be handled as signed; read as unsigned, -1 would be 4294967295
    // and the result would flip.
    EXPECT_FALSE(NaturalRatio32(3, 2) < int32_t(-1));
    EXPECT_TRUE(NaturalRatio32(3, 2) < 1.6);
    EXPECT_FALSE(NaturalRatio32(1, 0) < uint64_t(5));
    // n × denominator beyond 64 bits is still greater than any 32-bit numerator.
    EXPECT_TRUE(NaturalRatio32(7, 3) < std::numeric_limits<uint64_t>::max());
}

TEST(NaturalRatio32, ValuesAndRounding)
{
    // A zero denominator gives 0.0 instead of infinity, and the same holds for 0/5 once inverted.
    EXPECT_EQ(NaturalRatio32(3, 0).GetValue(), 0.0);
    EXPECT_EQ(NaturalRatio32(0, 5).GetInversionValue(), 0.0);
    EXPECT_DOUBLE_EQ(NaturalRatio32(1, 4).GetScaledValue(10.0), 2.5);
    // 7/2 shows that a half rounds up to 4. The rows with 4294967295 catch a rounding term added
    // in 32 bits before the division, which would overflow. A zero denominator gives 0 in all
    // three modes.
    const struct
    {
        NaturalRatio32 r;
        uint32_t up, down, nearest;
    } cases[] = {
        {{7, 2}, 4, 3, 4},
        {{5, 3}, 2, 1, 2},
        {{4294967295u, 1}, 4294967295u, 4294967295u, 4294967295u},
        {{4294967295u, 4294967294u}, 2, 1, 1},
        {{9, 0}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.r.GetRoundedUp(), c.up) << c.r.numerator << "/" << c.r.denominator;
        EXPECT_EQ(c.r.GetRoundedDown(), c.down);
        EXPECT_EQ(c.r.GetRoundedNearest(), c.nearest);
    }
}

TEST(NaturalRatio32, ReduceMultiplyDivide)
{
    // Reduce returns true only when it changes the terms. Zero is left alone: 0/5 does not become
    // 0/1.
    const struct
    {
        NaturalRatio32 before, after;
        bool changed;
    } reduce[] = {
        {{0, 5}, {0, 5}, false}, {{7, 7}, {1, 1}, true},  {{1, 1}, {1, 1}, false},
        {{6, 4}, {3, 2}, true},  {{3, 5}, {3, 5}, false},
    };
    for (const auto& c : reduce) {
        NaturalRatio32 r = c.before;
        EXPECT_EQ(r.Reduce(), c.changed);
        EXPECT_EQ(r.numerator, c.after.numerator);
        EXPECT_EQ(r.denominator, c.after.denominator);
    }
    NaturalRatio32 r(5, 6);
    // The factor is cancelled against the denominator: 6 and 3 share 3, so 5/6 × 3 becomes 5/2,
    // not 15/6.
    r *= 3u;
    EXPECT_EQ(r.numerator, 5u);
    EXPECT_EQ(r.denominator, 2u);
    r = {5, 6};
    // Dividing by zero does not throw; it leaves an invalid fraction with denominator 0.
    r /= 0u;
    EXPECT_EQ(r.numerator, 5u);
    EXPECT_EQ(r.denominator, 0u);
    r = {4, 3};
    // 4 and 10 share 2, so the result is 2/15 rather than 4/30.
    r /= 10u;
    EXPECT_EQ(r.numerator, 2u);
    EXPECT_EQ(r.denominator, 15u);
    r = {2, 3};
    // Multiplying by another fraction does not reduce: 2 × 3 over 3 × 4 stays 6/12, although it
    // equals 1/2.
    r *= NaturalRatio32(3, 4);
    EXPECT_EQ(r.numerator, 6u);
    EXPECT_EQ(r.denominator, 12u);
    r.Invert();
    EXPECT_EQ(r.numerator, 12u);
}

TEST(NaturalRatio32, MinMaxPreferValidFractions)
{
    // The three denominators differ, so checking one is enough to tell which argument came back. A
    // valid fraction wins over 1/0 in both argument positions, for min as well as max.
    NaturalRatio32 invalid(1, 0), half(1, 2), third(1, 3);
    EXPECT_EQ(ratio::max(half, third).denominator, 2u);
    EXPECT_EQ(ratio::max(invalid, third).denominator, 3u);
    EXPECT_EQ(ratio::max(third, invalid).denominator, 3u);
    EXPECT_EQ(ratio::min(half, third).denominator, 3u);
    EXPECT_EQ(ratio::min(invalid, half).denominator, 2u);
    EXPECT_EQ(ratio::min(half, invalid).denominator, 2u);
}

TEST(Ratio, DivideAndRound)
{
    // The quotient is 1.5, so the two directions give 2 and 1.
    EXPECT_EQ(ratio::DivideAndRoundUp({3, 1}, {2, 1}), 2u);
    EXPECT_EQ(ratio::DivideAndRoundDown({3, 1}, {2, 1}), 1u);
    EXPECT_EQ(ratio::DivideAndRoundUp({1, 3}, {1, 1}), 1u);
    EXPECT_EQ(ratio::DivideAndRoundUp({0, 1}, {2, 1}), 0u);
    // A divisor with denominator 0 yields 0.
    EXPECT_EQ(ratio::DivideAndRoundDown({3, 1}, {2, 0}), 0u);
    // 4294967295 divided by 1/2 is 8589934590; a result that does not fit is reported as 0, not
    // clamped.
    EXPECT_EQ(ratio::DivideAndRoundDown({4294967295u, 1}, {1, 2}), 0u);  // beyond 32 bits
}

TEST(Ratio, ResampleCounterExamples)
{
    // The largest count of 44.1 kHz frames whose microseconds, rounded up, one signed 64-bit product holds.
    constexpr long kEdge = (std::numeric_limits<long>::max() - 44099) / 1000000;
    // The result is count × a / b, as in 441 × 48000 / 44100 = 480. Up and Down mean towards plus
    // and minus infinity, so -1/3 gives 0 and -1, while Nearest takes halves away from zero: -3 ×
    // 3/6 = -1.5 gives -2. A refusal also sets out: 0 when a ratio has a zero term, the largest
    // long when the result does not fit, even if it would be negative.
    const struct
    {
        long count;
        NaturalRatio32 a, b;
        Rounding mode;
        long out;
        bool ok;
    } cases[] = {
        {441, {48000, 1}, {44100, 1}, Rounding::Truncate, 480, true},
        {-441, {48000, 1}, {44100, 1}, Rounding::Up, -480, true},
        {1, {1, 1}, {3, 1}, Rounding::Up, 1, true},
        {1, {1, 1}, {3, 1}, Rounding::Down, 0, true},
        {1, {1, 1}, {3, 1}, Rounding::Nearest, 0, true},
        {2, {1, 1}, {3, 1}, Rounding::Nearest, 1, true},
        {-1, {1, 1}, {3, 1}, Rounding::Down, -1, true},
        {-1, {1, 1}, {3, 1}, Rounding::Up, 0, true},
        {-2, {1, 1}, {3, 1}, Rounding::Nearest, -1, true},
        {5, {2, 4}, {1, 2}, Rounding::Truncate, 5, true},
        {0, {1, 1}, {3, 1}, Rounding::Up, 0, true},
        {7, {0, 1}, {3, 1}, Rounding::Up, 0, false},
        {7, {1, 1}, {3, 0}, Rounding::Up, 0, false},
        {std::numeric_limits<long>::max(),
         {2, 1},
         {1, 1},
         Rounding::Truncate,
         std::numeric_limits<long>::max(),
         false},
        {-(std::numeric_limits<long>::max() / 2) - 2,
         {2, 1},
         {1, 1},
         Rounding::Truncate,
         std::numeric_limits<long>::max(),
         false},
        {std::numeric_limits<long>::min(),
         {1, 1},
         {2, 1},
         Rounding::Truncate,
         std::numeric_limits<long>::min() / 2,
         true},
        // Both sides of where count × the unreduced terms leaves the signed range, and terms with a common
        // factor: exact results and the same refusals either way.
        {kEdge, {1, 44100}, {1, 1000000}, Rounding::Up, 209146758205307, true},
        {kEdge + 1, {1, 44100}, {1, 1000000}, Rounding::Up, 209146758205329, true},
        {-kEdge - 1, {1, 44100}, {1, 1000000}, Rounding::Down, -209146758205329, true},
        {-kEdge - 1, {1, 44100}, {1, 1000000}, Rounding::Up, -209146758205328, true},
        {std::numeric_limits<long>::max() / 10,
         {1, 48000},
         {1, 44100},
         Rounding::Nearest,
         847397305886032527,
         true},
        {std::numeric_limits<long>::max(), {44100, 1}, {48000, 1}, Rounding::Up, 8473973058860325273, true},
        {3, {3, 6}, {1, 1}, Rounding::Nearest, 2, true},
        {-3, {3, 6}, {1, 1}, Rounding::Nearest, -2, true},
        {long(1) << 61, {4, 2}, {2, 2}, Rounding::Truncate, long(1) << 62, true},
        {long(1) << 62, {4, 2}, {2, 2}, Rounding::Truncate, std::numeric_limits<long>::max(), false},
        {std::numeric_limits<long>::min(), {1, 2}, {1, 1}, Rounding::Up, -(long(1) << 62), true},
        {std::numeric_limits<long>::min(), {1, 2}, {1, 1}, Rounding::Down, -(long(1) << 62), true},
    };
    for (const auto& c : cases) {
        // No row expects 12345, so this start value proves that out is written on refusal too.
        long out = 12345;
        EXPECT_EQ(ratio::ResampleCounter(c.count, c.a, c.b, out, c.mode), c.ok) << c.count;
        EXPECT_EQ(out, c.out) << c.count;
    }
}

TEST(MulDiv6432, ExactWithoutIntermediateOverflow)
{
    uint64_t a = uint64_t(1) << 40;
    __extension__ typedef unsigned __int128 U128;
    EXPECT_EQ(MulDiv6432(a, 48000u, 44100u), static_cast<uint64_t>(U128(a) * 48000u / 44100u));
    // This value takes 51 bits, so its product with a 32-bit factor needs about 83 and would be
    // cut in 64-bit arithmetic. The 128-bit calculation below serves as the exact reference.
    uint64_t big = 0xFFFFFFFFFFFFull * 7 + 12345;
    EXPECT_EQ(MulDiv6432(big, 0xFFFFFFFFu, 0xFFFFFFF0u),
              static_cast<uint64_t>(U128(big) * 0xFFFFFFFFu / 0xFFFFFFF0u));
    EXPECT_EQ(MulDiv6432(uint64_t(1000), 3u, 4u), 750u);
    // Signed values are cut towards zero: -7.5 becomes -7, not -8.
    EXPECT_EQ(MulDiv6432(int64_t(-10), 3u, 4u), -7);
    EXPECT_EQ(MulDiv6432(int64_t(10), 3u, 4u), 7);
    EXPECT_EQ(MulDiv6432(int64_t(0), 3u, 4u), 0);
    // A quotient beyond 64 bits saturates instead of wrapping.
    EXPECT_EQ(MulDiv6432(std::numeric_limits<uint64_t>::max(), 2u, 1u), std::numeric_limits<uint64_t>::max());
}

}  // namespace

#include "common/json/json_value.h"

namespace {

TEST(NaturalRatio32, JsonForm)
{
    JSON::Value value;
    ratio::NaturalRatio32(30000, 1001).GetToJson(value);
    EXPECT_EQ(value.GetString(), L"[30000,1001]");

    // Starting from 7/9 makes it visible that both terms were replaced.
    ratio::NaturalRatio32 r(7, 9);
    JSON::Value ok;
    ok.SetTypeArray();
    ok[0] = 48000;
    ok[1] = 1;
    EXPECT_TRUE(r.SetFromJson(ok));
    EXPECT_EQ(r.numerator, 48000u);
    EXPECT_EQ(r.denominator, 1u);

    // A floating-point element is refused even though 48000.0 is a whole number; the length and
    // the container type must fit as well.
    JSON::Value asDouble;
    asDouble.SetTypeArray();
    asDouble[0] = 48000.0;
    asDouble[1] = 1;
    JSON::Value three;
    three.SetTypeArray();
    three[0] = 1;
    three[1] = 2;
    three[2] = 3;
    JSON::Value object;
    object.SetTypeObject();
    for (const JSON::Value* bad : {&asDouble, &three, &object}) {
        EXPECT_FALSE(r.SetFromJson(*bad));
        // A refused value leaves the fraction as the last successful read set it, so this loop
        // relies on the 48000/1 stored above.
        EXPECT_EQ(r.numerator, 48000u);
    }

    // A negative element has the right shape but not the right range, and it ends in an exception
    // instead of a false return, so callers must be ready for both.
    JSON::Value negative;
    negative.SetTypeArray();
    negative[0] = 5;
    negative[1] = -1;
    EXPECT_THROW(r.SetFromJson(negative), JSON::Exception);
}

}  // namespace
