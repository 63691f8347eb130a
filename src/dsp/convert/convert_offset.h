// src/dsp/convert/convert_offset.h
#pragma once

#include "dsp/sample_types.h"

namespace dsp {

// Conversions of a range of frames at frame offsets. A planar side is described by an offset and a
// length: the frames in each plane, which is also the distance between plane starts. An interleaved
// side starts at its first frame. Requests are clipped to what both sides hold and every level returns
// the frames converted; an unsupported (bits, isFloat) pair gives 0 with nothing written.

// Planar source from frame srcOffset of every plane into the first frames of an interleaved destination.
template <SampleType D, SampleType S>
unsigned long CopyConvertPlanarToInterleavedWithOffset(D* dst, unsigned long dstFrames, const S* src,
                                                       unsigned long srcOffset, unsigned long srcLength,
                                                       unsigned int channels);
template <SampleType D>
unsigned long CopyConvertPlanarToInterleavedWithOffset(D* dst, unsigned long dstFrames, const void* src,
                                                       unsigned int srcBits, bool srcIsFloat,
                                                       unsigned long srcOffset, unsigned long srcLength,
                                                       unsigned int channels);
template <SampleType S>
unsigned long CopyConvertPlanarToInterleavedWithOffset(void* dst, unsigned int dstBits, bool dstIsFloat,
                                                       unsigned long dstFrames, const S* src,
                                                       unsigned long srcOffset, unsigned long srcLength,
                                                       unsigned int channels);
unsigned long CopyConvertPlanarToInterleavedWithOffset(void* dst, unsigned int dstBits, bool dstIsFloat,
                                                       unsigned long dstFrames, const void* src,
                                                       unsigned int srcBits, bool srcIsFloat,
                                                       unsigned long srcOffset, unsigned long srcLength,
                                                       unsigned int channels);

// The first frames of an interleaved source into every plane of a planar destination from dstOffset.
template <SampleType D, SampleType S>
unsigned long CopyConvertInterleavedToPlanarWithOffset(D* dst, unsigned long dstOffset,
                                                       unsigned long dstLength, const S* src,
                                                       unsigned long srcFrames, unsigned int channels);
template <SampleType D>
unsigned long CopyConvertInterleavedToPlanarWithOffset(D* dst, unsigned long dstOffset,
                                                       unsigned long dstLength, const void* src,
                                                       unsigned int srcBits, bool srcIsFloat,
                                                       unsigned long srcFrames, unsigned int channels);
template <SampleType S>
unsigned long CopyConvertInterleavedToPlanarWithOffset(void* dst, unsigned int dstBits, bool dstIsFloat,
                                                       unsigned long dstOffset, unsigned long dstLength,
                                                       const S* src, unsigned long srcFrames,
                                                       unsigned int channels);
unsigned long CopyConvertInterleavedToPlanarWithOffset(void* dst, unsigned int dstBits, bool dstIsFloat,
                                                       unsigned long dstOffset, unsigned long dstLength,
                                                       const void* src, unsigned int srcBits, bool srcIsFloat,
                                                       unsigned long srcFrames, unsigned int channels);

// Planar to planar, each side at its own offset and plane length; every plane converts as a run.
template <SampleType D, SampleType S>
unsigned long CopyConvertPlanarWithOffset(D* dst, unsigned long dstOffset, unsigned long dstLength,
                                          const S* src, unsigned long srcOffset, unsigned long srcLength,
                                          unsigned int channels, unsigned long frames);
template <SampleType D>
unsigned long CopyConvertPlanarWithOffset(D* dst, unsigned long dstOffset, unsigned long dstLength,
                                          const void* src, unsigned int srcBits, bool srcIsFloat,
                                          unsigned long srcOffset, unsigned long srcLength,
                                          unsigned int channels, unsigned long frames);
template <SampleType S>
unsigned long CopyConvertPlanarWithOffset(void* dst, unsigned int dstBits, bool dstIsFloat,
                                          unsigned long dstOffset, unsigned long dstLength, const S* src,
                                          unsigned long srcOffset, unsigned long srcLength,
                                          unsigned int channels, unsigned long frames);
unsigned long CopyConvertPlanarWithOffset(void* dst, unsigned int dstBits, bool dstIsFloat,
                                          unsigned long dstOffset, unsigned long dstLength, const void* src,
                                          unsigned int srcBits, bool srcIsFloat, unsigned long srcOffset,
                                          unsigned long srcLength, unsigned int channels,
                                          unsigned long frames);

}  // namespace dsp
