// src/dsp/resample/direct_resampler_t.h
#pragma once

#include "dsp/resample/direct_resampler.h"
#include "dsp/resample/direct_resampler_engines.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace dsp {

// Drives one interpolation engine per channel at a live ratio. At a ratio of exactly 1.0 with no ramp
// the phase creeps onto the input grid and the resampler then passes samples through unchanged
// (bypass), lagging the input by W - D frames; leaving bypass continues the stream without a gap.
template <class Engine> class AudioResamplerT final : public IAudioResamplerDirect
{
public:
    // More channels than any stream carries; guards the allocation against a nonsense count.
    static constexpr unsigned long MaxChannels = 1024;

    // Takes over the channel count and resets the engines, the phase and the bypass state. The two
    // rates and the quality are ignored; the conversion ratio comes from SetIoRatio alone, and a
    // ratio or ramp set before this call stays in force.
    bool Start(double /*inputRate*/, double /*outputRate*/, unsigned long channels, bool variableRate,
               unsigned long /*quality*/) override
    {
        if (channels == 0 || channels > MaxChannels) {
            _engines.clear();
            _history.clear();
            // A zero channel count is what makes Process fail until a later Start succeeds.
            _channels = 0;
            return false;
        }
        _engines.resize(channels);
        _channels = channels;
        // Phases of 2 or more consume input without writing, so this start value fills the engines
        // first. With D = 3 the phase runs 5, 4, 3, 2, 1, and the fifth input frame yields the
        // first output, at fraction 0.
        _phase = Engine::D + 2.0;
        _W = Engine::W;
        _D = Engine::D;
        _blockBypassDisabled = Engine::BlockBypassDisabled;
        _history.assign(_W * channels, 0.0f);
        _historyPending = false;
        _bypass = false;
        // resize keeps engines left from an earlier Start, so each one has to be reset explicitly.
        for (Engine& e : _engines) {
            e.Reset();
        }
        // Only variable-rate operation is offered.
        return variableRate;
    }

    // Null buffers are accepted only with a zero frame count. The used and made counts are
    // reported on failure too, as zeros, and either count pointer may be null.
    bool Process(const float* in, unsigned long inputFrames, unsigned long* inputFramesUsed, float* out,
                 unsigned long outputFrames, unsigned long* outputFramesMade) override
    {
        unsigned long nIn = 0;
        unsigned long nOut = 0;
        const bool ok =
            _channels != 0 && (in != nullptr || inputFrames == 0) && (out != nullptr || outputFrames == 0);
        if (ok) {
            _Run(in, inputFrames, nIn, out, outputFrames, nOut);
        }
        if (inputFramesUsed != nullptr) {
            *inputFramesUsed = nIn;
        }
        if (outputFramesMade != nullptr) {
            *outputFramesMade = nOut;
        }
        return ok;
    }

    void SetIoRatio(double ratio, unsigned long transitionFrames) override
    {
        // A ratio that is not a positive number would stall or run away the phase.
        if (!(std::isfinite(ratio) && ratio > 0.0)) {
            return;
        }
        if (transitionFrames == 0) {
            _ratio = _target = ratio;
            _step = 0.0;
        } else {
            _target = ratio;
            // The ramp advances once per output frame, in _Advance. Going from 1.0 to 1.2 over 100
            // frames adds 0.002 to the ratio after each one.
            _step = (ratio - _ratio) / static_cast<double>(transitionFrames);
            // A ramp needs interpolation from its first frame, so bypass ends here. A zero step
            // means the ratio is already reached, and the code below treats it like an immediate
            // change.
            if (_step != 0.0) {
                _bypass = false;
                return;
            }
            _ratio = ratio;
        }
        if (ratio != 1.0) {
            _bypass = false;
        }
    }

    void Clear() override
    {
        _phase = Engine::D + 2.0;
        for (Engine& e : _engines) {
            e.Reset();
        }
    }

    // State for tests and diagnostics.
    double Phase() const { return _phase; }
    double Ratio() const { return _ratio; }
    bool InBypass() const { return _bypass; }

private:
    std::vector<Engine> _engines;
    std::uint64_t _channels = 0;
    // Distance to the next output in input frames: the whole part is how many frames must be
    // shifted in first, the fraction is what the engines interpolate at.
    double _phase = 0.0;
    double _ratio = 1.0;
    double _target = 1.0;
    double _step = 0.0;
    bool _bypass = false;
    std::vector<float> _history;
    bool _historyPending = false;
    std::uint64_t _W = 0;
    std::uint64_t _D = 0;
    bool _blockBypassDisabled = false;

    void _Run(const float* in, unsigned long inputFrames, unsigned long& nIn, float* out,
              unsigned long outputFrames, unsigned long& nOut)
    {
        const std::size_t C = _channels;
        if (_bypass && !_blockBypassDisabled) {
            const unsigned long n = std::min(inputFrames, outputFrames);
            // _BlockBypass subtracts up to _W from the unsigned n, so shorter blocks must take the
            // frame loop.
            if (n >= 2 * _W) {
                _BlockBypass(in, out, n);
                nIn = nOut = n;
                return;
            }
        }
        // Block bypass copies past the engines, so their contents are stale. Replaying the last _W
        // frames restores them before the frame loop, in or out of bypass; these frames were
        // counted as used earlier and leave nIn alone.
        if (_historyPending && !_blockBypassDisabled) {
            for (std::size_t w = 0; w < _W; ++w) {
                _ShiftFrame(&_history[w * C]);
            }
            _historyPending = false;
        }
        // Each pass writes a frame, consumes one, or does both. At ratio 0.5 the phase goes 0,
        // 0.5, 1.0, giving two outputs per input; at 2.5 it goes from 0 to 2.5, and two inputs are
        // shifted in before the next output at 0.5.
        while (nOut < outputFrames && nIn < inputFrames) {
            float* y = out + nOut * C;
            if (_bypass) {
                const float* x = in + nIn * C;
                for (std::size_t c = 0; c < C; ++c) {
                    _engines[c].Shift(x[c]);
                    y[c] = _engines[c].Bypass();
                }
                ++nIn;
                ++nOut;
            } else if (_phase < 1.0) {
                _WriteInterpolated(y);
                ++nOut;
            } else {
                const double p = _phase;
                _phase = p - 1.0;
                _ShiftFrame(in + nIn * C);
                ++nIn;
                if (p < 2.0) {
                    _WriteInterpolated(y);
                    ++nOut;
                }
            }
        }
    }

    // Copies a block with the same lag as the engines. With W = 8, D = 3 and n = 16, the output is
    // 5 owed frames followed by in[0..10]; the history keeps in[8..15], whose entries 3 to 7 are
    // the 5 frames owed to the next block.
    void _BlockBypass(const float* in, float* out, unsigned long n)
    {
        const std::size_t C = _channels;
        const std::size_t owed = _W - _D;
        if (_historyPending) {
            std::memcpy(out, &_history[_D * C], owed * C * sizeof(float));
        } else {
            // Flush the samples the engines still owe.
            for (std::size_t r = 0; r < owed; ++r) {
                for (std::size_t c = 0; c < C; ++c) {
                    _engines[c].Shift(0.0f);
                    out[r * C + c] = _engines[c].Bypass();
                }
            }
        }
        std::memcpy(out + owed * C, in, (n - owed) * C * sizeof(float));
        std::memcpy(_history.data(), in + (n - _W) * C, _W * C * sizeof(float));
        _historyPending = true;
    }

    void _ShiftFrame(const float* x)
    {
        for (std::size_t c = 0; c < _channels; ++c) {
            _engines[c].Shift(x[c]);
        }
    }

    void _WriteInterpolated(float* y)
    {
        const double f = _phase;
        for (std::size_t c = 0; c < _channels; ++c) {
            y[c] = _engines[c].Interpolate(f);
        }
        _Advance();
    }

    void _Advance()
    {
        _phase += _ratio;
        if (_step != 0.0) {
            _ratio += _step;
            // Rounding can make the sum miss the target slightly, so crossing it counts as
            // arrival. Assigning the target exactly lets the comparison with 1.0 below succeed.
            if ((_step > 0.0 && _ratio >= _target) || (_step < 0.0 && _ratio <= _target)) {
                _ratio = _target;
                _step = 0.0;
            }
        } else if (_ratio == 1.0) {
            // Creep towards the nearest input sample, then pass samples through.
            if (_phase < 1.5) {
                _phase -= 0.00001;
                if (_phase <= 1.0) {
                    // Exactly 1.0 means that, on leaving bypass, the next frame is shifted in and
                    // interpolated at fraction 0.
                    _phase = 1.0;
                    _bypass = true;
                    _historyPending = false;
                }
            } else {
                _phase += 0.00001;
            }
        }
    }
};

}  // namespace dsp
