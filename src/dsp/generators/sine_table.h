#pragma once

#include <cstdint>
#include <memory>

// Sine tone of a whole number of hertz read from a quarter-wave table. The phase is an integer
// count that advances by the tone frequency every frame and the table period equals the sample
// rate (rounded down to a multiple of 4), so the tone repeats exactly every second and never
// drifts. Silent until the first SetFrequency.
class AUDIO_SIN_GEN
{
public:
    AUDIO_SIN_GEN();
    virtual ~AUDIO_SIN_GEN();
    AUDIO_SIN_GEN(const AUDIO_SIN_GEN&) = delete;
    AUDIO_SIN_GEN& operator=(const AUDIO_SIN_GEN&) = delete;

    // Stores the tone frequency and rebuilds the table (restarting the phase) only when the
    // quarter length of the rate changes; otherwise the tone continues from its current phase.
    void SetFrequency(unsigned sampleRate, unsigned frequencyHz);
    void SetBegSin();
    void SetBegCos();
    // Start phase from an angle; a full turn or more wraps.
    void SetBegPhaseGrd(double degrees);
    void SetBegPhaseRad(double radians);
    void SetGain(double gain);
    void SetGainDB(double dB);

    // The period in phase units: the rate rounded down to a multiple of 4, 0 before set-up.
    unsigned GetSampleRate() const { return sampleRate; }
    unsigned GetFrequency() const { return frequency; }
    double GetGain() const { return gain; }

    // Writes frames interleaved frames of the next values; a channel whose bit (i mod 32) of the
    // mask is clear gets silence. Nothing for an unsupported sample type.
    void GetSinusData(void* buffer, unsigned frames, unsigned channels, unsigned bitsPerSample, bool isFloat,
                      unsigned channelMask);

protected:
    // The next value times the gain, not limited; 0.0 without a table.
    double implGetNextSinValue();
    // Silent until the next SetFrequency.
    void implFreeMemory();

    std::unique_ptr<double[]> table;
    uint32_t quarterLen = 0;
    uint32_t halfLen = 0;
    uint32_t sampleRate = 0;
    uint32_t phase = 0;
    uint32_t frequency = 0;
    double gain = 1.0;

private:
    void _SetPhaseFromTurns(double x);
    double _NextTableValue();
    template <typename T> void _Write(T* buffer, unsigned frames, unsigned channels, unsigned channelMask);
};
