/*
 * Checks audio and video positions, which hold a counter together with a sample rate or a frame
 * period. Much of it pins down rounding when times are converted or positions at different rates
 * are combined. It also covers exact comparison, refusal of overflowing or invalid input, and
 * reading and writing JSON. A zero rate or a zero period numerator makes a position invalid, and
 * such a position refuses to be set from a time.
 */
#include "media/media_position.h"

#include "common/json/json_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using media::AudioPosition;
using media::VideoPosition;

TEST(AudioPosition, TimeConversionsRoundAsDocumented)
{
    // Getters round up, setters round down, on both sides of zero.
    EXPECT_EQ(AudioPosition(1, 48000).GetMicrosecs(), 21);
    // One sample at 48000 lasts 20.83 microseconds or 0.02 ms. Rounding up gives 21 and 1, while
    // -20.83 goes up to -20.
    EXPECT_EQ(AudioPosition(1, 48000).GetMillisecs(), 1);
    EXPECT_EQ(AudioPosition(-1, 48000).GetMicrosecs(), -20);
    AudioPosition p(0, 44100);
    EXPECT_TRUE(p.SetMillisecs(1));
    // 1 ms at 44100 is 44.1 samples: rounding down gives 44, and -45 on the negative side.
    EXPECT_EQ(p.GetCounter(), 44);
    EXPECT_TRUE(p.SetMillisecs(-1));
    EXPECT_EQ(p.GetCounter(), -45);
    EXPECT_TRUE(p.SetMicrosecs(1000000));
    EXPECT_EQ(p.GetCounter(), 44100);
    EXPECT_EQ(AudioPosition::FromMillisecs(8000, 250).GetCounter(), 2000);
    EXPECT_DOUBLE_EQ(AudioPosition(24000, 48000).GetSeconds(), 0.5);
}

// Microseconds round up exactly over the whole counter range, small counts and those near the limits alike.
TEST(AudioPosition, MicrosecondsRoundUpExactlyAtAnyCount)
{
    // 128 bits hold any 64-bit count times 1000000, so the reference result cannot overflow.
    __extension__ typedef __int128 Wide;
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // The large counts sit on both sides of the points where 64-bit arithmetic stops fitting.
    // Count times 1000000 fits up to 9223372036854; with the highest rate less 1 added for
    // rounding up, it fits only up to 9223372032559.
    const int64_t counts[] = {0,
                              1,
                              44099,
                              44100,
                              9223372032559,
                              9223372032560,
                              9223372036854,
                              9223372036855,
                              -1,
                              -44101,
                              kMax / 1000000 * 441,
                              kMax,
                              std::numeric_limits<int64_t>::min()};
    // The rates run from 1 to the largest 32-bit value, which has the biggest rounding term.
    for (unsigned rate : {1u, 8000u, 44100u, 1000000u, 4294967295u}) {
        for (int64_t count : counts) {
            const Wide exact = Wide(count) * 1000000;
            // Up: toward positive infinity, as a ceiling on both sides of zero.
            const Wide up = exact >= 0 ? (exact + rate - 1) / rate : exact / rate;
            // Out of range gives 0; the microsecond rate itself takes the count as it is.
            const int64_t expected = rate == 1000000           ? count
                                     : up > kMax || up < -kMax ? 0
                                                               : static_cast<int64_t>(up);
            EXPECT_EQ(AudioPosition(count, rate).GetMicrosecs(), expected) << count << " at " << rate;
        }
    }
}

TEST(AudioPosition, OverflowingAndNonFiniteTimesAreRefused)
{
    AudioPosition huge(std::numeric_limits<int64_t>::max(), 1);
    // The largest count at rate 1 would need a thousand times as many milliseconds, so the getter
    // gives 0.
    EXPECT_EQ(huge.GetMillisecs(), 0);
    AudioPosition p(5, 48000);
    EXPECT_FALSE(p.SetMillisecs(std::numeric_limits<long>::max()));
    EXPECT_FALSE(p.SetSeconds(std::nan("")));
    EXPECT_FALSE(p.SetSeconds(1e300));
    // Adding infinity is ignored. The check below shows that this and the refused setters all left
    // the counter at 5.
    p.AddSeconds(std::numeric_limits<double>::infinity());
    EXPECT_EQ(p.GetCounter(), 5);
    EXPECT_TRUE(p.SetSeconds(-0.5));
    EXPECT_EQ(p.GetCounter(), -24000);
    // A zero rate cannot hold a time, so the result equals a default position.
    EXPECT_EQ(AudioPosition::FromSeconds(0, 1.0), AudioPosition());
}

TEST(AudioPosition, ArithmeticAcrossRatesRoundsPerOperation)
{
    const AudioPosition one44(1, 44100);
    AudioPosition p(100, 48000);
    p += one44;
    EXPECT_EQ(p.GetCounter(), 101);  // 1.088 rounded down
    p -= one44;
    EXPECT_EQ(p.GetCounter(), 99);  // rounded up
    // The two-operand form takes off 1 sample here, from 99 to 98, where the compound form above
    // took off 2 for the same 1.088.
    EXPECT_EQ((p - one44).GetCounter(), 98);
    EXPECT_EQ((p + one44).GetCounter(), 100);
    // p is still 99, since the two-operand forms leave their operands alone. At equal rates the
    // counters simply add up.
    EXPECT_EQ((p + AudioPosition(7, 48000)).GetCounter(), 106);
    EXPECT_EQ((p + 3).GetCounter(), 102);

    // An invalid operand makes two-operand results invalid and compound ones do nothing.
    EXPECT_FALSE((p + AudioPosition(1, 0)).IsValid());
    EXPECT_FALSE((AudioPosition(1, 0) + p).IsValid());
    AudioPosition invalid;
    invalid += p;
    // The compound add left the counter at 0 instead of taking over p's count or rate.
    EXPECT_EQ(invalid.GetCounter(), 0);
    EXPECT_FALSE(invalid.SetMillisecs(1));
    EXPECT_FALSE(invalid.Set(p));
    EXPECT_EQ(invalid.GetMicrosecs(), 0);

    AudioPosition target(0, 8000);
    EXPECT_TRUE(target.Set(AudioPosition(-7, 48000)));
    EXPECT_EQ(target.GetCounter(), -2);  // -1.17 rounded down
}

TEST(AudioPosition, QuantifiesTowardZero)
{
    AudioPosition p(1000, 48000);
    // 1000 holds two whole steps of 480, which gives 960. The negative count goes to -960, not
    // -1440, and a step of 0 is refused.
    EXPECT_TRUE(p.Quantify(480));
    EXPECT_EQ(p.GetCounter(), 960);
    p.SetCounter(-1000);
    EXPECT_TRUE(p.Quantify(480));
    EXPECT_EQ(p.GetCounter(), -960);
    EXPECT_FALSE(p.Quantify(0));
}

TEST(AudioPosition, ComparesTimesExactly)
{
    // -1.5 s lies before -1 s, so the order must also hold below zero.
    EXPECT_TRUE(AudioPosition(-3, 2) < AudioPosition(-1, 1));
    EXPECT_FALSE(AudioPosition(-3, 2) > AudioPosition(-1, 1));
    EXPECT_TRUE(AudioPosition(1, 2) == AudioPosition(2, 4));
    EXPECT_FALSE(AudioPosition(1, 2) == AudioPosition(3, 4));
    EXPECT_TRUE(AudioPosition(3, 4) > AudioPosition(1, 2));
    // Huge counters at nearby rates, where doubles could not tell the times apart.
    const int64_t big = int64_t(1) << 62;
    EXPECT_TRUE(AudioPosition(big, 48000) < AudioPosition(big + 1, 48000));
    // The same count at a higher rate is an earlier time.
    EXPECT_TRUE(AudioPosition(big, 48001) < AudioPosition(big, 48000));
    // Two invalid positions are equal whatever their counters. An invalid and a valid one are
    // neither equal nor ordered either way.
    EXPECT_TRUE(AudioPosition() == AudioPosition(5, 0));
    EXPECT_FALSE(AudioPosition() == AudioPosition(0, 1));
    EXPECT_FALSE(AudioPosition() < AudioPosition(1, 1));
    EXPECT_FALSE(AudioPosition(1, 1) > AudioPosition());
}

TEST(AudioPosition, Json)
{
    JSON::Value value;
    AudioPosition(5, 48000).GetToJson(value);
    EXPECT_EQ(value.GetString(), L"{\"Fs\":48000,\"pos\":5}");
    AudioPosition p;
    EXPECT_TRUE(p.SetFromJson(value));
    EXPECT_EQ(p, AudioPosition(5, 48000));

    value.Delete(L"Fs");
    EXPECT_FALSE(p.SetFromJson(value));
    // A missing rate clears the one read before, so the position does not keep a stale 48000.
    EXPECT_EQ(p.GetSampleRate(), 0u);
    value[L"Fs"] = -1;
    EXPECT_FALSE(p.SetFromJson(value));
    JSON::Value number;
    number = 12;
    EXPECT_FALSE(p.SetFromJson(number));
    EXPECT_EQ(p.GetCounter(), 0);
}

TEST(VideoPosition, ConvertsAndComparesWithAudio)
{
    const ratio::NaturalRatio32 pal{1, 25};
    // 25 frames of 1/25 s and 48000 samples at 48000 are both exactly one second.
    EXPECT_TRUE(VideoPosition(25, pal) == AudioPosition(48000, 48000));
    EXPECT_FALSE(VideoPosition(26, pal) == AudioPosition(48000, 48000));
    EXPECT_TRUE(VideoPosition(26, pal) > AudioPosition(48000, 48000));
    EXPECT_TRUE(AudioPosition(48000, 48000) < VideoPosition(26, pal));
    EXPECT_FALSE(VideoPosition(1, {1, 2}) == VideoPosition(2, {1, 3}));
    EXPECT_TRUE(VideoPosition(1, {1, 2}) < VideoPosition(2, {1, 3}));
    // 3 * 1/2 and 9 * 1/6 are both 1.5 s, so unequal counters and periods can still be the same
    // time.
    EXPECT_TRUE(VideoPosition(3, {1, 2}) == VideoPosition(9, {1, 6}));

    VideoPosition v(10, pal);
    // One second of audio is 25 frames, so the counter goes from 10 to 35 and back.
    v += AudioPosition(48000, 48000);
    EXPECT_EQ(v.GetCounter(), 35);
    v -= AudioPosition(48000, 48000);
    EXPECT_EQ(v.GetCounter(), 10);
    EXPECT_EQ((v + AudioPosition(1, 48000)).GetCounter(), 10);   // down
    EXPECT_EQ((v - VideoPosition(1, {1, 50})).GetCounter(), 9);  // half a frame, rounded up
    // 1001/30000 s is 33366.67 microseconds, rounded up.
    EXPECT_EQ(VideoPosition(1, {1001, 30000}).GetMicrosecs(), 33367);
    EXPECT_EQ(VideoPosition(3, pal).GetMillisecs(), 120);

    AudioPosition a(0, 48000);
    EXPECT_TRUE(a.Set(VideoPosition(1, {1001, 30000})));
    EXPECT_EQ(a.GetCounter(), 1601);  // 1601.6 down
    // The same frame is subtracted as 1602 samples after being set as 1601, so the round trip ends
    // at -1 and not 0.
    a -= VideoPosition(1, {1001, 30000});
    EXPECT_EQ(a.GetCounter(), -1);  // 1601.6 up
}

TEST(VideoPosition, SecondsOnAWholeFrameGiveThatFrame)
{
    // A whole number of frames must not lose one to floating-point error, while a partial frame is
    // still dropped: 3 s at 1001/30000 is 89.91 frames and gives 89, and 0.039 s at 1/25 is 0.975
    // and gives 0.
    const struct
    {
        double seconds;
        ratio::NaturalRatio32 period;
        media::FrameCounter frames;
    } cases[] = {{1.0, {1, 25}, 25}, {2.0, {1, 25}, 50}, {3.0, {1001, 30000}, 89}, {0.039, {1, 25}, 0}};
    for (const auto& c : cases) {
        VideoPosition v(0, c.period);
        ASSERT_TRUE(v.SetSeconds(c.seconds));
        EXPECT_EQ(v.GetCounter(), c.frames) << c.seconds;
    }
}

TEST(VideoPosition, InvalidPeriodDoesNothing)
{
    VideoPosition v(7, {0, 1});
    EXPECT_FALSE(v.SetMillisecs(40));
    EXPECT_FALSE(v.SetSeconds(1.0));
    EXPECT_EQ(v.GetSeconds(), 0.0);
    v += VideoPosition(1, {1, 25});
    EXPECT_EQ(v.GetCounter(), 7);
    EXPECT_FALSE((v + AudioPosition(1, 48000)).IsValid());
    // An invalid right operand spoils the result just as an invalid left one does.
    EXPECT_FALSE((VideoPosition(1, {1, 25}) - v).IsValid());
}

TEST(VideoPosition, Json)
{
    JSON::Value value;
    VideoPosition(10, {1, 25}).GetToJson(value);
    EXPECT_EQ(value.GetString(), L"{\"FP\":[1,25],\"pos\":10}");

    VideoPosition v(3, {1, 50});
    EXPECT_TRUE(v.SetFromJson(value));
    EXPECT_EQ(v, VideoPosition(10, {1, 25}));

    VideoPosition w(3, {1, 50});
    JSON::Value bad;
    ASSERT_TRUE(JSON::Value::Parse(L"{\"pos\":10,\"FP\":[1,25,3]}", bad));
    EXPECT_FALSE(w.SetFromJson(bad));
    // The counter is taken even though the read fails; only the period, with three numbers instead
    // of two, keeps its old 1/50.
    EXPECT_EQ(w.GetCounter(), 10);
    EXPECT_EQ(w.GetFramePeriod().denominator, 50u);
    // 4294967296 is one more than an unsigned 32-bit denominator can hold.
    ASSERT_TRUE(JSON::Value::Parse(L"{\"pos\":10,\"FP\":[1,4294967296]}", bad));
    EXPECT_FALSE(w.SetFromJson(bad));
    EXPECT_EQ(w.GetFramePeriod().denominator, 50u);
    JSON::Value number;
    number = 4;
    EXPECT_FALSE(w.SetFromJson(number));
}
