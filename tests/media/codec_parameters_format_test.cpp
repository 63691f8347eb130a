/*
 * Checks that AudioFormat picks the codec parameter class from CodecType, lets it read CodecPars,
 * and writes the same JSON back. One table drives reading, validation, writing, cloning and
 * default creation for Opus, compressed PCM and G.726. The helpers at the top identify the class
 * of a parameter object without knowing its fields. The remaining tests cover errors raised while
 * reading and the description string built from format and parameters.
 */
#include "media/formats/audio_format.h"

#include "common/json/json_value.h"
#include "media/codec/audio_format_compressed_pcm.h"
#include "media/codec/audio_format_g726.h"
#include "media/codec/audio_format_opus.h"
#include "media/json_text.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using media::AudioCodecType;
using media::AudioFormat;

namespace {

// The cast runs a conversion of CodecParameters that yields null when the object belongs to
// another class, so the null check is a class test.
bool IsOpus(media::CodecParameters& p)
{
    return static_cast<media::OpusAudioCodecParameters*>(p) != nullptr;
}
bool IsCompressedPcm(media::CodecParameters& p)
{
    return static_cast<media::CompressedPcmAudioCodecParameters*>(p) != nullptr;
}
bool IsG726(media::CodecParameters& p)
{
    return static_cast<media::G726AudioCodecParameters*>(p) != nullptr;
}

}  // namespace

TEST(CodecParametersInFormats, EachCodecReadsIntoItsClassAndWritesTheSameJson)
{
    // Each text must list its keys in the writer's alphabetical order and spell numbers as the
    // writer does, because the output is compared with it character by character.
    const struct
    {
        AudioCodecType type;
        const wchar_t* json;
        bool (*isRightClass)(media::CodecParameters&);
    } cases[] = {
        {AudioCodecType::OPUS,
         L"{\"CodecPars\":{\"Application\":\"Audio\",\"Bandwidth\":\"Wide\",\"Bitrate\":\"96000\","
         L"\"Complexity\":5,"
         L"\"DTX\":true,\"FEC\":true,\"FrameSize\":\"20\",\"MaxEncodedLength\":1420,"
         L"\"Multistream\":{\"ChannelMapping\":[0,2,1,255],\"CoupledStreams\":0,\"Streams\":3},"
         L"\"PacketsLossPercents\":10,\"VBR\":false,\"VbrConstraint\":true},"
         L"\"CodecType\":\"OPUS\",\"NumChans\":4,\"SampleFreq\":48000}",
         IsOpus},
        {AudioCodecType::CompressedPCM,
         L"{\"CodecPars\":{\"FrameLengthMs\":4,\"MaxEncodedLength\":1420,"
         L"\"NoiseGateParams\":{\"DelayMs\":500.5,\"ThresholdDb\":-70.25},\"PcmCodecType\":\"PCM24Fixed\"},"
         L"\"CodecType\":\"CompressedPCM\",\"NumChans\":8,\"SampleFreq\":16000}",
         IsCompressedPcm},
        {AudioCodecType::G726,
         L"{\"CodecPars\":{\"Bitrate\":\"32Kbit_s\",\"Encoding\":\"Ulaw\",\"FrameSizeSamples\":160,"
         L"\"Packing\":\"Right\"},\"CodecType\":\"G726\",\"NumChans\":1,\"SampleFreq\":8000}",
         IsG726},
    };
    for (const auto& c : cases) {
        AudioFormat format;
        EXPECT_TRUE(format.SetFromJson(ParseJson(c.json)));
        // A wrong codec or null parameters must stop the test here, since the lines below
        // dereference the parameters.
        ASSERT_EQ(format.GetCodecType(), c.type);
        ASSERT_NE(format.GetCodecSpecificParameters(), nullptr) << c.json;
        EXPECT_TRUE(c.isRightClass(*format.GetCodecSpecificParameters())) << c.json;
        EXPECT_TRUE(format.GetCodecSpecificParameters()->IsValid(format)) << c.json;

        JSON::Value written;
        format.GetToJson(written);
        EXPECT_EQ(written.GetString(), c.json);

        // Clones carry their own copy of the parameters.
        const auto clone = format.Clone();
        // The pointers must differ while the formats compare equal: a clone that shared the object
        // would change along with its source.
        EXPECT_NE(clone->GetCodecSpecificParameters(), format.GetCodecSpecificParameters());
        EXPECT_TRUE(c.isRightClass(*clone->GetCodecSpecificParameters()));
        EXPECT_TRUE(*clone == format);
        JSON::Value cloneJson;
        clone->GetToJson(cloneJson);
        EXPECT_EQ(cloneJson.GetString(), c.json);

        // New default parameters of the same class.
        const auto created = AudioFormat::CreateCodecParameters(c.type);
        ASSERT_NE(created, nullptr);
        EXPECT_TRUE(c.isRightClass(*created));
    }
}

TEST(CodecParametersInFormats, ReaderExceptionsPassThroughTheFormat)
{
    AudioFormat format;
    // Complexity is given but Multistream is absent, which raises JSON::Exception. The next text
    // has Multistream, so reading gets as far as the Bitrate text "x", which is no number and
    // raises std::invalid_argument.
    EXPECT_THROW(format.SetFromJson(ParseJson(L"{\"CodecType\":\"OPUS\",\"CodecPars\":{\"Complexity\":1}}")),
                 JSON::Exception);
    EXPECT_THROW(format.SetFromJson(ParseJson(
                     L"{\"CodecType\":\"OPUS\",\"CodecPars\":{\"Bitrate\":\"x\",\"Multistream\":{}}}")),
                 std::invalid_argument);
    EXPECT_THROW(format.SetFromJson(ParseJson(L"{\"CodecType\":\"CompressedPCM\",\"CodecPars\":{}}")),
                 JSON::Exception);
    // G.726 reads anything.
    EXPECT_TRUE(format.SetFromJson(ParseJson(L"{\"CodecType\":\"G726\",\"CodecPars\":7}")));
    EXPECT_TRUE(IsG726(*format.GetCodecSpecificParameters()));
}

TEST(CodecParametersInFormats, FormatDescriptionEndsWithTheParameters)
{
    // Default G.726 parameters hold 2736 samples, and at 8 samples per millisecond that is the
    // 342ms in the tail.
    const AudioFormat format(AudioCodecType::G726, 8000, 1,
                             AudioFormat::CreateCodecParameters(AudioCodecType::G726));
    const std::wstring text = format.GetCodecDecriptionString();
    const std::wstring tail = L": G726/24Kbps/Left (MSB)/Linear/Frame=342ms";
    // Must stop the test on failure: with a shorter text the unsigned subtraction below would wrap
    // and substr would throw.
    ASSERT_GE(text.size(), tail.size()) << text;
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}
