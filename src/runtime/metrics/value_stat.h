#pragma once

#include "runtime/metrics/client_metric.h"
#include "runtime/metrics/metric.h"
#include "runtime/metrics/spin_mutex.h"
#include "runtime/metrics/stat_data.h"
#include "runtime/statistics/number_cast.h"
#include "runtime/statistics/stat_clock.h"

#include <cstdint>
#include <mutex>
#include <type_traits>

namespace metrics {

namespace detail {

// The locking and snapshot steps both statistics share. Derived supplies, called under the mutex,
// _SnapshotLocked (the record with its average and ratio), _ClearLocked and _CollectedLocked (the value
// of the collected sample).
template <typename Derived, typename Data> class LockedStatistic : public Metric
{
public:
    using Metric::Metric;

    // A snapshot; with reset the statistic is cleared in the same locked step.
    Data Get(bool reset)
    {
        std::lock_guard lock(_mutex);
        if (_data.steps == 0) {
            return Data();
        }
        Data snapshot = Self()._SnapshotLocked();
        if (reset) {
            Self()._ClearLocked();
        }
        return snapshot;
    }

    bool IsEmpty() const
    {
        std::lock_guard lock(_mutex);
        return _data.steps == 0;
    }

    void Clear() override
    {
        std::lock_guard lock(_mutex);
        Self()._ClearLocked();
    }

    // Never clears. An empty statistic gives the default sample.
    ClientMetric Collect() const override
    {
        std::lock_guard lock(_mutex);
        if (_data.steps == 0) {
            return ClientMetric();
        }
        ClientMetric sample;
        sample.timestamp = StatisticsClock::NowNs() / 1000;
        sample.value = Self()._CollectedLocked();
        return sample;
    }

protected:
    Data _data;
    // Updates are a few additions and comparisons: a spinning lock, lighter than a mutex when producers
    // meet.
    mutable SpinMutex _mutex;

private:
    Derived& Self() { return static_cast<Derived&>(*this); }
    const Derived& Self() const { return static_cast<const Derived&>(*this); }
};

}  // namespace detail

// Count, sum, extremes and the time of the largest value of a stream of values, handed out as
// snapshots and collected as the ValueStat kind. Updates and snapshots share the statistic's lock, so
// any thread may observe while another collects; an update takes the lock and allocates nothing.
// T is double, float, unsigned int, int, unsigned long or long; the sum is held in T.
template <typename T> class ValueStat : public detail::LockedStatistic<ValueStat<T>, ValueStatData<T>>
{
    using Base = detail::LockedStatistic<ValueStat<T>, ValueStatData<T>>;
    friend Base;

public:
    static constexpr Metric::Type kType = Metric::Type::ValueStat;

    ValueStat() noexcept : Base(kType) {}

    void Observe(T value)
    {
        std::lock_guard lock(this->_mutex);
        auto& data = this->_data;
        if (data.steps == 0) {
            _sum = data.min = data.max = value;
            data.maxTimeNs = StatisticsClock::NowNs();
            data.steps = 1;
            return;
        }
        if (value < data.min) {
            data.min = value;
        }
        if (value > data.max) {
            data.max = value;
            data.maxTimeNs = StatisticsClock::NowNs();
        }
        _sum = statistics::WrapAdd(_sum, value);
        ++data.steps;
    }

private:
    ValueStatData<T> _SnapshotLocked() const
    {
        ValueStatData<T> snapshot = this->_data;
        snapshot.avg = statistics::Average(_sum, snapshot.steps);
        return snapshot;
    }

    void _ClearLocked()
    {
        auto& data = this->_data;
        data.steps = 0;
        data.avg = data.min = data.max = 0;
    }

    ClientMetric::ValueStat _CollectedLocked() const
    {
        const ValueStatData<T> snapshot = _SnapshotLocked();
        ClientMetric::ValueStat value;
        value.steps = snapshot.steps;
        value.avg = static_cast<double>(snapshot.avg);
        value.min = static_cast<double>(snapshot.min);
        value.max = static_cast<double>(snapshot.max);
        value.maxTimeNs = snapshot.maxTimeNs;
        return value;
    }

    T _sum = 0;
};

// Intervals between marks on a time axis of the caller's choosing (any count that grows and is never
// 0): their count, total, extremes, the time of the longest, and the share of the elapsed time they
// took. End also opens the next interval, so calling only End measures the periods between calls.
// Updates and snapshots share the statistic's lock; an update allocates nothing.
// T is float, double, int or long.
template <typename T>
class DurationStat : public detail::LockedStatistic<DurationStat<T>, DurationStatData<T>>
{
    using Base = detail::LockedStatistic<DurationStat<T>, DurationStatData<T>>;
    friend Base;

public:
    static constexpr Metric::Type kType = Metric::Type::DurationStat;

    DurationStat() noexcept : Base(kType) {}

    void Begin(T mark)
    {
        std::lock_guard lock(this->_mutex);
        _BeginLocked(mark);
    }

    void End(T mark)
    {
        std::lock_guard lock(this->_mutex);
        _EndLocked(mark);
    }

    void Observe(T begin, T end)
    {
        std::lock_guard lock(this->_mutex);
        _BeginLocked(begin);
        _EndLocked(end);
    }

    // Begin and End calls made under one taking of the lock, in the order made: for marks already read
    // (the start and end of a step that is over), never held across slow work.
    class Batch
    {
    public:
        explicit Batch(DurationStat& stat) : _stat(stat), _lock(stat._mutex) {}

        void Begin(T mark) { _stat._BeginLocked(mark); }
        void End(T mark) { _stat._EndLocked(mark); }

    private:
        DurationStat& _stat;
        std::lock_guard<detail::SpinMutex> _lock;
    };
    Batch Lock() { return Batch(*this); }

    // Clear goes back to the start, except the open interval: an End after a clear measures from the
    // last mark.

private:
    static long ToLong(T value)
    {
        if constexpr (std::is_floating_point_v<T>) {
            return statistics::TruncateToInt<long>(static_cast<double>(value));
        } else {
            return value;
        }
    }

    void _BeginLocked(T mark)
    {
        _beginMark = mark;
        if (_firstMark == 0) {
            _firstMark = mark;
        }
    }

    void _EndLocked(T mark)
    {
        auto& data = this->_data;
        if (_beginMark != 0) {
            // After a clear the span starts where the open interval began, not at 0.
            if (_firstMark == 0) {
                _firstMark = _beginMark;
            }
            const T d = statistics::WrapSub(mark, _beginMark);
            ++data.steps;
            _total = statistics::WrapAdd(_total, d);
            if (d > data.max) {
                data.max = d;
                data.maxTimeNs = StatisticsClock::NowNs();
            }
            if (data.min < 0 || data.min > d) {
                data.min = d;
            }
        } else if (_firstMark == 0) {
            _firstMark = mark;
        }
        _beginMark = mark;
        _lastMark = mark;
    }

    DurationStatData<T> _SnapshotLocked() const
    {
        DurationStatData<T> snapshot = this->_data;
        snapshot.avg = statistics::Average(_total, snapshot.steps);
        const T span = statistics::WrapSub(_lastMark, _firstMark);
        snapshot.ratio = span == 0 ? 0.0 : static_cast<double>(_total) / static_cast<double>(span);
        return snapshot;
    }

    void _ClearLocked()
    {
        this->_data.Reset();
        _total = 0;
        _firstMark = 0;
        _lastMark = 0;
    }

    ClientMetric::DurationStat _CollectedLocked() const
    {
        const DurationStatData<T> snapshot = _SnapshotLocked();
        ClientMetric::DurationStat value;
        value.steps = snapshot.steps;
        value.min = ToLong(snapshot.min);
        value.max = ToLong(snapshot.max);
        value.avg = ToLong(snapshot.avg);
        value.ratio = snapshot.ratio;
        value.maxTimeNs = snapshot.maxTimeNs;
        return value;
    }

    T _total = 0;
    T _beginMark = 0;  // 0: no open interval
    T _firstMark = 0;  // 0: none since construction or the last clear
    T _lastMark = 0;
};

}  // namespace metrics
