#pragma once

#include "dsp/analysis/peak_detector.h"

#include <cstdint>

namespace dsp {

// Set-up of a noise gate.
struct NoiseGateControlPars
{
    uint32_t sampleFreq = 48000;
    double gateThresholdDB = -50.0;   // -130 ... -6 dB of full scale
    double gateMuteDelayMs = 1000.0;  // time at or below the threshold before an open gate closes
    double attackMs = 0.016927;
    double releaseMs = 28.953;
};

// Decides, sample by sample or block by block, whether a channel carries signal: opens as soon as
// the high-passed level rises above the threshold and closes after a set number of samples at or
// below it, counted from the opening (the countdown is not reloaded while the gate stays open).
// It never changes the audio.
class NoiseGateControl
{
public:
    NoiseGateControl();

    // Closes the gate and clears the level history; the set-up stays.
    void Reset();
    // False, with nothing changed, for a value out of range or not finite. Leaves the gate state
    // alone: call Reset afterwards to start clean.
    bool Setup(const NoiseGateControlPars& pars);

    unsigned GetSampleFreq() const { return sampleFreq; }
    double GetGateThresholdDB() const;
    // In milliseconds.
    double GetGateMuteDelay() const;

    // Whether the gate is open after the sample.
    bool ProcessSample(double x);
    // One decision for a (planar) block; whether the gate is open after it.
    template <typename T> bool ProcessSampleBlock(const T* samples, unsigned long frames, unsigned channels);

    uint32_t sampleFreq;
    PeakDetector peakDetector;
    double gateThreshold;
    uint32_t gateMuteDelay;  // in samples
    uint32_t muteCountdown;
    bool isOpen;

private:
    // One decision on a level that stands for quietSamples samples.
    bool _Decide(double level, unsigned long quietSamples);
};

extern template bool NoiseGateControl::ProcessSampleBlock<double>(const double*, unsigned long, unsigned);
extern template bool NoiseGateControl::ProcessSampleBlock<float>(const float*, unsigned long, unsigned);

}  // namespace dsp
