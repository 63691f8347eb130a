/*
 * Adds or crossfades an interleaved source into a float or double buffer, with each loop written
 * as a template and run-time type codes resolved ahead of it. A fully type-erased call resolves
 * the destination type first, then calls the destination-typed overload, which resolves the source
 * type and enters the typed loop. These layers share their names and are told apart by parameter
 * count and by where the type codes sit. Nothing is kept between calls, so a crossfade over
 * several blocks continues only if the caller passes each returned weight into the next call.
 */
#include "dsp/mix/mix.h"

#include "dsp/channels/channel_mask.h"
#include "dsp/convert/convert_kernels.h"
#include "dsp/convert/element_conversion.h"

#include <bit>
#include <exception>

namespace dsp {

namespace {

// The source value the formulas weigh, in double: the exact value of the sample, except that a
// double bound for a float destination is first rounded to float.
template <MixDestination D, SampleType S> inline double MixValue(S s)
{
    // Rounding ahead of the gain makes a double source mix into float as the same data stored in
    // float would: 0.1 is weighed as about 0.10000000149.
    if constexpr (std::same_as<D, float> && std::same_as<S, double>)
        return static_cast<double>(static_cast<float>(s));
    else
        return ConvertSample<double, S>(s);
}

// A gain of 0 takes no shortcut, so a NaN already in dst stays NaN even with gainDst 0. Sums past
// full scale are stored as they are: 0.75 and 0.5 at unit gains give 1.25.
template <MixDestination D, SampleType S>
inline void AddRun(D* dst, const S* src, unsigned long count, double gainDst, double gainSrc)
{
    for (unsigned long i = 0; i < count; ++i) {
        // Each product has its own statement, so a compiler that contracts only within an
        // expression cannot fuse it into the sum; merging these lines could change the low bits.
        const double a = static_cast<double>(dst[i]) * gainDst;
        const double b = MixValue<D>(src[i]) * gainSrc;
        dst[i] = static_cast<D>(a + b);
    }
}

}  // namespace

template <MixDestination D, SampleType S>
void ConvertAddInterleavedChannels(D* dst, const S* src, unsigned long frames, unsigned ch, double gainDst,
                                   double gainSrc)
{
    if (frames == 0 || ch == 0)
        return;
    AddRun(dst, src, frames * ch, gainDst, gainSrc);
}

template <MixDestination D, SampleType S>
void ConvertAddInterleavedChannelsByMask(D* dst, const S* src, unsigned long frames, unsigned ch,
                                         unsigned mask, double gainDst, double gainSrc)
{
    // The code below needs m to hold bits only below ch and ch to be at most 32: the popcount
    // comparison, the shift and the selected array all rest on it.
    const unsigned m = EffectiveChannelMask(ch, mask);
    if (m == 0 || frames == 0)
        return;
    // With every channel selected the compact source has the destination's own layout, so one flat
    // run gives the same result; 2 channels with m = 3 go this way.
    if (static_cast<unsigned>(std::popcount(m)) == ch) {
        AddRun(dst, src, frames * ch, gainDst, gainSrc);
        return;
    }
    // The selected channels once, in ascending order, instead of a bit test per channel and frame.
    unsigned selected[32];
    unsigned count = 0;
    for (unsigned c = 0; c < ch; ++c)
        if (m & (1u << c))
            selected[count++] = c;
    // The destination advances by ch samples per frame, the source by count. With ch = 6 and m =
    // 0x25 the list is 0, 2, 5, so frame 2 starts 12 samples into dst but 6 into the source.
    for (unsigned long f = 0; f < frames; ++f) {
        D* frame = dst + f * ch;
        for (unsigned k = 0; k < count; ++k) {
            const unsigned c = selected[k];
            const double a = static_cast<double>(frame[c]) * gainDst;
            const double b = MixValue<D>(src[k]) * gainSrc;
            frame[c] = static_cast<D>(a + b);
        }
        src += count;
    }
}

template <MixDestination D, SampleType S>
double XFadeInterleavedChannels(D* dst, const S* src, unsigned long frames, unsigned ch, double weight,
                                double step)
{
    // An empty block hands the weight back unchanged, even one below 0, so the ramp stays where it
    // was.
    if (frames == 0 || ch == 0)
        return weight;
    double w = weight;
    double k = 0.0;
    for (unsigned long f = 0; f < frames; ++f) {
        D* d = dst + f * ch;
        const S* s = src + f * ch;
        // Tested before the frame is mixed, so a weight that has overshot below 0 never scales a
        // sample.
        if (w <= 0.0) {
            // The fade is over: the rest of the block is the converted source.
            kernels::ConvertRun(d, s, (frames - f) * ch);
            return 0.0;
        }
        // A weight above 1 makes v negative and subtracts the source: 1.5 gives -0.5.
        const double v = 1.0 - w;
        for (unsigned c = 0; c < ch; ++c) {
            const double a = static_cast<double>(d[c]) * w;
            const double b = MixValue<D>(s[c]) * v;
            d[c] = static_cast<D>(a + b);
        }
        k = k + 1.0;
        // From the start weight each time, so the ramp does not accumulate rounding.
        w = weight - step * k;
    }
    // The step after the last frame may already have crossed 0: weight 0.1, step 0.25 and one
    // frame return about -0.15. A caller testing for the end of the fade should therefore compare
    // with <= 0; the next non-empty block is then a plain copy and returns 0.
    return w;
}

template <MixDestination D>
bool ConvertAddInterleavedChannels(D* dst, const void* src, unsigned sBits, bool sFloat, unsigned long frames,
                                   unsigned ch, double gainDst, double gainSrc)
{
    return VisitSampleType(sBits, sFloat, false, [&](auto tag) {
        using S = typename decltype(tag)::type;
        ConvertAddInterleavedChannels(dst, static_cast<const S*>(src), frames, ch, gainDst, gainSrc);
        // True even when there were no frames or channels and dst was left alone.
        return true;
    });
}

template <SampleType S>
bool ConvertAddInterleavedChannels(void* dst, unsigned dBits, bool dFloat, const S* src, unsigned long frames,
                                   unsigned ch, double gainDst, double gainSrc)
{
    return VisitMixDestination(dBits, dFloat, false, [&](auto tag) {
        using D = typename decltype(tag)::type;
        ConvertAddInterleavedChannels(static_cast<D*>(dst), src, frames, ch, gainDst, gainSrc);
        return true;
    });
}

bool ConvertAddInterleavedChannels(void* dst, unsigned dBits, bool dFloat, const void* src, unsigned sBits,
                                   bool sFloat, unsigned long frames, unsigned ch, double gainDst,
                                   double gainSrc)
{
    // An integer destination is refused here before the source type is looked at; otherwise the
    // inner call's verdict on the source is passed on.
    return VisitMixDestination(dBits, dFloat, false, [&](auto tag) {
        using D = typename decltype(tag)::type;
        return ConvertAddInterleavedChannels(static_cast<D*>(dst), src, sBits, sFloat, frames, ch, gainDst,
                                             gainSrc);
    });
}

template <MixDestination D>
bool ConvertAddInterleavedChannelsByMask(D* dst, const void* src, unsigned sBits, bool sFloat,
                                         unsigned long frames, unsigned ch, unsigned mask, double gainDst,
                                         double gainSrc)
{
    return VisitSampleType(sBits, sFloat, false, [&](auto tag) {
        using S = typename decltype(tag)::type;
        ConvertAddInterleavedChannelsByMask(dst, static_cast<const S*>(src), frames, ch, mask, gainDst,
                                            gainSrc);
        return true;
    });
}

template <SampleType S>
bool ConvertAddInterleavedChannelsByMask(void* dst, unsigned dBits, bool dFloat, const S* src,
                                         unsigned long frames, unsigned ch, unsigned mask, double gainDst,
                                         double gainSrc)
{
    return VisitMixDestination(dBits, dFloat, false, [&](auto tag) {
        using D = typename decltype(tag)::type;
        ConvertAddInterleavedChannelsByMask(static_cast<D*>(dst), src, frames, ch, mask, gainDst, gainSrc);
        return true;
    });
}

bool ConvertAddInterleavedChannelsByMask(void* dst, unsigned dBits, bool dFloat, const void* src,
                                         unsigned sBits, bool sFloat, unsigned long frames, unsigned ch,
                                         unsigned mask, double gainDst, double gainSrc)
{
    return VisitMixDestination(dBits, dFloat, false, [&](auto tag) {
        using D = typename decltype(tag)::type;
        return ConvertAddInterleavedChannelsByMask(static_cast<D*>(dst), src, sBits, sFloat, frames, ch, mask,
                                                   gainDst, gainSrc);
    });
}

template <MixDestination D>
double XFadeInterleavedChannels(D* dst, const void* src, unsigned sBits, bool sFloat, unsigned long frames,
                                unsigned ch, double weight, double step)
{
    // Any double could be a valid weight, so the result cannot signal failure and an exception has
    // to.
    if (!IsSupportedSampleFormat(sBits, sFloat))
        throw std::exception();
    return VisitSampleType(sBits, sFloat, weight, [&](auto tag) {
        using S = typename decltype(tag)::type;
        return XFadeInterleavedChannels(dst, static_cast<const S*>(src), frames, ch, weight, step);
    });
}

template <SampleType S>
double XFadeInterleavedChannels(void* dst, unsigned dBits, bool dFloat, const S* src, unsigned long frames,
                                unsigned ch, double weight, double step)
{
    // Set only inside the callback, which runs only for a float or double destination. Without the
    // flag, the fallback result, weight, would look like that of an empty block.
    bool supported = false;
    const double result = VisitMixDestination(dBits, dFloat, weight, [&](auto tag) {
        using D = typename decltype(tag)::type;
        supported = true;
        return XFadeInterleavedChannels(static_cast<D*>(dst), src, frames, ch, weight, step);
    });
    if (!supported)
        throw std::exception();
    return result;
}

double XFadeInterleavedChannels(void* dst, unsigned dBits, bool dFloat, const void* src, unsigned sBits,
                                bool sFloat, unsigned long frames, unsigned ch, double weight, double step)
{
    // The flag covers the destination only; a bad source type throws from the inner overload,
    // straight through the visit.
    bool supported = false;
    const double result = VisitMixDestination(dBits, dFloat, weight, [&](auto tag) {
        using D = typename decltype(tag)::type;
        supported = true;
        return XFadeInterleavedChannels(static_cast<D*>(dst), src, sBits, sFloat, frames, ch, weight, step);
    });
    if (!supported)
        throw std::exception();
    return result;
}

// The template bodies live in this file, so other files can link only against the combinations
// instantiated here: two destinations times six sources.
#define QUILLON_DSP_MIX_TYPED(D, S)                                                                          \
    template void ConvertAddInterleavedChannels<D, S>(D*, const S*, unsigned long, unsigned, double,         \
                                                      double);                                               \
    template void ConvertAddInterleavedChannelsByMask<D, S>(D*, const S*, unsigned long, unsigned, unsigned, \
                                                            double, double);                                 \
    template double XFadeInterleavedChannels<D, S>(D*, const S*, unsigned long, unsigned, double, double);
// The source-typed dispatchers appear once per S. The destination-typed ones need the separate
// macro below, since expanding them here would repeat each explicit instantiation six times, which
// the language forbids.
#define QUILLON_DSP_MIX_SOURCE(S)                                                                            \
    QUILLON_DSP_MIX_TYPED(float, S)                                                                          \
    QUILLON_DSP_MIX_TYPED(double, S)                                                                         \
    template bool ConvertAddInterleavedChannels<S>(void*, unsigned, bool, const S*, unsigned long, unsigned, \
                                                   double, double);                                          \
    template bool ConvertAddInterleavedChannelsByMask<S>(void*, unsigned, bool, const S*, unsigned long,     \
                                                         unsigned, unsigned, double, double);                \
    template double XFadeInterleavedChannels<S>(void*, unsigned, bool, const S*, unsigned long, unsigned,    \
                                                double, double);
QUILLON_DSP_MIX_SOURCE(unsigned char)
QUILLON_DSP_MIX_SOURCE(short)
QUILLON_DSP_MIX_SOURCE(Sample24)
QUILLON_DSP_MIX_SOURCE(int)
QUILLON_DSP_MIX_SOURCE(float)
QUILLON_DSP_MIX_SOURCE(double)
#undef QUILLON_DSP_MIX_SOURCE
#undef QUILLON_DSP_MIX_TYPED

#define QUILLON_DSP_MIX_DESTINATION(D)                                                                       \
    template bool ConvertAddInterleavedChannels<D>(D*, const void*, unsigned, bool, unsigned long, unsigned, \
                                                   double, double);                                          \
    template bool ConvertAddInterleavedChannelsByMask<D>(D*, const void*, unsigned, bool, unsigned long,     \
                                                         unsigned, unsigned, double, double);                \
    template double XFadeInterleavedChannels<D>(D*, const void*, unsigned, bool, unsigned long, unsigned,    \
                                                double, double);
QUILLON_DSP_MIX_DESTINATION(float)
QUILLON_DSP_MIX_DESTINATION(double)
#undef QUILLON_DSP_MIX_DESTINATION

}  // namespace dsp
