/*
 * Fills interleaved PCM buffers from a generator that yields one double per call, and offers its
 * gain in decibels. The untyped entry resolves the format at run time and calls the typed overload
 * for it; these all end in _Write, which draws a value per frame and spreads it over the channels.
 * Rate, gain and signal position are not kept here: derived classes supply them through the
 * virtual SetGain, GetGain and GetNextGeneratorValue.
 */
#include "dsp/generators/audio_generator.h"

#include "dsp/analysis/decibel.h"
#include "dsp/channels/channel_mask.h"
#include "dsp/convert/element_conversion.h"

namespace dsp::signal {

void AudioGeneratorBase::SetGainDB(double dB)
{
    // No decibel figure is stored; the linear gain is the only state, so GetGainDB recomputes its
    // result from whatever SetGain left.
    SetGain(DbToValue(dB));
}

double AudioGeneratorBase::GetGainDB() const
{
    return ValueToDb(GetGain());
}

template <SampleType T>
bool AudioGeneratorBase::_Write(T* buffer, unsigned long frames, unsigned channels, unsigned activeMask,
                                unsigned zeroMask)
{
    if (channels > 32)
        return false;
    const unsigned active = EffectiveChannelMask(channels, activeMask);
    const unsigned zero = EffectiveChannelMask(channels, zeroMask);
    // With nothing to write, this succeeds without drawing values, so the generator does not
    // advance.
    if ((active | zero) == 0)
        return true;
    for (unsigned long f = 0; f < frames; ++f) {
        T value{};
        // No value is drawn for a frame that has no active channel.
        if (active != 0)
            value = ConvertSample<T, double>(GetNextGeneratorValue());
        T* frame = buffer + f * channels;
        unsigned bit = 1;
        for (unsigned c = 0; c < channels; ++c, bit <<= 1) {
            // Active wins where both masks have the bit: active = 1 and zero = 3 on two channels
            // put the value in channel 0 and zero in channel 1.
            if (active & bit)
                frame[c] = value;
            else if (zero & bit)
                frame[c] = T{};
        }
    }
    return true;
}

bool AudioGeneratorBase::GetGeneratedAudioData(void* buffer, unsigned long frames, unsigned bitsPerSample,
                                               bool isFloat, unsigned channels, unsigned activeMask,
                                               unsigned zeroMask)
{
    return VisitSampleType(bitsPerSample, isFloat, false, [&](auto tag) {
        using T = typename decltype(tag)::type;
        // Has to be decided at compile time, as no typed overload takes unsigned char* and the
        // call below would not compile for it.
        if constexpr (std::same_as<T, unsigned char>) {
            return false;  // no offset-binary writer
        } else {
            return GetGeneratedAudioData(static_cast<T*>(buffer), frames, channels, activeMask, zeroMask);
        }
    });
}

bool AudioGeneratorBase::GetGeneratedAudioData(short* buffer, unsigned long frames, unsigned channels,
                                               unsigned activeMask, unsigned zeroMask)
{
    // Virtual functions cannot be templates, hence one thin overload per type; the pointer type
    // selects the _Write instantiation.
    return _Write(buffer, frames, channels, activeMask, zeroMask);
}

bool AudioGeneratorBase::GetGeneratedAudioData(Sample24* buffer, unsigned long frames, unsigned channels,
                                               unsigned activeMask, unsigned zeroMask)
{
    return _Write(buffer, frames, channels, activeMask, zeroMask);
}

bool AudioGeneratorBase::GetGeneratedAudioData(int* buffer, unsigned long frames, unsigned channels,
                                               unsigned activeMask, unsigned zeroMask)
{
    return _Write(buffer, frames, channels, activeMask, zeroMask);
}

bool AudioGeneratorBase::GetGeneratedAudioData(float* buffer, unsigned long frames, unsigned channels,
                                               unsigned activeMask, unsigned zeroMask)
{
    return _Write(buffer, frames, channels, activeMask, zeroMask);
}

bool AudioGeneratorBase::GetGeneratedAudioData(double* buffer, unsigned long frames, unsigned channels,
                                               unsigned activeMask, unsigned zeroMask)
{
    return _Write(buffer, frames, channels, activeMask, zeroMask);
}

}  // namespace dsp::signal
