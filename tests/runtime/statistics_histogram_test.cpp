/*
 * Checks the histogram that turns clock values into intervals, rounds them to a unit and prints
 * their figures as one log line. BeginTime closes the interval since the pending event and starts
 * the next, while EndTime closes one without starting another. Nothing is recorded before Setup
 * succeeds. Printing clears the values but leaves the printed figures in GetStat, and it needs a
 * log level above 2, which is why the tests raise it.
 */
#include "runtime/statistics/interval_histogram.h"
#include "statistics_test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// A histogram in milliseconds of a nanosecond clock over 0 to 50 ms, as the RTP manager sets one up.
Histogram MakeRecv(HistogramMode mode = HistogramMode::Full)
{
    Histogram histogram(L"RtpManager.Recv");
    // One unit is 1000000000 / 1000 = 1000000 clock ticks, that is 1 ms.
    histogram.Setup(mode, 1, 1000000000, 1000, 0, 50);
    return histogram;
}

// Records the values as intervals between events, starting at a clock value of 1 s.
void Feed(Histogram& histogram, std::initializer_list<long> milliseconds)
{
    long t = 1000000000;
    // Drops a begin left pending, or the gap between two feeds would be recorded as an interval.
    histogram.CancelTime();
    histogram.BeginTime(t);
    for (long ms : milliseconds) {
        t += ms * 1000000;
        histogram.BeginTime(t);
    }
}

}  // namespace

TEST(IntervalHistogram, PrintsItsStatisticsLine)
{
    PinnedClock clock(kSomeInstant);
    LogRecords log;
    log.SetLevel(3);
    Histogram histogram = MakeRecv();
    // The mean is 9 / 3 = 3, the mean distance from it (1 + 2 + 1) / 3 = 1.33333, and the root of
    // the mean square distance sqrt(6 / 3) = 1.41421.
    Feed(histogram, {2, 5, 2});
    histogram.PrintReset();
    const std::wstring maxTime = LocalText(kSomeInstant, L"%T") + L".042";
    EXPECT_EQ(log.TakeContaining(L"STATISTICS: RtpManager"),
              std::vector<std::wstring>{
                  L"STATISTICS: RtpManager.Recv: N=3, E=3, J=1.33333, S=1.41421, Min=2, Max=5(" + maxTime +
                  L"), Unit=1/1000"});

    // These are the figures just printed, still readable after the reset.
    const Statistics& figures = histogram.GetStat();
    EXPECT_EQ(figures.N, 3u);
    EXPECT_EQ(figures.Max, 5.0);

    // The brief mode leaves two of the figures out of the line.
    Histogram brief = MakeRecv(HistogramMode::Brief);
    Feed(brief, {2, 5, 2});
    brief.PrintReset();
    EXPECT_EQ(log.TakeContaining(L"STATISTICS: RtpManager"),
              std::vector<std::wstring>{L"STATISTICS: RtpManager.Recv: N=3, E=3, Min=2, Max=5(" + maxTime +
                                        L"), Unit=1/1000"});
}

TEST(IntervalHistogram, RoundsToTheUnitAndCountsOutOfRangeValues)
{
    PinnedClock clock(kSomeInstant);
    LogRecords log;
    log.SetLevel(3);
    Histogram histogram = MakeRecv();
    histogram.binsSwitch = true;
    histogram.BeginTime(1000000000);
    // Half a unit is added before the division cuts the fraction: 2500000 + 500000 gives 3, and
    // -3000000 + 500000 gives -2.
    histogram.BeginTime(1002500000);  // 2.5 ms: 3
    histogram.BeginTime(1004999999);  // 2.499999 ms: 2
    histogram.BeginTime(1064999999);  // 60 ms: above the range
    histogram.EndTime(1061999999);    // -3 ms: -2 (negative differences truncate), below the range
    histogram.PrintReset();
    const auto lines = log.TakeContaining(L"STATISTICS: RtpManager");
    ASSERT_EQ(lines.size(), 1u);
    // Four values fall into four different cells, 25 % each. Values outside the range still count
    // towards the extremes below.
    EXPECT_TRUE(lines[0].ends_with(L"Unit=1/1000 Histogram:  least:25 [2]:25 [3]:25 greatest:25"))
        << lines[0];
    EXPECT_NE(lines[0].find(L"Min=-2, Max=60("), std::wstring::npos) << lines[0];
}

TEST(IntervalHistogram, SetupClearsAndRefusesBadArguments)
{
    Histogram histogram(L"T");
    // An empty range, zero units per second and a zero clock rate are refused in turn.
    EXPECT_THROW(histogram.Setup(HistogramMode::Full, 1, 1000, 1000, 5, 5), std::invalid_argument);
    EXPECT_THROW(histogram.Setup(HistogramMode::Full, 1, 1000, 0, 0, 5), std::invalid_argument);
    EXPECT_THROW(histogram.Setup(HistogramMode::Full, 1, 0, 1000, 0, 5), std::invalid_argument);
    histogram.BeginTime(10);  // not set up: ignored
    histogram.BeginTime(20);

    histogram.Setup(HistogramMode::Full, 0, 1000, 1000, 0, 50);
    const Statistics figures = histogram.GetStat();
    // Without values the extremes stand at the opposite ends of the 32-bit range, so that a first
    // value would replace both.
    EXPECT_EQ(figures.N, 0u);
    EXPECT_EQ(figures.Min, 2147483647.0);
    EXPECT_EQ(figures.Max, -2147483648.0);
    EXPECT_EQ(figures.unit, 1000u);
}

TEST(IntervalHistogram, BeginAndEndPairsRecordDurations)
{
    LogRecords log;
    log.SetLevel(3);
    Histogram histogram(L"Pairs");
    // Clock and unit run at the same rate, so one tick is one unit.
    histogram.Setup(HistogramMode::Full, 1, 1000, 1000, 0, 100);
    histogram.EndTime(50);  // nothing pending: nothing recorded
    histogram.BeginTime(100);
    histogram.EndTime(130);
    histogram.BeginTime(200);  // arms again
    histogram.BeginTime(210);
    // EndTime left nothing pending, so the gap from 130 to 200 is not an interval. The two
    // recorded are 30 and 10, with a mean of 20.
    histogram.CalculateStatistics();
    EXPECT_EQ(histogram.GetStat().N, 2u);
    EXPECT_EQ(histogram.GetStat().E, 20.0);
}

TEST(IntervalHistogram, PrintsOncePerPeriodAndOnlyAboveLevelTwo)
{
    PinnedClock clock(kSomeInstant);
    LogRecords log;
    log.SetLevel(3);
    Histogram histogram = MakeRecv();
    Feed(histogram, {4});  // the first value arms the print detector
    clock.Advance(kMinute);
    histogram.BeginTime(1010000000);  // 6 ms after the last event, in the next minute: prints with it
    const auto lines = log.TakeContaining(L"STATISTICS: RtpManager");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(L" N=2, E=5,"), std::wstring::npos) << lines[0];
    EXPECT_EQ(histogram.GetStat().N, 2u);
    // The chain goes on after the clear.
    histogram.BeginTime(1017000000);
    // The interval runs from 1010000000, the event that caused the print. If printing dropped the
    // pending event, no value would be recorded here.
    histogram.CalculateStatistics();
    EXPECT_EQ(histogram.GetStat().N, 1u);

    // One value is waiting, so it is the level alone that keeps the line away.
    log.SetLevel(2);
    histogram.PrintReset();
    EXPECT_TRUE(log.TakeContaining(L"STATISTICS: RtpManager").empty());
}

TEST(IntervalHistogram, CountersJoinTheLine)
{
    LogRecords log;
    log.SetLevel(3);
    Histogram histogram(L"T");
    histogram.Setup(HistogramMode::Full, 1, 1000, 1000, 0, 10);
    // With neither values nor counters there is nothing to print.
    histogram.PrintReset();
    EXPECT_TRUE(log.TakeContaining(L"STATISTICS: T").empty());

    // 3 and one increment make 4; without values the line holds the counters alone.
    histogram.SetCounter(L"x", 3);
    histogram.IncCounter(L"x");
    histogram.PrintReset();
    EXPECT_EQ(log.TakeContaining(L"STATISTICS: T"), std::vector<std::wstring>{L"STATISTICS: T: x=4"});
    // The counters stay, at 0.
    histogram.PrintReset();
    EXPECT_EQ(log.TakeContaining(L"STATISTICS: T"), std::vector<std::wstring>{L"STATISTICS: T: x=0"});
}
