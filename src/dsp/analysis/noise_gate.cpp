/*
 * Turns a smoothed level into an open or closed state with a hold time. Samples and blocks both
 * pass through the peak detector first, and its envelope goes to one shared decision that compares
 * it with a linear threshold and runs the countdown. Setup turns decibels and milliseconds into
 * linear values and samples, and the getters turn them back.
 */
#include "dsp/analysis/noise_gate.h"

#include "dsp/analysis/decibel.h"

#include <cmath>

namespace dsp {

NoiseGateControl::NoiseGateControl()
    : sampleFreq(48000), gateThreshold(DbToValue(-50.0)), gateMuteDelay(48000), muteCountdown(0),
      isOpen(false)
{
    peakDetector.SetDynamic(0.016927, 28.953, sampleFreq);
    peakDetector.Reset();
}

void NoiseGateControl::Reset()
{
    peakDetector.Reset();
    muteCountdown = 0;
    isOpen = false;
}

bool NoiseGateControl::Setup(const NoiseGateControlPars& pars)
{
    // A NaN would pass every range test below and then keep the gate shut for good.
    if (!std::isfinite(pars.gateThresholdDB) || !std::isfinite(pars.gateMuteDelayMs) ||
        !std::isfinite(pars.attackMs) || !std::isfinite(pars.releaseMs))
        return false;
    if (pars.sampleFreq == 0 || pars.releaseMs <= 0.0 || pars.attackMs <= 0.0 || pars.gateMuteDelayMs < 0.0 ||
        pars.gateThresholdDB < -130.0 || pars.gateThresholdDB > -6.0)
        return false;

    // Nothing is stored before this point. A gate that is already open keeps the countdown loaded
    // under the old delay.
    sampleFreq = pars.sampleFreq;
    peakDetector.SetDynamic(pars.attackMs, pars.releaseMs, sampleFreq);
    gateThreshold = DbToValue(pars.gateThresholdDB);
    // 1000 ms at 48000 Hz gives 48000 samples. The limit is tested before the cast because
    // converting a double too large for uint32_t is undefined.
    const double n = static_cast<double>(sampleFreq) * pars.gateMuteDelayMs / 1000.0;
    if (n >= 4294967295.0) {
        gateMuteDelay = 4294967295u;
    } else {
        gateMuteDelay = static_cast<uint32_t>(n);
        if (gateMuteDelay == 0)
            gateMuteDelay = 1;
    }
    return true;
}

double NoiseGateControl::GetGateThresholdDB() const
{
    return ValueToDb(gateThreshold);
}

double NoiseGateControl::GetGateMuteDelay() const
{
    return static_cast<double>(gateMuteDelay) * 1000.0 / static_cast<double>(sampleFreq);
}

bool NoiseGateControl::_Decide(double level, unsigned long quietSamples)
{
    if (level > gateThreshold) {
        // The countdown is loaded on opening only, not while the gate stays open.
        if (!isOpen) {
            isOpen = true;
            muteCountdown = gateMuteDelay;
        }
        return true;
    }
    if (!isOpen)
        return false;
    // The strict test also keeps the unsigned subtraction from wrapping. With 48000 loaded and
    // quiet blocks of 480 frames, 99 blocks leave 480 and the 100th closes the gate.
    if (muteCountdown > quietSamples) {
        muteCountdown -= static_cast<uint32_t>(quietSamples);
        return true;
    }
    muteCountdown = 0;
    isOpen = false;
    return false;
}

bool NoiseGateControl::ProcessSample(double x)
{
    return _Decide(peakDetector.ProcessSampleAbs(x), 1);
}

template <typename T>
bool NoiseGateControl::ProcessSampleBlock(const T* samples, unsigned long frames, unsigned channels)
{
    return _Decide(peakDetector.ProcessSampleBlockAbs(samples, frames, channels), frames);
}

template bool NoiseGateControl::ProcessSampleBlock<double>(const double*, unsigned long, unsigned);
template bool NoiseGateControl::ProcessSampleBlock<float>(const float*, unsigned long, unsigned);

}  // namespace dsp
