#include "processors/gain_adjuster.h"

#include "common/fs/file_system.h"
#include "media/buffers/audio_buffer.h"
#include "media/elements/media_stream_id.h"
#include "media/elements/pass_through.h"
#include "media/formats/video_codec_type.h"
#include "media/library_init.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

namespace media {

namespace {

// The library and the file system outlive every element made in this unit.
impl::LibraryInitTerm gainAdjusterLibraryReference;
fs::FsPointer gainAdjusterFileSystemReference;

// Frame k of the n frames from offset is multiplied by start + (end - start) * k / n. Each gain is
// computed from its index, not summed up frame by frame: a running sum in the sample type drifts by up to
// a frame's worth of a one-second ramp within one block, and its chain of additions cannot be vectorised.
template <typename T>
void ScaleFrames(unsigned char* memory, SampleCounter framesHeld, unsigned channels, bool planar,
                 SampleCounter offset, SampleCounter n, double start, double end)
{
    T* data = reinterpret_cast<T*>(memory);
    const double step = (end - start) / static_cast<double>(n);
    // Segments lie within one block, whose frame count fits an int, and int indices vectorise.
    const int count = static_cast<int>(n);
    if (planar && channels > 1) {
        for (unsigned c = 0; c < channels; ++c) {
            T* p = data + c * framesHeld + offset;
            for (int k = 0; k < count; ++k) {
                p[k] = p[k] * static_cast<T>(start + step * k);
            }
        }
        return;
    }
    T* p = data + offset * channels;
    if (channels == 1) {
        for (int k = 0; k < count; ++k) {
            p[k] = p[k] * static_cast<T>(start + step * k);
        }
    } else if (channels == 2) {
        for (int k = 0; k < count; ++k) {
            const T g = static_cast<T>(start + step * k);
            p[2 * k] = p[2 * k] * g;
            p[2 * k + 1] = p[2 * k + 1] * g;
        }
    } else {
        for (int k = 0; k < count; ++k) {
            const T g = static_cast<T>(start + step * k);
            T* frame = p + static_cast<size_t>(k) * channels;
            for (unsigned c = 0; c < channels; ++c) {
                frame[c] = frame[c] * g;
            }
        }
    }
}

// Scales frames offset .. offset + n - 1 of a float PCM block, planes one by one; other blocks stay.
void ScaleBlock(AudioBuffer& block, SampleCounter offset, SampleCounter n, double start, double end)
{
    const PcmFormatInfo& layout = GetPcmFormatInfo(block.GetAudioCodecType());
    unsigned char* memory = block.GetMemoryPtr();
    const SampleCounter held = block.GetNumPcmSamples();
    if (!layout.isFloat || memory == nullptr || n <= 0 || offset < 0 || offset + n > held) {
        return;
    }
    const unsigned channels = block.GetNumChannels();
    if (layout.bitsPerSample == 32) {
        ScaleFrames<float>(memory, held, channels, layout.isPlanar, offset, n, start, end);
    } else if (layout.bitsPerSample == 64) {
        ScaleFrames<double>(memory, held, channels, layout.isPlanar, offset, n, start, end);
    }
}

}  // namespace

class GainAdjuster final : public IGainAdjuster
{
public:
    // One gain target: the gain to reach when duration seconds have run.
    struct GainStep
    {
        double duration = 0.0;
        double gain = 1.0;
        // The frames still to run at rate, counted once converted: the remaining seconds would round
        // down by a frame in most blocks and shorten the ramp.
        SampleCounter frames = 0;
        uint32_t rate = 0;
    };

    // A run of frames of the block being processed, ramped from startGain towards endGain.
    struct GainSegment
    {
        SampleCounter offset = 0;
        SampleCounter length = 0;
        double startGain = 1.0;
        double endGain = 1.0;
    };

    GainAdjuster() { _segments.reserve(5); }

    MediaBuffer GetMediaData() override;
    AudioCodecType SuggestAudioFormat(AudioCodecType type, MediaStreamID stream) override;
    VideoCodecType SuggestVideoFormat(VideoCodecType type, MediaStreamID stream) override;
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID stream) override;

    void Reset() override;
    // Steps and gain survive: there is no other processing state.
    void ClearProcessingState() override {}

    void SetGain(double gain, double time) override;
    void FadeIn(double startGain, double targetGain, double delay, double duration) override;
    void FadeOut(double targetGain, double afterGain, double delay, double duration) override;
    double GetCurrentGain() const override { return _currentGain.load(); }

    void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override;
    std::shared_ptr<IMediaSource> QueryMediaSource() const override;
    // Every stream that passes is processed.
    void SelectStreamToProcess(MediaStreamID, MediaType) override {}

private:
    // A command replaces the whole queue and queues at most three steps, so the queue never allocates
    // and a command holds the step lock only for a few stores.
    class StepQueue
    {
    public:
        bool Empty() const { return _count == 0; }
        void Clear() { _head = _count = 0; }
        void Push(double duration, double gain)
        {
            _steps[(_head + _count++) % _steps.size()] = GainStep{duration, gain};
        }
        GainStep& Front() { return _steps[_head]; }
        void Pop()
        {
            _head = (_head + 1) % _steps.size();
            --_count;
        }

    private:
        std::array<GainStep, 3> _steps{};
        size_t _head = 0;
        size_t _count = 0;
    };

    // Cuts a block of frames at rate into segments, consuming the steps; returns the gain reached.
    double _CutIntoSegments(SampleCounter frames, uint32_t rate);
    // The frames the step still runs at rate; 0 for a step to take at once.
    static SampleCounter _StepFrames(GainStep& step, uint32_t rate);

    mutable std::mutex _sourceLock;
    std::shared_ptr<IMediaSource> _source;
    std::atomic<double> _currentGain{1.0};
    std::mutex _stepLock;
    StepQueue _steps;
    // Used by the pulling thread alone; keeps its capacity from block to block.
    std::vector<GainSegment> _segments;
};

std::shared_ptr<IGainAdjuster> CreateGainAdjuster()
{
    return std::make_shared<GainAdjuster>();
}

// ---- Source side

AudioCodecType GainAdjuster::SuggestAudioFormat(AudioCodecType type, MediaStreamID stream)
{
    std::lock_guard lock(_sourceLock);
    return passthrough::SuggestAudioFormat(_source.get(), type, std::move(stream));
}

VideoCodecType GainAdjuster::SuggestVideoFormat(VideoCodecType type, MediaStreamID stream)
{
    std::lock_guard lock(_sourceLock);
    return passthrough::SuggestVideoFormat(_source.get(), type, std::move(stream));
}

SampleCounter GainAdjuster::SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID stream)
{
    std::lock_guard lock(_sourceLock);
    return passthrough::SuggestAudioBufferSampleSize(_source.get(), frames, std::move(stream));
}

void GainAdjuster::ConnectMediaSource(std::shared_ptr<IMediaSource> source)
{
    std::lock_guard lock(_sourceLock);
    _source = std::move(source);
}

std::shared_ptr<IMediaSource> GainAdjuster::QueryMediaSource() const
{
    std::lock_guard lock(_sourceLock);
    return _source;
}

void GainAdjuster::Reset()
{
    {
        std::lock_guard lock(_sourceLock);
        _source.reset();
    }
    std::lock_guard lock(_stepLock);
    _currentGain.store(1.0);
    _steps.Clear();
}

// ---- Commands

// A gain that is not a finite number would turn every later sample into NaN: such commands are ignored.

void GainAdjuster::SetGain(double gain, double time)
{
    if (!std::isfinite(gain)) {
        return;
    }
    std::lock_guard lock(_stepLock);
    _steps.Clear();
    if (time == 0.0) {
        _currentGain.store(gain);
        return;
    }
    _steps.Push(time, gain);
}

void GainAdjuster::FadeIn(double startGain, double targetGain, double delay, double duration)
{
    if (!std::isfinite(startGain) || !std::isfinite(targetGain)) {
        return;
    }
    std::lock_guard lock(_stepLock);
    _steps.Clear();
    double g = _currentGain.load();
    _steps.Push(delay, g);
    if (startGain > g) {
        _steps.Push(0.0, startGain);
        g = startGain;
    }
    if (!(g > targetGain)) {
        _steps.Push(duration, targetGain);
    }
}

void GainAdjuster::FadeOut(double targetGain, double afterGain, double delay, double duration)
{
    if (!std::isfinite(targetGain) || !std::isfinite(afterGain)) {
        return;
    }
    std::lock_guard lock(_stepLock);
    _steps.Clear();
    const double g = _currentGain.load();
    _steps.Push(delay, g);
    _steps.Push(duration, std::min(g, targetGain));
    _steps.Push(0.0, afterGain);
}

// ---- Processing

SampleCounter GainAdjuster::_StepFrames(GainStep& step, uint32_t rate)
{
    if (step.rate != rate) {
        step.rate = rate;
        AudioPosition length(0, rate);
        if (!(step.duration > 0.0)) {
            step.frames = 0;
        } else if (length.SetSeconds(step.duration)) {
            step.frames = length.GetCounter();
        } else {
            // Beyond the counter's range (or infinite): the gain practically holds.
            step.frames = std::numeric_limits<SampleCounter>::max();
        }
    }
    return step.frames;
}

double GainAdjuster::_CutIntoSegments(SampleCounter frames, uint32_t rate)
{
    double g = _currentGain.load(std::memory_order_relaxed);
    SampleCounter offset = 0;
    while (frames > 0) {
        if (_steps.Empty()) {
            _segments.push_back({offset, frames, g, g});
            break;
        }
        GainStep& step = _steps.Front();
        const SampleCounter length = _StepFrames(step, rate);
        if (length <= 0) {
            g = step.gain;
            _steps.Pop();
            continue;
        }
        const SampleCounter n = std::min(length, frames);
        if (step.gain == g) {
            _segments.push_back({offset, n, g, g});
        } else {
            const double reached =
                n == length ? step.gain
                            : g + (step.gain - g) * static_cast<double>(n) / static_cast<double>(length);
            _segments.push_back({offset, n, g, reached});
            g = reached;
        }
        offset += n;
        frames -= n;
        step.frames -= n;
        step.duration -= static_cast<double>(n) / static_cast<double>(rate);
    }
    return g;
}

MediaBuffer GainAdjuster::GetMediaData()
{
    MediaBuffer result;
    {
        std::lock_guard lock(_sourceLock);
        if (!_source) {
            return result;
        }
        result = _source->GetMediaData();
    }
    if (!result.audioBuffer) {
        return result;
    }
    AudioBuffer& block = *result.audioBuffer;
    const uint32_t rate = block.GetSampleFrequency();
    // A block that is not PCM, or has no rate, takes no time.
    const SampleCounter frames = rate == 0 ? 0 : block.GetNumPcmSamples();

    bool stepped = false;
    double gain = 1.0;
    _segments.clear();
    {
        std::lock_guard lock(_stepLock);
        if (_steps.Empty()) {
            gain = _currentGain.load(std::memory_order_relaxed);
        } else {
            stepped = true;
            _currentGain.store(_CutIntoSegments(frames, rate));
        }
    }
    if (!stepped) {
        if (gain != 1.0) {
            ScaleBlock(block, 0, block.GetNumPcmSamples(), gain, gain);
        }
        return result;
    }
    for (const GainSegment& s : _segments) {
        // A constant 1.0 is never multiplied, so such stretches stay bit-identical.
        if (s.startGain != s.endGain || s.startGain != 1.0) {
            ScaleBlock(block, s.offset, s.length, s.startGain, s.endGain);
        }
    }
    return result;
}

}  // namespace media
