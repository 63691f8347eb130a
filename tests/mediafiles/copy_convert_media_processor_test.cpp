/*
 * Tests the elements that sit between a media source and its consumer, mainly the copy-convert
 * processor. Most tests queue buffers in a QueueSource, pull them through the element with
 * GetMediaData and compare what comes out with what went in. The converter carries state from pull
 * to pull, namely the stream it adopted, its target sample type, its first output format and its
 * reusable buffers, so the order of pushes, pulls and queries within a test matters. Later tests
 * cover interface casts, sources that are disconnected while being pulled, and the transparent
 * processor, which must forward pulls and suggestions as they are.
 */
#include "mediafiles/audio_pcm_preroller.h"
#include "mediafiles/copy_convert_media_processor.h"
#include "mediafiles/transparent_media_processor.h"

#include "chain_buffers.h"

#include "dsp/convert/convert_samples.h"
#include "media/buffers/video_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

using namespace mediafiles_test;
using media::AudioCodecType;
using media::MediaBuffer;
using media::MediaStreamID;

namespace {

// Compares buffer pointers and not samples, so a copy with equal contents counts as different. The
// cleared flag of the stream id is compared on its own, so losing or gaining it is noticed too.
bool SameBuffer(const MediaBuffer& a, const MediaBuffer& b)
{
    return a.audioBuffer.get() == b.audioBuffer.get() && a.videoBuffer.get() == b.videoBuffer.get() &&
           a.streamId == b.streamId && a.streamId.IsCleared() == b.streamId.IsCleared();
}

// The function inside input captures the address of input, so the fixture must not copy or move
// it. Members die in reverse order, which lets the converter drop its source before the queue
// goes.
struct CopyConvertTest : ::testing::Test
{
    QueueSource input;
    std::shared_ptr<media::IMediaProcessor> converter = media::CreateCopyConvertMediaProcessor();
    MediaStreamID stream{L"main"};

    void SetUp() override { converter->ConnectMediaSource(input.source); }
};

}  // namespace

TEST_F(CopyConvertTest, ConvertsSixteenBitStereoToFloatAndAdoptsTheStream)
{
    // Every value is a whole multiple of 1/32768, so sixteen bits can hold it. The first is -1.0
    // and the second (7919 - 32768) / 32768, about -0.758, which spreads the samples over the
    // range.
    std::vector<double> values;
    for (int i = 0; i < 2 * 300; ++i) {
        values.push_back(((i * 7919) % 65536 - 32768) / 32768.0);
    }
    // Rate and position differ from the defaults of Audio, so the checks below show that they were
    // carried over from the input.
    const MediaBuffer in = Audio(stream, AudioCodecType::PCM16Fixed, 2, values, 44100, 123456);
    input.queue.push_back(in);

    const MediaBuffer out = converter->GetMediaData();
    ASSERT_TRUE(out.audioBuffer);
    EXPECT_EQ(out.audioBuffer->GetAudioCodecType(), AudioCodecType::PCM32Float);
    EXPECT_EQ(out.audioBuffer->GetNumChannels(), 2u);
    EXPECT_EQ(out.audioBuffer->GetSampleFrequency(), 44100u);
    EXPECT_EQ(out.audioBuffer->GetNumPcmSamples(), 300);
    EXPECT_EQ(out.audioBuffer->GetAudioPositionCounter(), 123456);
    EXPECT_EQ(out.streamId, stream);
    EXPECT_FALSE(out.videoBuffer);

    // The expected samples come from calling the conversion routine directly on the stored input:
    // 300 frames of 2 channels make 600 values. They are compared byte for byte, without
    // tolerance.
    std::vector<float> expected(600);
    dsp::CopyConvertSamples(expected.data(), reinterpret_cast<const short*>(in.audioBuffer->GetMemoryPtr()),
                            600);
    EXPECT_EQ(std::memcmp(out.audioBuffer->GetMemoryPtr(), expected.data(), 600 * sizeof(float)), 0);

    // The stream is now this element's: another one passes untouched, a query answers the target.
    EXPECT_EQ(converter->SuggestAudioFormat(AudioCodecType::Undefined, stream), AudioCodecType::PCM32Float);
    // This is sixteen-bit audio that would have been converted in the adopted stream, so only its
    // stream id can be the reason it passes.
    const MediaBuffer foreign = Audio(MediaStreamID(L"other"), AudioCodecType::PCM16Fixed, 2, {0.5, 0.5});
    input.queue.push_back(foreign);
    EXPECT_TRUE(SameBuffer(converter->GetMediaData(), foreign));
}

TEST_F(CopyConvertTest, PassesBuffersItDoesNotConvertUnchanged)
{
    // Selecting the stream beforehand matters: without it the converter would adopt the stream of
    // the first suitable buffer, here "other", and convert it.
    converter->SelectStreamToProcess(stream, media::MediaType::Audio);
    MediaBuffer videoOnly;
    videoOnly.videoBuffer = media::VideoBuffer::Allocate();
    videoOnly.streamId = stream;
    // The cases are a different stream, no stream id, the right stream without audio, and a wholly
    // empty buffer.
    const MediaBuffer cases[] = {
        Audio(MediaStreamID(L"other"), AudioCodecType::PCM16Fixed, 2, {0.25, -0.25}),
        Audio(MediaStreamID(), AudioCodecType::PCM16Fixed, 2, {0.25, -0.25}),
        videoOnly,
        MediaBuffer(),
    };
    for (const MediaBuffer& c : cases) {
        // One buffer is pushed and pulled at a time, so each result belongs to the case just
        // queued.
        input.queue.push_back(c);
        EXPECT_TRUE(SameBuffer(converter->GetMediaData(), c));
    }
}

TEST_F(CopyConvertTest, AnswersSuggestions)
{
    // A query adopts nothing: a later buffer of another stream is still taken.
    EXPECT_EQ(converter->SuggestAudioFormat(AudioCodecType::Undefined, stream), AudioCodecType::Undefined);
    // A compressed type is refused as a target, even though no stream has been adopted yet.
    EXPECT_EQ(converter->SuggestAudioFormat(AudioCodecType::MP3, stream), AudioCodecType::Undefined);
    EXPECT_EQ(converter->SuggestAudioFormat(AudioCodecType::PCM16Fixed, MediaStreamID()),
              AudioCodecType::Undefined);
    const MediaStreamID first(L"first");
    // Pulling this buffer is what ties the converter to "first". From then on queries for the
    // fixture's stream are answered with Undefined.
    input.queue.push_back(Audio(first, AudioCodecType::PCM16Fixed, 1, {0.5}));
    const MediaBuffer adopted = converter->GetMediaData();
    ASSERT_TRUE(adopted.audioBuffer);
    EXPECT_EQ(adopted.streamId, first);

    EXPECT_EQ(converter->SuggestAudioFormat(AudioCodecType::PCM16Fixed, stream), AudioCodecType::Undefined);
    // Undefined only asks for the current target, while a PCM type sets it. The sequence reads
    // float, sets sixteen-bit, then reads again to show that the change stayed.
    EXPECT_EQ(converter->SuggestAudioFormat(AudioCodecType::Undefined, first), AudioCodecType::PCM32Float);
    EXPECT_EQ(converter->SuggestAudioFormat(AudioCodecType::PCM16Fixed, first), AudioCodecType::PCM16Fixed);
    EXPECT_EQ(converter->SuggestAudioFormat(AudioCodecType::Undefined, first), AudioCodecType::PCM16Fixed);

    // The next buffer gets a new target format; the one handed out before keeps its own.
    input.queue.push_back(Audio(first, AudioCodecType::PCM32Float, 1, {0.25}, 22050));
    // Now the conversion runs the other way, from float to sixteen-bit. The value 0.25 is
    // 8192/32768, so it survives the round trip exactly.
    const MediaBuffer converted = converter->GetMediaData();
    ASSERT_TRUE(converted.audioBuffer);
    EXPECT_EQ(converted.audioBuffer->GetAudioCodecType(), AudioCodecType::PCM16Fixed);
    EXPECT_EQ(converted.audioBuffer->GetSampleFrequency(), 22050u);
    EXPECT_EQ(Values(*converted.audioBuffer), std::vector<double>{0.25});
    EXPECT_EQ(adopted.audioBuffer->GetAudioCodecType(), AudioCodecType::PCM32Float);
}

TEST_F(CopyConvertTest, KeepsTheFirstFormatAndSilencesBuffersThatDoNotFitIt)
{
    // The first buffer fixes the output at stereo, 44100 Hz. The second has four channels at 48000
    // Hz, the third another sample layout at 48000 Hz, so neither fits.
    input.queue.push_back(Audio(stream, AudioCodecType::PCM16Fixed, 2, {0.5, -0.5}, 44100));
    input.queue.push_back(
        Audio(stream, AudioCodecType::PCM32Float, 4, std::vector<double>(4 * 100, 0.75), 48000, 777));
    input.queue.push_back(Audio(stream, AudioCodecType::PCM16FixedP, 2, std::vector<double>(2 * 50, 0.75)));
    const MediaBuffer first = converter->GetMediaData();
    ASSERT_TRUE(first.audioBuffer);

    const MediaBuffer wider = converter->GetMediaData();
    ASSERT_TRUE(wider.audioBuffer);
    // The pointers are compared, so the format object itself must be shared and not just be equal.
    // Length and position still follow the input: 100 frames at 777.
    EXPECT_EQ(wider.audioBuffer->GetAudioFormatPtr(), first.audioBuffer->GetAudioFormatPtr());
    EXPECT_EQ(wider.audioBuffer->GetNumPcmSamples(), 100);
    EXPECT_EQ(wider.audioBuffer->GetAudioPositionCounter(), 777);
    // The input held 0.75 throughout, so zeros can only come from deliberate silence. Two channels
    // are expected, not the four of the input.
    EXPECT_EQ(Values(*wider.audioBuffer), std::vector<double>(2 * 100, 0.0));

    const MediaBuffer planar = converter->GetMediaData();
    ASSERT_TRUE(planar.audioBuffer);
    EXPECT_EQ(Values(*planar.audioBuffer), std::vector<double>(2 * 50, 0.0));
}

TEST_F(CopyConvertTest, WritesAgainOnlyIntoBuffersNobodyHolds)
{
    // Gives 64 stereo frames of one value, so a buffer that was overwritten later shows up at once
    // by its contents.
    const auto stereo = [](double v) { return std::vector<double>(2 * 64, v); };
    for (double v : {0.5, 0.25, -0.25}) {
        input.queue.push_back(Audio(stream, AudioCodecType::PCM16Fixed, 2, stereo(v)));
    }
    // Holding this handle across the next pulls must keep the converter from writing into its
    // memory.
    const MediaBuffer held = converter->GetMediaData();
    // Of the second buffer only a buffer sharing its memory is kept.
    MediaBuffer second = converter->GetMediaData();
    // Once second is dropped, only the shared memory is in use and no longer the buffer object
    // that was handed out. A check of that object's references alone would miss this and overwrite
    // the 0.25 samples.
    const media::AudioBufferPtr alias = media::AudioBuffer::Allocate(*second.audioBuffer);
    second = MediaBuffer();
    MediaBuffer third = converter->GetMediaData();
    ASSERT_TRUE(third.audioBuffer);
    EXPECT_EQ(Values(*held.audioBuffer), stereo(0.5));
    EXPECT_EQ(Values(*alias), stereo(0.25));
    EXPECT_EQ(Values(*third.audioBuffer), stereo(-0.25));

    // Dropped buffers are written again instead of new ones being made, also while the one handed out
    // last is still held (as the media file holds what it delivered last): two buffers take turns.
    const media::AudioBuffer* dropped = third.audioBuffer.get();
    third = MediaBuffer();
    std::set<const media::AudioBuffer*> written;
    // Keeps the last result alive during the next pull. With buffers X (the dropped one) and Y,
    // the four pulls write X, Y, X, Y, since the one in previous is not available.
    MediaBuffer previous;
    for (double v : {-0.5, 0.75, -0.75, 0.125}) {
        input.queue.push_back(Audio(stream, AudioCodecType::PCM16Fixed, 2, stereo(v)));
        const MediaBuffer next = converter->GetMediaData();
        ASSERT_TRUE(next.audioBuffer);
        EXPECT_EQ(Values(*next.audioBuffer), stereo(v));
        written.insert(next.audioBuffer.get());
        previous = next;
    }
    // The dropped buffer must be among those written, and four pulls may use no more than two
    // different ones.
    EXPECT_EQ(written.count(dropped), 1u);
    EXPECT_EQ(written.size(), 2u);
}

// The converter does not decode. Compressed input still yields an audio buffer in the float target
// format with the input's channel count, but with zero frames.
TEST_F(CopyConvertTest, CompressedAudioGivesAnEmptyBufferOfTheTargetFormat)
{
    MediaBuffer mp3;
    mp3.audioBuffer = media::AudioBuffer::Allocate(
        std::make_shared<const media::AudioFormat>(AudioCodecType::MP3, 44100, 2), 417ul);
    mp3.streamId = stream;
    input.queue.push_back(mp3);
    const MediaBuffer out = converter->GetMediaData();
    ASSERT_TRUE(out.audioBuffer);
    EXPECT_EQ(out.audioBuffer->GetAudioCodecType(), AudioCodecType::PCM32Float);
    EXPECT_EQ(out.audioBuffer->GetNumChannels(), 2u);
    EXPECT_EQ(out.audioBuffer->GetNumPcmSamples(), 0);
}

// When a buffer carries both kinds, only the audio is replaced by a new buffer; the picture keeps
// its pointer.
TEST_F(CopyConvertTest, HandsOnTheVideoBufferItself)
{
    MediaBuffer both = Audio(stream, AudioCodecType::PCM16Fixed, 1, {0.5});
    both.videoBuffer = media::VideoBuffer::Allocate();
    input.queue.push_back(both);
    const MediaBuffer out = converter->GetMediaData();
    EXPECT_EQ(out.videoBuffer.get(), both.videoBuffer.get());
    ASSERT_TRUE(out.audioBuffer);
    EXPECT_NE(out.audioBuffer.get(), both.audioBuffer.get());
}

TEST_F(CopyConvertTest, ResetDisconnectsAndRestoresFloat)
{
    // A PCM target with a stream id is accepted before any buffer was pulled. This moves the
    // target away from float, so that the reset has something to restore.
    EXPECT_EQ(converter->SuggestAudioFormat(AudioCodecType::PCM24Fixed, stream), AudioCodecType::PCM24Fixed);
    // The answer is 256 with a source connected and 0 after Reset, when there is none left to ask.
    EXPECT_EQ(converter->SuggestAudioBufferSampleSize(256, stream), 256);
    converter->Reset();
    EXPECT_FALSE(converter->QueryMediaSource());
    EXPECT_EQ(converter->SuggestAudioBufferSampleSize(256, stream), 0);
    // A buffer is waiting, so an empty result together with zero pulls proves that the source was
    // not asked.
    input.queue.push_back(Audio(stream, AudioCodecType::PCM16Fixed, 1, {0.5}));
    EXPECT_TRUE(converter->GetMediaData().IsNull());
    EXPECT_EQ(input.source->pulls, 0);

    converter->ConnectMediaSource(input.source);
    // The buffer queued before is still there. It comes out as float and not as the 24-bit type
    // chosen earlier.
    const MediaBuffer out = converter->GetMediaData();
    ASSERT_TRUE(out.audioBuffer);
    EXPECT_EQ(out.audioBuffer->GetAudioCodecType(), AudioCodecType::PCM32Float);
}

TEST(ChainElementCasts, ProcessorsAnswerOnlyTheProcessorInterfaces)
{
    for (const auto& element :
         {media::CreateCopyConvertMediaProcessor(), media::CreateTransparentMediaProcessor()}) {
        ASSERT_TRUE(element);
        // The cast must lead back to the same object, hence the pointer comparison. The mixer and
        // resampler casts must fail, because other code tells chain elements apart that way.
        EXPECT_EQ(media::Cast<media::IMediaSource>(element).get(), element.get());
        EXPECT_TRUE(media::Cast<media::IMediaConnPoint>(element));
        EXPECT_EQ(media::Cast<media::IMediaProcessor>(element).get(), element.get());
        EXPECT_FALSE(media::Cast<media::IAudioStreamChannelMixer>(element));
        EXPECT_FALSE(media::Cast<media::IAudioStreamResampler>(element));
    }
}

// A source that, while it is pulled, reconnects the element to a second source and then disconnects it: both
// stay alive until the pull has returned, and go once it has (the element held the only references).
TEST(ChainElementPull, KeepsSourcesLetGoDuringThePullUntilItEnds)
{
    const std::vector<std::shared_ptr<media::IMediaProcessor>> elements = {
        media::CreateCopyConvertMediaProcessor(), media::CreateAudioPcmPrerollProcessor()};
    for (const auto& element : elements) {
        // Weak pointers watch the two sources without keeping them alive, so the element's own
        // references decide when they go.
        std::weak_ptr<FunctionSource> first;
        std::weak_ptr<FunctionSource> second;
        bool aliveDuringPull = false;
        auto pulled = std::make_shared<FunctionSource>([&] {
            // Runs inside the element's GetMediaData. Connecting the second source takes away the
            // member reference to the first, whose function is still executing.
            element->ConnectMediaSource(std::make_shared<FunctionSource>([] { return MediaBuffer(); }));
            second = std::dynamic_pointer_cast<FunctionSource>(element->QueryMediaSource());
            element->ConnectMediaSource(nullptr);
            // Has to be read here, before the pull returns, because both sources are expected to
            // be gone afterwards.
            aliveDuringPull = !first.expired() && !second.expired();
            return MediaBuffer();
        });
        // The weak pointer is set before the move, and the move leaves the element with the sole
        // reference. A reference left in the test would make the expiry checks fail.
        first = pulled;
        element->ConnectMediaSource(std::move(pulled));
        EXPECT_TRUE(element->GetMediaData().IsEmpty());
        EXPECT_TRUE(aliveDuringPull);
        EXPECT_TRUE(first.expired());
        EXPECT_TRUE(second.expired());
        // The disconnect made during the pull must last; the element may not put the old source
        // back when the pull ends.
        EXPECT_FALSE(element->QueryMediaSource());
    }
}

namespace {

// Answers every suggestion with its own value and records what it was asked.
class AnsweringSource : public FunctionSource
{
public:
    AnsweringSource() : FunctionSource([] { return MediaBuffer(); }) {}

    AudioCodecType SuggestAudioFormat(AudioCodecType type, MediaStreamID stream) override
    {
        asked = stream;
        suggestedType = type;
        // Differs from the types the test passes in, so this answer can only have come from the
        // source and not from an element echoing the request.
        return AudioCodecType::PCM64Float;
    }
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType type, MediaStreamID stream) override
    {
        asked = stream;
        videoType = type;
        return media::VideoCodecType::BGR24;
    }
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID stream) override
    {
        asked = stream;
        // One more than asked, so a forwarded answer can be told from an echoed one: 100 gives
        // 101.
        return frames + 1;
    }

    MediaStreamID asked;
    media::VideoCodecType videoType = media::VideoCodecType::Undefined;
};

}  // namespace

TEST(TransparentProcessor, ForwardsEveryPullUnchanged)
{
    auto element = media::CreateTransparentMediaProcessor();
    EXPECT_TRUE(element->GetMediaData().IsNull());

    QueueSource input;
    const MediaBuffer audio = Audio(MediaStreamID(L"t"), AudioCodecType::PCM16Fixed, 1, {0.5});
    // Shares the audio buffer with the first one and differs only in its cleared id, which must
    // come through as cleared.
    MediaBuffer clearedId = audio;
    clearedId.streamId.ClearStreamId();
    input.queue = {audio, MediaBuffer(), clearedId};
    // Selects a stream that none of the queued buffers belongs to. The element must forward them
    // regardless.
    element->SelectStreamToProcess(MediaStreamID(L"x"), media::MediaType::Audio);
    element->ConnectMediaSource(input.source);
    EXPECT_EQ(element->QueryMediaSource(), input.source);
    EXPECT_TRUE(SameBuffer(element->GetMediaData(), audio));
    EXPECT_TRUE(element->GetMediaData().IsNull());
    EXPECT_TRUE(SameBuffer(element->GetMediaData(), clearedId));
    // Three results took exactly three pulls, so an empty buffer is handed on and not skipped.
    // After Reset the count must stay at three.
    EXPECT_EQ(input.source->pulls, 3);

    element->Reset();
    EXPECT_FALSE(element->QueryMediaSource());
    EXPECT_TRUE(element->GetMediaData().IsNull());
    EXPECT_EQ(input.source->pulls, 3);
}

TEST(TransparentProcessor, ForwardsTheSuggestions)
{
    auto element = media::CreateTransparentMediaProcessor();
    const MediaStreamID stream(L"t");
    // Without a source there is nobody to forward to, so the answers are Undefined and 0.
    EXPECT_EQ(element->SuggestAudioFormat(AudioCodecType::PCM16Fixed, stream), AudioCodecType::Undefined);
    EXPECT_EQ(element->SuggestVideoFormat(media::VideoCodecType::BGR24, stream),
              media::VideoCodecType::Undefined);
    EXPECT_EQ(element->SuggestAudioBufferSampleSize(100, stream), 0);

    auto source = std::make_shared<AnsweringSource>();
    element->ConnectMediaSource(source);
    EXPECT_EQ(element->SuggestAudioFormat(AudioCodecType::PCM16FixedP, stream), AudioCodecType::PCM64Float);
    EXPECT_EQ(source->suggestedType, AudioCodecType::PCM16FixedP);
    EXPECT_EQ(source->asked, stream);
    EXPECT_EQ(element->SuggestVideoFormat(media::VideoCodecType::Undefined, MediaStreamID(L"v")),
              media::VideoCodecType::BGR24);
    EXPECT_EQ(source->asked, MediaStreamID(L"v"));
    EXPECT_EQ(element->SuggestAudioBufferSampleSize(100, stream), 101);
}
