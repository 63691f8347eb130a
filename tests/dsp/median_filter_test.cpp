/*
 * Compares running median and average filters with hand-computed sequences and a sorted reference
 * window, then checks a meter built on such statistics. The filters drop their oldest value once
 * full, so results depend on the order of the values. The meter takes a deviation with a frame
 * count on each call, averages the deviations and steps its median when enough frames have passed.
 */
#include "dsp/analysis/average_filter.h"
#include "dsp/analysis/buffer_meter.h"
#include "dsp/analysis/median_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

// The loop reads medians at the index of each value, so both lists must have the same length.
// Without the fill, the window starts empty and the median covers just the values added so far.
struct MedianCase
{
    const char* name;
    unsigned window;
    bool filled;  // filled with 0.0 first
    double fill;
    std::vector<double> values;
    std::vector<double> medians;  // after each value
};

}  // namespace

TEST(MedianFilter, FollowsTheSequencesOfItsWindow)
{
    // In the first case, five fives leave five zeros in the ten slots, so the middle pair is 0 and
    // 5 and the median 2.5. In the last, the fifth value pushes out the 4, leaving 3, 2, 1, 0 and
    // a median of 1.5.
    std::vector<MedianCase> cases = {
        {"zeros then fives", 10, true, 0.0, {5, 5, 5, 5, 5, 5}, {0, 0, 0, 0, 2.5, 5}},
        {"empty window", 10, false, 0.0, {1, 2, 3, 4}, {1, 1.5, 2, 2.5}},
        {"descending into empty", 4, false, 0.0, {4, 3, 2, 1, 0}, {4, 3.5, 3, 2.5, 1.5}},
    };
    // 100 slots of 1.0 receiving 2.0: 1.0 for 49 values, 1.5 at the 50th, 2.0 from the 51st on.
    MedianCase ones{"ones then twos", 100, true, 1.0, {}, {}};
    for (int i = 1; i <= 60; ++i) {
        ones.values.push_back(2.0);
        ones.medians.push_back(i < 50 ? 1.0 : i == 50 ? 1.5 : 2.0);
    }
    cases.push_back(ones);

    for (const auto& c : cases) {
        dsp::MedianFilter<double> filter;
        filter.Resize(c.window);
        if (c.filled) {
            filter.Fill(c.fill);
        }
        for (size_t i = 0; i < c.values.size(); ++i) {
            filter.AddValue(c.values[i]);
            EXPECT_DOUBLE_EQ(filter.GetMedian(), c.medians[i]) << c.name << ", value " << i + 1;
        }
    }
}

TEST(MedianFilter, WithoutAWindowIgnoresValues)
{
    dsp::MedianFilter<double> filter;
    // Before Resize there is no slot to hold a value, so the count stays 0.
    filter.AddValue(3.0);
    EXPECT_EQ(filter.GetMedian(), 0.0);
    EXPECT_EQ(filter.GetCount(), 0u);
}

TEST(MedianFilter, MatchesASortedWindowOnRandomValues)
{
    // The fixed seed repeats the same engine sequence on every run, so a failure can be
    // reproduced.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> value(-20, 20);  // many equal values
    for (unsigned window : {1u, 2u, 7u, 10u, 100u}) {
        dsp::MedianFilter<double> filter;
        filter.Resize(window);
        std::vector<double> recent;
        for (int i = 0; i < 1000; ++i) {
            const double x = value(random);
            filter.AddValue(x);
            recent.push_back(x);
            if (recent.size() > window) {
                recent.erase(recent.begin());
            }
            // Sorting works on a copy because recent must keep arrival order for the erase of its
            // oldest value.
            std::vector<double> sorted = recent;
            std::sort(sorted.begin(), sorted.end());
            const size_t m = sorted.size();
            const double expected = m % 2 ? sorted[m / 2] : (sorted[m / 2 - 1] + sorted[m / 2]) / 2;
            ASSERT_DOUBLE_EQ(filter.GetMedian(), expected) << "window " << window << ", value " << i;
        }
    }
}

TEST(AverageFilter, KeepsTheNewestValuesOfItsWindowOrCapacity)
{
    dsp::AverageFilter<long> byWindow;
    // The smaller Init argument sets the limit: here 3, 4 and 5 remain and average 4. With limits
    // 2 and 100 below, -6 is dropped and (10 + 20) / 2 = 15.
    byWindow.Init(10, 3);
    for (long v : {1, 2, 3, 4, 5}) {
        byWindow.Add(v);
    }
    EXPECT_EQ(byWindow.GetCount(), 3u);
    EXPECT_DOUBLE_EQ(byWindow.GetAverage(), 4.0);

    dsp::AverageFilter<long> byCapacity;
    byCapacity.Init(2, 100);
    for (long v : {-6, 10, 20}) {
        byCapacity.Add(v);
    }
    EXPECT_DOUBLE_EQ(byCapacity.GetAverage(), 15.0);
    byCapacity.Clear();
    EXPECT_DOUBLE_EQ(byCapacity.GetAverage(), 0.0);

    dsp::AverageFilter<long> none;
    none.Add(5);
    EXPECT_EQ(none.GetCount(), 0u);
}

TEST(BufferMeter, StepsItsMedianOncePerSecondOfFrames)
{
    dsp::BufferMeter meter;
    meter.Init(48000);
    // Steps of an average of 100 replace the zeros of Fill one by one: the ten-slot median reads 0 up to
    // four steps, 50 at five and 100 from six on. 48000 frames are not enough for a step, so the first
    // comes with the 101st call of 480 frames, and the 480 carried over make every 100th call one more.
    const struct
    {
        int calls;
        double median;
    } checkpoints[] = {{100, 0}, {101, 0}, {500, 0}, {501, 50}, {600, 50}, {601, 100}};
    // The count carries over between checkpoints, so their call numbers must rise.
    int calls = 0;
    for (const auto& point : checkpoints) {
        while (calls < point.calls) {
            meter.AddDeviation(100, 480);
            ++calls;
        }
        EXPECT_DOUBLE_EQ(meter.GetMedian(), point.median) << "after " << calls << " calls";
    }
    EXPECT_DOUBLE_EQ(meter.GetAverage(), 100.0);
    EXPECT_EQ(meter.GetFrameTotal(), 601u * 480u);

    meter.Reset();
    EXPECT_EQ(meter.GetMedian(), 0.0);
    EXPECT_EQ(meter.GetAverage(), 0.0);
    EXPECT_EQ(meter.GetFrameTotal(), 0u);
    // An average of exactly -4 shows that none of the earlier deviations of 100 survived Reset.
    meter.AddDeviation(-4, 480);
    EXPECT_DOUBLE_EQ(meter.GetAverage(), -4.0);
}

TEST(BufferMeter, AtRateZeroStepsOnEveryCall)
{
    dsp::BufferMeter meter;
    meter.Init(0);
    // Even one frame exceeds a rate of 0. Six steps put 8 in six of the ten slots, so both middle
    // values are 8; five steps would give 4.
    for (int i = 0; i < 6; ++i) {
        meter.AddDeviation(8, 1);
    }
    EXPECT_DOUBLE_EQ(meter.GetMedian(), 8.0);
}
