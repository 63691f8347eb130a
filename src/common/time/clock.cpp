/*
 * Turns durations into deadlines on the monotonic clock and offers its reading in several units.
 * The deadline helpers meet in GetClockThreshold, which scales a value of 1/resolution seconds to
 * ticks and adds the current time, capping both steps at the largest 64-bit value.
 */
#include "common/time/clock.h"

#include "common/sys_error.h"

#include <limits>

namespace hrt {

namespace {

__extension__ typedef unsigned __int128 uint128;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b)
{
    // Compares against the room left, since a + b itself could already have wrapped.
    return a > kMax - b ? kMax : a + b;
}

}  // namespace

std::uint64_t GetClockThreshold(std::uint64_t value, std::uint64_t resolution)
{
    // Without a resolution there is no duration, so the deadline is now and already due.
    if (resolution == 0) {
        return GetClock();
    }
    // The product needs 128 bits before the division. 1500 at resolution 1000 gives 1500000000
    // ticks, 1.5 seconds.
    const uint128 ticks = static_cast<uint128>(value) * GetClockFreq() / resolution;
    // A deadline that wrapped would lie in the past and expire at once.
    const std::uint64_t duration = ticks > kMax ? kMax : static_cast<std::uint64_t>(ticks);
    return SaturatingAdd(GetClock(), duration);
}

std::uint64_t GetClockThresholdBySeconds(std::uint64_t seconds)
{
    return GetClockThreshold(seconds, 1);
}

std::uint64_t GetClockThresholdByMillisecs(std::uint64_t milliseconds)
{
    return GetClockThreshold(milliseconds, 1000);
}

std::uint64_t GetClockTicksByResolution(std::uint64_t value, std::uint64_t resolution)
{
    // The product wraps from a value of 18446744074 on, even where the quotient would fit.
    return resolution == 0 ? 0 : value * GetClockFreq() / resolution;
}

std::uint32_t GetClockHash32()
{
    return ClockHash32(GetClock());
}

std::uint16_t GetClockHash16()
{
    return ClockHash16(GetClock());
}

std::uint8_t GetClockHash8()
{
    return ClockHash8(GetClock());
}

}  // namespace hrt

std::int64_t HRT_Get(std::uint32_t* freq)
{
    if (freq != nullptr) {
        *freq = 0;
        *freq = static_cast<std::uint32_t>(hrt::GetClockFreq());
    }
    return static_cast<std::int64_t>(hrt::GetClock());
}

std::int64_t HRT_GetInFreq(std::int32_t frequency)
{
    return MulDiv64(static_cast<std::int64_t>(hrt::GetClock()), frequency, HRT_Freq());
}

std::int64_t HRT_GetNs100()
{
    return static_cast<std::int64_t>(hrt::GetClock() / 100);
}

double HRT_GetSec()
{
    // A double holds nanosecond counts exactly up to 2^53, about 104 days; beyond that the last
    // digits are rounded.
    return static_cast<double>(hrt::GetClock()) * 1e-9;
}

std::int64_t HRT_GetMillisec()
{
    return static_cast<std::int64_t>(hrt::GetClock() / 1000000);
}

std::int64_t HRT_GetMicrosec()
{
    return static_cast<std::int64_t>(hrt::GetClock() / 1000);
}
