#include "mediafiles/media_file_channels.h"

#include "codecs/audio_stream_decoder.h"
#include "common/fs/file_system.h"
#include "mediafiles/media_file.h"
#include "mediafiles/processing_chain.h"

#include <limits>
#include <utility>

namespace media {

static fs::FsPointer fsys;

namespace {

constexpr uint64_t kNoIndex = std::numeric_limits<uint64_t>::max();

// Puts the preroller right after the chain's decoder (Decoder is its interface), or right after the
// chain's source when there is none; answers the new chain end.
template <typename Decoder, typename Preroller>
std::shared_ptr<IMediaSource> InsertPreroller(const std::shared_ptr<IMediaSource>& chainEnd,
                                              const std::shared_ptr<Preroller>& preroller,
                                              const MediaStreamID& stream, MediaType type)
{
    std::shared_ptr<IMediaProcessor> downstream;
    std::shared_ptr<IMediaSource> element = chainEnd;
    for (;;) {
        auto processor = Cast<IMediaProcessor>(element);
        if (!processor || static_cast<IMediaIfaceBase&>(*element).operator Decoder*() != nullptr) {
            break;
        }
        downstream = processor;
        element = processor->QueryMediaSource();
    }
    std::shared_ptr<IMediaSource> end = chainEnd;
    if (downstream) {
        downstream->ConnectMediaSource(preroller);
    } else {
        end = preroller;
    }
    preroller->ConnectMediaSource(element);
    preroller->SelectStreamToProcess(stream, type);
    return end;
}

void ClearChainState(const std::shared_ptr<IMediaSource>& chainEnd)
{
    for (auto processor = Cast<IMediaProcessor>(chainEnd); processor;
         processor = Cast<IMediaProcessor>(processor->QueryMediaSource())) {
        processor->ClearProcessingState();
    }
}

}  // namespace

// ---- Audio

_MediaFile_AudioChannel_Impl::_MediaFile_AudioChannel_Impl(MediaFile* owner, uint64_t streamIndex)
    : owner(owner), streamIndex(streamIndex)
{}

_MediaFile_AudioChannel_Impl::~_MediaFile_AudioChannel_Impl()
{
    owner = nullptr;
    streamIndex = kNoIndex;
    // The chain and the preroller first: their elements may still look at the channel.
    chainEnd.reset();
    preroller.reset();
}

MediaBuffer _MediaFile_AudioChannel_Impl::GetMediaData()
{
    MediaBuffer out;
    if (!bufferQueue.empty()) {
        out.audioBuffer = std::move(bufferQueue.front());
        bufferQueue.pop_front();
    } else if (owner) {
        out.audioBuffer = owner->_TryReadFileAudioData(streamIndex);
    }
    out.streamId = streamId;
    return out;
}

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

MediaBuffer _MediaFile_AudioChannel_Impl::ExecDecodingProc()
{
    if (!chainEnd) {
        return MediaBuffer();
    }
    MediaBuffer out = chainEnd->GetMediaData();
    if (out.audioBuffer) {
        decodedEndPosition = out.audioBuffer->GetEndingAudioPosition();
    }
    return out;
}

bool _MediaFile_AudioChannel_Impl::SetupProcChain(std::shared_ptr<IMediaSource> source)
{
    if (!originFormat || !streamFormat || streamId.IsCleared()) {
        return false;
    }
    ProcessingChainResult chain =
        CreateAudioProcessingChain(sourceFormat, streamFormat, streamId, std::move(source));
    if (!chain.success) {
        return false;
    }
    chainEnd = std::move(chain.source);
    CreatePreroller();
    if (preroller) {
        chainEnd = InsertPreroller<IAudioStreamDecoder>(chainEnd, preroller, streamId, MediaType::Audio);
    }
    return true;
}

void _MediaFile_AudioChannel_Impl::ResetProcChain()
{
    ClearChainState(chainEnd);
    bufferQueue.clear();
}

void _MediaFile_AudioChannel_Impl::CreatePreroller()
{
    preroller.reset();
    if (originFormat && originFormat->IsValidAudioFormat()) {
        preroller = CreateAudioPcmPrerollProcessor();
    }
}

void _MediaFile_AudioChannel_Impl::StartPreroll(const AudioPosition& position)
{
    if (sourceFormat && preroller) {
        AudioPosition target(0, sourceFormat->GetSampleFrequency());
        target.Set(position);
        preroller->ResetPreroll(target.GetCounter());
    }
}

void _MediaFile_AudioChannel_Impl::StartPreroll(double seconds)
{
    if (sourceFormat && preroller) {
        AudioPosition target(0, sourceFormat->GetSampleFrequency());
        target.SetSeconds(seconds);
        preroller->ResetPreroll(target.GetCounter());
    }
}

void _MediaFile_AudioChannel_Impl::EnqueueAudioBuffer(AudioBufferPtr buffer)
{
    if (buffer) {
        bufferQueue.push_back(std::move(buffer));
    }
}

void _MediaFile_AudioChannel_Impl::ClearOrigin()
{
    originFormat.reset();
    sourceFormat.reset();
    originPosition.SetInvalid();
    originDuration.SetInvalid();
}

void _MediaFile_AudioChannel_Impl::ClearStreaming()
{
    chainEnd.reset();
    preroller.reset();
    streamFormat.reset();
    streamPosition.SetInvalid();
    streamDuration.SetInvalid();
    decodedEndPosition.SetInvalid();
    streamId.ClearStreamId();
}

void _MediaFile_AudioChannel_Impl::ClearAll()
{
    ClearOrigin();
    ClearStreaming();
}

// ---- Video

_MediaFile_VideoChannel_Impl::_MediaFile_VideoChannel_Impl(MediaFile* owner, uint64_t streamIndex)
    : owner(owner), streamIndex(streamIndex)
{}

_MediaFile_VideoChannel_Impl::~_MediaFile_VideoChannel_Impl()
{
    owner = nullptr;
    streamIndex = kNoIndex;
    chainEnd.reset();
    preroller.reset();
}

MediaBuffer _MediaFile_VideoChannel_Impl::GetMediaData()
{
    MediaBuffer out;
    if (!bufferQueue.empty()) {
        out.videoBuffer = std::move(bufferQueue.front());
        bufferQueue.pop_front();
    } else if (owner) {
        out.videoBuffer = owner->_TryReadFileVideoData(streamIndex);
    }
    out.streamId = streamId;
    return out;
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

MediaBuffer _MediaFile_VideoChannel_Impl::ExecDecodingProc()
{
    if (!chainEnd) {
        return MediaBuffer();
    }
    MediaBuffer out = chainEnd->GetMediaData();
    if (out.videoBuffer) {
        decodedEndPosition = out.videoBuffer->GetEndingVideoPosition();
    }
    return out;
}

bool _MediaFile_VideoChannel_Impl::SetupProcChain(std::shared_ptr<IMediaSource> source)
{
    if (!originFormat || !streamFormat || streamId.IsCleared()) {
        return false;
    }
    ProcessingChainResult chain =
        CreateVideoProcessingChain(sourceFormat, streamFormat, streamId, std::move(source));
    if (!chain.success) {
        return false;
    }
    chainEnd = std::move(chain.source);
    CreatePreroller();
    if (preroller) {
        chainEnd = InsertPreroller<IVideoStreamDecoder>(chainEnd, preroller, streamId, MediaType::Video);
    }
    return true;
}

void _MediaFile_VideoChannel_Impl::ResetProcChain()
{
    ClearChainState(chainEnd);
    bufferQueue.clear();
}

void _MediaFile_VideoChannel_Impl::CreatePreroller()
{
    preroller.reset();
    if (originFormat && originFormat->IsValidVideoFormat()) {
        preroller = CreateVideoPrerollProcessor();
    }
}

void _MediaFile_VideoChannel_Impl::StartPreroll(const VideoPosition& position)
{
    if (sourceFormat && preroller) {
        VideoPosition target(0, sourceFormat->GetFrameRate());
        target.Set(position);
        preroller->ResetPreroll(target.GetCounter());
    }
}

void _MediaFile_VideoChannel_Impl::StartPreroll(double seconds)
{
    if (sourceFormat && preroller) {
        VideoPosition target(0, sourceFormat->GetFrameRate());
        target.SetSeconds(seconds);
        preroller->ResetPreroll(target.GetCounter());
    }
}

void _MediaFile_VideoChannel_Impl::EnqueueVideoBuffer(VideoBufferPtr buffer)
{
    if (buffer) {
        bufferQueue.push_back(std::move(buffer));
    }
}

void _MediaFile_VideoChannel_Impl::ClearOrigin()
{
    originFormat.reset();
    sourceFormat.reset();
    originPosition.SetInvalid();
    originDuration.SetInvalid();
}

void _MediaFile_VideoChannel_Impl::ClearStreaming()
{
    chainEnd.reset();
    preroller.reset();
    streamFormat.reset();
    streamPosition.SetInvalid();
    streamDuration.SetInvalid();
    decodedEndPosition.SetInvalid();
    streamId.ClearStreamId();
}

void _MediaFile_VideoChannel_Impl::ClearAll()
{
    ClearOrigin();
    ClearStreaming();
}

}  // namespace media
