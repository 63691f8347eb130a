/*
 * Measures the peak of each channel while blocks flow through the element unchanged. GetMediaData
 * pulls a block from _source and hands it to Analyze, which gets planar floats from _FloatPlanes,
 * feeds one detector per channel and keeps the peaks in _levels. Setup must run first, because
 * Analyze refuses a block whose channel count differs from the number of detectors. Silence
 * changes go out while the channels are being measured, levels only after the last channel, once
 * enough frames have been counted. Reset drops the source, the callbacks and the detectors, so
 * these must be set again afterwards.
 */
#include "processors/audio_peak_silence_analyzer.h"

#include "common/fs/file_system.h"
#include "media/buffers/audio_buffer.h"
#include "media/elements/media_stream_id.h"
#include "media/elements/pass_through.h"
#include "media/formats/video_codec_type.h"
#include "media/library_init.h"

#include <algorithm>
#include <vector>

namespace media {

namespace {

// The library and the file system outlive every element made in this unit.
impl::LibraryInitTerm audioPeakSilenceAnalyzerLibraryReference;
fs::FsPointer audioPeakSilenceAnalyzerFileSystemReference;

}  // namespace

class AudioPeakAndSilenceAnalyzer final : public IAudioPeakAndSilenceAnalyzer
{
public:
    AudioPeakAndSilenceAnalyzer() = default;
    // The callbacks go before anything they might reach.
    ~AudioPeakAndSilenceAnalyzer() override { Reset(); }

    MediaBuffer GetMediaData() override;
    AudioCodecType SuggestAudioFormat(AudioCodecType type, MediaStreamID stream) override
    {
        return passthrough::SuggestAudioFormat(_source.get(), type, std::move(stream));
    }
    VideoCodecType SuggestVideoFormat(VideoCodecType, MediaStreamID) override
    {
        // Only audio is measured here, so a video suggestion is not passed on to the source,
        // unlike the two audio ones.
        return VideoCodecType::Undefined;
    }
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID stream) override
    {
        return passthrough::SuggestAudioBufferSampleSize(_source.get(), frames, std::move(stream));
    }

    void Reset() override;
    void ClearProcessingState() override;

    ErrInfo Setup(const std::wstring& name, uint32_t channels,
                  const dsp::PeakAndSilenceAnalyzerThresholds& thresholds) override;
    // The frame count so far is kept: with 800 frames counted, a new period of 500 is reached by
    // the next measured block, even a short one.
    void SetLevelChangedCallback(uint32_t periodFrames, const LevelCallback& callback) override
    {
        _levelPeriod = periodFrames;
        _levelCallback = callback;
    }
    void SetSilenceChangedCallback(const SilenceCallback& callback) override { _silenceCallback = callback; }
    bool Analyze(const AudioBuffer& block) override;

    // Null disconnects; GetMediaData then returns empty blocks.
    void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override { _source = std::move(source); }
    std::shared_ptr<IMediaSource> QueryMediaSource() const override { return _source; }
    // Names the stream in level reports; blocks of every stream are measured.
    void SelectStreamToProcess(MediaStreamID stream, MediaType type) override
    {
        // Selecting a stream of another type leaves the earlier audio stream id in place.
        if (type == MediaType::Audio) {
            _streamId = std::move(stream);
        }
    }

private:
    // The planes of the block as 32-bit floats: its own memory when it is planar float, else the work
    // block's after conversion. Null when the block cannot be converted.
    const float* _FloatPlanes(const AudioBuffer& block, SampleCounter frames);

    std::shared_ptr<IMediaSource> _source;
    MediaStreamID _streamId;
    LevelCallback _levelCallback;
    uint32_t _levelPeriod = 0;
    uint32_t _framesSinceReport = 0;
    SilenceCallback _silenceCallback;
    // Same length as _levels: Setup sizes both to the channel count and Reset empties both, so one
    // index serves for both.
    std::vector<dsp::PeakAndSilenceAnalyzer> _analyzers;
    std::vector<float> _levels;
    // Holds converted samples, kept between blocks so that a steady stream allocates once.
    AudioBufferPtr _workBlock;
};

std::shared_ptr<IAudioPeakAndSilenceAnalyzer> CreateAudioPeakAndSilenceAnalyzer()
{
    return std::make_shared<AudioPeakAndSilenceAnalyzer>();
}

void AudioPeakAndSilenceAnalyzer::Reset()
{
    _source.reset();
    _analyzers.clear();
    _workBlock.reset();
    _levels.clear();
    _framesSinceReport = 0;
    // _levelPeriod and _streamId keep their values; the period has no effect until a level
    // callback is set again.
    _levelCallback = nullptr;
    _silenceCallback = nullptr;
}

// Forgets what was measured but keeps the set-up, so measuring goes on with the next block without
// a new Setup.
void AudioPeakAndSilenceAnalyzer::ClearProcessingState()
{
    for (auto& analyzer : _analyzers) {
        analyzer.ClearState();
    }
    std::fill(_levels.begin(), _levels.end(), 0.0f);
    _framesSinceReport = 0;
}

ErrInfo AudioPeakAndSilenceAnalyzer::Setup(const std::wstring& name, uint32_t channels,
                                           const dsp::PeakAndSilenceAnalyzerThresholds& thresholds)
{
    _levels.resize(channels, 0.0f);
    // Detectors are rebuilt, not adjusted, so a repeated Setup drops their silence state.
    _analyzers.clear();
    _analyzers.reserve(channels);
    for (uint32_t c = 0; c < channels; ++c) {
        dsp::PeakAndSilenceAnalyzerInfo info;
        info.id = name;
        info.thresholds = thresholds;
        // _silenceCallback is looked up at the moment of a change, so one set after Setup still
        // takes effect. The report names the stream by the id the detector passes, not by
        // _streamId.
        info.callback = [this, c](const std::wstring& id, bool silent) {
            if (_silenceCallback) {
                _silenceCallback(c, silent, MediaStreamID(id));
            }
        };
        _analyzers.emplace_back(info);
    }
    return ErrInfo("Setup", __FILE__, __LINE__);
}

const float* AudioPeakAndSilenceAnalyzer::_FloatPlanes(const AudioBuffer& block, SampleCounter frames)
{
    if (block.GetAudioCodecType() == AudioCodecType::PCM32FloatP) {
        // Planar float input needs no conversion memory; the pointer returned is only good while
        // the caller's block lives.
        _workBlock.reset();
        return reinterpret_cast<const float*>(block.GetMemoryPtr());
    }
    const unsigned rate = block.GetSampleFrequency();
    const unsigned channels = block.GetNumChannels();
    // The channel count is part of the test too: the planes are read by the block's count.
    if (!_workBlock || _workBlock->GetSampleFrequency() != rate || _workBlock->GetNumPcmSamples() != frames ||
        _workBlock->GetNumChannels() != channels) {
        // A change of rate, length or channel count, such as a shorter last block, gets a new work
        // block.
        _workBlock = AudioBuffer::Allocate(
            std::make_shared<const AudioFormat>(AudioCodecType::PCM32FloatP, rate, channels), frames);
        if (!_workBlock) {
            return nullptr;
        }
    }
    // A short copy counts as failure, since the rest of the planes would hold samples that are not
    // from this block.
    if (frames > 0 && _workBlock->CopyAudio(block, 0, 0, 0) != frames) {
        return nullptr;
    }
    return reinterpret_cast<const float*>(_workBlock->GetMemoryPtr());
}

bool AudioPeakAndSilenceAnalyzer::Analyze(const AudioBuffer& block)
{
    // Refused before any state changes, so the levels, the detectors and the frame count stay as
    // they were.
    if (!block.IsValidAudioBuffer() || !block.IsPcmAudioBuffer() ||
        block.GetNumChannels() != _analyzers.size()) {
        return false;
    }
    const SampleCounter frames = block.GetNumPcmSamples();
    const float* planes = _FloatPlanes(block, frames);
    // With no frames a null pointer does no harm: nothing is read and the peaks are 0.
    if (planes == nullptr && frames > 0) {
        return false;
    }
    std::fill(_levels.begin(), _levels.end(), 0.0f);
    // A silence callback can run inside this loop, so it must not call Setup or Reset, which clear
    // the vector being walked.
    for (size_t c = 0; c < _analyzers.size(); ++c) {
        // The planes lie one after another: with 2 channels of 480 frames, channel 1 starts at
        // float 480.
        const float peak =
            frames > 0 ? dsp::PeakAndSilenceAnalyzer::GetLocalAbsMax(planes + c * static_cast<size_t>(frames),
                                                                     static_cast<unsigned long>(frames), 1.0f)
                       : 0.0f;
        // May report a change through the silence callback at once.
        _analyzers[c].Analyze(peak);
        // Also turns a NaN peak into 0, as the comparison is false for it.
        _levels[c] = peak > 0.0f ? peak : 0.0f;
    }
    _framesSinceReport += static_cast<uint32_t>(frames);
    // The excess is dropped, not carried over: with a period of 1000 and blocks of 480 frames the
    // report comes after the third block, at 1440, and counting restarts at 0. The levels are
    // those of this block alone, not the highest of the period.
    if (_levelCallback && _framesSinceReport >= _levelPeriod) {
        for (size_t c = 0; c < _levels.size(); ++c) {
            _levelCallback(c, _levels[c], _streamId);
        }
        _framesSinceReport = 0;
    }
    return true;
}

MediaBuffer AudioPeakAndSilenceAnalyzer::GetMediaData()
{
    if (!_source) {
        return {};
    }
    MediaBuffer block = _source->GetMediaData();
    if (block.audioBuffer) {
        // A block that Analyze refuses is still passed on; only its measurement is missing.
        Analyze(*block.audioBuffer);
    }
    return block;
}

}  // namespace media
