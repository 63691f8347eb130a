/*
 * Builds audio and video processing chains for pairs of stream formats and checks which elements
 * come out, in what order and with which sample types. An audio chain is read back from its output
 * end: the walk asks for the upstream source until it meets the given one, and records a kind and
 * an answered sample type at every step. Expected stages are listed from the source on, so they
 * read in the direction the data flows. Refused pairs must leave neither a result nor a trace on
 * the source. An accepted video chain is the source itself, so the video test compares pointers.
 */
#include "mediafiles/processing_chain.h"

#include "codecs/stream/audio_stream_decoder.h"
#include "codecs/stream/audio_stream_encoder.h"
#include "media/formats/video_format.h"
#include "mediafiles/audio_stream_channel_mixer.h"
#include "mediafiles/chain_buffers.h"
#include "processors/audio_stream_resampler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace mediafiles_test;
using media::MediaStreamID;
using T = AudioCodecType;

// The values index the name table in operator<<, so a new kind needs its name at the same place
// there.
enum class Kind
{
    Decoder,
    Mixer,
    Resampler,
    Encoder,
    Converter,
};

// One chain element as the tests compare it. Both fields take part in the equality, so the right
// element working at the wrong sample type fails as well.
struct Stage
{
    Kind kind;
    T answer;  // to a type query (type 0)
    bool operator==(const Stage&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Stage& s)
{
    static const char* names[] = {"decoder", "mixer", "resampler", "encoder", "converter"};
    return out << names[static_cast<int>(s.kind)] << ":" << static_cast<int>(s.answer);
}

// Tells elements apart by the interface they can be cast to. Converter is the fallback and not a
// match of its own, so an element that answers none of the four casts counts as one.
Kind KindOf(const std::shared_ptr<media::IMediaSource>& element)
{
    if (media::Cast<media::IAudioStreamDecoder>(element)) {
        return Kind::Decoder;
    }
    if (media::Cast<media::IAudioStreamChannelMixer>(element)) {
        return Kind::Mixer;
    }
    if (media::Cast<media::IAudioStreamResampler>(element)) {
        return Kind::Resampler;
    }
    if (media::Cast<media::IAudioStreamEncoder>(element)) {
        return Kind::Encoder;
    }
    return Kind::Converter;
}

// The elements between source and output, from the source on.
std::vector<Stage> Walk(std::shared_ptr<media::IMediaSource> output,
                        const std::shared_ptr<media::IMediaSource>& source)
{
    std::vector<Stage> stages;
    while (output && output != source) {
        auto conn = media::Cast<media::IMediaConnPoint>(output);
        if (!conn) {
            ADD_FAILURE() << "an element without an input side";
            break;
        }
        // Inserting at the front turns the upstream walk into source-to-output order: of decoder,
        // resampler and converter, the converter is met first and ends up last.
        stages.insert(stages.begin(), {KindOf(output), output->SuggestAudioFormat(T::Undefined, kStream)});
        output = conn->QueryMediaSource();
    }
    // Reached with null after a lost link, or with the element that has no input after the break;
    // both differ from the source and fail here, and the stages found so far still go back for
    // comparison.
    EXPECT_EQ(output, source) << "the chain does not end at the given source";
    return stages;
}

// Source and target as plain values, so that a case fits on a row. A missing format cannot be
// expressed this way, which is why the failure test calls the factory directly.
struct Formats
{
    T sType;
    unsigned sChannels, sRate;
    T dType;
    unsigned dChannels, dRate;
};

media::ProcessingChainResult Build(const Formats& f, const std::shared_ptr<media::IMediaSource>& source)
{
    return media::CreateAudioProcessingChain(Format(f.sType, f.sChannels, f.sRate),
                                             Format(f.dType, f.dChannels, f.dRate), kStream, source);
}

// The cases pin order and working type together. Resampling runs at the smaller channel count: 6
// to 2 channels mixes first, 1 to 2 channels resamples first. Chains with a resampler or an
// encoder work at 64-bit float, while mixing alone works at 32-bit float. A converter is expected
// at the end only where the last working type differs from the target, so float to float mono
// needs just the mixer.
TEST(AudioProcessingChain, BuildsTheElementsTheFormatsNeedInOrder)
{
    using K = Kind;
    const struct
    {
        Formats formats;
        std::vector<Stage> stages;
    } cases[] = {
        {{T::PCM16Fixed, 2, 48000, T::PCM24Fixed, 2, 48000}, {{K::Converter, T::PCM24Fixed}}},
        {{T::PCM16Fixed, 6, 48000, T::PCM16Fixed, 2, 48000},
         {{K::Mixer, T::PCM32Float}, {K::Converter, T::PCM16Fixed}}},
        {{T::PCM32Float, 2, 48000, T::PCM32Float, 1, 48000}, {{K::Mixer, T::PCM32Float}}},
        {{T::MP3, 2, 44100, T::PCM16Fixed, 2, 48000},
         {{K::Decoder, T::PCM64Float}, {K::Resampler, T::PCM64Float}, {K::Converter, T::PCM16Fixed}}},
        {{T::PCM16Fixed, 1, 44100, T::MP2, 2, 48000},
         {{K::Resampler, T::PCM64Float}, {K::Mixer, T::PCM64Float}, {K::Encoder, T::PCM64Float}}},
        {{T::MP3, 2, 44100, T::MP3, 2, 44100}, {{K::Decoder, T::PCM64Float}, {K::Encoder, T::PCM64Float}}},
        // The decoder hands out the target type when nothing else changes.
        {{T::MP3, 2, 44100, T::PCM16Fixed, 2, 44100}, {{K::Decoder, T::PCM16Fixed}}},
        {{T::MP2, 1, 48000, T::PCM32Float, 1, 48000}, {{K::Decoder, T::PCM32Float}}},
        // A down-mix before resampling works at 64-bit float and at the smaller channel count.
        {{T::PCM16Fixed, 6, 48000, T::PCM16Fixed, 2, 44100},
         {{K::Mixer, T::PCM64Float}, {K::Resampler, T::PCM64Float}, {K::Converter, T::PCM16Fixed}}},
        {{T::MP3, 2, 44100, T::PCM16Fixed, 1, 44100},
         {{K::Decoder, T::PCM32Float}, {K::Mixer, T::PCM32Float}, {K::Converter, T::PCM16Fixed}}},
        {{T::PCM16Fixed, 1, 48000, T::PCM16Fixed, 2, 48000},
         {{K::Mixer, T::PCM32Float}, {K::Converter, T::PCM16Fixed}}},
    };
    for (const auto& c : cases) {
        // The source yields empty buffers, which is enough here: the test looks at links and type
        // answers, not at samples.
        const auto source = std::make_shared<FunctionSource>([] { return media::MediaBuffer(); });
        const auto chain = Build(c.formats, source);
        ASSERT_TRUE(chain.success) << static_cast<int>(c.formats.sType) << " -> "
                                   << static_cast<int>(c.formats.dType);
        EXPECT_EQ(Walk(chain.source, source), c.stages)
            << static_cast<int>(c.formats.sType) << "/" << c.formats.sChannels << "/" << c.formats.sRate
            << " -> " << static_cast<int>(c.formats.dType) << "/" << c.formats.dChannels << "/"
            << c.formats.dRate;
    }
}

// Equal formats must give back the very same pointer, not a pass-through element wrapped around
// the source.
TEST(AudioProcessingChain, NeedingNothingAnswersTheSourceItself)
{
    const auto source = std::make_shared<FunctionSource>([] { return media::MediaBuffer(); });
    const auto chain = Build({T::PCM16Fixed, 2, 48000, T::PCM16Fixed, 2, 48000}, source);
    EXPECT_TRUE(chain.success);
    EXPECT_EQ(chain.source, source);
}

TEST(AudioProcessingChain, EncoderIsSetUpWithTheTargetFormat)
{
    const auto source = std::make_shared<FunctionSource>([] { return media::MediaBuffer(); });
    const auto target = Format(T::MP2, 2, 48000);
    const auto chain =
        media::CreateAudioProcessingChain(Format(T::PCM16Fixed, 1, 44100), target, kStream, source);
    ASSERT_TRUE(chain.success);
    // The encoder is the last element, so the chain's output itself must cast to it.
    const auto encoder = media::Cast<media::IAudioStreamEncoder>(chain.source);
    ASSERT_TRUE(encoder);
    ASSERT_TRUE(encoder->QueryEncoderAudioFormat());
    // Compares the formats by value, as the encoder may hold its own object. The source is mono at
    // 44100 Hz, so an encoder set up with the incoming format would be noticed.
    EXPECT_EQ(*encoder->QueryEncoderAudioFormat(), *target);
}

// Some of these pairs can fail only after part of the chain is decided, such as the planar target
// behind an MP3 decoder. The checks on the source show that nothing half-built survives the call.
TEST(AudioProcessingChain, FailuresConnectNothing)
{
    const auto pcm = Format(T::PCM16Fixed, 2, 48000);
    const struct
    {
        std::shared_ptr<const media::AudioFormat> source, target;
        const char* what;
    } cases[] = {
        {nullptr, pcm, "no source format"},
        {pcm, nullptr, "no target format"},
        {Format(T::Undefined, 2, 48000), pcm, "undefined source type"},
        {pcm, Format(static_cast<T>(31), 2, 48000), "unknown target type"},
        {Format(T::AAC, 2, 48000), pcm, "no decoder"},
        {pcm, Format(T::OPUS, 2, 48000), "no encoder"},
        {pcm, Format(T::PCM32FloatP, 1, 48000), "the down-mixer refuses planar"},
        {Format(T::MP3, 2, 48000), Format(T::PCM32FloatP, 1, 48000),
         "the down-mixer refuses planar after a decoder"},
    };
    for (const auto& c : cases) {
        const auto source = std::make_shared<FunctionSource>([] { return media::MediaBuffer(); });
        const auto chain = media::CreateAudioProcessingChain(c.source, c.target, kStream, source);
        EXPECT_FALSE(chain.success) << c.what;
        EXPECT_FALSE(chain.source) << c.what;
        // One owner is the local variable. An element left over from the attempt would hold a
        // second reference.
        EXPECT_EQ(source.use_count(), 1) << c.what << ": an element still holds the source";
        EXPECT_EQ(source->suggestedType, T::Undefined) << c.what;
    }
}

TEST(VideoProcessingChain, AcceptsEqualTypesAndRatesOnly)
{
    const auto format = [](media::VideoCodecType type, uint32_t num, uint32_t den) {
        auto f = std::make_shared<media::VideoFormat>();
        f->Setup(type, {num, den}, 64, 48, media::ColorSpace::BT_601);
        return std::shared_ptr<const media::VideoFormat>(f);
    };
    const auto source = std::make_shared<FunctionSource>([] { return media::MediaBuffer(); });
    const auto yuv25 = format(media::VideoCodecType::YUV420P, 25, 1);

    // 50/2 and 25/1 are the same rate, so the comparison has to be by ratio and not by numerator
    // and denominator.
    auto chain = media::CreateVideoProcessingChain(yuv25, format(media::VideoCodecType::YUV420P, 50, 2),
                                                   kStream, source);
    EXPECT_TRUE(chain.success);
    EXPECT_EQ(chain.source, source);

    const struct
    {
        std::shared_ptr<const media::VideoFormat> target;
        MediaStreamID stream;
        const char* what;
    } failures[] = {
        {yuv25, MediaStreamID(), "cleared stream"},
        {nullptr, kStream, "no target format"},
        {format(media::VideoCodecType::RGB24, 25, 1), kStream, "another codec type"},
        {format(media::VideoCodecType::YUV420P, 30, 1), kStream, "another frame rate"},
    };
    // The variable still holds the accepted chain at first, so the checks also show that a refusal
    // comes back with an empty source of its own.
    for (const auto& f : failures) {
        chain = media::CreateVideoProcessingChain(yuv25, f.target, f.stream, source);
        EXPECT_FALSE(chain.success) << f.what;
        EXPECT_FALSE(chain.source) << f.what;
    }
}

}  // namespace
