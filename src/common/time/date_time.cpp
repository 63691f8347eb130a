/*
 * Converts a broken-down date and time to and from the C library's tm, counters since 1970 and
 * fixed-width text. The larger counters build on GetDateAsInteger, and SetDateFromInteger reverses
 * it with the same four-year cycle of 1461 days. The parsers read into local variables and store
 * them once the whole text has matched, so a failed parse leaves the object as it was.
 */
#include "common/time/date_time.h"

#include "common/time/file_time.h"

#include <stdexcept>

namespace DateTime {

namespace {

bool IsDigit(wchar_t c)
{
    return c >= L'0' && c <= L'9';
}

// Reads count decimal digits at pos; false when one of them is not a digit.
bool ReadNumber(std::wstring_view text, std::size_t pos, std::size_t count, std::uint16_t& out)
{
    // The length is checked up front, so the loop stays inside the text. Callers ask for at most
    // four digits, and 9999 fits the 16-bit result.
    if (text.size() < pos + count) {
        return false;
    }
    unsigned value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (!IsDigit(text[i])) {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(text[i] - L'0');
    }
    out = static_cast<std::uint16_t>(value);
    return true;
}

bool IsAt(std::wstring_view text, std::size_t pos, wchar_t c)
{
    return pos < text.size() && text[pos] == c;
}

struct Date
{
    std::uint16_t year, month, day;
};

bool ParseDate(std::wstring_view text, wchar_t separator, Date& out)
{
    return ReadNumber(text, 0, 4, out.year) && IsAt(text, 4, separator) &&
           ReadNumber(text, 5, 2, out.month) && IsAt(text, 7, separator) && ReadNumber(text, 8, 2, out.day);
}

}  // namespace

UnpackedValue::UnpackedValue(const tm& value)
{
    _SetFromSystemStruc(&value);
}

// Leaves millisecond alone, because tm has no such field; callers that know the fraction set it
// afterwards. tm counts years from 1900 and months from 0, so 124 and 0 become January 2024.
void UnpackedValue::_SetFromSystemStruc(const tm* value)
{
    year = static_cast<std::uint16_t>(value->tm_year + 1900);
    month = static_cast<std::uint16_t>(value->tm_mon + 1);
    dayOfWeek = static_cast<std::uint16_t>(value->tm_wday);
    day = static_cast<std::uint16_t>(value->tm_mday);
    hour = static_cast<std::uint16_t>(value->tm_hour);
    minute = static_cast<std::uint16_t>(value->tm_min);
    second = static_cast<std::uint16_t>(value->tm_sec);
}

// The day of the year and the daylight flag stay zero. mktime would therefore take the result as
// standard time unless the caller sets tm_isdst.
tm UnpackedValue::GetAsStdTm() const
{
    tm value{};
    value.tm_sec = second;
    value.tm_min = minute;
    value.tm_hour = hour;
    value.tm_mday = day;
    value.tm_mon = month - 1;
    value.tm_year = year - 1900;
    value.tm_wday = dayOfWeek;
    return value;
}

namespace {

// Shared by the UTC and local variants, which differ just in the breakdown function. Seconds and
// milliseconds come from one clock reading, so they cannot straddle a second boundary.
template <typename Breakdown> void SetCurrent(UnpackedValue& value, Breakdown breakdown)
{
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        return;
    }
    tm fields{};
    if (breakdown(&now.tv_sec, &fields) == nullptr) {
        value._ClearTime();
        return;
    }
    value._SetFromSystemStruc(&fields);
    value.millisecond = static_cast<std::uint16_t>(now.tv_nsec / 1000000);
}

}  // namespace

void UnpackedValue::SetCurrentUtcTime()
{
    SetCurrent(*this, gmtime_r);
}

void UnpackedValue::SetCurrentLocalTime()
{
    SetCurrent(*this, localtime_r);
}

bool UnpackedValue::SetFromTimeVal(const TimeVal& value)
{
    const time_t seconds = value.sec;
    tm fields{};
    if (gmtime_r(&seconds, &fields) == nullptr) {
        _ClearTime();
        return false;
    }
    _SetFromSystemStruc(&fields);
    millisecond = static_cast<std::uint16_t>(value.nsec / 1000000);
    return true;
}

// Counts days from a base in 1968, a leap year, and subtracts 731 to make 1970-01-01 day 0. The
// day is not range-checked: 2023-02-30 counts as March 2.
std::uint32_t UnpackedValue::GetDateAsInteger() const
{
    if (year < 1970) {
        throw std::invalid_argument("UnpackedValue::GetDateAsInteger() : year must not be less 1970");
    }
    // The month indexes the table of month starts.
    if (month < 1 || month > 12) {
        throw std::invalid_argument("UnpackedValue::GetDateAsInteger() : month must be from 1 to 12");
    }
    const std::int64_t k = (year - 1968) / 4;
    const std::int64_t r = year % 4;
    std::int64_t d = k * 1461 + day + month_acc[month - 1] + r * 365 - 731;
    // The whole cycles already include this year's leap day, which has not come yet in January and
    // February. 1972-01-01 gives 1461 + 1 + 0 + 0 - 731 = 731, corrected to 730.
    if (month <= 2 && r == 0) {
        --d;
    }
    return static_cast<std::uint32_t>(d);
}

std::uint64_t UnpackedValue::GetTotalHoursAsInteger() const
{
    return std::uint64_t{GetDateAsInteger()} * 24 + hour;
}

std::uint64_t UnpackedValue::GetTotalMinutesAsInteger() const
{
    return std::uint64_t{GetDateAsInteger()} * 1440 + hour * 60u + minute;
}

std::uint64_t UnpackedValue::GetTotalSecondsAsInteger() const
{
    // The day count is widened before multiplying, as seconds outgrow 32 bits from day 49711 on.
    return std::uint64_t{GetDateAsInteger()} * 86400 + hour * 3600u + minute * 60u + second;
}

std::uint64_t UnpackedValue::GetTotalMillisecondsAsInteger() const
{
    return GetTotalSecondsAsInteger() * 1000 + millisecond;
}

void UnpackedValue::SetDateFromInteger(std::uint32_t dayNumber)
{
    const std::uint64_t c = std::uint64_t{dayNumber} + 731;  // days since 1968-01-01, a leap year
    std::uint64_t e = c % 1461;
    std::uint64_t y = c / 1461 * 4 + 1968;
    // Day 59 of a cycle is February 29, which the common-year table cannot express. Day number 789
    // gives c = 1520 and e = 59, so 1972-02-29.
    if (e == 59) {
        year = static_cast<std::uint16_t>(y);
        month = 2;
        day = 29;
        return;
    }
    // With the leap day taken out, the cycle is four years of 365 days. Day number 790 has e = 60,
    // reduced to 59, which is March 1.
    if (e > 58) {
        --e;  // skip the leap day
    }
    y += e / 365;
    e %= 365;
    unsigned m = 11;
    // Finds the last month starting on or before day e; it stops at January at the latest, whose
    // entry is 0.
    while (month_acc[m] > e) {
        --m;
    }
    year = static_cast<std::uint16_t>(y);
    month = static_cast<std::uint16_t>(m + 1);
    day = static_cast<std::uint16_t>(e - month_acc[m] + 1);
}

// Each field is the remainder within the next larger unit. 90061001 ms gives day 1 and
// 01:01:01.001, so 1970-01-02. The day of week keeps its old value.
void UnpackedValue::SetTotalMillisecondsFromInteger(std::uint64_t ms)
{
    millisecond = static_cast<std::uint16_t>(ms % 1000);
    second = static_cast<std::uint16_t>(ms / 1000 % 60);
    minute = static_cast<std::uint16_t>(ms / 60000 % 60);
    hour = static_cast<std::uint16_t>(ms / 3600000 % 24);
    SetDateFromInteger(static_cast<std::uint32_t>(ms / 86400000));
}

bool UnpackedValue::SetDateFromString(std::wstring_view text, wchar_t separator)
{
    Date date{};
    if (!ParseDate(text, separator, date)) {
        return false;
    }
    year = date.year;
    month = date.month;
    day = date.day;
    return true;
}

bool UnpackedValue::SetDateFromCompactString(std::wstring_view text)
{
    Date date{};
    if (!ReadNumber(text, 0, 4, date.year) || !ReadNumber(text, 4, 2, date.month) ||
        !ReadNumber(text, 6, 2, date.day)) {
        return false;
    }
    year = date.year;
    month = date.month;
    day = date.day;
    return true;
}

// The form is HH:MM:SS.mmm with the given separator. The point and three millisecond digits are
// required, so 12:30:00 alone is refused.
bool UnpackedValue::SetTimeFromString(std::wstring_view text, wchar_t separator)
{
    std::uint16_t h, m, s, ms;
    if (!ReadNumber(text, 0, 2, h) || !IsAt(text, 2, separator) || !ReadNumber(text, 3, 2, m) ||
        !IsAt(text, 5, separator) || !ReadNumber(text, 6, 2, s) || !IsAt(text, 8, L'.') ||
        !ReadNumber(text, 9, 3, ms)) {
        return false;
    }
    hour = h;
    minute = m;
    second = s;
    millisecond = ms;
    return true;
}

bool UnpackedValue::SetDateTimeFromString(std::wstring_view text, wchar_t dateSeparator,
                                          wchar_t timeSeparator)
{
    Date date{};
    // The order matters: the space at position 10 proves that substr(11) is within the text, and
    // SetTimeFromString stores its fields, so it runs after the date has been accepted. The date
    // follows once nothing can fail.
    if (!ParseDate(text, dateSeparator, date) || !IsAt(text, 10, L' ') ||
        !SetTimeFromString(text.substr(11), timeSeparator)) {
        return false;
    }
    year = date.year;
    month = date.month;
    day = date.day;
    return true;
}

}  // namespace DateTime
