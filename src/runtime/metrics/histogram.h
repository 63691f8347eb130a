#pragma once

#include "runtime/metrics/counter.h"
#include "runtime/metrics/thread_shard.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace metrics {

// Counts observed values in buckets with fixed upper bounds, plus one bucket above them all, and keeps
// their sum. Lock-free: the buckets and the sum are atomics, so a collection that runs during
// observations may see a sum and counts a few observations apart. Threads that observe at once would
// fight over one cache line, so the counts and the sum are kept in a few shards, each on its own cache
// lines, and added up when collected. T is int, long or unsigned long.
template <typename T> class Histogram : public Metric
{
public:
    static constexpr Metric::Type kType = Metric::Type::Histogram;

    // No bounds and no bucket at all; Observe is ignored, ObserveMultiple only adds to the sum.
    Histogram() : Metric(kType), _stride(Stride(1)), _cells(kShards * _stride + kPerLine), _base(Base(_cells))
    {}
    // The bounds in ascending order (not checked); one bucket more than there are bounds.
    explicit Histogram(const std::vector<T>& bounds)
        : Metric(kType), _bounds(bounds), _buckets(bounds.size() + 1), _stride(Stride(_buckets + 1)),
          _cells(kShards * _stride + kPerLine), _base(Base(_cells))
    {}

    // A value equal to a bound falls into that bound's bucket.
    void Observe(T value) noexcept
    {
        if (_buckets == 0) {
            return;
        }
        std::size_t bucket = 0;
        while (bucket < _bounds.size() && _bounds[bucket] < value) {
            ++bucket;
        }
        std::atomic<T>* shard = _Shard(detail::ThisThreadShard<kShards>());
        shard[kSum].fetch_add(value);
        shard[kFirstBucket + bucket].fetch_add(1);
    }

    // Throws std::length_error, changing nothing, unless there is one increment per bucket; zero and
    // negative increments are skipped.
    void ObserveMultiple(const std::vector<T>& bucketIncrements, T sumOfValues)
    {
        if (bucketIncrements.size() != _buckets) {
            throw std::length_error(
                "The size of bucket_increments was not equal to the number of buckets in the histogram.");
        }
        std::atomic<T>* shard = _Shard(detail::ThisThreadShard<kShards>());
        shard[kSum].fetch_add(sumOfValues);
        for (std::size_t i = 0; i < _buckets; ++i) {
            if (bucketIncrements[i] > 0) {
                shard[kFirstBucket + i].fetch_add(bucketIncrements[i]);
            }
        }
    }

    // A cleared histogram starts from zero: the bucket counts go with the sum.
    void Clear() override
    {
        for (unsigned s = 0; s < kShards; ++s) {
            std::atomic<T>* shard = _Shard(s);
            for (std::size_t i = 0; i <= _buckets; ++i) {
                shard[i].store(0);
            }
        }
    }

    // Cumulative bucket counts; the last bucket's bound is positive infinity.
    ClientMetric Collect() const override
    {
        ClientMetric::Histogram histogram;
        histogram.buckets.reserve(_buckets);
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < _buckets; ++i) {
            total += static_cast<std::uint64_t>(_Total(kFirstBucket + i));
            const double bound = i < _bounds.size() ? static_cast<double>(_bounds[i])
                                                    : std::numeric_limits<double>::infinity();
            histogram.buckets.emplace_back(total, bound);
        }
        histogram.count = total;
        histogram.sum = static_cast<double>(_Total(kSum));
        return detail::Sample(std::move(histogram));
    }

private:
    static constexpr unsigned kShards = 8;
    static constexpr std::size_t kLine = 64;
    static constexpr std::size_t kPerLine = kLine / sizeof(std::atomic<T>);
    // Within a shard: the sum, then the buckets.
    static constexpr std::size_t kSum = 0;
    static constexpr std::size_t kFirstBucket = 1;

    // Cells per shard: whole cache lines.
    static std::size_t Stride(std::size_t cells) { return (cells + kPerLine - 1) / kPerLine * kPerLine; }
    // The first cell on a cache-line boundary (one line more than the shards need is allocated).
    static std::size_t Base(const std::vector<std::atomic<T>>& cells)
    {
        const auto address = reinterpret_cast<std::uintptr_t>(cells.data());
        return (kLine - address % kLine) % kLine / sizeof(std::atomic<T>);
    }

    std::atomic<T>* _Shard(unsigned shard) noexcept { return _cells.data() + _base + shard * _stride; }
    const std::atomic<T>* _Shard(unsigned shard) const noexcept
    {
        return _cells.data() + _base + shard * _stride;
    }

    // The shards' values added up, wrapping around in T like a single atomic would.
    T _Total(std::size_t cell) const noexcept
    {
        using U = std::make_unsigned_t<T>;
        U total = 0;
        for (unsigned s = 0; s < kShards; ++s) {
            total += static_cast<U>(_Shard(s)[cell].load(std::memory_order_relaxed));
        }
        return static_cast<T>(total);
    }

    const std::vector<T> _bounds;
    const std::size_t _buckets = 0;
    const std::size_t _stride;
    std::vector<std::atomic<T>> _cells;
    const std::size_t _base;
};

}  // namespace metrics
