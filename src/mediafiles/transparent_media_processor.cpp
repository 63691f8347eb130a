/*
 * Implements a chain element whose whole state is a shared pointer to its source.
 * ConnectMediaSource sets the pointer, and pulls and suggestions are delegated through it. Without
 * a source, a pull returns a default-constructed buffer. As no data is kept between pulls,
 * clearing the processing state and selecting a stream do nothing.
 */
#include "mediafiles/transparent_media_processor.h"

#include "common/fs/file_system.h"
#include "media/buffers/media_buffer.h"
#include "media/elements/media_stream_id.h"
#include "media/elements/pass_through.h"
#include "media/formats/video_codec_type.h"
#include "media/library_init.h"

namespace media {

static fs::FsPointer transparentMediaProcessorFs;

class TransparentMediaProcessor final : public IMediaProcessor
{
public:
    MediaBuffer GetMediaData() override
    {
        // Held for the pull: the source may disconnect this element meanwhile.
        const std::shared_ptr<IMediaSource> source = _source;
        return source ? source->GetMediaData() : MediaBuffer();
    }
    AudioCodecType SuggestAudioFormat(AudioCodecType type, MediaStreamID stream) override
    {
        // The helper gets a raw pointer, which is null while no source is connected.
        return passthrough::SuggestAudioFormat(_source.get(), type, std::move(stream));
    }
    VideoCodecType SuggestVideoFormat(VideoCodecType type, MediaStreamID stream) override
    {
        return passthrough::SuggestVideoFormat(_source.get(), type, std::move(stream));
    }
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID stream) override
    {
        return passthrough::SuggestAudioBufferSampleSize(_source.get(), frames, std::move(stream));
    }

    // Reset drops the connection itself, so a source must be connected again before data flows;
    // ClearProcessingState leaves the connection in place.
    void Reset() override { _source.reset(); }
    void ClearProcessingState() override {}

    void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override { _source = std::move(source); }
    std::shared_ptr<IMediaSource> QueryMediaSource() const override { return _source; }
    void SelectStreamToProcess(MediaStreamID, MediaType) override {}

private:
    std::shared_ptr<IMediaSource> _source;
};

std::shared_ptr<IMediaProcessor> CreateTransparentMediaProcessor()
{
    return std::make_shared<TransparentMediaProcessor>();
}

}  // namespace media
