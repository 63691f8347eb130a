// src/dsp/channels/channel_select.h
#pragma once

// Channel selection and insertion by mask between two buffers of any two sample types and any two
// layouts. Selection copies the mask-selected channels of a full buffer of `ch` channels into a compact
// buffer holding only those channels in ascending channel order; insertion writes a compact buffer into
// the mask-selected channels of a full buffer and leaves its other channels as they were. `ch` is always
// the channel count of the full side; the compact side has MaskToNumChannels(ch, mask) channels.
// Planar buffers hold their planes back to back with a plane stride of `frames` samples.
//
// Mask conventions: only bits below `ch` count (all 32 at 32 channels); 0 or more than 32 channels, an
// empty mask or 0 frames move nothing and are no failure. Every level returns false, writing nothing,
// only when a (bits, isFloat) pair names no sample type. No pointer or size is tested.
//
// Levels of every family, all under the family's name:
//   entry                    (dst, dBits, dFloat, src, frames, ch, mask, sBits, sFloat)
//   destination-typed <D>    (D* dst, src, frames, ch, mask, sBits, sFloat)
//   source-typed <S>         (dst, dBits, dFloat, const S* src, frames, ch, mask)
//   typed <D, S>             (D* dst, const S* src, frames, ch, mask)
// The planar-to-planar families have no typed level: their dispatchers hold the plane loops and check the
// mask before the type, converting a full selection as one whole-buffer conversion.

#include "dsp/sample_types.h"

#include <type_traits>

#define QUILLON_DSP_DECLARE_CHANNEL_DISPATCH(Name)                                                           \
    bool Name(void* dst, unsigned int dBits, bool dFloat, const void* src, unsigned long frames,             \
              unsigned int ch, unsigned int mask, unsigned int sBits, bool sFloat);                          \
    template <SampleType D>                                                                                  \
    bool Name(D* dst, const void* src, unsigned long frames, unsigned int ch, unsigned int mask,             \
              unsigned int sBits, bool sFloat);                                                              \
    template <SampleType S>                                                                                  \
    bool Name(void* dst, unsigned int dBits, bool dFloat, const S* src, unsigned long frames,                \
              unsigned int ch, unsigned int mask);

#define QUILLON_DSP_DECLARE_CHANNEL_FAMILY(Name)                                                             \
    QUILLON_DSP_DECLARE_CHANNEL_DISPATCH(Name)                                                               \
    template <SampleType D, class S>                                                                         \
    requires SampleType<std::remove_const_t<S>>                                                              \
    void Name(D* dst, const S* src, unsigned long frames, unsigned int ch, unsigned int mask);

namespace dsp {

// Interleaved full side to compact interleaved: frame f of the compact side holds the selected channels
// of source frame f.
QUILLON_DSP_DECLARE_CHANNEL_FAMILY(CopyConvertInterleavedChannelsSelByMask)
// Compact interleaved into the selected channels of an interleaved destination.
QUILLON_DSP_DECLARE_CHANNEL_FAMILY(CopyConvertInterleavedChannelsInsByMask)

// Selected planes of a planar source into a compact planar destination.
QUILLON_DSP_DECLARE_CHANNEL_DISPATCH(CopyConvertPlanarChannelsSelByMask)
// Compact planes into the selected planes of a planar destination.
QUILLON_DSP_DECLARE_CHANNEL_DISPATCH(CopyConvertPlanarChannelsInsByMask)

// Selected channels of an interleaved source into a compact planar destination.
QUILLON_DSP_DECLARE_CHANNEL_FAMILY(CopyConvertInterleavedChannelsToPlanarSelByMask)
// Compact interleaved source into the selected planes of a planar destination.
QUILLON_DSP_DECLARE_CHANNEL_FAMILY(CopyConvertInterleavedChannelsToPlanarInsByMask)

// Selected planes of a planar source into a compact interleaved destination.
QUILLON_DSP_DECLARE_CHANNEL_FAMILY(CopyConvertPlanarChannelsToInterleavedSelByMask)
// Compact planes into the selected channels of an interleaved destination.
QUILLON_DSP_DECLARE_CHANNEL_FAMILY(CopyConvertPlanarChannelsToInterleavedInsByMask)

}  // namespace dsp

#undef QUILLON_DSP_DECLARE_CHANNEL_FAMILY
#undef QUILLON_DSP_DECLARE_CHANNEL_DISPATCH
