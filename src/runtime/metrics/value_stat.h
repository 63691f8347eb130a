#pragma once

#include "runtime/metrics/client_metric.h"
#include "runtime/metrics/metric.h"
#include "runtime/metrics/seq_record.h"
#include "runtime/metrics/spin_mutex.h"
#include "runtime/metrics/stat_data.h"
#include "runtime/metrics/thread_shard.h"
#include "runtime/statistics/number_cast.h"
#include "runtime/statistics/stat_clock.h"

#include <cstdint>
#include <mutex>
#include <type_traits>

namespace metrics {

namespace detail {

// A clear asked for by a reader and carried out by the record's writer at its next update, so that a
// reader never writes what a lock-free writer may be writing at that moment. Until then readers take the
// record as empty.
class ClearRequest
{
public:
    void Ask() noexcept { _asked.fetch_add(1, std::memory_order_relaxed); }
    // The writer, inside its update: true once per request, when the record is to be cleared first.
    bool Take() noexcept
    {
        const unsigned asked = _asked.load(std::memory_order_relaxed);
        if (asked == _done.Get()) {
            return false;
        }
        _done.Set(asked);
        return true;
    }
    // A reader, inside its read of the record.
    bool Pending() const noexcept { return _done.Read() != _asked.load(std::memory_order_relaxed); }

private:
    std::atomic<unsigned> _asked{0};
    SeqCell<unsigned> _done;
};

}  // namespace detail

// Count, sum, extremes and the time of the largest value of a stream of values, handed out as
// snapshots and collected as the ValueStat kind. Each updating thread keeps its own shard (its own lock and
// cache line) and the shards are added up when read, so threads that observe one statistic never wait for
// each other; a snapshot or a clear takes the shards' locks one after the other. The OneWriter overload
// writes a shard of its side's own without any lock (a stream's producer on side 0, its consumer on side
// 1). An update allocates nothing.
// T is double, float, unsigned int, int, unsigned long or long; the sum is held in T.
template <typename T> class ValueStat : public Metric
{
public:
    static constexpr Metric::Type kType = Metric::Type::ValueStat;

    ValueStat() noexcept : Metric(kType) {}

    void Observe(T value)
    {
        Shard& shard = _shards[detail::ThisThreadShard<kShards>()];
        std::lock_guard lock(shard.mutex);
        shard.Update(value);
    }
    void Observe(T value, OneWriter writer) { _owned[writer.side % kOwned].Update(value); }
    // Asks for that side's shard ahead of an update (see Counter::Prefetch).
    void Prefetch(OneWriter writer) const noexcept { __builtin_prefetch(&_owned[writer.side % kOwned], 1); }

    // A snapshot; with reset the statistic is cleared in the same step.
    ValueStatData<T> Get(bool reset)
    {
        Locks locks(_shards);
        const ValueStatData<T> snapshot = _Snapshot();
        if (reset) {
            _AskClear();
        }
        return snapshot;
    }

    bool IsEmpty() const
    {
        Locks locks(_shards);
        return _Snapshot().steps == 0;
    }

    void Clear() override
    {
        Locks locks(_shards);
        _AskClear();
    }

    // Never clears. An empty statistic gives the default sample.
    ClientMetric Collect() const override
    {
        Locks locks(_shards);
        const ValueStatData<T> snapshot = _Snapshot();
        if (snapshot.steps == 0) {
            return ClientMetric();
        }
        ClientMetric sample;
        sample.timestamp = StatisticsClock::NowNs() / 1000;
        ClientMetric::ValueStat value;
        value.steps = snapshot.steps;
        value.avg = static_cast<double>(snapshot.avg);
        value.min = static_cast<double>(snapshot.min);
        value.max = static_cast<double>(snapshot.max);
        value.maxTimeNs = snapshot.maxTimeNs;
        sample.value = value;
        return sample;
    }

private:
    static constexpr unsigned kShards = 4;
    static constexpr unsigned kOwned = 2;

    struct alignas(64) Shard
    {
        // Taken by the writers of a locked shard, and by readers so that a snapshot and its clear lose
        // none of their updates.
        mutable detail::SpinMutex mutex;
        detail::SeqCount seq;
        detail::ClearRequest clear;
        detail::SeqCell<std::uint64_t> steps;
        detail::SeqCell<T> sum;
        detail::SeqCell<T> min;
        detail::SeqCell<T> max;
        detail::SeqCell<std::int64_t> maxTimeNs;

        // One writer at a time.
        void Update(T value)
        {
            const unsigned start = seq.WriteBegin();
            const std::uint64_t n = clear.Take() ? 0 : steps.Get();
            if (n == 0) {
                sum.Set(value);
                min.Set(value);
                max.Set(value);
                maxTimeNs.Set(StatisticsClock::NowNs());
            } else {
                if (value < min.Get()) {
                    min.Set(value);
                }
                if (value > max.Get()) {
                    max.Set(value);
                    maxTimeNs.Set(StatisticsClock::NowNs());
                }
                sum.Set(statistics::WrapAdd(sum.Get(), value));
            }
            steps.Set(n + 1);
            seq.WriteEnd(start);
        }

        // The shard's figures and sum; steps 0 when empty.
        ValueStatData<T> Read(T& total) const
        {
            ValueStatData<T> data;
            unsigned begin = 0;
            bool cleared = false;
            do {
                begin = seq.ReadBegin();
                data.steps = steps.Read();
                total = sum.Read();
                data.min = min.Read();
                data.max = max.Read();
                data.maxTimeNs = maxTimeNs.Read();
                cleared = clear.Pending();
            } while (seq.ReadAgain(begin));
            if (cleared) {
                data.steps = 0;
            }
            return data;
        }
    };

    // Every locked shard's lock, taken in shard order.
    class Locks
    {
    public:
        explicit Locks(const Shard (&shards)[kShards]) : _shards(shards)
        {
            for (const Shard& shard : _shards) {
                shard.mutex.lock();
            }
        }
        ~Locks()
        {
            for (const Shard& shard : _shards) {
                shard.mutex.unlock();
            }
        }
        Locks(const Locks&) = delete;
        Locks& operator=(const Locks&) = delete;

    private:
        const Shard (&_shards)[kShards];
    };

    template <typename F> void _ForEachShard(F f) const
    {
        for (const Shard& shard : _shards) {
            f(shard);
        }
        for (const Shard& shard : _owned) {
            f(shard);
        }
    }

    // The shards added up: the extremes of all, the time of the largest, the average of the summed values.
    ValueStatData<T> _Snapshot() const
    {
        ValueStatData<T> snapshot;
        T sum = 0;
        _ForEachShard([&](const Shard& shard) {
            T shardSum = 0;
            const ValueStatData<T> data = shard.Read(shardSum);
            if (data.steps == 0) {
                return;
            }
            if (snapshot.steps == 0) {
                snapshot.min = data.min;
                snapshot.max = data.max;
                snapshot.maxTimeNs = data.maxTimeNs;
                sum = shardSum;
            } else {
                if (data.min < snapshot.min) {
                    snapshot.min = data.min;
                }
                if (data.max > snapshot.max ||
                    (data.max == snapshot.max && data.maxTimeNs > snapshot.maxTimeNs)) {
                    snapshot.max = data.max;
                    snapshot.maxTimeNs = data.maxTimeNs;
                }
                sum = statistics::WrapAdd(sum, shardSum);
            }
            snapshot.steps += data.steps;
        });
        if (snapshot.steps == 0) {
            return ValueStatData<T>();
        }
        snapshot.avg = statistics::Average(sum, snapshot.steps);
        return snapshot;
    }

    void _AskClear()
    {
        for (Shard& shard : _shards) {
            shard.clear.Ask();
        }
        for (Shard& shard : _owned) {
            shard.clear.Ask();
        }
    }

    Shard _shards[kShards];
    Shard _owned[kOwned];
};

// Intervals between marks on a time axis of the caller's choosing (any count that grows and is never
// 0): their count, total, extremes, the time of the longest, and the share of the elapsed time they
// took. End also opens the next interval, so calling only End measures the periods between calls.
// Updates take the statistic's lock, the OneWriter overloads none (one writer at a time, never mixed with
// the locked ones); readers read the figures between two equal sequence counts. An update allocates
// nothing. T is float, double, int or long.
template <typename T> class DurationStat : public Metric
{
public:
    static constexpr Metric::Type kType = Metric::Type::DurationStat;

    DurationStat() noexcept : Metric(kType) {}

    void Begin(T mark)
    {
        std::lock_guard lock(_mutex);
        _Begin(mark);
    }
    void End(T mark)
    {
        std::lock_guard lock(_mutex);
        _End(mark);
    }
    void Observe(T begin, T end)
    {
        std::lock_guard lock(_mutex);
        _Begin(begin);
        _End(end);
    }

    void Begin(T mark, OneWriter) { _Begin(mark); }
    void End(T mark, OneWriter) { _End(mark); }
    void Observe(T begin, T end, OneWriter)
    {
        _Begin(begin);
        _End(end);
    }

    // Begin and End calls made under one taking of the lock, in the order made: for marks already read
    // (the start and end of a step that is over), never held across slow work.
    class Batch
    {
    public:
        explicit Batch(DurationStat& stat) : _stat(stat), _lock(stat._mutex) {}

        void Begin(T mark) { _stat._Begin(mark); }
        void End(T mark) { _stat._End(mark); }

    private:
        DurationStat& _stat;
        std::lock_guard<detail::SpinMutex> _lock;
    };
    Batch Lock() { return Batch(*this); }

    // Asks for the statistic's lines ahead of an update (see Counter::Prefetch).
    void Prefetch() const noexcept
    {
        __builtin_prefetch(&_seq, 1);
        __builtin_prefetch(&_lastMark, 1);
    }

    // A snapshot; with reset the statistic is cleared in the same locked step.
    DurationStatData<T> Get(bool reset)
    {
        std::lock_guard lock(_mutex);
        const DurationStatData<T> snapshot = _Snapshot();
        if (reset && snapshot.steps != 0) {
            _clear.Ask();
        }
        return snapshot;
    }

    bool IsEmpty() const
    {
        std::lock_guard lock(_mutex);
        return _Snapshot().steps == 0;
    }

    // Clear goes back to the start, except the open interval: an End after a clear measures from the
    // last mark.
    void Clear() override
    {
        std::lock_guard lock(_mutex);
        _clear.Ask();
    }

    // Never clears. An empty statistic gives the default sample.
    ClientMetric Collect() const override
    {
        std::lock_guard lock(_mutex);
        const DurationStatData<T> snapshot = _Snapshot();
        if (snapshot.steps == 0) {
            return ClientMetric();
        }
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

    // A clear asked for since the last update: all but the open interval.
    void _TakeClear()
    {
        if (_clear.Take()) {
            _steps.Set(0);
            _min.Set(-1);
            _max.Set(0);
            _maxTimeNs.Set(0);
            _total.Set(0);
            _firstMark.Set(0);
            _lastMark.Set(0);
        }
    }

    void _Begin(T mark)
    {
        const unsigned start = _seq.WriteBegin();
        _TakeClear();
        _beginMark.Set(mark);
        if (_firstMark.Get() == 0) {
            _firstMark.Set(mark);
        }
        _seq.WriteEnd(start);
    }

    void _End(T mark)
    {
        const unsigned start = _seq.WriteBegin();
        _TakeClear();
        const T begin = _beginMark.Get();
        if (begin != 0) {
            // After a clear the span starts where the open interval began, not at 0.
            if (_firstMark.Get() == 0) {
                _firstMark.Set(begin);
            }
            const T d = statistics::WrapSub(mark, begin);
            _steps.Set(_steps.Get() + 1);
            _total.Set(statistics::WrapAdd(_total.Get(), d));
            if (d > _max.Get()) {
                _max.Set(d);
                _maxTimeNs.Set(StatisticsClock::NowNs());
            }
            const T min = _min.Get();
            if (min < 0 || min > d) {
                _min.Set(d);
            }
        } else if (_firstMark.Get() == 0) {
            _firstMark.Set(mark);
        }
        _beginMark.Set(mark);
        _lastMark.Set(mark);
        _seq.WriteEnd(start);
    }

    DurationStatData<T> _Snapshot() const
    {
        DurationStatData<T> snapshot;
        T total = 0;
        T first = 0;
        T last = 0;
        bool cleared = false;
        unsigned begin = 0;
        do {
            begin = _seq.ReadBegin();
            snapshot.steps = _steps.Read();
            snapshot.min = _min.Read();
            snapshot.max = _max.Read();
            snapshot.maxTimeNs = _maxTimeNs.Read();
            total = _total.Read();
            first = _firstMark.Read();
            last = _lastMark.Read();
            cleared = _clear.Pending();
        } while (_seq.ReadAgain(begin));
        if (cleared || snapshot.steps == 0) {
            return DurationStatData<T>();
        }
        snapshot.avg = statistics::Average(total, snapshot.steps);
        const T span = statistics::WrapSub(last, first);
        snapshot.ratio = span == 0 ? 0.0 : static_cast<double>(total) / static_cast<double>(span);
        return snapshot;
    }

    // Updates are a few additions and comparisons: a spinning lock, lighter than a mutex when producers
    // meet.
    mutable detail::SpinMutex _mutex;
    detail::SeqCount _seq;
    detail::ClearRequest _clear;
    detail::SeqCell<std::uint64_t> _steps;
    detail::SeqCell<T> _min{T(-1)};
    detail::SeqCell<T> _max;
    detail::SeqCell<std::int64_t> _maxTimeNs;
    detail::SeqCell<T> _total;
    detail::SeqCell<T> _beginMark;  // 0: no open interval
    detail::SeqCell<T> _firstMark;  // 0: none since construction or the last clear
    detail::SeqCell<T> _lastMark;
};

}  // namespace metrics
