/*
 * Feeds the decoding chain of one stream of a media file and keeps the state of that chain.
 * SetupProcChain joins the elements that turn the source format into the stream format and fits a
 * preroller among them. ExecDecodingProc then pulls the chain end, and when the channel is the
 * chain's source the pull arrives at GetMediaData, which empties the put-aside queue before it
 * turns to the owner's read hook. The traits carry what differs between audio and video, so the
 * chain logic exists once.
 */
#include "mediafiles/media_file_channels.h"

#include "common/fs/file_system.h"
#include "mediafiles/media_file.h"
#include "processors/audio_stream_resampler.h"

#include <limits>
#include <utility>

namespace media {

static fs::FsPointer mediaFileChannelsFs;

namespace impl {

AudioBufferPtr AudioChannelTraits::ReadFile(MediaFile& owner, uint64_t index)
{
    return owner._TryReadFileAudioData(index);
}

VideoBufferPtr VideoChannelTraits::ReadFile(MediaFile& owner, uint64_t index)
{
    return owner._TryReadFileVideoData(index);
}

template <typename Traits> MediaFileChannel<Traits>::~MediaFileChannel()
{
    // Without an owner, a GetMediaData call made while the chain goes down can still give queued
    // buffers but does not reach the file object any more.
    owner = nullptr;
    streamIndex = std::numeric_limits<uint64_t>::max();
    // Chain elements may still look at the channel while they go.
    chainEnd.reset();
    preroller.reset();
}

template <typename Traits> MediaBuffer MediaFileChannel<Traits>::GetMediaData()
{
    MediaBuffer out;
    // The id first: a read passes a block through the cache, and would leave the id's count to be fetched.
    out.streamId = streamId;
    if (!bufferQueue.empty()) {
        Traits::BufferOf(out) = std::move(bufferQueue.front());
        bufferQueue.pop_front();
    } else if (owner) {
        // With an empty queue and no owner this is skipped, and the result carries the stream id
        // without a buffer.
        Traits::BufferOf(out) = Traits::ReadFile(*owner, streamIndex);
    }
    return out;
}

template <typename Traits> MediaBuffer MediaFileChannel<Traits>::ExecDecodingProc()
{
    if (!chainEnd) {
        return MediaBuffer();
    }
    MediaBuffer out = chainEnd->GetMediaData();
    // A pull that brings no buffer leaves decodedEndPosition at the end of the last real one, so
    // the position survives the end of the data.
    if (const auto& buffer = Traits::BufferOf(out)) {
        decodedEndPosition = Traits::EndingPosition(buffer);
    }
    return out;
}

template <typename Traits> bool MediaFileChannel<Traits>::SetupProcChain(std::shared_ptr<IMediaSource> source)
{
    // Both early returns come before any member is changed, so chainEnd and preroller are then
    // still those of the previous setup.
    if (!originFormat || !streamFormat || streamId.IsCleared()) {
        return false;
    }
    ProcessingChainResult chain =
        Traits::CreateChain(sourceFormat, streamFormat, streamId, std::move(source));
    if (!chain.success) {
        return false;
    }
    chainEnd = std::move(chain.source);
    CreatePreroller();
    if (!preroller) {
        return true;
    }
    // The preroller goes right after the decoder, or right after the channel when there is none: the
    // walk stops at the decoder or at the first element that is no processor.
    std::shared_ptr<IMediaProcessor> downstream;
    std::shared_ptr<IMediaSource> upstream = chainEnd;
    for (auto processor = Cast<IMediaProcessor>(upstream); processor && !Traits::IsDecoder(*processor);
         processor = Cast<IMediaProcessor>(upstream)) {
        downstream = processor;
        upstream = processor->QueryMediaSource();
    }
    // In a chain of converter, decoder and source, the walk ends with the decoder as upstream and
    // the converter as downstream, and the preroller goes between them. If the decoder is itself
    // the chain end, downstream is empty and the preroller becomes the new end.
    if (downstream) {
        downstream->ConnectMediaSource(preroller);
    } else {
        chainEnd = preroller;
    }
    preroller->ConnectMediaSource(upstream);
    preroller->SelectStreamToProcess(streamId, Traits::kType);
    return true;
}

template <typename Traits> void MediaFileChannel<Traits>::ResetProcChain()
{
    // The walk goes from the chain end towards the source and stops at the first element that is
    // no processor.
    for (auto processor = Cast<IMediaProcessor>(chainEnd); processor;
         processor = Cast<IMediaProcessor>(processor->QueryMediaSource())) {
        processor->ClearProcessingState();
    }
    bufferQueue.clear();
}

template <typename Traits> bool MediaFileChannel<Traits>::FinishProcChain()
{
    bool finishing = false;
    for (auto processor = Cast<IMediaProcessor>(chainEnd); processor;
         processor = Cast<IMediaProcessor>(processor->QueryMediaSource())) {
        if (auto resampler = Cast<IAudioStreamResampler>(processor)) {
            // The call stands to the left of the or, so each resampler in the chain is asked even
            // after an earlier one has said yes.
            finishing = resampler->FinishStream() || finishing;
        }
    }
    return finishing;
}

template <typename Traits> void MediaFileChannel<Traits>::CreatePreroller()
{
    preroller.reset();
    if (originFormat && Traits::IsValid(*originFormat)) {
        preroller = Traits::CreatePreroller();
    }
}

template <typename Traits> void MediaFileChannel<Traits>::StartPreroll(const Position& position)
{
    if (sourceFormat && preroller) {
        // The preroller counts in units of the source format, so the position is brought to that
        // rate first: 48000 samples at 48000 Hz arm a 44100 Hz source with 44100.
        Position target = Traits::ZeroAtRateOf(*sourceFormat);
        target.Set(position);
        preroller->ResetPreroll(target.GetCounter());
    }
}

template <typename Traits> void MediaFileChannel<Traits>::StartPreroll(double seconds)
{
    if (sourceFormat && preroller) {
        Position target = Traits::ZeroAtRateOf(*sourceFormat);
        target.SetSeconds(seconds);
        preroller->ResetPreroll(target.GetCounter());
    }
}

template <typename Traits> void MediaFileChannel<Traits>::ClearOrigin()
{
    originFormat.reset();
    sourceFormat.reset();
    originPosition.SetInvalid();
    originDuration.SetInvalid();
}

// With the stream format and the id gone, SetupProcChain refuses until both are set again.
template <typename Traits> void MediaFileChannel<Traits>::ClearStreaming()
{
    chainEnd.reset();
    preroller.reset();
    streamFormat.reset();
    streamPosition.SetInvalid();
    streamDuration.SetInvalid();
    decodedEndPosition.SetInvalid();
    streamId.ClearStreamId();
}

template <typename Traits> void MediaFileChannel<Traits>::ClearAll()
{
    ClearOrigin();
    ClearStreaming();
}

template <typename Traits> void MediaFileChannel<Traits>::_Enqueue(typename Traits::BufferPtr buffer)
{
    if (buffer) {
        bufferQueue.push_back(std::move(buffer));
    }
}

// The member bodies live in this source and the header declares these two instantiations extern,
// so a channel for further traits needs a line here and one there.
template class MediaFileChannel<AudioChannelTraits>;
template class MediaFileChannel<VideoChannelTraits>;

}  // namespace impl

AudioCodecType _MediaFile_AudioChannel_Impl::SuggestAudioFormat(AudioCodecType, MediaStreamID)
{
    return streamFormat ? streamFormat->GetCodecType() : AudioCodecType::Undefined;
}

VideoCodecType _MediaFile_AudioChannel_Impl::SuggestVideoFormat(VideoCodecType, MediaStreamID)
{
    return VideoCodecType::Undefined;
}

SampleCounter _MediaFile_AudioChannel_Impl::SuggestAudioBufferSampleSize(SampleCounter frames,
                                                                         MediaStreamID stream)
{
    if (stream != streamId) {
        return 0;
    }
    suggestedBufferSize = static_cast<uint64_t>(frames);
    return frames;
}

AudioCodecType _MediaFile_VideoChannel_Impl::SuggestAudioFormat(AudioCodecType, MediaStreamID)
{
    return AudioCodecType::Undefined;
}

VideoCodecType _MediaFile_VideoChannel_Impl::SuggestVideoFormat(VideoCodecType, MediaStreamID)
{
    return streamFormat ? streamFormat->GetCodecType() : VideoCodecType::Undefined;
}

SampleCounter _MediaFile_VideoChannel_Impl::SuggestAudioBufferSampleSize(SampleCounter, MediaStreamID)
{
    return 0;
}

}  // namespace media
