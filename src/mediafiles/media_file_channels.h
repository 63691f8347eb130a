#pragma once

#include "media/buffers/audio_buffer.h"
#include "media/buffers/media_buffer.h"
#include "media/buffers/video_buffer.h"
#include "media/elements/media_iface.h"
#include "media/elements/media_stream_id.h"
#include "media/formats/audio_format.h"
#include "media/formats/media_format.h"
#include "media/formats/video_format.h"
#include "media/media_position.h"
#include "mediafiles/audio_pcm_preroller.h"
#include "mediafiles/processing_chain.h"
#include "mediafiles/video_preroller.h"

#include <cstdint>
#include <deque>
#include <memory>

namespace media {

class MediaFile;

namespace impl {

// What differs between the audio and the video channel.
struct AudioChannelTraits
{
    using Format = AudioFormat;
    using Position = AudioPosition;
    using BufferPtr = AudioBufferPtr;
    using Preroller = IAudioPcmPrerollProcessor;
    using Counter = SampleCounter;
    static constexpr MediaType kType = MediaType::Audio;

    static BufferPtr ReadFile(MediaFile& owner, uint64_t index);
    static BufferPtr& BufferOf(MediaBuffer& buffer) { return buffer.audioBuffer; }
    static Position EndingPosition(const BufferPtr& buffer) { return buffer->GetEndingAudioPosition(); }
    static Position ZeroAtRateOf(const Format& format) { return Position(0, format.GetSampleFrequency()); }
    static bool IsValid(const Format& format) { return format.IsValidAudioFormat(); }
    static bool IsDecoder(IMediaIfaceBase& element)
    {
        return element.operator IAudioStreamDecoder*() != nullptr;
    }
    static std::shared_ptr<Preroller> CreatePreroller() { return CreateAudioPcmPrerollProcessor(); }
    static ProcessingChainResult CreateChain(std::shared_ptr<const Format> source,
                                             std::shared_ptr<const Format> target, MediaStreamID stream,
                                             std::shared_ptr<IMediaSource> first)
    {
        return CreateAudioProcessingChain(std::move(source), std::move(target), std::move(stream),
                                          std::move(first));
    }
};

struct VideoChannelTraits
{
    using Format = VideoFormat;
    using Position = VideoPosition;
    using BufferPtr = VideoBufferPtr;
    using Preroller = IVideoPrerollProcessor;
    using Counter = FrameCounter;
    static constexpr MediaType kType = MediaType::Video;

    static BufferPtr ReadFile(MediaFile& owner, uint64_t index);
    static BufferPtr& BufferOf(MediaBuffer& buffer) { return buffer.videoBuffer; }
    static Position EndingPosition(const BufferPtr& buffer) { return buffer->GetEndingVideoPosition(); }
    static Position ZeroAtRateOf(const Format& format) { return Position(0, format.GetFrameRate()); }
    static bool IsValid(const Format& format) { return format.IsValidVideoFormat(); }
    static bool IsDecoder(IMediaIfaceBase& element)
    {
        return element.operator IVideoStreamDecoder*() != nullptr;
    }
    static std::shared_ptr<Preroller> CreatePreroller() { return CreateVideoPrerollProcessor(); }
    static ProcessingChainResult CreateChain(std::shared_ptr<const Format> source,
                                             std::shared_ptr<const Format> target, MediaStreamID stream,
                                             std::shared_ptr<IMediaSource> first)
    {
        return CreateVideoProcessingChain(std::move(source), std::move(target), std::move(stream),
                                          std::move(first));
    }
};

// One stream of a media file: what the file stores (origin part) and what streaming it needs
// (streaming part). The channel is the first element of its own processing chain: it hands the chain the
// buffers a file kind put aside, else what its owner's read hook gives. Once a chain is built, the chain
// holds the channel and the channel holds the chain end; ClearStreaming breaks that cycle.
template <typename ChannelTraits> class MediaFileChannel : public IMediaSource
{
public:
    using Traits = ChannelTraits;
    using Format = typename Traits::Format;
    using Position = typename Traits::Position;

    MediaFileChannel(MediaFile* owner, uint64_t streamIndex) : owner(owner), streamIndex(streamIndex) {}
    // Forgets the owner and the index, then releases the chain and the preroller before the rest.
    ~MediaFileChannel() override;

    MediaFileChannel(const MediaFileChannel&) = delete;
    MediaFileChannel& operator=(const MediaFileChannel&) = delete;

    // The next source buffer, tagged with the stream id.
    MediaBuffer GetMediaData() override;

    // One pull of the chain end; remembers where its buffer ends.
    MediaBuffer ExecDecodingProc();
    // Builds the chain from the source format to the stream format behind source and puts a preroller
    // right after the decoder (right after source without one). A failure keeps the old chain end.
    bool SetupProcChain(std::shared_ptr<IMediaSource> source);
    // Clears the running state of every chain element and drops the put-aside buffers.
    void ResetProcChain();
    // At the end of the file's data: asks the chain elements that hold back a tail (the sample-rate
    // converter) to hand it out. True when one will.
    bool FinishProcChain();
    // A new preroller, or none without a valid origin format.
    void CreatePreroller();
    // Arms the preroller so that output starts at the position (converted to the source rate).
    void StartPreroll(const Position& position);
    void StartPreroll(double seconds);
    void ClearOrigin();
    void ClearStreaming();
    void ClearAll();

    // Origin part.
    std::shared_ptr<const Format> originFormat;
    // Where the file kind reads next, at the origin rate.
    Position originPosition;
    Position originDuration;
    // What the channel hands its chain: the origin format unless the kind changes it.
    std::shared_ptr<const Format> sourceFormat;
    // Streaming part.
    std::shared_ptr<const Format> streamFormat;
    // End of the stream's last delivered buffer.
    Position streamPosition;
    Position streamDuration;
    // End of the last buffer the chain end gave.
    Position decodedEndPosition;
    // Belongs to neither part: clearing keeps it.
    std::deque<typename Traits::BufferPtr> bufferQueue;
    std::shared_ptr<IMediaSource> chainEnd;
    std::shared_ptr<typename Traits::Preroller> preroller;
    MediaStreamID streamId;
    MediaFile* owner;
    uint64_t streamIndex;

protected:
    // An empty pointer is ignored.
    void _Enqueue(typename Traits::BufferPtr buffer);
};

extern template class MediaFileChannel<AudioChannelTraits>;
extern template class MediaFileChannel<VideoChannelTraits>;

}  // namespace impl

// The channel of an audio stream; it also keeps the block size negotiated for the stream.
class _MediaFile_AudioChannel_Impl : public impl::MediaFileChannel<impl::AudioChannelTraits>
{
public:
    using MediaFileChannel::MediaFileChannel;

    // The stream format's type, whatever is asked.
    AudioCodecType SuggestAudioFormat(AudioCodecType type, MediaStreamID stream) override;
    VideoCodecType SuggestVideoFormat(VideoCodecType type, MediaStreamID stream) override;
    // Stores and answers the size for the channel's own stream; 0 for another one.
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID stream) override;

    // Buffers put aside leave before the file is read again; an empty pointer is ignored.
    void EnqueueAudioBuffer(AudioBufferPtr buffer) { _Enqueue(std::move(buffer)); }

    // Frames per block; 0 means the owner's default. Clearing keeps it.
    uint64_t suggestedBufferSize = 0;
};

// The channel of a video stream.
class _MediaFile_VideoChannel_Impl : public impl::MediaFileChannel<impl::VideoChannelTraits>
{
public:
    using MediaFileChannel::MediaFileChannel;

    AudioCodecType SuggestAudioFormat(AudioCodecType type, MediaStreamID stream) override;
    // The stream format's type, whatever is asked.
    VideoCodecType SuggestVideoFormat(VideoCodecType type, MediaStreamID stream) override;
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID stream) override;

    void EnqueueVideoBuffer(VideoBufferPtr buffer) { _Enqueue(std::move(buffer)); }
};

}  // namespace media
