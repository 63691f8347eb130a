/*
 * Checks a time value that counts nanoseconds from 1970 in UTC, its conversions to and from other
 * counts, local time and text, and the writers that print time points. Local results depend on the
 * process-wide TZ setting, so those tests use a fixture that selects a zone and afterwards puts
 * the old one back. Conversions that do not fit saturate at the ends of the 64-bit range.
 */
#include "common/time/put_time.h"
#include "common/time/time_value.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Nanoseconds in a second, the factor between time_t values and the utc member.
constexpr std::int64_t kSec = 1000000000;

// Switches the process to a POSIX TZ zone (no tzdata needed) and restores the old one.
class TimeZone : public ::testing::Test
{
protected:
    void Use(const char* zone)
    {
        setenv("TZ", zone, 1);
        // The C library keeps the zone it has parsed, so a changed TZ is applied explicitly here.
        tzset();
    }
    void SetUp() override
    {
        // getenv points into the environment, which setenv may change, so the value is copied
        // first. The optional tells an unset variable from an empty one, and TearDown restores
        // either state.
        if (const char* old = getenv("TZ")) {
            _old = old;
        }
        Use("UTC0");
    }
    void TearDown() override
    {
        if (_old) {
            setenv("TZ", _old->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::optional<std::string> _old;
};

// 2026-07-01 12:00:00 UTC
constexpr std::int64_t kSummerNoon = 1782907200;

}  // namespace

TEST(TimeValue, FileTimeZeroMeansNoTime)
{
    EXPECT_EQ(DateTime::Time::FromUtcFileTime(0).utc, 0);
    EXPECT_EQ(DateTime::Time{}.UtcFileTime(), 0);
    // 116444736000000000 is 1970 in ticks of 100 ns from 1601, so one tick more gives 100. Tick
    // count 0 is set apart as "no time" and also gives 0, not a date in 1601.
    EXPECT_EQ(DateTime::Time::FromUtcFileTime(116444736000000000).utc, 0);
    EXPECT_EQ(DateTime::Time::FromUtcFileTime(116444736000000001).utc, 100);
    // The nanoseconds divided by 100 give 12345678901234567 ticks, to which the distance from 1601
    // to 1970 is added.
    EXPECT_EQ(DateTime::Time{1234567890123456700}.UtcFileTime(), 12345678901234567 + 116444736000000000);
    EXPECT_EQ(DateTime::Time::FromUtcFileTime(DateTime::Time{1234567890123456700}.UtcFileTime()).utc,
              1234567890123456700);
    // Before 1970: the sub-second part still counts forward.
    EXPECT_EQ(DateTime::Time::FromUtcFileTime(116444736000000000 - 1).utc, -100);
}

TEST(TimeValue, BuildsFromCountsAndSaturates)
{
    EXPECT_EQ(DateTime::Time::FromUtcTimeT(5).utc, 5 * kSec);
    EXPECT_EQ(DateTime::Time::FromUtcMillisec(5042).utc, 5 * kSec + 42000000);
    EXPECT_EQ(DateTime::Time::FromUtcMicrosec(5000042).utc, 5 * kSec + 42000);
    // A tenth of the range in seconds is far too much once multiplied by 1000000000, so the result
    // stops at the limit and does not wrap round.
    EXPECT_EQ(DateTime::Time::FromUtcTimeT(INT64_MAX / 10).utc, INT64_MAX);
    EXPECT_EQ(DateTime::Time::FromUtcTimeT(INT64_MIN / 10).utc, INT64_MIN);
    EXPECT_EQ(DateTime::Time::FromUtcMillisec(UINT64_MAX).utc, INT64_MAX);
    EXPECT_EQ(DateTime::Time::FromUtcFileTime(INT64_MAX).utc, INT64_MAX);
    // -1.5 seconds becomes -1: this conversion cuts toward zero, while the day start further down
    // rounds toward the past.
    EXPECT_EQ(DateTime::Time{-1500000000}.UtcTimeT(), -1);
}

TEST(TimeValue, DayAndHourStarts)
{
    // The 17 extra nanoseconds must vanish from each start below.
    const DateTime::Time t{(86400 + 10 * 3600) * kSec + 17};  // 1970-01-02 10:00:00 UTC
    EXPECT_EQ(t.DayStartUtc(), 86400 * kSec);
    EXPECT_EQ(t.NextDayStartUtc(), 2 * 86400 * kSec);
    EXPECT_EQ(t.HourStart(), (86400 + 10 * 3600) * kSec);
    EXPECT_EQ(t.NextHourStart(), (86400 + 11 * 3600) * kSec);
    // An instant before 1970 starts its own day, not the next one.
    EXPECT_EQ(DateTime::Time{-3600 * kSec}.DayStartUtc(), -86400 * kSec);
}

TEST_F(TimeZone, LocalFormsShiftByTheZoneOffset)
{
    // POSIX zone strings count hours west of Greenwich as positive, so -3 means three hours ahead
    // of UTC.
    Use("XST-3");  // UTC+3, no daylight saving
    EXPECT_EQ(DateTime::Time{0}.Local(), 3 * 3600 * kSec);
    EXPECT_EQ(DateTime::Time{0}.LocalTimeT(), 3 * 3600);
    EXPECT_EQ(DateTime::TimeZoneOffsetTimeT(0), 3 * 3600);
    EXPECT_EQ(DateTime::TimeZoneOffset(0), 3 * 3600 * kSec);
    const DateTime::Time late{22 * 3600 * kSec};  // 1970-01-01 22:00 UTC is 01:00 on the 2nd locally
    // Local midnight of the 2nd is 21:00 UTC on the 1st, one hour before the instant itself.
    EXPECT_EQ(late.DayStartLocal(), 21 * 3600 * kSec);
    EXPECT_EQ(late.NextDayStartLocal(), (21 + 24) * 3600 * kSec);
    EXPECT_EQ(DateTime::Time::FromLocalTimeT(3 * 3600).utc, 0);
    EXPECT_EQ(DateTime::Time::FromLocalMillisec(3 * 3600 * 1000 + 7).utc, 7000000);
    // The product is 10800000000, too large for a 32-bit int, hence the unsigned 64-bit factor.
    EXPECT_EQ(DateTime::Time::FromLocalMicrosec(3 * 3600 * 1000000ull + 7).utc, 7000);
    const DateTime::Time t{kSummerNoon * kSec};
    EXPECT_EQ(t.LocalFileTime(), t.UtcFileTime() + 3 * 3600 * 10000000ll);
    EXPECT_EQ(DateTime::Time::FromLocalFileTime(t.LocalFileTime()).utc, t.utc);
}

TEST_F(TimeZone, SummerReadingsConvertAtTheDaylightOffset)
{
    // Standard time is UTC+1. Summer time runs from the last Sunday in March to the last Sunday in
    // October, when it ends at 03:00.
    Use("CET-1CEST,M3.5.0,M10.5.0/3");
    const DateTime::Time summer{kSummerNoon * kSec};
    EXPECT_EQ(DateTime::TimeZoneOffsetTimeT(kSummerNoon), 2 * 3600);
    EXPECT_EQ(summer.Local(), (kSummerNoon + 2 * 3600) * kSec);
    // Local 14:00 in July is 12:00 UTC, both ways round.
    EXPECT_EQ(DateTime::LocalToUtcTimeT(kSummerNoon + 2 * 3600), kSummerNoon);
    EXPECT_EQ(DateTime::Time::FromLocalTimeT(summer.LocalTimeT()).utc, summer.utc);
    // The local summer day begins at 22:00 UTC the day before.
    EXPECT_EQ(summer.DayStartLocal(), (kSummerNoon - 14 * 3600) * kSec);
    EXPECT_EQ(DateTime::Time::FromLocalStringW(L"2026-07-01 14:00:00", L"%Y-%m-%d %H:%M:%S").utc, summer.utc);
    // Winter keeps the standard offset.
    const std::int64_t winterNoon = kSummerNoon - 181 * 86400;  // 2026-01-01 12:00 UTC
    EXPECT_EQ(DateTime::TimeZoneOffsetTimeT(winterNoon), 3600);
    EXPECT_EQ(DateTime::LocalToUtcTimeT(winterNoon + 3600), winterNoon);
}

TEST(TimeValue, ParsesUtcTextWithAFormat)
{
    EXPECT_EQ(DateTime::Time::FromUtcStringW(L"2026-07-01 12:00:00", L"%Y-%m-%d %H:%M:%S").utc,
              kSummerNoon * kSec);
}

TEST(TimeValue, BreaksDownAndBuildsBack)
{
    tm fields{};
    ASSERT_NE(DateTime::GmTime(kSummerNoon, &fields), nullptr);
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 6 mean July 2026.
    EXPECT_EQ(fields.tm_year, 126);
    EXPECT_EQ(fields.tm_mon, 6);
    EXPECT_EQ(fields.tm_hour, 12);
    tm copy = DateTime::GmTime(kSummerNoon);
    EXPECT_EQ(DateTime::MkGmTime(&copy), kSummerNoon);
    const auto now = DateTime::Now();
    // A loose lower bound, one year before the constant, which still catches a wrong unit or
    // epoch.
    EXPECT_GT(now, kSummerNoon * kSec - 365 * 86400 * kSec);
}

TEST(PutTime, WritesUtcTimeWithMilliseconds)
{
    const std::chrono::system_clock::time_point point{std::chrono::nanoseconds(1700000000123456789)};
    // The second template argument turns the milliseconds on and the third selects UTC over local
    // time. The fraction 123456789 ns is cut to .123.
    const DateTime::PutTime<char, true, true> narrow(point, "%H:%M:%S");
    EXPECT_TRUE(narrow.IsSet());
    EXPECT_EQ(narrow.ToString(), "22:13:20.123");
    const DateTime::PutTime<wchar_t, false, true> wide(point, L"%Y/%m/%d %H:%M:%S");
    EXPECT_EQ(wide.ToString(), L"2023/11/14 22:13:20");
    std::ostringstream out;
    out << narrow << "|";
    EXPECT_EQ(out.str(), "22:13:20.123|");
}

TEST_F(TimeZone, PutTimeWritesLocalTime)
{
    Use("XST-3");
    const std::chrono::system_clock::time_point point{std::chrono::milliseconds(1700000000042)};
    const DateTime::PutTime<wchar_t, true, false> local(point, L"%Y/%m/%d %H:%M:%S");
    // 22:13:20 UTC plus three hours passes midnight, so the day changes to the 15th. The 42 ms are
    // padded to three digits.
    EXPECT_EQ(local.ToString(), L"2023/11/15 01:13:20.042");
}

TEST(PutTime, TimePointsBelowOneSecondWriteNothing)
{
    // 999 ms holds no whole second, and such a point counts as not set, like the zero steady point
    // below.
    const std::chrono::system_clock::time_point early{std::chrono::milliseconds(999)};
    const DateTime::PutTime<char, true, true> unset(early, "%H:%M:%S");
    EXPECT_FALSE(unset.IsSet());
    EXPECT_EQ(unset.ToString(), "");
    const DateTime::PutTime<char, true, true> zero(std::chrono::steady_clock::time_point{}, "%T");
    EXPECT_EQ(zero.ToString(), "");
}

TEST(PutTime, SteadyPointsShowAsElapsedTime)
{
    // 3723004 ms is 3600 + 2 * 60 + 3 seconds and 4 ms. The hour shows as 01 with no zone shift,
    // although the third argument is false.
    const std::chrono::steady_clock::time_point elapsed{std::chrono::milliseconds(3723004)};
    EXPECT_EQ((DateTime::PutTime<char, true, false>(elapsed, "%H:%M:%S").ToString()), "01:02:03.004");
    DateTime::PutTmTime<wchar_t> duration;
    // 61005 ms is one minute, one second and 5 ms.
    duration._Init(61005, L"%M:%S", true);
    EXPECT_EQ(duration.ToString(), L"01:01.005");
}
