#include "processors/audio_stream_resampler.h"

#include "common/fs/file_system.h"
#include "dsp/resample/soxr_resampler.h"
#include "media/buffers/audio_buffer.h"
#include "media/elements/media_stream_id.h"
#include "media/formats/video_codec_type.h"
#include "media/library_init.h"

namespace media {

namespace {

// The library and the file system outlive every element made in this unit.
impl::LibraryInitTerm audioStreamResamplerLibraryReference;
fs::FsPointer audioStreamResamplerFileSystemReference;

constexpr SampleCounter DefaultBlockFrames = 1024;

// The interleaved, least-significant-byte-first PCM type of an engine sample type.
AudioCodecType EngineCodecType(uint32_t bits, bool isFloat)
{
    return GetPcmCodecType(PcmFormatInfo{bits, bits / 8, isFloat, false, false});
}

}  // namespace

class AudioStreamResamplerBySoXr final : public IAudioStreamResampler
{
public:
    AudioStreamResamplerBySoXr() { Reset(); }

    MediaBuffer GetMediaData() override;
    AudioCodecType SuggestAudioFormat(AudioCodecType type, MediaStreamID stream) override;
    VideoCodecType SuggestVideoFormat(VideoCodecType, MediaStreamID) override
    {
        return VideoCodecType::Undefined;
    }
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID stream) override;

    void Reset() override;
    void ClearProcessingState() override;

    bool SetupResampling(uint32_t channels, uint32_t inputRate, uint32_t outputRate) override;
    bool FinishStream() override;

    void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override;
    std::shared_ptr<IMediaSource> QueryMediaSource() const override { return _source; }
    void SelectStreamToProcess(MediaStreamID stream, MediaType type) override;

private:
    // Configures the engine; true when no set-up is pending afterwards.
    bool _ImplementResamplerSetup();
    // A cleared id never is; the first id offered while the own one is cleared is adopted.
    bool _IsMyStream(const MediaStreamID& stream);
    bool _IsMyBuffer(const MediaBuffer& buffer);
    // The next produced block of frames frames from the engine's first ones; empty when it cannot be made.
    MediaBuffer _TakeOutputBlock(const unsigned char* samples, SampleCounter frames);
    // The block's frames in the engine's sample type and the configured channel count; null when they
    // cannot be brought there.
    const void* _EngineSamples(const AudioBuffer& block, SampleCounter frames);

    std::shared_ptr<IMediaSource> _source;
    uint32_t _inputRate = 0;
    uint32_t _outputRate = 0;
    uint32_t _channels = 0;
    AudioCodecType _workingType = AudioCodecType::PCM32Float;
    SampleCounter _blockFrames = DefaultBlockFrames;
    // Formats are shared with the blocks handed out, so a change makes a new one instead of editing it.
    std::shared_ptr<const AudioFormat> _outputFormat;
    SampleCounter _outputPosition = 0;
    MediaStreamID _streamId;
    std::shared_ptr<dsp::IAudioResampler> _engine;
    uint32_t _engineBits = 0;
    bool _engineFloat = false;
    bool _setupPending = true;
    // Whether input reached the engine since it started, and whether its tail is being handed out.
    bool _fed = false;
    bool _finishing = false;
    // After a finished run, the next block of the stream places the output again.
    bool _placeByNextBlock = false;

    // Reused from pull to pull: the last produced block (while nobody downstream still holds it) and
    // the block that brings input of another layout or channel count to the engine's.
    AudioBufferPtr _outputBlock;
    AudioBufferPtr _conversionBlock;
    std::shared_ptr<const AudioFormat> _conversionFormat;
};

std::shared_ptr<IAudioStreamResampler> CreateAudioStreamResampler()
{
    return std::make_shared<AudioStreamResamplerBySoXr>();
}

void AudioStreamResamplerBySoXr::Reset()
{
    _source.reset();
    _inputRate = 0;
    _outputRate = 0;
    _channels = 0;
    _workingType = AudioCodecType::PCM32Float;
    _blockFrames = DefaultBlockFrames;
    _outputFormat.reset();
    _outputPosition = 0;
    _streamId.ClearStreamId();
    _engine = dsp::CreateAudioResamplerSoX();
    _setupPending = true;
    _fed = false;
    _finishing = false;
    _placeByNextBlock = false;
    _outputBlock.reset();
    _conversionBlock.reset();
    _conversionFormat.reset();
}

void AudioStreamResamplerBySoXr::ClearProcessingState()
{
    _outputPosition = 0;
    _setupPending = true;
}

bool AudioStreamResamplerBySoXr::SetupResampling(uint32_t channels, uint32_t inputRate, uint32_t outputRate)
{
    if (channels == 0 || inputRate == 0 || outputRate == 0) {
        return false;
    }
    _channels = channels;
    _inputRate = inputRate;
    _outputRate = outputRate;
    _setupPending = true;
    return true;
}

bool AudioStreamResamplerBySoXr::FinishStream()
{
    if (!_engine || _setupPending || !_fed) {
        return false;
    }
    _fed = false;
    // Without the flush soxr keeps the last input frames it has not turned into output yet.
    if (!_engine->Flush()) {
        return false;
    }
    _finishing = true;
    return true;
}

void AudioStreamResamplerBySoXr::ConnectMediaSource(std::shared_ptr<IMediaSource> source)
{
    if (source == _source) {
        return;
    }
    _source = std::move(source);
    if (_source) {
        _setupPending = true;
    }
}

void AudioStreamResamplerBySoXr::SelectStreamToProcess(MediaStreamID stream, MediaType type)
{
    if (type == MediaType::Audio) {
        _streamId = stream.Clone();
    }
}

bool AudioStreamResamplerBySoXr::_IsMyStream(const MediaStreamID& stream)
{
    return AcceptStream(_streamId, stream);
}

bool AudioStreamResamplerBySoXr::_IsMyBuffer(const MediaBuffer& buffer)
{
    return buffer.audioBuffer && _IsMyStream(buffer.streamId);
}

AudioCodecType AudioStreamResamplerBySoXr::SuggestAudioFormat(AudioCodecType type, MediaStreamID stream)
{
    if (type == AudioCodecType::Undefined) {
        const bool mine = !_streamId.IsCleared() && !stream.IsCleared() && stream == _streamId;
        return mine ? _workingType : AudioCodecType::Undefined;
    }
    if (!IsPcmAudioType(type)) {
        return AudioCodecType::Undefined;
    }
    const PcmFormatInfo& layout = GetPcmFormatInfo(type);
    if (layout.isPlanar || layout.isMsbFirst) {
        _workingType = AudioCodecType::Undefined;
        return AudioCodecType::Undefined;
    }
    if (!_IsMyStream(stream)) {
        return AudioCodecType::Undefined;
    }
    _workingType = type;
    _engineFloat = layout.isFloat;
    if (layout.isFloat) {
        _engineBits = layout.bitsPerSample == 32 || layout.bitsPerSample == 64 ? layout.bitsPerSample : 64;
    } else {
        // 8- and 24-bit samples run through a 32-bit integer engine.
        _engineBits = layout.bitsPerSample == 16 || layout.bitsPerSample == 32 ? layout.bitsPerSample : 32;
    }
    _setupPending = true;
    return type;
}

SampleCounter AudioStreamResamplerBySoXr::SuggestAudioBufferSampleSize(SampleCounter frames,
                                                                       MediaStreamID stream)
{
    if (_IsMyStream(stream) && frames > 0) {
        _blockFrames = frames;
    }
    return _blockFrames;
}

bool AudioStreamResamplerBySoXr::_ImplementResamplerSetup()
{
    if (!_engine) {
        return !_setupPending;
    }
    _engine->Clear();
    if (_channels != 0 && _engineBits != 0 &&
        _engine->SetPcmInFormat(_inputRate, _channels, _engineBits, _engineFloat, false) &&
        _engine->SetPcmOutFormat(_outputRate, _channels, _engineBits, _engineFloat, false) &&
        _engine->Start(0, false, 2.0)) {
        _setupPending = false;
        _fed = false;
        _finishing = false;
        _placeByNextBlock = false;
        const AudioFormat output(_workingType, _outputRate, _channels);
        if (!_outputFormat || !(*_outputFormat == output)) {
            _outputFormat = std::make_shared<const AudioFormat>(output);
            _outputBlock.reset();
        }
        const AudioFormat conversion(EngineCodecType(_engineBits, _engineFloat), _inputRate, _channels);
        if (!_conversionFormat || !(*_conversionFormat == conversion)) {
            _conversionFormat = std::make_shared<const AudioFormat>(conversion);
            _conversionBlock.reset();
        }
    }
    return !_setupPending;
}

MediaBuffer AudioStreamResamplerBySoXr::GetMediaData()
{
    if (!_source || !_engine) {
        return {};
    }
    bool firstBlock = false;
    if (_setupPending) {
        if (!_ImplementResamplerSetup()) {
            return {};
        }
        firstBlock = true;
    }
    for (;;) {
        const unsigned long available = _engine->GetAvailableOutputSamples();
        if (available >= static_cast<unsigned long>(_blockFrames)) {
            if (const unsigned char* samples =
                    _engine->GetPtrToOutSamples(static_cast<unsigned long>(_blockFrames))) {
                return _TakeOutputBlock(samples, _blockFrames);
            }
        }
        if (_finishing) {
            if (available > 0) {
                if (const unsigned char* samples = _engine->GetPtrToOutSamples(available)) {
                    return _TakeOutputBlock(samples, static_cast<SampleCounter>(available));
                }
            }
            // The tail is out: a source that goes on starts a new run of the engine.
            _setupPending = true;
            if (!_ImplementResamplerSetup()) {
                return {};
            }
            _placeByNextBlock = true;
        }
        MediaBuffer input = _source->GetMediaData();
        if (!_IsMyBuffer(input)) {
            return input;
        }
        const AudioBuffer& block = *input.audioBuffer;
        const SampleCounter frames = block.GetNumPcmSamples();
        if (block.GetMemoryPtr() == nullptr || frames <= 0) {
            return {};
        }
        const void* samples = _EngineSamples(block, frames);
        if (samples == nullptr || !_engine->Put(samples, static_cast<unsigned long>(frames))) {
            return {};
        }
        _fed = true;
        if (firstBlock || _placeByNextBlock) {
            AudioPosition position(0, _outputRate);
            position.Set(block.GetAudioPosition());
            _outputPosition = position.GetCounter();
            firstBlock = false;
            _placeByNextBlock = false;
        }
    }
}

MediaBuffer AudioStreamResamplerBySoXr::_TakeOutputBlock(const unsigned char* samples, SampleCounter frames)
{
    if (!_outputFormat || !_outputFormat->IsPcmAudioFormat()) {
        return {};
    }
    if (!_outputBlock || _outputBlock.use_count() != 1 || !_outputBlock->SetPcmSampleSize(frames, false)) {
        _outputBlock = AudioBuffer::Allocate(_outputFormat, frames);
        if (!_outputBlock) {
            return {};
        }
    }
    const SampleCounter converted =
        _outputBlock->PutAudioSamplesToBufferInterleaved(samples, _engineBits, _engineFloat, 0, frames);
    if (converted <= 0) {
        return {};
    }
    _engine->DropSamples(static_cast<unsigned long>(converted));
    _outputBlock->SetAudioPositionCounter(_outputPosition);
    _outputPosition += converted;

    MediaBuffer result;
    result.audioBuffer = _outputBlock;
    result.streamId = _streamId;
    return result;
}

const void* AudioStreamResamplerBySoXr::_EngineSamples(const AudioBuffer& block, SampleCounter frames)
{
    const PcmFormatInfo& layout = GetPcmFormatInfo(block.GetAudioCodecType());
    if (block.GetAudioCodecType() == _workingType && layout.bitsPerSample == _engineBits &&
        block.GetNumChannels() == _channels) {
        return block.GetMemoryPtr();
    }
    // The engine reads configured-width frames: any other layout, width or channel count is converted.
    if (!_conversionFormat) {
        return nullptr;
    }
    if (!_conversionBlock) {
        _conversionBlock = AudioBuffer::Allocate(_conversionFormat, frames);
        if (!_conversionBlock) {
            return nullptr;
        }
    }
    if (!_conversionBlock->SetPcmSampleSize(frames, false) ||
        _conversionBlock->CopyAudio(block, 0, 0, frames) != frames) {
        return nullptr;
    }
    return _conversionBlock->GetMemoryPtr();
}

}  // namespace media
