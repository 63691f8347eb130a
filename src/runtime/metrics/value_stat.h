#pragma once

#include "runtime/metrics/client_metric.h"
#include "runtime/metrics/metric.h"
#include "runtime/metrics/stat_data.h"
#include "runtime/statistics/number_cast.h"
#include "runtime/statistics/stat_clock.h"

#include <cstdint>
#include <mutex>
#include <type_traits>

namespace metrics {

// Count, sum, extremes and the time of the largest value of a stream of values, handed out as
// snapshots and collected as the ValueStat kind. Updates and snapshots share the statistic's mutex, so
// any thread may observe while another collects; an update takes the lock and allocates nothing.
// T is double, float, unsigned int, int, unsigned long or long; the sum is held in T.
template <typename T> class ValueStat : public Metric
{
public:
    static constexpr Metric::Type kType = Metric::Type::ValueStat;

    ValueStat() noexcept : Metric(kType) {}

    void Observe(T value)
    {
        std::lock_guard lock(_mutex);
        if (_data.steps == 0) {
            _sum = _data.min = _data.max = value;
            _data.maxTimeNs = StatisticsClock::NowNs();
            _data.steps = 1;
            return;
        }
        if (value < _data.min) {
            _data.min = value;
        }
        if (value > _data.max) {
            _data.max = value;
            _data.maxTimeNs = StatisticsClock::NowNs();
        }
        _sum = statistics::WrapAdd(_sum, value);
        ++_data.steps;
    }

    // A snapshot with the average; with reset the statistic is cleared in the same locked step.
    ValueStatData<T> Get(bool reset)
    {
        std::lock_guard lock(_mutex);
        if (_data.steps == 0) {
            return ValueStatData<T>();
        }
        ValueStatData<T> snapshot = _data;
        snapshot.avg = statistics::Average(_sum, _data.steps);
        if (reset) {
            _ClearLocked();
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
        _ClearLocked();
    }

    ClientMetric Collect() const override
    {
        std::lock_guard lock(_mutex);
        if (_data.steps == 0) {
            return ClientMetric();
        }
        ClientMetric sample;
        sample.timestamp = StatisticsClock::NowNs() / 1000;
        ClientMetric::ValueStat value;
        value.steps = _data.steps;
        value.avg = static_cast<double>(statistics::Average(_sum, _data.steps));
        value.min = static_cast<double>(_data.min);
        value.max = static_cast<double>(_data.max);
        value.maxTimeNs = _data.maxTimeNs;
        sample.value = value;
        return sample;
    }

private:
    void _ClearLocked()
    {
        _data.steps = 0;
        _data.avg = _data.min = _data.max = 0;
    }

    T _sum = 0;
    ValueStatData<T> _data;
    mutable std::mutex _mutex;
};

// Intervals between marks on a time axis of the caller's choosing (any count that grows and is never
// 0): their count, total, extremes, the time of the longest, and the share of the elapsed time they
// took. End also opens the next interval, so calling only End measures the periods between calls.
// Updates and snapshots share the statistic's mutex; an update allocates nothing.
// T is float, double, int or long.
template <typename T> class DurationStat : public Metric
{
public:
    static constexpr Metric::Type kType = Metric::Type::DurationStat;

    DurationStat() noexcept : Metric(kType) {}

    void Begin(T mark)
    {
        std::lock_guard lock(_mutex);
        _BeginLocked(mark);
    }

    void End(T mark)
    {
        std::lock_guard lock(_mutex);
        _EndLocked(mark);
    }

    void Observe(T begin, T end)
    {
        std::lock_guard lock(_mutex);
        _BeginLocked(begin);
        _EndLocked(end);
    }

    DurationStatData<T> Get(bool reset)
    {
        std::lock_guard lock(_mutex);
        if (_data.steps == 0) {
            return DurationStatData<T>();
        }
        DurationStatData<T> snapshot = _SnapshotLocked();
        if (reset) {
            _ClearLocked();
        }
        return snapshot;
    }

    bool IsEmpty() const
    {
        std::lock_guard lock(_mutex);
        return _data.steps == 0;
    }

    // Back to the start, except the open interval: an End after a clear measures from the last mark.
    void Clear() override
    {
        std::lock_guard lock(_mutex);
        _ClearLocked();
    }

    ClientMetric Collect() const override
    {
        std::lock_guard lock(_mutex);
        if (_data.steps == 0) {
            return ClientMetric();
        }
        const DurationStatData<T> snapshot = _SnapshotLocked();
        ClientMetric sample;
        sample.timestamp = StatisticsClock::NowNs() / 1000;
        ClientMetric::DurationStat value;
        value.steps = snapshot.steps;
        value.min = ToLong(snapshot.min);
        value.max = ToLong(snapshot.max);
        value.avg = ToLong(snapshot.avg);
        value.ratio = snapshot.ratio;
        value.maxTimeNs = snapshot.maxTimeNs;
        sample.value = value;
        return sample;
    }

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
        if (_beginMark != 0) {
            // After a clear the span starts where the open interval began, not at 0.
            if (_firstMark == 0) {
                _firstMark = _beginMark;
            }
            const T d = statistics::WrapSub(mark, _beginMark);
            ++_data.steps;
            _total = statistics::WrapAdd(_total, d);
            if (d > _data.max) {
                _data.max = d;
                _data.maxTimeNs = StatisticsClock::NowNs();
            }
            if (_data.min < 0 || _data.min > d) {
                _data.min = d;
            }
        } else if (_firstMark == 0) {
            _firstMark = mark;
        }
        _beginMark = mark;
        _lastMark = mark;
    }

    DurationStatData<T> _SnapshotLocked() const
    {
        DurationStatData<T> snapshot = _data;
        snapshot.avg = statistics::Average(_total, _data.steps);
        const T span = statistics::WrapSub(_lastMark, _firstMark);
        snapshot.ratio = span == 0 ? 0.0 : static_cast<double>(_total) / static_cast<double>(span);
        return snapshot;
    }

    void _ClearLocked()
    {
        _data.Reset();
        _total = 0;
        _firstMark = 0;
        _lastMark = 0;
    }

    DurationStatData<T> _data;
    T _total = 0;
    T _beginMark = 0;  // 0: no open interval
    T _firstMark = 0;  // 0: none since construction or the last clear
    T _lastMark = 0;
    mutable std::mutex _mutex;
};

}  // namespace metrics
