#pragma once

#include "common/time/date_time.h"
#include "runtime/statistics/stat_clock.h"

#include <cstdint>
#include <ctime>

namespace statistics {

// The statistics clock's current instant as local date and time with milliseconds.
inline DateTime::UnpackedValue LocalNow()
{
    const std::int64_t ns = StatisticsClock::NowNs();
    std::int64_t seconds = ns / 1000000000;
    std::int64_t rest = ns % 1000000000;
    if (rest < 0) {
        --seconds;
        rest += 1000000000;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    tm local{};
    localtime_r(&t, &local);
    DateTime::UnpackedValue value(local);
    value.millisecond = static_cast<std::uint16_t>(rest / 1000000);
    return value;
}

}  // namespace statistics
