#include "runtime/metrics/metrics.h"
#include "statistics_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

using metrics::ClientMetric;

TEST(MetricValueStat, EmptyStatistic)
{
    metrics::ValueStat<double> stat;
    EXPECT_TRUE(stat.IsEmpty());
    EXPECT_EQ(stat.Get(false), metrics::ValueStatData<double>());
    const ClientMetric collected = stat.Collect();
    EXPECT_EQ(collected.VarType(), 0);
    EXPECT_EQ(std::get<ClientMetric::Counter>(collected.value).value, 0);
    EXPECT_EQ(collected.timestamp, 0);
}

TEST(MetricValueStat, TracksExtremesAndTheTimeOfTheFirstMaximum)
{
    PinnedClock clock(kSomeInstant);
    metrics::ValueStat<double> stat;
    stat.Observe(4.5);
    auto data = stat.Get(false);
    EXPECT_EQ(data.steps, 1u);
    EXPECT_EQ(data.min, 4.5);
    EXPECT_EQ(data.max, 4.5);
    EXPECT_EQ(data.avg, 4.5);
    EXPECT_EQ(data.maxTimeNs, kSomeInstant);

    clock.Advance(kSecond);
    stat.Observe(4.5);  // equal to the maximum: its time stays
    stat.Observe(1.5);
    data = stat.Get(false);
    EXPECT_EQ(data.maxTimeNs, kSomeInstant);
    EXPECT_EQ(data.min, 1.5);
    EXPECT_EQ(data.avg, 3.5);

    const ClientMetric first = stat.Collect();
    clock.Advance(kSecond);
    const ClientMetric second = stat.Collect();
    EXPECT_EQ(std::get<ClientMetric::ValueStat>(first.value),
              std::get<ClientMetric::ValueStat>(second.value));
    EXPECT_NE(first.timestamp, second.timestamp);

    EXPECT_EQ(stat.Get(true).steps, 3u);
    EXPECT_EQ(stat.Get(false).steps, 0u);
}

TEST(MetricValueStat, IntegerAveragesDivideInTheirOwnType)
{
    metrics::ValueStat<int> signedStat;
    signedStat.Observe(-3);
    signedStat.Observe(-4);
    EXPECT_EQ(signedStat.Get(false).avg, -3);
    EXPECT_EQ(std::get<ClientMetric::ValueStat>(signedStat.Collect().value).avg, -3.0);

    metrics::ValueStat<unsigned int> unsignedStat;
    unsignedStat.Observe(4000000000u);
    unsignedStat.Observe(4000000001u);
    // The sum wraps in 32 bits, as it is held in the value type.
    EXPECT_EQ(unsignedStat.Get(false).avg, (4000000000u + 4000000001u) / 2);

    metrics::ValueStat<float> nanStat;
    nanStat.Observe(2.0f);
    nanStat.Observe(std::nanf(""));
    const auto data = nanStat.Get(false);
    EXPECT_EQ(data.min, 2.0f);
    EXPECT_EQ(data.max, 2.0f);
    EXPECT_TRUE(std::isnan(data.avg));
}

// A producer and a consumer feeding one statistic each keep their own shard; a snapshot adds them up and a
// reset clears them all.
TEST(MetricValueStat, ValuesFromSeveralThreadsAddUp)
{
    PinnedClock clock(kSomeInstant);
    metrics::ValueStat<double> stat;
    std::thread([&] {
        stat.Observe(1.0);
        stat.Observe(5.0);
    }).join();
    clock.Advance(kSecond);
    std::thread([&] { stat.Observe(9.0); }).join();
    stat.Observe(0.5);

    const auto data = stat.Get(true);
    EXPECT_EQ(data.steps, 4u);
    EXPECT_EQ(data.min, 0.5);
    EXPECT_EQ(data.max, 9.0);
    EXPECT_EQ(data.maxTimeNs, kSomeInstant + kSecond);
    EXPECT_EQ(data.avg, 15.5 / 4);
    EXPECT_TRUE(stat.IsEmpty());
    std::thread([&] { stat.Observe(2.0); }).join();
    EXPECT_EQ(std::get<ClientMetric::ValueStat>(stat.Collect().value).max, 2.0);
}

TEST(MetricDurationStat, MeasuresIntervalsBetweenMarks)
{
    PinnedClock clock(kSomeInstant);
    metrics::DurationStat<long> stat;
    auto data = stat.Get(false);
    EXPECT_EQ(data.min, -1);
    EXPECT_EQ(data.max, 0);

    stat.End(100);  // no interval yet
    EXPECT_TRUE(stat.IsEmpty());
    stat.End(130);
    stat.Begin(200);
    stat.Begin(210);  // restarts the open interval
    stat.End(260);
    data = stat.Get(false);
    EXPECT_EQ(data.steps, 2u);
    EXPECT_EQ(data.min, 30);
    EXPECT_EQ(data.max, 50);
    EXPECT_EQ(data.avg, 40);
    EXPECT_DOUBLE_EQ(data.ratio, 80.0 / 160.0);

    // A clear keeps the open interval: the next End measures from the last mark, and the span of the
    // new period starts there too.
    stat.Clear();
    stat.End(300);
    data = stat.Get(true);
    EXPECT_EQ(data.steps, 1u);
    EXPECT_EQ(data.max, 40);
    EXPECT_EQ(data.ratio, 1.0);
}

TEST(MetricDurationStat, ObserveIsBeginThenEnd)
{
    PinnedClock clock(kSomeInstant);
    metrics::DurationStat<int> paired;
    metrics::DurationStat<int> observed;
    for (int i = 1; i < 5; ++i) {
        paired.Begin(i * 100);
        paired.End(i * 100 + i);
        observed.Observe(i * 100, i * 100 + i);
    }
    EXPECT_EQ(paired.Get(false), observed.Get(false));

    metrics::DurationStat<double> zero;
    zero.Observe(5, 5);
    const auto data = zero.Get(false);
    EXPECT_EQ(data.ratio, 0.0);  // first and last mark are equal
    EXPECT_EQ(data.min, 0);
    EXPECT_EQ(data.max, 0);
    EXPECT_EQ(data.maxTimeNs, 0);
}

TEST(MetricDurationStat, BatchAppliesItsMarksInOrder)
{
    PinnedClock clock(kSomeInstant);
    metrics::DurationStat<long> oneByOne;
    metrics::DurationStat<long> batched;
    oneByOne.End(100);
    oneByOne.End(130);
    oneByOne.Begin(200);
    oneByOne.Begin(210);
    oneByOne.End(260);
    oneByOne.End(260);
    {
        auto batch = batched.Lock();
        batch.End(100);
        batch.End(130);
        batch.Begin(200);
        batch.Begin(210);
        batch.End(260);
        batch.End(260);
    }
    EXPECT_EQ(batched.Get(false), oneByOne.Get(false));
    EXPECT_EQ(batched.Get(false).steps, 3u);
}

TEST(MetricDurationStat, CollectsFloatingFiguresTruncated)
{
    metrics::DurationStat<double> stat;
    stat.Observe(1.0, 3.75);
    stat.Observe(10.0, 1e300);
    const auto value = std::get<ClientMetric::DurationStat>(stat.Collect().value);
    EXPECT_EQ(value.min, 2);
    EXPECT_EQ(value.max, std::numeric_limits<long>::max());
    EXPECT_EQ(value.steps, 2u);
}

// Several producers update while the registry is collected; run under ThreadSanitizer this shows the
// updates and the snapshots do not race.
TEST(MetricStatConcurrency, ObservesFromSeveralThreadsWhileCollecting)
{
    metrics::Registry registry;
    auto& durations = registry.AddFamily<metrics::DurationStat<long>>("cycle", "", {}).Add({});
    auto& values = registry.AddFamily<metrics::ValueStat<double>>("ratio", "", {}).Add({});
    auto& counter = registry.AddFamily<metrics::Counter<long>>("packets", "", {}).Add({});
    auto& sizes =
        registry.AddFamily<metrics::Histogram<long>>("sizes", "", {}).Add({}, std::vector<long>{2, 5});
    constexpr int kThreads = 4;
    constexpr int kSteps = 20000;
    std::atomic<int> running{kThreads};
    std::thread collector([&] {
        while (running.load() > 0) {
            for (const auto& family : registry.Collect()) {
                EXPECT_EQ(family.metrics.size(), 1u);
            }
        }
    });
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&, t] {
            for (int i = 1; i <= kSteps; ++i) {
                durations.Observe(i * 10L, i * 10L + t + 1);
                values.Observe(t);
                counter.Increment();
                sizes.Observe(i % 8);
            }
            running.fetch_sub(1);
        });
    }
    for (auto& producer : producers) {
        producer.join();
    }
    collector.join();
    EXPECT_EQ(durations.Get(false).steps, static_cast<std::uint64_t>(kThreads * kSteps));
    EXPECT_EQ(durations.Get(false).max, kThreads);
    EXPECT_EQ(values.Get(false).steps, static_cast<std::uint64_t>(kThreads * kSteps));
    EXPECT_EQ(counter.Value(), kThreads * kSteps);
    // Every thread's share of the histogram is collected: values 0..7 in equal parts, sum 28 per 8 steps.
    const auto histogram = std::get<metrics::ClientMetric::Histogram>(sizes.Collect().value);
    ASSERT_EQ(histogram.buckets.size(), 3u);
    EXPECT_EQ(histogram.buckets[0].cumulativeCount, kThreads * kSteps / 8u * 3u);
    EXPECT_EQ(histogram.buckets[1].cumulativeCount, kThreads * kSteps / 8u * 6u);
    EXPECT_EQ(histogram.count, static_cast<std::uint64_t>(kThreads * kSteps));
    EXPECT_EQ(histogram.sum, kThreads * kSteps / 8.0 * 28.0);
}

// A reader's clear of a statistic its one writer updates without a lock takes effect at once for readers
// and is carried out by the writer's next update; a counter's clear keeps what is added after it.
TEST(MetricOneWriter, ClearIsSeenAtOnceAndKeepsTheOpenInterval)
{
    PinnedClock clock(kSomeInstant);
    constexpr metrics::OneWriter kWriter;
    metrics::DurationStat<long> durations;
    durations.Observe(100, 130, kWriter);
    durations.Begin(200, kWriter);
    durations.Clear();
    EXPECT_TRUE(durations.IsEmpty());
    EXPECT_EQ(durations.Collect().timestamp, 0);
    durations.End(260, kWriter);
    const auto data = durations.Get(true);
    EXPECT_EQ(data.steps, 1u);
    EXPECT_EQ(data.max, 60);
    EXPECT_EQ(data.ratio, 1.0);
    EXPECT_TRUE(durations.IsEmpty());

    metrics::ValueStat<double> values;
    values.Observe(7.0, metrics::OneWriter{0});
    values.Observe(9.0, metrics::OneWriter{1});
    values.Observe(3.0);
    EXPECT_EQ(values.Get(true).steps, 3u);
    EXPECT_TRUE(values.IsEmpty());
    values.Observe(5.0, metrics::OneWriter{1});
    const auto after = values.Get(false);
    EXPECT_EQ(after.steps, 1u);
    EXPECT_EQ(after.min, 5.0);
    EXPECT_EQ(after.max, 5.0);

    metrics::Counter<long> counter;
    counter.Increment(5, kWriter);
    counter.Clear();
    EXPECT_EQ(counter.Value(), 0);
    counter.Increment(kWriter);
    counter.Increment(-3, kWriter);
    EXPECT_EQ(counter.Value(), 1);
}

// Lock-free writers (a producer and a consumer side) update while readers take snapshots, some of them
// clearing: no snapshot is torn (a minimum above the maximum, an average outside them, a value never
// observed), and without clears no update is lost. Run under ThreadSanitizer it shows no race.
TEST(MetricOneWriter, SnapshotsDuringLockFreeUpdatesAreWhole)
{
    metrics::DurationStat<long> durations;
    metrics::ValueStat<double> values;
    metrics::Counter<long> counter;
    constexpr long kSteps = 100000;
    // The writers go on until the reader took its share of snapshots.
    std::atomic<bool> enough{false};
    std::atomic<int> running{2};
    std::thread producer([&] {
        for (long i = 1; i <= kSteps || !enough.load(); ++i) {
            durations.Observe(i * 10, i * 10 + 1 + i % 8, metrics::OneWriter{});
            values.Observe(static_cast<double>(i % 100), metrics::OneWriter{0});
            counter.Increment(metrics::OneWriter{});
        }
        running.fetch_sub(1);
    });
    std::thread consumer([&] {
        for (long i = 1; i <= kSteps || !enough.load(); ++i) {
            values.Observe(static_cast<double>(200 + i % 100), metrics::OneWriter{1});
        }
        running.fetch_sub(1);
    });
    long snapshots = 0;
    while (running.load() > 0) {
        const bool reset = ++snapshots % 4 == 0;
        if (snapshots == 2000) {
            enough = true;
        }
        const auto d = durations.Get(reset);
        if (d.steps != 0) {
            EXPECT_LE(d.min, d.max);
            EXPECT_GE(d.min, 1);
            EXPECT_LE(d.max, 8);
            EXPECT_GE(d.avg, d.min);
            EXPECT_LE(d.avg, d.max);
        }
        const auto v = values.Get(reset);
        if (v.steps != 0) {
            EXPECT_LE(v.min, v.max);
            EXPECT_GE(v.min, 0.0);
            EXPECT_LE(v.max, 299.0);
            EXPECT_GE(v.avg, v.min);
            EXPECT_LE(v.avg, v.max);
        }
        EXPECT_GE(counter.Value(), 0);
    }
    producer.join();
    consumer.join();
    EXPECT_GE(counter.Value(), kSteps);

    durations.Clear();
    values.Clear();
    for (long i = 1; i <= kSteps; ++i) {
        durations.Observe(i * 10, i * 10 + 2, metrics::OneWriter{});
        values.Observe(1.0, metrics::OneWriter{1});
    }
    EXPECT_EQ(durations.Get(false).steps, static_cast<std::uint64_t>(kSteps));
    EXPECT_EQ(values.Get(false).steps, static_cast<std::uint64_t>(kSteps));
}
