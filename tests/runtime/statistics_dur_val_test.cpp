/*
 * Feeds known values to a statistic over durations and to one over plain values, then checks the
 * figures and the text line each makes of them. ReadStatData looks at the current period and
 * leaves it running, while Log and GetLogStr write it and start a new one, so the tests read the
 * figures first. Where the line holds the time of the maximum, a pinned clock makes it
 * predictable.
 */
#include "runtime/statistics/dur_statistic.h"
#include "runtime/statistics/val_statistic.h"
#include "statistics_test_support.h"

#include <gtest/gtest.h>

#include <sstream>

TEST(DurStatistic, FreshStatisticWritesOnlyItsName)
{
    DurStatistic loop(L"STATISTICS: Loop (ms)");
    const DurStatData data = loop.ReadStatData();
    EXPECT_EQ(data.steps, 0);
    // Until a step arrives min is -1, which tells an empty period from one whose shortest step is
    // 0.
    EXPECT_EQ(data.min, -1);
    EXPECT_EQ(data.max, 0);
    EXPECT_EQ(loop.StatDataToString(), L"STATISTICS: Loop (ms): steps=0");
    EXPECT_EQ(DurStatData().ToString(), L"");
}

TEST(DurStatistic, WritesItsStatisticsLine)
{
    PinnedClock clock(kSomeInstant);
    LogRecords log;
    DurStatistic loop(L"Loop");
    loop.Begin(100);
    loop.End(110);
    loop.Begin(200);
    loop.End(230);
    const DurStatData data = loop.ReadStatData();
    EXPECT_EQ(data.steps, 2);
    EXPECT_EQ(data.min, 10);
    EXPECT_EQ(data.max, 30);
    EXPECT_EQ(data.sum, 40);
    EXPECT_EQ(data.avg, 20);
    // The period runs from the first begin to the last end, 230 - 100 = 130, and the ratio is 40 /
    // 130.
    EXPECT_EQ(data.whole, 130);
    EXPECT_NEAR(data.ratio, 0.307692, 1e-6);

    loop.Log();
    EXPECT_EQ(log.TakeContaining(L"Loop"),
              std::vector<std::wstring>{L"Loop: steps=2 max=30 at " + LocalText(kSomeInstant, L"%T") +
                                        L" avg=20 min=10 ratio=0.307692"});
    // The snapshot was taken with reset.
    EXPECT_EQ(loop.ReadStatData().steps, 0);
}

TEST(DurStatistic, StepsOfLengthZeroWriteNoTimeOfMax)
{
    DurStatistic zero(L"Zero");
    zero.AddStep(100, 100);
    zero.AddStep(200, 200);
    std::wostringstream out;
    out << zero;
    EXPECT_EQ(out.str(), L"Zero: steps=2 max=0 avg=0 min=0 ratio=0.000000");
}

TEST(DurStatistic, FeedingRules)
{
    DurStatistic ends(L"E");
    ends.End(100);  // arms only
    // The first End left 100 as the start, so this one closes a step of 130 - 100 = 30.
    ends.End(130);
    auto data = ends.ReadStatData();
    EXPECT_EQ(data.steps, 1);
    EXPECT_EQ(data.max, 30);
    EXPECT_EQ(data.whole, 30);
    EXPECT_EQ(data.ratio, 1.0);

    DurStatistic steps(L"S");
    // A begin of 0 means no begin, so no step is counted, yet the end value 500 still opens the
    // period.
    steps.AddStep(0, 500);
    steps.AddStep(0, 600);
    EXPECT_EQ(steps.ReadStatData().steps, 0);
    steps.AddStep(700, 750);
    data = steps.ReadStatData();
    EXPECT_EQ(data.steps, 1);
    EXPECT_EQ(data.whole, 250);  // from the first value seen, 500

    // A step begun before a reset counts in the new period, whose span starts at that begin.
    DurStatistic pending(L"P");
    pending.Begin(100);
    pending.GetStatData(true);
    pending.End(150);
    data = pending.ReadStatData();
    EXPECT_EQ(data.steps, 1);
    EXPECT_EQ(data.max, 50);
    EXPECT_EQ(data.whole, 50);
}

TEST(DurStatistic, ScaleAndDivisor)
{
    DurStatistic scaled(L"S");
    scaled.Init(1, 0.001);
    // The length 1500 scales to 1.5, and the fraction is dropped.
    scaled.AddStep(1000, 2500);
    EXPECT_EQ(scaled.ReadStatData().max, 1);

    DurStatistic divided(L"D");
    divided.Init(3, 1.0);
    // Lengths 4 and 6 give 3 whether each is divided by 3 first (1 + 2) or their sum is (10 / 3).
    divided.AddStep(10, 14);
    divided.AddStep(20, 26);
    EXPECT_EQ(divided.ReadStatData().sum, 3);

    DurStatistic huge(L"H");
    huge.Init(1, 1e300);
    // 10 * 1e300 does not fit 64 bits, so the result stops at the largest value.
    huge.AddStep(10, 20);
    EXPECT_EQ(huge.ReadStatData().max, INT64_MAX);
}

TEST(ValStatistic, CountsExtremesAndAverage)
{
    PinnedClock clock(kSomeInstant);
    ValStatistic<unsigned long> queue(L"STATISTICS: Queue", 1.0, 2);
    EXPECT_TRUE(queue.IsEmpty());
    queue.AddVal(5);
    queue.AddVal(3);
    // Moving the clock before the largest value shows that the time printed is that of the
    // maximum.
    clock.Advance(kSecond);
    queue.AddVal(9);
    const auto data = queue.ReadStatData();
    EXPECT_EQ(data.count, 3u);
    EXPECT_EQ(data.min, 3u);
    EXPECT_EQ(data.max, 9u);
    EXPECT_NEAR(data.average, 5.6667, 1e-4);
    EXPECT_EQ(queue.GetLogStr(), L"STATISTICS: Queue: steps=3 max=9 at " +
                                     LocalText(kSomeInstant + kSecond, L"%T") + L" avg=5.67 min=3");
    EXPECT_EQ(queue.StatDataToString(), L"STATISTICS: Queue: steps=0");

    queue.AddVal(40);
    queue.Clear();
    queue.AddVal(7);
    const auto restarted = queue.ReadStatData();
    EXPECT_EQ(restarted.min, 7u);
    EXPECT_EQ(restarted.max, 7u);
    EXPECT_EQ(restarted.average, 7.0);
}

TEST(ValStatistic, LogScaleTruncatesIntegerExtremes)
{
    ValStatistic<int> halves(L"H", 0.5, 2);
    // Scaled by 0.5 the extremes are 1.5 and 2, cut to int as 1 and 2, while the average keeps its
    // fraction: 3.5 * 0.5 = 1.75.
    halves.AddVal(3);
    halves.AddVal(4);
    const auto data = halves.ReadStatData();
    EXPECT_EQ(data.min, 1);
    EXPECT_EQ(data.max, 2);
    EXPECT_EQ(data.average, 1.75);

    ValStatistic<double> doubles(L"D", 1.0, 1);
    doubles.AddVal(2.25);
    std::wostringstream out;
    doubles.StatDataToStream(out);
    // No clock is pinned here, so only the text after the time of the maximum is compared.
    EXPECT_TRUE(out.str().ends_with(L" avg=2.2 min=2.2")) << out.str();
}
