/*
 * Checks the compressed PCM parameters: JSON in both directions, description, validation against a
 * format, equality and cloning. Reading fills the codec, frame length and packet length first and
 * the noise gate last, so a failure at the gate leaves the earlier fields changed. The defaults
 * used while reading are not all those of a new object. Validation looks at the parameters
 * attached to the given format, not at the object it is called on.
 */
#include "media/codec/audio_format_compressed_pcm.h"

#include "common/json/json_value.h"
#include "media/codec/audio_format_g726.h"
#include "media/formats/audio_format.h"
#include "media/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

using media::AudioCodecType;
using media::AudioFormat;
using media::CompressedPcmAudioCodecParameters;

namespace {

// Returns the exception's text so that a test can compare it. The object is passed by reference,
// and the caller can inspect which fields were set before the throw. Exceptions of other types
// pass through.
std::string ReadingError(CompressedPcmAudioCodecParameters& params, const wchar_t* json)
{
    try {
        params.SetFromJson(ParseJson(json));
    } catch (const JSON::Exception& e) {
        return e.what();
    }
    // Matches none of the expected messages, so a read that unexpectedly succeeds fails the
    // comparison.
    return "nothing thrown";
}

}  // namespace

TEST(CompressedPcmParameters, DefaultObjectJsonDescriptionAndReadingBack)
{
    const CompressedPcmAudioCodecParameters original;
    EXPECT_EQ(original.GetCodecParamsDecriptionString(), L"Codec=PCM16Fixed, Frame=1ms, Buffer=1432");
    JSON::Value value;
    original.GetToJson(value);
    EXPECT_EQ(value.GetString(), L"{\"FrameLengthMs\":1,\"MaxEncodedLength\":1432,"
                                 L"\"NoiseGateParams\":{\"DelayMs\":2000.0,\"ThresholdDb\":-60.0},"
                                 L"\"PcmCodecType\":\"PCM16Fixed\"}");

    CompressedPcmAudioCodecParameters read;
    // Values unlike the defaults, so that a reader skipping these fields would fail the equality
    // check below.
    read.PcmCodecType = AudioCodecType::PCM32Float;
    read.NoiseGateParams.DelayMs = 5;
    EXPECT_TRUE(read.SetFromJson(value));
    EXPECT_TRUE(read.IsEqualTo(original));
}

TEST(CompressedPcmParameters, MissingAndMistypedMembersTakeTheReadingDefaults)
{
    using Data = media::CompressedPcmAudioCodecParametersData;
    using Field = std::function<double(const Data&)>;
    // Every field is returned as double so one table can hold them all; 32-bit integers and the
    // float values used here convert exactly.
    const Field codec = [](const Data& p) { return double(p.PcmCodecType); };
    const Field frame = [](const Data& p) { return double(p.FrameLengthMs); };
    const Field length = [](const Data& p) { return double(p.MaxEncodedLength); };
    const Field threshold = [](const Data& p) { return double(p.NoiseGateParams.ThresholdDb); };
    const Field delay = [](const Data& p) { return double(p.NoiseGateParams.DelayMs); };
    // A missing member or one of the wrong JSON type takes the reading default, and 2.0 is not an
    // integer. An unknown codec name gives 0 instead, and names are case-sensitive. Lengths are
    // read as signed 32-bit: -1 is accepted and wraps to 4294967295, while 2147483648 does not fit
    // and gives 1472. The gate must be present in every row, though not as an object.
    const struct
    {
        const wchar_t* json;
        Field field;
        double expected;
    } cases[] = {
        {L"{\"NoiseGateParams\":{}}", codec, 3},
        {L"{\"NoiseGateParams\":{}}", frame, 1},
        {L"{\"NoiseGateParams\":{}}", length, 1472},  // not the 1432 of a new object
        {L"{\"NoiseGateParams\":{}}", threshold, 7},  // the gate keeps its values
        {L"{\"NoiseGateParams\":{}}", delay, 8},
        {L"{\"PcmCodecType\":\"PCM24Fixed\",\"NoiseGateParams\":{}}", codec, 7},
        {L"{\"PcmCodecType\":\"OPUS\",\"NoiseGateParams\":{}}", codec, 27},
        {L"{\"PcmCodecType\":\"pcm16fixed\",\"NoiseGateParams\":{}}", codec, 0},
        {L"{\"PcmCodecType\":15,\"NoiseGateParams\":{}}", codec, 3},
        {L"{\"FrameLengthMs\":2.0,\"NoiseGateParams\":{}}", frame, 1},
        {L"{\"FrameLengthMs\":20,\"NoiseGateParams\":{}}", frame, 20},
        {L"{\"FrameLengthMs\":0,\"NoiseGateParams\":{}}", frame, 0},
        {L"{\"MaxEncodedLength\":-1,\"NoiseGateParams\":{}}", length, 4294967295.0},
        {L"{\"MaxEncodedLength\":2147483648,\"NoiseGateParams\":{}}", length, 1472},
        {L"{\"MaxEncodedLength\":\"100\",\"NoiseGateParams\":{}}", length, 1472},
        {L"{\"NoiseGateParams\":{\"ThresholdDb\":-30,\"DelayMs\":\"x\"}}", threshold, -30},
        {L"{\"NoiseGateParams\":{\"ThresholdDb\":-30,\"DelayMs\":\"x\"}}", delay, 8},
        {L"{\"NoiseGateParams\":{\"DelayMs\":12.5}}", delay, 12.5},
        {L"{\"NoiseGateParams\":{\"DelayMs\":true}}", delay, 8},
        {L"{\"NoiseGateParams\":5}", threshold, 7},
        {L"{\"NoiseGateParams\":[1,2]}", delay, 8},
    };
    for (const auto& c : cases) {
        CompressedPcmAudioCodecParameters p;
        // Threshold 7 and delay 8 differ from the new object's -60 and 2000, so a kept value can
        // be told from a reset one.
        p.NoiseGateParams = {7.0f, 8.0f};
        EXPECT_TRUE(p.SetFromJson(ParseJson(c.json)));
        EXPECT_EQ(c.field(p), c.expected) << c.json;
    }
}

TEST(CompressedPcmParameters, MissingNoiseGateThrowsAfterTheOtherFields)
{
    CompressedPcmAudioCodecParameters p;
    // The codec and frame length come from the text and the packet length takes its reading
    // default, all before the missing gate throws.
    EXPECT_EQ(ReadingError(p, L"{\"FrameLengthMs\":5,\"PcmCodecType\":\"PCM32Float\"}"),
              "key not found in object{} for item access");
    EXPECT_EQ(p.FrameLengthMs, 5u);
    EXPECT_EQ(p.PcmCodecType, AudioCodecType::PCM32Float);
    EXPECT_EQ(p.MaxEncodedLength, 1472u);

    EXPECT_EQ(ReadingError(p, L"{}"), "access item in empty object{}");

    // Set away from the default, to show that reading an array still resets the fields to the
    // reading defaults before it throws.
    p.FrameLengthMs = 9;
    EXPECT_EQ(ReadingError(p, L"[1]"), "access object{} item for non-object object");
    EXPECT_EQ(p.PcmCodecType, AudioCodecType::PCM16Fixed);
    EXPECT_EQ(p.FrameLengthMs, 1u);
}

TEST(CompressedPcmParameters, IsValidJudgesTheFormatsOwnParameters)
{
    // Builds new parameters on each call, so changing those of one format later does not affect
    // another.
    const auto format = [](unsigned int rate, unsigned int channels, AudioCodecType wire,
                           uint32_t maxLength) {
        auto params = std::make_shared<CompressedPcmAudioCodecParameters>();
        params->PcmCodecType = wire;
        params->MaxEncodedLength = maxLength;
        return AudioFormat(AudioCodecType::CompressedPCM, rate, channels, params);
    };
    // Valid rows use 48000 or 16000 Hz, 1 to 255 channels and a 16, 24 or 32-bit PCM codec. The
    // packet must hold one sample of every channel plus 2 bytes: mono 24-bit needs 3 + 2 = 5, so 4
    // fails. The last rows have no parameters, parameters of another class, or another codec type.
    const struct
    {
        AudioFormat format;
        bool valid;
    } cases[] = {
        {format(48000, 2, AudioCodecType::PCM16Fixed, 1432), true},
        {format(16000, 1, AudioCodecType::PCM24Fixed, 5), true},
        {format(16000, 1, AudioCodecType::PCM24Fixed, 4), false},
        {format(44100, 2, AudioCodecType::PCM16Fixed, 1432), false},
        {format(32000, 2, AudioCodecType::PCM16Fixed, 1432), false},
        {format(48000, 255, AudioCodecType::PCM32Float, 1022), true},  // 255 * 4 + 2
        {format(48000, 255, AudioCodecType::PCM32Float, 1021), false},
        {format(48000, 255, AudioCodecType::PCM32Fixed, 1022), true},
        {format(48000, 256, AudioCodecType::PCM16Fixed, 100000), false},
        {format(48000, 2, AudioCodecType::PCM64Float, 1432), false},
        {format(48000, 2, AudioCodecType::OPUS, 1432), false},
        {format(48000, 2, AudioCodecType::Undefined, 1432), false},
        {format(48000, 0, AudioCodecType::PCM16Fixed, 1432), false},
        {AudioFormat(AudioCodecType::CompressedPCM, 48000, 2), false},
        {AudioFormat(AudioCodecType::CompressedPCM, 48000, 2,
                     std::make_shared<media::G726AudioCodecParameters>()),
         false},
        {AudioFormat(AudioCodecType::OPUS, 48000, 2, std::make_shared<CompressedPcmAudioCodecParameters>()),
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CompressedPcmAudioCodecParameters().IsValid(c.format), c.valid)
            << c.format.GetSampleFrequency() << " Hz, " << c.format.GetNumberOfChannels() << " channels, row "
            << (&c - cases);
    }

    // The object asked does not matter, only the one attached; a frame length of 0 is not judged.
    CompressedPcmAudioCodecParameters broken;
    broken.PcmCodecType = AudioCodecType::PCM64Float;
    const AudioFormat good = format(48000, 2, AudioCodecType::PCM16Fixed, 1432);
    // The format is const, but the parameters it points to can still be changed, and validation
    // then sees the new value.
    static_cast<CompressedPcmAudioCodecParameters*>(*good.GetCodecSpecificParameters())->FrameLengthMs = 0;
    EXPECT_TRUE(broken.IsValid(good));
    EXPECT_TRUE(good.GetCodecSpecificParameters()->IsValid(good));
}

TEST(CompressedPcmParameters, EqualityComparesEveryFieldAsNumbers)
{
    CompressedPcmAudioCodecParameters a;
    CompressedPcmAudioCodecParameters b;
    EXPECT_TRUE(a.IsEqualTo(b));
    b.NoiseGateParams.DelayMs = 2001;
    EXPECT_FALSE(a.IsEqualTo(b));
    // Makes the two equal again, so the next check depends on the packet length alone.
    b = a;
    b.MaxEncodedLength = 1000;
    EXPECT_FALSE(a.IsEqualTo(b));

    // NaN is unequal to itself, so even an exact clone compares as different. A bytewise
    // comparison would call them equal.
    a.NoiseGateParams.ThresholdDb = std::nanf("");
    const auto clone = a.Clone();
    ASSERT_NE(static_cast<CompressedPcmAudioCodecParameters*>(*clone), nullptr);
    EXPECT_NE(static_cast<CompressedPcmAudioCodecParameters*>(*clone), &a);
    EXPECT_FALSE(a.IsEqualTo(*clone));
    EXPECT_FALSE(a.IsEqualTo(media::G726AudioCodecParameters()));
}
