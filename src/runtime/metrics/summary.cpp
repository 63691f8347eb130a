/*
 * Keeps count, sum and extremes of observed values since the last clearing, and estimates
 * quantiles over a recent time window. An observation updates the totals under the summary's mutex
 * and then goes into every estimator of a ring; as time passes, the estimators are reset in turn,
 * and the one that answers is the one filled longest. Each estimator buffers values, merges them
 * in sorted batches into a sample list and thins that list out. Queries also rotate, merge and
 * thin out, so even a collection changes state and needs the mutex.
 */
#include "runtime/metrics/summary.h"

#include "runtime/statistics/stat_clock.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace metrics {
namespace detail {

// The tightest tolerance any target sets at this rank, with n the length of the sample list. For
// the target 0.5 within 0.05, u and v are both 0.2: with n = 100, rank 30 allows 0.2 * 70 = 14,
// rank 80 allows 16, and rank 50 only 10, so samples stay densest around the wanted quantile.
// Without targets the result is n + 1.
double CKMSQuantiles::allowableError(std::int32_t rank) const
{
    const double n = static_cast<double>(_samples.size());
    double minError = n + 1;
    for (const auto& target : _targets) {
        const double error = target.quantile * n >= rank ? target.u * (n - rank) : target.v * rank;
        minError = std::min(minError, error);
    }
    return minError;
}

void CKMSQuantiles::insert(double value)
{
    _buffer[_bufferCount++] = value;
    // Flushing as soon as the buffer is full guarantees a free slot for the next value.
    if (_bufferCount == kBufferSize) {
        insertBatch();
        compress();
    }
}

bool CKMSQuantiles::insertBatch()
{
    if (_bufferCount == 0) {
        return false;
    }
    // Sorting lets the cursor p below move only forward through the sample list during the whole
    // batch.
    std::sort(_buffer.begin(), _buffer.begin() + static_cast<std::ptrdiff_t>(_bufferCount));
    std::size_t start = 0;
    // The loop looks at _samples[p - 1] with p starting at 1, so the list must hold an entry
    // first; the batch's smallest value becomes it.
    if (_samples.empty()) {
        _samples.push_back(Item{_buffer[0], 1, 0});
        ++_count;
        start = 1;
    }
    std::size_t p = 1;
    for (std::size_t i = start; i < _bufferCount; ++i) {
        const double x = _buffer[i];
        std::size_t n = _samples.size();
        while (p < n && _samples[p - 1].value < x) {
            ++p;
        }
        // The new value goes before the entry the cursor stopped at if that one is greater,
        // otherwise after it, which keeps the list sorted. With samples 1 and 3, the value 2 stops
        // at p = 2 and is inserted at index 1.
        const std::size_t at = _samples[p - 1].value > x ? p - 1 : p;
        std::int32_t delta = 0;
        if (at != 1 && at != n - 1) {
            const double allowed = allowableError(static_cast<std::int32_t>(at + 1));
            delta = static_cast<std::int32_t>(std::floor(allowed)) + 1;
        }
        _samples.insert(_samples.begin() + static_cast<std::ptrdiff_t>(at), Item{x, 1, delta});
        ++_count;
        p = at + 1;
    }
    _bufferCount = 0;
    return true;
}

// Merges an entry into its right neighbour where their combined rank uncertainty stays within the
// tolerance. The g values still add up to _count, and the last entry, the largest value, is never
// removed.
void CKMSQuantiles::compress()
{
    if (_samples.size() < 2) {
        return;
    }
    for (std::size_t i = 1; i < _samples.size(); ++i) {
        const Item& previous = _samples[i - 1];
        Item& item = _samples[i];
        if (previous.g + item.g + item.delta <= allowableError(static_cast<std::int32_t>(i))) {
            // This must precede the erase, which shifts the elements so that item would refer to
            // the next entry.
            item.g += previous.g;
            _samples.erase(_samples.begin() + static_cast<std::ptrdiff_t>(i - 1));
        }
    }
}

double CKMSQuantiles::get(double q)
{
    // Up to 499 values may still wait in the buffer; without this merge the answer would miss
    // them.
    insertBatch();
    compress();
    if (_samples.empty()) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    const auto desired = static_cast<std::int32_t>(q * static_cast<double>(_count));
    const double bound = desired + allowableError(desired) * 0.5;
    std::int32_t rankMin = 0;
    for (std::size_t i = 1; i < _samples.size(); ++i) {
        const Item& previous = _samples[i - 1];
        const Item& item = _samples[i];
        // rankMin is now the sum of g up to and including previous. The scan stops at the first
        // entry whose highest possible rank exceeds the bound and answers with the value before
        // it; if none does, or there is only one sample, the last value is the answer.
        rankMin += previous.g;
        if (rankMin + item.g + item.delta > bound) {
            return previous.value;
        }
    }
    return _samples.back().value;
}

void CKMSQuantiles::reset()
{
    _count = 0;
    _samples.clear();
    _bufferCount = 0;
}

// The estimators refer to this object's own copy of the targets, so _targets must stay declared
// before _estimators, and the object cannot be copied. The interval is the age divided by the
// buckets, 12 s for 60 s in 5 buckets; the test for 0 buckets avoids a division by zero before the
// body can throw.
TimeWindowQuantiles::TimeWindowQuantiles(const std::vector<CKMSQuantiles::Quantile>& targets,
                                         std::int64_t maxAgeNs, std::size_t ageBuckets)
    : _targets(targets), _estimators(ageBuckets, CKMSQuantiles(_targets)),
      _lastRotationNs(StatisticsClock::NowNs()),
      _rotationIntervalNs(ageBuckets == 0 ? 0 : maxAgeNs / static_cast<std::int64_t>(ageBuckets))
{
    // A zero interval would rotate forever.
    if (ageBuckets == 0 || _rotationIntervalNs <= 0) {
        throw std::invalid_argument("The time window needs at least one age bucket and a positive age");
    }
}

CKMSQuantiles& TimeWindowQuantiles::rotate()
{
    const std::int64_t now = StatisticsClock::NowNs();
    // Differences beyond 64 bits only happen with absurd clocks; treat them as "long ago".
    std::int64_t elapsed = 0;
    if (__builtin_sub_overflow(now, _lastRotationNs, &elapsed)) {
        elapsed = now > _lastRotationNs ? std::numeric_limits<std::int64_t>::max() : 0;
    }
    // If the clock was set back, elapsed is negative and nothing rotates until it has caught up.
    if (elapsed <= _rotationIntervalNs) {
        return _estimators[_current];
    }
    // The number of rotations that fell due: the least k with elapsed - k * interval <= interval.
    const std::int64_t rotations = (elapsed - 1) / _rotationIntervalNs;
    const std::size_t buckets = _estimators.size();
    if (static_cast<std::uint64_t>(rotations) >= buckets) {
        // Every estimator is reset on the way; no need to walk the ring more than once.
        for (auto& estimator : _estimators) {
            estimator.reset();
        }
    } else {
        // Resets the estimators being left, which then fill afresh until their turn comes again.
        // With 5 estimators, _current = 3 and two rotations, 3 and 4 are reset and 0 takes over.
        for (std::int64_t i = 0; i < rotations; ++i) {
            _estimators[(_current + static_cast<std::size_t>(i)) % buckets].reset();
        }
    }
    _current =
        (_current + static_cast<std::size_t>(static_cast<std::uint64_t>(rotations) % buckets)) % buckets;
    // Advances by whole intervals and not to now, so the remainder counts towards the next
    // rotation: 30 s elapsed at 12 s intervals makes two rotations and leaves 6 s.
    _lastRotationNs += rotations * _rotationIntervalNs;
    return _estimators[_current];
}

double TimeWindowQuantiles::get(double q)
{
    return rotate().get(q);
}

void TimeWindowQuantiles::insert(double value)
{
    // Rotating first keeps a reset that is already due from wiping the new value. Every estimator
    // then gets the value, because each will answer queries later in its turn.
    rotate();
    for (auto& estimator : _estimators) {
        estimator.insert(value);
    }
}

void TimeWindowQuantiles::reset()
{
    for (auto& estimator : _estimators) {
        estimator.reset();
    }
    _current = 0;
    _lastRotationNs = StatisticsClock::NowNs();
}

}  // namespace detail

namespace {

std::int64_t MillisToNanos(std::int64_t ms)
{
    std::int64_t ns = 0;
    // An age of 0 passes here but is refused by the window's constructor, since it leaves a zero
    // interval.
    if (ms < 0 || __builtin_mul_overflow(ms, std::int64_t{1000000}, &ns)) {
        throw std::invalid_argument("The maximum age of a summary must be between 0 and 2^63 nanoseconds");
    }
    return ns;
}

}  // namespace

Summary::Summary() : Summary({detail::CKMSQuantiles::Quantile(0.5, 0.05)}, 60000, 5) {}

Summary::Summary(const Quantiles& targets, std::int64_t maxAgeMs, std::size_t ageBuckets)
    : Metric(kType), _targets(targets), _window(targets, MillisToNanos(maxAgeMs), ageBuckets)
{}

void Summary::Observe(double value)
{
    std::lock_guard lock(_mutex);
    // The first value sets both extremes; compared with the initial zeros, a first value of -3
    // would leave the maximum at 0.
    if (_count == 0) {
        _min = _max = value;
        _maxTimeNs = StatisticsClock::NowNs();
    } else {
        // The strict comparison keeps the time at which the maximum was first reached when an
        // equal value follows.
        if (value > _max) {
            _max = value;
            _maxTimeNs = StatisticsClock::NowNs();
        }
        if (value <= _min) {
            _min = value;
        }
    }
    ++_count;
    _sum += value;
    _window.insert(value);
}

void Summary::Clear()
{
    std::lock_guard lock(_mutex);
    _count = 0;
    _sum = 0;
    _max = 0;
    _min = 0;
    _maxTimeNs = 0;
    _window.reset();
}

ClientMetric Summary::Collect() const
{
    std::lock_guard lock(_mutex);
    ClientMetric sample;
    sample.timestamp = StatisticsClock::NowNs() / 1000;
    ClientMetric::Summary summary;
    summary.quantiles.reserve(_targets.size());
    for (const auto& target : _targets) {
        // With no value in the window the estimate is NaN, while the count and sum below may still
        // be non-zero, as they do not expire.
        summary.quantiles.emplace_back(target.quantile, _window.rotate().get(target.quantile));
    }
    summary.count = _count;
    summary.sum = _sum;
    summary.average = _count == 0 ? 0.0 : _sum / static_cast<double>(_count);
    summary.maximum = _max;
    summary.minimum = _min;
    // The period is one rotation interval, not the whole age: 12000000 us for the default summary.
    summary.periodUs = static_cast<std::uint64_t>(_window.RotationIntervalNs() / 1000);
    summary.maxTimeUs = _maxTimeNs / 1000;
    sample.value = std::move(summary);
    return sample;
}

}  // namespace metrics
