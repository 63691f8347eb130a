#pragma once

#include "runtime/statistics/stat_clock.h"

#include <chrono>
#include <cstdint>

// Tells when the wall clock has entered a new slot of N minutes, slots aligned to multiples of N
// minutes since 1970-01-01 00:00 UTC. Rate-limits periodic reports. No lock: one owner at a time.
class MinuteDetector
{
public:
    // 0 minutes is taken as 1.
    explicit MinuteDetector(unsigned minutes) : _period(minutes == 0 ? 1 : minutes) {}

    unsigned GetMinuteNum() const noexcept { return _period; }
    void SetMinuteNum(unsigned minutes) noexcept { _period = minutes == 0 ? 1 : minutes; }

    // True once at the start of each new slot; the very first call only arms the detector.
    bool CheckMinue() noexcept
    {
        const std::uint64_t slot = _CurrentSlot();
        if (slot == _lastSlot) {
            return false;
        }
        const std::uint64_t previous = _lastSlot;
        _lastSlot = slot;
        return previous != 0;
    }
    // Takes the current slot as seen, without firing.
    void ResetMinue() noexcept { _lastSlot = _CurrentSlot(); }

private:
    std::uint64_t _CurrentSlot() const noexcept
    {
        const auto minutes = static_cast<std::uint64_t>(StatisticsClock::Seconds()) / 60;
        return minutes / _period * _period;
    }

    std::uint64_t _lastSlot = 0;  // 0: no slot seen yet
    std::uint32_t _period;
};

// Tells whether at least an interval of D has passed since the last firing or reset. D is
// std::chrono::seconds or std::chrono::milliseconds. No lock: one owner at a time.
template <typename D> class TimeIntervalDetector
{
public:
    // Not started: never fires until Reset.
    TimeIntervalDetector() = default;
    explicit TimeIntervalDetector(D interval) : _interval(interval.count()) { Reset(); }

    // The system clock since 1970 in whole D units.
    static std::int64_t Now() noexcept
    {
        constexpr std::int64_t nsPerUnit = std::chrono::duration_cast<std::chrono::nanoseconds>(D(1)).count();
        return StatisticsClock::NowNs() / nsPerUnit;
    }

    void Reset() noexcept { _last = Now(); }
    void Reset(D interval) noexcept
    {
        _interval = interval.count();
        Reset();
    }
    void Reset(unsigned long interval) noexcept { Reset(D(static_cast<typename D::rep>(interval))); }

    // With an interval of 0 every call of a started detector fires.
    bool CheckTimeInterval() noexcept
    {
        if (_last == 0) {
            return false;
        }
        const std::int64_t now = Now();
        if (now - _last < _interval) {
            return false;
        }
        _last = now;
        return true;
    }

private:
    std::int64_t _interval = 0;
    std::int64_t _last = 0;  // 0: not started
};

using TimeIntervalDetectorSec = TimeIntervalDetector<std::chrono::seconds>;
using TimeIntervalDetectorMs = TimeIntervalDetector<std::chrono::milliseconds>;
