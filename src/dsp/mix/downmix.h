#pragma once

#include "dsp/mix/mix_destination.h"
#include "dsp/sample_types.h"

namespace dsp {

// Reduction of several channels of any sample type to one float or double channel, on the same
// four levels as the weighted mixing (the source's (bits, isFloat) comes after the counts at the
// destination-typed level). The previous content of the destination is not used.

// The mean of each interleaved frame: the frame's raw samples summed in ascending channel order
// in the destination's precision, times one factor (scale / ch) computed once per call.
template <MixDestination D, SampleType S>
void MixConvertSamples(D* dst, const S* src, unsigned long frames, unsigned ch);
template <MixDestination D>
bool MixConvertSamples(D* dst, const void* src, unsigned long frames, unsigned ch, unsigned sBits,
                       bool sFloat);
template <SampleType S>
bool MixConvertSamples(void* dst, unsigned dBits, bool dFloat, const S* src, unsigned long frames,
                       unsigned ch);
bool MixConvertSamples(void* dst, unsigned dBits, bool dFloat, const void* src, unsigned sBits, bool sFloat,
                       unsigned long frames, unsigned ch);

// The plain sum of ch per-channel buffers (no division, no saturation): channel 0, then channel
// ch - 1 down to channel 1 added buffer by buffer. Every one of the ch entries must be valid.
template <MixDestination D, SampleType S>
void ConvertMixScatteredChannels(D* dst, const S** srcs, unsigned long frames, unsigned ch);
template <MixDestination D>
bool ConvertMixScatteredChannels(D* dst, const void** srcs, unsigned long frames, unsigned ch, unsigned sBits,
                                 bool sFloat);
template <SampleType S>
bool ConvertMixScatteredChannels(void* dst, unsigned dBits, bool dFloat, const S** srcs, unsigned long frames,
                                 unsigned ch);
bool ConvertMixScatteredChannels(void* dst, unsigned dBits, bool dFloat, const void** srcs, unsigned sBits,
                                 bool sFloat, unsigned long frames, unsigned ch);

}  // namespace dsp
