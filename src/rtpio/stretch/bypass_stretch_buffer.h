#pragma once

#include "media/buffers/audio_buffer.h"
#include "media/formats/audio_format.h"
#include "media/stretch/stretch_buffer.h"
#include "runtime/log_rate_limit.h"
#include "runtime/metrics/family.h"
#include "runtime/metrics/value_stat.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class IDebugLog;

namespace Media {

// What a bypass stretch buffer is made from.
struct BypassStretchBufferInfo
{
    std::wstring name;
    uint32_t sampleRate = 0;
    uint32_t channelCount = 0;
    uint32_t delayMs = 0;     // the fill the buffer keeps returning to
    uint32_t maxDelayMs = 0;  // the initial size of its store
    bool logEnabled = false;
    bool stateLogEnabled = false;  // carried, not consulted
    bool traceLogEnabled = false;  // carried, not consulted
};

// The stretch buffer of streams whose clock drift is not resampled away: a FIFO of interleaved float
// frames with a fixed target latency (the middle level, delay ms of frames). It starts holding the middle
// level in silence. Drift and jitter are absorbed by two corrections made on push: a push into an empty
// store first fills it to the middle with silence (so does the first push into a store that pulls have
// drained below it), and a push that does not fit first drops the oldest frames down to the middle. A pull
// that finds too few frames returns the frames it holds, silence after them, and leaves the store empty: a
// late packet's audio plays late rather than not at all. Pushes come from one thread and pulls from another;
// each holds one plain mutex for its whole work and allocates nothing once the store has its size. A push of
// more frames than the middle level is refused. The io ratio is always 1.0.
//
// The configuration needs a sample rate of at least 1000 Hz and at least one channel; without them
// every push and pull fails. Every buffer pushed or pulled is expected to have the buffer's channel
// count (others are converted, never copied raw).
class BypassStretchBuffer final : public ISyncStretchBuffer
{
public:
    // Registers the "buffer_size" family with the constant labels; the registry's exceptions pass on.
    BypassStretchBuffer(metrics::Registry& registry, const metrics::Labels& labels,
                        const BypassStretchBufferInfo& info);
    ~BypassStretchBuffer() override;

    bool PushData(const float* samples, const media::SampleCounter& frames) override;
    // The producer writes interleaved floats straight into the store, in one piece or, where the store
    // wraps, two. It runs under the buffer's mutex and must not call back into the buffer.
    bool PushData(const StretchBufProducer& producer, const media::SampleCounter& frames) override;
    bool PushData(const media::AudioBuffer& buffer) override;
    bool PullData(media::AudioBuffer& buffer) override;
    // Planar out; n × channels zeros whenever the pull fails.
    bool PullData(float* samples, const media::SampleCounter& frames) override;
    // Into the caller's per-channel arrays (channels[c][0 .. frames)), straight from the store in one
    // pass; frames of silence in each whenever the pull fails. channelCount must be the buffer's (false,
    // nothing written, otherwise).
    bool PullChannels(float* const* channels, unsigned channelCount, const media::SampleCounter& frames);
    uint64_t GetNumElems() const override;
    void SetBufferEventCallback(const StretchBufEventCallback& callback) override;
    void SetBufferLogCallback(const StretchBufLogCallback& callback) override;
    double GetIoRatio() const override { return 1.0; }
    uint32_t GetChannelCount() const { return _channels; }
    double SetIoRatio(const double&) override { return 1.0; }

private:
    // All of these run with the mutex held.
    bool BeforePushData(const media::SampleCounter& frames, bool* ok);
    void FillBufferToTheMiddle();
    void HalveBuffer();
    void UpdateBufSizeStat(const media::SampleCounter& frames);
    // The buffer pull; written tells whether the buffer's frames were set (held frames and silence).
    bool _Pull(media::AudioBuffer& buffer, bool* written);

    // Appends count floats, the pieces written by write(destination, floats, float offset).
    template <typename Write> void _RingWrite(std::size_t count, Write&& write);
    void _RingAppend(const float* source, std::size_t count);
    void _RingGrow(std::size_t count);
    void _RingRead(float* destination, std::size_t count);
    // Drops count of the oldest floats.
    void _RingDrop(std::size_t count);
    std::size_t _MiddleFloats() const { return static_cast<std::size_t>(_middleLevel) * _channels; }
    // A float buffer whose memory is laid out like the ring's frames.
    bool _IsNative(const media::AudioBuffer& buffer) const;
    void _Log(const std::wstring& text, int level) const;

    std::shared_ptr<IDebugLog> _log;
    // Pushes come with every packet.
    LogRateLimit _tooLargePushLog;
    const std::wstring _name;
    const bool _logEnabled;
    const bool _stateLogEnabled;
    const bool _traceLogEnabled;
    const uint32_t _channels;
    const uint32_t _sampleRate;
    // False for a configuration the arithmetic cannot serve: every push and pull then fails.
    bool _usable = false;
    StretchBufEventCallback _eventCallback;
    StretchBufLogCallback _logCallback;
    const uint64_t _middleLevel;
    const uint64_t _capacityLevel;
    double _statWindowMs = 0.0;
    metrics::CustomFamily<metrics::ValueStat<double>>& _bufferSizeFamily;
    metrics::ValueStat<double>& _bufferSize;

    // Interleaved frames from _readPos on, wrapping at the end; every size is whole frames.
    std::vector<float> _storage;
    std::size_t _readPos = 0;
    std::size_t _stored = 0;
    // A push has come: the stream has begun.
    bool _pushed = false;
    // _stored as the last push or pull left it, for readers that take no lock (the fill level of the
    // metrics, read right after a push or pull).
    std::atomic<std::size_t> _published{0};

    std::shared_ptr<media::AudioFormat> _format;
    media::AudioBufferPtr _interleaved;  // pushes and pulls, under the mutex
    media::AudioBufferPtr _planar;       // the sample pull only, outside the mutex
    mutable std::mutex _mutex;
};

}  // namespace Media
