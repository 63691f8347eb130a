/*
 * Checks how media elements and parameter records reveal which interfaces they implement, and how
 * a processor pulls from its source. Each type overrides the conversion operators it supports, and
 * the others answer null. The shared-pointer cast builds on this and shares ownership only when
 * the interface is there. Two small classes then form a chain: the processor forwards calls to the
 * connected source and falls back to empty answers without one.
 */
#include "media/elements/media_iface.h"

#include "media/buffers/media_buffer.h"
#include "media/elements/media_stream_id.h"
#include "media/formats/video_codec_type.h"

#include <gtest/gtest.h>

namespace {

// Parameter records as the test-signal sources define them: each answers its own cast and its bases'.
struct GeneratorInfo : media::BaseParamStruct
{
    operator media::AudioStreamGeneratorInfo*() override
    {
        // Only the pointer's type changes here; the tests compare the result with null and do not
        // read through it.
        return reinterpret_cast<media::AudioStreamGeneratorInfo*>(this);
    }
};

// Inherits the generator answer and adds its own, so a tone record answers both casts.
struct ToneInfo : GeneratorInfo
{
    operator media::SinusToneAudioGeneratorInfo*() override
    {
        return reinterpret_cast<media::SinusToneAudioGeneratorInfo*>(this);
    }
};

// Overrides no conversion, so the source and processor casts on it come back null.
class PlainElement : public media::IMediaIfaceBase
{};

}  // namespace

TEST(MediaIface, ParameterRecordsAnswerOnlyTheirOwnCasts)
{
    ToneInfo tone;
    // The casts go through the base reference, so virtual dispatch on the real object decides the
    // answer, not the static type.
    media::BaseParamStruct& base = tone;
    EXPECT_NE(static_cast<media::AudioStreamGeneratorInfo*>(base), nullptr);
    EXPECT_NE(static_cast<media::SinusToneAudioGeneratorInfo*>(base), nullptr);
    EXPECT_EQ(static_cast<media::VideoStreamGeneratorInfo*>(base), nullptr);
    GeneratorInfo generator;
    EXPECT_EQ(
        static_cast<media::SinusToneAudioGeneratorInfo*>(static_cast<media::BaseParamStruct&>(generator)),
        nullptr);
}

TEST(MediaIface, CastOfAMissingInterfaceIsEmptyAndTakesNoOwnership)
{
    auto element = std::make_shared<PlainElement>();
    EXPECT_EQ(media::Cast<media::IMediaSource>(element), nullptr);
    EXPECT_EQ(media::Cast<media::IMediaProcessor>(element), nullptr);
    // A failed cast must not leave a reference behind, or the element would outlive its owners.
    EXPECT_EQ(element.use_count(), 1);
    // An empty pointer is accepted and gives an empty one, so callers can chain casts without a
    // check between them.
    EXPECT_EQ(media::Cast<media::IMediaProcessor>(std::shared_ptr<media::IMediaSource>()), nullptr);
}

namespace {

// A source of units that each carry the stream id it was set up with.
class StreamSource : public media::IMediaSource
{
public:
    explicit StreamSource(const wchar_t* id) : _id(std::wstring_view(id)) {}

    media::MediaBuffer GetMediaData() override
    {
        // The unit carries an id but no buffers, so it counts as empty even though its stream is
        // known.
        media::MediaBuffer unit;
        unit.streamId = _id;
        return unit;
    }
    media::AudioCodecType SuggestAudioFormat(media::AudioCodecType type, media::MediaStreamID) override
    {
        // Undefined asks for the source's own choice and gets PCM16Fixed; a request for another
        // type, such as OPUS, is answered with Undefined to refuse it.
        return type == media::AudioCodecType::Undefined || type == media::AudioCodecType::PCM16Fixed
                   ? media::AudioCodecType::PCM16Fixed
                   : media::AudioCodecType::Undefined;
    }
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType, media::MediaStreamID) override
    {
        return media::VideoCodecType{};
    }
    media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter frames,
                                                      media::MediaStreamID) override
    {
        return frames;
    }

private:
    media::MediaStreamID _id;
};

// Passes its source's units on, answering for itself only what it changes.
class PassThrough : public media::IMediaProcessor
{
public:
    media::MediaBuffer GetMediaData() override
    {
        // Without a source the result is a default unit, which reports IsNull.
        return _source ? _source->GetMediaData() : media::MediaBuffer();
    }
    media::AudioCodecType SuggestAudioFormat(media::AudioCodecType type, media::MediaStreamID id) override
    {
        return _source ? _source->SuggestAudioFormat(type, id) : media::AudioCodecType::Undefined;
    }
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType type, media::MediaStreamID id) override
    {
        return _source ? _source->SuggestVideoFormat(type, id) : media::VideoCodecType{};
    }
    media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter frames,
                                                      media::MediaStreamID id) override
    {
        return _source ? _source->SuggestAudioBufferSampleSize(frames, id) : 0;
    }
    // Drops the reference to the source but leaves the selected stream as it was.
    void Reset() override { _source.reset(); }
    void ClearProcessingState() override {}
    void ConnectMediaSource(std::shared_ptr<media::IMediaSource> source) override
    {
        _source = std::move(source);
    }
    std::shared_ptr<media::IMediaSource> QueryMediaSource() const override { return _source; }
    // Clones the id because a plain copy shares its descriptor, and a later in-place rename by the
    // caller would change the selection too.
    void SelectStreamToProcess(media::MediaStreamID id, media::MediaType) override { _stream = id.Clone(); }

private:
    std::shared_ptr<media::IMediaSource> _source;
    media::MediaStreamID _stream;
};

}  // namespace

TEST(MediaIface, ProcessorAnswersEveryOneOfItsInterfacesWithTheSameObject)
{
    auto processor = std::make_shared<PassThrough>();
    media::IMediaSource& asSource = *processor;
    media::IMediaConnPoint& asConnPoint = *processor;
    // This conversion compiles only if the processor holds a single IMediaIfaceBase, shared by its
    // source and connection-point sides.
    media::IMediaIfaceBase& asBase = *processor;
    // Whichever interface the object is reached through, the operators must lead back to the same
    // addresses.
    for (media::IMediaIfaceBase* view : {static_cast<media::IMediaIfaceBase*>(&asSource),
                                         static_cast<media::IMediaIfaceBase*>(&asConnPoint), &asBase}) {
        EXPECT_EQ(view->operator media::IMediaProcessor*(), processor.get());
        EXPECT_EQ(view->operator media::IMediaSource*(), &asSource);
        EXPECT_EQ(view->operator media::IMediaConnPoint*(), &asConnPoint);
        EXPECT_EQ(view->operator media::IGainAdjuster*(), nullptr);
    }

    std::shared_ptr<media::IMediaSource> source = processor;
    auto back = media::Cast<media::IMediaProcessor>(source);
    EXPECT_EQ(back.get(), processor.get());
    // The owners are processor, source and back: the successful cast shares ownership with the
    // original pointer.
    EXPECT_EQ(processor.use_count(), 3);
    EXPECT_EQ(media::Cast<media::IMediaConnPoint>(back).get(), &asConnPoint);

    auto plain = std::make_shared<StreamSource>(L"a");
    EXPECT_EQ(media::Cast<media::IMediaProcessor>(std::shared_ptr<media::IMediaSource>(plain)), nullptr);
    // The temporary pointer made for the cast is gone by now, and the failed cast kept nothing.
    EXPECT_EQ(plain.use_count(), 1);
}

TEST(MediaIface, ProcessorPullsFromItsConnectedSource)
{
    auto processor = std::make_shared<PassThrough>();
    EXPECT_TRUE(processor->GetMediaData().IsNull());
    auto source = std::make_shared<StreamSource>(L"mic-1");
    processor->ConnectMediaSource(source);
    EXPECT_EQ(processor->QueryMediaSource(), source);
    EXPECT_EQ(processor->SuggestAudioFormat(media::AudioCodecType::Undefined, {}),
              media::AudioCodecType::PCM16Fixed);
    EXPECT_EQ(processor->SuggestAudioFormat(media::AudioCodecType::OPUS, {}),
              media::AudioCodecType::Undefined);
    EXPECT_EQ(processor->SuggestAudioBufferSampleSize(480, {}), 480);

    const media::MediaBuffer unit = processor->GetMediaData();
    // The unit has no audio or video, yet its stream id passes through the processor unchanged.
    EXPECT_TRUE(unit.IsEmpty());
    EXPECT_EQ(unit.streamId.GetStreamId(), L"mic-1");
    processor->Reset();
    EXPECT_EQ(processor->QueryMediaSource(), nullptr);
}
