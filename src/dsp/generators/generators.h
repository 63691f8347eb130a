#pragma once

#include "common/numbers/random.h"
#include "dsp/generators/audio_generator.h"
#include "dsp/generators/pink_filter.h"
#include "dsp/generators/sine_table.h"

#include <memory>

namespace dsp::signal {

enum class AudioGeneratorType : int
{
    Sine = 1,
    WhiteNoise = 2,
    PinkNoise = 3,
};

// A table sine tone. Silent until both the sample rate and the tone are set:
// SetSampleFrequency(rate), then SetFrequency(rate, hz).
class SineGenerator : public AudioGeneratorBase, private AUDIO_SIN_GEN
{
public:
    SineGenerator() = default;

    using AUDIO_SIN_GEN::SetFrequency;

    // Keeps the tone frequency; rebuilds the table (phase back to 0) only when the quarter length changes.
    void SetSampleFrequency(unsigned sampleRate) override;
    // The period: the rate rounded down to a multiple of 4, 0 before set-up.
    unsigned GetSampleFrequency() const override;
    void SetGain(double gain) override;
    // gain = 10^(dB / 20).
    void SetGainDB(double dB) override;
    double GetGain() const override;
    double GetNextGeneratorValue() override;
};

// White noise spread evenly over -gain ... +gain. A new generator, or one after ResetDefinite,
// produces the same fixed sequence.
class WhiteNoiseGenerator : public AudioGeneratorBase
{
public:
    WhiteNoiseGenerator();

    // Stored and returned only: white noise has no rate.
    void SetSampleFrequency(unsigned sampleRate) override;
    unsigned GetSampleFrequency() const override;
    void SetGain(double gain) override;
    double GetGain() const override;
    double GetNextGeneratorValue() override;

    // Restarts the fixed sequence.
    virtual void ResetDefinite();
    // Restarts from a state taken from the clocks.
    virtual void Randomize();

protected:
    double _NextWhiteValue();

    double gain;
    unsigned sampleFrequency;
    Random::Generator64 random;
};

// Pink noise: the white noise through Kellet's filter, not normalised (RMS about three times the
// white input, peaks several times the gain; integer writers clamp). A new generator starts with
// the filter warmed up by 32 values.
class PinkNoiseGenerator : public WhiteNoiseGenerator
{
public:
    PinkNoiseGenerator();

    double GetNextGeneratorValue() override;
    // Restart the random source only: the filter keeps its state while 32 values run through it.
    void ResetDefinite() override;
    void Randomize() override;

    // Draws and discards count values.
    void Skip(unsigned count);

protected:
    PinkFilter pinkFilter{1.0};
};

// Empty for a type other than 1, 2 and 3.
std::shared_ptr<IAudioGenerator> CreateAudioGenerator(AudioGeneratorType type);

}  // namespace dsp::signal
