/*
 * Exercises a media marking, the set of ten marks plus gains, fades and a gain list that says
 * which part of a source plays. Marks are kept relative to the roll-in or roll-out, while the
 * marks array gives positions from the start for start-side marks and from the end for end-side
 * ones, so many checks convert between the two views. JSON and database rows carry sample counts,
 * which the rate turns into seconds. Table cases run on a fresh marking and compare the whole
 * array, which also shows which neighbouring marks moved along.
 */
#include "items/media_elem_marking.h"

#include "items/fake_db_loader.h"
#include "items/marking_numbers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>

using media::FadeType;
using media::MediaElemMarking;
using Id = media::MediaElemMarkingId;

namespace {

// For values that pass through decibel conversion or several additions, where the last bits may
// differ. Results that must be bit-exact are compared with EXPECT_EQ instead.
constexpr double kMarkingTolerance = 1e-12;

JSON::Value Parse(const wchar_t* text)
{
    JSON::Value v;
    // A function that returns a value cannot use ASSERT, so a bad text is reported with its
    // content and the test carries on with whatever the parser left in v.
    EXPECT_TRUE(JSON::Value::Parse(text, v)) << text;
    return v;
}

// A marking whose marks array (from the start for start-side marks, from the end for end-side ones) is given.
MediaElemMarking Marked(double duration, const MediaElemMarking::Marks& marks)
{
    MediaElemMarking m;
    // The duration goes in before the marks, so operations run later on the result have a source
    // length to limit against.
    m.SetSourceDuration(duration);
    // SetMarksArr takes a writable array and can store normalised values back into it, so it gets
    // a copy and the const case tables stay as written.
    MediaElemMarking::Marks copy;
    std::copy(std::begin(marks), std::end(marks), copy);
    m.SetMarksArr(copy, false);
    return m;
}

JSON::Value WrittenJson(const media::IMediaElemMarking& m)
{
    // Starts from an empty object because GetToJson adds members to what the value already holds.
    JSON::Value out = JSON::Object();
    m.GetToJson(out);
    return out;
}

std::int64_t Info(const JSON::Value& out, const wchar_t* key)
{
    // Reads through long, which has to be 64 bits wide here: some expected counts exceed 32 bits
    // and one is the largest int64.
    return static_cast<long>(out[L"FONO_INFO"][key]);
}

void ExpectReset(MediaElemMarking& m)
{
    // The gains are linear factors, so their neutral value is 1.0 and not 0; the fade types reset
    // to None and the gain list to a null pointer.
    EXPECT_EQ(m.GetFreq(), 0u);
    EXPECT_EQ(m.GetSourceDuration(), 0.0);
    EXPECT_EQ(m.GetRollIn(), 0.0);
    EXPECT_EQ(m.GetRollOut(), 0.0);
    EXPECT_EQ(m.GetFadeIn(), 0.0);
    EXPECT_EQ(m.GetStartThis(), 0.0);
    EXPECT_EQ(m.GetMarkDuration(Id::Intro), 0.0);
    EXPECT_EQ(m.GetCommonGain(), 1.0);
    EXPECT_EQ(m.GetFadesLeastGain(), 1.0);
    EXPECT_EQ(m.GetFadeInType(), FadeType::None);
    EXPECT_EQ(m.GetFadeOutType(), FadeType::None);
    EXPECT_EQ(m.GetRubberGainList(), nullptr);
}

}  // namespace

TEST(MediaElemMarking, StartsResetAndConvertsGains)
{
    MediaElemMarking m;
    ExpectReset(m);
    EXPECT_EQ(m.GetCommonGainDB(), 0.0);

    // Decibels map to a factor by 10^(dB/20): -20 gives 10^-1 = 0.1.
    m.SetCommonGainDB(-20);
    EXPECT_NEAR(m.GetCommonGain(), 0.1, kMarkingTolerance);
    m.SetFadesLeastGainDB(-30);
    EXPECT_NEAR(m.GetFadesLeastGainDB(), -30.0, kMarkingTolerance);
    // A factor of 0 has no finite logarithm, so the getter answers with the fixed floor of -6140.
    m.SetFadesLeastGain(0);
    EXPECT_EQ(m.GetFadesLeastGainDB(), -6140.0);

    // The playable length is source minus both rolls: 10 - 1 - 2 = 7. Rolls that overlap, 10 - 6 -
    // 6 = -2, give 0 and not a negative length, and a NaN source gives 0 as well.
    const struct
    {
        double source, rollIn, rollOut, duration;
    } lengths[] = {{10, 1, 2, 7}, {10, 6, 6, 0}, {std::nan(""), 0, 0, 0}, {0, 0, 0, 0}};
    for (const auto& c : lengths) {
        m.SetSourceDuration(c.source);
        m.SetRollIn(c.rollIn);
        m.SetRollOut(c.rollOut);
        EXPECT_EQ(m.GetDuration(), c.duration) << c.source << " " << c.rollIn << " " << c.rollOut;
    }
}

TEST(MediaElemMarking, BuildsAndWritesBackTheMarksArray)
{
    // No source duration is set, so nothing here is limited by a source length.
    MediaElemMarking m;
    m.SetRollIn(1);
    m.SetRollOut(2);
    m.SetFadeIn(0.5);
    m.SetFadeOut(-1);  // below its own mark: written back as 0
    m.SetStartThis(-0.25);
    m.SetStartNext(3);
    MediaElemMarking::Marks marks;
    m.GetMarksArr(marks, false);
    // The order is RollIn, RollOut, FadeIn, FadeOut, the three intro marks, Outro, StartThis,
    // StartNext, the same as the id values. Each relative mark is added to its roll: fade-in 1 +
    // 0.5 = 1.5, StartThis 1 - 0.25 = 0.75, StartNext 2 + 3 = 5. Unset intro marks show the
    // roll-in and an unset outro the roll-out.
    const double expected[] = {1, 2, 1.5, 2, 1, 1, 1, 2, 0.75, 5};
    for (std::size_t i = 0; i < MediaElemMarking::markCount; ++i) {
        EXPECT_EQ(marks[i], expected[i]) << i;
    }

    // Going back, the roll is subtracted. Roll-in -1 becomes 0, so FadeIn stays 0.5; fade-out is
    // 1.5 - 1 = 0.5, outro 0.5 - 1 falls below zero and becomes 0, and StartNext keeps its sign:
    // -2 - 1 = -3.
    MediaElemMarking::Marks edited = {-1, 1, 0.5, 1.5, 2, 1, 4, 0.5, 3, -2};
    m.SetMarksArr(edited, false);
    EXPECT_EQ(m.GetRollIn(), 0.0);
    EXPECT_EQ(m.GetFadeIn(), 0.5);
    EXPECT_EQ(m.GetStartThis(), 3.0);
    EXPECT_EQ(m.GetMarkDuration(Id::Intro), 2.0);
    EXPECT_EQ(m.GetMarkDuration(Id::Intro2), 0.0);  // before the first intro mark: not set
    EXPECT_EQ(m.GetMarkDuration(Id::Intro3), 4.0);
    EXPECT_EQ(m.GetRollOut(), 1.0);
    EXPECT_EQ(m.GetFadeOut(), 0.5);
    EXPECT_EQ(m.GetOutro(), 0.0);
    EXPECT_EQ(m.GetStartNext(), -3.0);
}

TEST(MediaElemMarking, MarkOperations)
{
    using Op = std::function<void(MediaElemMarking&)>;
    // Moving a roll carries along the marks that would fall outside it. A mix point follows when
    // the move passes over it: a roll-in going from 1 to 2 takes a mix point at 1.5 to 2, but
    // leaves one at 4. It takes the requested value, not the clamped one: a roll-in asked for 12
    // in a source of 10 stops at 10 while the mix point goes to 12.
    const struct
    {
        // Printed with a failing mark, since the loop's line number is the same for every case.
        const char* name;
        // Limits apply only when this is above 0. With 10, an intro asked for 9 stops at 10 - 4 =
        // 6, where the outro begins, and a fade-out asked for 2 from the start stops at the
        // fade-in at 4, which is 6 from the end.
        double duration;
        // In array view, by id. Entries left out are 0, which reads as positions at the very start
        // or very end of the source.
        MediaElemMarking::Marks marks;
        // An unset later intro mark sits on the one before it. Giving Intro2 length 2 while the
        // first is at 4 puts it at 4 + 2 = 6 and pushes Intro3 there too; length 0 leaves it
        // unset.
        Op op;
        // The marks array afterwards.
        MediaElemMarking::Marks expected;
    } cases[] = {
        {"roll-out set from the start",
         10,
         {},
         [](auto& m) { m.SetMarkFromStart(Id::RollOut, 9); },
         {0, 1, 0, 1, 0, 0, 0, 1, 0, 1}},
        {"roll-in clamped at the duration, then the roll-out",
         10,
         {0, 3},
         [](auto& m) { m.SetMark(Id::RollIn, 12, true); },
         {10, 0, 10, 0, 10, 10, 10, 0, 12, 0}},
        {"mix point crossed by the roll-in follows it",
         10,
         {1, 0, 1, 0, 1, 1, 1, 0, 1.5, 0},
         [](auto& m) { m.SetMark(Id::RollIn, 2, true); },
         {2, 0, 2, 0, 2, 2, 2, 0, 2, 0}},
        {"mix point crossed backwards follows too",
         10,
         {3, 0, 4, 0, 5, 5, 5, 0, 2, 0},
         [](auto& m) { m.SetMark(Id::RollIn, 1, true); },
         {1, 0, 4, 0, 5, 5, 5, 0, 1, 0}},
        {"mix point beyond the move stays",
         10,
         {1, 0, 1, 0, 1, 1, 1, 0, 4, 0},
         [](auto& m) { m.SetMark(Id::RollIn, 2, true); },
         {2, 0, 2, 0, 2, 2, 2, 0, 4, 0}},
        {"roll-out followers",
         10,
         {0, 1, 0, 1, 0, 0, 0, 1, 0, 1.5},
         [](auto& m) { m.SetMark(Id::RollOut, 2, true); },
         {0, 2, 0, 2, 0, 0, 0, 2, 0, 2}},
        {"intro marks follow the first one",
         10,
         {1, 0, 1, 0, 2, 2, 4, 0, 1, 0},
         [](auto& m) { m.SetMarkFromRollIn(Id::Intro, 2); },
         {1, 0, 1, 0, 3, 3, 4, 0, 1, 0}},
        {"third intro follows the second",
         10,
         {1, 0, 1, 0, 2, 3, 3, 0, 1, 0},
         [](auto& m) { m.SetMark(Id::Intro2, 5, true); },
         {1, 0, 1, 0, 2, 5, 5, 0, 1, 0}},
        {"intro marks end before the outro",
         10,
         {1, 2, 1, 2, 2, 2, 2, 4, 1, 2},
         [](auto& m) { m.SetMark(Id::Intro, 9, true); },
         {1, 2, 1, 2, 6, 6, 6, 4, 1, 2}},
        {"fade-out ends before the fade-in",
         10,
         {1, 1, 4, 1, 1, 1, 1, 1, 1, 1},
         [](auto& m) { m.SetMarkFromStart(Id::FadeOut, 2); },
         {1, 1, 4, 6, 1, 1, 1, 1, 1, 1}},
        {"second intro mark set to length 0 stays unset",
         10,
         {1, 0, 1, 0, 4, 4, 4, 0, 1, 0},
         [](auto& m) { m.SetMarkDuration(Id::Intro2, 0); },
         {1, 0, 1, 0, 4, 4, 4, 0, 1, 0}},
        {"an unset second intro mark lands after the first",
         10,
         {1, 0, 1, 0, 4, 4, 4, 0, 1, 0},
         [](auto& m) { m.SetMarkDuration(Id::Intro2, 2); },
         {1, 0, 1, 0, 4, 6, 6, 0, 1, 0}},
        {"no limits at duration 0",
         0,
         {},
         [](auto& m) { m.SetMark(Id::RollIn, 100, true); },
         {100, 0, 100, 0, 100, 100, 100, 0, 100, 0}},
        {"negative lengths become 0",
         0,
         {5, 5, 5, 5, 5, 5, 5, 5, 5, 5},
         [](auto& m) {
             // The length is held at 0, so the fade-in stays on the roll-in at 5.
             m.SetMarkDuration(Id::FadeIn, -1);
             m.SetMarkDuration(Id::Outro, -2);
             // Position 1 lies before the roll-in at 5, so the intro stays at 5: the roll-in
             // bounds it from below even when the duration is 0.
             m.SetMarkFromStart(Id::Intro, 1);
         },
         {5, 5, 5, 5, 5, 5, 5, 5, 5, 5}},
        {"mix points are never limited",
         10,
         {},
         [](auto& m) {
             // Mix points may lie outside the source, because neighbouring items can overlap or
             // leave a gap.
             m.SetMarkFromStart(Id::StartThis, -3);
             // Position 14 from the start of a 10 second source is 10 - 14 = -4 from the end.
             m.SetMarkFromStart(Id::StartNext, 14);
         },
         {0, 0, 0, 0, 0, 0, 0, 0, -3, -4}},
        {"an unknown id changes nothing",
         10,
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
         [](auto& m) {
             // Ids run from 0 to 9, so 10 is the first value past the end. Setters ignore it and
             // the getter returns 0, without touching the array.
             m.SetMark(static_cast<Id>(10), 5, true);
             m.SetMarkDuration(static_cast<Id>(77), 5);
             EXPECT_EQ(m.GetMark(static_cast<Id>(10), true), 0.0);
         },
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so a mark moved by one operation cannot leak into the next.
        MediaElemMarking m = Marked(c.duration, c.marks);
        c.op(m);
        MediaElemMarking::Marks got;
        m.GetMarksArr(got, false);
        for (std::size_t i = 0; i < MediaElemMarking::markCount; ++i) {
            EXPECT_NEAR(got[i], c.expected[i], kMarkingTolerance) << c.name << ", mark " << i;
        }
    }

    // The from-start view of an end-side mark.
    MediaElemMarking m = Marked(10, {});
    // Stored from the end as 10 - 9 = 1, then converted back by the from-start getter.
    m.SetMarkFromStart(Id::RollOut, 9);
    EXPECT_EQ(m.GetRollOut(), 1.0);
    EXPECT_EQ(m.GetMarkFromStart(Id::RollOut), 9.0);
}

TEST(MediaElemMarking, MarkDurations)
{
    // Roll-in 10, fade-in to 12, intro marks at 14, 15 and 16, mix point at 11; roll-out 5 before the end,
    // fade-out from 8, outro 9 and next mix point 6 before it.
    MediaElemMarking::Marks marks = {10, 5, 12, 8, 14, 15, 16, 9, 11, 6};
    const MediaElemMarking base = Marked(100, marks);
    // Lengths are distances to the roll on the mark's own side: fade-in 12 - 10 = 2, fade-out 8 -
    // 5 = 3, Intro3 16 - 10 = 6, outro 9 - 5 = 4. The two rolls measure from the ends of the
    // source.
    const double lengths[] = {10, 5, 2, 3, 4, 5, 6, 4, 1, 1};
    MediaElemMarking probe(base);
    MediaElemMarking::Marks got;
    probe.GetMarksDurationArr(got);
    for (std::size_t i = 0; i < MediaElemMarking::markCount; ++i) {
        EXPECT_NEAR(got[i], lengths[i], kMarkingTolerance) << i;
    }

    for (std::uint32_t i = 0; i < MediaElemMarking::markCount; ++i) {
        const Id id = static_cast<Id>(i);
        // Each id starts from the untouched base, since moving a roll would shift the lengths
        // measured from it. A length of 7 fits everywhere in a source of 100, so no limit alters
        // it.
        MediaElemMarking m(base);
        m.SetMarkDuration(id, 7);
        EXPECT_NEAR(m.GetMarkDuration(id), 7, kMarkingTolerance) << i;
    }

    // Intro2 and Intro3 measure from the roll-in point once set.
    MediaElemMarking intro = Marked(100, {10, 0, 10, 0, 13, 13, 13, 0, 10, 0});
    EXPECT_EQ(intro.GetMarkDuration(Id::Intro), 3.0);
    // Intro2 lies exactly on the first intro mark at 13, which counts as not set, hence 0 and not
    // 3.
    EXPECT_EQ(intro.GetMarkDuration(Id::Intro2), 0.0);
    EXPECT_EQ(intro.GetMarkDuration(Id::Intro3), 0.0);
    // An unset mark is placed after the preceding one, at 13 + 1 = 14, but reads from the roll-in
    // afterwards: 14 - 10 = 4. The length read back therefore differs from the one set.
    intro.SetMarkDuration(Id::Intro3, 1);
    EXPECT_EQ(intro.GetMarkFromRollIn(Id::Intro3), 4.0);
    EXPECT_EQ(intro.GetMarkDuration(Id::Intro3), 4.0);
}

TEST(MediaElemMarking, MarksFromTheRollIn)
{
    MediaElemMarking m = Marked(10, {2, 1, 3, 1, 2, 2, 2, 1, 2, 1});
    EXPECT_EQ(m.GetMarkFromRollIn(Id::FadeIn), 1.0);
    // The end-side mark is first turned round: 10 - 1 = 9 from the start, less the roll-in of 2
    // gives 7.
    EXPECT_EQ(m.GetMarkFromRollIn(Id::RollOut), 7.0);
    EXPECT_EQ(m.GetMarkFromRollIn(Id::RollIn), 0.0);
    // 5 after the roll-in is 7 from the start and 3 from the end; less the roll-out of 1, the
    // stored outro is 2.
    m.SetMarkFromRollIn(Id::Outro, 5);
    EXPECT_EQ(m.GetOutro(), 2.0);
    EXPECT_EQ(m.GetMarkFromRollIn(Id::Outro), 5.0);

    // A stored roll-in outside the source counts from where normalising puts it.
    m.SetRollIn(-4);
    EXPECT_EQ(m.GetMarkFromRollIn(Id::FadeIn), 0.0);
    // Puts the roll-in outside the source again, so that the setter meets the same state as the
    // getter did.
    m.SetRollIn(-4);
    // Counted from 0 this gives 1.5; counted from the raw -4 it would give -2.5. The setter also
    // leaves the normalised roll-in stored, as the next check shows.
    m.SetMarkFromRollIn(Id::StartThis, 1.5);
    EXPECT_EQ(m.GetRollIn(), 0.0);
    EXPECT_EQ(m.GetMarkFromStart(Id::StartThis), 1.5);
}

TEST(MediaElemMarking, CheckMarksNormalisesTheStoredMarks)
{
    MediaElemMarking m;
    m.SetSourceDuration(10);
    m.SetRollIn(4);
    // The plain setters store values without limits. Together 4 + 8 exceeds 10, so normalising
    // keeps the roll-in and cuts the roll-out to 10 - 4 = 6. No playable range is left, and the
    // fade-in shrinks to 0.
    m.SetRollOut(8);
    m.SetFadeIn(9);
    m.CheckMarks(true);
    EXPECT_EQ(m.GetRollIn(), 4.0);
    EXPECT_EQ(m.GetRollOut(), 6.0);
    EXPECT_EQ(m.GetFadeIn(), 0.0);

    MediaElemMarking::Marks marks = {20, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // With true, the corrected values are also written back to the caller's array, so both the
    // array and the marking hold 10 in place of 20.
    m.SetMarksArr(marks, true);
    EXPECT_EQ(marks[0], 10.0);
    EXPECT_EQ(m.GetRollIn(), 10.0);
}

TEST(MediaElemMarking, RandomOperationsKeepMarksInsideTheSource)
{
    // A fixed seed makes a failing round repeatable with the same standard library.
    std::mt19937 rng(75);
    std::uniform_real_distribution<double> unit(0, 1);
    std::uniform_int_distribution<std::uint32_t> anyId(0, 9);
    for (int round = 0; round < 300; ++round) {
        // Stays above 0, because a duration of 0 switches the limits off and the bounds below
        // would not hold.
        const double d = 0.001 + unit(rng) * 600;
        // Spans -d up to 2d, so about two thirds of the values lie outside the source.
        const auto any = [&] { return (unit(rng) * 3 - 1) * d; };
        MediaElemMarking m;
        m.SetSourceDuration(d);
        MediaElemMarking::Marks marks;
        for (double& mark : marks) {
            mark = any();
        }
        m.SetMarksArr(marks, unit(rng) < 0.5);
        // These two go past the normalising calls and plant raw, possibly impossible values, which
        // the operations below must cope with.
        m.SetRollIn(any());
        m.SetFadeOut(any());
        for (int step = 0; step < 20; ++step) {
            const Id id = static_cast<Id>(anyId(rng));
            // Cycles through the six kinds of change, so each kind runs at least three times per
            // round on a state left by the others.
            switch (step % 6) {
            case 0:
                m.SetMark(id, any(), unit(rng) < 0.5);
                break;
            case 1:
                m.SetMarkFromStart(id, any());
                break;
            case 2:
                m.SetMarkFromRollIn(id, any());
                break;
            case 3:
                m.SetMarkDuration(id, any());
                break;
            case 4:
                m.CheckMarks(unit(rng) < 0.5);
                break;
            default:
                m.SetRollOut(any());
                break;
            }
            // Taken through the from-start view, because GetRollIn can return a stored value that
            // lies outside the source.
            const double rollIn = m.GetMarkFromStart(Id::RollIn);
            for (std::uint32_t i = 0; i < MediaElemMarking::markCount; ++i) {
                const Id mark = static_cast<Id>(i);
                // Mix points are exempt, as they are allowed to lie outside the source.
                if (mark == Id::StartThis || mark == Id::StartNext) {
                    continue;
                }
                const double at = m.GetMarkFromStart(mark);
                // The bounds are checked without tolerance: a limited mark may touch 0 or d but
                // not pass it by even a rounding error. The round, step and mark index identify
                // the failing operation.
                EXPECT_GE(at, 0) << round << " " << step << " " << i;
                EXPECT_LE(at, d) << round << " " << step << " " << i;
                if (mark == Id::Intro || mark == Id::Intro2 || mark == Id::Intro3) {
                    EXPECT_GE(at, rollIn) << round << " " << step << " " << i;
                }
            }
        }
    }
}

TEST(MediaElemMarking, JsonRoundTripsToTheSample)
{
    // Counts that a plain truncation of count / rate * rate would bring one short.
    const std::int64_t counts[] = {27, 49, 54, 61, 98, 480000, 6442450846};
    MediaElemMarking m;
    m.SetFreq(48000);
    // The last count is above 2^32, so a detour through 32 bits would show. It also makes the
    // source long enough for no mark to be cut.
    m.SetSourceDuration(counts[6] / 48000.0);
    m.SetRollIn(counts[0] / 48000.0);
    m.SetRollOut(counts[1] / 48000.0);
    m.SetFadeIn(counts[2] / 48000.0);
    m.SetFadeOut(counts[3] / 48000.0);
    m.SetStartThis(-counts[4] / 48000.0);
    m.SetStartNext(counts[5] / 48000.0);
    // Needs the roll-in and duration set first, since the position is measured from the one and
    // limited by the other.
    m.SetMarkFromRollIn(Id::Intro, counts[3] / 48000.0);
    m.SetFadeInType(FadeType::DBLinear);
    m.SetFadeOutType(FadeType::Linear);
    m.SetCommonGainDB(-6);
    auto list = std::make_shared<media::RubberGainList>();
    list->AddPoint(counts[0] / 48000.0, 0.5, FadeType::Linear);
    m.SetRubberGainList(list);

    const JSON::Value out = WrittenJson(m);
    EXPECT_EQ(static_cast<long>(out[L"Freq"]), 48000);
    EXPECT_EQ(static_cast<long>(out[L"SmplRealSize"]), counts[6]);
    EXPECT_EQ(Info(out, L"RollIn"), counts[0]);
    EXPECT_EQ(Info(out, L"RollOut"), counts[1]);
    EXPECT_EQ(Info(out, L"FadeIn"), counts[2]);
    EXPECT_EQ(Info(out, L"FadeOut"), counts[3]);
    EXPECT_EQ(Info(out, L"StartThis"), -counts[4]);
    EXPECT_EQ(Info(out, L"StartNext"), counts[5]);
    EXPECT_EQ(Info(out, L"Intro"), counts[3]);
    EXPECT_EQ(Info(out, L"FadeInType"), 1);
    EXPECT_EQ(Info(out, L"FadeOutType"), 0);
    EXPECT_NEAR(static_cast<double>(out[L"FONO_INFO"][L"Gain"]), -6, kMarkingTolerance);
    // This gain is not written. The reader fills in its own default of -30 dB, which is why the
    // copy below does not return the neutral 1.0.
    EXPECT_EQ(out[L"FONO_INFO"].Find(L"FadesLeastGain"), nullptr);
    EXPECT_EQ(static_cast<const std::wstring&>(out[L"GAIN_LIST"][L"ge"][0]),
              L"0x1b000000002000000020000000000000");

    MediaElemMarking back;
    ASSERT_TRUE(back.SetFromJson(out));
    // Writing the copy again and comparing the text covers all written members at once, including
    // those not checked one by one.
    EXPECT_EQ(WrittenJson(back).GetString(), out.GetString());
    EXPECT_EQ(back.GetFadeInType(), FadeType::DBLinear);
    EXPECT_NEAR(back.GetFadesLeastGainDB(), -30, kMarkingTolerance);
    ASSERT_NE(back.GetRubberGainList(), nullptr);
    EXPECT_EQ(back.GetRubberGainList()->GetPoint(0).Position, counts[0] / 48000.0);

    // Every count of the first seconds at the usual rates.
    for (std::uint32_t rate : {8000u, 44100u, 48000u}) {
        for (std::int64_t n = 0; n < 200000; ++n) {
            // ASSERT stops at the first wrong count, where EXPECT could print up to 200000
            // failures per rate.
            ASSERT_EQ(media::impl::SecondsToSamples(n / static_cast<double>(rate), rate), n) << rate;
        }
    }
}

TEST(MediaElemMarking, JsonWriterTruncatesAndSaturates)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    MediaElemMarking m;
    m.SetFreq(48000);
    // 0.99999 * 48000 = 47999.52 is cut to 47999. The negative twin gives -47999, so the cut goes
    // towards zero and does not round down.
    m.SetRollIn(0.99999);
    m.SetRollOut(-0.99999);
    // Infinities saturate to the ends of the int64 range and NaN becomes 0, because converting
    // such doubles straight to an integer is undefined in C++.
    m.SetFadeIn(inf);
    m.SetFadeOut(-inf);
    m.SetStartThis(nan);
    // A negative source length is written as 0, unlike marks, which keep their sign.
    m.SetSourceDuration(-5);
    m.SetFadeInType(FadeType::None);
    // The written type is one less than the enumerator, in unsigned 32-bit arithmetic: 7 gives 6,
    // and None wraps to 4294967295.
    m.SetFadeOutType(static_cast<FadeType>(7));
    m.SetCommonGain(0);
    JSON::Value out = WrittenJson(m);
    EXPECT_EQ(Info(out, L"RollIn"), 47999);
    EXPECT_EQ(Info(out, L"RollOut"), -47999);
    EXPECT_EQ(Info(out, L"FadeIn"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(Info(out, L"FadeOut"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(Info(out, L"StartThis"), 0);
    EXPECT_EQ(Info(out, L"FadeInType"), 4294967295);
    EXPECT_EQ(Info(out, L"FadeOutType"), 6);
    EXPECT_EQ(static_cast<double>(out[L"FONO_INFO"][L"Gain"]), -6140.0);
    EXPECT_EQ(static_cast<long>(out[L"SmplRealSize"]), 0);
    EXPECT_EQ(out.Find(L"GAIN_LIST"), nullptr);

    for (double source : {nan, inf}) {
        m.SetSourceDuration(source);
        out = WrittenJson(m);
        EXPECT_EQ(static_cast<long>(out[L"SmplRealSize"]), std::isnan(source) ? 0 : INT64_MAX);
    }

    // Members are added to what the value holds.
    JSON::Value existing = Parse(LR"({"Other":1,"FONO_INFO":[1]})");
    // Unrelated members survive, but a FONO_INFO of the wrong type is replaced by an object.
    m.GetToJson(existing);
    EXPECT_EQ(static_cast<long>(existing[L"Other"]), 1);
    EXPECT_EQ(existing[L"FONO_INFO"].Type(), JSON::ObjectType_t::Object);
}

TEST(MediaElemMarking, JsonReaderOutcomes)
{
    const struct
    {
        const wchar_t* json;
        // Without FONO_INFO there is nothing to read, which counts as success. A FONO_INFO that is
        // no object, or a rate that is missing, zero, negative or written as 48000.0, is a
        // failure.
        bool result;
        // A failure before the rate is accepted leaves 0. A bad GAIN_LIST is found later, so that
        // case returns false with the rate already stored.
        std::uint32_t freq;
        double fadesLeastGainDb;
    } cases[] = {
        {LR"({"Freq":48000})", true, 0, 0},
        {LR"({"Freq":48000,"FONO_INFO":3})", false, 0, 0},
        {LR"({"FONO_INFO":{"RollIn":48000}})", false, 0, 0},
        {LR"({"Freq":0,"FONO_INFO":{}})", false, 0, 0},
        {LR"({"Freq":-48000,"FONO_INFO":{}})", false, 0, 0},
        {LR"({"Freq":48000.0,"FONO_INFO":{}})", false, 0, 0},
        {LR"({"Freq":48000,"FONO_INFO":{}})", true, 48000, -30},
        {LR"({"Freq":48000,"FONO_INFO":{},"GAIN_LIST":{}})", true, 48000, -30},
        {LR"({"Freq":48000,"FONO_INFO":{},"GAIN_LIST":{"ge":1}})", false, 48000, -30},
    };
    for (const auto& c : cases) {
        MediaElemMarking m;
        // Filled beforehand to prove that old content is dropped on each outcome, failures
        // included.
        m.SetRollIn(3);
        m.SetRubberGainList(std::make_shared<media::RubberGainList>());
        EXPECT_EQ(m.SetFromJson(Parse(c.json)), c.result) << c.json;
        EXPECT_EQ(m.GetFreq(), c.freq) << c.json;
        EXPECT_EQ(m.GetRollIn(), 0.0) << c.json;
        EXPECT_NEAR(m.GetFadesLeastGainDB(), c.fadesLeastGainDb, kMarkingTolerance) << c.json;
        // The factory turns a false result into a null pointer, so callers get no half-read
        // marking.
        EXPECT_EQ(media::CreateMediaElemMarkingObject(Parse(c.json)) != nullptr, c.result) << c.json;
    }

    MediaElemMarking m;
    // Wrong types at the top level, or inside the ge array, throw and do not return false, so
    // callers must be ready for both.
    EXPECT_THROW(m.SetFromJson(Parse(L"[]")), JSON::Exception);
    EXPECT_THROW(media::CreateMediaElemMarkingObject(Parse(L"5")), JSON::Exception);
    EXPECT_THROW(m.SetFromJson(Parse(LR"({"Freq":8000,"FONO_INFO":{},"GAIN_LIST":{"ge":[1]}})")),
                 JSON::Exception);
}

TEST(MediaElemMarking, JsonReaderFieldDefaults)
{
    MediaElemMarking m;
    // Each member falls back on its own, without failing the read. At rate 8000 the outro is 8000
    // / 8000 = 1 s, while RollOut as 4000.0 and Intro as text count as absent, and a negative
    // source size or roll-in becomes 0.
    ASSERT_TRUE(m.SetFromJson(Parse(LR"({"Freq":8000,"SmplRealSize":-8000,"GAIN_LIST":{"DbMin":-6,
        "ge":["0x401f0000004000000040000001000000"]},"FONO_INFO":{"RollIn":-8000,"RollOut":4000.0,"Intro":"x",
        "Outro":8000,"FadeIn":-4000,"FadeInType":4294967295,"FadeOutType":1,"Gain":"loud","Loudness":-23,
        "MaxLvl":-1.5,"MaxLvlOk":7}})")));
    EXPECT_EQ(m.GetSourceDuration(), 0.0);
    EXPECT_EQ(m.GetRollIn(), 0.0);
    EXPECT_EQ(m.GetRollOut(), 0.0);
    EXPECT_EQ(m.GetOutro(), 1.0);
    EXPECT_EQ(m.GetFadeIn(), -0.5);  // read as stored
    EXPECT_EQ(m.GetFadeInType(), FadeType::Linear);
    EXPECT_EQ(m.GetFadeOutType(), FadeType::DBLinear);
    EXPECT_EQ(m.GetCommonGain(), 1.0);
    const auto list = m.GetRubberGainList();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->GetMinGainLimit(), -6.0);
    ASSERT_EQ(list->GetNumPoints(), 1u);
    EXPECT_EQ(list->GetPoint(0).Position, 1.0);

    const JSON::Value out = WrittenJson(m);
    EXPECT_EQ(static_cast<double>(out[L"FONO_INFO"][L"Loudness"]), -23.0);
    EXPECT_EQ(static_cast<double>(out[L"FONO_INFO"][L"MaxLvl"]), -1.5);
    // Any non-zero input is kept as a flag, so 7 comes out as 1.
    EXPECT_EQ(Info(out, L"MaxLvlOk"), 1);
    EXPECT_EQ(Info(out, L"Intro"), 0);

    // A missing fade type reads Linear; None written reads back Linear too.
    MediaElemMarking none;
    // A rate is needed, as the reader refuses a FONO_INFO with Freq 0.
    none.SetFreq(48000);
    ASSERT_TRUE(m.SetFromJson(WrittenJson(none)));
    EXPECT_EQ(m.GetFadeInType(), FadeType::Linear);
    ASSERT_TRUE(m.SetFromJson(Parse(LR"({"Freq":48000,"FONO_INFO":{}})")));
    EXPECT_EQ(m.GetFadeOutType(), FadeType::Linear);
}

TEST(MediaElemMarking, ReadsEveryRowColumn)
{
    auto loader = std::make_shared<testitems::FakeDbLoader>();
    loader->row = {
        {"Freq", std::int64_t{48000}},
        {"SmplSize", std::int64_t{480000}},
        {"Ph_Start", std::int64_t{48000}},
        {"Ph_Stop", std::int64_t{24000}},
        {"Intro", std::int64_t{96000}},
        {"Intro2", std::int64_t{48000}},
        {"Intro3", std::int64_t{24000}},
        {"Outro", std::int64_t{12000}},
        {"FadeIn", std::int64_t{2400}},
        {"FadeOut", std::int64_t{3600}},
        {"StartNext", std::int64_t{4800}},
        {"StartThis", std::int64_t{9600}},
        {"FadeInType", std::int64_t{1}},
        {"FadeOutType", std::int64_t{7}},
        {"Gain", -20.0},
        {"loudness", -23.5},
        {"MaxLvl", -1.5},
        {"MaxLvlOk", std::int64_t{1}},
    };
    MediaElemMarking m;
    m.SetFromDb(loader);
    EXPECT_EQ(m.GetFreq(), 48000u);
    EXPECT_EQ(m.GetSourceDuration(), 10.0);
    EXPECT_EQ(m.GetRollIn(), 1.0);
    EXPECT_EQ(m.GetRollOut(), 0.5);
    EXPECT_EQ(m.GetFadeIn(), 0.05);
    EXPECT_EQ(m.GetFadeOut(), 0.075);
    EXPECT_EQ(m.GetStartThis(), 0.1);  // the two mix-point columns cross
    // Takes the StartThis column, 9600 / 48000 = 0.2 s.
    EXPECT_EQ(m.GetStartNext(), 0.2);
    EXPECT_EQ(m.GetOutro(), 0.25);
    EXPECT_EQ(m.GetFadeInType(), FadeType::DBLinear);
    // A type number out of range gives None here, whereas the JSON reader falls back to Linear.
    EXPECT_EQ(m.GetFadeOutType(), FadeType::None);
    EXPECT_NEAR(m.GetCommonGain(), 0.1, kMarkingTolerance);
    EXPECT_NEAR(m.GetFadesLeastGainDB(), -30, kMarkingTolerance);
    const JSON::Value out = WrittenJson(m);
    EXPECT_EQ(Info(out, L"Intro"), 96000);
    // Smaller than the first intro count, yet kept: the row is stored as read, without putting the
    // intro marks in order.
    EXPECT_EQ(Info(out, L"Intro2"), 48000);
    EXPECT_EQ(Info(out, L"Intro3"), 24000);
    EXPECT_EQ(static_cast<double>(out[L"FONO_INFO"][L"Loudness"]), -23.5);
    EXPECT_EQ(static_cast<double>(out[L"FONO_INFO"][L"MaxLvl"]), -1.5);
    EXPECT_EQ(Info(out, L"MaxLvlOk"), 1);

    // A negative count is the unsigned 32-bit pattern; negative roll marks become 0.
    loader->row["SmplSize"] = std::int64_t{-1};
    loader->row["Ph_Start"] = std::int64_t{-48000};
    m.SetFromDb(loader);
    EXPECT_EQ(m.GetSourceDuration(), 4294967295.0 / 48000);
    EXPECT_EQ(m.GetRollIn(), 0.0);

    // Without a rate nothing is read.
    loader->row["Freq"] = std::int64_t{0};
    // The marking still holds the previous row, so this also shows that reading resets it before
    // giving up.
    m.SetFromDb(loader);
    ExpectReset(m);
    m.SetFromDb(nullptr);
    ExpectReset(m);
}

TEST(MediaElemMarking, CopiesNeverShareTheGainList)
{
    MediaElemMarking m;
    m.SetFreq(44100);
    m.SetSourceDuration(3);
    m.SetRollIn(0.5);
    m.SetCommonGain(0.7);
    m.SetFadeOutType(FadeType::DBLinear);
    m.SetRubberGainList(std::make_shared<media::RubberGainList>());
    m.GetRubberGainList()->AddPoint(1, 0.5, FadeType::Linear);

    // Clone hands over a raw pointer that the caller owns.
    std::unique_ptr<media::IMediaElemMarking> clone(m.Clone());
    MediaElemMarking copy(m);
    MediaElemMarking assigned;
    assigned = m;
    for (const media::IMediaElemMarking* other : {clone.get(), static_cast<media::IMediaElemMarking*>(&copy),
                                                  static_cast<media::IMediaElemMarking*>(&assigned)}) {
        EXPECT_EQ(WrittenJson(*other).GetString(), WrittenJson(m).GetString());
        ASSERT_NE(other->GetRubberGainList(), nullptr);
        // Equal text with different pointers means the list was duplicated, not shared.
        EXPECT_NE(other->GetRubberGainList(), m.GetRubberGainList());
    }
    // A point added to the original must not show up in lists copied earlier.
    m.GetRubberGainList()->AddPoint(2, 0.25, FadeType::Linear);
    EXPECT_EQ(clone->GetRubberGainList()->GetNumPoints(), 1u);
    EXPECT_EQ(copy.GetRubberGainList()->GetNumPoints(), 1u);

    m.ResetMarking();
    ExpectReset(m);
    EXPECT_EQ(media::CreateMediaElemMarkingObject()->GetCommonGain(), 1.0);
}
