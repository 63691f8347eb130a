/*
 * Checks the G.726 parameters: JSON in both directions, the frame size rule, setting the rate in
 * bits per second, equality, cloning and the text tables underneath. Bitrate, packing and encoding
 * travel through JSON as texts looked up in these tables, where an unmatched text becomes
 * Undefined. The bitrate also decides which frame sizes are accepted, because a frame must fill
 * whole bytes. Reading from JSON stores a frame size without applying that rule, whereas the
 * setter refuses a bad one.
 */
#include "media/codec/audio_format_g726.h"

#include "common/json/json_value.h"
#include "media/formats/audio_format.h"
#include "media/json_text.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using g726::BitrateType;
using g726::EncodingType;
using g726::PackingType;
using media::G726AudioCodecParameters;

TEST(G726Parameters, DefaultObjectJsonDescriptionAndReadingBack)
{
    const G726AudioCodecParameters original;
    // The frame time is the sample count over 8 samples per millisecond: 2736 / 8 = 342.
    EXPECT_EQ(original.GetCodecParamsDecriptionString(), L"G726/24Kbps/Left (MSB)/Linear/Frame=342ms");
    JSON::Value value;
    original.GetToJson(value);
    EXPECT_EQ(value.GetString(),
              L"{\"Bitrate\":\"24Kbit_s\",\"Encoding\":\"Linear\",\"FrameSizeSamples\":2736,"
              L"\"Packing\":\"Left (MSB)\"}");

    G726AudioCodecParameters read;
    // Moves all three settings off their defaults, so the checks below prove that the texts were
    // really read.
    read.SetBitrate(BitrateType::Kbps40);
    read.SetPacking(PackingType::Right);
    read.SetEncoding(EncodingType::Alow);
    EXPECT_TRUE(read.SetFromJson(value));
    EXPECT_EQ(read.GetBitrateType(), BitrateType::Kbps24);
    EXPECT_EQ(read.GetBitrate(), 24000u);
    EXPECT_EQ(read.GetPacking(), PackingType::Left);
    EXPECT_EQ(read.GetEncoding(), EncodingType::Linear);
    EXPECT_EQ(read.GetFrameSizeSamples(), 2736u);
}

TEST(G726Parameters, ReadingTakesDefaultTextsAndFrameSizeZero)
{
    // A missing or mistyped text member takes the default, while a text that is present but
    // unknown, even by case alone, gives Undefined. The frame size falls back to 0, not to the
    // 2736 of a new object. It is read as unsigned 32-bit, so 4294967295 is kept, while
    // 4294967296, -8 and 2736.0 all give 0.
    const struct
    {
        const wchar_t* json;
        BitrateType bitrate;
        PackingType packing;
        EncodingType encoding;
        unsigned int frames;
    } cases[] = {
        {L"{}", BitrateType::Kbps24, PackingType::Left, EncodingType::Linear, 0},
        {L"{\"Bitrate\":\"40Kbit_s\",\"Packing\":\"Right\",\"Encoding\":\"Alow\",\"FrameSizeSamples\":80}",
         BitrateType::Kbps40, PackingType::Right, EncodingType::Alow, 80},
        {L"{\"Bitrate\":\"20Kbit_s\",\"Packing\":\"left (msb)\",\"Encoding\":\"ALOW\"}",
         BitrateType::Undefined, PackingType::Undefined, EncodingType::Undefined, 0},
        {L"{\"Bitrate\":32000,\"Packing\":1,\"Encoding\":[]}", BitrateType::Kbps24, PackingType::Left,
         EncodingType::Linear, 0},
        {L"{\"FrameSizeSamples\":4294967295}", BitrateType::Kbps24, PackingType::Left, EncodingType::Linear,
         4294967295u},
        {L"{\"FrameSizeSamples\":4294967296}", BitrateType::Kbps24, PackingType::Left, EncodingType::Linear,
         0},
        {L"{\"FrameSizeSamples\":-8}", BitrateType::Kbps24, PackingType::Left, EncodingType::Linear, 0},
        {L"{\"FrameSizeSamples\":2736.0}", BitrateType::Kbps24, PackingType::Left, EncodingType::Linear, 0},
        {L"{\"FrameSizeSamples\":\"2736\"}", BitrateType::Kbps24, PackingType::Left, EncodingType::Linear, 0},
        // Not an object: every member is missing.
        {L"[1]", BitrateType::Kbps24, PackingType::Left, EncodingType::Linear, 0},
    };
    for (const auto& c : cases) {
        G726AudioCodecParameters p;
        EXPECT_TRUE(p.SetFromJson(ParseJson(c.json)));
        EXPECT_EQ(p.GetBitrateType(), c.bitrate) << c.json;
        EXPECT_EQ(p.GetPacking(), c.packing) << c.json;
        EXPECT_EQ(p.GetEncoding(), c.encoding) << c.json;
        EXPECT_EQ(p.GetFrameSizeSamples(), c.frames) << c.json;
    }

    // A size of 0 fills whole bytes; an unknown rate fills none.
    G726AudioCodecParameters p;
    // The object now has the default rate and a frame size of 0.
    p.SetFromJson(ParseJson(L"{}"));
    EXPECT_TRUE(p.IsValidFrameSize(0));
    // The unknown rate counts as 0 bits per second, and then no frame size is valid, not even 0.
    // The description still shows 342ms, since the time depends on the samples and not on the
    // rate.
    p.SetFromJson(ParseJson(L"{\"Bitrate\":\"20Kbit_s\",\"FrameSizeSamples\":2736}"));
    EXPECT_EQ(p.GetBitrate(), 0u);
    EXPECT_EQ(p.GetCodecParamsDecriptionString(), L"G726/0Kbps/Left (MSB)/Linear/Frame=342ms");
    for (unsigned int frames : {0u, 8u, 2736u}) {
        EXPECT_FALSE(p.IsValidFrameSize(frames)) << frames;
    }
}

TEST(G726Parameters, FrameSizesMustFillWholeBytes)
{
    // A sample takes rate / 8000 bits, so 24 kbit/s means 3. A size is valid when samples times
    // bits divides by 8: 8 * 3 = 24 passes, 4 * 3 = 12 does not. At 5 bits, 4294967288 is valid as
    // a multiple of 8, although the product exceeds 32 bits.
    const struct
    {
        BitrateType bitrate;
        unsigned int frames;
        bool valid;
    } cases[] = {
        {BitrateType::Kbps24, 2736, true},        {BitrateType::Kbps24, 2737, false},
        {BitrateType::Kbps24, 8, true},           {BitrateType::Kbps24, 4, false},
        {BitrateType::Kbps16, 4, true},           {BitrateType::Kbps16, 6, false},
        {BitrateType::Kbps32, 2, true},           {BitrateType::Kbps32, 3, false},
        {BitrateType::Kbps40, 16, true},          {BitrateType::Kbps40, 12, false},
        {BitrateType::Kbps40, 4294967288u, true}, {BitrateType::Kbps24, 4294967295u, false},
    };
    for (const auto& c : cases) {
        G726AudioCodecParameters p;
        // The rate has to be set first, because the size is checked against the current one.
        p.SetBitrate(c.bitrate);
        EXPECT_EQ(p.IsValidFrameSize(c.frames), c.valid) << int(c.bitrate) << " " << c.frames;
        EXPECT_EQ(p.SetFrameSizeSamples(c.frames), c.valid);
        // A refused size leaves the default 2736 in place.
        EXPECT_EQ(p.GetFrameSizeSamples(), c.valid ? c.frames : 2736u);
    }
}

TEST(G726Parameters, SetBitrateInBitsPerSecond)
{
    G726AudioCodecParameters p;
    p.SetBitrate(40000u);
    EXPECT_EQ(p.GetBitrateType(), BitrateType::Kbps40);
    p.SetBitrate(16000u);
    EXPECT_EQ(p.GetBitrate(), 16000u);
    // Only exact rates are accepted: 24001 fails just as 0 does.
    for (unsigned int rate : {0u, 8000u, 20000u, 48000u, 24001u}) {
        try {
            p.SetBitrate(rate);
            // Reached only when the call did not throw; without it, an accepted rate might pass
            // unnoticed.
            ADD_FAILURE() << rate << " accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Invalid bitrate value.");
        }
        // The rate set before the loop must survive each failed call.
        EXPECT_EQ(p.GetBitrateType(), BitrateType::Kbps16);
    }
    p.DefaultSetup();
    EXPECT_EQ(p.GetBitrateType(), BitrateType::Kbps24);
    EXPECT_EQ(p.GetFrameSizeSamples(), 2736u);
}

TEST(G726Parameters, EqualityIsByClassAndClonesKeepValues)
{
    G726AudioCodecParameters a;
    G726AudioCodecParameters b;
    b.SetBitrate(BitrateType::Kbps40);
    // Equality looks at the class alone, so 24 and 40 kbit/s compare equal. To compare settings,
    // use the getters, as is done for the clone below.
    EXPECT_TRUE(a.IsEqualTo(b));
    EXPECT_TRUE(b.IsValid(media::AudioFormat()));

    const auto clone = b.Clone();
    auto* typed = static_cast<G726AudioCodecParameters*>(*clone);
    // Stops before the pointer is used. The conversion gives null for a class that does not match,
    // which the Opus cast at the end relies on.
    ASSERT_NE(typed, nullptr);
    EXPECT_NE(typed, &b);
    EXPECT_EQ(typed->GetBitrateType(), BitrateType::Kbps40);
    EXPECT_EQ(static_cast<media::OpusAudioCodecParameters*>(*clone), nullptr);
}

TEST(G726Parameters, TextTablesAndRateMap)
{
    EXPECT_EQ(g726::EncodingTypeToStr(EncodingType::Alow), L"Alow");
    EXPECT_EQ(g726::EncodingTypeToStr(EncodingType(4)), L"");
    // The tables differ here: Undefined packing has a text of its own, whereas Undefined bitrate
    // gives an empty one, like a value outside the table.
    EXPECT_EQ(g726::PackingTypeToStr(PackingType::Undefined), L"Undefined");
    EXPECT_EQ(g726::PackingTypeToStr(PackingType::Right), L"Right");
    EXPECT_EQ(g726::BitrateTypeToStr(BitrateType::Undefined), L"");
    EXPECT_EQ(g726::BitrateTypeToStr(BitrateType::Kbps16), L"16Kbit_s");
    EXPECT_EQ(g726::BitrateTypeToStr(BitrateType(1)), L"");
    // Matching is exact, including case and trailing blanks. "Alaw" fails too, because the table
    // spells this encoding "Alow", and JSON texts must use that spelling.
    for (const wchar_t* text : {L"Ulaw ", L"ulaw", L"Alaw", L"", L"Undefined"}) {
        EXPECT_EQ(g726::StrToEncodingType(text), EncodingType::Undefined) << text;
    }
    EXPECT_EQ(g726::StrToEncodingType(L"Ulaw"), EncodingType::Ulaw);
    EXPECT_EQ(g726::StrToPackingType(L"Left (MSB)"), PackingType::Left);
    EXPECT_EQ(g726::StrToBitrateType(L"32Kbit_s"), BitrateType::Kbps32);
    EXPECT_EQ(g726::StrToBitrateType(L"32kbit_s"), BitrateType::Undefined);
    EXPECT_EQ(g726::G726_PACKING_TYPE_CONV.ToStr(PackingType::Left), L"Left (MSB)");
    EXPECT_EQ(g726::G726_ENCODING_TYPE_CONV.FromStr(L"Linear"), EncodingType::Linear);
    EXPECT_EQ(g726::G726_BITRATE_TYPE_CONV.ToStr(BitrateType::Kbps40), L"40Kbit_s");

    // Maps both ways between the enum and bits per second. A miss gives 0 in one direction and
    // Undefined in the other instead of throwing, unlike SetBitrate with an unsupported number.
    EXPECT_EQ(g726::BitrateTypeConv.GetValue(BitrateType::Kbps32), 32000u);
    EXPECT_EQ(g726::BitrateTypeConv.GetValue(BitrateType(1)), 0u);
    EXPECT_EQ(g726::BitrateTypeConv.GetKey(16000u), BitrateType::Kbps16);
    EXPECT_EQ(g726::BitrateTypeConv.GetKey(20000u), BitrateType::Undefined);
}
