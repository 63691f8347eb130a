#pragma once

#include "media/elements/media_iface.h"
#include "media/elements/media_stream_id.h"
#include "media/formats/audio_format.h"
#include "media/formats/video_format.h"

#include <memory>

namespace media {

// What a chain builder answers: on failure the flag is false and the source empty.
struct ProcessingChainResult
{
    bool success = false;
    std::shared_ptr<IMediaSource> source;
};

// Builds the elements that turn source, delivering sourceFormat, into a source of targetFormat for the
// stream: a decoder, a down-mixer, a resampler, an up-mixer, then an encoder or a sample-format converter,
// each only where the formats need it. Every element is created and has accepted its format before any
// is connected, so a failed build leaves source untouched. When nothing is needed the result is source.
ProcessingChainResult CreateAudioProcessingChain(std::shared_ptr<const AudioFormat> sourceFormat,
                                                 std::shared_ptr<const AudioFormat> targetFormat,
                                                 MediaStreamID stream, std::shared_ptr<IMediaSource> source);

// Video is never converted: succeeds with source itself when the codec types and the frame rates (as
// fractions) agree and the stream id is set.
ProcessingChainResult CreateVideoProcessingChain(std::shared_ptr<const VideoFormat> sourceFormat,
                                                 std::shared_ptr<const VideoFormat> targetFormat,
                                                 MediaStreamID stream, std::shared_ptr<IMediaSource> source);

}  // namespace media
