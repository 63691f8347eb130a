/*
 * Tests the hrt clock, its unit conversions, overflow handling and hashes, and the HRT_ functions
 * beside it. Time moves on during a test, so readings are bracketed by earlier and later ones and
 * compared by order. One tick is a nanosecond, on which the expected numbers rest.
 */
#include "common/time/clock.h"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>

TEST(Clock, FollowsTheMonotonicClockInNanoseconds)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const std::uint64_t before = std::uint64_t(ts.tv_sec) * 1000000000 + std::uint64_t(ts.tv_nsec);
    const std::uint64_t now = hrt::GetClock();
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const std::uint64_t after = std::uint64_t(ts.tv_sec) * 1000000000 + std::uint64_t(ts.tv_nsec);
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    EXPECT_EQ(hrt::GetClockFreq(), 1000000000u);
}

TEST(Clock, ConvertsBetweenTicksAndUnits)
{
    EXPECT_EQ(hrt::GetClockTicksByResolution(3, 1000), 3000000u);
    // Conversions from ticks round down: 2500000 ticks are 2.5 ms and give 2.
    EXPECT_EQ(hrt::GetUnitsByClockTicks(2500000, 1000), 2u);
    EXPECT_EQ(hrt::GetMillisecsByClockTicks(1999999), 1u);
    EXPECT_EQ(hrt::GetClockTicksBySeconds(2), 2000000000u);
    EXPECT_EQ(hrt::GetClockTicksByMillisecs(7), 7000000u);
    EXPECT_EQ(hrt::GetClockTicksByMicrosecs(7), 7000u);
    EXPECT_EQ(hrt::GetSecondsByClockTicks(2999999999), 2u);
    EXPECT_EQ(hrt::GetMicrosecsByClockTicks(1999), 1u);
    // A resolution of 0 gives 0 instead of a division by zero.
    EXPECT_EQ(hrt::GetClockTicksByResolution(5, 0), 0u);
}

TEST(Clock, ThresholdTakesTheProductIn128Bits)
{
    const std::uint64_t value = 20000000000ull;  // 20 million seconds in milliseconds
    const std::uint64_t before = hrt::GetClock();
    const std::uint64_t threshold = hrt::GetClockThreshold(value, 1000);
    const std::uint64_t after = hrt::GetClock();
    // The result, 2 * 10^16, fits 64 bits, but the product before the division by 1000 is 2 *
    // 10^19, above the 64-bit maximum of about 1.8 * 10^19.
    const std::uint64_t ticks = 20000000000000000ull;
    EXPECT_GE(threshold, before + ticks);
    EXPECT_LE(threshold, after + ticks);
    // The plain conversion takes the product in 64 bits and wraps.
    EXPECT_EQ(hrt::GetClockTicksByResolution(value, 1000), value * 1000000000ull / 1000);
    EXPECT_NE(hrt::GetClockTicksByResolution(value, 1000), ticks);
}

TEST(Clock, ThresholdSaturatesInsteadOfWrappingIntoThePast)
{
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(hrt::GetClockThreshold(max, 1), max);
    // A thousandth of the maximum is still a million times too large once seconds become ticks.
    EXPECT_EQ(hrt::GetClockThresholdBySeconds(max / 1000), max);
    const std::uint64_t before = hrt::GetClock();
    const std::uint64_t threshold = hrt::GetClockThresholdByMillisecs(250);
    EXPECT_GE(threshold, before + 250000000);
    EXPECT_LE(threshold, hrt::GetClock() + 250000000);
}

TEST(Clock, HashesFoldTheClockValue)
{
    const std::uint64_t c = 0x0123456789ABCDEFull;
    // The two halves XOR to 0x88888888. Its own halves are equal and cancel, so the 16-bit and
    // 8-bit hashes expected below are 0.
    EXPECT_EQ(hrt::ClockHash32(c), 0x01234567u ^ 0x89ABCDEFu);
    const std::uint32_t h32 = 0x01234567u ^ 0x89ABCDEFu;
    const std::uint16_t h16 = static_cast<std::uint16_t>(h32 ^ (h32 >> 16));
    EXPECT_EQ(hrt::ClockHash16(c), h16);
    EXPECT_EQ(hrt::ClockHash8(c), static_cast<std::uint8_t>(h16 ^ (h16 >> 8)));
}

TEST(Clock, LegacyFunctionsUseTheSameClock)
{
    // A value the call has to overwrite.
    std::uint32_t freq = 7;
    const std::int64_t before = static_cast<std::int64_t>(hrt::GetClock());
    const std::int64_t ns = HRT_Get(&freq);
    EXPECT_EQ(freq, 1000000000u);
    EXPECT_GE(ns, before);
    EXPECT_GE(HRT_Get(nullptr), ns);
    // Rounding ns down and reading the clock later both keep these comparisons true.
    EXPECT_GE(HRT_GetMicrosec(), ns / 1000);
    EXPECT_GE(HRT_GetMillisec(), ns / 1000000);
    EXPECT_GE(HRT_GetNs100(), ns / 100);
    EXPECT_GE(HRT_GetSec(), static_cast<double>(ns) * 1e-9);
    EXPECT_EQ(HRT_Freq(), 1000000000);
    // 1000 units per second are milliseconds, so the result lies between the first reading and a
    // later HRT_GetMillisec.
    const std::int64_t ms = HRT_GetInFreq(1000);
    EXPECT_GE(ms, ns / 1000000);
    EXPECT_LE(ms, HRT_GetMillisec());
}
