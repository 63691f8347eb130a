// Rules the stream decoder and encoder bases share.
#pragma once

#include "media/buffers/media_buffer.h"
#include "media/elements/media_iface.h"
#include "media/elements/media_stream_id.h"
#include "media/formats/audio_codec_type.h"

#include <cstdint>
#include <memory>

namespace media::streamcodec {

// Bits a layout carries, floats counted by their mantissa: 32-bit float as 24, 64-bit float as 56.
inline uint32_t EffectiveBits(const PcmFormatInfo& layout)
{
    return layout.isFloat ? layout.bitsPerSample - 8 : layout.bitsPerSample;
}

// The next buffer of the source, through a reference of its own; empty without a source.
inline MediaBuffer PullSource(std::shared_ptr<IMediaSource> source)
{
    return source ? source->GetMediaData() : MediaBuffer();
}

// A source's empty buffer ends its stream: the own one when it carries no id or the own id.
inline bool EndsOwnStream(const MediaBuffer& buffer, const MediaStreamID& own)
{
    return buffer.IsEmpty() && (buffer.streamId.IsCleared() || buffer.streamId == own);
}

}  // namespace media::streamcodec
