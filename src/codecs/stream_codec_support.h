// Rules the stream decoder and encoder bases share.
#pragma once

#include "media/audio_codec_type.h"
#include "media/media_buffer.h"
#include "media/media_iface.h"
#include "media/media_stream_id.h"

#include <cstdint>
#include <memory>

namespace media::streamcodec {

// Bits a layout carries, floats counted by their mantissa: 32-bit float as 24, 64-bit float as 56.
inline uint32_t EffectiveBits(const PcmFormatInfo& layout)
{
    return layout.isFloat ? layout.bitsPerSample - 8 : layout.bitsPerSample;
}

// Whether an offered stream is the element's own: a cleared id never is; while the element has none it
// adopts the offered id (in a descriptor of its own); otherwise only an equal id is.
inline bool AcceptStream(MediaStreamID& own, const MediaStreamID& offered)
{
    if (offered.IsCleared()) {
        return false;
    }
    if (own.IsCleared()) {
        own = offered.Clone();
        return true;
    }
    return offered == own;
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
