#pragma once

#include "media/elements/media_iface.h"
#include "media/elements/media_stream_id.h"
#include "media/formats/audio_codec_type.h"
#include "media/formats/video_codec_type.h"
#include "media/media_position.h"

#include <utility>

namespace media::passthrough {

// The suggestions of an element that leaves a stream's format or block size as its source makes them: the
// source's answer, unchanged; without a source there is none.
inline AudioCodecType SuggestAudioFormat(IMediaSource* source, AudioCodecType type, MediaStreamID stream)
{
    return source ? source->SuggestAudioFormat(type, std::move(stream)) : AudioCodecType::Undefined;
}

inline VideoCodecType SuggestVideoFormat(IMediaSource* source, VideoCodecType type, MediaStreamID stream)
{
    return source ? source->SuggestVideoFormat(type, std::move(stream)) : VideoCodecType::Undefined;
}

inline SampleCounter SuggestAudioBufferSampleSize(IMediaSource* source, SampleCounter frames,
                                                  MediaStreamID stream)
{
    return source ? source->SuggestAudioBufferSampleSize(frames, std::move(stream)) : 0;
}

}  // namespace media::passthrough
