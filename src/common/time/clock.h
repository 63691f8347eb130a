// src/common/time/clock.h
#pragma once

#include <cstdint>
#include <ctime>

// The one monotonic clock of the process: nanoseconds of CLOCK_MONOTONIC, immune to wall-clock steps.
// Every duration, time-out and deadline is measured with it.
namespace hrt {

// Monotonic nanoseconds; 0 when the clock cannot be read. Inline: it sits on the audio path.
inline std::uint64_t GetClock()
{
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}
constexpr std::uint64_t GetClockFreq()
{
    return 1000000000ull;
}

// Deadlines: now plus a duration. The results saturate instead of wrapping into the past.
std::uint64_t GetClockThreshold(std::uint64_t value, std::uint64_t resolution);
std::uint64_t GetClockThresholdBySeconds(std::uint64_t seconds);
std::uint64_t GetClockThresholdByMillisecs(std::uint64_t milliseconds);

// Conversions; the products are taken in 64 bits (and wrap) for speed.
std::uint64_t GetClockTicksByResolution(std::uint64_t value, std::uint64_t resolution);
constexpr std::uint64_t GetClockTicksBySeconds(std::uint64_t seconds)
{
    return seconds * 1000000000ull;
}
constexpr std::uint64_t GetClockTicksByMillisecs(std::uint64_t ms)
{
    return ms * 1000000ull;
}
constexpr std::uint64_t GetClockTicksByMicrosecs(std::uint64_t us)
{
    return us * 1000ull;
}
constexpr std::uint64_t GetUnitsByClockTicks(std::uint64_t ticks, std::uint64_t resolution)
{
    return ticks * resolution / 1000000000ull;
}
constexpr std::uint64_t GetSecondsByClockTicks(std::uint64_t ticks)
{
    return ticks / 1000000000ull;
}
constexpr std::uint64_t GetMillisecsByClockTicks(std::uint64_t ticks)
{
    return ticks / 1000000ull;
}
constexpr std::uint64_t GetMicrosecsByClockTicks(std::uint64_t ticks)
{
    return ticks / 1000ull;
}

// Cheap, changing small numbers taken from the clock (for varying start values); 0 without a clock.
std::uint32_t GetClockHash32();
std::uint16_t GetClockHash16();
std::uint8_t GetClockHash8();

// The hash steps on a given clock value.
constexpr std::uint32_t ClockHash32(std::uint64_t c)
{
    return static_cast<std::uint32_t>(c >> 32) ^ static_cast<std::uint32_t>(c);
}
constexpr std::uint16_t ClockHash16(std::uint64_t c)
{
    const std::uint32_t h32 = ClockHash32(c);
    return static_cast<std::uint16_t>(h32 ^ (h32 >> 16));
}
constexpr std::uint8_t ClockHash8(std::uint64_t c)
{
    const std::uint16_t h16 = ClockHash16(c);
    return static_cast<std::uint8_t>(h16 ^ (h16 >> 8));
}

}  // namespace hrt

// The same clock in common units, as signed 64-bit counts.
// When freq is not null it receives the tick frequency.
std::int64_t HRT_Get(std::uint32_t* freq);
constexpr std::int64_t HRT_Freq()
{
    return 1000000000;
}
std::int64_t HRT_GetNs100();
// The clock in units of the given frequency.
std::int64_t HRT_GetInFreq(std::int32_t frequency);
double HRT_GetSec();
std::int64_t HRT_GetMillisec();
std::int64_t HRT_GetMicrosec();
