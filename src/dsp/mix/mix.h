#pragma once

#include "dsp/mix/mix_destination.h"
#include "dsp/sample_types.h"

namespace dsp {

// Mixing of an interleaved source of any sample type into an interleaved float or double
// destination, in place. Every formula is computed in double with each product and the sum rounded
// separately (no fused multiply-add) and stored once; a double source bound for a float destination
// is first rounded to float. Each family comes on four levels: a type-erased entry, a
// destination-typed and a source-typed dispatcher, and the typed functions. The bool levels say
// only whether both types were supported; nothing tests pointers or sizes.

// dst[i] = dst[i] * gainDst + src[i] * gainSrc over frames * ch samples.
template <MixDestination D, SampleType S>
void ConvertAddInterleavedChannels(D* dst, const S* src, unsigned long frames, unsigned ch, double gainDst,
                                   double gainSrc);
template <MixDestination D>
bool ConvertAddInterleavedChannels(D* dst, const void* src, unsigned sBits, bool sFloat, unsigned long frames,
                                   unsigned ch, double gainDst, double gainSrc);
template <SampleType S>
bool ConvertAddInterleavedChannels(void* dst, unsigned dBits, bool dFloat, const S* src, unsigned long frames,
                                   unsigned ch, double gainDst, double gainSrc);
bool ConvertAddInterleavedChannels(void* dst, unsigned dBits, bool dFloat, const void* src, unsigned sBits,
                                   bool sFloat, unsigned long frames, unsigned ch, double gainDst,
                                   double gainSrc);

// The weighted add into the mask-selected channels only (1 to 32 channels); the source is compact,
// one sample per selected channel and frame in ascending channel order.
template <MixDestination D, SampleType S>
void ConvertAddInterleavedChannelsByMask(D* dst, const S* src, unsigned long frames, unsigned ch,
                                         unsigned mask, double gainDst, double gainSrc);
template <MixDestination D>
bool ConvertAddInterleavedChannelsByMask(D* dst, const void* src, unsigned sBits, bool sFloat,
                                         unsigned long frames, unsigned ch, unsigned mask, double gainDst,
                                         double gainSrc);
template <SampleType S>
bool ConvertAddInterleavedChannelsByMask(void* dst, unsigned dBits, bool dFloat, const S* src,
                                         unsigned long frames, unsigned ch, unsigned mask, double gainDst,
                                         double gainSrc);
bool ConvertAddInterleavedChannelsByMask(void* dst, unsigned dBits, bool dFloat, const void* src,
                                         unsigned sBits, bool sFloat, unsigned long frames, unsigned ch,
                                         unsigned mask, double gainDst, double gainSrc);

// Linear crossfade frame by frame from the destination's content (share `weight` in the first
// frame, falling by `step` per frame) to the source. Returns the weight for the frame after the
// block, so the next block continues the ramp; once it reaches 0 the rest is a plain converted
// copy and the result is 0. Nothing is clamped. An unsupported type throws std::exception before
// anything is touched, even with no frames.
template <MixDestination D, SampleType S>
double XFadeInterleavedChannels(D* dst, const S* src, unsigned long frames, unsigned ch, double weight,
                                double step);
template <MixDestination D>
double XFadeInterleavedChannels(D* dst, const void* src, unsigned sBits, bool sFloat, unsigned long frames,
                                unsigned ch, double weight, double step);
template <SampleType S>
double XFadeInterleavedChannels(void* dst, unsigned dBits, bool dFloat, const S* src, unsigned long frames,
                                unsigned ch, double weight, double step);
double XFadeInterleavedChannels(void* dst, unsigned dBits, bool dFloat, const void* src, unsigned sBits,
                                bool sFloat, unsigned long frames, unsigned ch, double weight, double step);

}  // namespace dsp
