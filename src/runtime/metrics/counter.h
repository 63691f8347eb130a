#pragma once

#include "runtime/metrics/client_metric.h"
#include "runtime/metrics/metric.h"
#include "runtime/statistics/stat_clock.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <type_traits>

namespace metrics {

namespace detail {

// A collected sample with the current time stamp, in microseconds since 1970.
inline ClientMetric Sample(ClientMetric::Value value)
{
    ClientMetric sample;
    sample.value = std::move(value);
    sample.timestamp = StatisticsClock::NowNs() / 1000;
    return sample;
}

}  // namespace detail

// A value that only grows: a lock-free atomic, safe to update from any thread while collecting; the
// OneWriter overloads add without a locked instruction, for a counter that one thread updates. A clear
// moves the counter's zero to its current value instead of writing the value, so that it never undoes an
// addition made at the same moment. T is int, long or unsigned long.
template <typename T> class Counter : public Metric
{
    static_assert(std::is_integral_v<T>);
    using Bits = std::make_unsigned_t<T>;

public:
    static constexpr Metric::Type kType = Metric::Type::Counter;

    Counter() noexcept : Metric(kType) {}

    void Increment() noexcept { _value.fetch_add(1); }
    // 0 and negative values are ignored.
    void Increment(T value) noexcept
    {
        if (value > 0) {
            _value.fetch_add(static_cast<Bits>(value));
        }
    }
    void Increment(OneWriter) noexcept { _Add(1); }
    void Increment(T value, OneWriter) noexcept
    {
        if (value > 0) {
            _Add(static_cast<Bits>(value));
        }
    }
    T Value() const noexcept
    {
        // The zero first: the value read after it is never below it.
        const Bits zero = _zero.load();
        return static_cast<T>(static_cast<Bits>(_value.load() - zero));
    }

    // Asks for the counter's cache line ahead of an update, so that a path touching many cold metrics
    // waits for them together rather than one after the other.
    void Prefetch() const noexcept { __builtin_prefetch(&_value, 1); }

    void Clear() override { _zero.store(_value.load()); }
    // The unsigned instance's 64 bits are taken as a signed value.
    ClientMetric Collect() const override
    {
        return detail::Sample(ClientMetric::Counter(static_cast<std::int64_t>(Value())));
    }

private:
    void _Add(Bits value) noexcept
    {
        _value.store(_value.load(std::memory_order_relaxed) + value, std::memory_order_relaxed);
    }

    std::atomic<Bits> _value{0};
    std::atomic<Bits> _zero{0};
};

// A current value: a lock-free atomic. T is int, long or unsigned long.
template <typename T> class Gauge : public Metric
{
    static_assert(std::is_integral_v<T>);

public:
    static constexpr Metric::Type kType = Metric::Type::Gauge;

    Gauge() noexcept : Metric(kType) {}

    void Set(T value) noexcept { _value.store(value); }
    // Adds the value whatever its sign; wraps around like every atomic addition.
    void Increment(T value) noexcept { _value.fetch_add(value); }
    T Value() const noexcept { return _value.load(); }

    void Clear() override { _value.store(0); }
    ClientMetric Collect() const override
    {
        return detail::Sample(ClientMetric::Gauge(static_cast<double>(_value.load())));
    }

private:
    std::atomic<T> _value{0};
};

// A text naming something. Not atomic: set it right after Add, before the family is collected
// from another thread.
class Info : public Metric
{
public:
    static constexpr Metric::Type kType = Metric::Type::Info;

    Info() : Metric(kType) {}

    void Set(std::string text) { _text = std::move(text); }
    const std::string& Get() const noexcept { return _text; }

    void Clear() override { _text.clear(); }
    ClientMetric Collect() const override { return detail::Sample(ClientMetric::Info(_text)); }

private:
    std::string _text;
};

// Times one interval on the system clock. Start, Stop and Clear belong on one thread.
class Benchmark : public Metric
{
public:
    static constexpr Metric::Type kType = Metric::Type::Counter;

    Benchmark() noexcept : Metric(kType) {}

    // Ignored while running: a second Start does not restart the interval.
    void Start() noexcept
    {
        if (!_running.load()) {
            _startNs = StatisticsClock::NowNs();
            _running.store(true);
        }
    }
    // Ignored while not running.
    void Stop() noexcept
    {
        if (_running.load()) {
            _elapsedNs = StatisticsClock::NowNs() - _startNs;
            _running.store(false);
        }
    }
    // Whole seconds of the last finished interval.
    std::int64_t Get() const noexcept { return _elapsedNs / 1000000000; }

    void Clear() override
    {
        _running.store(false);
        _startNs = 0;
        _elapsedNs = 0;
    }
    ClientMetric Collect() const override { return detail::Sample(ClientMetric::Counter(Get())); }

private:
    std::atomic<bool> _running{false};
    std::int64_t _startNs = 0;
    std::int64_t _elapsedNs = 0;
};

}  // namespace metrics
