#pragma once

#include "dsp/sample_types.h"

namespace dsp::signal {

// A source of test audio: one value per frame (GetNextGeneratorValue), written into interleaved PCM
// with the value copied into every active channel of a frame.
class IAudioGenerator
{
public:
    virtual ~IAudioGenerator() = default;

    virtual void SetSampleFrequency(unsigned sampleRate) = 0;
    virtual unsigned GetSampleFrequency() const = 0;
    virtual void SetGain(double gain) = 0;
    virtual void SetGainDB(double dB) = 0;
    virtual double GetGain() const = 0;
    virtual double GetGainDB() const = 0;
    // Channels whose bit is set in activeMask get the generated value, else zero where zeroMask has
    // the bit, else keep their samples. False for an unsupported type (8-bit among them) or more
    // than 32 channels.
    virtual bool GetGeneratedAudioData(void* buffer, unsigned long frames, unsigned bitsPerSample,
                                       bool isFloat, unsigned channels, unsigned activeMask,
                                       unsigned zeroMask) = 0;
    virtual bool GetGeneratedAudioData(short* buffer, unsigned long frames, unsigned channels,
                                       unsigned activeMask, unsigned zeroMask) = 0;
    virtual bool GetGeneratedAudioData(Sample24* buffer, unsigned long frames, unsigned channels,
                                       unsigned activeMask, unsigned zeroMask) = 0;
    virtual bool GetGeneratedAudioData(int* buffer, unsigned long frames, unsigned channels,
                                       unsigned activeMask, unsigned zeroMask) = 0;
    virtual bool GetGeneratedAudioData(float* buffer, unsigned long frames, unsigned channels,
                                       unsigned activeMask, unsigned zeroMask) = 0;
    virtual bool GetGeneratedAudioData(double* buffer, unsigned long frames, unsigned channels,
                                       unsigned activeMask, unsigned zeroMask) = 0;
    virtual double GetNextGeneratorValue() = 0;
};

// Turns the one-value-per-call generator into PCM blocks and its linear gain into decibels; the
// concrete generators keep rate and gain and produce the values.
class AudioGeneratorBase : public IAudioGenerator
{
public:
    void SetGainDB(double dB) override;
    double GetGainDB() const override;
    bool GetGeneratedAudioData(void* buffer, unsigned long frames, unsigned bitsPerSample, bool isFloat,
                               unsigned channels, unsigned activeMask, unsigned zeroMask) override;
    bool GetGeneratedAudioData(short* buffer, unsigned long frames, unsigned channels, unsigned activeMask,
                               unsigned zeroMask) override;
    bool GetGeneratedAudioData(Sample24* buffer, unsigned long frames, unsigned channels, unsigned activeMask,
                               unsigned zeroMask) override;
    bool GetGeneratedAudioData(int* buffer, unsigned long frames, unsigned channels, unsigned activeMask,
                               unsigned zeroMask) override;
    bool GetGeneratedAudioData(float* buffer, unsigned long frames, unsigned channels, unsigned activeMask,
                               unsigned zeroMask) override;
    bool GetGeneratedAudioData(double* buffer, unsigned long frames, unsigned channels, unsigned activeMask,
                               unsigned zeroMask) override;

private:
    template <SampleType T>
    bool _Write(T* buffer, unsigned long frames, unsigned channels, unsigned activeMask, unsigned zeroMask);
};

}  // namespace dsp::signal
