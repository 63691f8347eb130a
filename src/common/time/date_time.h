// src/common/time/date_time.h
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>
#include <tuple>

struct TimeVal;

namespace DateTime {

// Days before each month in a common year.
inline constexpr std::uint16_t month_acc[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// A date and time in eight small fields with the fixed text forms of file names and protocol fields.
// Its day counting treats every fourth year as a leap year, which is exact from 1901 to 2099.
// The day of week is only filled from a platform breakdown; comparisons, counters and texts ignore it.
struct UnpackedValue
{
    std::uint16_t year = 0;
    std::uint16_t month = 0;
    std::uint16_t dayOfWeek = 0;
    std::uint16_t day = 0;
    std::uint16_t hour = 0;
    std::uint16_t minute = 0;
    std::uint16_t second = 0;
    std::uint16_t millisecond = 0;

    // Room a caller's buffer needs for any of the formatters, terminator included.
    static constexpr std::size_t kFormatBufferSize = 24;

    UnpackedValue() = default;
    explicit UnpackedValue(const tm& value);

    void _SetFromSystemStruc(const tm* value);
    tm GetAsStdTm() const;
    void _ClearTime() { *this = UnpackedValue(); }

    // The wall clock now, with milliseconds. Nothing changes when the clock cannot be read.
    void SetCurrentUtcTime();
    void SetCurrentLocalTime();
    bool SetFromTimeVal(const TimeVal& value);

    // Counters since 1970-01-01; they throw std::invalid_argument for a year before 1970 or a month
    // outside 1 to 12.
    std::uint32_t GetDateAsInteger() const;
    std::uint32_t GetDateAsIntegerMJD() const { return GetDateAsInteger() + 40587; }
    std::uint64_t GetTotalHoursAsInteger() const;
    std::uint64_t GetTotalMinutesAsInteger() const;
    std::uint64_t GetTotalSecondsAsInteger() const;
    std::uint64_t GetTotalMillisecondsAsInteger() const;
    void SetDateFromInteger(std::uint32_t dayNumber);
    void SetTotalMillisecondsFromInteger(std::uint64_t ms);

    // Parsers of the fixed forms; on false nothing has changed. Values are not range-checked and
    // characters after the parsed ones are not looked at.
    bool SetDateFromString(std::wstring_view text, wchar_t separator);
    bool SetDateFromCompactString(std::wstring_view text);
    bool SetTimeFromString(std::wstring_view text, wchar_t separator);
    bool SetDateTimeFromString(std::wstring_view text, wchar_t dateSeparator, wchar_t timeSeparator);

    // Formatters write a terminated text into the buffer and return a pointer to the terminator.
    // YYYY-MM-DD with the separator, YYYYMMDD without (separator 0).
    template <typename Ch> Ch* FormatDate(Ch* buffer, Ch separator) const
    {
        Ch* p = buffer;
        *p++ = Digit<Ch>(year / 1000);
        *p++ = Digit<Ch>(year / 100);
        *p++ = Digit<Ch>(year / 10);
        *p++ = Digit<Ch>(year);
        p = PutSeparated(p, separator, month);
        p = PutSeparated(p, separator, day);
        *p = Ch(0);
        return p;
    }
    // HH:MM:SS.mmm with the separator, HHMMSS without (separator 0).
    template <typename Ch> Ch* FormatTime(Ch* buffer, Ch separator) const
    {
        Ch* p = Put2(buffer, hour);
        p = PutSeparated(p, separator, minute);
        p = PutSeparated(p, separator, second);
        if (separator != Ch(0)) {
            *p++ = Ch('.');
            *p++ = Digit<Ch>(millisecond / 100);
            *p++ = Digit<Ch>(millisecond / 10);
            *p++ = Digit<Ch>(millisecond);
        }
        *p = Ch(0);
        return p;
    }
    template <typename Ch>
    Ch* FormatDateTime(Ch* buffer, Ch dateSeparator, Ch timeSeparator, Ch joining) const
    {
        Ch* p = FormatDate(buffer, dateSeparator);
        *p++ = joining;
        return FormatTime(p, timeSeparator);
    }
    // YYYYMMDD-HHMMSS
    template <typename Ch> Ch* FormatDateTimeCompact(Ch* buffer) const
    {
        return FormatDateTime(buffer, Ch(0), Ch(0), Ch('-'));
    }

private:
    template <typename Ch> static Ch Digit(unsigned value) { return static_cast<Ch>('0' + value % 10); }
    template <typename Ch> static Ch* Put2(Ch* p, unsigned value)
    {
        *p++ = Digit<Ch>(value / 10);
        *p++ = Digit<Ch>(value);
        return p;
    }
    template <typename Ch> static Ch* PutSeparated(Ch* p, Ch separator, unsigned value)
    {
        if (separator != Ch(0)) {
            *p++ = separator;
        }
        return Put2(p, value);
    }

    auto Key() const { return std::tie(year, month, day, hour, minute, second, millisecond); }

public:
    // Ordered by date and time; the day of week takes no part.
    friend bool operator==(const UnpackedValue& a, const UnpackedValue& b) { return a.Key() == b.Key(); }
    friend std::strong_ordering operator<=>(const UnpackedValue& a, const UnpackedValue& b)
    {
        return a.Key() <=> b.Key();
    }
};

}  // namespace DateTime
