/*
 * Checks AudioFormat, the combination of codec type, sample rate, channel count and optional codec
 * parameters. The tests cover validity, frame and byte sizes, description text, comparison,
 * copying and the JSON form. Codec parameters need the most care: Setup shares the caller's
 * object, copies clone it, and comparison does not look at the bit rate inside. Size calculations
 * that have no meaningful result, or one too large to represent, give 0 instead of a wrapped
 * number.
 */
#include "media/codec/mpeg1_audio_parameters.h"
#include "media/formats/audio_format.h"

#include "common/json/json_value.h"
#include "media/json_text.h"

#include <gtest/gtest.h>

using media::AudioCodecType;
using media::AudioFormat;

namespace {

// Returns a shared pointer so that a test can keep its own reference and change the bit rate after
// handing it to a format.
std::shared_ptr<media::Mp2AudioCodecParameters> Mp2(uint32_t bitRate)
{
    auto params = std::make_shared<media::Mp2AudioCodecParameters>();
    params->bitRate = bitRate;
    return params;
}

}  // namespace

TEST(AudioFormat, ValidityPredicatesAndFrameSizes)
{
    AudioFormat format;
    EXPECT_FALSE(format.IsValidAudioFormat());
    EXPECT_EQ(format.GetMediaType(), media::MediaType::Audio);
    format.Setup(AudioCodecType::PCM16Fixed, 48000, 2);
    EXPECT_TRUE(format.IsValidAudioFormat());
    EXPECT_TRUE(format.IsPcmAudioFormat());
    EXPECT_TRUE(format.IsPcmFixedAudioFormat());
    EXPECT_TRUE(format.IsPcmInterleavedAudioFormat());
    EXPECT_FALSE(format.IsPcmPlanarAudioFormat());
    EXPECT_EQ(format.GetPcmFrameSize(), 4u);
    EXPECT_EQ(format.GetPcmFrameAlignment(), 4u);

    const AudioFormat planar(AudioCodecType::PCM16FixedP, 48000, 2);
    EXPECT_EQ(planar.GetPcmFrameSize(), 4u);
    // Planar data has no interleaved frame to align to, so the alignment is 0 although the frame
    // size still adds up both channels to 2 * 2 = 4 bytes.
    EXPECT_EQ(planar.GetPcmFrameAlignment(), 0u);
    EXPECT_EQ(AudioFormat(AudioCodecType::OPUS, 48000, 2).GetPcmFrameSize(), 0u);
    EXPECT_TRUE(AudioFormat(AudioCodecType::OPUS, 48000, 2).IsCompressedAudioFormat());
    // 8 bytes times 2^31 channels is 2^34, beyond 32 bits, and the reported size is 0.
    EXPECT_EQ(AudioFormat(AudioCodecType::PCM64Float, 48000, 0x80000000u).GetPcmFrameSize(), 0u);
    EXPECT_FALSE(AudioFormat(static_cast<AudioCodecType>(31), 48000, 2).IsValidAudioFormat());
    EXPECT_FALSE(AudioFormat(AudioCodecType::PCM16Fixed, 0, 2).IsValidAudioFormat());
}

TEST(AudioFormat, ByteSizes)
{
    // 20 ms at 48000 Hz are 960 frames of 4 bytes. In the next case 1 ms at 44100 Hz is 44.1
    // frames, cut to 44, which gives 88 bytes.
    EXPECT_EQ(media::ByteSizeFromMilliseconds(AudioFormat(AudioCodecType::PCM16Fixed, 48000, 2), 20), 3840u);
    EXPECT_EQ(media::ByteSizeFromMilliseconds(AudioFormat(AudioCodecType::PCM16Fixed, 44100, 1), 1), 88u);
    EXPECT_EQ(media::ByteSizeFromMilliseconds(AudioFormat(AudioCodecType::OPUS, 48000, 2), 20), 0u);
    EXPECT_EQ(media::ByteSizeFromMilliseconds(
                  AudioFormat(AudioCodecType::PCM64Float, 0xFFFFFFFFu, 0xFFFFFFFFu), 1000000),
              0u);

    const AudioFormat pcm24(AudioCodecType::PCM24Fixed, 48000, 2);
    // The result is the number of bytes left over after whole frames, so 0 means the size fits. A
    // frame is 3 * 2 = 6 bytes here: 600 divides evenly and 604 leaves 4.
    EXPECT_EQ(media::CheckDataSizeForPcmFormat(pcm24, 600), 0u);
    EXPECT_EQ(media::CheckDataSizeForPcmFormat(pcm24, 604), 4u);
    // With no channels the frame size is 0 and there is nothing to divide by, so the whole size
    // comes back as the remainder.
    EXPECT_EQ(media::CheckDataSizeForPcmFormat(AudioFormat(AudioCodecType::PCM24Fixed, 48000, 0), 7), 7u);
}

TEST(AudioFormat, DescriptionStrings)
{
    // Channel counts 1 and 2 are written as words and others, including 0, as a number. A
    // compressed format has no layout text, which leaves two spaces before the rate, and codec
    // parameters follow after a colon. Invalid types produce an empty string.
    const struct
    {
        AudioFormat format;
        const wchar_t* text;
    } cases[] = {
        {AudioFormat(AudioCodecType::PCM16Fixed, 48000, 2),
         L"PCM 16bit fixed LSB-first interleaved 48000Hz stereo"},
        {AudioFormat(AudioCodecType::PCM32FloatP, 44100, 6),
         L"PCM 32bit float LSB-first planar 44100Hz 6 chans"},
        {AudioFormat(AudioCodecType::PCM24FixedM, 8000, 1),
         L"PCM 24bit fixed MSB-first interleaved 8000Hz mono"},
        {AudioFormat(AudioCodecType::OPUS, 48000, 1), L"OPUS  48000Hz mono"},
        {AudioFormat(AudioCodecType::PCM16Fixed, 48000, 0),
         L"PCM 16bit fixed LSB-first interleaved 48000Hz 0 chans"},
        {AudioFormat(AudioCodecType::MP3, 44100, 2, std::make_shared<media::Mp3AudioCodecParameters>()),
         L"MP3  44100Hz stereo: MPEG Undefined Layer3 0Kbps Stereo no padding no emphasis"},
        {AudioFormat(), L""},
        {AudioFormat(static_cast<AudioCodecType>(31), 48000, 2), L""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.format.GetCodecDecriptionString(), c.text);
    }
}

TEST(AudioFormat, EqualityAndParameterOwnership)
{
    const AudioFormat plain(AudioCodecType::MP2, 48000, 2);
    const AudioFormat with128(AudioCodecType::MP2, 48000, 2, Mp2(128));
    // Having parameters on one side and none on the other makes formats unequal, although two bit
    // rates, 128 and 256, still compare equal below.
    EXPECT_FALSE(plain == with128);
    EXPECT_TRUE(plain != with128);
    EXPECT_TRUE(with128 == AudioFormat(AudioCodecType::MP2, 48000, 2, Mp2(256)));
    EXPECT_FALSE(with128 == AudioFormat(AudioCodecType::MP2, 44100, 2, Mp2(128)));

    // Copies clone the parameters; Setup shares them.
    auto shared = Mp2(128);
    AudioFormat setUp;
    setUp.Setup(AudioCodecType::MP2, 48000, 2, shared);
    AudioFormat copy(setUp);
    AudioFormat assigned;
    assigned = setUp;
    const auto clone = setUp.Clone();
    // The change is made through the original pointer after the copies exist, so a format that
    // reads 64 shares the object and one that reads 128 has its own.
    shared->bitRate = 64;
    const auto bitRate = [](const AudioFormat& f) {
        // Dereferences the parameters without a check, so it may be used only on formats that
        // carry MP2 parameters.
        return static_cast<media::Mp2AudioCodecParameters*>(*f.GetCodecSpecificParameters())->bitRate;
    };
    EXPECT_EQ(bitRate(setUp), 64u);
    EXPECT_EQ(bitRate(copy), 128u);
    EXPECT_EQ(bitRate(assigned), 128u);
    EXPECT_EQ(bitRate(*clone), 128u);
    EXPECT_EQ(static_cast<AudioFormat*>(copy), &copy);
    // Converting to the wrong kind of format gives null, so a caller can test the result instead
    // of checking the media type first.
    EXPECT_EQ(static_cast<media::VideoFormat*>(copy), nullptr);
}

TEST(AudioFormat, CreatesParametersOnlyForCodingsThatHaveThem)
{
    EXPECT_NE(static_cast<media::Mp2AudioCodecParameters*>(
                  *AudioFormat::CreateCodecParameters(AudioCodecType::MP2)),
              nullptr);
    EXPECT_NE(static_cast<media::Mp3AudioCodecParameters*>(
                  *AudioFormat::CreateCodecParameters(AudioCodecType::MP3)),
              nullptr);
    // PCM, other compressed codings and a number past the range alike give null, which callers
    // must expect.
    for (uint32_t v : {3u, 25u, 26u, 30u, 31u}) {
        EXPECT_EQ(AudioFormat::CreateCodecParameters(static_cast<AudioCodecType>(v)), nullptr) << v;
    }
}

TEST(AudioFormat, Json)
{
    const AudioFormat pcm(AudioCodecType::PCM16Fixed, 48000, 2);
    JSON::Value value;
    pcm.GetToJson(value);
    // The parameters key is left out entirely when the format has none.
    EXPECT_EQ(value.GetString(), L"{\"CodecType\":\"PCM16Fixed\",\"NumChans\":2,\"SampleFreq\":48000}");
    // Starts with MP2 parameters on purpose: reading must drop them, or the comparison with pcm
    // would fail.
    AudioFormat read(AudioCodecType::MP2, 1, 1, Mp2(1));
    EXPECT_TRUE(read.SetFromJson(value));
    EXPECT_TRUE(read == pcm);

    // A number given as a string is not converted and a missing key is not an error. Both fields
    // end up 0 and the call still returns true, so success does not imply a valid format.
    EXPECT_TRUE(read.SetFromJson(ParseJson(L"{\"CodecType\":\"OPUS\",\"SampleFreq\":\"48000\"}")));
    EXPECT_EQ(read.GetCodecType(), AudioCodecType::OPUS);
    EXPECT_EQ(read.GetSampleFrequency(), 0u);
    EXPECT_EQ(read.GetNumberOfChannels(), 0u);
    EXPECT_EQ(read.GetCodecSpecificParameters(), nullptr);

    // PCM has no parameters object to fill, so the CodecPars entry is ignored rather than
    // rejected.
    EXPECT_TRUE(
        read.SetFromJson(ParseJson(L"{\"CodecType\":\"PCM16Fixed\",\"CodecPars\":{\"Layer\":\"MP2\"}}")));
    EXPECT_EQ(read.GetCodecSpecificParameters(), nullptr);
    EXPECT_TRUE(read.SetFromJson(
        ParseJson(L"{\"CodecType\":\"MP2\",\"CodecPars\":{\"Layer\":\"MP2\",\"BitRate\":192}}")));
    // A layer that contradicts the codec type fails the read, yet a parameters object is still
    // present afterwards, so the return value has to be checked.
    EXPECT_FALSE(read.SetFromJson(ParseJson(L"{\"CodecType\":\"MP2\",\"CodecPars\":{\"Layer\":\"MP3\"}}")));
    ASSERT_NE(read.GetCodecSpecificParameters(), nullptr);

    AudioFormat mp2(AudioCodecType::MP2, 48000, 2, Mp2(192));
    mp2.GetToJson(value);
    EXPECT_EQ(value[L"CodecPars"][L"BitRate"].GetString(), L"192");
    AudioFormat back;
    EXPECT_TRUE(back.SetFromJson(value));
    // Compares descriptions because operator== would accept a wrong bit rate; the text includes
    // it.
    EXPECT_EQ(back.GetCodecDecriptionString(), mp2.GetCodecDecriptionString());

    // A value that is not an object throws instead of returning false, and by then the earlier
    // contents have already been cleared.
    EXPECT_THROW(back.SetFromJson(ParseJson(L"[1]")), JSON::Exception);
    EXPECT_EQ(back.GetCodecType(), AudioCodecType::Undefined);
    EXPECT_EQ(back.GetCodecSpecificParameters(), nullptr);
}
