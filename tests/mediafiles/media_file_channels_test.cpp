/*
 * Tests the audio and video channels of a media file, which act as the source at the start of a
 * processing chain and also own the end of that chain. Data goes from the queue or the file's read
 * hook into the channel and is then pulled through the chain elements, with chainEnd as the last
 * one. Some tests open a FakeMediaFile and let it build the chain, others make a channel without
 * an owner and set its fields by hand. As chain and channel can refer to each other, the tests
 * also check what clearing and destruction release.
 */
#include "mediafiles/media_file_channels.h"

#include "codecs/stream/audio_stream_decoder.h"
#include "mediafiles/audio_stream_channel_mixer.h"
#include "mediafiles/chain_buffers.h"
#include "mediafiles/fake_media_file.h"
#include "processors/audio_stream_resampler.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace mediafiles_test;
using media::AudioCodecType;
using media::AudioPosition;
using media::MediaStreamID;
using media::VideoPosition;
using Fake = FakeMediaFile;
using AudioChannel = media::_MediaFile_AudioChannel_Impl;
using VideoChannel = media::_MediaFile_VideoChannel_Impl;

// A chain element that hands on what it pulls and counts how often its state is cleared.
template <typename Interface> class Passing : public Interface
{
public:
    // The callback runs before the members are destroyed, so a test can look at the surroundings
    // at the very moment the element is released.
    ~Passing() override
    {
        if (onDestroy) {
            onDestroy();
        }
    }
    // Answers with an empty buffer when no source is connected.
    media::MediaBuffer GetMediaData() override
    {
        return source ? source->GetMediaData() : media::MediaBuffer();
    }
    AudioCodecType SuggestAudioFormat(AudioCodecType type, MediaStreamID) override { return type; }
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType type, MediaStreamID) override
    {
        return type;
    }
    media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter frames, MediaStreamID) override
    {
        return frames;
    }
    void Reset() override {}
    void ClearProcessingState() override { ++clears; }
    // Holds a shared reference to the source. An element that is reachable from a channel's
    // chainEnd and has that channel as source closes a reference cycle, which must be broken for
    // either to be freed.
    void ConnectMediaSource(std::shared_ptr<media::IMediaSource> s) override { source = std::move(s); }
    std::shared_ptr<media::IMediaSource> QueryMediaSource() const override { return source; }
    void SelectStreamToProcess(MediaStreamID, media::MediaType) override {}

    std::shared_ptr<media::IMediaSource> source;
    int clears = 0;
    std::function<void()> onDestroy;
};

using Element = Passing<media::IMediaProcessor>;

// Keeps the targets in the order they arrive. The counter type is a parameter because audio counts
// samples and video counts pictures.
template <typename Interface, typename Counter> struct RecordingPreroller : Passing<Interface>
{
    void ResetPreroll(Counter target) override { targets.push_back(target); }
    std::vector<Counter> targets;
};

// The preroller is recognised by identity and checked first; the other kinds by the interface they
// answer to. "converter" is what remains, so an unknown element would get that name too.
std::string KindOf(const AudioChannel& channel, const std::shared_ptr<media::IMediaSource>& element)
{
    // Both sides are compared as IMediaSource pointers, so that the addresses refer to the same
    // base part of the object.
    if (channel.preroller && element.get() == static_cast<media::IMediaSource*>(channel.preroller.get())) {
        return "preroller";
    }
    if (media::Cast<media::IAudioStreamDecoder>(element)) {
        return "decoder";
    }
    if (media::Cast<media::IAudioStreamResampler>(element)) {
        return "resampler";
    }
    if (media::Cast<media::IAudioStreamChannelMixer>(element)) {
        return "mixer";
    }
    return "converter";
}

// The elements from the channel to the chain end.
std::vector<std::string> Chain(const AudioChannel& channel)
{
    std::vector<std::string> kinds;
    std::shared_ptr<media::IMediaSource> element = channel.chainEnd;
    // Walks backwards from the consumer's end. It stops at the channel itself, which is the source
    // of the first element, or where no source is connected.
    while (element && element.get() != &channel) {
        // An element without the processor interface has no source to ask for, so the walk fails
        // the test and stops.
        auto processor = media::Cast<media::IMediaProcessor>(element);
        if (!processor) {
            ADD_FAILURE() << "the chain does not end at the channel";
            break;
        }
        // The walk runs against the flow of data, so each kind goes to the front: "resampler",
        // "preroller", "decoder" are met in that order and listed the other way round.
        kinds.insert(kinds.begin(), KindOf(channel, element));
        element = processor->QueryMediaSource();
    }
    return kinds;
}

struct MediaFileChannel : ::testing::Test
{
    // Shared with the file, so it stays valid whichever of the two is destroyed first.
    std::shared_ptr<FileCounters> counters = std::make_shared<FileCounters>();

    std::unique_ptr<Fake> Open(FakeStreams streams)
    {
        // The constructor takes a bare pointer, so release hands the memory file over. Its 100
        // bytes are only filler, as FakeMediaFile makes up its samples itself.
        auto f = std::make_unique<Fake>(
            std::make_unique<MemoryFile>(std::vector<uint8_t>(100), counters).release(), L"/a.fake",
            std::move(streams));
        f->Open();
        return f;
    }
};

TEST_F(MediaFileChannel, PutsThePrerollerRightAfterTheDecoderOrTheChannel)
{
    // Every source is 44100 Hz stereo, so the target decides the chain. A rate of 48000 needs the
    // resampler, one channel the mixer, and another sample type alone the converter. For
    // compressed audio the decoder comes before the preroller, and no converter is needed for
    // sixteen-bit output.
    const struct
    {
        const char* name;
        FakeStreams streams;
        std::shared_ptr<media::AudioFormat> target;
        std::vector<std::string> chain;
    } cases[] = {
        {"compressed, resampled",
         FakeStreams::Mp3(),
         AudioFormatOf(AudioCodecType::PCM64Float, 48000, 2),
         {"decoder", "preroller", "resampler"}},
        {"compressed, down-mixed",
         FakeStreams::Mp3(),
         AudioFormatOf(AudioCodecType::PCM32Float, 44100, 1),
         {"decoder", "preroller", "mixer"}},
        {"compressed",
         FakeStreams::Mp3(),
         AudioFormatOf(AudioCodecType::PCM16Fixed, 44100, 2),
         {"decoder", "preroller"}},
        {"pcm, resampled",
         FakeStreams::Pcm(),
         AudioFormatOf(AudioCodecType::PCM64Float, 48000, 2),
         {"preroller", "resampler"}},
        {"pcm, converted",
         FakeStreams::Pcm(),
         AudioFormatOf(AudioCodecType::PCM32Float, 44100, 2),
         {"preroller", "converter"}},
        {"pcm as stored",
         FakeStreams::Pcm(),
         AudioFormatOf(AudioCodecType::PCM16Fixed, 44100, 2),
         {"preroller"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case opens its own file, so no chain from an earlier case can remain.
        auto f = Open(c.streams);
        ASSERT_TRUE(f->SetupAudioStreaming(0, c.target, L"s"));
        EXPECT_EQ(Chain(*f->Audio(0)), c.chain);
    }
}

TEST(MediaFileChannelAlone, MakesNoPrerollerWithoutAValidOriginFormat)
{
    auto channel = std::make_shared<AudioChannel>(nullptr, 0);
    // The rate of 0 is what makes this format invalid. Using it for all three stages also means
    // that nothing has to be converted.
    const auto format = AudioFormatOf(AudioCodecType::PCM16Fixed, 0, 2);
    channel->originFormat = channel->sourceFormat = channel->streamFormat = format;
    channel->streamId.SetStreamId(L"s");
    ASSERT_TRUE(channel->SetupProcChain(channel));
    EXPECT_EQ(channel->preroller, nullptr);
    // With no element needed, the channel is its own chain end and so holds a shared reference to
    // itself. ClearStreaming has to drop it, or the channel would never be freed; the use count of
    // 1 shows that it did.
    EXPECT_EQ(channel->chainEnd, channel);
    channel->ClearStreaming();
    EXPECT_EQ(channel.use_count(), 1);
}

TEST(MediaFileChannelAlone, RefusesAChainWithoutFormatsOrIdAndKeepsTheOldEnd)
{
    auto channel = std::make_shared<AudioChannel>(nullptr, 0);
    const auto format = AudioFormatOf(AudioCodecType::PCM16Fixed, 44100, 2);
    // Stands for an existing chain. A refused setup must leave it in place and not a half-built
    // one.
    auto old = std::make_shared<Element>();
    channel->chainEnd = old;
    EXPECT_FALSE(channel->SetupProcChain(channel));
    // The formats are now there but the id is still missing, so the setup must be refused again.
    channel->originFormat = channel->sourceFormat = channel->streamFormat = format;
    EXPECT_FALSE(channel->SetupProcChain(channel));
    channel->streamId.SetStreamId(L"s");
    // With formats and id present, the compressed target is the one remaining reason to refuse.
    channel->streamFormat = AudioFormatOf(AudioCodecType::AAC, 44100, 2);
    EXPECT_FALSE(channel->SetupProcChain(channel));
    EXPECT_EQ(channel->chainEnd, old);
}

TEST_F(MediaFileChannel, HandsOutQueuedBuffersFirstInTheirOrder)
{
    auto f = Open(FakeStreams::Pcm());
    ASSERT_TRUE(f->SetupAudioStreaming(0, AudioFormatOf(AudioCodecType::PCM16Fixed, 44100, 2), L"s"));
    AudioChannel& channel = *f->Audio(0);
    auto first = Block(AudioCodecType::PCM16Fixed, 2, {0.1, 0.1}, 44100);
    auto second = Block(AudioCodecType::PCM16Fixed, 2, {0.2, 0.2}, 44100);
    channel.EnqueueAudioBuffer(first);
    // A null buffer is ignored, so the queue holds two entries and not three.
    channel.EnqueueAudioBuffer(nullptr);
    channel.EnqueueAudioBuffer(second);
    ASSERT_EQ(channel.bufferQueue.size(), 2u);
    // Opening and setup have recorded calls of their own. Clearing them leaves only what the pulls
    // below cause.
    f->calls.clear();
    for (const auto& expected : {first, second}) {
        const media::MediaBuffer b = channel.GetMediaData();
        EXPECT_EQ(b.audioBuffer, expected);
        EXPECT_EQ(b.streamId.GetStreamId(), L"s");
    }
    // As long as the queue has buffers, the file must not be read; the pull after them makes
    // exactly one read.
    EXPECT_TRUE(f->calls.empty());
    const media::MediaBuffer fromFile = channel.GetMediaData();
    EXPECT_EQ(f->calls, std::vector<std::string>{"TryReadFileAudioData 0"});
    ASSERT_NE(fromFile.audioBuffer, nullptr);
    // No block size was suggested, so the file's default applies. The stream has 88200 frames, so
    // the block is full.
    EXPECT_EQ(fromFile.audioBuffer->GetNumPcmSamples(), 4096);
}

TEST_F(MediaFileChannel, VideoChannelHandsOutQueuedPicturesFirst)
{
    auto f = Open(FakeStreams::Video25());
    ASSERT_TRUE(f->SetupVideoStreaming(0, VideoFormatOf(), L"v"));
    VideoChannel& channel = *f->Video(0);
    auto queued = media::VideoBuffer::Allocate(VideoFormatOf(), media::VideoBuffer::RasterWithData);
    // Position 7 marks the queued picture; the first one read from the file has position 0.
    queued->SetVideoPositionCounter(7);
    channel.EnqueueVideoBuffer(nullptr);
    channel.EnqueueVideoBuffer(queued);
    EXPECT_EQ(channel.GetMediaData().videoBuffer, queued);
    const media::MediaBuffer decoded = channel.ExecDecodingProc();
    ASSERT_NE(decoded.videoBuffer, nullptr);
    EXPECT_EQ(decoded.streamId.GetStreamId(), L"v");
    // The picture read from the file starts at 0 and lasts one frame, so the decoded data ends at
    // 1/25 second.
    EXPECT_EQ(channel.decodedEndPosition, VideoPosition(1, {1, 25}));
}

TEST(MediaFileChannelAlone, WithoutOwnerOrChainGivesEmptyBuffers)
{
    AudioChannel audio(nullptr, 3);
    audio.streamId.SetStreamId(L"s");
    // The buffer has no data but still names the stream, whereas ExecDecodingProc without a chain
    // gives a null buffer.
    const media::MediaBuffer b = audio.GetMediaData();
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_EQ(b.streamId.GetStreamId(), L"s");
    EXPECT_TRUE(audio.ExecDecodingProc().IsNull());
    VideoChannel video(nullptr, 0);
    EXPECT_TRUE(video.GetMediaData().IsEmpty());
    EXPECT_TRUE(video.ExecDecodingProc().IsNull());
}

TEST_F(MediaFileChannel, RecordsWhereTheDecodedDataEnds)
{
    // 5000 frames are more than one block of 4096 but less than two, so the second read is short
    // and ends at 4096 + 904 = 5000.
    auto f = Open(FakeStreams::Pcm(44100, 5000));
    ASSERT_TRUE(f->SetupAudioStreaming(0, AudioFormatOf(AudioCodecType::PCM16Fixed, 44100, 2), L"s"));
    AudioChannel& channel = *f->Audio(0);
    EXPECT_NE(channel.ExecDecodingProc().audioBuffer, nullptr);
    EXPECT_EQ(channel.decodedEndPosition, AudioPosition(4096, 44100));
    EXPECT_NE(channel.ExecDecodingProc().audioBuffer, nullptr);
    EXPECT_EQ(channel.decodedEndPosition, AudioPosition(5000, 44100));
    // The end of the data leaves the position as it was.
    EXPECT_EQ(channel.ExecDecodingProc().audioBuffer, nullptr);
    EXPECT_EQ(channel.decodedEndPosition, AudioPosition(5000, 44100));
}

TEST(MediaFileChannelAlone, AnswersTheStreamFormatAndItsOwnBlockSize)
{
    AudioChannel audio(nullptr, 0);
    EXPECT_EQ(audio.SuggestAudioFormat(AudioCodecType::PCM16Fixed, MediaStreamID(L"s")),
              AudioCodecType::Undefined);
    audio.streamFormat = AudioFormatOf(AudioCodecType::PCM32Float, 48000, 2);
    audio.streamId.SetStreamId(L"s");
    // Neither the requested type nor the stream id changes the answer: the channel reports the
    // format it was set up with.
    EXPECT_EQ(audio.SuggestAudioFormat(AudioCodecType::PCM16Fixed, MediaStreamID(L"other")),
              AudioCodecType::PCM32Float);
    EXPECT_EQ(audio.SuggestVideoFormat(media::VideoCodecType::YUV420P, MediaStreamID(L"s")),
              media::VideoCodecType::Undefined);
    // A size for the channel's own stream is accepted and stored. One for another stream gets 0
    // and must not replace the 512.
    EXPECT_EQ(audio.SuggestAudioBufferSampleSize(512, MediaStreamID(L"s")), 512);
    EXPECT_EQ(audio.SuggestAudioBufferSampleSize(256, MediaStreamID(L"other")), 0);
    EXPECT_EQ(audio.suggestedBufferSize, 512u);

    VideoChannel video(nullptr, 0);
    video.streamFormat = VideoFormatOf();
    video.streamId.SetStreamId(L"v");
    // The video channel answers even without a stream id, and has no audio type or block size to
    // offer.
    EXPECT_EQ(video.SuggestVideoFormat(media::VideoCodecType::Undefined, MediaStreamID()),
              media::VideoCodecType::YUV420P);
    EXPECT_EQ(video.SuggestAudioFormat(AudioCodecType::PCM16Fixed, MediaStreamID(L"v")),
              AudioCodecType::Undefined);
    EXPECT_EQ(video.SuggestAudioBufferSampleSize(512, MediaStreamID(L"v")), 0);
}

TEST(MediaFileChannelAlone, ResetClearsEveryProcessorAndTheQueue)
{
    auto channel = std::make_shared<AudioChannel>(nullptr, 0);
    auto near = std::make_shared<Element>();
    auto far = std::make_shared<Element>();
    // Builds the chain channel, near, far by hand. Resetting starts at chainEnd and has to follow
    // the sources to reach near as well.
    near->ConnectMediaSource(channel);
    far->ConnectMediaSource(near);
    channel->chainEnd = far;
    channel->EnqueueAudioBuffer(Block(AudioCodecType::PCM16Fixed, 1, {0.5}, 8000));
    channel->ResetProcChain();
    EXPECT_EQ(near->clears, 1);
    EXPECT_EQ(far->clears, 1);
    EXPECT_TRUE(channel->bufferQueue.empty());

    // Without a chain only the queue goes.
    channel->ClearStreaming();
    channel->EnqueueAudioBuffer(Block(AudioCodecType::PCM16Fixed, 1, {0.5}, 8000));
    channel->ResetProcChain();
    EXPECT_TRUE(channel->bufferQueue.empty());
    // The count stays at 1, because far can no longer be reached from the channel.
    EXPECT_EQ(far->clears, 1);
    near->ConnectMediaSource(nullptr);
}

TEST(MediaFileChannelAlone, ArmsThePrerollerAtTheSourceRate)
{
    AudioChannel audio(nullptr, 0);
    auto audioPreroller =
        std::make_shared<RecordingPreroller<media::IAudioPcmPrerollProcessor, media::SampleCounter>>();
    audio.preroller = audioPreroller;
    audio.StartPreroll(1.0);  // no source format: nothing to convert to
    audio.sourceFormat = AudioFormatOf(AudioCodecType::PCM16Fixed, 44100, 2);
    // The position is one second at 48000 Hz and must be converted to the source rate, giving
    // 44100. The call with 0.5 seconds gives 22050. The call made before the source format was set
    // leaves no entry.
    audio.StartPreroll(AudioPosition(48000, 48000));
    audio.StartPreroll(0.5);
    EXPECT_EQ(audioPreroller->targets, (std::vector<media::SampleCounter>{44100, 22050}));

    VideoChannel video(nullptr, 0);
    auto videoPreroller =
        std::make_shared<RecordingPreroller<media::IVideoPrerollProcessor, media::FrameCounter>>();
    video.preroller = videoPreroller;
    video.sourceFormat = VideoFormatOf();
    // Fifty frames of 1/50 second are one second, which is frame 25 at 25 pictures a second. The
    // next call, 2.01 seconds, works out at 50.25 and becomes frame 50.
    video.StartPreroll(VideoPosition(50, {1, 50}));
    video.StartPreroll(2.01);  // between two frames
    EXPECT_EQ(videoPreroller->targets, (std::vector<media::FrameCounter>{25, 50}));
}

TEST(MediaFileChannelAlone, ClearingKeepsTheQueueAndTheBlockSize)
{
    AudioChannel audio(nullptr, 0);
    // Fills what ClearAll has to empty, so that the checks below cannot pass on default values.
    audio.originFormat = audio.sourceFormat = audio.streamFormat =
        AudioFormatOf(AudioCodecType::PCM16Fixed, 44100, 2);
    audio.originDuration = audio.streamPosition = AudioPosition(10, 44100);
    audio.streamId.SetStreamId(L"s");
    audio.suggestedBufferSize = 100;
    audio.EnqueueAudioBuffer(Block(AudioCodecType::PCM16Fixed, 1, {0.5}, 8000));
    audio.ClearAll();
    EXPECT_EQ(audio.originFormat, nullptr);
    EXPECT_EQ(audio.sourceFormat, nullptr);
    EXPECT_EQ(audio.streamFormat, nullptr);
    EXPECT_FALSE(audio.originDuration.IsValid());
    EXPECT_FALSE(audio.streamPosition.IsValid());
    EXPECT_TRUE(audio.streamId.IsCleared());
    // The suggested size and the queued buffer survive, so a caller who wants an empty queue must
    // clear it separately, for instance with ResetProcChain.
    EXPECT_EQ(audio.suggestedBufferSize, 100u);
    EXPECT_EQ(audio.bufferQueue.size(), 1u);
}

TEST(MediaFileChannelAlone, DestructorForgetsOwnerAndIndexBeforeReleasingTheChain)
{
    // Serves only as a non-null owner; it has no file and is not opened.
    Fake owner(nullptr, L"/a.fake", FakeStreams());
    // The index starts at 0 and not at the expected value, so the test fails if a callback never
    // ran. The owner alone would not show that, as it starts as null.
    struct Seen
    {
        media::MediaFile* owner = nullptr;
        uint64_t index = 0;
    } audioSeen, videoSeen;
    {
        auto audio = std::make_unique<AudioChannel>(&owner, 2);
        auto end = std::make_shared<Element>();
        // Captures the bare channel pointer, as a shared one would keep the channel alive. The
        // callback reads the channel while its destructor is still running.
        end->onDestroy = [&audioSeen, channel = audio.get()] {
            audioSeen = {channel->owner, channel->streamIndex};
        };
        // The move leaves the channel with the only reference, so destroying the channel also
        // destroys the element and triggers the callback.
        audio->chainEnd = std::move(end);
        auto video = std::make_unique<VideoChannel>(&owner, 1);
        auto videoEnd = std::make_shared<Element>();
        videoEnd->onDestroy = [&videoSeen, channel = video.get()] {
            videoSeen = {channel->owner, channel->streamIndex};
        };
        video->chainEnd = std::move(videoEnd);
    }
    EXPECT_EQ(audioSeen.owner, nullptr);
    // Every bit set stands for no index. The channels were made with 2 and 1, so the value was
    // replaced before the chain was released.
    EXPECT_EQ(audioSeen.index, kAllOnes);
    EXPECT_EQ(videoSeen.owner, nullptr);
    EXPECT_EQ(videoSeen.index, kAllOnes);
}

}  // namespace
