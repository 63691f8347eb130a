// src/rtpio/stretch/soxr_stretch_buffer.h
#pragma once

#include "common/err_info.h"
#include "dsp/analysis/buffer_meter.h"
#include "dsp/analysis/io_rate_meter.h"
#include "dsp/analysis/median_filter.h"
#include "dsp/resample/direct_resampler.h"
#include "media/buffers/audio_buffer.h"
#include "media/stretch/stretch_buffer.h"
#include "rtp/metrics/rtp_stretch_buffer_metrics.h"
#include "rtp/stretch_buffer_context.h"
#include "runtime/metrics/metric.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class IDebugLog;

namespace metrics {
class Registry;
}

namespace Media {

// A plain mutex that can also record the longest time it was held, for benchmarks. Off (the default)
// it costs one predictable branch per lock and per unlock.
class HoldTimedMutex
{
public:
    void lock()
    {
        _mutex.lock();
        if (_timing.load(std::memory_order_relaxed)) {
            _since = std::chrono::steady_clock::now();
        }
    }
    void unlock()
    {
        if (_timing.load(std::memory_order_relaxed)) {
            const auto held = std::chrono::steady_clock::now() - _since;
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(held).count();
            if (ns > _longestNs.load(std::memory_order_relaxed)) {
                _longestNs.store(ns, std::memory_order_relaxed);
            }
        }
        _mutex.unlock();
    }
    void SetHoldTiming(bool on) { _timing.store(on, std::memory_order_relaxed); }
    std::int64_t GetLongestHoldNs() const { return _longestNs.load(std::memory_order_relaxed); }

private:
    std::mutex _mutex;
    std::atomic<bool> _timing{false};
    std::chrono::steady_clock::time_point _since;
    std::atomic<std::int64_t> _longestNs{0};
};

// The clock-drift stretch buffer of the Soxr type: a ring of interleaved float frames filled by the
// receive thread and drained by the audio cycle, behind a variable-ratio resampler whose ratio keeps the
// fill level at its target while the sender's clock drifts from ours. The variants decide on which
// thread the resampling runs (SoxrStretchBufferOnPush, SoxrStretchBufferOnPull); it never runs under
// the mutex. Every push and pull of a buffer whose Init failed returns false.
class SoxrStretchBuffer : public ISyncStretchBuffer
{
public:
    enum class EWorkingState : std::uint32_t
    {
        Warming = 0,
        Ready = 1,
        Error = 2,
    };
    // "Warming", "Ready", "Error"; the empty text for any other value.
    static std::wstring WorkingStateToStr(EWorkingState state);

    // The on-pull variant when the context resamples on pull, else the on-push one, initialised from the
    // context. The buffer is returned even when Init failed (it then refuses everything).
    static std::shared_ptr<SoxrStretchBuffer> Create(metrics::Registry& registry,
                                                     const metrics::Labels& labels, std::wstring name,
                                                     const Network::StretchBufferContext& context);

    ~SoxrStretchBuffer() override;

    ErrInfo Init(const Network::StretchBufferContext& context);
    // The context with every bad value corrected, each correction logged.
    Network::StretchBufferSoxrContext ValidateInfo(const Network::StretchBufferSoxrContext& context) const;

    bool PushData(const float* samples, const media::SampleCounter& frames) override;
    bool PushData(const StretchBufProducer& producer, const media::SampleCounter& frames) override;
    bool PushData(const media::AudioBuffer& buffer) override;
    bool PullData(media::AudioBuffer& buffer) override;
    bool PullData(float* samples, const media::SampleCounter& frames) override;
    std::uint64_t GetNumElems() const override;
    void SetBufferEventCallback(const StretchBufEventCallback& callback) override;
    void SetBufferLogCallback(const StretchBufLogCallback& callback) override;
    double GetIoRatio() const override;
    // Changes what GetIoRatio reports, not the resampler: the next change the control computes does.
    double SetIoRatio(const double& ratio) override;
    void OnSyncError() override;
    // Lets the metric set append its statistics and logs the whole text; always false.
    bool CollectStatistics(std::basic_ostringstream<wchar_t>& out) override;

    bool IsPushAndPullStarted() const;
    // More than two seconds of frames were pushed and pulled.
    bool IsPushAndPullStable() const;
    // Fill level in frames, without the lock.
    std::uint64_t GetBufferSamplesSize() const;
    EWorkingState GetWorkingState() const { return _state.load(std::memory_order_relaxed); }
    const Network::StretchBufferSoxrContext& GetConfiguration() const { return _config; }
    std::uint32_t GetTargetFill() const { return _targetFill; }
    std::uint64_t GetRatioRamp() const { return _ratioRamp; }
    // The ring's size in floats.
    std::uint64_t GetRingSize() const;

protected:
    SoxrStretchBuffer(metrics::Registry& registry, const metrics::Labels& labels, std::wstring name);

    virtual bool PushDataInternal(const float* samples, const media::SampleCounter& frames) = 0;
    virtual bool PushDataInternal(const StretchBufProducer& producer, const media::SampleCounter& frames) = 0;
    virtual bool PullDataInternal(float* samples, const media::SampleCounter& frames) = 0;
    // Makes the resampler of a type; empty for a type that has none.
    virtual std::unique_ptr<dsp::IAudioResamplerDirect> MakeResampler(dsp::AudioResamplerType type);

    // The operations below run with the mutex held.
    ErrInfo Reinit();
    // The ratio control, after frames were handled in Ready.
    void HandleIoRatio(unsigned int frames);
    // The buffer-level half of the control as a query; true when a new ratio was computed.
    bool GetIoRatioFromBufferMeter(double& ratio, unsigned int frames);
    // True when the state changed; entering Warming re-initialises.
    bool SetWorkingState(EWorkingState state);
    // Error becomes Warming (re-initialising), Warming becomes Ready once the target fill is reached.
    void CheckWorkingState();
    void InitMetrics() {}

    // Both sides have been counted since the start or the last Reinit.
    bool _IsStarted() const;
    // The rate meter's input and output sides, once both counters passed two seconds.
    void _FeedRateIn(std::uint64_t frames);
    void _FeedRateOut(std::uint64_t frames);
    // Warming becomes Ready once the ring holds the target fill.
    void _WarmUpCheck();
    void _RingWrite(const float* samples, std::uint64_t count);
    // Grows the storage to floats, keeping the held frames in order.
    void _RingGrow(std::uint64_t floats);
    // Makes the ring hold the target fill and two pushes of frames; answers the ring's frames before it
    // grew, 0 when it had the room. _LogRingGrowth, outside the mutex, says so.
    std::uint64_t _KeepRoomForPush(std::uint64_t frames);
    void _LogRingGrowth(std::uint64_t fromFrames, std::uint64_t pushFrames) const;
    void _RingRead(float* destination, std::uint64_t count);
    std::uint64_t _RingFree() const { return _ring.size() - _stored.load(std::memory_order_relaxed); }
    std::uint64_t _RingStored() const { return _stored.load(std::memory_order_relaxed); }
    void _SetState(EWorkingState state) { _state.store(state, std::memory_order_relaxed); }
    void _Log(int level, std::wstring text) const;
    void _ObserveResampling(std::int64_t beginMks);

    const std::wstring _name;
    const std::wstring _prefix;
    std::shared_ptr<IDebugLog> _debugLog;
    bool _logOn = false;
    bool _stateOn = false;
    bool _traceOn = false;
    mutable HoldTimedMutex _mutex;
    std::atomic<bool> _initialized{false};
    const metrics::Labels _labels;
    metrics::Registry& _registry;
    std::unique_ptr<Network::RtpSoxrStretchBufferMetrics> _metrics;
    Network::StretchBufferSoxrContext _config;
    std::uint64_t _channels = 0;
    std::uint64_t _rate = 0;
    std::unique_ptr<dsp::IAudioResamplerDirect> _resampler;

    struct RateMeter
    {
        dsp::IoRateMeter meter;
        dsp::MedianFilter<double> rates;
        double refill = 1.0;
    };

    // Changes the counters outside the mutex, as the started test expects.
    void _CountPush(std::uint64_t frames);
    void _CountPull(std::uint64_t frames);
    bool _IsInPlaceFloat(const media::AudioBuffer& buffer) const;
    void _ResetCounters();

    std::vector<float> _ring;
    std::uint64_t _readPos = 0;
    std::atomic<std::uint64_t> _stored{0};
    std::unique_ptr<RateMeter> _rateMeter;
    dsp::BufferMeter _bufferMeter;
    double _initialIoRatio = 1.0;
    std::atomic<double> _ioRatio{1.0};
    std::uint64_t _ratioRamp = 32;
    std::atomic<EWorkingState> _state{EWorkingState::Warming};
    std::uint32_t _targetFill = 0;
    std::uint64_t _lastRatioUpdateSecond = 0;
    std::atomic<std::uint64_t> _pushedFrames{0};
    std::atomic<std::uint64_t> _pulledFrames{0};
    media::AudioBufferPtr _pushConversion;
    media::AudioBufferPtr _pullConversion;
    StretchBufEventCallback _eventCallback;
    StretchBufLogCallback _logCallback;
};

}  // namespace Media
