/*
 * Pins down DateTime::UnpackedValue, a calendar date and time held as separate fields, and its
 * conversions to day numbers, counters, text, tm and time stamps. Expected values are mostly built
 * with Make() and compared with ==, which covers the date and time fields but not the day of the
 * week. The last two tests turn to TimeVal and FileTimeVal, which hold the same instant as seconds
 * plus nanoseconds and as one signed count of 100 ns units.
 */
#include "common/time/date_time.h"
#include "common/time/file_time.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// Takes ints so that the tests can pass plain literals, and narrows each one to the 16-bit field.
// No range check is made, so impossible dates such as month 13 can be built on purpose. The day of
// the week is not set here.
DateTime::UnpackedValue Make(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0)
{
    DateTime::UnpackedValue v;
    v.year = static_cast<std::uint16_t>(y);
    v.month = static_cast<std::uint16_t>(mo);
    v.day = static_cast<std::uint16_t>(d);
    v.hour = static_cast<std::uint16_t>(h);
    v.minute = static_cast<std::uint16_t>(mi);
    v.second = static_cast<std::uint16_t>(s);
    v.millisecond = static_cast<std::uint16_t>(ms);
    return v;
}

}  // namespace

TEST(UnpackedValue, DayNumbersBothWays)
{
    // Day 0 is 1970-01-01. For 1972-02-29 the number is 2 * 365 for the two full years, plus 31
    // for January, plus 28, which gives 789. The rows around it check that the leap day shifts
    // what follows: 1973-01-01 is 730 + 366 = 1096.
    const struct
    {
        int y, m, d;
        std::uint32_t number;
    } cases[] = {
        {1970, 1, 1, 0},      {1970, 12, 31, 364},   {1972, 2, 29, 789},
        {1972, 3, 1, 790},    {1973, 1, 1, 1096},    {2000, 1, 1, 10957},
        {2024, 2, 29, 19782}, {2026, 12, 31, 20818}, {2099, 12, 31, 47481},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(Make(c.y, c.m, c.d).GetDateAsInteger(), c.number);
        // Starts from another date and a non-zero time, so the comparison shows both that the date
        // is replaced and that the time fields are left alone.
        DateTime::UnpackedValue v = Make(1999, 9, 9, 1, 2, 3, 4);
        v.SetDateFromInteger(c.number);
        EXPECT_EQ(v, Make(c.y, c.m, c.d, 1, 2, 3, 4));
    }
    // The modified Julian day count starts in 1858, so the day numbered 0 above is 40587 there.
    EXPECT_EQ(Make(1970, 1, 1).GetDateAsIntegerMJD(), 40587u);
}

TEST(UnpackedValue, CountersFromTheDayNumber)
{
    const auto v = Make(2000, 1, 1, 1, 2, 3, 4);
    EXPECT_EQ(v.GetTotalHoursAsInteger(), 10957u * 24 + 1);
    // The time 01:02:03.004 adds 1 hour, 62 minutes, 3723 seconds or 3723004 milliseconds to the
    // whole days.
    EXPECT_EQ(v.GetTotalMinutesAsInteger(), 10957u * 1440 + 62);
    EXPECT_EQ(v.GetTotalSecondsAsInteger(), 10957ull * 86400 + 3723);
    // 10957 days are 946684800000 ms, far beyond 32 bits, so the multiplication has to be done in
    // 64 bits.
    EXPECT_EQ(v.GetTotalMillisecondsAsInteger(), 10957ull * 86400000 + 3723004);
    DateTime::UnpackedValue back;
    back.SetTotalMillisecondsFromInteger(86400000ull * 10957 + 3723004);
    EXPECT_EQ(back, v);
}

TEST(UnpackedValue, CountersRefuseDatesTheyCannotCount)
{
    // Caught by hand, not with EXPECT_THROW, because the message text is compared as well.
    try {
        (void)Make(1969, 12, 31).GetDateAsInteger();
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "UnpackedValue::GetDateAsInteger() : year must not be less 1970");
    }
    // A default-constructed value holds no countable date, so it is refused like a year before
    // 1970.
    EXPECT_THROW((void)DateTime::UnpackedValue().GetTotalSecondsAsInteger(), std::invalid_argument);
    // Months 13 and 0 throw even though the year is acceptable.
    EXPECT_THROW((void)Make(2026, 13, 1).GetDateAsInteger(), std::invalid_argument);
    EXPECT_THROW((void)Make(2026, 0, 1).GetTotalMillisecondsAsInteger(), std::invalid_argument);
}

TEST(UnpackedValue, Formats)
{
    const auto v = Make(2026, 1, 5, 7, 8, 9, 10);
    char narrow[DateTime::UnpackedValue::kFormatBufferSize];
    // The formatters return a pointer to the terminating zero, so the difference from the buffer
    // start is the text length: 10 for the date, 1 for the separator, 12 for the time, 23 in all.
    char* end = v.FormatDateTime(narrow, '-', ':', ' ');
    EXPECT_STREQ(narrow, "2026-01-05 07:08:09.010");
    EXPECT_EQ(end - narrow, 23);
    EXPECT_EQ(*end, '\0');
    wchar_t wide[DateTime::UnpackedValue::kFormatBufferSize];
    EXPECT_EQ(v.FormatDateTimeCompact(wide) - wide, 15);
    EXPECT_EQ(std::wstring(wide), L"20260105-070809");
    v.FormatDateTime(wide, L'/', L':', L' ');
    EXPECT_EQ(std::wstring(wide), L"2026/01/05 07:08:09.010");
    // A zero separator means no separator at all. For the time it drops the milliseconds too,
    // which leaves 6 characters.
    EXPECT_EQ(v.FormatDate(narrow, '\0') - narrow, 8);
    EXPECT_STREQ(narrow, "20260105");
    EXPECT_EQ(v.FormatTime(narrow, '\0') - narrow, 6);
    EXPECT_STREQ(narrow, "070809");
    // Chained: a date, then a time written at the terminator.
    v.FormatTime(v.FormatDate(narrow, '.'), '-');
    EXPECT_STREQ(narrow, "2026.01.0507-08-09.010");
}

TEST(UnpackedValue, Parses)
{
    DateTime::UnpackedValue v;
    // Parsing checks digits and separators but not the calendar, so month 13 and day 45 are
    // accepted. Text after the tenth character is ignored.
    EXPECT_TRUE(v.SetDateFromString(L"2026-13-45 rest", L'-'));
    EXPECT_EQ(v, Make(2026, 13, 45));
    EXPECT_FALSE(v.SetDateFromString(L"2026/01/05", L'-'));
    // Fields have a fixed width; a one-digit day is refused.
    EXPECT_FALSE(v.SetDateFromString(L"2026-01-5", L'-'));
    EXPECT_TRUE(v.SetDateFromCompactString(L"19991231"));
    EXPECT_EQ(v, Make(1999, 12, 31));
    EXPECT_FALSE(v.SetDateFromCompactString(L"1999123"));
    EXPECT_FALSE(v.SetDateFromCompactString(L"1999x231"));

    // The time form needs all three millisecond digits, so both a missing and a shortened fraction
    // fail.
    EXPECT_FALSE(v.SetTimeFromString(L"07:08:09", L':'));
    EXPECT_FALSE(v.SetTimeFromString(L"07:08:09.5", L':'));
    EXPECT_TRUE(v.SetTimeFromString(L"07:08:09.500x", L':'));
    // The date parsed earlier is still there, as parsing a time touches only the time fields.
    EXPECT_EQ(v, Make(1999, 12, 31, 7, 8, 9, 500));

    EXPECT_FALSE(v.SetDateTimeFromString(L"2026-01-05T07:08:09.010", L'-', L':'));
    // The date half of this text is well formed and only the time half fails. The comparison below
    // shows that nothing is stored unless both halves parse.
    EXPECT_FALSE(v.SetDateTimeFromString(L"2026-01-05 07:08:09", L'-', L':'));
    EXPECT_EQ(v, Make(1999, 12, 31, 7, 8, 9, 500));
    EXPECT_TRUE(v.SetDateTimeFromString(L"2026-01-05 07:08:09.010", L'-', L':'));
    EXPECT_EQ(v, Make(2026, 1, 5, 7, 8, 9, 10));
    // A separator of 0 never reads past the end of the text.
    EXPECT_FALSE(v.SetDateFromString(L"2026", L'\0'));
}

TEST(UnpackedValue, ComparesWithoutDayOfWeek)
{
    auto a = Make(2026, 1, 5, 7, 8, 9, 10);
    auto b = a;
    b.dayOfWeek = 3;
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    auto later = a;
    later.millisecond = 11;
    EXPECT_LT(a, later);
    EXPECT_LE(a, b);
    // The month outweighs the day and the time: midnight on 1 February is later than 07:08 on 5
    // January.
    EXPECT_GT(Make(2026, 2, 1), a);
    EXPECT_GE(Make(2027, 1, 1), later);
}

TEST(UnpackedValue, ConvertsToAndFromTm)
{
    tm fields{};
    // tm counts years from 1900 and months from 0, so 126 and 0 stand for January 2026. It has no
    // milliseconds, and the converted value gets 0 there.
    fields.tm_year = 126;
    fields.tm_mon = 0;
    fields.tm_mday = 5;
    fields.tm_wday = 1;
    fields.tm_hour = 7;
    fields.tm_min = 8;
    fields.tm_sec = 9;
    const DateTime::UnpackedValue v(fields);
    EXPECT_EQ(v, Make(2026, 1, 5, 7, 8, 9, 0));
    EXPECT_EQ(v.dayOfWeek, 1);
    const tm back = v.GetAsStdTm();
    EXPECT_EQ(back.tm_year, 126);
    EXPECT_EQ(back.tm_mon, 0);
    EXPECT_EQ(back.tm_mday, 5);
    EXPECT_EQ(back.tm_wday, 1);
    EXPECT_EQ(back.tm_sec, 9);
}

TEST(UnpackedValue, TakesTheClockAndTimeStamps)
{
    DateTime::UnpackedValue v;
    ASSERT_TRUE(v.SetFromTimeVal(TimeVal(1700000000, 123456789)));
    // Second 1700000000 is 2023-11-14 22:13:20 UTC, a Tuesday, counted from Sunday as 0. The
    // 123456789 ns are cut down to 123 ms.
    EXPECT_EQ(v, Make(2023, 11, 14, 22, 13, 20, 123));
    EXPECT_EQ(v.dayOfWeek, 2);

    const time_t before = time(nullptr);
    DateTime::UnpackedValue now;
    now.SetCurrentUtcTime();
    const auto seconds = static_cast<time_t>(now.GetTotalSecondsAsInteger());
    // The clock is read before and after the call, so the result must lie between the two
    // readings, ends included.
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, time(nullptr));
    DateTime::UnpackedValue local;
    local.SetCurrentLocalTime();
    // The local offset is unknown to the test, so only a lower bound on the year is checked.
    EXPECT_GE(local.year, 2024);
}

TEST(FileTimeVal, ConvertsFromAndToTimeVal)
{
    const TimeVal tv(1700000000, 123456789);
    FileTimeVal ft = tv;
    // 1700000000 s * 10000000 plus 123456789 / 100 = 1234567 units. The last two nanosecond digits
    // are lost, hence the 700 at the end when converting back.
    EXPECT_EQ(ft.value, 17000000001234567);
    const TimeVal back = ft;
    EXPECT_EQ(back, TimeVal(1700000000, 123456700));
    // Before 1970 the nanoseconds stay in range.
    const TimeVal early(-1, 500);
    ft = early;
    // -1 s is -10000000 units and 500 ns add 5. Going back, the division has to round down to
    // second -1; rounding towards zero would give second 0 and a negative rest.
    EXPECT_EQ(ft.value, -9999995);
    EXPECT_EQ(TimeVal(ft), TimeVal(-1, 500));
}

TEST(FileTimeVal, SystemTimeFollowsTheWallClock)
{
    const time_t before = time(nullptr);
    TimeVal tv;
    ASSERT_TRUE(os::GetSystemTime(tv));
    FileTimeVal ft;
    ASSERT_TRUE(os::GetSystemTime(ft));
    EXPECT_GE(tv.sec, static_cast<std::int32_t>(before));
    EXPECT_LT(tv.nsec, 1000000000u);
    // The system time has microsecond resolution, so its nanoseconds are a multiple of 1000.
    EXPECT_EQ(tv.nsec % 1000, 0u);
    // ft was read after tv, so it can't be earlier than the start of tv's second.
    EXPECT_GE(ft.value, static_cast<std::int64_t>(tv.sec) * 10000000);
}
