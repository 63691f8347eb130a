// src/rtpio/stretch/soxr_stretch_buffer_on_push.cpp
#include "rtpio/stretch/soxr_stretch_buffer_on_push.h"

#include "common/time/clock.h"

#include <algorithm>

namespace Media {

// Each push resamples its block between two locked sections: the first tests for the start and
// feeds the rate meter, the second recovers from Error, makes room, updates the ratio and writes
// the ring. A pull therefore waits for short bookkeeping and copying, not for the resampler. An
// underflowing pull marks the Error state and the next push re-initialises. The scratch vectors
// are used without the lock, so pushes must not overlap one another.
SoxrStretchBufferOnPush::SoxrStretchBufferOnPush(metrics::Registry& registry, const metrics::Labels& labels,
                                                 std::wstring name)
    : SoxrStretchBuffer(registry, labels, std::move(name))
{}

SoxrStretchBufferOnPush::~SoxrStretchBufferOnPush() = default;

bool SoxrStretchBufferOnPush::PushDataInternal(const float* samples, const media::SampleCounter& frames)
{
    const auto n = static_cast<std::uint64_t>(frames);
    {
        std::lock_guard lock(_mutex);
        if (!_IsStarted()) {
            return true;
        }
        _FeedRateIn(n);
    }

    // The resampler belongs to this thread alone, so it runs without the lock.
    if (_outputScratch.size() < 2 * n * _channels) {
        // Twice the input leaves room for a ratio above one: 480 stereo frames give 1920 floats,
        // or 960 output frames. The vector does not shrink, so later pushes of that size do not
        // allocate.
        _outputScratch.resize(2 * n * _channels);
    }
    const float* output = samples;
    std::uint64_t produced = n;
    if (_resampler) {
        const std::int64_t start = HRT_GetMicrosec();
        unsigned long used = 0;
        unsigned long made = 0;
        _resampler->Process(samples, static_cast<unsigned long>(n), &used, _outputScratch.data(),
                            static_cast<unsigned long>(_outputScratch.size() / _channels), &made);
        _ObserveResampling(start);
        output = _outputScratch.data();
        produced = made;
    }
    // Leaves early in Ready alone; in the other states an empty block must still reach the Error
    // recovery and warm-up check below.
    if (produced == 0 && GetWorkingState() == EWorkingState::Ready) {
        if (_logOn) {
            _Log(0, L": Zero output done. Probably this should never happen");
        }
        return true;
    }

    std::unique_lock lock(_mutex);
    if (GetWorkingState() == EWorkingState::Error) {
        Reinit();
    }
    _WarmUpCheck();
    const std::uint64_t grownFrom = _KeepRoomForPush(n);
    bool result = true;
    if (_RingFree() < n * _channels) {
        const EWorkingState previous = GetWorkingState();
        Reinit();
        result = false;
        if (previous != EWorkingState::Warming && _logOn) {
            _Log(0, _prefix + L": Total overflow");
        }
    }
    // This block is already resampled, so a ratio computed here can affect later blocks only.
    HandleIoRatio(static_cast<unsigned>(produced));
    _RingWrite(output, produced * _channels);
    lock.unlock();
    if (grownFrom != 0) {
        _LogRingGrowth(grownFrom, n);
    }
    return result;
}

// The producer fills the scratch before any lock is taken, and it runs even when the buffer has
// not started and the frames are then dropped.
bool SoxrStretchBufferOnPush::PushDataInternal(const StretchBufProducer& producer,
                                               const media::SampleCounter& frames)
{
    const auto n = static_cast<std::uint64_t>(frames);
    if (_producerScratch.size() < n * _channels) {
        _producerScratch.resize(n * _channels);
    }
    producer(_producerScratch.data(), frames, media::SampleCounter(0),
             dsp::AudioChannelPlacement::Interleaved, std::nullopt);
    return PushDataInternal(static_cast<const float*>(_producerScratch.data()), frames);
}

bool SoxrStretchBufferOnPush::PullDataInternal(float* samples, const media::SampleCounter& frames)
{
    const auto n = static_cast<std::uint64_t>(frames);
    const std::uint64_t need = n * _channels;
    bool result = true;
    {
        std::lock_guard lock(_mutex);
        if (!_IsStarted()) {
            result = true;
        } else {
            _FeedRateOut(n);
            switch (GetWorkingState()) {
            case EWorkingState::Ready:
                // A push may be resampling outside the lock at this moment, so the pull marks the
                // state instead of re-initialising here. Nothing is read from the ring, even if
                // part of the block is there.
                if (need > _RingStored()) {
                    // The next push re-initialises.
                    _SetState(EWorkingState::Error);
                    if (_logOn) {
                        _Log(0, _prefix + L": Total underflow");
                    }
                    result = false;
                } else {
                    _RingRead(samples, need);
                    return true;
                }
                break;
            case EWorkingState::Warming:
                result = false;
                break;
            case EWorkingState::Error:
                result = true;
                break;
            }
        }
    }
    // Reached on each path except a successful ring read, and after the lock is released, as the
    // caller's memory does not need it.
    std::fill_n(samples, need, 0.0f);
    return result;
}

}  // namespace Media
