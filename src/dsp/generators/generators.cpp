/*
 * Puts a table sine and two noise sources behind one generator interface and creates them by type.
 * The sine methods forward to the privately inherited table, while both noises draw from one
 * random source in the white generator. The pink generator passes each white value through its own
 * filter, so the gain acts before the filter and a gain change reaches the output gradually
 * through the filter's state.
 */
#include "dsp/generators/generators.h"

#include <cstdint>

namespace dsp::signal {

void SineGenerator::SetSampleFrequency(unsigned sampleRate)
{
    // The table takes rate and tone together, so the stored tone is handed back; while it is still
    // 0 the phase stays at 0.
    AUDIO_SIN_GEN::SetFrequency(sampleRate, AUDIO_SIN_GEN::GetFrequency());
}

unsigned SineGenerator::GetSampleFrequency() const
{
    return AUDIO_SIN_GEN::GetSampleRate();
}

void SineGenerator::SetGain(double g)
{
    AUDIO_SIN_GEN::SetGain(g);
}

void SineGenerator::SetGainDB(double dB)
{
    AUDIO_SIN_GEN::SetGainDB(dB);
}

double SineGenerator::GetGain() const
{
    return AUDIO_SIN_GEN::GetGain();
}

double SineGenerator::GetNextGeneratorValue()
{
    return implGetNextSinValue();
}

WhiteNoiseGenerator::WhiteNoiseGenerator() : gain(1.0), sampleFrequency(48000), random(false) {}

void WhiteNoiseGenerator::SetSampleFrequency(unsigned sampleRate)
{
    sampleFrequency = sampleRate;
}

unsigned WhiteNoiseGenerator::GetSampleFrequency() const
{
    return sampleFrequency;
}

void WhiteNoiseGenerator::SetGain(double g)
{
    gain = g;
}

double WhiteNoiseGenerator::GetGain() const
{
    return gain;
}

double WhiteNoiseGenerator::_NextWhiteValue()
{
    // Reading the bits as signed centres the noise on zero: -2^63 gives exactly -gain, 2^62 gives
    // half the gain.
    const auto x = static_cast<int64_t>(random.Generate());
    // 2^-63: the largest value, 2^63 - 1, converts to 2^63 and gives exactly +gain.
    return static_cast<double>(x) * 1.0842021724855044e-19 * gain;
}

double WhiteNoiseGenerator::GetNextGeneratorValue()
{
    return _NextWhiteValue();
}

void WhiteNoiseGenerator::ResetDefinite()
{
    random.InitDefinite();
}

void WhiteNoiseGenerator::Randomize()
{
    random.InitRandomized();
}

PinkNoiseGenerator::PinkNoiseGenerator()
{
    for (int i = 0; i < 32; ++i)
        pinkFilter.NextSample(_NextWhiteValue());
}

double PinkNoiseGenerator::GetNextGeneratorValue()
{
    return pinkFilter.NextSample(_NextWhiteValue());
}

void PinkNoiseGenerator::ResetDefinite()
{
    WhiteNoiseGenerator::ResetDefinite();
    // Has to follow the restart, so that the 32 discarded values come from the new sequence.
    Skip(32);
}

void PinkNoiseGenerator::Randomize()
{
    WhiteNoiseGenerator::Randomize();
    Skip(32);
}

void PinkNoiseGenerator::Skip(unsigned count)
{
    for (unsigned i = 0; i < count; ++i)
        GetNextGeneratorValue();
}

std::shared_ptr<IAudioGenerator> CreateAudioGenerator(AudioGeneratorType type)
{
    switch (type) {
    case AudioGeneratorType::Sine:
        return std::make_shared<SineGenerator>();
    case AudioGeneratorType::WhiteNoise:
        return std::make_shared<WhiteNoiseGenerator>();
    case AudioGeneratorType::PinkNoise:
        return std::make_shared<PinkNoiseGenerator>();
    }
    return nullptr;
}

}  // namespace dsp::signal
