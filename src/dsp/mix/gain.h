#pragma once

#include "dsp/sample_types.h"

namespace dsp {

// Gains are linear factors applied in place to interleaved PCM. Integer products saturate to the
// type's range and truncate toward zero; a gain whose magnitude is below the type's threshold
// (just under one step of the type) writes silence instead. Each family has one function per
// sample type (defined for the six of them in gain.cpp) and a type-erased entry that returns
// false for an unsupported (bits, isFloat).

// A constant gain on every sample.
template <SampleType T> void ApplyGain(T* buffer, unsigned long frames, unsigned channels, double gain);
bool ApplyGain(void* buffer, unsigned bitsPerSample, bool isFloat, unsigned long frames, unsigned channels,
               double gain);

// A constant gain on the channels the mask selects (channels 0 to 31); the others keep their samples.
template <SampleType T>
void ApplyGainInterleavedByMask(T* buffer, unsigned long frames, unsigned channels, unsigned channelMask,
                                double gain);
bool ApplyGainInterleavedByMask(void* buffer, unsigned bitsPerSample, bool isFloat, unsigned long frames,
                                unsigned channels, unsigned channelMask, double gain);

// Frame i is scaled by startGain + i * step, step = (endGain - startGain) / frames, accumulated by
// addition: the frame after the block would get endGain.
template <SampleType T>
void ApplyLinGainFade(T* buffer, unsigned long frames, unsigned channels, double startGain, double endGain);
bool ApplyLinGainFade(void* buffer, unsigned bitsPerSample, bool isFloat, unsigned long frames,
                      unsigned channels, double startGain, double endGain);

template <SampleType T>
void ApplyLinGainFadeInterleavedByMask(T* buffer, unsigned long frames, unsigned channels,
                                       unsigned channelMask, double startGain, double endGain);
bool ApplyLinGainFadeInterleavedByMask(void* buffer, unsigned bitsPerSample, bool isFloat,
                                       unsigned long frames, unsigned channels, unsigned channelMask,
                                       double startGain, double endGain);

// Frame i is scaled by startGain * r^i, r = (endGain / startGain)^(1 / frames), accumulated by
// multiplication: equal steps in decibels. Gains at or below the threshold cannot be ramped
// exponentially and leave the block unchanged.
template <SampleType T>
void ApplyLogGainFade(T* buffer, unsigned long frames, unsigned channels, double startGain, double endGain);
bool ApplyLogGainFade(void* buffer, unsigned bitsPerSample, bool isFloat, unsigned long frames,
                      unsigned channels, double startGain, double endGain);

template <SampleType T>
void ApplyLogGainFadeInterleavedByMask(T* buffer, unsigned long frames, unsigned channels,
                                       unsigned channelMask, double startGain, double endGain);
bool ApplyLogGainFadeInterleavedByMask(void* buffer, unsigned bitsPerSample, bool isFloat,
                                       unsigned long frames, unsigned channels, unsigned channelMask,
                                       double startGain, double endGain);

}  // namespace dsp
