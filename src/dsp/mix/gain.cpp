/*
 * Scales sample buffers in place by a constant gain, a linear ramp or an exponential ramp, on all
 * channels or on those picked by a mask. The untyped entry points resolve the sample format and
 * call the typed templates, which send each scaled sample through Scale. Ramps with nearly equal
 * ends fall back to the constant gain, and full masks to the unmasked form. A ramp changes once
 * per frame, begins at startGain and ends one step short of endGain, so a next block that starts
 * at endGain carries on without repeating a gain.
 */
#include "dsp/mix/gain.h"

#include "dsp/channels/channel_mask.h"
#include "dsp/convert/convert_kernels.h"

#include <cmath>
#include <concepts>
#include <type_traits>

namespace dsp {

namespace {

// Below these magnitudes a gain counts as zero: each is a little under one step of its type.
template <SampleType T> constexpr double kZeroGain = 0.0;
// For short, a gain of 3.05e-05 brings even a full-scale 32768 down to 0.9994, which truncates to
// 0.
template <> constexpr double kZeroGain<double> = 1.387e-17;
template <> constexpr double kZeroGain<float> = 5.96e-08;
template <> constexpr double kZeroGain<int> = 4.656e-10;
template <> constexpr double kZeroGain<Sample24> = 1.192e-07;
template <> constexpr double kZeroGain<short> = 3.051e-05;
template <> constexpr double kZeroGain<unsigned char> = 0.007812;

// Precision of a constant gain and of the exponential ramp: single for float, short and unsigned char.
template <SampleType T>
using ConstPrecision =
    std::conditional_t<std::same_as<T, float> || std::same_as<T, short> || std::same_as<T, unsigned char>,
                       float, double>;
// Precision of the linear ramp: single for float only.
template <SampleType T> using LinPrecision = std::conditional_t<std::same_as<T, float>, float, double>;

// Limits of the signed value that Scale works on. The primary template stays undefined because
// floating-point samples are not clamped; using it for them would not compile.
template <SampleType T> struct Range;
template <> struct Range<int>
{
    // Exact in double, the precision used for int. In float it would round up to 2^31, and a
    // product of exactly 2^31 would pass the upper test and overflow the conversion.
    static constexpr double max = 2147483647.0;
    static constexpr double min = -2147483648.0;
};
template <> struct Range<Sample24>
{
    static constexpr double max = 8388607.0;
    static constexpr double min = -8388608.0;
};
template <> struct Range<short>
{
    static constexpr double max = 32767.0;
    static constexpr double min = -32768.0;
};
template <> struct Range<unsigned char>
{
    // Limits around the midpoint, since unsigned bytes are centred before scaling.
    static constexpr double max = 127.0;
    static constexpr double min = -128.0;
};

// x * g in F. Integer products compare before truncating, so every finite product saturates;
// a NaN product (a NaN gain, or 0 times infinity) becomes silence instead of an undefined conversion.
template <SampleType T, std::floating_point F> inline T Scale(T x, F g)
{
    // Floating-point samples are not limited, so a gain above 1 may push them past full scale.
    if constexpr (SampleIsFloat<T>) {
        return x * static_cast<T>(g);
    } else {
        int signedValue;
        // Without centring, the gain would scale the 128 offset too and shift the silence level. A
        // byte of 192 is 64 here; a gain of 2 makes 128, which saturates to 127 and is stored as
        // 255.
        if constexpr (std::same_as<T, unsigned char>)
            signedValue = static_cast<int>(x) - 128;
        else if constexpr (std::same_as<T, Sample24>)
            signedValue = x.ToInt();
        else
            signedValue = x;
        const F y = static_cast<F>(signedValue) * g;
        // The conversion drops the fraction toward zero: a short of 3 at gain 0.5 gives 1, and -3
        // gives -1.
        int out;
        if (y > static_cast<F>(Range<T>::max))
            out = static_cast<int>(Range<T>::max);
        else if (y < static_cast<F>(Range<T>::min))
            out = static_cast<int>(Range<T>::min);
        else if (y == y)
            out = static_cast<int>(y);
        else
            out = 0;
        if constexpr (std::same_as<T, unsigned char>)
            return static_cast<unsigned char>(out + 128);
        else if constexpr (std::same_as<T, Sample24>)
            return Sample24::FromInt(out);
        else
            return static_cast<T>(out);
    }
}

template <SampleType T> inline bool IsZeroGain(double gain)
{
    // Compares the magnitude, so a negative gain, which inverts the signal, is zero only when it
    // is tiny. The ramps pass the difference of their ends to detect a flat fade.
    return std::fabs(gain) < kZeroGain<T>;
}

template <SampleType T, std::floating_point F> void ScaleRun(T* buffer, unsigned long count, F g)
{
    for (unsigned long i = 0; i < count; ++i)
        buffer[i] = Scale(buffer[i], g);
}

// Applies op(sample) to the mask-selected channels of every frame; channels from 32 on have no bit.
template <SampleType T, typename Op>
void ForSelected(T* buffer, unsigned long frames, unsigned channels, unsigned mask, Op op)
{
    // Only the test loop is capped; the frame stride still uses the full channel count, so
    // channels from 32 on are stepped over and keep their samples.
    const unsigned walked = channels < 32 ? channels : 32;
    for (unsigned long f = 0; f < frames; ++f) {
        T* frame = buffer + f * channels;
        // The bit moves along with the channel: mask 5 on four channels selects channels 0 and 2.
        unsigned bit = 1;
        for (unsigned c = 0; c < walked; ++c, bit <<= 1)
            if (mask & bit)
                frame[c] = op(frame[c]);
    }
}

// Calls op with the buffer as a pointer to the sample type (bits, isFloat) names; false for none.
template <typename Op> bool WithType(void* buffer, unsigned bits, bool isFloat, Op op)
{
    // The result tells whether the format was recognised, not whether samples changed: zero frames
    // with a known format still return true.
    return VisitSampleType(bits, isFloat, false, [&](auto tag) {
        op(static_cast<typename decltype(tag)::type*>(buffer));
        return true;
    });
}

inline unsigned long SampleCount(unsigned long frames, unsigned channels)
{
    return frames * channels;
}

}  // namespace

template <SampleType T> void ApplyGain(T* buffer, unsigned long frames, unsigned channels, double gain)
{
    if (frames == 0 || channels == 0)
        return;
    const unsigned long n = SampleCount(frames, channels);
    // Overwriting also clears a NaN or infinity from a floating-point buffer, which multiplying by
    // 0 would leave as NaN.
    if (IsZeroGain<T>(gain))
        kernels::FillSilence(buffer, n);
    else
        ScaleRun(buffer, n, static_cast<ConstPrecision<T>>(gain));
}

template <SampleType T>
void ApplyGainInterleavedByMask(T* buffer, unsigned long frames, unsigned channels, unsigned channelMask,
                                double gain)
{
    // An empty mask selects nothing, so the buffer stays as it is even for a zero gain.
    if (frames == 0 || channels == 0 || channelMask == 0)
        return;
    if (isChannelMaskFull(channels, channelMask)) {
        ApplyGain(buffer, frames, channels, gain);
        return;
    }
    if (IsZeroGain<T>(gain)) {
        // Only the selected channels are silenced, so the whole-buffer fill cannot be used here.
        ForSelected(buffer, frames, channels, channelMask, [](T) { return SampleSilence<T>(); });
        return;
    }
    const auto g = static_cast<ConstPrecision<T>>(gain);
    ForSelected(buffer, frames, channels, channelMask, [g](T x) { return Scale(x, g); });
}

template <SampleType T>
void ApplyLinGainFade(T* buffer, unsigned long frames, unsigned channels, double startGain, double endGain)
{
    if (frames == 0 || channels == 0)
        return;
    // A change below one step of the type is treated as flat: for short, 0.5 to 0.50002 is applied
    // as a constant 0.5. Two zero ends therefore give silence.
    if (IsZeroGain<T>(endGain - startGain)) {
        ApplyGain(buffer, frames, channels, startGain);
        return;
    }
    // Dividing by frames, not frames - 1, leaves endGain to the next block: 0 to 1 over 4 frames
    // applies 0, 0.25, 0.5 and 0.75.
    const double step = (endGain - startGain) / static_cast<double>(frames);
    // The running gain stays in double even for float samples, so single-precision rounding does
    // not build up over a long fade.
    double g = startGain;
    for (unsigned long f = 0; f < frames; ++f) {
        // One gain for the whole frame keeps the channels in balance. Short and unsigned char are
        // scaled in double here but in float by the constant gain, so truncated results can differ
        // between the two.
        ScaleRun(buffer + f * channels, channels, static_cast<LinPrecision<T>>(g));
        g = g + step;
    }
}

template <SampleType T>
void ApplyLinGainFadeInterleavedByMask(T* buffer, unsigned long frames, unsigned channels,
                                       unsigned channelMask, double startGain, double endGain)
{
    if (frames == 0 || channels == 0 || channelMask == 0)
        return;
    if (IsZeroGain<T>(endGain - startGain)) {
        ApplyGainInterleavedByMask(buffer, frames, channels, channelMask, startGain);
        return;
    }
    if (isChannelMaskFull(channels, channelMask)) {
        ApplyLinGainFade(buffer, frames, channels, startGain, endGain);
        return;
    }
    const double step = (endGain - startGain) / static_cast<double>(frames);
    double g = startGain;
    for (unsigned long f = 0; f < frames; ++f) {
        const auto gf = static_cast<LinPrecision<T>>(g);
        // Called with a single frame because the gain changes with each one; the lambda holds the
        // gain already rounded to the ramp's precision.
        ForSelected(buffer + f * channels, 1, channels, channelMask, [gf](T x) { return Scale(x, gf); });
        g = g + step;
    }
}

template <SampleType T>
void ApplyLogGainFade(T* buffer, unsigned long frames, unsigned channels, double startGain, double endGain)
{
    if (frames == 0 || channels == 0)
        return;
    // The ratio and its logarithm need positive ends. A fade from or to zero therefore leaves the
    // buffer unchanged, where the linear ramp would scale it. This test comes before the flat
    // test, so two zero ends do not silence the buffer either.
    if (startGain <= kZeroGain<T> || endGain <= kZeroGain<T>)
        return;
    if (IsZeroGain<T>(endGain - startGain)) {
        ApplyGain(buffer, frames, channels, startGain);
        return;
    }
    // The frames-th root of the gain ratio, which gives equal steps in decibels. From 1 to 0.0625
    // over 4 frames r is 0.5, and the gains are 1, 0.5, 0.25 and 0.125.
    const double r = std::exp(std::log(endGain / startGain) / static_cast<double>(frames));
    double g = startGain;
    for (unsigned long f = 0; f < frames; ++f) {
        ScaleRun(buffer + f * channels, channels, static_cast<ConstPrecision<T>>(g));
        // Multiplying in double avoids an exp call per frame; only the copy handed to the samples
        // is narrowed.
        g = g * r;
    }
}

template <SampleType T>
void ApplyLogGainFadeInterleavedByMask(T* buffer, unsigned long frames, unsigned channels,
                                       unsigned channelMask, double startGain, double endGain)
{
    if (frames == 0 || channels == 0 || channelMask == 0)
        return;
    // Tested before the flat and full-mask shortcuts, so the masked form refuses the same ends as
    // the unmasked one.
    if (startGain <= kZeroGain<T> || endGain <= kZeroGain<T>)
        return;
    if (IsZeroGain<T>(endGain - startGain)) {
        ApplyGainInterleavedByMask(buffer, frames, channels, channelMask, startGain);
        return;
    }
    if (isChannelMaskFull(channels, channelMask)) {
        ApplyLogGainFade(buffer, frames, channels, startGain, endGain);
        return;
    }
    // Same ratio as in the unmasked ramp, so selected channels follow the same curve whichever
    // path is taken.
    const double r = std::exp(std::log(endGain / startGain) / static_cast<double>(frames));
    double g = startGain;
    for (unsigned long f = 0; f < frames; ++f) {
        const auto gf = static_cast<ConstPrecision<T>>(g);
        ForSelected(buffer + f * channels, 1, channels, channelMask, [gf](T x) { return Scale(x, gf); });
        g = g * r;
    }
}

// Emits the six typed functions for one sample type, so that other translation units can link
// against templates whose bodies are defined only here.
#define QUILLON_DSP_GAIN_INSTANTIATE(T)                                                                      \
    template void ApplyGain<T>(T*, unsigned long, unsigned, double);                                         \
    template void ApplyGainInterleavedByMask<T>(T*, unsigned long, unsigned, unsigned, double);              \
    template void ApplyLinGainFade<T>(T*, unsigned long, unsigned, double, double);                          \
    template void ApplyLinGainFadeInterleavedByMask<T>(T*, unsigned long, unsigned, unsigned, double,        \
                                                       double);                                              \
    template void ApplyLogGainFade<T>(T*, unsigned long, unsigned, double, double);                          \
    template void ApplyLogGainFadeInterleavedByMask<T>(T*, unsigned long, unsigned, unsigned, double, double);
QUILLON_DSP_GAIN_INSTANTIATE(unsigned char)
QUILLON_DSP_GAIN_INSTANTIATE(short)
QUILLON_DSP_GAIN_INSTANTIATE(Sample24)
QUILLON_DSP_GAIN_INSTANTIATE(int)
QUILLON_DSP_GAIN_INSTANTIATE(float)
QUILLON_DSP_GAIN_INSTANTIATE(double)
#undef QUILLON_DSP_GAIN_INSTANTIATE

bool ApplyGain(void* buffer, unsigned bitsPerSample, bool isFloat, unsigned long frames, unsigned channels,
               double gain)
{
    // The lambda receives a typed pointer, so the call reaches the template and its choice of
    // precision and zero threshold for that type.
    return WithType(buffer, bitsPerSample, isFloat,
                    [&](auto* typed) { ApplyGain(typed, frames, channels, gain); });
}

bool ApplyGainInterleavedByMask(void* buffer, unsigned bitsPerSample, bool isFloat, unsigned long frames,
                                unsigned channels, unsigned channelMask, double gain)
{
    return WithType(buffer, bitsPerSample, isFloat, [&](auto* typed) {
        ApplyGainInterleavedByMask(typed, frames, channels, channelMask, gain);
    });
}

bool ApplyLinGainFade(void* buffer, unsigned bitsPerSample, bool isFloat, unsigned long frames,
                      unsigned channels, double startGain, double endGain)
{
    return WithType(buffer, bitsPerSample, isFloat,
                    [&](auto* typed) { ApplyLinGainFade(typed, frames, channels, startGain, endGain); });
}

bool ApplyLinGainFadeInterleavedByMask(void* buffer, unsigned bitsPerSample, bool isFloat,
                                       unsigned long frames, unsigned channels, unsigned channelMask,
                                       double startGain, double endGain)
{
    return WithType(buffer, bitsPerSample, isFloat, [&](auto* typed) {
        ApplyLinGainFadeInterleavedByMask(typed, frames, channels, channelMask, startGain, endGain);
    });
}

bool ApplyLogGainFade(void* buffer, unsigned bitsPerSample, bool isFloat, unsigned long frames,
                      unsigned channels, double startGain, double endGain)
{
    // A fade refused because one end is zero or negative still returns true, so the result does
    // not show that the ramp was applied.
    return WithType(buffer, bitsPerSample, isFloat,
                    [&](auto* typed) { ApplyLogGainFade(typed, frames, channels, startGain, endGain); });
}

bool ApplyLogGainFadeInterleavedByMask(void* buffer, unsigned bitsPerSample, bool isFloat,
                                       unsigned long frames, unsigned channels, unsigned channelMask,
                                       double startGain, double endGain)
{
    return WithType(buffer, bitsPerSample, isFloat, [&](auto* typed) {
        ApplyLogGainFadeInterleavedByMask(typed, frames, channels, channelMask, startGain, endGain);
    });
}

}  // namespace dsp
