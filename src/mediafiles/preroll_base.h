// What the audio and the video preroller share: the source, the target and the one stream they handle.
#pragma once

#include "media/buffers/media_buffer.h"
#include "media/elements/media_iface.h"
#include "media/elements/media_stream_id.h"
#include "media/elements/pass_through.h"
#include "media/formats/media_format.h"
#include "media/formats/video_codec_type.h"
#include "mediafiles/chain_element_support.h"

#include <cstdint>
#include <limits>
#include <memory>

namespace media::chain {

template <typename Interface, typename Counter, MediaType kType> class PrerollBase : public Interface
{
public:
    static constexpr Counter kNoTarget = std::numeric_limits<Counter>::min();

    MediaBuffer GetMediaData() override
    {
        // The source may disconnect this element meanwhile: the pull keeps the one it started with.
        const PulledSource::Pull pull(_source);
        IMediaSource* const source = pull.Source();
        if (!source) {
            return MediaBuffer();
        }
        // No count limit: ends at the target or at the source's end of data, which carries no media.
        for (;;) {
            MediaBuffer buffer = source->GetMediaData();
            if (_Deliver(buffer)) {
                return buffer;
            }
        }
    }

    AudioCodecType SuggestAudioFormat(AudioCodecType type, MediaStreamID stream) override
    {
        return passthrough::SuggestAudioFormat(_source.Get().get(), type, std::move(stream));
    }
    VideoCodecType SuggestVideoFormat(VideoCodecType type, MediaStreamID stream) override
    {
        return passthrough::SuggestVideoFormat(_source.Get().get(), type, std::move(stream));
    }
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID stream) override
    {
        return passthrough::SuggestAudioBufferSampleSize(_source.Get().get(), frames, std::move(stream));
    }

    void Reset() override
    {
        _source.Set(nullptr);
        _stream.ClearStreamId();
        this->ClearProcessingState();
    }
    void ClearProcessingState() override { _target = kNoTarget; }
    void ResetPreroll(Counter target) override
    {
        this->ClearProcessingState();
        _target = target;
    }

    void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override
    {
        _source.Set(nullptr);
        this->ClearProcessingState();
        _source.Set(std::move(source));
    }
    std::shared_ptr<IMediaSource> QueryMediaSource() const override { return _source.Get(); }
    void SelectStreamToProcess(MediaStreamID stream, MediaType type) override
    {
        if (type == kType) {
            _stream = std::move(stream);
        }
    }

protected:
    // Whether the pulled buffer goes out (possibly cut) rather than being dropped.
    virtual bool _Deliver(MediaBuffer& buffer) = 0;

    // Whether the pulled buffer, which carries media of this preroller's type, belongs to its stream; the
    // first stream seen is adopted while none is selected.
    bool _IsOwnStream(const MediaBuffer& buffer)
    {
        if (buffer.streamId.IsCleared()) {
            return false;
        }
        if (_stream.IsCleared()) {
            _stream = buffer.streamId.Clone();
        }
        return buffer.streamId == _stream;
    }

    PulledSource _source;
    Counter _target = kNoTarget;
    MediaStreamID _stream;
};

}  // namespace media::chain
