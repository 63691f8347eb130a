// src/dsp/convert/block_copy.h
#pragma once

#include "dsp/sample_types.h"

namespace dsp {

// Audio-block copies that convert the sample type and adapt the channel count by position: channel c
// goes to channel c for the channels both sides have, destination channels the source lacks receive
// silence (128 for unsigned char, zero otherwise) over the copied frames, and source channels the
// destination lacks are not read. Nothing is mixed or spread. Every level returns the frames copied,
// clipped to what both sides hold; an unsupported (bits, isFloat) pair gives 0 with nothing written.

// Interleaved to interleaved, both from their first frame. With different channel counts a NaN
// becomes 0 in short and 128 in unsigned char.
template <SampleType D, SampleType S>
unsigned long CopyConvertInterleavedAudio(D* dst, unsigned long dstFrames, unsigned int dstChannels,
                                          const S* src, unsigned long srcFrames, unsigned int srcChannels);
template <SampleType D>
unsigned long CopyConvertInterleavedAudio(D* dst, unsigned long dstFrames, unsigned int dstChannels,
                                          const void* src, unsigned int srcBits, bool srcIsFloat,
                                          unsigned long srcFrames, unsigned int srcChannels);
template <SampleType S>
unsigned long CopyConvertInterleavedAudio(void* dst, unsigned int dstBits, bool dstIsFloat,
                                          unsigned long dstFrames, unsigned int dstChannels, const S* src,
                                          unsigned long srcFrames, unsigned int srcChannels);
unsigned long CopyConvertInterleavedAudio(void* dst, unsigned int dstBits, bool dstIsFloat,
                                          unsigned long dstFrames, unsigned int dstChannels, const void* src,
                                          unsigned int srcBits, bool srcIsFloat, unsigned long srcFrames,
                                          unsigned int srcChannels);

// Planar to planar, each side at its own offset and plane length.
template <SampleType D, SampleType S>
unsigned long CopyConvertPlanarAudio(D* dst, unsigned long dstOffset, unsigned long dstLength,
                                     unsigned int dstChannels, const S* src, unsigned long srcOffset,
                                     unsigned long srcLength, unsigned int srcChannels, unsigned long frames);
template <SampleType D>
unsigned long CopyConvertPlanarAudio(D* dst, unsigned long dstOffset, unsigned long dstLength,
                                     unsigned int dstChannels, const void* src, unsigned int srcBits,
                                     bool srcIsFloat, unsigned long srcOffset, unsigned long srcLength,
                                     unsigned int srcChannels, unsigned long frames);
template <SampleType S>
unsigned long CopyConvertPlanarAudio(void* dst, unsigned int dstBits, bool dstIsFloat,
                                     unsigned long dstOffset, unsigned long dstLength,
                                     unsigned int dstChannels, const S* src, unsigned long srcOffset,
                                     unsigned long srcLength, unsigned int srcChannels, unsigned long frames);
unsigned long CopyConvertPlanarAudio(void* dst, unsigned int dstBits, bool dstIsFloat,
                                     unsigned long dstOffset, unsigned long dstLength,
                                     unsigned int dstChannels, const void* src, unsigned int srcBits,
                                     bool srcIsFloat, unsigned long srcOffset, unsigned long srcLength,
                                     unsigned int srcChannels, unsigned long frames);

// Interleaved source from its first frame into planes from frame dstOffset.
template <SampleType D, SampleType S>
unsigned long CopyConvertInterleavedToPlanarAudio(D* dst, unsigned long dstOffset, unsigned long dstLength,
                                                  unsigned int dstChannels, const S* src,
                                                  unsigned long srcFrames, unsigned int srcChannels);
template <SampleType D>
unsigned long CopyConvertInterleavedToPlanarAudio(D* dst, unsigned long dstOffset, unsigned long dstLength,
                                                  unsigned int dstChannels, const void* src,
                                                  unsigned int srcBits, bool srcIsFloat,
                                                  unsigned long srcFrames, unsigned int srcChannels);
template <SampleType S>
unsigned long CopyConvertInterleavedToPlanarAudio(void* dst, unsigned int dstBits, bool dstIsFloat,
                                                  unsigned long dstOffset, unsigned long dstLength,
                                                  unsigned int dstChannels, const S* src,
                                                  unsigned long srcFrames, unsigned int srcChannels);
unsigned long CopyConvertInterleavedToPlanarAudio(void* dst, unsigned int dstBits, bool dstIsFloat,
                                                  unsigned long dstOffset, unsigned long dstLength,
                                                  unsigned int dstChannels, const void* src,
                                                  unsigned int srcBits, bool srcIsFloat,
                                                  unsigned long srcFrames, unsigned int srcChannels);

// Planes from frame srcOffset into an interleaved destination from its first frame.
template <SampleType D, SampleType S>
unsigned long CopyConvertPlanarToInterleavedAudio(D* dst, unsigned long dstFrames, unsigned int dstChannels,
                                                  const S* src, unsigned long srcOffset,
                                                  unsigned long srcLength, unsigned int srcChannels);
template <SampleType D>
unsigned long CopyConvertPlanarToInterleavedAudio(D* dst, unsigned long dstFrames, unsigned int dstChannels,
                                                  const void* src, unsigned int srcBits, bool srcIsFloat,
                                                  unsigned long srcOffset, unsigned long srcLength,
                                                  unsigned int srcChannels);
template <SampleType S>
unsigned long CopyConvertPlanarToInterleavedAudio(void* dst, unsigned int dstBits, bool dstIsFloat,
                                                  unsigned long dstFrames, unsigned int dstChannels,
                                                  const S* src, unsigned long srcOffset,
                                                  unsigned long srcLength, unsigned int srcChannels);
unsigned long CopyConvertPlanarToInterleavedAudio(void* dst, unsigned int dstBits, bool dstIsFloat,
                                                  unsigned long dstFrames, unsigned int dstChannels,
                                                  const void* src, unsigned int srcBits, bool srcIsFloat,
                                                  unsigned long srcOffset, unsigned long srcLength,
                                                  unsigned int srcChannels);

// Any layout to any layout: each side is the whole buffer with the offset of the block's first frame,
// its length in frames (per plane when planar), its channel count and placement. A placement other
// than planar or interleaved copies nothing.
template <SampleType D, SampleType S>
unsigned long CopyConvertAudio(D* dst, unsigned long dstOffset, unsigned long dstLength,
                               unsigned int dstChannels, AudioChannelPlacement dstPlacement, const S* src,
                               unsigned long srcOffset, unsigned long srcLength, unsigned int srcChannels,
                               AudioChannelPlacement srcPlacement, unsigned long frames);
template <SampleType D>
unsigned long CopyConvertAudio(D* dst, unsigned long dstOffset, unsigned long dstLength,
                               unsigned int dstChannels, AudioChannelPlacement dstPlacement, const void* src,
                               unsigned int srcBits, bool srcIsFloat, unsigned long srcOffset,
                               unsigned long srcLength, unsigned int srcChannels,
                               AudioChannelPlacement srcPlacement, unsigned long frames);
template <SampleType S>
unsigned long CopyConvertAudio(void* dst, unsigned int dstBits, bool dstIsFloat, unsigned long dstOffset,
                               unsigned long dstLength, unsigned int dstChannels,
                               AudioChannelPlacement dstPlacement, const S* src, unsigned long srcOffset,
                               unsigned long srcLength, unsigned int srcChannels,
                               AudioChannelPlacement srcPlacement, unsigned long frames);
unsigned long CopyConvertAudio(void* dst, unsigned int dstBits, bool dstIsFloat, unsigned long dstOffset,
                               unsigned long dstLength, unsigned int dstChannels,
                               AudioChannelPlacement dstPlacement, const void* src, unsigned int srcBits,
                               bool srcIsFloat, unsigned long srcOffset, unsigned long srcLength,
                               unsigned int srcChannels, AudioChannelPlacement srcPlacement,
                               unsigned long frames);

}  // namespace dsp
