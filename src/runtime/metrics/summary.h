#pragma once

#include "runtime/metrics/client_metric.h"
#include "runtime/metrics/metric.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace metrics {

namespace detail {

// Streaming estimate of targeted quantiles (Cormode, Korn, Muthukrishnan, Srivastava): a compressed,
// sorted sample list whose entries carry rank bounds, kept within the error the targets allow.
class CKMSQuantiles
{
public:
    struct Quantile
    {
        Quantile(double quantile, double error)
            : quantile(quantile), error(error), u(2.0 * error / (1.0 - quantile)), v(2.0 * error / quantile)
        {}
        double quantile;
        double error;
        double u;
        double v;
    };

    // The targets belong to the caller and must outlive the estimator.
    explicit CKMSQuantiles(const std::vector<Quantile>& targets) : _targets(targets) {}

    void insert(double value);
    // NaN when no value arrived since the last reset.
    double get(double q);
    void reset();

    std::size_t SampleCount() const noexcept { return _samples.size(); }
    std::size_t BufferedCount() const noexcept { return _bufferCount; }

private:
    struct Item
    {
        double value;
        std::int32_t g;
        std::int32_t delta;
    };

    static constexpr std::size_t kBufferSize = 500;

    double allowableError(std::int32_t rank) const;
    bool insertBatch();
    void compress();

    const std::vector<Quantile>& _targets;
    std::uint64_t _count = 0;
    std::vector<Item> _samples;
    std::array<double, kBufferSize> _buffer{};
    std::size_t _bufferCount = 0;
};

// A ring of estimators reset one after the other, so that the current one holds the values of the
// last (buckets - 1) to buckets rotation intervals.
class TimeWindowQuantiles
{
public:
    // Throws std::invalid_argument when the buckets or the interval they leave would be 0.
    TimeWindowQuantiles(const std::vector<CKMSQuantiles::Quantile>& targets, std::int64_t maxAgeNs,
                        std::size_t ageBuckets);
    TimeWindowQuantiles(const TimeWindowQuantiles&) = delete;
    TimeWindowQuantiles& operator=(const TimeWindowQuantiles&) = delete;

    double get(double q);
    void insert(double value);
    // Performs the rotations that fell due and returns the estimator that answers queries.
    CKMSQuantiles& rotate();
    void reset();

    std::int64_t RotationIntervalNs() const noexcept { return _rotationIntervalNs; }

private:
    const std::vector<CKMSQuantiles::Quantile> _targets;
    std::vector<CKMSQuantiles> _estimators;
    std::size_t _current = 0;
    std::int64_t _lastRotationNs;
    std::int64_t _rotationIntervalNs;
};

}  // namespace detail

// Count, sum, extremes and quantile estimates over a sliding time window. Observe and Collect run
// under the summary's own mutex.
class Summary : public Metric
{
public:
    static constexpr Metric::Type kType = Metric::Type::Summary;
    using Quantiles = std::vector<detail::CKMSQuantiles::Quantile>;

    // The median within 0.05, over 60 seconds in 5 age buckets.
    Summary();
    Summary(const Quantiles& targets, std::int64_t maxAgeMs, std::size_t ageBuckets);

    void Observe(double value);
    // Starts over: count, sum, extremes and the window.
    void Clear() override;
    // Rotates and merges the estimators but changes no reported figure.
    ClientMetric Collect() const override;

private:
    const Quantiles _targets;
    mutable std::mutex _mutex;
    std::uint64_t _count = 0;
    double _sum = 0;
    double _max = 0;
    double _min = 0;
    std::int64_t _maxTimeNs = 0;
    mutable detail::TimeWindowQuantiles _window;
};

}  // namespace metrics
