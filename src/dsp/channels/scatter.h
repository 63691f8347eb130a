// src/dsp/channels/scatter.h
#pragma once

// Scattering: one interleaved or planar buffer split into per-channel destination runs (an array of one
// destination pointer per channel), converting every sample to the destinations' type.
//
// Each family has the four levels of the other channel-mapping families: the type-erased entry, the
// destination-typed dispatcher, the source-typed dispatcher and the typed routine of a (D, S) pair; a
// false result means only that a (bits, isFloat) pair names no sample type, and nothing was written.
// The plain families copy every channel from a source offset to a destination offset, skip null
// destination entries and have no channel limit; the Sel families copy the mask-selected channels (1 to
// 32 channels) into a compact destination array, one entry per selected channel in ascending order,
// written from element 0.
//
// The interleaved families convert NaN into silence for short and unsigned char wherever they read with
// a stride: the plain family always, the Sel family from two channels on.

#include "dsp/sample_types.h"

#include <type_traits>

namespace dsp {

// ---- ConvertScatterInterleavedChannels: srcOffset counts source frames, dstOffset destination samples.

bool ConvertScatterInterleavedChannels(void** dst, unsigned int dstBits, bool dstIsFloat,
                                       unsigned long dstOffset, const void* src, unsigned int srcBits,
                                       bool srcIsFloat, unsigned long srcOffset, unsigned long frames,
                                       unsigned int channels);

template <SampleType D>
bool ConvertScatterInterleavedChannels(D** dst, unsigned long dstOffset, const void* src,
                                       unsigned int srcBits, bool srcIsFloat, unsigned long srcOffset,
                                       unsigned long frames, unsigned int channels);

template <SampleType S>
bool ConvertScatterInterleavedChannels(void** dst, unsigned int dstBits, bool dstIsFloat,
                                       unsigned long dstOffset, const S* src, unsigned long srcOffset,
                                       unsigned long frames, unsigned int channels);

// dst[c][dstOffset + f] receives channel c of source frame srcOffset + f. Nothing happens for a null dst
// array or src, 0 channels or 0 frames; a null dst[c] skips channel c.
template <SampleType D, class S>
requires SampleType<std::remove_const_t<S>>
void ConvertScatterInterleavedChannels(D** dst, unsigned long dstOffset, const S* src,
                                       unsigned long srcOffset, unsigned long frames, unsigned int channels);

// ---- ConvertScatterInterleavedChannelsSel: the mask-selected channels, no offsets.

bool ConvertScatterInterleavedChannelsSel(void** dst, unsigned int dstBits, bool dstIsFloat, const void* src,
                                          unsigned int srcBits, bool srcIsFloat, unsigned long frames,
                                          unsigned int channels, unsigned int mask);

template <SampleType D>
bool ConvertScatterInterleavedChannelsSel(D** dst, const void* src, unsigned long frames,
                                          unsigned int channels, unsigned int srcBits, bool srcIsFloat,
                                          unsigned int mask);

template <SampleType S>
bool ConvertScatterInterleavedChannelsSel(void** dst, unsigned int dstBits, bool dstIsFloat, const S* src,
                                          unsigned long frames, unsigned int channels, unsigned int mask);

// dst[k][f] receives the k-th selected channel of frame f. Null pointers write nothing for their part.
template <SampleType D, class S>
requires SampleType<std::remove_const_t<S>>
void ConvertScatterInterleavedChannelsSel(D** dst, const S* src, unsigned long frames, unsigned int channels,
                                          unsigned int mask);

// ---- ConvertScatterPlanarChannels: srcOffset is one flat element offset, so plane c starts at element
// srcOffset + c * frames; dstOffset counts destination samples.

bool ConvertScatterPlanarChannels(void** dst, unsigned int dstBits, bool dstIsFloat, unsigned long dstOffset,
                                  const void* src, unsigned int srcBits, bool srcIsFloat,
                                  unsigned long srcOffset, unsigned long frames, unsigned int channels);

template <SampleType D>
bool ConvertScatterPlanarChannels(D** dst, unsigned long dstOffset, const void* src, unsigned int srcBits,
                                  bool srcIsFloat, unsigned long srcOffset, unsigned long frames,
                                  unsigned int channels);

template <SampleType S>
bool ConvertScatterPlanarChannels(void** dst, unsigned int dstBits, bool dstIsFloat, unsigned long dstOffset,
                                  const S* src, unsigned long srcOffset, unsigned long frames,
                                  unsigned int channels);

// Exactly `channels` planes are read (null entries skipped), whatever srcOffset is.
template <SampleType D, class S>
requires SampleType<std::remove_const_t<S>>
void ConvertScatterPlanarChannels(D** dst, unsigned long dstOffset, const S* src, unsigned long srcOffset,
                                  unsigned long frames, unsigned int channels);

// ---- ConvertScatterPlanarChannelsSel: the mask-selected planes, no offsets.

bool ConvertScatterPlanarChannelsSel(void** dst, unsigned int dstBits, bool dstIsFloat, const void* src,
                                     unsigned int srcBits, bool srcIsFloat, unsigned long frames,
                                     unsigned int channels, unsigned int mask);

template <SampleType D>
bool ConvertScatterPlanarChannelsSel(D** dst, const void* src, unsigned long frames, unsigned int channels,
                                     unsigned int srcBits, bool srcIsFloat, unsigned int mask);

template <SampleType S>
bool ConvertScatterPlanarChannelsSel(void** dst, unsigned int dstBits, bool dstIsFloat, const S* src,
                                     unsigned long frames, unsigned int channels, unsigned int mask);

// dst[k][0 .. frames - 1] receives the plane (at element c * frames) of the k-th selected channel c.
template <SampleType D, class S>
requires SampleType<std::remove_const_t<S>>
void ConvertScatterPlanarChannelsSel(D** dst, const S* src, unsigned long frames, unsigned int channels,
                                     unsigned int mask);

}  // namespace dsp
