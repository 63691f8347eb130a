/*
 * Checks how a gain list turns its points into JSON and back. The compact form uses the overloads
 * that take a sample rate: a point becomes 16 little-endian bytes in hex, holding the position in
 * samples, the gain twice in units of 1/16384, and the fade type. The long form is read without a
 * rate and keeps plain numbers. The remaining tests cover ordering by position, editing and
 * cloning.
 */
#include "items/rubber_gain_list.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using media::FadeType;
using media::RubberGainList;

namespace {

JSON::Value Parse(const wchar_t* text)
{
    JSON::Value v;
    EXPECT_TRUE(JSON::Value::Parse(text, v)) << text;
    return v;
}

std::wstring PointText(const RubberGainList& list, std::uint32_t rate, std::size_t index = 0)
{
    JSON::Value out;
    list.GetToJson(out, rate);
    return static_cast<const std::wstring&>(out[L"ge"][static_cast<unsigned long>(index)]);
}

}  // namespace

// At 48000, 1.5 s is sample 72000 = 0x11940, stored as 40190100. Gain 0.5 is 8192 = 0x2000, stored
// as 00200000 in two fields, and Linear is 0. The limits lose their fractions toward zero, so they
// come back changed while the point does not.
TEST(RubberGainList, WritesThePointExampleByteForByteAndReadsItBack)
{
    RubberGainList list;
    list.SetMinGainLimit(-12.7);
    list.SetMaxGainLimit(3.9);
    list.SetFadeType(FadeType::Linear);
    list.AddPoint(1.5, 0.5, FadeType::Linear);
    JSON::Value out = JSON::Object();
    // The expected text has no such member, so writing must replace the whole value and not merge
    // into it.
    out[L"stale"] = 1;
    list.GetToJson(out, 48000);
    EXPECT_EQ(out.GetString(),
              L"{\"DbMax\":3,\"DbMin\":-12,\"GainType\":0,\"ge\":[\"0x40190100002000000020000000000000\"]}");

    RubberGainList back;
    ASSERT_TRUE(back.SetFromJson(out, 48000));
    ASSERT_EQ(back.GetNumPoints(), 1u);
    EXPECT_EQ(back.GetPoint(0).Position, 1.5);
    EXPECT_EQ(back.GetPoint(0).Gain, 0.5);
    EXPECT_EQ(back.GetPoint(0).Type, FadeType::Linear);
    EXPECT_EQ(back.GetFadeType(), FadeType::Linear);
    EXPECT_EQ(back.GetMinGainLimit(), -12.0);
    EXPECT_EQ(back.GetMaxGainLimit(), 3.0);
}

// "ge" is written even without points. GainType is 1 here, while a reader that finds no GainType
// takes Linear.
TEST(RubberGainList, EmptyListWritesDefaults)
{
    RubberGainList list;
    JSON::Value out;
    list.GetToJson(out, 48000);
    EXPECT_EQ(out.GetString(), L"{\"DbMax\":6,\"DbMin\":-18,\"GainType\":1,\"ge\":[]}");
}

TEST(RubberGainList, QuantisesPointsAndReadsThemBack)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Gain 0.30001 * 16384 = 4915.36 is cut to 4915 = 0x1333. 1e300 saturates at the largest
    // 64-bit integer, whose low 32 bits are all ones and read as -1; the lowest one has zeros
    // there. Position 5e9 samples less 2^32 leaves 705032704. A point of type None is stored as
    // -1.
    const struct
    {
        double position, gain;
        FadeType type;
        std::uint32_t rate;
        const wchar_t* text;
        double readPosition, readGain;
        FadeType readType;
    } cases[] = {
        // Below one sample; a gain truncated in 14-bit fixed point.
        {0.00001, 0.30001, FadeType::DBLinear, 48000, L"0x00000000331300003313000001000000", 0.0,
         4915 / 16384.0, FadeType::DBLinear},
        {2.0, 1.0, FadeType::None, 8000, L"0x803e00000040000000400000ffffffff", 2.0, 1.0, FadeType::None},
        // Negative values keep their two's complement bits.
        {-1.5, -0.5, FadeType::Linear, 2, L"0xfdffffff00e0ffff00e0ffff00000000", -1.5, -0.5,
         FadeType::Linear},
        // Values a plain cast could not convert: NaN gives 0, the rest saturate before the low 32 bits are
        // taken.
        {nan, 1e300, FadeType::Linear, 48000, L"0x00000000ffffffffffffffff00000000", 0.0, -1 / 16384.0,
         FadeType::Linear},
        {-1e300, nan, FadeType::Linear, 48000, L"0x00000000000000000000000000000000", 0.0, 0.0,
         FadeType::Linear},
        {5e9 / 48000, 1.0, FadeType::Linear, 48000, L"0x00f2052a004000000040000000000000",
         static_cast<std::int32_t>(705032704) / 48000.0, 1.0, FadeType::Linear},
    };
    for (const auto& c : cases) {
        RubberGainList list;
        list.AddPoint(c.position, c.gain, c.type);
        const std::wstring text = PointText(list, c.rate);
        EXPECT_EQ(text, c.text) << c.position;
        JSON::Value in;
        list.GetToJson(in, c.rate);
        RubberGainList back;
        ASSERT_TRUE(back.SetFromJson(in, c.rate));
        ASSERT_EQ(back.GetNumPoints(), 1u);
        EXPECT_DOUBLE_EQ(back.GetPoint(0).Position, c.readPosition) << c.text;
        EXPECT_DOUBLE_EQ(back.GetPoint(0).Gain, c.readGain) << c.text;
        EXPECT_EQ(back.GetPoint(0).Type, c.readType) << c.text;
    }
}

// A sample number divided by the rate is often inexact, so multiplying back can land just beside
// the whole number. The second writing must still give the same text, or points would drift with
// repeated saving.
TEST(RubberGainList, PositionsRoundTripToTheSample)
{
    for (std::uint32_t rate : {8000u, 44100u, 48000u, 96000u}) {
        RubberGainList list;
        for (std::int32_t sample = 0; sample < 4000; ++sample) {
            list.AddPoint(sample / static_cast<double>(rate), 1.0, FadeType::Linear);
            list.AddPoint(sample * 104729 / static_cast<double>(rate), 1.0, FadeType::Linear);
        }
        list.AddPoint(2147483647.0 / rate, 1.0, FadeType::Linear);
        JSON::Value written;
        list.GetToJson(written, rate);
        RubberGainList back;
        ASSERT_TRUE(back.SetFromJson(written, rate));
        JSON::Value again;
        back.GetToJson(again, rate);
        EXPECT_EQ(again.GetString(), written.GetString()) << rate;
    }
}

// The "0x" may be absent if exactly 32 digits remain. A capital X, another first character, a
// different length or an empty text is passed over without failing the read. The bare text holds
// 0xbb80 = 48000 samples, so 1.0 s.
TEST(RubberGainList, SkipsPointTextsOfTheWrongShape)
{
    const JSON::Value in = Parse(LR"({"ge":[
        "0X40190100002000000020000000000000",
        "1x40190100002000000020000000000000",
        "401901000020000000200000000000000",
        "",
        "80bb0000004000000040000001000000",
        "0x40190100002000000020000000000000"]})");
    RubberGainList list;
    ASSERT_TRUE(list.SetFromJson(in, 48000));
    ASSERT_EQ(list.GetNumPoints(), 2u);
    EXPECT_EQ(list.GetPoint(0).Position, 1.0);
    EXPECT_EQ(list.GetPoint(0).Type, FadeType::DBLinear);
    EXPECT_EQ(list.GetPoint(1).Position, 1.5);
}

// A limit that is no integer in the signed 32-bit range falls back to its default, as -24.5, "12"
// and 3000000000 do. GainType 7 and -1 are in range but unknown, which gives None; 4294967295 is
// out of range and gives Linear like a missing member.
TEST(RubberGainList, ReadsScalarMembersWithTheirDefaults)
{
    const struct
    {
        const wchar_t* json;
        FadeType type;
        double min, max;
    } cases[] = {
        {L"{}", FadeType::Linear, -18, 6},
        {LR"({"GainType":1,"DbMin":-24,"DbMax":12})", FadeType::DBLinear, -24, 12},
        {LR"({"GainType":7,"DbMin":-24.5,"DbMax":"12"})", FadeType::None, -18, 6},
        {LR"({"GainType":-1,"DbMin":3000000000})", FadeType::None, -18, 6},
        {LR"({"GainType":4294967295})", FadeType::Linear, -18, 6},
        {LR"({"GainType":0.0})", FadeType::Linear, -18, 6},
    };
    for (const auto& c : cases) {
        RubberGainList list;
        // Without "ge" the reader must still drop this point.
        list.AddPoint(1.0, 1.0, FadeType::None);
        ASSERT_TRUE(list.SetFromJson(Parse(c.json), 48000)) << c.json;
        EXPECT_EQ(list.GetNumPoints(), 0u) << c.json;
        EXPECT_EQ(list.GetFadeType(), c.type) << c.json;
        EXPECT_EQ(list.GetMinGainLimit(), c.min) << c.json;
        EXPECT_EQ(list.GetMaxGainLimit(), c.max) << c.json;
    }
}

// The list type has no code of its own for None in the compact form, unlike the type of a point.
TEST(RubberGainList, NoneListTypeIsWrittenAsOneAndReadsBackAsDbLinear)
{
    RubberGainList list;
    list.SetFadeType(FadeType::None);
    JSON::Value out;
    list.GetToJson(out, 48000);
    RubberGainList back;
    ASSERT_TRUE(back.SetFromJson(out, 48000));
    EXPECT_EQ(back.GetFadeType(), FadeType::DBLinear);
}

// Reading is not all or nothing: "DbMin" has already taken effect when the wrong kind of "ge"
// makes the reader return false. A caller cannot count on the old state after a refusal.
TEST(RubberGainList, CompactReaderRefusals)
{
    RubberGainList list;
    EXPECT_FALSE(list.SetFromJson(Parse(LR"({"DbMin":-3,"ge":{}})"), 48000));
    EXPECT_EQ(list.GetMinGainLimit(), -3.0);

    // Without a rate no point has a position.
    EXPECT_FALSE(list.SetFromJson(Parse(LR"({"ge":["0x40190100002000000020000000000000"]})"), 0));
    EXPECT_EQ(list.GetNumPoints(), 0u);

    // A point that is not a text leaves the reader with the points read before it, unsorted.
    const JSON::Value bad = Parse(LR"({"ge":["0x80bb0000004000000040000001000000",
        "0x40190100002000000020000000000000", 5]})");
    EXPECT_THROW(list.SetFromJson(bad, 48000), JSON::Exception);
    ASSERT_EQ(list.GetNumPoints(), 2u);
    EXPECT_EQ(list.GetPoint(0).Position, 1.0);

    EXPECT_THROW(list.SetFromJson(Parse(L"[]"), 48000), JSON::Exception);
}

// Points come out sorted by position. A missing Gain is 1.0 and a missing Type is Linear.
TEST(RubberGainList, ReadsTheLongForm)
{
    RubberGainList list;
    ASSERT_TRUE(
        list.SetFromJson(Parse(LR"({"Points":[{"Position":2.0},{"Position":1.0,"Gain":0.5,"Type":1}]})")));
    ASSERT_EQ(list.GetNumPoints(), 2u);
    EXPECT_EQ(list.GetPoint(0).Position, 1.0);
    EXPECT_EQ(list.GetPoint(0).Gain, 0.5);
    EXPECT_EQ(list.GetPoint(0).Type, FadeType::DBLinear);
    EXPECT_EQ(list.GetPoint(1).Position, 2.0);
    EXPECT_EQ(list.GetPoint(1).Gain, 1.0);
    EXPECT_EQ(list.GetPoint(1).Type, FadeType::Linear);
    EXPECT_EQ(list.GetMinGainLimit(), -18.0);
    EXPECT_EQ(list.GetMaxGainLimit(), 6.0);
    EXPECT_EQ(list.GetFadeType(), FadeType::Linear);

    // The count of 2 shows that a second reading replaces the old points. Limits keep their
    // fractions in this form.
    ASSERT_TRUE(list.SetFromJson(
        Parse(LR"({"MinGainDb":-9.5,"MaxGainDb":2,"Points":[7,{"Position":-1,"Type":3}]})")));
    EXPECT_EQ(list.GetMinGainLimit(), -9.5);
    EXPECT_EQ(list.GetMaxGainLimit(), 2.0);
    ASSERT_EQ(list.GetNumPoints(), 2u);
    EXPECT_EQ(list.GetPoint(0).Position, -1.0);
    EXPECT_EQ(list.GetPoint(0).Type, FadeType::None);
    // An element that is not an object is a default point.
    EXPECT_EQ(list.GetPoint(1).Position, 0.0);
    EXPECT_EQ(list.GetPoint(1).Gain, 1.0);
    EXPECT_EQ(list.GetPoint(1).Type, FadeType::Linear);

    EXPECT_TRUE(list.SetFromJson(Parse(L"{}")));
    EXPECT_EQ(list.GetNumPoints(), 0u);
    EXPECT_FALSE(list.SetFromJson(Parse(LR"({"Points":3})")));
    EXPECT_THROW(list.SetFromJson(Parse(L"3")), JSON::Exception);
}

// The sort must be stable: the points at 1 keep gains 0.2, 0.4 in that order, then those at 2 keep
// 0.1, 0.3.
TEST(RubberGainList, ReadersKeepTheReadingOrderOfEqualPositions)
{
    RubberGainList list;
    ASSERT_TRUE(list.SetFromJson(Parse(LR"({"Points":[{"Position":2,"Gain":0.1},{"Position":1,"Gain":0.2},
        {"Position":2,"Gain":0.3},{"Position":1,"Gain":0.4}]})")));
    const double gains[] = {0.2, 0.4, 0.1, 0.3};
    ASSERT_EQ(list.GetNumPoints(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(list.GetPoint(i).Gain, gains[i]) << i;
    }
}

TEST(RubberGainList, EditsPoints)
{
    RubberGainList list;
    list.AddPoint(2.0, 0.1, FadeType::Linear);
    list.AddPoint(1.0, 0.2, FadeType::Linear);
    list.AddPoint(2.0, 0.3, FadeType::None);
    // NaN goes to the end and stays there when 3.0 is added later, so the order is 1, 2, 2, 3,
    // NaN.
    list.AddPoint(std::numeric_limits<double>::quiet_NaN(), 0.4, FadeType::Linear);
    list.AddPoint(3.0, 0.5, FadeType::Linear);
    ASSERT_EQ(list.GetNumPoints(), 5u);
    const double gains[] = {0.2, 0.1, 0.3, 0.5, 0.4};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(list.GetPoint(i).Gain, gains[i]) << i;
    }

    // One past the end yields a placeholder with gain 0, not the JSON default of gain 1.0 and
    // Linear.
    const media::GainPoint& dummy = list.GetPoint(5);
    EXPECT_EQ(dummy.Position, 0.0);
    EXPECT_EQ(dummy.Gain, 0.0);
    EXPECT_EQ(dummy.Type, FadeType::DBLinear);

    // Indexes past the end are ignored. The largest 64-bit value would wrap to 0 if a bounds check
    // added 1 to it.
    list.DelPoint(5);
    list.DelPoint(~std::uint64_t{0});
    EXPECT_EQ(list.GetNumPoints(), 5u);
    list.DelPoint(0);
    ASSERT_EQ(list.GetNumPoints(), 4u);
    EXPECT_EQ(list.GetPoint(0).Gain, 0.1);
}

// Clear resets type and limits along with the points. The clone is taken first and must keep its
// own values.
TEST(RubberGainList, ClearAndCloneAreDeep)
{
    RubberGainList list;
    list.AddPoint(1.0, 0.5, FadeType::Linear);
    list.SetMinGainLimit(-3);
    list.SetMaxGainLimit(3);
    list.SetFadeType(FadeType::None);

    std::unique_ptr<RubberGainList> clone(list.Clone());
    list.Clear();
    EXPECT_EQ(list.GetNumPoints(), 0u);
    EXPECT_EQ(list.GetFadeType(), FadeType::DBLinear);
    EXPECT_EQ(list.GetMinGainLimit(), -18.0);
    EXPECT_EQ(list.GetMaxGainLimit(), 6.0);

    ASSERT_EQ(clone->GetNumPoints(), 1u);
    EXPECT_EQ(clone->GetPoint(0).Gain, 0.5);
    EXPECT_EQ(clone->GetFadeType(), FadeType::None);
    EXPECT_EQ(clone->GetMinGainLimit(), -3.0);
}
