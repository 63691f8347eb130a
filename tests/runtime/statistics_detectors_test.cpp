/*
 * Checks two polled detectors against a pinned clock: one fires when the wall-clock minute slot
 * changes, the other when a number of whole time units has passed since it last fired or was
 * reset. Neither fires until it has a starting point, which a reset, a first minute check or an
 * interval given at construction supplies.
 */
#include "runtime/statistics/minute_detector.h"
#include "statistics_test_support.h"

#include <gtest/gtest.h>

namespace {

// 10:03:00 UTC on the day of kSomeInstant.
constexpr std::int64_t kTenOhThree =
    (kSomeInstant / (24 * 60 * kMinute)) * (24 * 60 * kMinute) + 603 * kMinute;

}  // namespace

TEST(MinuteDetector, ZeroMinutesMeanOne)
{
    MinuteDetector detector(0);
    EXPECT_EQ(detector.GetMinuteNum(), 1u);
    detector.SetMinuteNum(5);
    EXPECT_EQ(detector.GetMinuteNum(), 5u);
    detector.SetMinuteNum(0);
    EXPECT_EQ(detector.GetMinuteNum(), 1u);
}

TEST(MinuteDetector, FiresOnceAtTheStartOfEachSlot)
{
    PinnedClock clock(kSomeInstant);
    MinuteDetector detector(1);
    EXPECT_FALSE(detector.CheckMinue());  // arms only
    // The start is 18:30:05.042, so this reaches 18:30:55.042, still in the same minute.
    clock.Advance(50 * kSecond);
    EXPECT_FALSE(detector.CheckMinue());
    clock.Advance(5 * kSecond);  // 18:31:00.042
    EXPECT_TRUE(detector.CheckMinue());
    EXPECT_FALSE(detector.CheckMinue());
    clock.Advance(-2 * kMinute);  // a step backwards is a change of slot too
    EXPECT_TRUE(detector.CheckMinue());
}

TEST(MinuteDetector, ResetTakesTheCurrentSlotAsSeen)
{
    PinnedClock clock(kSomeInstant);
    MinuteDetector detector(1);
    // Reset does the arming that a first check would do, so the next minute change fires at once.
    detector.ResetMinue();
    EXPECT_FALSE(detector.CheckMinue());
    clock.Advance(kMinute);
    EXPECT_TRUE(detector.CheckMinue());
}

TEST(MinuteDetector, SlotsOfFiveMinutesAlignToTheHour)
{
    PinnedClock clock(kTenOhThree);
    MinuteDetector detector(5);
    detector.ResetMinue();
    // Slots count from the hour: 10:03 and 10:04:59 share the slot that began at 10:00, and 10:05
    // opens the next, just two minutes after the reset.
    clock.Set(kTenOhThree + kMinute + 59 * kSecond);  // 10:04:59
    EXPECT_FALSE(detector.CheckMinue());
    clock.Set(kTenOhThree + 2 * kMinute);  // 10:05
    EXPECT_TRUE(detector.CheckMinue());
}

TEST(TimeIntervalDetector, NeverFiresBeforeReset)
{
    PinnedClock clock(kSomeInstant);
    TimeIntervalDetectorMs detector;
    EXPECT_FALSE(detector.CheckTimeInterval());
    detector.Reset(0ul);
    EXPECT_TRUE(detector.CheckTimeInterval());  // an interval of 0 fires on every call
    EXPECT_TRUE(detector.CheckTimeInterval());
}

TEST(TimeIntervalDetector, FiresAfterWholeIntervals)
{
    PinnedClock clock(kSomeInstant);
    TimeIntervalDetectorSec detector(std::chrono::seconds(10));
    clock.Advance(9 * kSecond + 900000000);  // 9.9 s, but 10 whole seconds have not passed
    // Now drops the fraction: 0.042 + 9.9 = 9.942 counts as 9 seconds, and the next 0.1 gives
    // 10.042, which counts as 10.
    EXPECT_EQ(TimeIntervalDetectorSec::Now(), (kSomeInstant + 9900000000) / kSecond);
    EXPECT_FALSE(detector.CheckTimeInterval());
    clock.Advance(100000000);
    EXPECT_TRUE(detector.CheckTimeInterval());
    clock.Advance(9 * kSecond);
    // Firing restarts the interval, so 9 more seconds are too few and the tenth fires again.
    EXPECT_FALSE(detector.CheckTimeInterval());
    clock.Advance(kSecond);
    EXPECT_TRUE(detector.CheckTimeInterval());
}
