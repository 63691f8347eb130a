#pragma once

#include "media/buffers/audio_buffer.h"
#include "media/buffers/pool_shared_ptr.h"
#include "media/elements/media_stream_id.h"

#include <cstdint>

namespace media {

class VideoBuffer;
using VideoBufferPtr = pool_shared_ptr<VideoBuffer>;

// The unit a media source hands out: an audio buffer, a video buffer and the id of their stream. Copies
// share the buffers and the id's descriptor.
class MediaBuffer
{
public:
    MediaBuffer() = default;
    MediaBuffer(const MediaBuffer&) = default;
    MediaBuffer(MediaBuffer&&) = default;
    MediaBuffer& operator=(const MediaBuffer&) = default;
    MediaBuffer& operator=(MediaBuffer&&) = default;
    virtual ~MediaBuffer() = default;

    bool IsEmpty() const { return !audioBuffer && !videoBuffer; }
    bool IsNull() const { return IsEmpty() && streamId.IsCleared(); }

    // Times of the audio buffer when it has a position rate, else of the video buffer, else 0.
    double GetPosSeconds() const;
    int64_t GetPosMicroseconds() const;
    double GetEndingPosSeconds() const;
    int64_t GetEndingPosMicroseconds() const;
    double GetDurationSeconds() const;
    int64_t GetDurationMicrosecs() const;

    // Fields in this order: destruction releases the id, then the video, then the audio buffer.
    AudioBufferPtr audioBuffer;
    VideoBufferPtr videoBuffer;
    MediaStreamID streamId;
};

}  // namespace media
