/*
 * Converts instants held as nanoseconds since 1970 UTC to and from seconds, milliseconds,
 * microseconds, file times and text, in UTC or local time. Local values are wall-clock readings
 * counted as if they were UTC, and the zone rules come from the C library through UtcToLocalTimeT
 * and LocalToUtcTimeT. Those work in whole seconds, so the conversions split off the fraction and
 * add it back afterwards. Scaling seconds to nanoseconds for an instant saturates at the 64-bit
 * limits.
 */
#include "common/time/time_value.h"

#include <chrono>
#include <iomanip>
#include <limits>
#include <sstream>

namespace DateTime {

namespace {

constexpr std::int64_t kNsPerSec = 1000000000;
constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinI64 = std::numeric_limits<std::int64_t>::min();

std::int64_t SatMul(std::int64_t a, std::int64_t b)
{
    std::int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) {
        // On overflow the signs of the factors tell which limit the true product passed.
        return (a < 0) != (b < 0) ? kMinI64 : kMaxI64;
    }
    return r;
}

std::int64_t SatAdd(std::int64_t a, std::int64_t b)
{
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) {
        // A sum can overflow only when both operands have the same sign, so the sign of a decides.
        return a < 0 ? kMinI64 : kMaxI64;
    }
    return r;
}

// Division rounding toward negative infinity, so that instants before 1970 belong to the right day.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b)
{
    const std::int64_t q = a / b;
    // Expects a positive b. C++ division truncates toward zero, so -1 / 86400 is 0 with a
    // remainder and is lowered to -1, the day before 1970.
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

std::int64_t FloorMod(std::int64_t a, std::int64_t b)
{
    // For a positive b the result runs from 0 to b - 1: -1 modulo 10 is 9.
    return a - FloorDiv(a, b) * b;
}

std::int64_t SecondsToNs(std::int64_t seconds)
{
    return SatMul(seconds, kNsPerSec);
}

std::int64_t CappedSigned(std::uint64_t v)
{
    return v > static_cast<std::uint64_t>(kMaxI64) ? kMaxI64 : static_cast<std::int64_t>(v);
}

tm ParseW(const std::wstring& text, const std::wstring& format)
{
    // Fields the format does not name stay zero: tm_year 0 means 1900, and tm_mday 0 is the last
    // day of the month before.
    tm value{};
    std::wistringstream in(text);
    in >> std::get_time(&value, format.c_str());
    return value;
}

}  // namespace

std::int64_t Time::Local() const
{
    // The offset is the one in force at this instant, not today's, so a winter time read in summer
    // keeps its winter offset.
    return SatAdd(utc, SecondsToNs(TimeZoneOffsetTimeT(UtcTimeT())));
}

std::int64_t Time::LocalTimeT() const
{
    return UtcToLocalTimeT(UtcTimeT());
}

std::int64_t Time::UtcFileTime() const
{
    // Zero means no time in both scales, so it is passed through instead of becoming the 1970 file
    // time.
    return utc == 0 ? 0 : utc / 100 + kFileTimeEpochUnits;
}

std::int64_t Time::LocalFileTime() const
{
    if (utc == 0) {
        return 0;
    }
    return utc / 100 + TimeZoneOffsetTimeT(UtcTimeT()) * 10000000 + kFileTimeEpochUnits;
}

std::int64_t Time::DayStartUtc() const
{
    constexpr std::int64_t day = 86400 * kNsPerSec;
    return FloorDiv(utc, day) * day;
}

std::int64_t Time::NextDayStartUtc() const
{
    return SatAdd(DayStartUtc(), 86400 * kNsPerSec);
}

std::int64_t Time::HourStart() const
{
    constexpr std::int64_t hour = 3600 * kNsPerSec;
    return FloorDiv(utc, hour) * hour;
}

std::int64_t Time::NextHourStart() const
{
    return SatAdd(HourStart(), 3600 * kNsPerSec);
}

std::int64_t Time::DayStartLocal() const
{
    // Midnight is found on the local reading and then converted with its own offset, which may
    // differ from the current one on the day of a clock change. At UTC+2, 79200 s reads 86400
    // locally, a midnight, and returns to 79200.
    const std::int64_t day = FloorDiv(LocalTimeT(), 86400) * 86400;
    return SecondsToNs(LocalToUtcTimeT(day));
}

std::int64_t Time::NextDayStartLocal() const
{
    const std::int64_t day = FloorDiv(LocalTimeT(), 86400) * 86400;
    // The day is added to the local reading, not to the UTC result, so a day of 23 or 25 hours
    // still ends at local midnight.
    return SecondsToNs(LocalToUtcTimeT(day + 86400));
}

Time Time::FromUtcTimeT(std::int64_t seconds)
{
    return Time{SecondsToNs(seconds)};
}

Time Time::FromLocalTimeT(std::int64_t seconds)
{
    return Time{SecondsToNs(LocalToUtcTimeT(seconds))};
}

Time Time::FromUtcMillisec(std::uint64_t ms)
{
    // Splitting first avoids overflowing on ms * 1000000: 1500 becomes 1 s plus 500000000 ns.
    return Time{SatAdd(SecondsToNs(CappedSigned(ms / 1000)), static_cast<std::int64_t>(ms % 1000) * 1000000)};
}

Time Time::FromLocalMillisec(std::uint64_t ms)
{
    const std::int64_t seconds = LocalToUtcTimeT(CappedSigned(ms / 1000));
    return Time{SatAdd(SecondsToNs(seconds), static_cast<std::int64_t>(ms % 1000) * 1000000)};
}

Time Time::FromUtcMicrosec(std::uint64_t us)
{
    return Time{
        SatAdd(SecondsToNs(CappedSigned(us / 1000000)), static_cast<std::int64_t>(us % 1000000) * 1000)};
}

Time Time::FromLocalMicrosec(std::uint64_t us)
{
    const std::int64_t seconds = LocalToUtcTimeT(CappedSigned(us / 1000000));
    return Time{SatAdd(SecondsToNs(seconds), static_cast<std::int64_t>(us % 1000000) * 1000)};
}

Time Time::FromUtcFileTime(std::int64_t fileTime)
{
    if (fileTime == 0) {
        return Time{};
    }
    // Floor division and its remainder belong together: one unit before 1970 gives second -1 and
    // 999999900 ns, which add up to -100 ns.
    const std::int64_t seconds = FloorDiv(fileTime, 10000000) - kFileTimeEpochSeconds;
    return Time{SatAdd(SecondsToNs(seconds), FloorMod(fileTime, 10000000) * 100)};
}

Time Time::FromLocalFileTime(std::int64_t fileTime)
{
    if (fileTime == 0) {
        return Time{};
    }
    const std::int64_t seconds = LocalToUtcTimeT(FloorDiv(fileTime, 10000000) - kFileTimeEpochSeconds);
    return Time{SatAdd(SecondsToNs(seconds), FloorMod(fileTime, 10000000) * 100)};
}

Time Time::FromUtcStringW(const std::wstring& text, const std::wstring& format)
{
    tm value = ParseW(text, format);
    return Time{SecondsToNs(timegm(&value))};
}

Time Time::FromLocalStringW(const std::wstring& text, const std::wstring& format)
{
    tm value = ParseW(text, format);
    value.tm_isdst = -1;  // let the C library decide whether daylight saving applies
    return Time{SecondsToNs(mktime(&value))};
}

std::int64_t Now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

time_t UtcToLocalTimeT(time_t seconds)
{
    tm local{};
    if (localtime_r(&seconds, &local) == nullptr) {
        return seconds;
    }
    // Reading the local fields back as UTC yields the wall clock as a count. At UTC+2, 0 breaks
    // down to 02:00 and becomes 7200.
    return timegm(&local);
}

// The reverse path: gmtime_r recovers the wall-clock fields and mktime reads them as local time,
// so at UTC+2 7200 returns to 0. A reading repeated when clocks go back fits two instants, and the
// C library picks one.
time_t LocalToUtcTimeT(time_t localSeconds)
{
    tm fields{};
    if (gmtime_r(&localSeconds, &fields) == nullptr) {
        return localSeconds;
    }
    // Asking the C library for the daylight flag keeps summer readings at the wall clock's offset.
    fields.tm_isdst = -1;
    return mktime(&fields);
}

time_t TimeZoneOffsetTimeT(time_t seconds)
{
    // Positive east of Greenwich, daylight saving included. If the local breakdown fails, the
    // offset is 0.
    return UtcToLocalTimeT(seconds) - seconds;
}

time_t TimeZoneOffsetNowTimeT()
{
    return TimeZoneOffsetTimeT(time(nullptr));
}

std::int64_t TimeZoneOffset(time_t seconds)
{
    return static_cast<std::int64_t>(TimeZoneOffsetTimeT(seconds)) * kNsPerSec;
}

std::int64_t TimeZoneOffsetNow()
{
    return static_cast<std::int64_t>(TimeZoneOffsetNowTimeT()) * kNsPerSec;
}

tm* GmTime(time_t seconds, tm* out)
{
    return gmtime_r(&seconds, out);
}

tm* LocalTime(time_t seconds, tm* out)
{
    return localtime_r(&seconds, out);
}

tm GmTime(time_t seconds)
{
    tm value{};
    gmtime_r(&seconds, &value);
    return value;
}

tm LocalTime(time_t seconds)
{
    tm value{};
    localtime_r(&seconds, &value);
    return value;
}

time_t MkTime(tm* value)
{
    // Reads the fields as local time, honours tm_isdst and normalises the caller's struct in
    // place.
    return mktime(value);
}

time_t MkGmTime(tm* value)
{
    return timegm(value);
}

}  // namespace DateTime
