// src/dsp/convert/convert_samples.h
#pragma once

#include "dsp/sample_types.h"

namespace dsp {

// Whole-buffer conversions between the six sample types. Every family is reached on four levels: the
// typed routine of a (D, S) pair, a dispatcher that knows the destination type, one that knows the
// source type, and a type-erased entry. Dispatchers and entries return false, writing nothing, when a
// (bits, isFloat) pair names no sample type, and true otherwise (also when there was nothing to do).
// Pointers and sizes are the caller's; source and destination never overlap.

// Contiguous runs: element i of the source becomes element i of the destination, whatever the layout.
template <SampleType D, SampleType S> void CopyConvertSamples(D* dst, const S* src, unsigned long count);
template <SampleType D>
bool CopyConvertSamples(D* dst, const void* src, unsigned long frames, unsigned int channels,
                        unsigned int srcBits, bool srcIsFloat);
template <SampleType S>
bool CopyConvertSamples(void* dst, unsigned int dstBits, bool dstIsFloat, const S* src, unsigned long frames,
                        unsigned int channels);
bool CopyConvertSamples(void* dst, unsigned int dstBits, bool dstIsFloat, const void* src,
                        unsigned int srcBits, bool srcIsFloat, unsigned long frames, unsigned int channels);

// Interleaved frames into planes of `frames` samples lying back to back. With more than one channel a
// NaN becomes 0 in short and 128 in unsigned char (a single channel converts as a contiguous run).
template <SampleType D, SampleType S>
void CopyConvertInterleavedToPlanar(D* dst, const S* src, unsigned long frames, unsigned int channels);
template <SampleType D>
bool CopyConvertInterleavedToPlanar(D* dst, const void* src, unsigned long frames, unsigned int channels,
                                    unsigned int srcBits, bool srcIsFloat);
template <SampleType S>
bool CopyConvertInterleavedToPlanar(void* dst, unsigned int dstBits, bool dstIsFloat, const S* src,
                                    unsigned long frames, unsigned int channels);
bool CopyConvertInterleavedToPlanar(void* dst, unsigned int dstBits, bool dstIsFloat, const void* src,
                                    unsigned long frames, unsigned int channels, unsigned int srcBits,
                                    bool srcIsFloat);

// Planes of `frames` samples lying back to back into interleaved frames; NaN as above.
template <SampleType D, SampleType S>
void CopyConvertPlanarToInterleaved(D* dst, const S* src, unsigned long frames, unsigned int channels);
template <SampleType D>
bool CopyConvertPlanarToInterleaved(D* dst, const void* src, unsigned long frames, unsigned int channels,
                                    unsigned int srcBits, bool srcIsFloat);
template <SampleType S>
bool CopyConvertPlanarToInterleaved(void* dst, unsigned int dstBits, bool dstIsFloat, const S* src,
                                    unsigned long frames, unsigned int channels);
bool CopyConvertPlanarToInterleaved(void* dst, unsigned int dstBits, bool dstIsFloat, const void* src,
                                    unsigned long frames, unsigned int channels, unsigned int srcBits,
                                    bool srcIsFloat);

}  // namespace dsp
