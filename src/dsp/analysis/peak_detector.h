#pragma once

#include <cstdint>

namespace dsp {

// Per-sample factor c of a one-pole smoother y += c * (x - y) whose time constant is timeMs.
// 1.0 (jump at once) for a negligible time or a zero rate.
double SampleStepFactorByTimeConst(double timeMs, unsigned sampleRate);

// How many steps of the given factor shrink a distance to the fraction ratio (the half-life in
// samples for ratio 0.5); 1 where that is not meaningful.
int64_t NumExponentialSampleSteps(double factor, double ratio);

// Follows the level of a signal with separate attack and release smoothing, optionally behind a
// DC-blocking high-pass with its corner near 5 Hz. Call SetDynamic before the first sample; until
// then the envelope follows its input at once.
class PeakDetector
{
public:
    PeakDetector() = default;

    // Clears the signal history; the dynamics stay.
    void Reset();
    // Sets the dynamics without clearing the history.
    void SetDynamic(double attackMs, double releaseMs, unsigned sampleRate);

    // Envelope of |x|, without the high-pass.
    double ProcessSamplePure(double x);
    // Envelope of the absolute value of the high-passed x.
    double ProcessSampleAbs(double x);
    // Smoothing of the signed high-passed x; may go negative.
    double ProcessSampleSign(double x);
    // One ProcessSampleAbs step per frame. A block of more than one channel is planar, and each
    // frame's channels are averaged before the step.
    template <typename T>
    double ProcessSampleBlockAbs(const T* samples, unsigned long frames, unsigned channels);

    double attackFactor = 1.0;
    double releaseFactor = 1.0;
    double dcBlockPole = 0.9999999999999978;
    double prevInput = 0.0;
    double prevFiltered = 0.0;
    double envelope = 0.0;

private:
    double _HighPass(double x);
    double _Follow(double u);
};

extern template double PeakDetector::ProcessSampleBlockAbs<double>(const double*, unsigned long, unsigned);
extern template double PeakDetector::ProcessSampleBlockAbs<float>(const float*, unsigned long, unsigned);

}  // namespace dsp
