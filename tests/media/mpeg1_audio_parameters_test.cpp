/*
 * Checks the MPEG-1 audio parameter classes for MP2 and MP3: their JSON form, text descriptions,
 * comparison, cloning and casts. The layer is fixed by the class and must match when reading,
 * while the other fields may be absent. The last test covers frame sizes and name lookups,
 * including what the lookups return while their module is shut down.
 */
#include "media/codec/mpeg1_audio_parameters.h"

#include "common/json/json_value.h"
#include "media/json_text.h"

#include <gtest/gtest.h>

using media::Mp2AudioCodecParameters;
using media::Mp3AudioCodecParameters;

TEST(Mpeg1AudioParameters, NewObjectJsonAndReadingBack)
{
    Mp3AudioCodecParameters mp3;
    JSON::Value value;
    mp3.GetToJson(value);
    // With no flag set, no Flags member is written at all.
    EXPECT_EQ(value.GetString(),
              L"{\"BitRate\":0,\"Emphasis\":\"None\",\"Layer\":\"MP3\",\"Mode\":\"Stereo\","
              L"\"PaddingBytes\":0,\"Version\":\"Undefined\"}");
    EXPECT_TRUE(Mp3AudioCodecParameters().SetFromJson(value));

    Mp2AudioCodecParameters mp2;
    // The MP2 object refuses MP3 data and keeps its own layer.
    EXPECT_FALSE(mp2.SetFromJson(value));
    EXPECT_EQ(mp2.layer, media::Mpeg1AudioLayer::MP2);
    // The layer must be present even though each class already knows its own; without it both
    // classes refuse the data.
    value.Delete(L"Layer");
    EXPECT_FALSE(mp2.SetFromJson(value));
    EXPECT_FALSE(mp3.SetFromJson(value));
}

TEST(Mpeg1AudioParameters, ReadsEveryFieldAndFlagLists)
{
    Mp3AudioCodecParameters p;
    EXPECT_TRUE(
        p.SetFromJson(ParseJson(L"{\"Layer\":\"MP3\",\"BitRate\":70000,\"PaddingBytes\":65537,"
                                L"\"Version\":\"V25\",\"Mode\":\"DualChannel\",\"Emphasis\":\"CCITT_J.17\","
                                L"\"Flags\":[\"Original\",\"Private\"]}")));
    // 70000 does not fit in 16 bits, so the bit rate is kept in a wider field.
    EXPECT_EQ(p.bitRate, 70000u);
    // 65537 is 65536 + 1, and only the low part is kept.
    EXPECT_EQ(p.paddingBytes, 1u);
    EXPECT_EQ(p.version, media::Mpeg1AudioVersion::V25);
    EXPECT_EQ(p.mode, media::Mpeg1AudioMode::DualChannel);
    EXPECT_EQ(p.emphasis, media::Mpeg1AudioEmphasis::CCITT_J17);
    // Original is 2 and Private is 8, and the flags are added up as bits.
    EXPECT_EQ(p.formatFlags, 10u);

    // Wrong kinds fall back to 0; unknown flag names and a non-array fail but keep what was read.
    EXPECT_TRUE(p.SetFromJson(ParseJson(L"{\"Layer\":\"MP3\",\"BitRate\":-1,\"Mode\":3}")));
    EXPECT_EQ(p.bitRate, 0u);
    EXPECT_EQ(p.mode, media::Mpeg1AudioMode::Stereo);
    EXPECT_FALSE(
        p.SetFromJson(ParseJson(L"{\"Layer\":\"MP3\",\"BitRate\":128,\"Flags\":[\"Original\",\"Bogus\"]}")));
    // The known name before the unknown one still counts, so Original stays set although the read
    // fails.
    EXPECT_EQ(p.formatFlags, 2u);
    EXPECT_EQ(p.bitRate, 128u);
    EXPECT_FALSE(p.SetFromJson(ParseJson(L"{\"Layer\":\"MP3\",\"Flags\":\"Original\"}")));
    // The flags start again from 0 on each read, so the 2 from the previous call does not survive.
    EXPECT_EQ(p.formatFlags, 0u);

    // A non-string entry in the flag list throws, unlike an unknown name, which only makes the
    // read return false. An array in place of the whole object throws as well.
    EXPECT_THROW(p.SetFromJson(ParseJson(L"{\"Layer\":\"MP3\",\"Flags\":[1]}")), JSON::Exception);
    EXPECT_THROW(p.SetFromJson(ParseJson(L"[1]")), JSON::Exception);
}

TEST(Mpeg1AudioParameters, DescriptionsAndFlagJson)
{
    EXPECT_EQ(Mp2AudioCodecParameters().GetCodecParamsDecriptionString(),
              L"MPEG Undefined Layer2 0Kbps Stereo no padding no emphasis");
    Mp3AudioCodecParameters p;
    p.version = media::Mpeg1AudioVersion::V1;
    p.bitRate = 128;
    p.mode = media::Mpeg1AudioMode::JointStereo;
    p.formatFlags = 3;
    EXPECT_EQ(p.GetCodecParamsDecriptionString(),
              L"MPEG V1 Layer3 128Kbps JointStereo no padding no emphasis flags[ Copyright Original ]");
    p.paddingBytes = 2;
    p.emphasis = media::Mpeg1AudioEmphasis::Ms50_15;
    p.formatFlags = 0x14;  // 16 has no name and is not written
    // The padding count and the emphasis name replace the "no padding" and "no emphasis" texts
    // once they are set.
    EXPECT_EQ(p.GetDecriptionString(),
              L"MPEG V1 Layer3 128Kbps JointStereo padding 2 emphasis 50/15_ms flags[ CrcProtected ]");

    JSON::Value value;
    p.formatFlags = 0x0F;
    p.GetToJson(value);
    // The list follows bit order, 1, 2, 4, 8, so the output does not depend on the order in which
    // flags were set.
    EXPECT_EQ(value[L"Flags"].GetString(), L"[\"Copyright\",\"Original\",\"CrcProtected\",\"Private\"]");
    Mp3AudioCodecParameters back;
    EXPECT_TRUE(back.SetFromJson(value));
    EXPECT_EQ(back.formatFlags, 0x0F);
    EXPECT_EQ(back.GetDecriptionString(), p.GetDecriptionString());
}

TEST(Mpeg1AudioParameters, CompareByClassCloneAndCast)
{
    Mp2AudioCodecParameters a;
    Mp2AudioCodecParameters b;
    a.bitRate = 128;
    b.bitRate = 256;
    // Equality looks at the class alone: bit rates of 128 and 256 still compare equal. Code that
    // needs to notice changed fields cannot rely on it.
    EXPECT_TRUE(a.IsEqualTo(b));
    EXPECT_FALSE(a.IsEqualTo(Mp3AudioCodecParameters()));

    std::shared_ptr<media::CodecParameters> clone = a.Clone();
    // The conversion goes through the base class and answers only for the object's real class, so
    // the MP3 and Opus casts below give null.
    auto* mp2 = static_cast<Mp2AudioCodecParameters*>(*clone);
    ASSERT_NE(mp2, nullptr);
    EXPECT_NE(mp2, &a);
    // The clone is a separate object that carries the field values over.
    EXPECT_EQ(mp2->bitRate, 128u);
    EXPECT_EQ(static_cast<Mp3AudioCodecParameters*>(*clone), nullptr);
    EXPECT_EQ(static_cast<media::OpusAudioCodecParameters*>(*clone), nullptr);
}

TEST(Mpeg1AudioParameters, FrameSizesAndNames)
{
    using media::Mpeg1AudioLayer;
    // For MP3 the size depends on the rate: 576 samples at 24000 but 1152 at 32000. MP2 stays at
    // 1152 even at 8000.
    EXPECT_EQ(media::GetMpeg1AudioFrameSize(Mpeg1AudioLayer::MP3, 24000), 576u);
    EXPECT_EQ(media::GetMpeg1AudioFrameSize(Mpeg1AudioLayer::MP3, 32000), 1152u);
    EXPECT_EQ(media::GetMpeg1AudioFrameSize(Mpeg1AudioLayer::MP2, 8000), 1152u);
    EXPECT_EQ(media::GetMpeg1AudioFrameSize(Mpeg1AudioLayer::MP1, 48000), 384u);
    EXPECT_EQ(media::GetMpeg1AudioFrameSize(Mpeg1AudioLayer::Undefined, 48000), 0u);

    EXPECT_EQ(media::Mpeg1AudioFmtFlagToName(16), L"");
    EXPECT_EQ(media::Mpeg1AudioModeToName(media::Mpeg1AudioMode::SingleChannel), L"SingleChannel");
    EXPECT_EQ(media::Mpeg1AudioFmtFlagNameToValue(L"Private"), 8u);
    // With the module down, names fall back to each enum's default text, such as Stereo or None,
    // and a lookup by name gives Undefined.
    media::impl::term_module_audio_format_mpeg1();
    EXPECT_EQ(media::Mpeg1AudioModeToName(media::Mpeg1AudioMode::SingleChannel), L"Stereo");
    EXPECT_EQ(media::Mpeg1AudioVersionToName(media::Mpeg1AudioVersion::V1), L"Undefined");
    EXPECT_EQ(media::Mpeg1AudioEmphasisToName(media::Mpeg1AudioEmphasis::Ms50_15), L"None");
    EXPECT_EQ(media::Mpeg1AudioLayerNameToValue(L"MP3"), Mpeg1AudioLayer::Undefined);
    // Brings the lookups back, because later tests in the same process would otherwise see only
    // the fallbacks.
    media::impl::init_module_audio_format_mpeg1();
    EXPECT_EQ(media::Mpeg1AudioLayerNameToValue(L"MP3"), Mpeg1AudioLayer::MP3);
}
