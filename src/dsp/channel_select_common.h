// src/dsp/channel_select_common.h
#pragma once

// Shared pieces of the channel-mapping kernels (gathering, scattering, selection and insertion).
// Internal to the dsp library: include it from its .cpp files only.

#include "dsp/channel_mask.h"
#include "dsp/convert_kernels.h"
#include "dsp/element_conversion.h"
#include "dsp/sample_types.h"

#include <bit>
#include <cstddef>
#include <type_traits>

namespace dsp::detail {

// Takes the sample type out of the tag object a generic lambda receives, so that a format known
// only at run time becomes a template argument.
template <class Tag> using TagType = typename Tag::type;

using kernels::ConvertRun;

// count samples read every srcStride elements and written every dstStride elements. The common
// strides get their own instantiation so the compiler can vectorise them with fixed shuffles.
template <SampleType D, SampleType S, NanRule Nan, std::size_t DstStride, std::size_t SrcStride>
inline void ConvertStridedFixed(D* __restrict dst, const S* __restrict src, std::size_t count) noexcept
{
    // Elements between the strides are left untouched, which lets a single channel be written into
    // an interleaved buffer without disturbing its neighbours. With DstStride 2 and count 3,
    // elements 0, 2 and 4 are written. Because of __restrict, the samples written must not overlap
    // the samples read.
    for (std::size_t i = 0; i < count; ++i) {
        dst[i * DstStride] = ConvertSample<D, S, Nan>(src[i * SrcStride]);
    }
}

// Picks the loop for a pair of run-time strides. Strides count elements, not bytes, and both
// pointers must already stand on the first sample of the channel to move. The fixed-stride loops
// and the general one compute the same thing, so a case can be added or removed without changing
// the output.
template <SampleType D, SampleType S, NanRule Nan>
inline void ConvertStrided(D* __restrict dst, std::size_t dstStride, const S* __restrict src,
                           std::size_t srcStride, std::size_t count) noexcept
{
    // The pair 1, 1 is handled in this branch, which is why the switch on dstStride below has no
    // case for 1.
    if (dstStride == 1) {
        switch (srcStride) {
        case 1:
            return ConvertStridedFixed<D, S, Nan, 1, 1>(dst, src, count);
        case 2:
            return ConvertStridedFixed<D, S, Nan, 1, 2>(dst, src, count);
        case 4:
            return ConvertStridedFixed<D, S, Nan, 1, 4>(dst, src, count);
        case 8:
            return ConvertStridedFixed<D, S, Nan, 1, 8>(dst, src, count);
        // Other strides, such as 6 for an interleaved 5.1 source, fall through to the general loop
        // at the end.
        default:
            break;
        }
    } else if (srcStride == 1) {
        switch (dstStride) {
        case 2:
            return ConvertStridedFixed<D, S, Nan, 2, 1>(dst, src, count);
        case 4:
            return ConvertStridedFixed<D, S, Nan, 4, 1>(dst, src, count);
        case 8:
            return ConvertStridedFixed<D, S, Nan, 8, 1>(dst, src, count);
        default:
            break;
        }
    }
    // Also serves two interleaved sides with several channels each: picking 2 of 6 channels reads
    // with stride 6 and writes with stride 2. Picking a single channel makes the compact stride 1,
    // so that case can still use a fixed loop.
    for (std::size_t i = 0; i < count; ++i) {
        dst[i * dstStride] = ConvertSample<D, S, Nan>(src[i * srcStride]);
    }
}

// Moves the channels selected by `effective` (non-zero, channels below `ch` only) between a full side of
// `ch` channels and a compact side holding one channel per selected bit, in either direction and either
// layout. Selection reads the full side, insertion writes it. Works in blocks of frames so that strided
// sides are fetched from memory once rather than once per channel.
template <SampleType D, SampleType S, NanRule Nan>
void MoveSelectedChannels(D* dst, bool dstPlanar, const S* src, bool srcPlanar, std::size_t frames,
                          unsigned int ch, unsigned int effective, bool select) noexcept
{
    // The compact side's channel count: the mask 100101 in binary selects channels 0, 2 and 5, so
    // n is 3.
    const std::size_t n = static_cast<std::size_t>(std::popcount(effective));
    // Selection and insertion differ in which side is the full one. From here on the code speaks
    // of source and destination, and the direction matters again only when the channel indices are
    // paired.
    const std::size_t dstChannels = select ? n : ch;
    const std::size_t srcChannels = select ? ch : n;
    // Neighbouring samples of one channel are adjacent in a planar buffer and a whole frame apart
    // in an interleaved one.
    const std::size_t dstStride = dstPlanar ? 1 : dstChannels;
    const std::size_t srcStride = srcPlanar ? 1 : srcChannels;
    constexpr std::size_t kBlockBytes = 16384;
    // Sized by the full side's channels and the wider sample type, so neither side's share of a
    // block is underestimated. Eight channels from float to double take 64 bytes a frame, which
    // gives blocks of 256 frames. ch must not be 0, since frameBytes is a divisor.
    const std::size_t frameBytes = ch * (sizeof(D) > sizeof(S) ? sizeof(D) : sizeof(S));
    // The minimum of 16 frames keeps a very wide frame from giving a block of 0, with which the
    // loop below would never advance.
    const std::size_t block = frameBytes * 16 > kBlockBytes ? 16 : kBlockBytes / frameBytes;
    for (std::size_t first = 0; first < frames; first += block) {
        // The last block takes what is left: 1000 frames in blocks of 256 run as 256, 256, 256 and
        // 232.
        const std::size_t count = frames - first < block ? frames - first : block;
        // Index of the next channel on the compact side. It restarts with every block, because
        // each block walks the whole mask again.
        std::size_t j = 0;
        for (unsigned int c = 0; c < ch; ++c) {
            // The shift binds tighter than the &, so this tests bit c. On insertion a skipped
            // channel keeps whatever the destination already holds; nothing is cleared.
            if ((effective >> c & 1u) == 0) {
                continue;
            }
            // Selected channels keep their ascending order on the compact side: with channels 0, 2
            // and 5 selected, full channel 5 pairs with compact channel 2.
            const std::size_t d = select ? j : c;
            const std::size_t s = select ? c : j;
            ++j;
            // A planar channel starts at d * frames, using the whole buffer's frame count and not
            // the block's. For channel 2 of 6, 1000 frames and first 256, the planar offset is
            // 2000 + 256 = 2256 and the interleaved one 2 + 256 * 6 = 1538.
            D* to = dst + (dstPlanar ? d * frames : d) + first * dstStride;
            const S* from = src + (srcPlanar ? s * frames : s) + first * srcStride;
            ConvertStrided<D, S, Nan>(to, dstStride, from, srcStride, count);
        }
    }
}

// The typed step of the by-mask families of mixed or interleaved layouts: the one-channel run, the mask
// guards, then the channel loop. Both interleaved with every channel selected is one contiguous run.
template <bool DstPlanar, bool SrcPlanar, bool Select> struct ByMaskKernel
{
    // The guards run from cheapest to most specific, and the channel loop is reached only with at
    // least one frame, 2 to 32 channels and a non-zero mask, as MoveSelectedChannels requires.
    template <SampleType D, SampleType S>
    static void Run(D* dst, const S* src, std::size_t frames, unsigned int ch, unsigned int mask) noexcept
    {
        // The mask is an unsigned int with one bit per channel; more than 32 channels would have
        // no bit to test, and shifting by 32 or more is undefined for a 32-bit value.
        if (frames == 0 || ch == 0 || ch > 32) {
            return;
        }
        // With one channel, planar and interleaved are the same layout, so a single run serves all
        // the combinations. Bit 0 alone decides; a mask of 2 moves nothing.
        if (ch == 1) {
            if ((mask & 1u) != 0) {
                ConvertRun(dst, src, frames);
            }
            return;
        }
        const unsigned int effective = EffectiveChannelMask(ch, mask);
        if (effective == 0) {
            return;
        }
        // Frames look the same on both sides here, so 480 stereo frames are simply 960 consecutive
        // samples. With one side planar the sample order differs even when every channel is
        // selected, and the channel loop has to do the work.
        if constexpr (!DstPlanar && !SrcPlanar) {
            if (static_cast<unsigned int>(std::popcount(effective)) == ch) {
                ConvertRun(dst, src, frames * ch);
                return;
            }
        }
        MoveSelectedChannels<D, S, NanRule::Contiguous>(dst, DstPlanar, src, SrcPlanar, frames, ch, effective,
                                                        Select);
    }
};

// The three dispatching levels of a by-mask family whose typed step is Kernel::Run<D, S>.
template <class Kernel> struct ByMaskDispatch
{
    // Resolves the source type while the destination type is fixed at compile time. The void
    // pointer is cast, not checked, so src must really hold samples of the format given by sBits
    // and sFloat.
    template <SampleType D>
    static bool DestinationTyped(D* dst, const void* src, unsigned long frames, unsigned int ch,
                                 unsigned int mask, unsigned int sBits, bool sFloat) noexcept
    {
        return VisitSampleType(sBits, sFloat, false, [&](auto s) {
            using S = TagType<decltype(s)>;
            Kernel::template Run<D, S>(dst, static_cast<const S*>(src), frames, ch, mask);
            // True says that the format was matched, not that samples moved: Run returns nothing,
            // so zero frames or an empty mask also end here.
            return true;
        });
    }

    // The mirror image of DestinationTyped: the source type is fixed and the destination format is
    // looked up, so here dst must match dBits and dFloat.
    template <SampleType S>
    static bool SourceTyped(void* dst, unsigned int dBits, bool dFloat, const S* src, unsigned long frames,
                            unsigned int ch, unsigned int mask) noexcept
    {
        return VisitSampleType(dBits, dFloat, false, [&](auto d) {
            using D = TagType<decltype(d)>;
            Kernel::template Run<D, S>(static_cast<D*>(dst), src, frames, ch, mask);
            return true;
        });
    }

    // Both formats are known only at run time. They are resolved one after the other, destination
    // first, so each combination ends in its own Run instantiation and no type is tested inside
    // the sample loops.
    static bool Entry(void* dst, unsigned int dBits, bool dFloat, const void* src, unsigned long frames,
                      unsigned int ch, unsigned int mask, unsigned int sBits, bool sFloat) noexcept
    {
        return VisitSampleType(dBits, dFloat, false, [&](auto d) {
            using D = TagType<decltype(d)>;
            // The inner result is passed on unchanged, so the caller's answer depends on both
            // lookups.
            return DestinationTyped<D>(static_cast<D*>(dst), src, frames, ch, mask, sBits, sFloat);
        });
    }
};

}  // namespace dsp::detail

// Defines the four levels of a by-mask family on ByMaskDispatch<Kernel> and instantiates them.
#define QUILLON_DSP_DEFINE_BY_MASK_FAMILY(Name, Kernel)                                                      \
    bool Name(void* dst, unsigned int dBits, bool dFloat, const void* src, unsigned long frames,             \
              unsigned int ch, unsigned int mask, unsigned int sBits, bool sFloat)                           \
    {                                                                                                        \
        return ::dsp::detail::ByMaskDispatch<Kernel>::Entry(dst, dBits, dFloat, src, frames, ch, mask,       \
                                                            sBits, sFloat);                                  \
    }                                                                                                        \
    template <SampleType D>                                                                                  \
    bool Name(D* dst, const void* src, unsigned long frames, unsigned int ch, unsigned int mask,             \
              unsigned int sBits, bool sFloat)                                                               \
    {                                                                                                        \
        return ::dsp::detail::ByMaskDispatch<Kernel>::template DestinationTyped<D>(dst, src, frames, ch,     \
                                                                                   mask, sBits, sFloat);     \
    }                                                                                                        \
    template <SampleType S>                                                                                  \
    bool Name(void* dst, unsigned int dBits, bool dFloat, const S* src, unsigned long frames,                \
              unsigned int ch, unsigned int mask)                                                            \
    {                                                                                                        \
        return ::dsp::detail::ByMaskDispatch<Kernel>::template SourceTyped<S>(dst, dBits, dFloat, src,       \
                                                                              frames, ch, mask);             \
    }                                                                                                        \
    template <SampleType D, class S>                                                                         \
    requires SampleType<std::remove_const_t<S>>                                                              \
    void Name(D* dst, const S* src, unsigned long frames, unsigned int ch, unsigned int mask)                \
    {                                                                                                        \
        Kernel::template Run<D, std::remove_const_t<S>>(dst, src, frames, ch, mask);                         \
    }                                                                                                        \
    QUILLON_DSP_INSTANTIATE_BY_MASK_DISPATCHERS(Name)                                                        \
    QUILLON_DSP_INSTANTIATE_BY_MASK_TYPED(Name)

// The argument list tells the two templates apart: in the first line T is the destination type, in
// the second the source type. The semicolons are part of the macro, so its uses carry none.
#define QUILLON_DSP_BY_MASK_DISPATCHERS_FOR(Name, T)                                                         \
    template bool Name<T>(T*, const void*, unsigned long, unsigned int, unsigned int, unsigned int, bool);   \
    template bool Name<T>(void*, unsigned int, bool, const T*, unsigned long, unsigned int, unsigned int);
// The family macro places the template definitions in the .cpp file that expands it, so other
// files can link only to the instantiations made there. A new sample type has to be added here and
// to both typed lists below.
#define QUILLON_DSP_INSTANTIATE_BY_MASK_DISPATCHERS(Name)                                                    \
    QUILLON_DSP_BY_MASK_DISPATCHERS_FOR(Name, unsigned char)                                                 \
    QUILLON_DSP_BY_MASK_DISPATCHERS_FOR(Name, short)                                                         \
    QUILLON_DSP_BY_MASK_DISPATCHERS_FOR(Name, ::dsp::Sample24)                                               \
    QUILLON_DSP_BY_MASK_DISPATCHERS_FOR(Name, int)                                                           \
    QUILLON_DSP_BY_MASK_DISPATCHERS_FOR(Name, float)                                                         \
    QUILLON_DSP_BY_MASK_DISPATCHERS_FOR(Name, double)

// S and const S are separate instantiations with the same parameter types, so a caller that names
// const S explicitly links as well. Both strip the const before calling Run and share one kernel.
#define QUILLON_DSP_BY_MASK_TYPED_FOR(Name, D, S)                                                            \
    template void Name<D, S>(D*, const S*, unsigned long, unsigned int, unsigned int);                       \
    template void Name<D, const S>(D*, const S*, unsigned long, unsigned int, unsigned int);
// One destination type against six source types, each with and without const: 12 instantiations.
#define QUILLON_DSP_BY_MASK_TYPED_WITH_DST(Name, D)                                                          \
    QUILLON_DSP_BY_MASK_TYPED_FOR(Name, D, unsigned char)                                                    \
    QUILLON_DSP_BY_MASK_TYPED_FOR(Name, D, short)                                                            \
    QUILLON_DSP_BY_MASK_TYPED_FOR(Name, D, ::dsp::Sample24)                                                  \
    QUILLON_DSP_BY_MASK_TYPED_FOR(Name, D, int)                                                              \
    QUILLON_DSP_BY_MASK_TYPED_FOR(Name, D, float)                                                            \
    QUILLON_DSP_BY_MASK_TYPED_FOR(Name, D, double)
// Six destination types bring the typed level to 36 conversion pairs and 72 instantiations per
// family, so each added type noticeably increases build time and code size.
#define QUILLON_DSP_INSTANTIATE_BY_MASK_TYPED(Name)                                                          \
    QUILLON_DSP_BY_MASK_TYPED_WITH_DST(Name, unsigned char)                                                  \
    QUILLON_DSP_BY_MASK_TYPED_WITH_DST(Name, short)                                                          \
    QUILLON_DSP_BY_MASK_TYPED_WITH_DST(Name, ::dsp::Sample24)                                                \
    QUILLON_DSP_BY_MASK_TYPED_WITH_DST(Name, int)                                                            \
    QUILLON_DSP_BY_MASK_TYPED_WITH_DST(Name, float)                                                          \
    QUILLON_DSP_BY_MASK_TYPED_WITH_DST(Name, double)
