/*
 * Folds several channels into one float or double channel, either as the mean of interleaved
 * frames or as the plain sum of separate buffers. Overloads that take a format at run time turn it
 * into a type, destination before source, and end in the typed mean or in SumChannels. Each form
 * adds its channels in a fixed order, and since floating-point addition depends on order, changing
 * it can alter the last bits of the result.
 */
#include "dsp/mix/downmix.h"

#include "dsp/convert/convert_kernels.h"
#include "dsp/convert/element_conversion.h"

namespace dsp {

namespace {

// The sample before its full-scale factor, in the destination's precision (int rounds to float
// for a float destination, every other integer is exact).
template <MixDestination D, SampleType S> inline D RawValue(S x)
{
    // Unsigned bytes are centred on 128, so 128 becomes 0, 0 becomes -128 and 255 becomes 127.
    if constexpr (std::same_as<S, unsigned char>)
        return static_cast<D>(static_cast<int>(x) - 128);
    else if constexpr (std::same_as<S, Sample24>)
        return static_cast<D>(x.ToInt());
    else
        return static_cast<D>(x);
}

// The full-scale factor that turns a raw value into its fraction of full scale.
template <SampleType S> constexpr double kRawScale = 1.0;
// One over 2^(bits - 1): a short of 16384 becomes 0.5, and the lowest value of each integer type
// becomes exactly -1.0.
template <> constexpr double kRawScale<int> = 0x1p-31;
template <> constexpr double kRawScale<Sample24> = 0x1p-23;
template <> constexpr double kRawScale<short> = 0x1p-15;
template <> constexpr double kRawScale<unsigned char> = 0x1p-7;

// Channel 0 first, then the others from the last one down; source(c) gives the buffer of channel c.
template <MixDestination D, SampleType S, typename Source>
void SumChannels(D* dst, Source source, unsigned long frames, unsigned ch)
{
    if (ch == 0 || frames == 0)
        return;
    // The first channel overwrites the destination, so it needs no clearing and its old content
    // never enters the sum.
    kernels::ConvertRun(dst, source(0), frames);
    // Stopping at 1 keeps the unsigned counter from wrapping below 0. Four channels are added in
    // the order 0, 3, 2, 1; with one channel the loop does not run.
    for (unsigned c = ch - 1; c >= 1; --c) {
        const S* src = source(c);
        // Each sample is converted before it is added, unlike the mean, which adds raw values and
        // scales once per frame.
        for (unsigned long i = 0; i < frames; ++i)
            dst[i] = dst[i] + ConvertSample<D, S>(src[i]);
    }
}

}  // namespace

template <MixDestination D, SampleType S>
void MixConvertSamples(D* dst, const S* src, unsigned long frames, unsigned ch)
{
    if (ch == 0 || frames == 0)
        return;
    // The mean of one channel is the channel itself, so a plain conversion is enough.
    if (ch == 1) {
        kernels::ConvertRun(dst, src, frames);
        return;
    }
    // The sum is never divided: one product is the only rounding after it.
    const D factor = static_cast<D>(kRawScale<S>) / static_cast<D>(ch);
    for (unsigned long f = 0; f < frames; ++f) {
        const S* frame = src + f * ch;
        // Two shorts, 16384 and 8192, add up to 24576; the factor 2^-15 / 2 then gives 0.375, the
        // mean of 0.5 and 0.25.
        D acc = RawValue<D>(frame[0]);
        for (unsigned c = 1; c < ch; ++c)
            acc = acc + RawValue<D>(frame[c]);
        dst[f] = acc * factor;
    }
}

template <MixDestination D, SampleType S>
void ConvertMixScatteredChannels(D* dst, const S** srcs, unsigned long frames, unsigned ch)
{
    SumChannels<D, S>(
        dst, [srcs](unsigned c) { return srcs[c]; }, frames, ch);
}

template <MixDestination D>
bool MixConvertSamples(D* dst, const void* src, unsigned long frames, unsigned ch, unsigned sBits,
                       bool sFloat)
{
    // The destination type is fixed at compile time here and only the source format is resolved.
    // An unsupported format returns false before anything is written.
    return VisitSampleType(sBits, sFloat, false, [&](auto tag) {
        using S = typename decltype(tag)::type;
        MixConvertSamples(dst, static_cast<const S*>(src), frames, ch);
        // True says that the format was recognised: zero frames or channels also give true, with
        // the destination untouched.
        return true;
    });
}

template <SampleType S>
bool MixConvertSamples(void* dst, unsigned dBits, bool dFloat, const S* src, unsigned long frames,
                       unsigned ch)
{
    // The mirror case: the source type is known and the destination format is resolved, which has
    // to name float or double.
    return VisitMixDestination(dBits, dFloat, false, [&](auto tag) {
        using D = typename decltype(tag)::type;
        MixConvertSamples(static_cast<D*>(dst), src, frames, ch);
        return true;
    });
}

bool MixConvertSamples(void* dst, unsigned dBits, bool dFloat, const void* src, unsigned sBits, bool sFloat,
                       unsigned long frames, unsigned ch)
{
    return VisitMixDestination(dBits, dFloat, false, [&](auto tag) {
        using D = typename decltype(tag)::type;
        // The inner result is passed on, so an unknown source format gives false even when the
        // destination format is valid.
        return MixConvertSamples(static_cast<D*>(dst), src, frames, ch, sBits, sFloat);
    });
}

template <MixDestination D>
bool ConvertMixScatteredChannels(D* dst, const void** srcs, unsigned long frames, unsigned ch, unsigned sBits,
                                 bool sFloat)
{
    return VisitSampleType(sBits, sFloat, false, [&](auto tag) {
        using S = typename decltype(tag)::type;
        // Goes straight to SumChannels because an array of const void* cannot be read as an array
        // of const S*; each entry is cast when its channel is fetched, once per channel.
        SumChannels<D, S>(
            dst, [srcs](unsigned c) { return static_cast<const S*>(srcs[c]); }, frames, ch);
        return true;
    });
}

template <SampleType S>
bool ConvertMixScatteredChannels(void* dst, unsigned dBits, bool dFloat, const S** srcs, unsigned long frames,
                                 unsigned ch)
{
    return VisitMixDestination(dBits, dFloat, false, [&](auto tag) {
        using D = typename decltype(tag)::type;
        ConvertMixScatteredChannels(static_cast<D*>(dst), srcs, frames, ch);
        return true;
    });
}

bool ConvertMixScatteredChannels(void* dst, unsigned dBits, bool dFloat, const void** srcs, unsigned sBits,
                                 bool sFloat, unsigned long frames, unsigned ch)
{
    return VisitMixDestination(dBits, dFloat, false, [&](auto tag) {
        using D = typename decltype(tag)::type;
        // Resolves the destination here and leaves the source to the destination-typed overload,
        // so false can come from either step.
        return ConvertMixScatteredChannels(static_cast<D*>(dst), srcs, frames, ch, sBits, sFloat);
    });
}

// Emits the source-typed overloads for one sample type. The template bodies are defined here and
// not in the header, so other translation units link against these instantiations.
#define QUILLON_DSP_DOWNMIX_SOURCE(S)                                                                        \
    template void MixConvertSamples<float, S>(float*, const S*, unsigned long, unsigned);                    \
    template void MixConvertSamples<double, S>(double*, const S*, unsigned long, unsigned);                  \
    template void ConvertMixScatteredChannels<float, S>(float*, const S**, unsigned long, unsigned);         \
    template void ConvertMixScatteredChannels<double, S>(double*, const S**, unsigned long, unsigned);       \
    template bool MixConvertSamples<S>(void*, unsigned, bool, const S*, unsigned long, unsigned);            \
    template bool ConvertMixScatteredChannels<S>(void*, unsigned, bool, const S**, unsigned long, unsigned);
// A new sample type needs its own line in this list, or typed calls from elsewhere will not link.
QUILLON_DSP_DOWNMIX_SOURCE(unsigned char)
QUILLON_DSP_DOWNMIX_SOURCE(short)
QUILLON_DSP_DOWNMIX_SOURCE(Sample24)
QUILLON_DSP_DOWNMIX_SOURCE(int)
QUILLON_DSP_DOWNMIX_SOURCE(float)
QUILLON_DSP_DOWNMIX_SOURCE(double)
#undef QUILLON_DSP_DOWNMIX_SOURCE

template bool MixConvertSamples<float>(float*, const void*, unsigned long, unsigned, unsigned, bool);
// These overloads do not depend on a source type, so they are instantiated once per destination,
// outside the macro.
template bool MixConvertSamples<double>(double*, const void*, unsigned long, unsigned, unsigned, bool);
template bool ConvertMixScatteredChannels<float>(float*, const void**, unsigned long, unsigned, unsigned,
                                                 bool);
template bool ConvertMixScatteredChannels<double>(double*, const void**, unsigned long, unsigned, unsigned,
                                                  bool);

}  // namespace dsp
