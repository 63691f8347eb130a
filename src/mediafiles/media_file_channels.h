#pragma once

#include "media/audio_buffer.h"
#include "media/audio_format.h"
#include "media/media_buffer.h"
#include "media/media_iface.h"
#include "media/media_position.h"
#include "media/media_stream_id.h"
#include "media/video_buffer.h"
#include "media/video_format.h"
#include "mediafiles/audio_pcm_preroller.h"
#include "mediafiles/video_preroller.h"

#include <cstdint>
#include <deque>
#include <memory>

namespace media {

class MediaFile;

// One audio stream of a media file: what the file stores (origin part) and what streaming it needs
// (streaming part). The channel is the first element of its own processing chain: it hands the chain the
// buffers a file kind put aside, else what its owner's read hook gives. Once a chain is built, the chain
// holds the channel and the channel holds the chain end; ClearStreaming breaks that cycle.
class _MediaFile_AudioChannel_Impl : public IMediaSource
{
public:
    _MediaFile_AudioChannel_Impl(MediaFile* owner, uint64_t streamIndex);
    ~_MediaFile_AudioChannel_Impl() override;

    _MediaFile_AudioChannel_Impl(const _MediaFile_AudioChannel_Impl&) = delete;
    _MediaFile_AudioChannel_Impl& operator=(const _MediaFile_AudioChannel_Impl&) = delete;

    // The next source buffer, tagged with the stream id.
    MediaBuffer GetMediaData() override;
    // The stream format's type, whatever is asked.
    AudioCodecType SuggestAudioFormat(AudioCodecType type, MediaStreamID stream) override;
    VideoCodecType SuggestVideoFormat(VideoCodecType type, MediaStreamID stream) override;
    // Stores and answers the size for the channel's own stream; 0 for another one.
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID stream) override;

    // One pull of the chain end; remembers where its buffer ends.
    MediaBuffer ExecDecodingProc();
    // Builds the chain from the source format to the stream format behind source and puts a preroller
    // right after the decoder (right after source without one). A failure keeps the old chain end.
    bool SetupProcChain(std::shared_ptr<IMediaSource> source);
    // Clears the running state of every chain element and drops the put-aside buffers.
    void ResetProcChain();
    // A new preroller, or none without a valid origin format.
    void CreatePreroller();
    // Arms the preroller so that output starts at the position (converted to the source rate).
    void StartPreroll(const AudioPosition& position);
    void StartPreroll(double seconds);
    // Buffers put aside leave before the file is read again; an empty pointer is ignored.
    void EnqueueAudioBuffer(AudioBufferPtr buffer);
    void ClearOrigin();
    void ClearStreaming();
    void ClearAll();

    // Origin part.
    std::shared_ptr<const AudioFormat> originFormat;
    // Where the file kind reads next, at the origin rate.
    AudioPosition originPosition;
    AudioPosition originDuration;
    // What the channel hands its chain: the origin format unless the kind changes it.
    std::shared_ptr<const AudioFormat> sourceFormat;
    // Streaming part.
    std::shared_ptr<const AudioFormat> streamFormat;
    // End of the stream's last delivered buffer.
    AudioPosition streamPosition;
    AudioPosition streamDuration;
    // End of the last buffer the chain end gave.
    AudioPosition decodedEndPosition;
    // Neither part: clearing keeps them.
    std::deque<AudioBufferPtr> bufferQueue;
    std::shared_ptr<IMediaSource> chainEnd;
    std::shared_ptr<IAudioPcmPrerollProcessor> preroller;
    // Frames per block; 0 means the owner's default.
    uint64_t suggestedBufferSize = 0;
    MediaStreamID streamId;
    MediaFile* owner;
    uint64_t streamIndex;
};

// The video twin of the audio channel: frame positions and no block size of its own.
class _MediaFile_VideoChannel_Impl : public IMediaSource
{
public:
    _MediaFile_VideoChannel_Impl(MediaFile* owner, uint64_t streamIndex);
    ~_MediaFile_VideoChannel_Impl() override;

    _MediaFile_VideoChannel_Impl(const _MediaFile_VideoChannel_Impl&) = delete;
    _MediaFile_VideoChannel_Impl& operator=(const _MediaFile_VideoChannel_Impl&) = delete;

    MediaBuffer GetMediaData() override;
    AudioCodecType SuggestAudioFormat(AudioCodecType type, MediaStreamID stream) override;
    VideoCodecType SuggestVideoFormat(VideoCodecType type, MediaStreamID stream) override;
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID stream) override;

    MediaBuffer ExecDecodingProc();
    bool SetupProcChain(std::shared_ptr<IMediaSource> source);
    void ResetProcChain();
    void CreatePreroller();
    void StartPreroll(const VideoPosition& position);
    void StartPreroll(double seconds);
    void EnqueueVideoBuffer(VideoBufferPtr buffer);
    void ClearOrigin();
    void ClearStreaming();
    void ClearAll();

    std::shared_ptr<const VideoFormat> originFormat;
    VideoPosition originPosition;
    VideoPosition originDuration;
    std::shared_ptr<const VideoFormat> sourceFormat;
    std::shared_ptr<const VideoFormat> streamFormat;
    VideoPosition streamPosition;
    VideoPosition streamDuration;
    VideoPosition decodedEndPosition;
    std::deque<VideoBufferPtr> bufferQueue;
    std::shared_ptr<IMediaSource> chainEnd;
    std::shared_ptr<IVideoPrerollProcessor> preroller;
    MediaStreamID streamId;
    MediaFile* owner;
    uint64_t streamIndex;
};

}  // namespace media
