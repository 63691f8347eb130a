// src/common/time/time_value.h
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace DateTime {

// Wall-clock time: nanoseconds since 1970-01-01 00:00:00 UTC. A "local" value is the local wall-clock
// reading expressed as if it were UTC; it serves for day boundaries and file names. File times count
// 100 ns units since 1601-01-01 UTC, and 0 means "no time" in both directions.
// Results that do not fit 64 bits saturate rather than overflow.
struct Time
{
    std::int64_t utc = 0;

    std::int64_t Utc() const { return utc; }
    std::int64_t Local() const;
    std::int64_t UtcTimeT() const { return utc / 1000000000; }
    std::int64_t LocalTimeT() const;
    std::int64_t UtcFileTime() const;
    std::int64_t LocalFileTime() const;
    std::int64_t DayStartUtc() const;
    std::int64_t NextDayStartUtc() const;
    std::int64_t HourStart() const;
    std::int64_t NextHourStart() const;
    // The UTC instant of the local midnight that begins the local day of this instant.
    std::int64_t DayStartLocal() const;
    std::int64_t NextDayStartLocal() const;

    static Time FromUtcTimeT(std::int64_t seconds);
    static Time FromLocalTimeT(std::int64_t seconds);
    static Time FromUtcMillisec(std::uint64_t ms);
    static Time FromLocalMillisec(std::uint64_t ms);
    static Time FromUtcMicrosec(std::uint64_t us);
    static Time FromLocalMicrosec(std::uint64_t us);
    static Time FromUtcFileTime(std::int64_t fileTime);
    static Time FromLocalFileTime(std::int64_t fileTime);
    // Parse with a std::get_time format; fields the text does not give stay zero.
    static Time FromUtcStringW(const std::wstring& text, const std::wstring& format);
    static Time FromLocalStringW(const std::wstring& text, const std::wstring& format);
};

constexpr std::int64_t kFileTimeEpochSeconds = 11644473600;  // 1601-01-01 to 1970-01-01
constexpr std::int64_t kFileTimeEpochUnits = kFileTimeEpochSeconds * 10000000;

// The system clock now, in nanoseconds since the epoch.
std::int64_t Now();

// The local wall-clock reading of UTC seconds, as if it were UTC.
time_t UtcToLocalTimeT(time_t seconds);
// The UTC seconds of a local wall-clock reading given as if it were UTC.
time_t LocalToUtcTimeT(time_t localSeconds);
time_t TimeZoneOffsetTimeT(time_t seconds);
time_t TimeZoneOffsetNowTimeT();
std::int64_t TimeZoneOffset(time_t seconds);
std::int64_t TimeZoneOffsetNow();

tm* GmTime(time_t seconds, tm* out);
tm* LocalTime(time_t seconds, tm* out);
tm GmTime(time_t seconds);
tm LocalTime(time_t seconds);
time_t MkTime(tm* value);
time_t MkGmTime(tm* value);

}  // namespace DateTime
