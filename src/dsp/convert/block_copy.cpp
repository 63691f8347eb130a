// src/dsp/convert/block_copy.cpp
#include "dsp/convert/block_copy.h"

#include "dsp/convert/convert_kernels.h"
#include "dsp/convert/convert_offset.h"
#include "dsp/convert/zero_samples.h"

#include <algorithm>

namespace dsp {

// Copies blocks of audio between buffers while converting the sample type, for the four pairings
// of interleaved and planar layout. The (D, S) templates do the work: they clamp the frame count
// to what both buffers hold, match channels by index, drop surplus source channels, silence
// surplus destination channels and return the frames handled. Overloads taking bits and an isFloat
// flag resolve the destination type first, then the source type, and end in the same (D, S)
// template. CopyConvertAudio sits above the four layout routines, turning frame offsets into
// pointers or clamped lengths before picking one. No state is kept between calls.
template <SampleType D, SampleType S>
unsigned long CopyConvertInterleavedAudio(D* dst, unsigned long dstFrames, unsigned int dstChannels,
                                          const S* src, unsigned long srcFrames, unsigned int srcChannels)
{
    // An empty side means nothing is written and 0 comes back. Past this point both channel counts
    // are at least 1, so the strides used below are never zero.
    if (srcChannels == 0 || dstChannels == 0 || srcFrames == 0 || dstFrames == 0) {
        return 0;
    }
    const unsigned long n = std::min(dstFrames, srcFrames);
    // With equal channel counts the sample order is identical on both sides, so the whole block is
    // one contiguous run of n * dstChannels samples. For example, 100 stereo frames become a
    // single run of 200 samples.
    if (srcChannels == dstChannels) {
        kernels::ConvertRun(dst, src, n * dstChannels);
        return n;
    }
    // Channel counts differ from here on, so each frame is handled alone with its own stride per
    // side. Going from 2 to 4 channels gives common = 2: two samples converted, then two silenced.
    // Going from 6 to 2 also gives common = 2, and source channels 2 to 5 are passed over.
    const unsigned int common = std::min(srcChannels, dstChannels);
    for (unsigned long f = 0; f < n; ++f) {
        D* d = dst + f * dstChannels;
        const S* s = src + f * srcChannels;
        for (unsigned int c = 0; c < common; ++c) {
            d[c] = ConvertSampleStrided<D, S>(s[c]);
        }
        // When the destination is the narrower side, common equals dstChannels and the count is 0.
        // The subtraction cannot wrap, because common is a minimum that includes dstChannels.
        kernels::FillSilence(d + common, dstChannels - common);
    }
    return n;
}

// Resolves the source type at run time; the destination type is already fixed by D. The cast
// merely reinterprets the pointer, so src must really hold samples of the type that srcBits and
// srcIsFloat describe.
template <SampleType D>
unsigned long CopyConvertInterleavedAudio(D* dst, unsigned long dstFrames, unsigned int dstChannels,
                                          const void* src, unsigned int srcBits, bool srcIsFloat,
                                          unsigned long srcFrames, unsigned int srcChannels)
{
    // The 0ul is the result when the pair names no sample type, and the callback does not run
    // then. A caller cannot tell that 0 from the 0 of an empty block.
    return VisitSampleType(srcBits, srcIsFloat, 0ul, [&](auto tag) {
        using S = typename decltype(tag)::type;
        return CopyConvertInterleavedAudio<D, S>(dst, dstFrames, dstChannels, static_cast<const S*>(src),
                                                 srcFrames, srcChannels);
    });
}

// Mirror of the overload above: the source type is known and the destination type is looked up, so
// one lookup is enough to reach the (D, S) template.
template <SampleType S>
unsigned long CopyConvertInterleavedAudio(void* dst, unsigned int dstBits, bool dstIsFloat,
                                          unsigned long dstFrames, unsigned int dstChannels, const S* src,
                                          unsigned long srcFrames, unsigned int srcChannels)
{
    return VisitSampleType(dstBits, dstIsFloat, 0ul, [&](auto tag) {
        using D = typename decltype(tag)::type;
        return CopyConvertInterleavedAudio<D, S>(static_cast<D*>(dst), dstFrames, dstChannels, src, srcFrames,
                                                 srcChannels);
    });
}

// Fully type-erased entry. It fixes D here and leaves the source lookup to the D-typed overload,
// so two lookups run in sequence, and an unknown type on either side gives 0 before any sample is
// touched.
unsigned long CopyConvertInterleavedAudio(void* dst, unsigned int dstBits, bool dstIsFloat,
                                          unsigned long dstFrames, unsigned int dstChannels, const void* src,
                                          unsigned int srcBits, bool srcIsFloat, unsigned long srcFrames,
                                          unsigned int srcChannels)
{
    return VisitSampleType(dstBits, dstIsFloat, 0ul, [&](auto tag) {
        using D = typename decltype(tag)::type;
        return CopyConvertInterleavedAudio<D>(static_cast<D*>(dst), dstFrames, dstChannels, src, srcBits,
                                              srcIsFloat, srcFrames, srcChannels);
    });
}

// Planes lie back to back: plane c starts at element c * length, where length is the full plane
// size of that side and not the number of frames copied. Offsets apply inside each plane, so the
// same frame range is used in every channel. Returns the frames handled per channel.
template <SampleType D, SampleType S>
unsigned long CopyConvertPlanarAudio(D* dst, unsigned long dstOffset, unsigned long dstLength,
                                     unsigned int dstChannels, const S* src, unsigned long srcOffset,
                                     unsigned long srcLength, unsigned int srcChannels, unsigned long frames)
{
    // The offset tests must come before any subtraction: the lengths are unsigned, so an offset
    // beyond the length would wrap to a huge frame count. An offset equal to the length leaves no
    // frames and also returns 0.
    if (srcChannels == 0 || dstChannels == 0 || srcLength == 0 || dstLength == 0 || dstOffset >= dstLength ||
        srcOffset >= srcLength) {
        return 0;
    }
    // With enough source planes nothing needs silencing, so the offset copier does the whole job.
    // It is given dstChannels as its channel count, which leaves surplus source planes out, and
    // receives frames unclamped along with both lengths; its count is returned as is.
    if (srcChannels >= dstChannels) {
        return CopyConvertPlanarWithOffset<D, S>(dst, dstOffset, dstLength, src, srcOffset, srcLength,
                                                 dstChannels, frames);
    }
    // Three limits apply: the request and the room after each offset. With frames = 5, dstOffset 6
    // of 8 and srcOffset 3 of 10, n = min(5, 2, 7) = 2. Channel 1 is then written from element 1 *
    // 8 + 6 = 14 and read from 1 * 10 + 3 = 13.
    const unsigned long n = std::min({frames, dstLength - dstOffset, srcLength - srcOffset});
    for (unsigned long c = 0; c < srcChannels; ++c) {
        kernels::ConvertRun(dst + c * dstLength + dstOffset, src + c * srcLength + srcOffset, n);
    }
    // Destination planes without a source get silence over the same n frames that were converted.
    // Samples before dstOffset and after dstOffset + n keep their old contents in these planes
    // too.
    for (unsigned long c = srcChannels; c < dstChannels; ++c) {
        kernels::FillSilence(dst + c * dstLength + dstOffset, n);
    }
    return n;
}

// Run-time lookup of the source type for the planar copy. Offsets and lengths pass through
// unscaled because they count samples, not bytes, and so mean the same for any S.
template <SampleType D>
unsigned long CopyConvertPlanarAudio(D* dst, unsigned long dstOffset, unsigned long dstLength,
                                     unsigned int dstChannels, const void* src, unsigned int srcBits,
                                     bool srcIsFloat, unsigned long srcOffset, unsigned long srcLength,
                                     unsigned int srcChannels, unsigned long frames)
{
    return VisitSampleType(srcBits, srcIsFloat, 0ul, [&](auto tag) {
        using S = typename decltype(tag)::type;
        return CopyConvertPlanarAudio<D, S>(dst, dstOffset, dstLength, dstChannels,
                                            static_cast<const S*>(src), srcOffset, srcLength, srcChannels,
                                            frames);
    });
}

// Run-time lookup of the destination type when S is known. dst is cast to D* before any offset is
// added, so dstOffset advances in whole samples.
template <SampleType S>
unsigned long CopyConvertPlanarAudio(void* dst, unsigned int dstBits, bool dstIsFloat,
                                     unsigned long dstOffset, unsigned long dstLength,
                                     unsigned int dstChannels, const S* src, unsigned long srcOffset,
                                     unsigned long srcLength, unsigned int srcChannels, unsigned long frames)
{
    return VisitSampleType(dstBits, dstIsFloat, 0ul, [&](auto tag) {
        using D = typename decltype(tag)::type;
        return CopyConvertPlanarAudio<D, S>(static_cast<D*>(dst), dstOffset, dstLength, dstChannels, src,
                                            srcOffset, srcLength, srcChannels, frames);
    });
}

// Type-erased planar entry: destination lookup here, source lookup in the D-typed overload. The
// range checks wait until both types are known, in the (D, S) template.
unsigned long CopyConvertPlanarAudio(void* dst, unsigned int dstBits, bool dstIsFloat,
                                     unsigned long dstOffset, unsigned long dstLength,
                                     unsigned int dstChannels, const void* src, unsigned int srcBits,
                                     bool srcIsFloat, unsigned long srcOffset, unsigned long srcLength,
                                     unsigned int srcChannels, unsigned long frames)
{
    return VisitSampleType(dstBits, dstIsFloat, 0ul, [&](auto tag) {
        using D = typename decltype(tag)::type;
        return CopyConvertPlanarAudio<D>(static_cast<D*>(dst), dstOffset, dstLength, dstChannels, src,
                                         srcBits, srcIsFloat, srcOffset, srcLength, srcChannels, frames);
    });
}

// The destination has a plane offset but the source has none: src must already point at the first
// frame to read, and srcFrames counts the frames from there. CopyConvertAudio advances src itself
// before calling.
template <SampleType D, SampleType S>
unsigned long CopyConvertInterleavedToPlanarAudio(D* dst, unsigned long dstOffset, unsigned long dstLength,
                                                  unsigned int dstChannels, const S* src,
                                                  unsigned long srcFrames, unsigned int srcChannels)
{
    if (srcChannels == 0 || dstChannels == 0 || srcFrames == 0 || dstLength == 0 || dstOffset >= dstLength) {
        return 0;
    }
    // Room left in a plane caps the count; the guard above keeps this subtraction from wrapping.
    // With srcFrames = 10 and dstOffset 4 of 12, n = 8.
    const unsigned long n = std::min(srcFrames, dstLength - dstOffset);
    // Here every source channel has a destination plane, so the source channel count serves both
    // as the frame stride and as the number of planes to fill. The copier's own return value is
    // ignored because n already fits both sides.
    if (srcChannels <= dstChannels) {
        CopyConvertInterleavedToPlanarWithOffset<D, S>(dst, dstOffset, dstLength, src, n, srcChannels);
        if (srcChannels < dstChannels) {
            // The base pointer skips the srcChannels planes just written, and the offset is then
            // applied within the remaining ones. For 2 source and 5 destination channels with
            // dstLength = 100, it starts at element 200 and covers 3 planes.
            ZeroPlanarSamplesWithOffset<D>(dst + srcChannels * dstLength, dstOffset, n, dstLength,
                                           dstChannels - srcChannels);
        }
        return n;
    }
    // The source is wider than the destination, so stride and channel count differ: src advances
    // by srcChannels per frame while dstChannels channels are taken. Passing dstChannels as the
    // stride would read samples from the wrong channels. dstLength is the distance between
    // destination planes.
    kernels::Deinterleave(dst + dstOffset, dstLength, src, srcChannels, dstChannels, n);
    return n;
}

// Looks up the source type for the interleaved-to-planar copy. srcFrames stays a frame count, so
// the cast to S* is the one adjustment the source needs.
template <SampleType D>
unsigned long CopyConvertInterleavedToPlanarAudio(D* dst, unsigned long dstOffset, unsigned long dstLength,
                                                  unsigned int dstChannels, const void* src,
                                                  unsigned int srcBits, bool srcIsFloat,
                                                  unsigned long srcFrames, unsigned int srcChannels)
{
    return VisitSampleType(srcBits, srcIsFloat, 0ul, [&](auto tag) {
        using S = typename decltype(tag)::type;
        return CopyConvertInterleavedToPlanarAudio<D, S>(dst, dstOffset, dstLength, dstChannels,
                                                         static_cast<const S*>(src), srcFrames, srcChannels);
    });
}

// Looks up the destination type and goes straight to the (D, S) template. dstLength is passed in
// samples, since it is also the spacing of the planes.
template <SampleType S>
unsigned long CopyConvertInterleavedToPlanarAudio(void* dst, unsigned int dstBits, bool dstIsFloat,
                                                  unsigned long dstOffset, unsigned long dstLength,
                                                  unsigned int dstChannels, const S* src,
                                                  unsigned long srcFrames, unsigned int srcChannels)
{
    return VisitSampleType(dstBits, dstIsFloat, 0ul, [&](auto tag) {
        using D = typename decltype(tag)::type;
        return CopyConvertInterleavedToPlanarAudio<D, S>(static_cast<D*>(dst), dstOffset, dstLength,
                                                         dstChannels, src, srcFrames, srcChannels);
    });
}

// Type-erased interleaved-to-planar entry, resolving D and then S through the D-typed overload; 0
// is returned if either lookup finds no type.
unsigned long CopyConvertInterleavedToPlanarAudio(void* dst, unsigned int dstBits, bool dstIsFloat,
                                                  unsigned long dstOffset, unsigned long dstLength,
                                                  unsigned int dstChannels, const void* src,
                                                  unsigned int srcBits, bool srcIsFloat,
                                                  unsigned long srcFrames, unsigned int srcChannels)
{
    return VisitSampleType(dstBits, dstIsFloat, 0ul, [&](auto tag) {
        using D = typename decltype(tag)::type;
        return CopyConvertInterleavedToPlanarAudio<D>(static_cast<D*>(dst), dstOffset, dstLength, dstChannels,
                                                      src, srcBits, srcIsFloat, srcFrames, srcChannels);
    });
}

// The reverse layout change, with the offset on the planar source. dst must already point at the
// first frame to write, and dstFrames is the room from there.
template <SampleType D, SampleType S>
unsigned long CopyConvertPlanarToInterleavedAudio(D* dst, unsigned long dstFrames, unsigned int dstChannels,
                                                  const S* src, unsigned long srcOffset,
                                                  unsigned long srcLength, unsigned int srcChannels)
{
    // Rejecting srcOffset >= srcLength keeps the later srcLength - srcOffset from wrapping and
    // makes it at least 1.
    if (srcChannels == 0 || dstChannels == 0 || srcLength == 0 || dstFrames == 0 || srcOffset >= srcLength) {
        return 0;
    }
    // No output column lacks a source here, so the offset copier handles everything. It takes the
    // first dstChannels planes and its frame count becomes the result.
    if (srcChannels >= dstChannels) {
        return CopyConvertPlanarToInterleavedWithOffset<D, S>(dst, dstFrames, src, srcOffset, srcLength,
                                                              dstChannels);
    }
    const unsigned long n = std::min(dstFrames, srcLength - srcOffset);
    // Fewer planes than output channels: the converted samples are spaced dstChannels apart,
    // leaving gaps in every frame. The next call fills those gaps, starting at column srcChannels.
    // For 1 plane into 3 channels, frame f gets its sample at f * 3 and silence at f * 3 + 1 and f
    // * 3 + 2.
    kernels::Interleave(dst, dstChannels, src + srcOffset, srcLength, srcChannels, n);
    kernels::FillSilenceColumns(dst, dstChannels, srcChannels, n);
    return n;
}

// Looks up the source type for the planar-to-interleaved copy; srcOffset is applied later, on the
// typed pointer, so it counts samples of S.
template <SampleType D>
unsigned long CopyConvertPlanarToInterleavedAudio(D* dst, unsigned long dstFrames, unsigned int dstChannels,
                                                  const void* src, unsigned int srcBits, bool srcIsFloat,
                                                  unsigned long srcOffset, unsigned long srcLength,
                                                  unsigned int srcChannels)
{
    return VisitSampleType(srcBits, srcIsFloat, 0ul, [&](auto tag) {
        using S = typename decltype(tag)::type;
        return CopyConvertPlanarToInterleavedAudio<D, S>(
            dst, dstFrames, dstChannels, static_cast<const S*>(src), srcOffset, srcLength, srcChannels);
    });
}

// Looks up the destination type when S is fixed. dstChannels later acts as the sample stride of
// the output, so it must be the real width of a destination frame.
template <SampleType S>
unsigned long CopyConvertPlanarToInterleavedAudio(void* dst, unsigned int dstBits, bool dstIsFloat,
                                                  unsigned long dstFrames, unsigned int dstChannels,
                                                  const S* src, unsigned long srcOffset,
                                                  unsigned long srcLength, unsigned int srcChannels)
{
    return VisitSampleType(dstBits, dstIsFloat, 0ul, [&](auto tag) {
        using D = typename decltype(tag)::type;
        return CopyConvertPlanarToInterleavedAudio<D, S>(static_cast<D*>(dst), dstFrames, dstChannels, src,
                                                         srcOffset, srcLength, srcChannels);
    });
}

// Type-erased planar-to-interleaved entry, with the destination type settled first and the source
// type in the D-typed overload.
unsigned long CopyConvertPlanarToInterleavedAudio(void* dst, unsigned int dstBits, bool dstIsFloat,
                                                  unsigned long dstFrames, unsigned int dstChannels,
                                                  const void* src, unsigned int srcBits, bool srcIsFloat,
                                                  unsigned long srcOffset, unsigned long srcLength,
                                                  unsigned int srcChannels)
{
    return VisitSampleType(dstBits, dstIsFloat, 0ul, [&](auto tag) {
        using D = typename decltype(tag)::type;
        return CopyConvertPlanarToInterleavedAudio<D>(static_cast<D*>(dst), dstFrames, dstChannels, src,
                                                      srcBits, srcIsFloat, srcOffset, srcLength, srcChannels);
    });
}

// Both offsets, both lengths and frames count frames per channel whatever the layout; this routine
// does the scaling by channel count that interleaved buffers need. The result is the number of
// frames handled, which may be less than requested.
template <SampleType D, SampleType S>
unsigned long CopyConvertAudio(D* dst, unsigned long dstOffset, unsigned long dstLength,
                               unsigned int dstChannels, AudioChannelPlacement dstPlacement, const S* src,
                               unsigned long srcOffset, unsigned long srcLength, unsigned int srcChannels,
                               AudioChannelPlacement srcPlacement, unsigned long frames)
{
    // Done before the switch because several branches subtract an offset from a length, and those
    // values are unsigned. Zero lengths are caught too, since 0 >= 0. Zero channel counts are left
    // to the layout routines, which return 0 for them.
    if (dstOffset >= dstLength || srcOffset >= srcLength) {
        return 0;
    }
    const bool srcPlanar = srcPlacement == AudioChannelPlacement::Planar;
    // A source placement that is neither Planar nor Interleaved stops here; otherwise the branches
    // below would treat anything not planar as interleaved.
    if (!srcPlanar && srcPlacement != AudioChannelPlacement::Interleaved) {
        return 0;
    }
    switch (dstPlacement) {
    case AudioChannelPlacement::Planar:
        // The planar routine takes offsets, lengths and frames directly, so nothing is adjusted.
        // The other three branches have no frames parameter to pass on and fold the limit into one
        // of the lengths instead.
        if (srcPlanar) {
            return CopyConvertPlanarAudio<D, S>(dst, dstOffset, dstLength, dstChannels, src, srcOffset,
                                                srcLength, srcChannels, frames);
        }
        // The interleaved source start is srcOffset whole frames in, hence the multiplication by
        // srcChannels: frame 3 of a stereo buffer is element 6. The request limit goes into the
        // source frame count, and the callee applies the destination limit.
        return CopyConvertInterleavedToPlanarAudio<D, S>(
            dst, dstOffset, dstLength, dstChannels, src + srcOffset * srcChannels,
            std::min(frames, srcLength - srcOffset), srcChannels);
    case AudioChannelPlacement::Interleaved:
        if (srcPlanar) {
            // Here the limit is folded into the destination frame count, while the planar source
            // keeps its offset and full length because the length is also the spacing between
            // planes.
            return CopyConvertPlanarToInterleavedAudio<D, S>(
                dst + dstOffset * dstChannels, std::min(frames, dstLength - dstOffset), dstChannels, src,
                srcOffset, srcLength, srcChannels);
        }
        // Both pointers are advanced and both remaining lengths passed, so the callee's minimum
        // covers all three limits. With frames = 100, dstOffset 2 of 10 and srcOffset 1 of 6, it
        // gets 8 and 5 and copies 5 frames.
        return CopyConvertInterleavedAudio<D, S>(
            dst + dstOffset * dstChannels, std::min(frames, dstLength - dstOffset), dstChannels,
            src + srcOffset * srcChannels, srcLength - srcOffset, srcChannels);
    }
    // Reached when dstPlacement matches neither case; nothing has been written by then.
    return 0;
}

// Source lookup for the general copy. Placement and type are independent, so the placements are
// forwarded untouched and judged in the (D, S) template.
template <SampleType D>
unsigned long CopyConvertAudio(D* dst, unsigned long dstOffset, unsigned long dstLength,
                               unsigned int dstChannels, AudioChannelPlacement dstPlacement, const void* src,
                               unsigned int srcBits, bool srcIsFloat, unsigned long srcOffset,
                               unsigned long srcLength, unsigned int srcChannels,
                               AudioChannelPlacement srcPlacement, unsigned long frames)
{
    return VisitSampleType(srcBits, srcIsFloat, 0ul, [&](auto tag) {
        using S = typename decltype(tag)::type;
        return CopyConvertAudio<D, S>(dst, dstOffset, dstLength, dstChannels, dstPlacement,
                                      static_cast<const S*>(src), srcOffset, srcLength, srcChannels,
                                      srcPlacement, frames);
    });
}

// Destination lookup for the general copy with a known source type; it reaches the (D, S) template
// without a second lookup.
template <SampleType S>
unsigned long CopyConvertAudio(void* dst, unsigned int dstBits, bool dstIsFloat, unsigned long dstOffset,
                               unsigned long dstLength, unsigned int dstChannels,
                               AudioChannelPlacement dstPlacement, const S* src, unsigned long srcOffset,
                               unsigned long srcLength, unsigned int srcChannels,
                               AudioChannelPlacement srcPlacement, unsigned long frames)
{
    return VisitSampleType(dstBits, dstIsFloat, 0ul, [&](auto tag) {
        using D = typename decltype(tag)::type;
        return CopyConvertAudio<D, S>(static_cast<D*>(dst), dstOffset, dstLength, dstChannels, dstPlacement,
                                      src, srcOffset, srcLength, srcChannels, srcPlacement, frames);
    });
}

// The most general entry: both types and both placements are run-time values. Types are resolved
// before placements, so an unknown type gives 0 without the offsets or placements being looked at.
unsigned long CopyConvertAudio(void* dst, unsigned int dstBits, bool dstIsFloat, unsigned long dstOffset,
                               unsigned long dstLength, unsigned int dstChannels,
                               AudioChannelPlacement dstPlacement, const void* src, unsigned int srcBits,
                               bool srcIsFloat, unsigned long srcOffset, unsigned long srcLength,
                               unsigned int srcChannels, AudioChannelPlacement srcPlacement,
                               unsigned long frames)
{
    return VisitSampleType(dstBits, dstIsFloat, 0ul, [&](auto tag) {
        using D = typename decltype(tag)::type;
        return CopyConvertAudio<D>(static_cast<D*>(dst), dstOffset, dstLength, dstChannels, dstPlacement, src,
                                   srcBits, srcIsFloat, srcOffset, srcLength, srcChannels, srcPlacement,
                                   frames);
    });
}

// The template bodies live in this source file, so callers elsewhere can link only against
// combinations instantiated here. The parameter lists must match the definitions above exactly;
// when one signature changes, its line in this macro has to change with it.
#define QUILLON_INSTANTIATE_PAIR(D, S)                                                                       \
    template unsigned long CopyConvertInterleavedAudio<D, S>(D*, unsigned long, unsigned int, const S*,      \
                                                             unsigned long, unsigned int);                   \
    template unsigned long CopyConvertPlanarAudio<D, S>(D*, unsigned long, unsigned long, unsigned int,      \
                                                        const S*, unsigned long, unsigned long,              \
                                                        unsigned int, unsigned long);                        \
    template unsigned long CopyConvertInterleavedToPlanarAudio<D, S>(                                        \
        D*, unsigned long, unsigned long, unsigned int, const S*, unsigned long, unsigned int);              \
    template unsigned long CopyConvertPlanarToInterleavedAudio<D, S>(                                        \
        D*, unsigned long, unsigned int, const S*, unsigned long, unsigned long, unsigned int);              \
    template unsigned long CopyConvertAudio<D, S>(                                                           \
        D*, unsigned long, unsigned long, unsigned int, AudioChannelPlacement, const S*, unsigned long,      \
        unsigned long, unsigned int, AudioChannelPlacement, unsigned long);
// Expanded after the definitions, which explicit instantiation needs, and before the #undef. The
// type-erased entries are ordinary functions and need no line in either macro.
QUILLON_DSP_EACH_PAIR(QUILLON_INSTANTIATE_PAIR)
#undef QUILLON_INSTANTIATE_PAIR

#define QUILLON_INSTANTIATE_TYPE(T)                                                                          \
    template unsigned long CopyConvertInterleavedAudio<T>(T*, unsigned long, unsigned int, const void*,      \
                                                          unsigned int, bool, unsigned long, unsigned int);  \
    template unsigned long CopyConvertInterleavedAudio<T>(                                                   \
        void*, unsigned int, bool, unsigned long, unsigned int, const T*, unsigned long, unsigned int);      \
    template unsigned long CopyConvertPlanarAudio<T>(T*, unsigned long, unsigned long, unsigned int,         \
                                                     const void*, unsigned int, bool, unsigned long,         \
                                                     unsigned long, unsigned int, unsigned long);            \
    template unsigned long CopyConvertPlanarAudio<T>(void*, unsigned int, bool, unsigned long,               \
                                                     unsigned long, unsigned int, const T*, unsigned long,   \
                                                     unsigned long, unsigned int, unsigned long);            \
    template unsigned long CopyConvertInterleavedToPlanarAudio<T>(T*, unsigned long, unsigned long,          \
                                                                  unsigned int, const void*, unsigned int,   \
                                                                  bool, unsigned long, unsigned int);        \
    template unsigned long CopyConvertInterleavedToPlanarAudio<T>(void*, unsigned int, bool, unsigned long,  \
                                                                  unsigned long, unsigned int, const T*,     \
                                                                  unsigned long, unsigned int);              \
    template unsigned long CopyConvertPlanarToInterleavedAudio<T>(                                           \
        T*, unsigned long, unsigned int, const void*, unsigned int, bool, unsigned long, unsigned long,      \
        unsigned int);                                                                                       \
    template unsigned long CopyConvertPlanarToInterleavedAudio<T>(void*, unsigned int, bool, unsigned long,  \
                                                                  unsigned int, const T*, unsigned long,     \
                                                                  unsigned long, unsigned int);              \
    template unsigned long CopyConvertAudio<T>(                                                              \
        T*, unsigned long, unsigned long, unsigned int, AudioChannelPlacement, const void*, unsigned int,    \
        bool, unsigned long, unsigned long, unsigned int, AudioChannelPlacement, unsigned long);             \
    template unsigned long CopyConvertAudio<T>(                                                              \
        void*, unsigned int, bool, unsigned long, unsigned long, unsigned int, AudioChannelPlacement,        \
        const T*, unsigned long, unsigned long, unsigned int, AudioChannelPlacement, unsigned long);
QUILLON_DSP_EACH_TYPE(QUILLON_INSTANTIATE_TYPE)
#undef QUILLON_INSTANTIATE_TYPE

}  // namespace dsp
