/*
 * Checks the audio and the video preroll processor, which pull from a connected source and discard
 * what lies before a target position on one selected stream. Both fixtures connect a preroller to
 * a queue and select kStream; a test then fills the queue, sets the target with ResetPreroll and
 * pulls with GetMediaData. PCM audio is cut at the exact sample, while compressed audio and video
 * frames are dropped or kept whole. The source's pull count shows how many buffers were consumed
 * to reach a result.
 */
#include "mediafiles/audio_pcm_preroller.h"
#include "mediafiles/chain_buffers.h"
#include "mediafiles/video_preroller.h"

#include "media/buffers/video_buffer.h"
#include "media/formats/video_format.h"

#include <gtest/gtest.h>

namespace {

using namespace mediafiles_test;
using media::MediaStreamID;

// Stands for a stream the fixtures leave unselected, so its buffers must pass whatever their
// position.
const MediaStreamID kOther(L"b");

// A PCM buffer of frames frames at position, sample i holding the value position + i (scaled to fit).
media::MediaBuffer Ramp(const MediaStreamID& stream, SampleCounter position, SampleCounter frames)
{
    std::vector<double> values(static_cast<size_t>(frames));
    for (SampleCounter i = 0; i < frames; ++i) {
        // Dividing by a power of two keeps these small integers exact in 32-bit float, so a sample
        // can be compared exactly and tells which position it came from.
        values[static_cast<size_t>(i)] = static_cast<double>(position + i) / 65536.0;
    }
    return Audio(stream, AudioCodecType::PCM32Float, 1, values, 44100, position);
}

// The 100 bytes are left unfilled, as the test reads back only the position and the data size.
media::MediaBuffer CompressedAt(const MediaStreamID& stream, SampleCounter position)
{
    media::MediaBuffer b;
    b.audioBuffer = media::AudioBuffer::Allocate(Format(AudioCodecType::MP3, 2, 44100), 100ul);
    b.audioBuffer->SetAudioPositionCounter(position);
    b.streamId = stream;
    return b;
}

// The position counts frames here, not samples as in the audio helpers, and the picture content is
// left unset.
media::MediaBuffer Frame(const MediaStreamID& stream, media::FrameCounter position)
{
    auto format = std::make_shared<media::VideoFormat>();
    format->Setup(media::VideoCodecType::YUV420P, {1, 25}, 16, 16, media::ColorSpace::BT_601);
    media::MediaBuffer b;
    b.videoBuffer = media::VideoBuffer::Allocate(format, media::VideoBuffer::RasterWithData);
    b.videoBuffer->SetVideoPositionCounter(position);
    b.streamId = stream;
    return b;
}

struct AudioPreroll : ::testing::Test
{
    QueueSource queue;
    std::shared_ptr<media::IAudioPcmPrerollProcessor> preroller = media::CreateAudioPcmPrerollProcessor();

    // No target is set yet. Tests call ResetPreroll after this, because connecting a source
    // forgets an earlier target.
    void SetUp() override
    {
        preroller->ConnectMediaSource(queue.source);
        preroller->SelectStreamToProcess(kStream, media::MediaType::Audio);
    }
};

TEST_F(AudioPreroll, DropsWholeBuffersAndCutsTheOneHoldingTheTarget)
{
    // The buffers cover samples 0-440, 441-881, 882-1322 and 1323-1763. Target 1000 lies 118
    // samples into the third, so 441 - 118 = 323 samples remain of it.
    for (SampleCounter p : {0, 441, 882, 1323}) {
        queue.queue.push_back(Ramp(kStream, p, 441));
    }
    preroller->ResetPreroll(1000);
    const media::MediaBuffer first = preroller->GetMediaData();
    ASSERT_TRUE(first.audioBuffer);
    EXPECT_EQ(first.audioBuffer->GetAudioPositionCounter(), 1000);
    EXPECT_EQ(first.audioBuffer->GetNumPcmSamples(), 323);
    EXPECT_DOUBLE_EQ(Values(*first.audioBuffer)[0], 1000 / 65536.0);
    // Two dropped buffers and the cut one make three pulls; the fourth buffer is not read ahead.
    EXPECT_EQ(queue.source->pulls, 3);
    // The target stays: the next buffer lies after it and passes whole.
    const media::MediaBuffer second = preroller->GetMediaData();
    EXPECT_EQ(second.audioBuffer->GetAudioPositionCounter(), 1323);
    EXPECT_EQ(second.audioBuffer->GetNumPcmSamples(), 441);
}

// A buffer's end is exclusive: 559 + 441 = 1000, so its last sample is 999 and nothing of it
// belongs to the output.
TEST_F(AudioPreroll, BufferBoundariesAtTheTarget)
{
    // Ends exactly at the target: dropped. Starts exactly there: passes unchanged.
    queue.queue.push_back(Ramp(kStream, 559, 441));
    queue.queue.push_back(Ramp(kStream, 1000, 441));
    preroller->ResetPreroll(1000);
    const media::MediaBuffer out = preroller->GetMediaData();
    EXPECT_EQ(out.audioBuffer->GetAudioPositionCounter(), 1000);
    EXPECT_EQ(out.audioBuffer->GetNumPcmSamples(), 441);
    EXPECT_EQ(queue.source->pulls, 2);
}

// Compressed data cannot be cut at a sample, so the start position decides: the buffer at 999 goes
// entirely, and the one at 1000 keeps all its 100 bytes.
TEST_F(AudioPreroll, CompressedBuffersAreKeptOrDroppedWhole)
{
    queue.queue.push_back(CompressedAt(kStream, 999));
    queue.queue.push_back(CompressedAt(kStream, 1000));
    preroller->ResetPreroll(1000);
    const media::MediaBuffer out = preroller->GetMediaData();
    EXPECT_EQ(out.audioBuffer->GetAudioPositionCounter(), 1000);
    EXPECT_EQ(out.audioBuffer->GetDataSize(), 100u);
    EXPECT_EQ(queue.source->pulls, 2);
}

// All three buffers start at 0, well before the target, so each would be dropped if it were taken
// for audio of kStream.
TEST_F(AudioPreroll, PassesWhatIsNotItsOwnStream)
{
    media::MediaBuffer cleared = Ramp(kStream, 0, 441);
    // Same samples, but without a stream id the buffer does not count as kStream.
    cleared.streamId = MediaStreamID();
    queue.queue.push_back(Ramp(kOther, 0, 441));
    queue.queue.push_back(cleared);
    // The id matches here and only the media type differs, which is enough to let it through.
    queue.queue.push_back(Frame(kStream, 0));
    preroller->ResetPreroll(1000);
    const media::MediaBuffer foreign = preroller->GetMediaData();
    EXPECT_EQ(foreign.streamId, kOther);
    EXPECT_EQ(foreign.audioBuffer->GetNumPcmSamples(), 441);
    const media::MediaBuffer unnamed = preroller->GetMediaData();
    EXPECT_TRUE(unnamed.streamId.IsCleared());
    EXPECT_EQ(unnamed.audioBuffer->GetNumPcmSamples(), 441);
    EXPECT_TRUE(preroller->GetMediaData().videoBuffer);
    EXPECT_EQ(queue.source->pulls, 3);
    // End of data passes through and ends the drop loop.
    EXPECT_TRUE(preroller->GetMediaData().IsEmpty());
}

TEST_F(AudioPreroll, ClearingOrReconnectingForgetsTheTarget)
{
    preroller->ResetPreroll(1000);
    preroller->ClearProcessingState();
    queue.queue.push_back(Ramp(kStream, 0, 441));
    // Position 0 comes out although 1000 was the target, so clearing removed it.
    EXPECT_EQ(preroller->GetMediaData().audioBuffer->GetAudioPositionCounter(), 0);

    preroller->ResetPreroll(1000);
    // Connecting the same source again is enough to forget the target, and the buffer arrives
    // uncut.
    preroller->ConnectMediaSource(queue.source);
    queue.queue.push_back(Ramp(kStream, 0, 441));
    EXPECT_EQ(preroller->GetMediaData().audioBuffer->GetNumPcmSamples(), 441);
    EXPECT_EQ(preroller->QueryMediaSource(), queue.source);
}

TEST_F(AudioPreroll, SelectsOnlyAudioStreamsAndAdoptsTheFirstWhenNoneIsSelected)
{
    // A video selection is ignored by the audio preroller, so the choice made in SetUp holds.
    preroller->SelectStreamToProcess(kOther, media::MediaType::Video);
    queue.queue.push_back(Ramp(kOther, 0, 441));
    queue.queue.push_back(Ramp(kStream, 0, 441));
    queue.queue.push_back(Ramp(kStream, 441, 441));
    preroller->ResetPreroll(441);
    // kStream stays selected: the kOther buffer passes, the first kStream buffer is dropped.
    EXPECT_EQ(preroller->GetMediaData().streamId, kOther);
    EXPECT_EQ(preroller->GetMediaData().audioBuffer->GetAudioPositionCounter(), 441);

    // No stream is selected on this one, so the first audio buffer it sees settles the choice.
    auto fresh = media::CreateAudioPcmPrerollProcessor();
    QueueSource other;
    fresh->ConnectMediaSource(other.source);
    fresh->ResetPreroll(441);
    // This buffer starts at the target, so it passes and also makes kOther the processed stream.
    other.queue.push_back(Ramp(kOther, 441, 441));
    other.queue.push_back(Ramp(kStream, 0, 441));
    other.queue.push_back(Ramp(kOther, 0, 441));
    EXPECT_EQ(fresh->GetMediaData().streamId, kOther);
    EXPECT_EQ(fresh->GetMediaData().streamId, kStream);  // a foreign stream now
    EXPECT_TRUE(fresh->GetMediaData().IsEmpty());        // kOther at 0 dropped, then end of data
}

TEST(AudioPrerollCasts, AnswersOnlyTheProcessorInterfaces)
{
    auto preroller = media::CreateAudioPcmPrerollProcessor();
    EXPECT_TRUE(media::Cast<media::IMediaSource>(preroller));
    EXPECT_TRUE(media::Cast<media::IMediaConnPoint>(preroller));
    EXPECT_TRUE(media::Cast<media::IMediaProcessor>(preroller));
    EXPECT_FALSE(media::Cast<media::IAudioPrerollProcessor>(preroller));
    EXPECT_FALSE(media::Cast<media::IVideoPrerollProcessor>(preroller));
    // With no source connected, a pull gives a null buffer and the suggestions below give
    // Undefined and 0.
    EXPECT_TRUE(preroller->GetMediaData().IsNull());
    EXPECT_EQ(preroller->SuggestAudioFormat(AudioCodecType::PCM16Fixed, kStream), AudioCodecType::Undefined);
    EXPECT_EQ(preroller->SuggestAudioBufferSampleSize(441, kStream), 0);
}

struct VideoPreroll : ::testing::Test
{
    QueueSource queue;
    std::shared_ptr<media::IVideoPrerollProcessor> preroller = media::CreateVideoPrerollProcessor();

    void SetUp() override
    {
        preroller->ConnectMediaSource(queue.source);
        preroller->SelectStreamToProcess(kStream, media::MediaType::Video);
    }
};

// Frame 10 equals the target and passes. The first call takes three pulls (8, 9, 10), the second
// takes one.
TEST_F(VideoPreroll, DropsWholeFramesBeforeTheTarget)
{
    for (media::FrameCounter p : {8, 9, 10, 11}) {
        queue.queue.push_back(Frame(kStream, p));
    }
    preroller->ResetPreroll(10);
    EXPECT_EQ(preroller->GetMediaData().videoBuffer->GetVideoPositionCounter(), 10);
    EXPECT_EQ(preroller->GetMediaData().videoBuffer->GetVideoPositionCounter(), 11);
    EXPECT_EQ(queue.source->pulls, 4);
}

TEST_F(VideoPreroll, PassesAudioForeignStreamsAndFramesAfterClearing)
{
    // Ignored, as audio cannot be selected here. Had it taken effect, the kOther frame at 0 would
    // be dropped as lying before 10.
    preroller->SelectStreamToProcess(kOther, media::MediaType::Audio);
    queue.queue.push_back(Ramp(kStream, 0, 441));
    queue.queue.push_back(Frame(kOther, 0));
    preroller->ResetPreroll(10);
    EXPECT_TRUE(preroller->GetMediaData().audioBuffer);
    EXPECT_EQ(preroller->GetMediaData().streamId, kOther);

    preroller->ClearProcessingState();
    // Frame 3 lies before the old target of 10 and passes only because the state was cleared.
    queue.queue.push_back(Frame(kStream, 3));
    EXPECT_EQ(preroller->GetMediaData().videoBuffer->GetVideoPositionCounter(), 3);
}

TEST_F(VideoPreroll, ForwardsSuggestionsAndAnswersItsInterface)
{
    EXPECT_EQ(preroller->SuggestAudioFormat(AudioCodecType::PCM16Fixed, kStream), AudioCodecType::PCM16Fixed);
    EXPECT_EQ(preroller->SuggestAudioBufferSampleSize(0, kStream), 480);
    EXPECT_TRUE(media::Cast<media::IVideoPrerollProcessor>(preroller));
    // Reset also drops the connection, so the suggestions that were forwarded to the source now
    // fall back to Undefined and 0.
    preroller->Reset();
    EXPECT_FALSE(preroller->QueryMediaSource());
    EXPECT_EQ(preroller->SuggestAudioFormat(AudioCodecType::PCM16Fixed, kStream), AudioCodecType::Undefined);
    EXPECT_EQ(preroller->SuggestAudioBufferSampleSize(0, kStream), 0);
    EXPECT_TRUE(preroller->GetMediaData().IsNull());
}

}  // namespace
