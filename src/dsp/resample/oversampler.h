// src/dsp/resample/oversampler.h
#pragma once

#include <array>

namespace dsp {

// The 48-tap 4x oversampling low-pass of the true-peak meter recommendation, stored phase after
// phase: phase k uses entries 12k .. 12k + 11.
extern const std::array<double, 48> BS1770_Annex2_OversamplingLPF;

// 4x polyphase FIR interpolator: every input sample yields four output samples, each rounded to
// single precision (the filter's coefficients are exact in a few bits, the rounding is not).
class ResamplerX4
{
public:
    ResamplerX4() = default;
    virtual ~ResamplerX4() = default;

    void Reset();
    // Writes out[0..3].
    void DoOneSampleStep(double* out, double x);
    // Writes out[4i .. 4i + 3] for input i.
    void Process(double* in, double* out, unsigned long count);

private:
    std::array<double, 16> _history{};
    int _position = 0;
};

}  // namespace dsp
