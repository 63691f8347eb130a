// src/dsp/channels/channel_select.cpp
// Selection and insertion by mask between two interleaved buffers and between two planar buffers.
#include "dsp/channels/channel_select.h"

#include "dsp/channels/channel_mask.h"
#include "dsp/channels/channel_select_common.h"
#include "dsp/convert/convert_samples.h"

#include <cstddef>

namespace dsp {

namespace {

using detail::ByMaskKernel;
using detail::ConvertRun;
using detail::TagType;

using InterleavedSel = ByMaskKernel<false, false, true>;
using InterleavedIns = ByMaskKernel<false, false, false>;

// One plane at a time; selection fills the compact planes in order, insertion writes the selected planes.
template <SampleType D, SampleType S>
void MovePlanes(D* dst, const S* src, std::size_t frames, unsigned int ch, unsigned int effective,
                bool select)
{
    // j counts the selected channels met so far, so it is the plane index on the compact side,
    // while c is the index on the full side. With ch = 4 and effective = 0b1010, selection moves
    // plane 1 to 0 and plane 3 to 1; insertion moves plane 0 to 1 and plane 1 to 3.
    std::size_t j = 0;
    for (unsigned int c = 0; c < ch; ++c) {
        if ((effective >> c & 1u) == 0) {
            continue;
        }
        const std::size_t d = select ? j : c;
        const std::size_t s = select ? c : j;
        ++j;
        // Planes lie `frames` samples apart on both sides, so each one is a single contiguous run.
        // Insertion computes no address for an unselected plane, which is how those planes keep
        // their contents.
        ConvertRun(dst + d * frames, src + s * frames, frames);
    }
}

// The mask decides before the type: a call with nothing to move succeeds whatever the other side's type,
// and a full selection is a single whole-buffer conversion. Returns true when the planes are still to move.
bool PlanarNeedsPlaneLoop(unsigned long frames, unsigned int ch, unsigned int mask, unsigned int& effective)
{
    // These early exits leave effective unwritten. Both callers start it at 0 and read it only
    // after a true result.
    if (frames == 0 || mask == 0 || ch == 0 || ch > 32) {
        return false;
    }
    effective = EffectiveChannelMask(ch, mask);
    // A mask can be non-zero and still select nothing: ch = 2 with mask 0b100 leaves 0 here, and
    // the caller reports success without moving anything.
    return effective != 0;
}

// The destination type is fixed by D and the source pair is looked at last. An unknown source pair
// therefore fails only when there are samples to move.
template <bool Select, SampleType D>
bool PlanarDestinationTyped(D* dst, const void* src, unsigned long frames, unsigned int ch, unsigned int mask,
                            unsigned int sBits, bool sFloat)
{
    unsigned int effective = 0;
    if (!PlanarNeedsPlaneLoop(frames, ch, mask, effective)) {
        return true;
    }
    // With every channel selected the compact side has the same planes in the same order as the
    // full side, so selection and insertion become the same copy and Select plays no part.
    if (isChannelMaskFull(ch, mask)) {
        return CopyConvertSamples<D>(dst, src, frames, ch, sBits, sFloat);
    }
    // The false argument is the result for a pair that names no sample type; the lambda returns
    // true after the planes have been moved.
    return VisitSampleType(sBits, sFloat, false, [&](auto s) {
        using S = TagType<decltype(s)>;
        MovePlanes(dst, static_cast<const S*>(src), frames, ch, effective, Select);
        return true;
    });
}

// Mirror of PlanarDestinationTyped: the source type is fixed by S, and the destination pair is
// resolved only once the mask is known to select something.
template <bool Select, SampleType S>
bool PlanarSourceTyped(void* dst, unsigned int dBits, bool dFloat, const S* src, unsigned long frames,
                       unsigned int ch, unsigned int mask)
{
    unsigned int effective = 0;
    if (!PlanarNeedsPlaneLoop(frames, ch, mask, effective)) {
        return true;
    }
    if (isChannelMaskFull(ch, mask)) {
        return CopyConvertSamples<S>(dst, dBits, dFloat, src, frames, ch);
    }
    return VisitSampleType(dBits, dFloat, false, [&](auto d) {
        using D = TagType<decltype(d)>;
        MovePlanes(static_cast<D*>(dst), src, frames, ch, effective, Select);
        return true;
    });
}

// The destination pair is resolved before the mask is seen, so an unknown destination type fails
// even for 0 frames or an empty mask. An unknown source type in the same call would still succeed.
template <bool Select>
bool PlanarEntry(void* dst, unsigned int dBits, bool dFloat, const void* src, unsigned long frames,
                 unsigned int ch, unsigned int mask, unsigned int sBits, bool sFloat)
{
    return VisitSampleType(dBits, dFloat, false, [&](auto d) {
        using D = TagType<decltype(d)>;
        return PlanarDestinationTyped<Select, D>(static_cast<D*>(dst), src, frames, ch, mask, sBits, sFloat);
    });
}

}  // namespace

// Each line defines all four levels of its family and instantiates them explicitly. The template
// bodies exist only in this translation unit, so callers elsewhere link against these
// instantiations.
QUILLON_DSP_DEFINE_BY_MASK_FAMILY(CopyConvertInterleavedChannelsSelByMask, InterleavedSel)
QUILLON_DSP_DEFINE_BY_MASK_FAMILY(CopyConvertInterleavedChannelsInsByMask, InterleavedIns)

bool CopyConvertPlanarChannelsSelByMask(void* dst, unsigned int dBits, bool dFloat, const void* src,
                                        unsigned long frames, unsigned int ch, unsigned int mask,
                                        unsigned int sBits, bool sFloat)
{
    return PlanarEntry<true>(dst, dBits, dFloat, src, frames, ch, mask, sBits, sFloat);
}

template <SampleType D>
bool CopyConvertPlanarChannelsSelByMask(D* dst, const void* src, unsigned long frames, unsigned int ch,
                                        unsigned int mask, unsigned int sBits, bool sFloat)
{
    return PlanarDestinationTyped<true, D>(dst, src, frames, ch, mask, sBits, sFloat);
}

template <SampleType S>
bool CopyConvertPlanarChannelsSelByMask(void* dst, unsigned int dBits, bool dFloat, const S* src,
                                        unsigned long frames, unsigned int ch, unsigned int mask)
{
    return PlanarSourceTyped<true, S>(dst, dBits, dFloat, src, frames, ch, mask);
}

bool CopyConvertPlanarChannelsInsByMask(void* dst, unsigned int dBits, bool dFloat, const void* src,
                                        unsigned long frames, unsigned int ch, unsigned int mask,
                                        unsigned int sBits, bool sFloat)
{
    return PlanarEntry<false>(dst, dBits, dFloat, src, frames, ch, mask, sBits, sFloat);
}

template <SampleType D>
bool CopyConvertPlanarChannelsInsByMask(D* dst, const void* src, unsigned long frames, unsigned int ch,
                                        unsigned int mask, unsigned int sBits, bool sFloat)
{
    return PlanarDestinationTyped<false, D>(dst, src, frames, ch, mask, sBits, sFloat);
}

template <SampleType S>
bool CopyConvertPlanarChannelsInsByMask(void* dst, unsigned int dBits, bool dFloat, const S* src,
                                        unsigned long frames, unsigned int ch, unsigned int mask)
{
    return PlanarSourceTyped<false, S>(dst, dBits, dFloat, src, frames, ch, mask);
}

// The planar families have no typed <D, S> level, so only the dispatcher instantiations are
// requested; the typed list would name a template that is not declared for them.
QUILLON_DSP_INSTANTIATE_BY_MASK_DISPATCHERS(CopyConvertPlanarChannelsSelByMask)
QUILLON_DSP_INSTANTIATE_BY_MASK_DISPATCHERS(CopyConvertPlanarChannelsInsByMask)

}  // namespace dsp
