/*
 * Provides the setup shared by the soxr stretch buffer tests. A test fills Settings, turns them
 * into a context with Context, and passes that to the Init of a Probe, which derives from one of
 * the two variants and runs its protected operations under the buffer's mutex. If the probe was
 * given a StubResampler::Shared, the buffer gets a stub that copies samples and reports through
 * that record, which the test also uses to hold Process or to make Start fail.
 */
#pragma once

#include "rtp/sync_test_support.h"
#include "rtpio/stretch/soxr_stretch_buffer.h"
#include "rtpio/stretch/soxr_stretch_buffer_on_pull.h"
#include "rtpio/stretch/soxr_stretch_buffer_on_push.h"
#include "runtime/metrics/metrics.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace soxr_test {

using Media::SoxrStretchBuffer;
using State = Media::SoxrStretchBuffer::EWorkingState;

// The expected numbers in the tests rest on these defaults: 48 kHz with a delay of 5 out of 20 ms
// gives the target of 240 and the ring of 960.
struct Settings
{
    unsigned rate = 48000;
    unsigned channels = 1;
    int delay = 5;
    int delayMax = 20;
    bool onPull = false;
    dsp::AudioResamplerType resampler = dsp::AudioResamplerType::None;
    bool rateMeter = false;
    bool log = true;
    bool trace = false;
    double initialIoRatio = 1.0;
};

inline Network::StretchBufferContext Context(const Settings& s)
{
    Network::StretchBufferContext context;
    context.format.Setup(media::AudioCodecType::PCM32Float, s.rate, s.channels, nullptr);
    context.delay = s.delay;
    context.delayMax = s.delayMax;
    context.resampleOnPull = s.onPull;
    context.resamplerType = s.resampler;
    context.rateMeterEnabled = s.rateMeter;
    context.logEnabled = s.log;
    context.traceLogEnabled = s.trace;
    context.initialIoRatio = s.initialIoRatio;
    // The same name as Probe passes to its base; the tests look for log records with "Rx.Soxr: ".
    context.name = L"Rx";
    return context;
}

// A resampler that copies its input and records what it is told. While held, Process waits in the
// middle until released.
class StubResampler : public dsp::IAudioResamplerDirect
{
public:
    // Shared by pointer because the buffer owns the resampler itself, while the test keeps this
    // part to steer and read it. The mutex guards the hold, inside and ratio fields during calls;
    // startOk is read without it and so has to be set before Init.
    struct Shared
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool startOk = true;
        bool hold = false;
        bool inside = false;
        int setIoRatioCalls = 0;
        double lastRatio = 0.0;
        unsigned long lastSteps = 0;
    };

    explicit StubResampler(std::shared_ptr<Shared> shared) : _shared(std::move(shared)) {}

    bool Start(double, double, unsigned long channels, bool, unsigned long) override
    {
        _channels = channels;
        return _shared->startOk;
    }
    bool Process(const float* in, unsigned long inFrames, unsigned long* used, float* out,
                 unsigned long outFrames, unsigned long* made) override
    {
        {
            std::unique_lock lock(_shared->mutex);
            _shared->inside = true;
            _shared->changed.notify_all();
            // The wait gives up the mutex, so a test can see inside and later clear hold. When
            // hold is false this passes straight through.
            _shared->changed.wait(lock, [&] { return !_shared->hold; });
            _shared->inside = false;
        }
        // The ratio is not applied: 300 frames in with room for 240 copy 240, and report 240 both
        // used and made.
        const unsigned long n = std::min(inFrames, outFrames);
        std::copy(in, in + n * _channels, out);
        *used = n;
        *made = n;
        return true;
    }
    void SetIoRatio(double ratio, unsigned long steps) override
    {
        std::lock_guard lock(_shared->mutex);
        ++_shared->setIoRatioCalls;
        _shared->lastRatio = ratio;
        _shared->lastSteps = steps;
    }
    void Clear() override {}

private:
    std::shared_ptr<Shared> _shared;
    unsigned long _channels = 1;
};

// A variant with its protected operations in reach, optionally with the stub resampler.
template <class Variant> class Probe : public Variant
{
public:
    explicit Probe(std::shared_ptr<StubResampler::Shared> stub = nullptr)
        : Variant(_registry, {{"device_id", "rx"}}, L"Rx"), _stub(std::move(stub))
    {}

    // The plain auto return type makes a copy, so what leaves here was read under the lock. The
    // function passed in should not call another wrapper of this class, which would take the same
    // mutex again.
    template <typename Fn> auto Locked(Fn fn)
    {
        std::lock_guard lock(this->_mutex);
        return fn();
    }
    void HandleRatio(unsigned frames)
    {
        Locked([&] { this->HandleIoRatio(frames); });
    }
    bool RatioFromMeter(double& ratio, unsigned frames)
    {
        return Locked([&] { return this->GetIoRatioFromBufferMeter(ratio, frames); });
    }
    void SetState(State state)
    {
        Locked([&] { this->SetWorkingState(state); });
    }
    // Puts frames straight into the ring.
    void Store(const std::vector<float>& samples)
    {
        // The size is in floats: 48 stereo frames count as 96.
        Locked([&] { this->_RingWrite(samples.data(), samples.size()); });
    }
    std::vector<float> Take(size_t floats)
    {
        std::vector<float> out(floats);
        Locked([&] { this->_RingRead(out.data(), floats); });
        return out;
    }
    std::uint64_t MeterFrames()
    {
        return Locked([&] { return this->_bufferMeter.GetFrameTotal(); });
    }
    std::uint64_t ReadPosition()
    {
        return Locked([&] { return this->_readPos; });
    }
    Media::HoldTimedMutex& Mutex() { return this->_mutex; }
    // A static of the template, so probes of one variant share a registry across tests, and push
    // and pull probes have one each.
    metrics::Registry& Registry() { return _registry; }

protected:
    // This override takes effect only after construction: while the base is being built, a virtual
    // call does not come here and _stub is not yet set. With a stub the requested type is ignored,
    // so None in Settings does no harm.
    std::unique_ptr<dsp::IAudioResamplerDirect> MakeResampler(dsp::AudioResamplerType type) override
    {
        if (_stub) {
            return std::make_unique<StubResampler>(_stub);
        }
        return Variant::MakeResampler(type);
    }

private:
    // Declared first in effect: the base keeps a reference to it.
    static inline metrics::Registry _registry;
    std::shared_ptr<StubResampler::Shared> _stub;
};

using PushProbe = Probe<Media::SoxrStretchBufferOnPush>;
using PullProbe = Probe<Media::SoxrStretchBufferOnPull>;

}  // namespace soxr_test
