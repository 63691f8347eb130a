/*
 * Drives single metric objects, without a family or registry around them, through observing,
 * collecting and clearing, and checks the numbers they report. Collect turns the live object into
 * a ClientMetric whose variant holds the record for its kind, and the two helpers take out that
 * record and its bucket counts. Where a result depends on time, a PinnedClock is created before
 * the metric and moved by hand in nanoseconds. The quantile estimator is also tested directly.
 */
#include "runtime/metrics/counter.h"
#include "runtime/metrics/histogram.h"
#include "runtime/metrics/summary.h"
#include "statistics_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

using metrics::ClientMetric;

namespace {

// Also checks the kind: std::get throws std::bad_variant_access when the metric collected a record
// other than Kind.
template <typename Kind> Kind Collected(const metrics::Metric& metric)
{
    return std::get<Kind>(metric.Collect().value);
}

// Flattens the counts so that one comparison covers the whole histogram; upper bounds have to be
// checked separately.
std::vector<std::uint64_t> Cumulative(const ClientMetric::Histogram& histogram)
{
    std::vector<std::uint64_t> counts;
    for (const auto& bucket : histogram.buckets) {
        counts.push_back(bucket.cumulativeCount);
    }
    return counts;
}

}  // namespace

// Only 1 and 7 count, giving 8; the steps 0 and -5 leave the total as it is, so a counter never
// falls except through Clear.
TEST(MetricKinds, CounterIgnoresNonPositiveIncrements)
{
    metrics::Counter<long> counter;
    counter.Increment();
    for (long step : {0L, -5L, 7L}) {
        counter.Increment(step);
    }
    EXPECT_EQ(counter.Value(), 8);
    EXPECT_EQ(Collected<ClientMetric::Counter>(counter).value, 8);
    counter.Clear();
    EXPECT_EQ(counter.Value(), 0);

    // The record holds a signed 64-bit number, so 2^63 from an unsigned counter wraps to the
    // smallest negative value.
    metrics::Counter<unsigned long> wide;
    wide.Increment(1ul << 63);
    EXPECT_EQ(Collected<ClientMetric::Counter>(wide).value, std::numeric_limits<std::int64_t>::min());
}

// Unlike a counter, a gauge accepts negative steps: -3 and then -4 give -7.
TEST(MetricKinds, GaugeAndInfoCollectTheirValues)
{
    metrics::Gauge<long> gauge;
    gauge.Set(-3);
    EXPECT_EQ(Collected<ClientMetric::Gauge>(gauge).value, -3.0);
    gauge.Increment(-4);
    EXPECT_EQ(gauge.Value(), -7);

    // A gauge's record is a double, which holds 2^63 exactly, so the value stays positive where
    // the counter's record wraps.
    metrics::Gauge<unsigned long> unsignedGauge;
    unsignedGauge.Set(1ul << 63);
    EXPECT_EQ(Collected<ClientMetric::Gauge>(unsignedGauge).value, 9223372036854775808.0);

    metrics::Info info;
    info.Set("Studio A");
    EXPECT_EQ(Collected<ClientMetric::Info>(info).text, "Studio A");
    info.Clear();
    EXPECT_EQ(Collected<ClientMetric::Info>(info).text, "");
}

// Time stamps are whole microseconds. Moving the clock by 1500 ns therefore raises the stamp by 1,
// and the remaining 500 ns are cut off.
TEST(MetricKinds, CollectionsOfAnUnchangedCounterDifferOnlyInTheirTimeStamps)
{
    PinnedClock clock(kSomeInstant);
    metrics::Counter<int> counter;
    counter.Increment(3);
    const ClientMetric first = counter.Collect();
    clock.Advance(1500);
    const ClientMetric second = counter.Collect();
    EXPECT_EQ(std::get<ClientMetric::Counter>(first.value).value, 3);
    EXPECT_EQ(std::get<ClientMetric::Counter>(second.value).value, 3);
    EXPECT_EQ(first.timestamp, kSomeInstant / 1000);
    EXPECT_EQ(second.timestamp, kSomeInstant / 1000 + 1);
    EXPECT_TRUE(first.labels.empty());
}

TEST(MetricKinds, BenchmarkTimesOneIntervalInWholeSeconds)
{
    PinnedClock clock(kSomeInstant);
    metrics::Benchmark benchmark;
    // Stop without a preceding Start records nothing.
    benchmark.Stop();
    EXPECT_EQ(benchmark.Get(), 0);

    benchmark.Start();
    clock.Advance(kSecond);
    benchmark.Start();  // ignored: the interval runs from the first Start
    // The interval is now 2.9 s, which is cut to 2 and not rounded to 3. Had the second Start
    // restarted it, 1.9 s would give 1.
    clock.Advance(1900000000);
    benchmark.Stop();
    EXPECT_EQ(benchmark.Get(), 2);
    EXPECT_EQ(Collected<ClientMetric::Counter>(benchmark).value, 2);

    benchmark.Clear();
    EXPECT_EQ(benchmark.Get(), 0);
}

TEST(MetricKinds, HistogramCountsCumulatively)
{
    // Three bounds make four buckets, the last one reaching to infinity. Alone they would hold 2,
    // 1, 0 and 1 values; summed from the left that is 2, 3, 3, 4.
    metrics::Histogram<long> histogram({1, 5, 10});
    for (long value : {1L, 1L, 5L, 11L}) {
        histogram.Observe(value);
    }
    auto collected = Collected<ClientMetric::Histogram>(histogram);
    EXPECT_EQ(Cumulative(collected), (std::vector<std::uint64_t>{2, 3, 3, 4}));
    ASSERT_EQ(collected.buckets.size(), 4u);
    EXPECT_EQ(collected.buckets[2].upperBound, 10.0);
    EXPECT_EQ(collected.buckets[3].upperBound, std::numeric_limits<double>::infinity());
    EXPECT_EQ(collected.count, 4u);
    EXPECT_EQ(collected.sum, 18.0);

    histogram.Observe(10);  // a value equal to a bound falls into that bound's bucket
    EXPECT_EQ(Cumulative(Collected<ClientMetric::Histogram>(histogram)),
              (std::vector<std::uint64_t>{2, 3, 4, 5}));
}

TEST(MetricKinds, HistogramObserveMultiple)
{
    metrics::Histogram<int> histogram({1, 5, 10});
    // One count per bucket is required, including the infinite one, so three counts for four
    // buckets throw. The sum of 0 afterwards shows that the 9 was not added first.
    EXPECT_THROW(histogram.ObserveMultiple({1, 1, 1}, 9), std::length_error);
    EXPECT_EQ(Collected<ClientMetric::Histogram>(histogram).sum, 0.0);

    // The negative count is treated as 0, so the totals run 2, 2, 2, 6. The sum is the 30 passed
    // in, not worked out from the counts.
    histogram.ObserveMultiple({2, 0, -1, 4}, 30);
    const auto collected = Collected<ClientMetric::Histogram>(histogram);
    EXPECT_EQ(Cumulative(collected), (std::vector<std::uint64_t>{2, 2, 2, 6}));
    EXPECT_EQ(collected.sum, 30.0);
}

TEST(MetricKinds, ClearedHistogramStartsFromZero)
{
    metrics::Histogram<unsigned long> histogram({1, 5});
    histogram.Observe(3);
    histogram.Observe(9);
    // Clear empties the buckets but keeps the bounds: two bounds still collect as three buckets.
    histogram.Clear();
    const auto collected = Collected<ClientMetric::Histogram>(histogram);
    EXPECT_EQ(collected.sum, 0.0);
    EXPECT_EQ(collected.count, 0u);
    EXPECT_EQ(Cumulative(collected), (std::vector<std::uint64_t>{0, 0, 0}));
}

TEST(MetricKinds, HistogramsWithoutBounds)
{
    // An explicitly empty list of bounds still gives the infinite bucket, whereas the default
    // constructor used below gives no bucket at all.
    metrics::Histogram<long> oneBucket(std::vector<long>{});
    oneBucket.Observe(-40);
    oneBucket.Observe(7);
    const auto collected = Collected<ClientMetric::Histogram>(oneBucket);
    ASSERT_EQ(collected.buckets.size(), 1u);
    EXPECT_EQ(collected.buckets[0].cumulativeCount, 2u);
    EXPECT_EQ(collected.buckets[0].upperBound, std::numeric_limits<double>::infinity());

    metrics::Histogram<long> noBucket;
    noBucket.Observe(5);  // ignored: there is no bucket to count it in
    // An empty list matches zero buckets, so nothing throws and the 4 enters the sum. The 5
    // observed before is missing from it, otherwise the sum would be 9.
    noBucket.ObserveMultiple({}, 4);
    const auto empty = Collected<ClientMetric::Histogram>(noBucket);
    EXPECT_TRUE(empty.buckets.empty());
    EXPECT_EQ(empty.count, 0u);
    EXPECT_EQ(empty.sum, 4.0);
}

TEST(MetricKinds, DefaultSummary)
{
    PinnedClock clock(kSomeInstant);
    metrics::Summary summary;
    auto collected = Collected<ClientMetric::Summary>(summary);
    ASSERT_EQ(collected.quantiles.size(), 1u);
    EXPECT_EQ(collected.quantiles[0].quantile, 0.5);
    // Without observations the quantile is NaN, which compares unequal even to itself, so
    // EXPECT_EQ could not check it.
    EXPECT_TRUE(std::isnan(collected.quantiles[0].value));
    EXPECT_EQ(collected.periodUs, 12000000u);
    EXPECT_EQ(collected.count, 0u);
    EXPECT_EQ(collected.sum, 0.0);
    EXPECT_EQ(collected.average, 0.0);
    EXPECT_EQ(collected.minimum, 0.0);
    EXPECT_EQ(collected.maximum, 0.0);

    summary.Observe(3);
    // Separates the two observations so that the time of the maximum can only come from the second
    // one.
    clock.Advance(kSecond);
    summary.Observe(7);
    collected = Collected<ClientMetric::Summary>(summary);
    EXPECT_EQ(collected.minimum, 3.0);
    EXPECT_EQ(collected.maximum, 7.0);
    EXPECT_EQ(collected.average, 5.0);
    EXPECT_EQ(collected.maxTimeUs, (kSomeInstant + kSecond) / 1000);

    // Every estimator has been reset after a pause longer than the window; the totals stay.
    clock.Advance(61 * kSecond);
    collected = Collected<ClientMetric::Summary>(summary);
    EXPECT_TRUE(std::isnan(collected.quantiles[0].value));
    EXPECT_EQ(collected.count, 2u);

    // Clear resets the totals as well, which the long pause did not.
    summary.Clear();
    EXPECT_EQ(Collected<ClientMetric::Summary>(summary).count, 0u);
}

TEST(MetricKinds, SummaryEstimatesTargetedQuantiles)
{
    // With time standing still no part of the window expires during the loop, so the estimates
    // cover all 10000 values.
    PinnedClock clock(kSomeInstant);
    metrics::Summary summary({{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}}, 60000, 5);
    for (int i = 1; i <= 10000; ++i) {
        // 7919 shares no factor with 10000, so the remainders hit 0 to 9999 once each: i = 1 gives
        // 7920 and i = 10000 gives 1.
        summary.Observe((i * 7919) % 10000 + 1);  // 1 to 10000, shuffled
    }
    const auto collected = Collected<ClientMetric::Summary>(summary);
    ASSERT_EQ(collected.quantiles.size(), 3u);
    // The allowed error is a share of the number of values, that is of ranks. As the values equal
    // their ranks, 0.05 allows 500 either way, 0.01 allows 100 and 0.001 allows 10.
    EXPECT_NEAR(collected.quantiles[0].value, 5000, 10000 * 0.05);
    EXPECT_NEAR(collected.quantiles[1].value, 9000, 10000 * 0.01);
    EXPECT_NEAR(collected.quantiles[2].value, 9900, 10000 * 0.001);
    EXPECT_EQ(collected.count, 10000u);
}

TEST(MetricKinds, EstimatorMergesItsBufferEvery500Values)
{
    const std::vector<metrics::detail::CKMSQuantiles::Quantile> targets{{0.5, 0.05}};
    metrics::detail::CKMSQuantiles estimator(targets);
    for (int i = 0; i < 499; ++i) {
        estimator.insert(i);
    }
    EXPECT_EQ(estimator.SampleCount(), 0u);
    EXPECT_EQ(estimator.BufferedCount(), 499u);
    // The 500th value triggers the merge, which empties the buffer at once.
    estimator.insert(499);
    EXPECT_GT(estimator.SampleCount(), 0u);
    EXPECT_EQ(estimator.BufferedCount(), 0u);

    estimator.insert(1000);
    EXPECT_EQ(estimator.BufferedCount(), 1u);
    // Reading a quantile merges the buffer too, so the lone 1000 is included. The middle of the
    // 501 values is 250, with 501 * 0.05 = 25.05 allowed either way.
    EXPECT_NEAR(estimator.get(0.5), 250, 501 * 0.05);
    EXPECT_EQ(estimator.BufferedCount(), 0u);
}

TEST(MetricKinds, SummaryRefusesAWindowWithoutBuckets)
{
    // Zero buckets and a zero window length are both invalid arguments; an impossibly large number
    // of buckets is reported as std::length_error instead.
    EXPECT_THROW(metrics::Summary({{0.5, 0.05}}, 60000, 0), std::invalid_argument);
    EXPECT_THROW(metrics::Summary({{0.5, 0.05}}, 0, 5), std::invalid_argument);
    EXPECT_THROW(metrics::Summary({{0.5, 0.05}}, 1000, std::numeric_limits<std::size_t>::max()),
                 std::length_error);
}
