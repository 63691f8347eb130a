/*
 * Measures signal level one sample at a time with one-pole smoothing. Times in milliseconds become
 * per-sample factors, and each input, usually after the high-pass, pulls the envelope towards it
 * by the attack factor when rising or the release factor when falling. The Process methods share
 * one envelope and one filter history, so samples must arrive in time order and separate signals
 * need separate detectors.
 */
#include "dsp/analysis/peak_detector.h"

#include <cmath>

namespace dsp {

namespace {

constexpr double kTinyValue = 2.220446049250313e-15;  // ten times the double epsilon
constexpr double kAlmostOne = 0.9999999999999978;     // 1 - kTinyValue

}  // namespace

double SampleStepFactorByTimeConst(double timeMs, unsigned sampleRate)
{
    if (timeMs <= kTinyValue || sampleRate == 0)
        return 1.0;
    // At 48000 Hz, 0.016927 ms is about 0.81 samples and gives a factor near 0.71; 28.953 ms is
    // about 1390 samples and gives about 0.00072.
    const double e = std::exp(-1.0 / ((timeMs * 0.001) * static_cast<double>(sampleRate)));
    if (e < kTinyValue)
        return kAlmostOne;
    return 1.0 - e;
}

// After n steps (1 - factor)^n of the distance is left, so n is a quotient of logarithms,
// truncated: factor 0.1 and ratio 0.5 give 6.58, hence 6.
int64_t NumExponentialSampleSteps(double factor, double ratio)
{
    // The negated tests also send NaN to the neutral answer.
    if (!(factor >= kTinyValue) || !(factor <= kAlmostOne) || !(ratio >= kTinyValue) || !(ratio <= 0.5))
        return 1;
    // Within these limits the quotient lies between about 1e-16 and 1.5e16: it fits.
    return static_cast<int64_t>(std::log10(ratio) / std::log10(1.0 - factor));
}

void PeakDetector::Reset()
{
    prevInput = 0.0;
    prevFiltered = 0.0;
    envelope = 0.0;
}

void PeakDetector::SetDynamic(double attackMs, double releaseMs, unsigned sampleRate)
{
    attackFactor = SampleStepFactorByTimeConst(attackMs, sampleRate);
    releaseFactor = SampleStepFactorByTimeConst(releaseMs, sampleRate);
    if (sampleRate == 0) {
        // No rate, no corner: let everything through.
        dcBlockPole = kAlmostOne;
        return;
    }
    // At 48000 Hz r is about 0.00065, which puts the pole near 0.99935.
    const double r = 31.41592653589793 / static_cast<double>(sampleRate);  // 2 pi * 5 Hz
    if (r < kTinyValue)
        dcBlockPole = kAlmostOne;
    else if (r > 1.0)
        dcBlockPole = 0.0;  // below 32 Hz a negative pole would make the filter diverge
    else
        dcBlockPole = 1.0 - r;
}

double PeakDetector::_HighPass(double x)
{
    // A constant input cancels against prevInput, leaving an output that decays by the pole at
    // each step.
    const double y = (dcBlockPole * prevFiltered + x) - prevInput;
    prevInput = x;
    prevFiltered = y;
    return y;
}

double PeakDetector::_Follow(double u)
{
    const double d = u - envelope;
    double env = envelope + (d >= 0.0 ? attackFactor : releaseFactor) * d;
    // The input is never negative here, but ProcessSampleSign may have left the shared envelope
    // below zero.
    if (env < 0.0)
        env = 0.0;
    envelope = env;
    return env;
}

double PeakDetector::ProcessSamplePure(double x)
{
    return _Follow(std::fabs(x));
}

double PeakDetector::ProcessSampleAbs(double x)
{
    return _Follow(std::fabs(_HighPass(x)));
}

double PeakDetector::ProcessSampleSign(double x)
{
    const double y = _HighPass(x);
    const double d = y - envelope;
    envelope = envelope + (d >= 0.0 ? attackFactor : releaseFactor) * d;
    return envelope;
}

template <typename T>
double PeakDetector::ProcessSampleBlockAbs(const T* samples, unsigned long frames, unsigned channels)
{
    if (channels == 0 || frames == 0)
        return envelope;
    if (channels == 1) {
        for (unsigned long i = 0; i < frames; ++i)
            ProcessSampleAbs(static_cast<double>(samples[i]));
        return envelope;
    }
    // The mean in the block's own precision.
    const T reciprocal = T(1) / static_cast<T>(channels);
    for (unsigned long i = 0; i < frames; ++i) {
        T sum = T(0);
        // Channel k starts at k * frames: with 480 frames, frame 3 of a stereo block reads samples
        // 3 and 483.
        for (unsigned k = 0; k < channels; ++k)
            sum += samples[i + static_cast<unsigned long>(k) * frames];
        ProcessSampleAbs(static_cast<double>(sum * reciprocal));
    }
    return envelope;
}

template double PeakDetector::ProcessSampleBlockAbs<double>(const double*, unsigned long, unsigned);
template double PeakDetector::ProcessSampleBlockAbs<float>(const float*, unsigned long, unsigned);

}  // namespace dsp
