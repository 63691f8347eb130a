// src/dsp/channels/channel_select_layout.cpp
// Selection and insertion by mask across layouts: interleaved to planar and planar to interleaved.
#include "dsp/channels/channel_select.h"

#include "dsp/channels/channel_select_common.h"

namespace dsp {

namespace {

using InterleavedToPlanarSel = detail::ByMaskKernel<true, false, true>;
using InterleavedToPlanarIns = detail::ByMaskKernel<true, false, false>;
using PlanarToInterleavedSel = detail::ByMaskKernel<false, true, true>;
using PlanarToInterleavedIns = detail::ByMaskKernel<false, true, false>;

}  // namespace

QUILLON_DSP_DEFINE_BY_MASK_FAMILY(CopyConvertInterleavedChannelsToPlanarSelByMask, InterleavedToPlanarSel)
QUILLON_DSP_DEFINE_BY_MASK_FAMILY(CopyConvertInterleavedChannelsToPlanarInsByMask, InterleavedToPlanarIns)
QUILLON_DSP_DEFINE_BY_MASK_FAMILY(CopyConvertPlanarChannelsToInterleavedSelByMask, PlanarToInterleavedSel)
QUILLON_DSP_DEFINE_BY_MASK_FAMILY(CopyConvertPlanarChannelsToInterleavedInsByMask, PlanarToInterleavedIns)

}  // namespace dsp
