// src/rtpio/stretch/soxr_stretch_buffer_on_pull.cpp
#include "rtpio/stretch/soxr_stretch_buffer_on_pull.h"

#include "common/time/clock.h"

#include <algorithm>

namespace Media {

// Resampling happens on the pulling thread, between two locked sections of one pull. A push puts
// raw frames into the swap buffer under the mutex; the pull takes the filled half, resamples it
// without the lock, then locks again to append the result to the ring and copy out the requested
// block. A push that does not fit leaves the Error state behind, and the next pull clears the swap
// buffer and re-initialises, so that recovery runs on the thread that uses the resampler.
SoxrStretchBufferOnPull::SoxrStretchBufferOnPull(metrics::Registry& registry, const metrics::Labels& labels,
                                                 std::wstring name)
    : SoxrStretchBuffer(registry, labels, std::move(name))
{}

SoxrStretchBufferOnPull::~SoxrStretchBufferOnPull() = default;

bool SoxrStretchBufferOnPull::_BeforePushData(unsigned long frames, bool* ok)
{
    *ok = true;
    // Until both sides have been counted, frames are dropped but the push reports success, so
    // nothing piles up while no one pulls.
    if (!_IsStarted()) {
        return true;
    }
    // Fed before the Error test, so frames that are then refused still count towards the input
    // rate.
    _FeedRateIn(frames);
    if (GetWorkingState() == EWorkingState::Error) {
        *ok = false;
        return true;
    }
    // Init keeps the storage of both halves, so a half the puller is reading stays valid. The output
    // scratch is sized by the puller, the only thread that touches it.
    const std::uint64_t ringFloats = _RingStored() + _RingFree();
    if (_swap.GetCapacity() < ringFloats) {
        _swap.Init(static_cast<unsigned long>(_channels), media::SampleCounter(ringFloats / _channels));
    }
    return false;
}

// Error makes _BeforePushData refuse further pushes until a pull has re-initialised the buffer.
void SoxrStretchBufferOnPull::_OnPushError()
{
    _swap.Clear();
    const EWorkingState previous = GetWorkingState();
    _SetState(EWorkingState::Error);
    if (previous != EWorkingState::Error && _logOn) {
        _Log(0, _prefix + L": Total overflow (push)");
    }
}

bool SoxrStretchBufferOnPull::PushDataInternal(const float* samples, const media::SampleCounter& frames)
{
    const auto n = static_cast<unsigned long>(frames);
    std::lock_guard lock(_mutex);
    bool ok = true;
    if (_BeforePushData(n, &ok)) {
        return ok;
    }
    if (!_swap.Push(samples, n)) {
        _OnPushError();
        return false;
    }
    return true;
}

bool SoxrStretchBufferOnPull::PushDataInternal(const StretchBufProducer& producer,
                                               const media::SampleCounter& frames)
{
    const auto n = static_cast<unsigned long>(frames);
    std::lock_guard lock(_mutex);
    bool ok = true;
    if (_BeforePushData(n, &ok)) {
        return ok;
    }
    if (!_swap.Push(producer, n)) {
        _OnPushError();
        return false;
    }
    return true;
}

bool SoxrStretchBufferOnPull::PullDataInternal(float* samples, const media::SampleCounter& frames)
{
    const auto n = static_cast<std::uint64_t>(frames);
    const std::uint64_t need = n * _channels;
    bool result = true;
    float* taken = nullptr;
    unsigned long takenFrames = 0;
    std::uint64_t ringFloats = 0;
    {
        std::lock_guard lock(_mutex);
        if (!_IsStarted()) {
            std::fill_n(samples, need, 0.0f);
            return true;
        }
        _FeedRateOut(n);
        // The pull carries on after this recovery but still returns false, because pushed frames
        // were lost.
        if (GetWorkingState() == EWorkingState::Error) {
            _swap.Clear();
            Reinit();
            result = false;
        }
        _WarmUpCheck();
        // From here on pushes fill the other half; this one is ours until the next Pull.
        taken = _swap.Pull(&takenFrames);
        ringFloats = _RingStored() + _RingFree();
    }

    const float* output = nullptr;
    std::uint64_t produced = 0;
    if (taken && takenFrames > 0) {
        if (_resampler) {
            // Room for twice the ring or twice the input, whichever is larger: a ring of 9600
            // floats and 480 stereo frames taken give max(19200, 1920) = 19200 floats, or 9600
            // frames.
            const std::uint64_t room = std::max(2 * ringFloats, 2 * std::uint64_t(takenFrames) * _channels);
            if (_outputScratch.size() < room) {
                _outputScratch.resize(room);
            }
            const auto roomFrames = static_cast<unsigned long>(_outputScratch.size() / _channels);
            const std::int64_t start = HRT_GetMicrosec();
            unsigned long used = 0;
            unsigned long made = 0;
            _resampler->Process(taken, takenFrames, &used, _outputScratch.data(), roomFrames, &made);
            _ObserveResampling(start);
            if (used != takenFrames) {
                _Log(0, _prefix +
                            L": Resampler processed not the whole given buffer. This should never happen.");
            }
            // A completely full output cannot be told from one that was cut short, so an exact fit
            // is logged too.
            if (made == roomFrames) {
                _Log(0, _prefix + L": Resampler filled the whole given buffer. This should never happen.");
            }
            output = _outputScratch.data();
            produced = made;
        } else {
            // Without a resampler the frames pass unchanged.
            output = taken;
            produced = takenFrames;
        }
    }

    std::unique_lock lock(_mutex);
    // The state has to be tested again: a push may have overflowed while the resampler ran without
    // the lock. The block just resampled is then discarded.
    if (GetWorkingState() == EWorkingState::Error) {
        _swap.Clear();
        produced = 0;
        Reinit();
        result = false;
    }
    // Runs before the ring write below, so a target fill reached by this block is first noticed by
    // the next pull.
    _WarmUpCheck();
    if (produced > 0) {
        if (_RingFree() < produced * _channels) {
            _swap.Clear();
            const EWorkingState previous = GetWorkingState();
            Reinit();
            result = false;
            if (previous != EWorkingState::Warming && _logOn) {
                _Log(0, _prefix + L": Total overflow (pull)");
            }
        }
        _RingWrite(output, produced * _channels);
    }
    if (GetWorkingState() == EWorkingState::Ready) {
        // No partial read: with 960 floats needed and 900 stored, the whole block becomes silence
        // and the pull returns false.
        if (need > _RingStored()) {
            Reinit();
            if (_logOn) {
                _Log(0, _prefix + L": Total underflow");
            }
            result = false;
        } else {
            _RingRead(samples, need);
            HandleIoRatio(static_cast<unsigned>(n));
            return result;
        }
    }
    lock.unlock();
    std::fill_n(samples, need, 0.0f);
    return result;
}

}  // namespace Media
