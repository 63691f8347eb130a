// src/dsp/convert/convert_offset.cpp
#include "dsp/convert/convert_offset.h"

#include "dsp/convert/convert_kernels.h"
#include "dsp/convert/convert_samples.h"

#include <algorithm>

namespace dsp {

// Copies a window of audio between planar and interleaved buffers, or between two planar ones,
// converting the sample type on the way. Offsets and lengths count samples within one plane, and
// channel c of a planar buffer starts at c times the plane length. The overloads taking void
// pointers turn a bit count and float flag into a C++ type and end up in the fully typed
// templates, which hold all the clamping. Those return the frames copied per channel, which may be
// fewer than asked for, and 0 when there is nothing to do.
template <SampleType D, SampleType S>
unsigned long CopyConvertPlanarToInterleavedWithOffset(D* dst, unsigned long dstFrames, const S* src,
                                                       unsigned long srcOffset, unsigned long srcLength,
                                                       unsigned int channels)
{
    // The offset test has to come before the subtraction below: the values are unsigned, so an
    // offset past the end would wrap to a huge count instead of going negative.
    if (channels == 0 || srcLength == 0 || dstFrames == 0 || srcOffset >= srcLength) {
        return 0;
    }
    // The count stops at the shorter of the room in dst and the rest of the plane. With dstFrames
    // 256, srcLength 1000 and srcOffset 900 it is min(256, 100) = 100, and nothing here fills the
    // other 156 frames of dst.
    const unsigned long n = std::min(dstFrames, srcLength - srcOffset);
    // CopyConvertPlanarToInterleaved gets one count for both the frames and the plane spacing, so
    // it fits only when the copy covers whole planes. A shorter n would make it look for channel 1
    // at src + n instead of src + srcLength.
    if (srcOffset == 0 && n == srcLength) {
        CopyConvertPlanarToInterleaved<D, S>(dst, src, n, channels);
    } else {
        // The source stride stays the full srcLength although only n samples per plane are read.
        // With srcLength 1000 and srcOffset 900, channel 1 is read from sample 1900 on and lands
        // in dst at 1, 1 + channels and so on.
        kernels::Interleave(dst, channels, src + srcOffset, srcLength, channels, n);
    }
    return n;
}

// Resolves the source type at run time when the destination type is known. The bit count and float
// flag must describe what src really holds, since the pointer is cast on their word alone.
template <SampleType D>
unsigned long CopyConvertPlanarToInterleavedWithOffset(D* dst, unsigned long dstFrames, const void* src,
                                                       unsigned int srcBits, bool srcIsFloat,
                                                       unsigned long srcOffset, unsigned long srcLength,
                                                       unsigned int channels)
{
    return VisitSampleType(srcBits, srcIsFloat, 0ul, [&](auto tag) {
        using S = typename decltype(tag)::type;
        // Naming both D and S selects the fully typed template, as the other overloads take a
        // single template argument. The offset is applied after the cast, so it counts samples and
        // not bytes.
        return CopyConvertPlanarToInterleavedWithOffset<D, S>(dst, dstFrames, static_cast<const S*>(src),
                                                              srcOffset, srcLength, channels);
    });
}

// The mirror case: the source type is known from the pointer and the destination type is looked
// up.
template <SampleType S>
unsigned long CopyConvertPlanarToInterleavedWithOffset(void* dst, unsigned int dstBits, bool dstIsFloat,
                                                       unsigned long dstFrames, const S* src,
                                                       unsigned long srcOffset, unsigned long srcLength,
                                                       unsigned int channels)
{
    return VisitSampleType(dstBits, dstIsFloat, 0ul, [&](auto tag) {
        using D = typename decltype(tag)::type;
        return CopyConvertPlanarToInterleavedWithOffset<D, S>(static_cast<D*>(dst), dstFrames, src, srcOffset,
                                                              srcLength, channels);
    });
}

// With neither type known, the lookup runs in two steps: this one fixes D, then the overload for a
// typed destination fixes S.
unsigned long CopyConvertPlanarToInterleavedWithOffset(void* dst, unsigned int dstBits, bool dstIsFloat,
                                                       unsigned long dstFrames, const void* src,
                                                       unsigned int srcBits, bool srcIsFloat,
                                                       unsigned long srcOffset, unsigned long srcLength,
                                                       unsigned int channels)
{
    return VisitSampleType(dstBits, dstIsFloat, 0ul, [&](auto tag) {
        using D = typename decltype(tag)::type;
        return CopyConvertPlanarToInterleavedWithOffset<D>(static_cast<D*>(dst), dstFrames, src, srcBits,
                                                           srcIsFloat, srcOffset, srcLength, channels);
    });
}

// Writes into a window of the destination planes, starting dstOffset samples into each. The source
// has no offset and is always read from its first frame.
template <SampleType D, SampleType S>
unsigned long CopyConvertInterleavedToPlanarWithOffset(D* dst, unsigned long dstOffset,
                                                       unsigned long dstLength, const S* src,
                                                       unsigned long srcFrames, unsigned int channels)
{
    // Rejecting dstOffset >= dstLength keeps the unsigned subtraction below from wrapping, which
    // would let the write run beyond the plane.
    if (channels == 0 || srcFrames == 0 || dstLength == 0 || dstOffset >= dstLength) {
        return 0;
    }
    // With srcFrames 256, dstLength 1000 and dstOffset 900 this gives 100. The remaining 156
    // source frames are not consumed, so a caller that must keep them has to look at the returned
    // count.
    const unsigned long n = std::min(srcFrames, dstLength - dstOffset);
    // Interleaved data with one channel is already a contiguous run, so no layout change is
    // needed, whatever the offset.
    if (channels == 1) {
        kernels::ConvertRun(dst + dstOffset, src, n);
    } else if (dstOffset == 0 && n == dstLength) {
        // Here n is also the distance between planes, which is what the call without offsets
        // relies on.
        CopyConvertInterleavedToPlanar<D, S>(dst, src, n, channels);
    } else {
        // Planes in dst are dstLength apart even when fewer samples are written. With dstLength
        // 1000, dstOffset 900 and n 100, channel 1 fills samples 1900 to 1999 and leaves 1000 to
        // 1899 alone.
        kernels::Deinterleave(dst + dstOffset, dstLength, src, channels, channels, n);
    }
    return n;
}

// Looks up the source type only. The window into dst is passed on unclamped, because the typed
// template does the limiting.
template <SampleType D>
unsigned long CopyConvertInterleavedToPlanarWithOffset(D* dst, unsigned long dstOffset,
                                                       unsigned long dstLength, const void* src,
                                                       unsigned int srcBits, bool srcIsFloat,
                                                       unsigned long srcFrames, unsigned int channels)
{
    return VisitSampleType(srcBits, srcIsFloat, 0ul, [&](auto tag) {
        using S = typename decltype(tag)::type;
        return CopyConvertInterleavedToPlanarWithOffset<D, S>(
            dst, dstOffset, dstLength, static_cast<const S*>(src), srcFrames, channels);
    });
}

// Looks up the destination type. dstOffset counts samples of that type, so it can be applied only
// once the void pointer has been cast.
template <SampleType S>
unsigned long CopyConvertInterleavedToPlanarWithOffset(void* dst, unsigned int dstBits, bool dstIsFloat,
                                                       unsigned long dstOffset, unsigned long dstLength,
                                                       const S* src, unsigned long srcFrames,
                                                       unsigned int channels)
{
    return VisitSampleType(dstBits, dstIsFloat, 0ul, [&](auto tag) {
        using D = typename decltype(tag)::type;
        return CopyConvertInterleavedToPlanarWithOffset<D, S>(static_cast<D*>(dst), dstOffset, dstLength, src,
                                                              srcFrames, channels);
    });
}

// Fixes D first and leaves S to the overload with a typed destination, so each lookup is written
// for one side at a time.
unsigned long CopyConvertInterleavedToPlanarWithOffset(void* dst, unsigned int dstBits, bool dstIsFloat,
                                                       unsigned long dstOffset, unsigned long dstLength,
                                                       const void* src, unsigned int srcBits, bool srcIsFloat,
                                                       unsigned long srcFrames, unsigned int channels)
{
    return VisitSampleType(dstBits, dstIsFloat, 0ul, [&](auto tag) {
        using D = typename decltype(tag)::type;
        return CopyConvertInterleavedToPlanarWithOffset<D>(static_cast<D*>(dst), dstOffset, dstLength, src,
                                                           srcBits, srcIsFloat, srcFrames, channels);
    });
}

// Both sides are planar and may differ in plane length and offset, so the count has three limits:
// the request and what is left of a plane on each side.
template <SampleType D, SampleType S>
unsigned long CopyConvertPlanarWithOffset(D* dst, unsigned long dstOffset, unsigned long dstLength,
                                          const S* src, unsigned long srcOffset, unsigned long srcLength,
                                          unsigned int channels, unsigned long frames)
{
    // Both offsets are checked because both are subtracted from unsigned lengths below. A request
    // for zero frames passes this test and is caught once n is known.
    if (channels == 0 || srcLength == 0 || dstLength == 0 || dstOffset >= dstLength ||
        srcOffset >= srcLength) {
        return 0;
    }
    // For example, 512 frames requested with dstLength 1000, dstOffset 800, srcLength 600 and
    // srcOffset 100 gives min(512, 200, 500) = 200.
    const unsigned long n = std::min({frames, dstLength - dstOffset, srcLength - srcOffset});
    if (n == 0) {
        return 0;
    }
    // All four conditions are needed: if either side had samples outside the window, its next
    // plane would not start right after the n copied ones, and a single run would put later
    // channels in the wrong place. Three full planes of 100 samples become one run of 300.
    if (dstOffset == 0 && srcOffset == 0 && n == dstLength && n == srcLength) {
        // The planes touch on both sides: one run.
        kernels::ConvertRun(dst, src, n * channels);
        // The result is per channel, so it is n even though n * channels samples were converted.
        return n;
    }
    for (unsigned long c = 0; c < channels; ++c) {
        // Each side steps by its own plane length. With lengths 1000 and 600 and offsets 800 and
        // 100, channel 1 goes from source sample 700 to destination sample 1800.
        kernels::ConvertRun(dst + c * dstLength + dstOffset, src + c * srcLength + srcOffset, n);
    }
    return n;
}

// Resolves the source type for a planar copy, leaving the three-way limit to the typed template.
template <SampleType D>
unsigned long CopyConvertPlanarWithOffset(D* dst, unsigned long dstOffset, unsigned long dstLength,
                                          const void* src, unsigned int srcBits, bool srcIsFloat,
                                          unsigned long srcOffset, unsigned long srcLength,
                                          unsigned int channels, unsigned long frames)
{
    return VisitSampleType(srcBits, srcIsFloat, 0ul, [&](auto tag) {
        using S = typename decltype(tag)::type;
        return CopyConvertPlanarWithOffset<D, S>(dst, dstOffset, dstLength, static_cast<const S*>(src),
                                                 srcOffset, srcLength, channels, frames);
    });
}

// Resolves the destination type for a planar copy when the source is already typed.
template <SampleType S>
unsigned long CopyConvertPlanarWithOffset(void* dst, unsigned int dstBits, bool dstIsFloat,
                                          unsigned long dstOffset, unsigned long dstLength, const S* src,
                                          unsigned long srcOffset, unsigned long srcLength,
                                          unsigned int channels, unsigned long frames)
{
    return VisitSampleType(dstBits, dstIsFloat, 0ul, [&](auto tag) {
        using D = typename decltype(tag)::type;
        return CopyConvertPlanarWithOffset<D, S>(static_cast<D*>(dst), dstOffset, dstLength, src, srcOffset,
                                                 srcLength, channels, frames);
    });
}

// Neither side is typed, so the destination is resolved here and the source in the overload this
// calls.
unsigned long CopyConvertPlanarWithOffset(void* dst, unsigned int dstBits, bool dstIsFloat,
                                          unsigned long dstOffset, unsigned long dstLength, const void* src,
                                          unsigned int srcBits, bool srcIsFloat, unsigned long srcOffset,
                                          unsigned long srcLength, unsigned int channels,
                                          unsigned long frames)
{
    return VisitSampleType(dstBits, dstIsFloat, 0ul, [&](auto tag) {
        using D = typename decltype(tag)::type;
        return CopyConvertPlanarWithOffset<D>(static_cast<D*>(dst), dstOffset, dstLength, src, srcBits,
                                              srcIsFloat, srcOffset, srcLength, channels, frames);
    });
}

// The parameter lists are spelled out because the overloads share a name, and the signature tells
// the compiler which template is meant.
#define QUILLON_INSTANTIATE_PAIR(D, S)                                                                       \
    template unsigned long CopyConvertPlanarToInterleavedWithOffset<D, S>(                                   \
        D*, unsigned long, const S*, unsigned long, unsigned long, unsigned int);                            \
    template unsigned long CopyConvertInterleavedToPlanarWithOffset<D, S>(                                   \
        D*, unsigned long, unsigned long, const S*, unsigned long, unsigned int);                            \
    template unsigned long CopyConvertPlanarWithOffset<D, S>(D*, unsigned long, unsigned long, const S*,     \
                                                             unsigned long, unsigned long, unsigned int,     \
                                                             unsigned long);
// Pairs cover the fully typed templates. The one-type list after it covers both kinds of
// half-typed overload, where T is the destination if the first parameter is T* and the source if
// it is void*. The overloads with two void pointers are ordinary functions and need no
// instantiation.
QUILLON_DSP_EACH_PAIR(QUILLON_INSTANTIATE_PAIR)
#undef QUILLON_INSTANTIATE_PAIR

#define QUILLON_INSTANTIATE_TYPE(T)                                                                          \
    template unsigned long CopyConvertPlanarToInterleavedWithOffset<T>(                                      \
        T*, unsigned long, const void*, unsigned int, bool, unsigned long, unsigned long, unsigned int);     \
    template unsigned long CopyConvertPlanarToInterleavedWithOffset<T>(                                      \
        void*, unsigned int, bool, unsigned long, const T*, unsigned long, unsigned long, unsigned int);     \
    template unsigned long CopyConvertInterleavedToPlanarWithOffset<T>(                                      \
        T*, unsigned long, unsigned long, const void*, unsigned int, bool, unsigned long, unsigned int);     \
    template unsigned long CopyConvertInterleavedToPlanarWithOffset<T>(                                      \
        void*, unsigned int, bool, unsigned long, unsigned long, const T*, unsigned long, unsigned int);     \
    template unsigned long CopyConvertPlanarWithOffset<T>(T*, unsigned long, unsigned long, const void*,     \
                                                          unsigned int, bool, unsigned long, unsigned long,  \
                                                          unsigned int, unsigned long);                      \
    template unsigned long CopyConvertPlanarWithOffset<T>(void*, unsigned int, bool, unsigned long,          \
                                                          unsigned long, const T*, unsigned long,            \
                                                          unsigned long, unsigned int, unsigned long);
QUILLON_DSP_EACH_TYPE(QUILLON_INSTANTIATE_TYPE)
#undef QUILLON_INSTANTIATE_TYPE

}  // namespace dsp
