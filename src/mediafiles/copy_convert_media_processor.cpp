#include "mediafiles/copy_convert_media_processor.h"

#include "common/fs/file_system.h"
#include "media/buffers/audio_buffer.h"
#include "media/buffers/media_buffer.h"
#include "media/elements/media_stream_id.h"
#include "media/elements/pass_through.h"
#include "media/formats/video_codec_type.h"
#include "media/library_init.h"
#include "mediafiles/chain_element_support.h"

#include <array>

namespace media {

static fs::FsPointer copyConvertMediaProcessorFs;

class CopyConvertMediaProcessor final : public IMediaProcessor
{
public:
    MediaBuffer GetMediaData() override;
    AudioCodecType SuggestAudioFormat(AudioCodecType type, MediaStreamID stream) override;
    VideoCodecType SuggestVideoFormat(VideoCodecType, MediaStreamID) override
    {
        return VideoCodecType::Undefined;
    }
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID stream) override
    {
        return passthrough::SuggestAudioBufferSampleSize(_source.Get().get(), frames, std::move(stream));
    }

    void Reset() override;
    void ClearProcessingState() override {}

    void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override { _source.Set(std::move(source)); }
    std::shared_ptr<IMediaSource> QueryMediaSource() const override { return _source.Get(); }
    void SelectStreamToProcess(MediaStreamID stream, MediaType type) override;

private:
    bool _IsMyStream(const MediaStreamID& stream) { return AcceptStream(_streamId, stream); }
    bool _IsMyBuffer(const MediaBuffer& buffer) { return buffer.audioBuffer && _IsMyStream(buffer.streamId); }
    // The buffer the input's frames (frames of them) are written to next, in the target format and sized
    // to them; null when no buffer of that format can be made.
    AudioBuffer* _Output(const AudioBuffer& input, SampleCounter frames);

    chain::PulledSource _source;
    MediaStreamID _streamId;
    AudioCodecType _targetType = AudioCodecType::PCM32Float;
    // Shared with every buffer handed out, so it is replaced, never changed.
    std::shared_ptr<const AudioFormat> _targetFormat;
    // The buffers handed out last (the current one first), taken again once nobody holds them.
    std::array<AudioBufferPtr, 2> _outputs;
};

std::shared_ptr<IMediaProcessor> CreateCopyConvertMediaProcessor()
{
    return std::make_shared<CopyConvertMediaProcessor>();
}

void CopyConvertMediaProcessor::Reset()
{
    _source.Set(nullptr);
    _streamId.ClearStreamId();
    _targetType = AudioCodecType::PCM32Float;
    _targetFormat.reset();
    _outputs = {};
}

void CopyConvertMediaProcessor::SelectStreamToProcess(MediaStreamID stream, MediaType type)
{
    if (type == MediaType::Audio) {
        _streamId = std::move(stream);
    }
}

AudioCodecType CopyConvertMediaProcessor::SuggestAudioFormat(AudioCodecType type, MediaStreamID stream)
{
    if (type == AudioCodecType::Undefined) {
        const bool mine = !_streamId.IsCleared() && !stream.IsCleared() && stream == _streamId;
        return mine ? _targetType : AudioCodecType::Undefined;
    }
    if (!IsPcmAudioType(type) || !_IsMyStream(stream)) {
        return AudioCodecType::Undefined;
    }
    _targetType = type;
    _targetFormat.reset();
    return type;
}

MediaBuffer CopyConvertMediaProcessor::GetMediaData()
{
    // The source may disconnect this element while it is being pulled.
    const chain::PulledSource::Pull pull(_source);
    if (!pull.Source()) {
        return {};
    }
    MediaBuffer buffer = pull.Source()->GetMediaData();
    if (!_IsMyBuffer(buffer)) {
        return buffer;
    }
    // The stream id and the video buffer stay; only the audio is replaced (each buffer handle that is
    // made or dropped costs a library reference, so none is made for nothing).
    const AudioBufferPtr input = std::move(buffer.audioBuffer);
    const SampleCounter frames = input->GetNumPcmSamples();
    AudioBuffer* output = _Output(*input, frames);
    if (!output) {
        return buffer;
    }
    // The handle is taken before the samples are written, while the buffer's count is still in the cache:
    // writing a block moves it out again.
    buffer.audioBuffer = _outputs[0];
    if (output->CopyAudioSamplesFrom(*input) != frames) {
        chain::SilenceAudioFrames(*output, frames);
    }
    output->SetAudioPositionCounter(input->GetAudioPositionCounter());
    return buffer;
}

AudioBuffer* CopyConvertMediaProcessor::_Output(const AudioBuffer& input, SampleCounter frames)
{
    const std::shared_ptr<const AudioFormat>& inputFormat = input.GetAudioFormatPtr();
    if (!inputFormat) {
        return nullptr;
    }
    if (!_targetFormat) {
        auto format = std::make_shared<AudioFormat>();
        format->Setup(_targetType, inputFormat->GetSampleFrequency(), inputFormat->GetNumberOfChannels());
        // A format made from a buffer without rate or channels is not kept: the next buffer may have them.
        if (!format->IsValidAudioFormat()) {
            return nullptr;
        }
        _targetFormat = std::move(format);
    }
    return chain::ReuseOrAllocate(_outputs, _targetFormat, frames);
}

}  // namespace media
