#pragma once

#include "media/media_position.h"
#include "mediafiles/media_file.h"
#include "mediafiles/media_file_channels.h"

#include <string>

namespace media {

// A media file of one audio stream read by one reader (a stream parser or a codec part): the positioning
// the file kinds share. Seeks and the alignment of times and audio positions work at the stream's origin
// rate; the reader's own position and the alignment of video positions at the rate the reader counts in.
class SingleStreamAudioFile : public MediaFile
{
public:
    using MediaFile::MediaFile;

protected:
    bool _SetMediaPosition(const AudioPosition& position) override;
    bool _SetMediaPositionInternal(double seconds) override;
    double _AlignMediaPosition(double seconds) override;
    AudioPosition _AlignMediaPosition(const AudioPosition& position) override;
    VideoPosition _AlignMediaPosition(const VideoPosition& position) override;

    // The sample rate of the stream's origin format; 0 when there is none.
    virtual unsigned _GetOriginalAudioSampleFrequency() const = 0;
    // The rate the reader counts its position in; 0 without a reader.
    virtual unsigned _GetReaderSampleRate() const = 0;
    // Where the reader reads next.
    virtual SampleCounter _GetReaderPosition() const = 0;
    // The stream's channel; null without a reader or a stream.
    virtual _MediaFile_AudioChannel_Impl* _GetStreamChannel() const = 0;
    // Moves the reader to the frame; false when it refuses.
    virtual bool _SeekReader(SampleCounter frame) = 0;

    // The seek both hooks share, from a position at the stream's origin rate.
    bool _ImplSetMediaPosition(const AudioPosition& position);
    // Where the reader reads next, at its rate; false without a reader or a rate.
    bool _GetEffectiveFileMediaPosition(double& seconds) const;
    bool _GetEffectiveFileMediaPosition(AudioPosition& position) const;
    // With a frame period of 1/25 s.
    bool _GetEffectiveFileMediaPosition(VideoPosition& position) const;
};

}  // namespace media
