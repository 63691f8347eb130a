// src/dsp/channels/gather.h
#pragma once

// Gathering: per-channel sample runs (an array of one source pointer per channel) written into one
// interleaved or planar buffer, converting every sample to the destination's type.
//
// Each family has four levels under one name: the type-erased entry (both sides named by
// (bits, isFloat)), the destination-typed dispatcher, the source-typed dispatcher and the typed routine
// of a (D, S) pair. A dispatcher or entry returns false, writing nothing, only when a (bits, isFloat)
// pair names no sample type; true says nothing about whether anything was written. Offsets count
// samples, never bytes. The plain families skip null source entries and take no mask; the Ins
// families write only the mask-selected channels from a compact source array (one entry per selected
// channel in ascending channel order) and handle 1 to 32 channels.
//
// The interleaved families convert NaN into silence for short and unsigned char wherever they write
// with a stride (two channels and more); contiguous runs follow the plain conversion rules.

#include "dsp/sample_types.h"

#include <type_traits>

namespace dsp {

// ---- ConvertGatherChannelsToInterleave: every channel, dstOffset in frames, srcOffset in samples.

bool ConvertGatherChannelsToInterleave(void* dst, unsigned int dstBits, bool dstIsFloat,
                                       unsigned long dstOffset, const void** src, unsigned int srcBits,
                                       bool srcIsFloat, unsigned long srcOffset, unsigned long frames,
                                       unsigned int channels);

template <SampleType D>
bool ConvertGatherChannelsToInterleave(D* dst, unsigned long dstOffset, const void** src,
                                       unsigned int srcBits, bool srcIsFloat, unsigned long srcOffset,
                                       unsigned long frames, unsigned int channels);

template <SampleType S>
bool ConvertGatherChannelsToInterleave(void* dst, unsigned int dstBits, bool dstIsFloat,
                                       unsigned long dstOffset, const S** src, unsigned long srcOffset,
                                       unsigned long frames, unsigned int channels);

// Frame dstOffset + f, channel c receives src[c][srcOffset + f]. Nothing happens for a null dst or src
// array, 0 channels or 0 frames; a null src[c] leaves channel c untouched. No channel limit.
template <SampleType D, class S>
requires SampleType<std::remove_const_t<S>>
void ConvertGatherChannelsToInterleave(D* dst, unsigned long dstOffset, const S** src,
                                       unsigned long srcOffset, unsigned long frames, unsigned int channels);

// ---- ConvertGatherChannelsToInterleaveIns: the mask-selected channels, no offsets.

bool ConvertGatherChannelsToInterleaveIns(void* dst, unsigned int dstBits, bool dstIsFloat, const void** src,
                                          unsigned int srcBits, bool srcIsFloat, unsigned long frames,
                                          unsigned int channels, unsigned int mask);

template <SampleType D>
bool ConvertGatherChannelsToInterleaveIns(D* dst, const void** src, unsigned long frames,
                                          unsigned int channels, unsigned int srcBits, bool srcIsFloat,
                                          unsigned int mask);

template <SampleType S>
bool ConvertGatherChannelsToInterleaveIns(void* dst, unsigned int dstBits, bool dstIsFloat, const S** src,
                                          unsigned long frames, unsigned int channels, unsigned int mask);

// The k-th selected channel of frame f receives src[k][f]; unselected channels keep their contents.
// A mask selecting every channel is the plain gather with both offsets 0.
template <SampleType D, class S>
requires SampleType<std::remove_const_t<S>>
void ConvertGatherChannelsToInterleaveIns(D* dst, const S** src, unsigned long frames, unsigned int channels,
                                          unsigned int mask);

// ---- ConvertGatherChannelsToPlanar: every channel; dstOffset is one flat element offset, so plane c
// starts at element dstOffset + c * frames; srcOffset in samples.

bool ConvertGatherChannelsToPlanar(void* dst, unsigned int dstBits, bool dstIsFloat, unsigned long dstOffset,
                                   const void** src, unsigned int srcBits, bool srcIsFloat,
                                   unsigned long srcOffset, unsigned long frames, unsigned int channels);

template <SampleType D>
bool ConvertGatherChannelsToPlanar(D* dst, unsigned long dstOffset, const void** src, unsigned int srcBits,
                                   bool srcIsFloat, unsigned long srcOffset, unsigned long frames,
                                   unsigned int channels);

template <SampleType S>
bool ConvertGatherChannelsToPlanar(void* dst, unsigned int dstBits, bool dstIsFloat, unsigned long dstOffset,
                                   const S** src, unsigned long srcOffset, unsigned long frames,
                                   unsigned int channels);

// Exactly `channels` planes are written (null entries skipped), whatever dstOffset is.
template <SampleType D, class S>
requires SampleType<std::remove_const_t<S>>
void ConvertGatherChannelsToPlanar(D* dst, unsigned long dstOffset, const S** src, unsigned long srcOffset,
                                   unsigned long frames, unsigned int channels);

// ---- ConvertGatherChannelsToPlanarIns: the mask-selected planes, no offsets.

bool ConvertGatherChannelsToPlanarIns(void* dst, unsigned int dstBits, bool dstIsFloat, const void** src,
                                      unsigned int srcBits, bool srcIsFloat, unsigned long frames,
                                      unsigned int channels, unsigned int mask);

template <SampleType D>
bool ConvertGatherChannelsToPlanarIns(D* dst, const void** src, unsigned long frames, unsigned int channels,
                                      unsigned int srcBits, bool srcIsFloat, unsigned int mask);

template <SampleType S>
bool ConvertGatherChannelsToPlanarIns(void* dst, unsigned int dstBits, bool dstIsFloat, const S** src,
                                      unsigned long frames, unsigned int channels, unsigned int mask);

// Plane c (at element c * frames) of the k-th selected channel receives src[k][0 .. frames - 1]; a null
// src[k] leaves its plane untouched and still uses up position k.
template <SampleType D, class S>
requires SampleType<std::remove_const_t<S>>
void ConvertGatherChannelsToPlanarIns(D* dst, const S** src, unsigned long frames, unsigned int channels,
                                      unsigned int mask);

}  // namespace dsp
