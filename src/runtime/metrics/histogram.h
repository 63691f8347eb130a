#pragma once

#include "runtime/metrics/counter.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace metrics {

// Counts observed values in buckets with fixed upper bounds, plus one bucket above them all, and keeps
// their sum. Lock-free: the buckets and the sum are atomics, so a collection that runs during
// observations may see a sum and counts a few observations apart. T is int, long or unsigned long.
template <typename T> class Histogram : public Metric
{
public:
    static constexpr Metric::Type kType = Metric::Type::Histogram;

    // No bounds and no bucket at all; Observe is ignored, ObserveMultiple only adds to the sum.
    Histogram() : Metric(kType) {}
    // The bounds in ascending order (not checked); one bucket more than there are bounds.
    explicit Histogram(const std::vector<T>& bounds)
        : Metric(kType), _bounds(bounds), _buckets(bounds.size() + 1)
    {}

    // A value equal to a bound falls into that bound's bucket.
    void Observe(T value) noexcept
    {
        if (_buckets.empty()) {
            return;
        }
        std::size_t bucket = 0;
        while (bucket < _bounds.size() && _bounds[bucket] < value) {
            ++bucket;
        }
        _sum.Increment(value);
        _buckets[bucket].Increment();
    }

    // Throws std::length_error, changing nothing, unless there is one increment per bucket; zero and
    // negative increments are skipped.
    void ObserveMultiple(const std::vector<T>& bucketIncrements, T sumOfValues)
    {
        if (bucketIncrements.size() != _buckets.size()) {
            throw std::length_error(
                "The size of bucket_increments was not equal to the number of buckets in the histogram.");
        }
        _sum.Increment(sumOfValues);
        for (std::size_t i = 0; i < _buckets.size(); ++i) {
            _buckets[i].Increment(bucketIncrements[i]);
        }
    }

    // A cleared histogram starts from zero: the bucket counts go with the sum.
    void Clear() override
    {
        _sum.Clear();
        for (auto& bucket : _buckets) {
            bucket.Clear();
        }
    }

    // Cumulative bucket counts; the last bucket's bound is positive infinity.
    ClientMetric Collect() const override
    {
        ClientMetric::Histogram histogram;
        histogram.buckets.reserve(_buckets.size());
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < _buckets.size(); ++i) {
            total += static_cast<std::uint64_t>(_buckets[i].Value());
            const double bound = i < _bounds.size() ? static_cast<double>(_bounds[i])
                                                    : std::numeric_limits<double>::infinity();
            histogram.buckets.emplace_back(total, bound);
        }
        histogram.count = total;
        histogram.sum = static_cast<double>(_sum.Value());
        return detail::Sample(std::move(histogram));
    }

private:
    const std::vector<T> _bounds;
    std::vector<Counter<T>> _buckets;
    Gauge<T> _sum;
};

}  // namespace metrics
