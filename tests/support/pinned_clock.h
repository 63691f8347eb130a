// Pins the wall clock of the statistics while it lives, for tests of what they report at minute ends.
#pragma once

#include "runtime/statistics/stat_clock.h"

#include <cstdint>

namespace quillon_test {

class PinnedClock
{
public:
    explicit PinnedClock(std::int64_t utcNs) { Set(utcNs); }
    ~PinnedClock() { StatisticsClock::Unpin(); }
    PinnedClock(const PinnedClock&) = delete;
    PinnedClock& operator=(const PinnedClock&) = delete;

    void Set(std::int64_t utcNs)
    {
        _now = utcNs;
        StatisticsClock::Pin(utcNs);
    }
    void Advance(std::int64_t ns) { Set(_now + ns); }
    std::int64_t Now() const { return _now; }

private:
    std::int64_t _now = 0;
};

}  // namespace quillon_test
