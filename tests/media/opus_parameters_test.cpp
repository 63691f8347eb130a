/*
 * Pins down how the Opus codec parameters travel between C++ fields, JSON and display text, and
 * which settings validation accepts. Parameters are written with GetToJson and read with
 * SetFromJson, which has its own fallbacks for absent or mistyped members, so reading a sparse
 * object does not give the same result as constructing a new one. The layout tests tie Streams,
 * CoupledStreams and ChannelMapping to the channel count passed to Validate and DefaultSetup. The
 * last two tests cover the free functions in the opus namespace that turn enum values, bitrates,
 * frame durations and sample rates into one another.
 */
#include "media/codec/audio_format_opus.h"

#include "common/json/json_value.h"
#include "media/formats/audio_format.h"
#include "media/json_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

using media::OpusAudioCodecParameters;
using media::OpusAudioCodecParametersData;

namespace {

// The writer's exact output for a new object: no spaces, members in alphabetical order. Bitrate
// and FrameSize are texts here although they look numeric, which matters because the reader
// ignores a Bitrate given as a number.
const wchar_t* const defaultJson =
    L"{\"Application\":\"Voip\",\"Bandwidth\":\"Full\",\"Bitrate\":\"Auto\",\"Complexity\":9,\"DTX\":false,"
    L"\"FEC\":false,\"FrameSize\":\"10\",\"MaxEncodedLength\":1472,"
    L"\"Multistream\":{\"ChannelMapping\":[],\"CoupledStreams\":0,\"Streams\":0},"
    L"\"PacketsLossPercents\":0,\"VBR\":true,\"VbrConstraint\":false}";

// The check inside is non-fatal, so a refused read still returns whatever params holds and the
// caller's own comparisons run as well. An exception from the reader is not caught here and fails
// the calling test.
OpusAudioCodecParameters Read(const std::wstring& text)
{
    OpusAudioCodecParameters params;
    EXPECT_TRUE(params.SetFromJson(ParseJson(text.c_str())));
    return params;
}

// Matches Exception and classes derived from it; an exception of another type passes through and
// fails the test. The fallback text differs from each message expected in these tests, so an
// action that throws nothing shows up as a mismatch.
template <typename Exception> std::string ThrownText(const std::function<void()>& action)
{
    try {
        action();
    } catch (const Exception& e) {
        return e.what();
    }
    return "nothing thrown";
}

}  // namespace

TEST(OpusParameters, DefaultObjectJsonReadsBackEqual)
{
    const OpusAudioCodecParameters original;
    JSON::Value value;
    original.GetToJson(value);
    EXPECT_EQ(value.GetString(), defaultJson);

    OpusAudioCodecParameters read;
    // Starting from values that differ from the defaults makes the equality below prove that the
    // reader overwrites: Complexity has to return to 9, and the empty JSON array has to clear the
    // two mapping entries.
    read.Complexity = 3;
    read.ChannelMapping = {1, 2};
    EXPECT_TRUE(read.SetFromJson(value));
    EXPECT_TRUE(read.IsEqualTo(original));
    // Equality is checked from both sides, since IsEqualTo is a member and could treat its two
    // operands differently.
    EXPECT_TRUE(original.IsEqualTo(read));

    EXPECT_EQ(original.GetCodecParamsDecriptionString(),
              L"App=Voip, BandW=Full, Frame=10ms, Loss=0%, Dtx=Off, Bitrate=Auto, Buffer=1472, Complexity=9");
}

TEST(OpusParameters, MissingAndMistypedMembersTakeTheReadingDefaults)
{
    // Only an empty "Multistream": the reading defaults, some of them the reverse of a new object's.
    const OpusAudioCodecParameters empty = Read(L"{\"Multistream\":{}}");
    // A new object has a frame size of 10 ms, DTX off and VBR on; the reader falls back to
    // Default, on and off instead. Replacing a missing member by the constructor's value would
    // therefore change what existing JSON means.
    EXPECT_EQ(empty.FrameSize, opus::FrameSize::Default);
    EXPECT_TRUE(empty.DTX);
    EXPECT_FALSE(empty.VBR);
    EXPECT_EQ(empty.Application, opus::AppType::Voip);
    EXPECT_EQ(empty.Bandwidth, opus::Bandwidth::Full);
    EXPECT_EQ(empty.Complexity, 9);
    EXPECT_EQ(empty.Bitrate, -1000);
    EXPECT_EQ(empty.MaxEncodedLength, 1472u);
    // The frame size is printed as its table name followed by "ms", hence "Defaultms" when no
    // duration is chosen.
    EXPECT_EQ(
        empty.GetCodecParamsDecriptionString(),
        L"App=Voip, BandW=Full, Frame=Defaultms, Loss=0%, Dtx=On, Bitrate=Auto, Buffer=1472, Complexity=9");

    using Field = std::function<int64_t(const OpusAudioCodecParametersData&)>;
    // Each accessor widens its field to int64_t so that enums, flags, signed and unsigned numbers
    // share one column of expected values. An unsigned 4294967295 stays distinct from -1 that way.
    const Field application = [](const auto& p) { return int64_t(p.Application); };
    const Field frameSize = [](const auto& p) { return int64_t(p.FrameSize); };
    const Field bandwidth = [](const auto& p) { return int64_t(p.Bandwidth); };
    const Field complexity = [](const auto& p) { return int64_t(p.Complexity); };
    const Field loss = [](const auto& p) { return int64_t(p.PacketsLossPercents); };
    const Field maxLength = [](const auto& p) { return int64_t(p.MaxEncodedLength); };
    const Field bitrate = [](const auto& p) { return int64_t(p.Bitrate); };
    const Field dtx = [](const auto& p) { return int64_t(p.DTX); };
    const Field vbr = [](const auto& p) { return int64_t(p.VBR); };
    const Field fec = [](const auto& p) { return int64_t(p.FEC); };
    const Field streams = [](const auto& p) { return int64_t(p.Streams); };
    const Field coupled = [](const auto& p) { return int64_t(p.CoupledStreams); };
    // Each row sets one member and names the field it should reach. Two kinds of bad input part
    // ways here: a value of the wrong JSON type gives the reading default, so the number 2049 for
    // Application ends as 2048, while a text that the table lacks gives 0. Numbers have to fit a
    // signed 32-bit integer: 3000000000 does not, so MaxEncodedLength becomes 1472. Flags accept
    // numbers too, with 0 as false and 2 as true, but the text "no" leaves DTX at its default of
    // on.
    const struct
    {
        const wchar_t* members;
        Field field;
        int64_t expected;
    } cases[] = {
        {L"\"Application\":\"Audio\"", application, 2049},
        {L"\"Application\":\"voip\"", application, 0},  // not the default: a text the table lacks is 0
        {L"\"Application\":2049", application, 2048},
        {L"\"FrameSize\":\"2_5\"", frameSize, 5001},
        {L"\"FrameSize\":\"7\"", frameSize, 0},
        {L"\"Bandwidth\":\"Narrow\"", bandwidth, 1101},
        {L"\"Bandwidth\":null", bandwidth, 1105},
        {L"\"Complexity\":10", complexity, 10},
        {L"\"Complexity\":9.5", complexity, 9},
        {L"\"Complexity\":\"3\"", complexity, 9},
        {L"\"Complexity\":4294967296", complexity, 9},
        {L"\"PacketsLossPercents\":-5", loss, -5},
        {L"\"MaxEncodedLength\":4000", maxLength, 4000},
        {L"\"MaxEncodedLength\":-1", maxLength, 4294967295},  // signed 32-bit, stored unsigned
        {L"\"MaxEncodedLength\":3000000000", maxLength, 1472},
        {L"\"Bitrate\":\"64000\"", bitrate, 64000},
        {L"\"Bitrate\":64000", bitrate, -1000},  // a number counts as missing
        {L"\"Bitrate\":\"Max\"", bitrate, -1},
        {L"\"Bitrate\":\" 96000kbit\"", bitrate, 96000},
        {L"\"DTX\":false", dtx, 0},
        {L"\"DTX\":\"no\"", dtx, 1},
        {L"\"DTX\":0", dtx, 0},
        {L"\"VBR\":true", vbr, 1},
        {L"\"VBR\":2", vbr, 1},
        {L"\"FEC\":true", fec, 1},
    };
    for (const auto& c : cases) {
        // The empty "Multistream" is needed in each row because the reader throws when that member
        // is absent, which would hide the field under test.
        const std::wstring text = std::wstring(L"{") + c.members + L",\"Multistream\":{}}";
        EXPECT_EQ(c.field(Read(text)), c.expected) << text;
    }

    // The stream counts follow the same signed 32-bit rule with a default of 0: -2 is stored as
    // 2^32 - 2 = 4294967294, whereas 2147483648 is one above the signed maximum and becomes 0.
    const struct
    {
        const wchar_t* multistream;
        Field field;
        int64_t expected;
    } inner[] = {
        {L"{\"Streams\":4}", streams, 4},
        {L"{\"Streams\":\"4\"}", streams, 0},
        {L"{\"CoupledStreams\":-2}", coupled, 4294967294},
        {L"{\"CoupledStreams\":2147483648}", coupled, 0},
    };
    for (const auto& c : inner) {
        const std::wstring text = std::wstring(L"{\"Multistream\":") + c.multistream + L"}";
        EXPECT_EQ(c.field(Read(text)), c.expected) << text;
    }
}

// Elements are taken in order until one cannot be read as an unsigned 16-bit number, and those
// before it are kept: [3,-1,2] gives {3}, not {3,2}. What is readable is cut to a byte, so 256
// turns into 0 and 65535 into 255, while 65536 no longer fits 16 bits and ends the list. A value
// that is no array gives an empty mapping, and the read as a whole still succeeds.
TEST(OpusParameters, ChannelMappingStopsAtTheFirstUnreadableElement)
{
    const struct
    {
        const wchar_t* mapping;
        std::vector<uint8_t> expected;
    } cases[] = {
        {L"[0,1,255,2]", {0, 1, 255, 2}},
        {L"[0,256,65535]", {0, 0, 255}},  // low 8 bits of a 16-bit number
        {L"[3,-1,2]", {3}},
        {L"[3,\"x\",2]", {3}},
        {L"[4,65536]", {4}},
        {L"[1.0]", {}},
        {L"\"0,1\"", {}},
        {L"{}", {}},
    };
    for (const auto& c : cases) {
        const std::wstring text = std::wstring(L"{\"Multistream\":{\"ChannelMapping\":") + c.mapping + L"}}";
        EXPECT_EQ(Read(text).ChannelMapping, c.expected) << text;
    }
}

TEST(OpusParameters, ReaderThrowsOnlyForBitrateTextsAndMissingMultistream)
{
    OpusAudioCodecParameters params;
    // The text "stoi" is the message libstdc++ gives these exceptions; other standard libraries
    // word it differently.
    EXPECT_EQ(ThrownText<std::invalid_argument>(
                  [&] { params.SetFromJson(ParseJson(L"{\"Bitrate\":\"abc\",\"Multistream\":{}}")); }),
              "stoi");
    // 2147483648 is INT_MAX + 1, so the digits parse but the result does not fit an int.
    EXPECT_EQ(ThrownText<std::out_of_range>(
                  [&] { params.SetFromJson(ParseJson(L"{\"Bitrate\":\"2147483648\",\"Multistream\":{}}")); }),
              "stoi");

    // The fields before "Multistream" keep what was read.
    EXPECT_EQ(ThrownText<JSON::Exception>(
                  [&] { params.SetFromJson(ParseJson(L"{\"Complexity\":3,\"Bitrate\":\"8000\"}")); }),
              "key not found in object{} for item access");
    // A throw leaves the object partly updated. DTX was not in the text, yet it holds the reader's
    // default of true, so absent members have been replaced as well by the time "Multistream" is
    // looked up. A caller that catches the exception cannot count on the former values.
    EXPECT_EQ(params.Complexity, 3);
    EXPECT_EQ(params.Bitrate, 8000);
    EXPECT_TRUE(params.DTX);

    // An empty root object and a root that merely lacks the key fail with different messages, and
    // a "Multistream" of the wrong type with a third.
    EXPECT_EQ(ThrownText<JSON::Exception>([&] { params.SetFromJson(ParseJson(L"{}")); }),
              "access item in empty object{}");
    EXPECT_EQ(ThrownText<JSON::Exception>([&] { params.SetFromJson(ParseJson(L"{\"Multistream\":[]}")); }),
              "access object{} item for non-object object");
    EXPECT_THROW(params.SetFromJson(ParseJson(L"[1]")), JSON::Exception);
    EXPECT_THROW(params.SetFromJson(JSON::Value()), JSON::Exception);
}

// Validate accepts a bitrate of -1000 or 6000 to 510000 and a complexity of 0 to 10, both ends
// included. One or two channels pass without a stream layout; three or more need one.
TEST(OpusParameters, ValidateBitrateComplexityAndMultistreamLayout)
{
    struct Layout
    {
        uint32_t streams;
        uint32_t coupled;
        std::vector<uint8_t> mapping;
    };
    // The number of coded channels is streams plus coupled streams. With {2, 1} that is 3, so a
    // mapping may use 0, 1 and 2, each exactly once, and 255 for an output channel that gets no
    // coded channel. In the row with 0xFFFFFFFF streams and 2 coupled, a 32-bit sum would wrap to
    // 1, and the mapping {0, 255, 255} would then look complete.
    const struct
    {
        unsigned int channels;
        int32_t bitrate;
        int32_t complexity;
        Layout layout;
        bool expected;
    } cases[] = {
        {2, -1000, 9, {}, true},
        {1, 6000, 0, {}, true},
        {2, 510000, 10, {}, true},
        {2, 5999, 9, {}, false},
        {2, 510001, 9, {}, false},
        {2, -1, 9, {}, false},  // "Max"
        {2, -1000, -1, {}, false},
        {2, -1000, 11, {}, false},
        {3, -1000, 9, {}, false},  // a new object has no layout yet
        {4, -1000, 9, {2, 1, {0, 1, 2, 255}}, true},
        {4, -1000, 9, {2, 1, {0, 0, 1, 2}}, false},      // coded channel used twice
        {4, -1000, 9, {2, 1, {0, 1, 255, 255}}, false},  // coded channel 2 unused
        {4, -1000, 9, {2, 1, {0, 1, 2, 3}}, false},      // beyond the coded channels
        {4, -1000, 9, {2, 1, {0, 1, 2}}, false},         // one entry per channel
        {4, -1000, 9, {1, 2, {0, 1, 2, 255}}, false},    // more coupled streams than streams
        {4, -1000, 9, {0, 0, {255, 255, 255, 255}}, false},
        {3, -1000, 9, {0xFFFFFFFF, 2, {0, 255, 255}}, false},  // the sum must not wrap to 1
        {254, -1000, 9, {254, 0, {}}, true},
        {255, -1000, 9, {255, 0, {}}, false},
        {4, 5999, 9, {2, 1, {0, 1, 2, 255}}, false},
    };
    for (const auto& c : cases) {
        OpusAudioCodecParameters params;
        params.Bitrate = c.bitrate;
        params.Complexity = c.complexity;
        params.Streams = c.layout.streams;
        params.CoupledStreams = c.layout.coupled;
        params.ChannelMapping = c.layout.mapping;
        // Fills in the mapping 0, 1, 2 and so on for the rows with 254 and 255 channels, which
        // leave it empty to stay readable. Other rows with an empty mapping have a stream count
        // that differs from the channel count and keep it empty.
        if (params.ChannelMapping.empty() && c.layout.streams == c.channels) {
            for (unsigned int i = 0; i < c.channels; ++i) {
                params.ChannelMapping.push_back(static_cast<uint8_t>(i));
            }
        }
        // The distance from the start of the array is the row number, which identifies the failing
        // case.
        EXPECT_EQ(params.Validate(c.channels), c.expected) << c.channels << " channels, row " << (&c - cases);
        // IsValid has to agree with Validate when given an Opus format with the same channel
        // count.
        EXPECT_EQ(params.IsValid(media::AudioFormat(media::AudioCodecType::OPUS, 48000, c.channels)),
                  c.expected);
    }
}

TEST(OpusParameters, DefaultSetupKeepsMaxEncodedLengthAndLaysOutStreams)
{
    OpusAudioCodecParameters params;
    // MaxEncodedLength has to survive DefaultSetup, while Complexity and Streams are set to values
    // that it must replace.
    params.MaxEncodedLength = 1420;
    params.Complexity = 2;
    params.Streams = 7;
    params.DefaultSetup(2);
    EXPECT_EQ(params.MaxEncodedLength, 1420u);
    EXPECT_EQ(params.Complexity, 9);
    EXPECT_EQ(params.Streams, 0u);
    EXPECT_TRUE(params.ChannelMapping.empty());

    // The stereo setup just made has no streams, so it is not valid for six channels until
    // DefaultSetup runs again with the new count. That gives one uncoupled stream per channel,
    // mapped in order.
    EXPECT_FALSE(params.Validate(6));
    params.DefaultSetup(6);
    EXPECT_EQ(params.Streams, 6u);
    EXPECT_EQ(params.CoupledStreams, 0u);
    EXPECT_EQ(params.ChannelMapping, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(params.Validate(6));
    // The list holds whole milliseconds, so the 2.5 ms frame size does not appear in it.
    EXPECT_EQ(params.GetSupportedFrameSizes(), (std::vector<unsigned int>{5, 10, 20, 40, 60, 80, 100, 120}));
    // The default frame of 10 ms, expressed in microseconds.
    EXPECT_EQ(params.GetFrameSizeMks(), 10000u);
}

TEST(OpusParameters, EqualityClonesAndOtherClasses)
{
    OpusAudioCodecParameters params;
    params.DefaultSetup(3);
    const auto clone = params.Clone();
    // Clone returns a holder of the general parameter type; converting the object to a pointer of
    // a concrete class gives null when the class does not match, as the G726 check at the end
    // shows.
    ASSERT_NE(static_cast<OpusAudioCodecParameters*>(*clone), nullptr);
    EXPECT_NE(static_cast<OpusAudioCodecParameters*>(*clone), &params);
    EXPECT_TRUE(clone->IsEqualTo(params));

    OpusAudioCodecParameters other = params;
    // Changes the last of the three entries laid out by DefaultSetup(3), to show that the
    // mapping's contents take part in the comparison.
    other.ChannelMapping[2] = 255;
    EXPECT_FALSE(other.IsEqualTo(params));
    // Restores the copy first, so that VbrConstraint is the single difference in the next
    // comparison.
    other = params;
    other.VbrConstraint = true;
    EXPECT_FALSE(other.IsEqualTo(params));
    EXPECT_FALSE(params.IsEqualTo(*media::AudioFormat::CreateCodecParameters(media::AudioCodecType::MP3)));
    EXPECT_EQ(static_cast<media::G726AudioCodecParameters*>(params), nullptr);
}

// Lookups are exact in both directions: a value without a name gives an empty text, and a text
// that differs in case, by a trailing space or by "2.5" for "2_5" gives the enum value 0. The
// converter objects at the end give the same kind of answers through ToStr and FromStr.
TEST(OpusHelpers, TextTablesBothWays)
{
    EXPECT_EQ(opus::AppTypeToName(opus::AppType::RestrictedDelay), L"RestrictedDelay");
    EXPECT_EQ(opus::AppTypeToName(opus::AppType(2050)), L"");
    EXPECT_EQ(opus::AppTypeNameToValue(L"Audio"), opus::AppType::Audio);
    EXPECT_EQ(opus::AppTypeNameToValue(L"audio"), opus::AppType(0));
    EXPECT_EQ(opus::SignalTypeToName(opus::SignalType::Music), L"Music");
    EXPECT_EQ(opus::SignalTypeNameToValue(L"Voice"), opus::SignalType::Voice);
    EXPECT_EQ(opus::SignalTypeNameToValue(L"Auto "), opus::SignalType(0));
    EXPECT_EQ(opus::FrameSizeToName(opus::FrameSize::Ms2_5), L"2_5");
    EXPECT_EQ(opus::FrameSizeToName(opus::FrameSize::Default), L"Default");
    EXPECT_EQ(opus::FrameSizeNameToValue(L"120"), opus::FrameSize::Ms120);
    EXPECT_EQ(opus::FrameSizeNameToValue(L"2.5"), opus::FrameSize(0));
    EXPECT_EQ(opus::BandwithTypeToName(opus::Bandwidth::Super), L"Super");
    EXPECT_EQ(opus::BandwithTypeToName(opus::Bandwidth(0)), L"");
    EXPECT_EQ(opus::BandwithNameToValue(L"Medium"), opus::Bandwidth::Medium);
    EXPECT_EQ(opus::BandwithNameToValue(L""), opus::Bandwidth(0));
    EXPECT_EQ(opus::OPUS_FRAME_SIZE_CONV.ToStr(opus::FrameSize::Ms60), L"60");
    EXPECT_EQ(opus::OPUS_APP_TYPE_CONV.FromStr(L"Voip"), opus::AppType::Voip);
    EXPECT_EQ(opus::OPUS_SIGNAL_TYPE_CONV.ToStr(opus::SignalType::Auto), L"Auto");
    EXPECT_EQ(opus::OPUS_BANDWIDTH_CONV.FromStr(L"Wide"), opus::Bandwidth::Wide);
}

TEST(OpusHelpers, BitrateTextsFrameDurationsAndRates)
{
    // -1000 and -1 are the two values with names; other numbers, including negative ones such as
    // -2, are written as digits.
    EXPECT_EQ(opus::BitrateToString(-1000), L"Auto");
    EXPECT_EQ(opus::BitrateToString(-1), L"Max");
    EXPECT_EQ(opus::BitrateToString(-2), L"-2");
    EXPECT_EQ(opus::BitrateToString(64000), L"64000");
    EXPECT_EQ(opus::StringToBitrate(L"Auto"), -1000);
    EXPECT_EQ(opus::StringToBitrate(L"Max"), -1);
    // Texts other than "Auto" and "Max" follow std::stoi: leading white space is skipped and
    // reading ends at the first character that is no digit, so a unit after the number is ignored.
    EXPECT_EQ(opus::StringToBitrate(L"\t-12x"), -12);
    EXPECT_EQ(opus::StringToBitrate(L"-2147483648"), std::numeric_limits<int>::min());
    // The names are case-sensitive, so "auto" is parsed as a number and has no digits to offer.
    EXPECT_EQ(ThrownText<std::invalid_argument>([] { opus::StringToBitrate(L"auto"); }), "stoi");
    EXPECT_EQ(ThrownText<std::invalid_argument>([] { opus::StringToBitrate(L""); }), "stoi");
    EXPECT_EQ(ThrownText<std::out_of_range>([] { opus::StringToBitrate(L"-2147483649"); }), "stoi");

    // 5001 to 5009 are the fixed durations. 5000, the Default value, has none and gives 0xFFFFFFFF
    // just like an unknown number, so callers have to test for that before computing with the
    // result.
    const struct
    {
        int32_t value;
        uint32_t mks;
    } durations[] = {{5000, 0xFFFFFFFF}, {5001, 2500},   {5002, 5000},       {5003, 10000},
                     {5004, 20000},      {5005, 40000},  {5006, 60000},      {5007, 80000},
                     {5008, 100000},     {5009, 120000}, {5010, 0xFFFFFFFF}, {0, 0xFFFFFFFF}};
    for (const auto& d : durations) {
        EXPECT_EQ(opus::GetFrameSizeMks(opus::FrameSize(d.value)), d.mks) << d.value;
    }

    // Each limit belongs to the lower bandwidth: 8000 is still Narrow and 8001 is already Medium.
    const struct
    {
        unsigned int rate;
        opus::Bandwidth bandwidth;
    } bandwidths[] = {{8000, opus::Bandwidth::Narrow},  {8001, opus::Bandwidth::Medium},
                      {12000, opus::Bandwidth::Medium}, {12001, opus::Bandwidth::Wide},
                      {16000, opus::Bandwidth::Wide},   {24000, opus::Bandwidth::Super},
                      {24001, opus::Bandwidth::Full},   {48000, opus::Bandwidth::Full}};
    for (const auto& b : bandwidths) {
        EXPECT_EQ(opus::OpusMaxBandwidth(b.rate), b.bandwidth) << b.rate;
    }

    // The default grows with the rate and is multiplied by the channels: 12000 each at 8000 Hz,
    // 20000 each at 16000 Hz (2 * 20000 = 40000) and 32000 each just above it (3 * 32000 = 96000).
    EXPECT_EQ(opus::CalculateDefaultBitrate(8000, 1), 12000u);
    EXPECT_EQ(opus::CalculateDefaultBitrate(16000, 2), 40000u);
    EXPECT_EQ(opus::CalculateDefaultBitrate(16001, 3), 96000u);
    EXPECT_EQ(opus::CalculateBitrate(48000, 2, std::nullopt), 64000u);
    // A requested bitrate is clamped to 6000 and 510000, the same limits Validate uses; without a
    // request the default applies.
    EXPECT_EQ(opus::CalculateBitrate(48000, 2, 1000u), 6000u);
    EXPECT_EQ(opus::CalculateBitrate(48000, 2, 600000u), 510000u);
    EXPECT_EQ(opus::CalculateBitrate(48000, 2, 128000u), 128000u);
}
