#include "mediafiles/audio_stream_channel_mixer.h"

#include "common/fs/file_system.h"
#include "media/buffers/audio_buffer.h"
#include "media/buffers/media_buffer.h"
#include "media/elements/media_stream_id.h"
#include "media/formats/video_codec_type.h"
#include "media/library_init.h"
#include "mediafiles/chain_element_support.h"

namespace media {

static fs::FsPointer audioStreamChannelMixerFs;

namespace {

using FormatPtr = std::shared_ptr<const AudioFormat>;

// Channel masks reach 32 channels.
constexpr uint32_t maxMaskChannels = 32;

// The first count channels.
constexpr unsigned int FirstChannels(uint32_t count)
{
    return count >= maxMaskChannels ? ~0u : (1u << count) - 1;
}

// Formats are shared with the buffers handed out, so a change makes a new object instead of editing one
// that a buffer downstream still describes itself by.
void UpdateFormat(FormatPtr& format, AudioCodecType type, uint32_t rate, uint32_t channels)
{
    if (format && format->GetCodecType() == type && format->GetSampleFrequency() == rate &&
        format->GetNumberOfChannels() == channels) {
        return;
    }
    auto made = std::make_shared<AudioFormat>();
    made->Setup(type, rate, channels);
    format = std::move(made);
}

}  // namespace

// All state and negotiation of a channel mixer; the rule that turns an input buffer into an output
// buffer is the derived class's.
class AudioStreamChannelMixerBase : public IAudioStreamChannelMixer
{
public:
    MediaBuffer GetMediaData() override;
    AudioCodecType SuggestAudioFormat(AudioCodecType type, MediaStreamID stream) override;
    VideoCodecType SuggestVideoFormat(VideoCodecType, MediaStreamID) override
    {
        return VideoCodecType::Undefined;
    }
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID stream) override;

    void Reset() override;
    void ClearProcessingState() override {}

    bool SetupChannelMixing(uint32_t inputChannels, uint32_t outputChannels, uint32_t sampleRate) override;

    void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override { _source = std::move(source); }
    std::shared_ptr<IMediaSource> QueryMediaSource() const override { return _source; }
    void SelectStreamToProcess(MediaStreamID stream, MediaType type) override;

protected:
    // The mixed frames of the input in the output format; empty when no output buffer can be made.
    virtual AudioBufferPtr _PerformChannelMixing(const AudioBuffer& input) = 0;
    // Drops what the derived class keeps between pulls.
    virtual void _ResetWorkBuffers() {}

    // Builds the formats once the three numbers are known; false, with the setup left incomplete, before.
    bool _CompleteMixerSetup();
    bool _IsMyStream(const MediaStreamID& stream) { return AcceptStream(_streamId, stream); }
    bool _IsMyBuffer(const MediaBuffer& buffer) { return buffer.audioBuffer && _IsMyStream(buffer.streamId); }

    std::shared_ptr<IMediaSource> _source;
    uint32_t _inputChannels = 0;
    uint32_t _outputChannels = 0;
    uint32_t _sampleRate = 0;
    AudioCodecType _workType = AudioCodecType::PCM32Float;
    AudioCodecType _outputType = AudioCodecType::PCM32Float;
    FormatPtr _workFormat;
    FormatPtr _monoWorkFormat;
    FormatPtr _threeChannelWorkFormat;
    // The work format object itself when the two types are equal.
    FormatPtr _outputFormat;
    MediaStreamID _streamId;
    bool _setupIncomplete = true;
};

void AudioStreamChannelMixerBase::Reset()
{
    _source.reset();
    _inputChannels = 0;
    _outputChannels = 0;
    _sampleRate = 0;
    _workType = AudioCodecType::PCM32Float;
    _outputType = AudioCodecType::PCM32Float;
    _workFormat.reset();
    _monoWorkFormat.reset();
    _threeChannelWorkFormat.reset();
    _outputFormat.reset();
    _streamId.ClearStreamId();
    _setupIncomplete = true;
    _ResetWorkBuffers();
}

void AudioStreamChannelMixerBase::SelectStreamToProcess(MediaStreamID stream, MediaType type)
{
    if (type == MediaType::Audio) {
        _streamId = stream.Clone();
    }
}

bool AudioStreamChannelMixerBase::_CompleteMixerSetup()
{
    if (_inputChannels == 0 || _outputChannels == 0 || _sampleRate == 0) {
        _setupIncomplete = true;
        return false;
    }
    UpdateFormat(_workFormat, _workType, _sampleRate, _outputChannels);
    UpdateFormat(_monoWorkFormat, _workType, _sampleRate, 1);
    UpdateFormat(_threeChannelWorkFormat, _workType, _sampleRate, 3);
    if (_outputType == _workType) {
        _outputFormat = _workFormat;
    } else {
        if (_outputFormat == _workFormat) {
            _outputFormat.reset();
        }
        UpdateFormat(_outputFormat, _outputType, _sampleRate, _outputChannels);
    }
    _setupIncomplete = false;
    return true;
}

bool AudioStreamChannelMixerBase::SetupChannelMixing(uint32_t inputChannels, uint32_t outputChannels,
                                                     uint32_t sampleRate)
{
    if (inputChannels != 0) {
        _inputChannels = inputChannels;
    }
    if (outputChannels != 0) {
        _outputChannels = outputChannels;
    }
    if (sampleRate != 0) {
        _sampleRate = sampleRate;
    }
    _CompleteMixerSetup();
    return _outputChannels != 0;
}

AudioCodecType AudioStreamChannelMixerBase::SuggestAudioFormat(AudioCodecType type, MediaStreamID stream)
{
    if (type == AudioCodecType::Undefined) {
        const bool mine = !_streamId.IsCleared() && !stream.IsCleared() && stream == _streamId;
        return mine ? _outputType : AudioCodecType::Undefined;
    }
    if (!IsPcmAudioType(type)) {
        return AudioCodecType::Undefined;
    }
    const PcmFormatInfo& layout = GetPcmFormatInfo(type);
    if (layout.isPlanar || layout.isMsbFirst) {
        _workType = AudioCodecType::Undefined;
        _outputType = AudioCodecType::Undefined;
        // Formats already built follow, so that no pull mixes in the types given up.
        if (!_setupIncomplete) {
            _CompleteMixerSetup();
        }
        return AudioCodecType::Undefined;
    }
    if (!_IsMyStream(stream)) {
        return AudioCodecType::Undefined;
    }
    _outputType = type;
    if (type == AudioCodecType::PCM32Float || type == AudioCodecType::PCM64Float) {
        _workType = type;
    } else {
        _workType = layout.bitsPerSample < 25 ? AudioCodecType::PCM32Float : AudioCodecType::PCM64Float;
    }
    _CompleteMixerSetup();
    return _outputType;
}

SampleCounter AudioStreamChannelMixerBase::SuggestAudioBufferSampleSize(SampleCounter frames,
                                                                        MediaStreamID stream)
{
    if (!_IsMyStream(stream) || !_source) {
        return 0;
    }
    return _source->SuggestAudioBufferSampleSize(frames, std::move(stream));
}

MediaBuffer AudioStreamChannelMixerBase::GetMediaData()
{
    if (!_source) {
        return {};
    }
    // Held for the pull: the source may disconnect this element meanwhile.
    const std::shared_ptr<IMediaSource> source = _source;
    MediaBuffer buffer = source->GetMediaData();
    if (!_IsMyBuffer(buffer)) {
        return buffer;
    }
    const AudioBuffer& audio = *buffer.audioBuffer;
    if (_sampleRate == 0) {
        _sampleRate = audio.GetSampleFrequency();
    }
    if (_inputChannels == 0) {
        _inputChannels = audio.GetNumChannels();
    }
    if (_setupIncomplete && !_CompleteMixerSetup()) {
        return {};
    }
    AudioBufferPtr mixed = _PerformChannelMixing(audio);
    if (!mixed) {
        return {};
    }
    mixed->SetAudioPositionCounter(audio.GetAudioPositionCounter());
    // The pulled buffer's handles are reused: each one made or dropped costs a library reference.
    buffer.audioBuffer = std::move(mixed);
    buffer.videoBuffer = nullptr;
    buffer.streamId = _streamId;
    return buffer;
}

// The fixed rules. The work-type intermediates never leave the mixer and are reused from pull to pull.
class AudioStreamChannelMixer final : public AudioStreamChannelMixerBase
{
protected:
    AudioBufferPtr _PerformChannelMixing(const AudioBuffer& input) override;
    void _ResetWorkBuffers() override
    {
        _output.reset();
        _stereoWork.reset();
        _threeChannelWork.reset();
        _monoWork.reset();
    }

private:
    // Writes the mixed input into the output; false when a buffer routine refused.
    bool _Mix(AudioBuffer& output, const AudioBuffer& input, SampleCounter frames);
    bool _FoldSixToTwo(AudioBuffer& output, const AudioBuffer& input, SampleCounter frames);
    // The buffer handed out last, taken again once nobody holds it.
    AudioBufferPtr _output;
    AudioBufferPtr _stereoWork;
    AudioBufferPtr _threeChannelWork;
    AudioBufferPtr _monoWork;
};

std::shared_ptr<IAudioStreamChannelMixer> CreateAudioStreamChannelMixer(ChannelMixerType type)
{
    if (type != ChannelMixerType::Standard) {
        return nullptr;
    }
    return std::make_shared<AudioStreamChannelMixer>();
}

AudioBufferPtr AudioStreamChannelMixer::_PerformChannelMixing(const AudioBuffer& input)
{
    const SampleCounter frames = input.GetNumPcmSamples();
    AudioBuffer* output = chain::ReuseOrAllocate(_output, _outputFormat, frames);
    if (!output) {
        return {};
    }
    if (frames > 0 && !_Mix(*output, input, frames)) {
        chain::SilenceAudioFrames(*output, frames);
    }
    return _output;
}

bool AudioStreamChannelMixer::_Mix(AudioBuffer& output, const AudioBuffer& input, SampleCounter frames)
{
    const uint32_t in = _inputChannels;
    const uint32_t out = _outputChannels;
    // The rule is the configured counts' rule; a buffer of another count has no place in it.
    if (input.GetNumChannels() != in) {
        return false;
    }
    if (out == 1) {
        if (_outputFormat == _workFormat) {
            return output.MixChannelsFromBufferPartAndPutToMonoBuffer(input, 0, 0, frames) == frames;
        }
        AudioBuffer* mono = chain::ReuseOrAllocate(_monoWork, _monoWorkFormat, frames);
        return mono && mono->MixChannelsFromBufferPartAndPutToMonoBuffer(input, 0, 0, frames) == frames &&
               output.CopyAudioSamplesFrom(*mono) == frames;
    }
    if (in == 1) {
        if (out > maxMaskChannels) {
            return false;
        }
        for (uint32_t channel = 0; channel < out; ++channel) {
            if (output.InsertAudioChannelsFrom(input, 1u << channel) != frames) {
                return false;
            }
        }
        return true;
    }
    if (in == out) {
        return output.CopyAudioSamplesFrom(input) == frames;
    }
    if (in < out) {
        if (out > maxMaskChannels || output.InsertAudioChannelsFrom(input, FirstChannels(in)) != frames) {
            return false;
        }
        output.ClearAudioChannels(FirstChannels(out) & ~FirstChannels(in));
        return true;
    }
    if (in == 6 && out == 2) {
        return _FoldSixToTwo(output, input, frames);
    }
    return out <= maxMaskChannels && output.SelectAudioChannelsFrom(input, FirstChannels(out)) == frames;
}

bool AudioStreamChannelMixer::_FoldSixToTwo(AudioBuffer& output, const AudioBuffer& input,
                                            SampleCounter frames)
{
    constexpr double keep = 1.0;
    constexpr double centreShare = 0.707;
    // In the work type the output itself holds L and R.
    const bool direct = _outputFormat == _workFormat;
    AudioBuffer* stereo = direct ? &output : chain::ReuseOrAllocate(_stereoWork, _workFormat, frames);
    AudioBuffer* three = chain::ReuseOrAllocate(_threeChannelWork, _threeChannelWorkFormat, frames);
    AudioBuffer* mono = chain::ReuseOrAllocate(_monoWork, _monoWorkFormat, frames);
    if (!stereo || !three || !mono || stereo->SelectAudioChannelsFrom(input, 0x03) != frames ||
        three->SelectAudioChannelsFrom(input, 0x1C) != frames ||
        mono->MixChannelsFromBufferPartAndPutToMonoBuffer(*three, 0, 0, frames) != frames ||
        stereo->MixAudioSamplesByMaskFromBufferPartInterleaved(*mono, 0x01, 0, 0, frames, keep,
                                                               centreShare) != frames ||
        stereo->MixAudioSamplesByMaskFromBufferPartInterleaved(*mono, 0x02, 0, 0, frames, keep,
                                                               centreShare) != frames) {
        return false;
    }
    return direct || output.CopyAudioSamplesFrom(*stereo) == frames;
}

}  // namespace media
