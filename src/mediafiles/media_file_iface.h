#pragma once

#include "common/time/file_time.h"
#include "media/formats/audio_format.h"
#include "media/formats/media_format.h"
#include "media/formats/video_format.h"
#include "media/media_position.h"
#include "mediafiles/positionable.h"

#include <cstdint>
#include <memory>
#include <string>

namespace media {

class IMediaMetadata;

// An opened media file as a positionable pull source. Each stream has an origin format (as stored) and,
// once streaming is set up for it under a stream id, a stream format in which GetMediaData delivers it.
// Streams are indexed per media type from 0. Used by one thread at a time.
class IMediaFile : public IPositionableMediaSource
{
public:
    operator IMediaFile*() override { return this; }

    virtual const std::wstring& GetFilePath() const = 0;
    // 0 when the file is not open.
    virtual uint64_t GetFileByteSize() const = 0;
    virtual FileTimeVal GetFileLastWriteTimestamp() const = 0;
    // Empty when the file is not open or no metadata support is built in.
    virtual std::shared_ptr<IMediaMetadata> GetFileMetadata() const = 0;
    virtual uint64_t GetNumberOfStreams(MediaType type) const = 0;

    // Out-of-range indexes give empty formats and invalid positions.
    virtual std::shared_ptr<const AudioFormat> GetOriginAudioFormat(uint64_t index) const = 0;
    virtual std::shared_ptr<const VideoFormat> GetOriginVideoFormat(uint64_t index) const = 0;
    // The format must be PCM (raster for video); a new setup replaces the previous one.
    virtual bool SetupAudioStreaming(uint64_t index, std::shared_ptr<const AudioFormat> format,
                                     const std::wstring& streamId) = 0;
    virtual bool SetupVideoStreaming(uint64_t index, std::shared_ptr<const VideoFormat> format,
                                     const std::wstring& streamId) = 0;
    virtual std::shared_ptr<const AudioFormat> GetStreamAudioFormat(uint64_t index) const = 0;
    virtual std::shared_ptr<const VideoFormat> GetStreamVideoFormat(uint64_t index) const = 0;
    virtual AudioPosition GetOriginAudioDuration(uint64_t index) const = 0;
    virtual VideoPosition GetOriginVideoDuration(uint64_t index) const = 0;
    virtual AudioPosition GetStreamAudioDuration(uint64_t index) const = 0;
    virtual VideoPosition GetStreamVideoDuration(uint64_t index) const = 0;
    // The end of the stream's last delivered buffer.
    virtual AudioPosition GetStreamAudioPosition(uint64_t index) const = 0;
    virtual VideoPosition GetStreamVideoPosition(uint64_t index) const = 0;
    // Seconds: the end of the buffer delivered last.
    virtual double GetStreamingPosition() const = 0;
    // Frames read per block when the stream's user asked for no size; 0 falls back to 4096.
    virtual void SetDefaultBufferSize(uint64_t frames) = 0;
};

}  // namespace media
