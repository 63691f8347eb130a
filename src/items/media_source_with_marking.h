#pragma once

#include "items/media_elem_marking.h"
#include "items/positionable_media_processor.h"
#include "media/formats/audio_codec_type.h"
#include "media/formats/video_codec_type.h"

#include <cstdint>
#include <memory>
#include <string>

namespace media {

// Plays the marked range of an item's file: positions count from the roll-in point, the marking's gains,
// fades and envelope are applied to PCM audio, frames past the roll-out point are silenced, and once the
// range has been delivered every pull is empty until the source is positioned again. Without a marking
// it passes the connected source through.
class IMediaSourceWithMarking : public IPositionableMediaProcessor
{
public:
    // Positions the source at the new roll-in point; the end flag is judged against the duration held
    // before the change.
    virtual void SetMarking(std::shared_ptr<IMediaElemMarking> marking) = 0;
    virtual std::shared_ptr<IMediaElemMarking> GetMarking() const = 0;
};

// A source with marking and nothing connected; the marking may be empty.
std::shared_ptr<IMediaSourceWithMarking>
CreateMediaSourceWithMarking(std::shared_ptr<IMediaElemMarking> marking);

// Opens the file, streams its first audio stream as codec (a PCM type) at rate with the file's channel
// count in blocks of bufferSize frames, and connects it; the result stands at the roll-in point. Empty when
// the codec is not PCM, the file does not open or its audio cannot be streamed so.
std::shared_ptr<IMediaSourceWithMarking>
CreateAudioSourceWithMarking(const std::wstring& path, std::shared_ptr<IMediaElemMarking> marking,
                             std::uint64_t bufferSize, std::uint32_t rate, AudioCodecType codec,
                             const std::wstring& streamId);

// The same with the file's first video stream as videoCodec (a raster type) beside the audio. Video codec 0
// or an empty video stream id gives the audio form. A file without video or without usable audio still
// gives a source, with only what it has set up.
std::shared_ptr<IMediaSourceWithMarking>
CreateAudioVideoSourceWithMarking(const std::wstring& path, std::shared_ptr<IMediaElemMarking> marking,
                                  std::uint64_t bufferSize, std::uint32_t rate, AudioCodecType audioCodec,
                                  const std::wstring& audioStreamId, VideoCodecType videoCodec,
                                  const std::wstring& videoStreamId);

}  // namespace media
