/*
 * Drives a channel mixer by pushing blocks into a queue, pulling the result through the mixer and
 * comparing samples, sample type, channel count, position and stream. A typical case picks the
 * stream, the output type, the channel counts and the rate, then connects the queue as source and
 * mixes one block per pull. An empty queue after a null result shows that the block was pulled and
 * dropped, not left waiting. The cases cover the mixing rules, format suggestions, stream
 * adoption, silence for blocks that do not fit, and the state after a reset.
 */
#include "mediafiles/audio_stream_channel_mixer.h"

#include "chain_buffers.h"

#include <gtest/gtest.h>

using namespace mediafiles_test;
using media::AudioCodecType;
using media::MediaBuffer;
using media::MediaStreamID;

namespace {

// frames frames of the same interleaved frame.
std::vector<double> Repeat(const std::vector<double>& frame, int frames)
{
    // Interleaved order is kept: Repeat({0.25, -0.875}, 64) gives 128 values, with the first
    // channel at even indices. Zero frames give an empty vector.
    std::vector<double> values;
    for (int f = 0; f < frames; ++f) {
        values.insert(values.end(), frame.begin(), frame.end());
    }
    return values;
}

// The block's samples as the floats they are stored as.
std::vector<float> Floats(const media::AudioBuffer& block)
{
    // The block must hold 32-bit floats, because nothing here checks its type. The result is a
    // copy and stays valid after the block is gone.
    const auto* p = reinterpret_cast<const float*>(block.GetMemoryPtr());
    return std::vector<float>(p, p + block.GetDataSize() / sizeof(float));
}

// Google Test builds a new fixture for each test, so no mixer state passes between tests. Within
// one test the same mixer serves several cases, with Reset between them.
struct MixerTest : ::testing::Test
{
    QueueSource input;
    // These two references point into input, so input has to be declared before them.
    std::deque<MediaBuffer>& queue = input.queue;
    std::shared_ptr<FunctionSource>& source = input.source;
    std::shared_ptr<media::IAudioStreamChannelMixer> mixer =
        media::CreateAudioStreamChannelMixer(media::ChannelMixerType::Standard);
    MediaStreamID stream{L"main"};

    // A mixer of the stream from in to out channels at 48 kHz delivering type.
    void Configure(unsigned in, unsigned out, AudioCodecType type)
    {
        // A failed ASSERT leaves this helper only, not the calling test. The source is connected
        // last, so a mixer that refused its setup is left without a source from this call.
        mixer->SelectStreamToProcess(stream, media::MediaType::Audio);
        ASSERT_EQ(mixer->SuggestAudioFormat(type, stream), type);
        ASSERT_TRUE(mixer->SetupChannelMixing(in, out, 48000));
        mixer->ConnectMediaSource(source);
    }

    MediaBuffer Mix(const MediaBuffer& in)
    {
        // One block is queued and one pull is made, so the result belongs to this block as long as
        // the queue was empty before.
        queue.push_back(in);
        return mixer->GetMediaData();
    }
};

}  // namespace

// The table shows the rules: to mono takes the mean, (0.25 - 0.875) / 2 = -0.3125. From mono
// copies the one channel to each output. Two to four keeps the pair and fills the other two with
// zeros, and eight to two keeps the first two channels and ignores the rest.
TEST_F(MixerTest, AppliesTheRuleOfTheConfiguredCounts)
{
    const struct
    {
        const char* name;
        unsigned in, out;
        AudioCodecType outputType;
        std::vector<double> frame;
        // The inputs and results are binary fractions that the listed output types can hold
        // exactly, for instance 0.375 is 12288 / 32768. That is why the comparison below can ask
        // for equality and needs no tolerance.
        std::vector<double> expected;
    } cases[] = {
        {"mean to mono", 2, 1, AudioCodecType::PCM32Float, {0.25, -0.875}, {-0.3125}},
        {"mean of three to mono", 3, 1, AudioCodecType::PCM32Float, {0.25, 0.5, 0.75}, {0.5}},
        {"mean into 16-bit mono", 2, 1, AudioCodecType::PCM16Fixed, {0.25, 0.5}, {0.375}},
        {"mono to five",
         1,
         5,
         AudioCodecType::PCM32Float,
         {-0.625},
         {-0.625, -0.625, -0.625, -0.625, -0.625}},
        {"mono to 24-bit stereo", 1, 2, AudioCodecType::PCM24Fixed, {0.5}, {0.5, 0.5}},
        {"stereo to four", 2, 4, AudioCodecType::PCM32Float, {0.25, -0.5}, {0.25, -0.5, 0, 0}},
        {"stereo to four 8-bit", 2, 4, AudioCodecType::PCM8FixedU, {0.5, -0.5}, {0.5, -0.5, 0, 0}},
        {"eight to two",
         8,
         2,
         AudioCodecType::PCM32Float,
         {0.125, 0.25, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5},
         {0.125, 0.25}},
        {"eight to two 32-bit",
         8,
         2,
         AudioCodecType::PCM32Fixed,
         {-0.125, 0.75, 1, 1, 1, 1, 1, 1},
         {-0.125, 0.75}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset also drops the source and the output type of the previous case, and Configure sets
        // both again.
        mixer->Reset();
        Configure(c.in, c.out, c.outputType);
        const MediaBuffer out = Mix(Audio(stream, AudioCodecType::PCM32Float, c.in, Repeat(c.frame, 64)));
        ASSERT_TRUE(out.audioBuffer);
        EXPECT_EQ(out.audioBuffer->GetAudioCodecType(), c.outputType);
        EXPECT_EQ(out.audioBuffer->GetNumChannels(), c.out);
        EXPECT_EQ(Values(*out.audioBuffer), Repeat(c.expected, 64));
    }
}

// In numbers, the expected pair is channels 0 and 1 with the same amount added to both: 0.1 +
// 0.4242 = 0.5242 and 0.2 + 0.4242 = 0.6242.
TEST_F(MixerTest, FoldsSixChannelsToTwo)
{
    // Channel 5 changes from frame to frame and must leave no trace.
    std::vector<double> values;
    // Channel 5 is -1.0 in even frames and 0.5 in odd ones. If it leaked into the result,
    // neighbouring frames would differ, so the check below goes over all 100 frames and not just
    // the first.
    for (int f = 0; f < 100; ++f) {
        const std::vector<double> frame{0.1, 0.2, 0.3, 0.6, 0.9, f % 2 ? 0.5 : -1.0};
        values.insert(values.end(), frame.begin(), frame.end());
    }
    Configure(6, 2, AudioCodecType::PCM32Float);
    const MediaBuffer out = Mix(Audio(stream, AudioCodecType::PCM32Float, 6, values));
    ASSERT_TRUE(out.audioBuffer);
    ASSERT_EQ(out.audioBuffer->GetNumPcmSamples(), 100);
    const std::vector<float> samples = Floats(*out.audioBuffer);
    for (size_t f = 0; f < 100; ++f) {
        EXPECT_FLOAT_EQ(samples[2 * f], 0.5242f);
        EXPECT_FLOAT_EQ(samples[2 * f + 1], 0.6242f);
    }

    // Into another type the fold-down is converted from the work type.
    mixer->Reset();
    Configure(6, 2, AudioCodecType::PCM64Float);
    // The input is rounded to 16 bits here, which adds an error to the sources of the fold-down.
    // The tolerance of 1e-4 leaves room for it.
    const MediaBuffer wide = Mix(Audio(stream, AudioCodecType::PCM16Fixed, 6, values));
    ASSERT_TRUE(wide.audioBuffer);
    const std::vector<double> result = Values(*wide.audioBuffer);
    ASSERT_EQ(result.size(), 200u);
    EXPECT_NEAR(result[0], 0.5242, 1e-4);
    EXPECT_NEAR(result[1], 0.6242, 1e-4);

    mixer->Reset();
    Configure(6, 2, AudioCodecType::PCM16Fixed);
    const MediaBuffer narrow = Mix(Audio(stream, AudioCodecType::PCM32Float, 6, values));
    ASSERT_TRUE(narrow.audioBuffer);
    EXPECT_EQ(narrow.audioBuffer->GetAudioCodecType(), AudioCodecType::PCM16Fixed);
    const std::vector<double> fixed = Values(*narrow.audioBuffer);
    ASSERT_EQ(fixed.size(), 200u);
    // Indices 198 and 199 are the left and right samples of the last frame, 99. The tolerance is
    // one step of a 16-bit sample.
    EXPECT_NEAR(fixed[198], 0.5242, 1.0 / 32768);
    EXPECT_NEAR(fixed[199], 0.6242, 1.0 / 32768);
}

TEST_F(MixerTest, AnswersSuggestions)
{
    const struct
    {
        AudioCodecType suggested;
        AudioCodecType answer;
    } cases[] = {
        {AudioCodecType::PCM8FixedU, AudioCodecType::PCM8FixedU},
        {AudioCodecType::PCM16Fixed, AudioCodecType::PCM16Fixed},
        {AudioCodecType::PCM24Fixed, AudioCodecType::PCM24Fixed},
        {AudioCodecType::PCM32Fixed, AudioCodecType::PCM32Fixed},
        {AudioCodecType::PCM32Float, AudioCodecType::PCM32Float},
        {AudioCodecType::PCM64Float, AudioCodecType::PCM64Float},
        {AudioCodecType::PCM16FixedP, AudioCodecType::Undefined},
        {AudioCodecType::PCM16FixedM, AudioCodecType::Undefined},
        {AudioCodecType::PCM32FloatPM, AudioCodecType::Undefined},
    };
    for (const auto& c : cases) {
        mixer->Reset();
        mixer->SelectStreamToProcess(stream, media::MediaType::Audio);
        // The six interleaved PCM types are accepted as they are, and the other three layouts are
        // answered with Undefined.
        EXPECT_EQ(mixer->SuggestAudioFormat(c.suggested, stream), c.answer) << media::ToValue(c.suggested);
        // A refused layout also gives up the types the mixer had.
        EXPECT_EQ(mixer->SuggestAudioFormat(AudioCodecType::Undefined, stream), c.answer);
    }

    // After Reset no type is in force for the stream, so the question gets Undefined. The same
    // answer goes to a cleared stream id and to a compressed type.
    mixer->Reset();
    EXPECT_EQ(mixer->SuggestAudioFormat(AudioCodecType::Undefined, stream), AudioCodecType::Undefined);
    EXPECT_EQ(mixer->SuggestAudioFormat(AudioCodecType::PCM16Fixed, MediaStreamID()),
              AudioCodecType::Undefined);
    EXPECT_EQ(mixer->SuggestAudioFormat(AudioCodecType::MP2, stream), AudioCodecType::Undefined);
    // A request adopts its stream; another one is refused afterwards.
    EXPECT_EQ(mixer->SuggestAudioFormat(AudioCodecType::PCM16Fixed, stream), AudioCodecType::PCM16Fixed);
    EXPECT_EQ(mixer->SuggestAudioFormat(AudioCodecType::PCM24Fixed, MediaStreamID(L"other")),
              AudioCodecType::Undefined);
    EXPECT_EQ(mixer->SuggestAudioFormat(AudioCodecType::Undefined, MediaStreamID(L"other")),
              AudioCodecType::Undefined);
    // Refusing a compressed type leaves the chosen type in place, so 16-bit is still in force in
    // the next check. A refused PCM layout, as in the table above, clears it.
    EXPECT_EQ(mixer->SuggestAudioFormat(AudioCodecType::MP3, stream), AudioCodecType::Undefined);
    EXPECT_EQ(mixer->SuggestAudioFormat(AudioCodecType::Undefined, stream), AudioCodecType::PCM16Fixed);
    EXPECT_EQ(mixer->SuggestVideoFormat(media::VideoCodecType::BGR24, stream),
              media::VideoCodecType::Undefined);
}

// The first mix proves that the setup works, so the null result after the refusal can be put down
// to the refusal alone. The empty queue shows that the block was still taken from the source.
TEST_F(MixerTest, RefusedLayoutLeavesNoAudioToMix)
{
    Configure(2, 1, AudioCodecType::PCM32Float);
    ASSERT_TRUE(Mix(Audio(stream, AudioCodecType::PCM32Float, 2, {0.5, 0.5})).audioBuffer);
    EXPECT_EQ(mixer->SuggestAudioFormat(AudioCodecType::PCM32FloatP, stream), AudioCodecType::Undefined);
    EXPECT_TRUE(Mix(Audio(stream, AudioCodecType::PCM32Float, 2, {0.5, 0.5})).IsNull());
    EXPECT_TRUE(queue.empty());
}

TEST_F(MixerTest, TakesRateAndInputCountFromTheFirstBuffer)
{
    mixer->SelectStreamToProcess(stream, media::MediaType::Audio);
    // An output count of zero makes the setup report failure, while zero for the input count or
    // the rate means that the first buffer decides, as the second half shows.
    EXPECT_FALSE(mixer->SetupChannelMixing(6, 0, 0));
    mixer->ConnectMediaSource(source);
    // Without an output count a pull drops what it pulled.
    EXPECT_TRUE(Mix(Audio(stream, AudioCodecType::PCM32Float, 2, {0.5, 0.5})).IsNull());
    EXPECT_TRUE(queue.empty());

    mixer->Reset();
    mixer->SelectStreamToProcess(stream, media::MediaType::Audio);
    EXPECT_TRUE(mixer->SetupChannelMixing(0, 2, 0));
    mixer->ConnectMediaSource(source);
    const MediaBuffer out =
        Mix(Audio(stream, AudioCodecType::PCM32Float, 6, Repeat({0.1, 0.2, 0.3, 0.6, 0.9, 0.5}, 10), 44100));
    ASSERT_TRUE(out.audioBuffer);
    EXPECT_EQ(out.audioBuffer->GetSampleFrequency(), 44100u);
    EXPECT_EQ(out.audioBuffer->GetNumChannels(), 2u);
    EXPECT_FLOAT_EQ(Floats(*out.audioBuffer)[0], 0.5242f);

    // The counts are now fixed: a stereo buffer does not fit them.
    const MediaBuffer stereo = Mix(Audio(stream, AudioCodecType::PCM32Float, 2, {0.5, 0.5}, 44100, 90));
    ASSERT_TRUE(stereo.audioBuffer);
    EXPECT_EQ(stereo.audioBuffer->GetAudioPositionCounter(), 90);
    EXPECT_EQ(Values(*stereo.audioBuffer), std::vector<double>(2, 0.0));
}

// A block with the wrong channel count is not dropped. Its length and position survive, so the
// timeline has no hole, and only the sound is replaced by silence.
TEST_F(MixerTest, BuffersOfAnotherChannelCountComeOutSilent)
{
    const struct
    {
        unsigned in, out, bufferChannels;
        AudioCodecType outputType;
    } cases[] = {
        {2, 1, 4, AudioCodecType::PCM32Float}, {2, 1, 1, AudioCodecType::PCM16Fixed},
        {1, 3, 2, AudioCodecType::PCM32Float}, {2, 4, 3, AudioCodecType::PCM8FixedU},
        {6, 2, 8, AudioCodecType::PCM32Float}, {8, 2, 6, AudioCodecType::PCM16Fixed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in << " to " << c.out << " given " << c.bufferChannels);
        mixer->Reset();
        Configure(c.in, c.out, c.outputType);
        // The input is 0.75 throughout, so a sample that slipped through would show up as nonzero.
        // A case with four channels sends 4 * 37 = 148 values, and 37 frames have to come back.
        const MediaBuffer out = Mix(Audio(stream, AudioCodecType::PCM32Float, c.bufferChannels,
                                          std::vector<double>(c.bufferChannels * 37, 0.75), 48000, 5000));
        ASSERT_TRUE(out.audioBuffer);
        EXPECT_EQ(out.audioBuffer->GetNumPcmSamples(), 37);
        EXPECT_EQ(out.audioBuffer->GetAudioPositionCounter(), 5000);
        EXPECT_EQ(Values(*out.audioBuffer), std::vector<double>(c.out * 37, 0.0));
    }
}

TEST_F(MixerTest, CarriesPositionAndStreamAndSharesTheFormat)
{
    Configure(2, 1, AudioCodecType::PCM32Float);
    const MediaBuffer first = Mix(Audio(stream, AudioCodecType::PCM16Fixed, 2, {0.5, 0.5}, 48000, 1000));
    const MediaBuffer second = Mix(Audio(stream, AudioCodecType::PCM16Fixed, 2, {0.5, 0.5}, 48000, 1001));
    ASSERT_TRUE(first.audioBuffer && second.audioBuffer);
    EXPECT_EQ(first.audioBuffer->GetAudioPositionCounter(), 1000);
    EXPECT_EQ(second.audioBuffer->GetAudioPositionCounter(), 1001);
    EXPECT_EQ(first.streamId, stream);
    // Equal pointers mean that the format object is made once and shared between buffers, not
    // built anew for each one.
    EXPECT_EQ(first.audioBuffer->GetAudioFormatPtr(), second.audioBuffer->GetAudioFormatPtr());

    // A new output type gives new buffers a new format; those handed out keep theirs.
    ASSERT_EQ(mixer->SuggestAudioFormat(AudioCodecType::PCM16Fixed, stream), AudioCodecType::PCM16Fixed);
    const MediaBuffer third = Mix(Audio(stream, AudioCodecType::PCM16Fixed, 2, {0.5, 0.5}));
    ASSERT_TRUE(third.audioBuffer);
    EXPECT_EQ(third.audioBuffer->GetAudioCodecType(), AudioCodecType::PCM16Fixed);
    EXPECT_EQ(first.audioBuffer->GetAudioCodecType(), AudioCodecType::PCM32Float);
    EXPECT_EQ(Values(*first.audioBuffer), std::vector<double>{0.5});
}

// No stream is selected and no type suggested here: the first buffer's stream is adopted, and the
// output is float by default.
TEST_F(MixerTest, AdoptsTheFirstStreamAndPassesOthers)
{
    ASSERT_TRUE(mixer->SetupChannelMixing(2, 1, 48000));
    mixer->ConnectMediaSource(source);
    const MediaStreamID first(L"first");
    const MediaBuffer adopted = Mix(Audio(first, AudioCodecType::PCM32Float, 2, {0.5, 0.25}));
    ASSERT_TRUE(adopted.audioBuffer);
    EXPECT_EQ(adopted.streamId, first);
    EXPECT_EQ(Values(*adopted.audioBuffer), std::vector<double>{0.375});

    MediaBuffer clearedId = Audio(MediaStreamID(), AudioCodecType::PCM32Float, 2, {0.5, 0.25});
    const MediaBuffer pass[] = {
        Audio(MediaStreamID(L"other"), AudioCodecType::PCM32Float, 2, {0.5, 0.25}),
        clearedId,
        MediaBuffer(),
    };
    for (const MediaBuffer& b : pass) {
        const MediaBuffer out = Mix(b);
        // Comparing pointers proves that the block went through untouched, not mixed or copied.
        // For the empty MediaBuffer both pointers are null.
        EXPECT_EQ(out.audioBuffer.get(), b.audioBuffer.get());
        EXPECT_EQ(out.streamId.GetStreamId(), b.streamId.GetStreamId());
    }
    // A size suggestion is answered with 0 for a foreign stream and echoed for the adopted one.
    EXPECT_EQ(mixer->SuggestAudioBufferSampleSize(256, MediaStreamID(L"other")), 0);
    EXPECT_EQ(mixer->SuggestAudioBufferSampleSize(256, first), 256);
}

TEST_F(MixerTest, ResetReturnsToTheInitialState)
{
    Configure(2, 1, AudioCodecType::PCM16Fixed);
    ASSERT_TRUE(Mix(Audio(stream, AudioCodecType::PCM32Float, 2, {0.5, 0.5})).audioBuffer);
    mixer->Reset();
    EXPECT_FALSE(mixer->QueryMediaSource());
    EXPECT_EQ(mixer->SuggestAudioBufferSampleSize(256, stream), 0);
    EXPECT_TRUE(mixer->GetMediaData().IsNull());

    // No output count any more, and the float type again.
    mixer->ConnectMediaSource(source);
    // The null result shows that the old output count of 1 is forgotten, since a source is
    // connected again and delivers a block.
    EXPECT_TRUE(Mix(Audio(stream, AudioCodecType::PCM32Float, 2, {0.5, 0.5})).IsNull());
    ASSERT_TRUE(mixer->SetupChannelMixing(0, 1, 0));
    const MediaBuffer out = Mix(Audio(stream, AudioCodecType::PCM32Float, 2, {0.5, 0.5}));
    ASSERT_TRUE(out.audioBuffer);
    // The type chosen before the reset was 16-bit, so getting float proves that the choice was
    // dropped too.
    EXPECT_EQ(out.audioBuffer->GetAudioCodecType(), AudioCodecType::PCM32Float);
}

TEST(ChannelMixerFactory, MakesOnlyTheStandardKind)
{
    const auto mixer = media::CreateAudioStreamChannelMixer(media::ChannelMixerType::Standard);
    ASSERT_TRUE(mixer);
    // Casting to the mixer's own interface has to give the same object. The casts below check
    // which other interfaces it offers, and that it does not pass for a resampler.
    EXPECT_EQ(media::Cast<media::IAudioStreamChannelMixer>(mixer).get(), mixer.get());
    EXPECT_TRUE(media::Cast<media::IMediaConnPoint>(mixer));
    EXPECT_TRUE(media::Cast<media::IMediaProcessor>(mixer));
    EXPECT_FALSE(media::Cast<media::IAudioStreamResampler>(mixer));
    // Values other than Standard give a null pointer, including ones that name no kind at all.
    for (uint32_t other : {0u, 2u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(media::CreateAudioStreamChannelMixer(static_cast<media::ChannelMixerType>(other)));
    }
}
