// src/dsp/convert/zero_samples.h
#pragma once

#include "dsp/sample_types.h"

namespace dsp {

// Writes silence into channels or frame ranges of one buffer: zero bytes, and 128 for unsigned char
// (byte 0 would be full-scale negative DC). Masks select channels 0 to 31 by bit; bits at or above the
// channel count are ignored, and channels from 32 on are never selected. Entries return false, writing
// nothing, when (bits, isFloat) names no sample type, and true otherwise.

// The selected channels in every frame of an interleaved buffer of `frames` frames.
template <SampleType T>
void ZeroInterleavedSamples(T* dst, unsigned long frames, unsigned int channels, unsigned int mask);
bool ZeroInterleavedSamples(void* dst, unsigned int bits, bool isFloat, unsigned long frames,
                            unsigned int channels, unsigned int mask);

// The selected planes of a planar buffer of `channels` planes of `frames` samples.
template <SampleType T>
void ZeroPlanarSamples(T* dst, unsigned long frames, unsigned int channels, unsigned int mask);
bool ZeroPlanarSamples(void* dst, unsigned int bits, bool isFloat, unsigned long frames,
                       unsigned int channels, unsigned int mask);

// Frames dstOffset .. dstOffset + frames - 1 (cut at dstLength) of every channel of an interleaved buffer.
template <SampleType T>
void ZeroInterleavedSamplesWithOffset(T* dst, unsigned long dstOffset, unsigned long frames,
                                      unsigned long dstLength, unsigned int channels);
bool ZeroInterleavedSamplesWithOffset(void* dst, unsigned int bits, bool isFloat, unsigned long dstOffset,
                                      unsigned long frames, unsigned long dstLength, unsigned int channels);

// The same frames in every plane of a planar buffer whose planes are dstLength samples apart.
template <SampleType T>
void ZeroPlanarSamplesWithOffset(T* dst, unsigned long dstOffset, unsigned long frames,
                                 unsigned long dstLength, unsigned int channels);
bool ZeroPlanarSamplesWithOffset(void* dst, unsigned int bits, bool isFloat, unsigned long dstOffset,
                                 unsigned long frames, unsigned long dstLength, unsigned int channels);

}  // namespace dsp
