/*
 * Generates a sine by stepping an integer phase through a quarter-wave table and mirroring that
 * quarter into the other three. SetFrequency builds the table and fixes the period; single values
 * and whole buffers advance the same phase, so either continues where the other stopped. Start
 * phases are measured in units of the period and therefore have to be set after SetFrequency,
 * which returns the phase to 0 when it rebuilds.
 */
#include "dsp/generators/sine_table.h"

#include "dsp/convert/element_conversion.h"
#include "dsp/sample_types.h"

#include <cmath>
#include <new>

AUDIO_SIN_GEN::AUDIO_SIN_GEN() = default;

AUDIO_SIN_GEN::~AUDIO_SIN_GEN() = default;

void AUDIO_SIN_GEN::SetFrequency(unsigned rate, unsigned frequencyHz)
{
    frequency = frequencyHz;
    // Only the quarter length decides on a rebuild: 44100 and 44103 both give 11025 and keep table
    // and phase.
    const uint32_t q = rate / 4;
    if (table && q == quarterLen && q != 0)
        return;

    table.reset();
    // A rate below 4 gets the shortest period, 4: the table is 0, 1 and a tone of 1 yields 0, 1,
    // 0, -1.
    if (q == 0) {
        quarterLen = 1;
        halfLen = 2;
        sampleRate = 4;
    } else {
        quarterLen = q;
        halfLen = 2 * q;
        sampleRate = rate & ~3u;
    }
    phase = 0;
    try {
        // The extra entry holds the peak, which the mirrored quarters index as well.
        table = std::make_unique<double[]>(static_cast<size_t>(quarterLen) + 1);
    } catch (const std::bad_alloc&) {
        // Silent until a later SetFrequency succeeds.
        return;
    }
    table[0] = 0.0;
    for (uint32_t i = 1; i < quarterLen; ++i)
        table[i] = std::sin((static_cast<double>(i) * 1.5707963267948966) / static_cast<double>(quarterLen));
    table[quarterLen] = 1.0;
}

void AUDIO_SIN_GEN::SetBegSin()
{
    phase = 0;
}

void AUDIO_SIN_GEN::SetBegCos()
{
    phase = quarterLen;
}

// x counts phase units, sampleRate of them to a turn.
void AUDIO_SIN_GEN::_SetPhaseFromTurns(double x)
{
    // Without a period there is nothing to divide by; an angle that is not finite names no phase.
    if (sampleRate == 0 || !std::isfinite(x)) {
        phase = 0;
        return;
    }
    // The low 32 bits of the truncated value, taken modulo 2^32 exactly in double (fmod is exact),
    // so that no out-of-range conversion is ever made.
    double low = std::fmod(std::trunc(x), 4294967296.0);
    if (low < 0.0)
        low += 4294967296.0;
    phase = static_cast<uint32_t>(low) % sampleRate;
}

void AUDIO_SIN_GEN::SetBegPhaseGrd(double degrees)
{
    // Adding 0.5 makes the later truncation round to nearest: 90 degrees at 48000 gives 12000.5,
    // phase 12000.
    _SetPhaseFromTurns(static_cast<double>(sampleRate) * degrees / 360.0 + 0.5);
}

void AUDIO_SIN_GEN::SetBegPhaseRad(double radians)
{
    _SetPhaseFromTurns(static_cast<double>(sampleRate) * radians / 6.283185307179586 + 0.5);
}

void AUDIO_SIN_GEN::SetGain(double g)
{
    gain = g;
}

void AUDIO_SIN_GEN::SetGainDB(double dB)
{
    gain = std::pow(10.0, dB / 20.0);
}

// Needs a table and a non-zero period, so callers test the table first. At a period of 48000,
// phase 30000 reads -table[6000] and phase 40000 reads -table[8000].
double AUDIO_SIN_GEN::_NextTableValue()
{
    const uint32_t c = phase;
    phase = (c + frequency) % sampleRate;
    const uint32_t n = quarterLen;
    if (c <= n)
        return table[c];
    if (c < halfLen)
        return table[halfLen - c];
    if (c <= 3 * n)
        return -table[c - halfLen];
    return -table[sampleRate - c];
}

double AUDIO_SIN_GEN::implGetNextSinValue()
{
    if (!table)
        return 0.0;
    return _NextTableValue() * gain;
}

void AUDIO_SIN_GEN::implFreeMemory()
{
    table.reset();
}

namespace {

template <typename T> T ToneSample(double v)
{
    if constexpr (std::is_same_v<T, double>) {
        return v > 1.0 ? 1.0 : (v < -1.0 ? -1.0 : v);
    } else if constexpr (std::is_same_v<T, float>) {
        return static_cast<float>(v > 1.0 ? 1.0 : (v < -1.0 ? -1.0 : v));
    } else if constexpr (std::is_same_v<T, unsigned char>) {
        // floor(y) + 128, unlike the element conversion, which truncates toward zero.
        const double y = v * 128.0;
        if (y > 127.0)
            return 255;
        if (y < -128.0)
            return 0;
        if (std::isnan(y))
            return 128;
        // Adding 128 first keeps the value non-negative, so the cast rounds down: y = -0.5 becomes
        // 127.
        return static_cast<unsigned char>(y + 128.0);
    } else {
        return dsp::ConvertSample<T, double>(v);
    }
}

}  // namespace

template <typename T>
void AUDIO_SIN_GEN::_Write(T* buffer, unsigned frames, unsigned channels, unsigned channelMask)
{
    const T silence = dsp::SampleSilence<T>();
    for (unsigned f = 0; f < frames; ++f) {
        // Drawn once per frame, so the selected channels carry the same value and the phase moves
        // on even when the mask selects none.
        const T value = table ? ToneSample<T>(_NextTableValue() * gain) : silence;
        T* frame = buffer + static_cast<size_t>(f) * channels;
        for (unsigned i = 0; i < channels; ++i)
            frame[i] = (channelMask >> (i & 31u)) & 1u ? value : silence;
    }
}

void AUDIO_SIN_GEN::GetSinusData(void* buffer, unsigned frames, unsigned channels, unsigned bitsPerSample,
                                 bool isFloat, unsigned channelMask)
{
    if (frames == 0 || channels == 0)
        return;
    dsp::VisitSampleType(bitsPerSample, isFloat, false, [&](auto tag) {
        using T = typename decltype(tag)::type;
        _Write(static_cast<T*>(buffer), frames, channels, channelMask);
        return true;
    });
}
