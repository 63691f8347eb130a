// src/dsp/convert/convert_samples.cpp
#include "dsp/convert/convert_samples.h"

#include "dsp/convert/convert_kernels.h"

namespace dsp {

// Converts whole sample buffers between sample types, either keeping the layout or moving between
// interleaved frames and back-to-back planes. A call with runtime formats resolves the destination
// type first, then the source type, and ends in a routine typed on both sides that hands the work
// to the kernels. The bool result tells only whether the formats were recognised, so zero frames
// still gives true. The functions here keep no state and cannot check buffer sizes: the caller
// must provide frames times channels samples on both sides.
template <SampleType D, SampleType S> void CopyConvertSamples(D* dst, const S* src, unsigned long count)
{
    kernels::ConvertRun(dst, src, count);
}

template <SampleType D>
bool CopyConvertSamples(D* dst, const void* src, unsigned long frames, unsigned int channels,
                        unsigned int srcBits, bool srcIsFloat)
{
    // The third argument is the result for a pair that names no sample type; the lambda then never
    // runs, so dst stays untouched.
    return VisitSampleType(srcBits, srcIsFloat, false, [&](auto tag) {
        using S = typename decltype(tag)::type;
        // Layout does not matter for a run, so frames and channels collapse into one count: 480
        // frames of 2 channels convert as 960 samples.
        CopyConvertSamples<D, S>(dst, static_cast<const S*>(src), frames * channels);
        return true;
    });
}

template <SampleType S>
bool CopyConvertSamples(void* dst, unsigned int dstBits, bool dstIsFloat, const S* src, unsigned long frames,
                        unsigned int channels)
{
    return VisitSampleType(dstBits, dstIsFloat, false, [&](auto tag) {
        using D = typename decltype(tag)::type;
        CopyConvertSamples<D, S>(static_cast<D*>(dst), src, frames * channels);
        return true;
    });
}

// Here srcBits and srcIsFloat come before frames and channels, while the dispatcher called below
// takes them last. These arguments convert implicitly to one another, so a mixed-up order can
// compile unnoticed.
bool CopyConvertSamples(void* dst, unsigned int dstBits, bool dstIsFloat, const void* src,
                        unsigned int srcBits, bool srcIsFloat, unsigned long frames, unsigned int channels)
{
    return VisitSampleType(dstBits, dstIsFloat, false, [&](auto tag) {
        using D = typename decltype(tag)::type;
        // The inner result must be passed on, because a known destination type can still meet an
        // unknown source type.
        return CopyConvertSamples<D>(static_cast<D*>(dst), src, frames, channels, srcBits, srcIsFloat);
    });
}

template <SampleType D, SampleType S>
void CopyConvertInterleavedToPlanar(D* dst, const S* src, unsigned long frames, unsigned int channels)
{
    if (channels == 0 || frames == 0) {
        return;
    }
    // One channel has the same layout on both sides, so a plain run is enough. It also selects the
    // contiguous NaN rule: a NaN going to short gives -32768 here but 0 with two channels.
    if (channels == 1) {
        kernels::ConvertRun(dst, src, frames);
        return;
    }
    // Planes start frames samples apart and source frames channels samples apart. With 3 frames of
    // 2 channels, channel 1 of frame 1 moves from src[1 * 2 + 1] = src[3] to dst[1 * 3 + 1] =
    // dst[4].
    kernels::Deinterleave(dst, frames, src, channels, channels, frames);
}

template <SampleType D>
bool CopyConvertInterleavedToPlanar(D* dst, const void* src, unsigned long frames, unsigned int channels,
                                    unsigned int srcBits, bool srcIsFloat)
{
    return VisitSampleType(srcBits, srcIsFloat, false, [&](auto tag) {
        using S = typename decltype(tag)::type;
        CopyConvertInterleavedToPlanar<D, S>(dst, static_cast<const S*>(src), frames, channels);
        return true;
    });
}

template <SampleType S>
bool CopyConvertInterleavedToPlanar(void* dst, unsigned int dstBits, bool dstIsFloat, const S* src,
                                    unsigned long frames, unsigned int channels)
{
    return VisitSampleType(dstBits, dstIsFloat, false, [&](auto tag) {
        using D = typename decltype(tag)::type;
        CopyConvertInterleavedToPlanar<D, S>(static_cast<D*>(dst), src, frames, channels);
        return true;
    });
}

bool CopyConvertInterleavedToPlanar(void* dst, unsigned int dstBits, bool dstIsFloat, const void* src,
                                    unsigned long frames, unsigned int channels, unsigned int srcBits,
                                    bool srcIsFloat)
{
    // The destination is resolved before the source, so each level has one unknown type left; a
    // false from either level reaches the caller.
    return VisitSampleType(dstBits, dstIsFloat, false, [&](auto tag) {
        using D = typename decltype(tag)::type;
        return CopyConvertInterleavedToPlanar<D>(static_cast<D*>(dst), src, frames, channels, srcBits,
                                                 srcIsFloat);
    });
}

template <SampleType D, SampleType S>
void CopyConvertPlanarToInterleaved(D* dst, const S* src, unsigned long frames, unsigned int channels)
{
    if (channels == 0 || frames == 0) {
        return;
    }
    if (channels == 1) {
        kernels::ConvertRun(dst, src, frames);
        return;
    }
    // Mirror of the deinterleaving call: the channel count is now the destination's step and
    // frames the distance between source planes, so with 3 frames of 2 channels src[4] goes to
    // dst[3].
    kernels::Interleave(dst, channels, src, frames, channels, frames);
}

template <SampleType D>
bool CopyConvertPlanarToInterleaved(D* dst, const void* src, unsigned long frames, unsigned int channels,
                                    unsigned int srcBits, bool srcIsFloat)
{
    return VisitSampleType(srcBits, srcIsFloat, false, [&](auto tag) {
        using S = typename decltype(tag)::type;
        CopyConvertPlanarToInterleaved<D, S>(dst, static_cast<const S*>(src), frames, channels);
        return true;
    });
}

template <SampleType S>
bool CopyConvertPlanarToInterleaved(void* dst, unsigned int dstBits, bool dstIsFloat, const S* src,
                                    unsigned long frames, unsigned int channels)
{
    return VisitSampleType(dstBits, dstIsFloat, false, [&](auto tag) {
        using D = typename decltype(tag)::type;
        CopyConvertPlanarToInterleaved<D, S>(static_cast<D*>(dst), src, frames, channels);
        return true;
    });
}

bool CopyConvertPlanarToInterleaved(void* dst, unsigned int dstBits, bool dstIsFloat, const void* src,
                                    unsigned long frames, unsigned int channels, unsigned int srcBits,
                                    bool srcIsFloat)
{
    return VisitSampleType(dstBits, dstIsFloat, false, [&](auto tag) {
        using D = typename decltype(tag)::type;
        return CopyConvertPlanarToInterleaved<D>(static_cast<D*>(dst), src, frames, channels, srcBits,
                                                 srcIsFloat);
    });
}

// The template bodies live in this source file, so callers that see only the header link against
// these explicit instantiations. A new typed routine needs its own line here.
#define QUILLON_INSTANTIATE_PAIR(D, S)                                                                       \
    template void CopyConvertSamples<D, S>(D*, const S*, unsigned long);                                     \
    template void CopyConvertInterleavedToPlanar<D, S>(D*, const S*, unsigned long, unsigned int);           \
    template void CopyConvertPlanarToInterleaved<D, S>(D*, const S*, unsigned long, unsigned int);
QUILLON_DSP_EACH_PAIR(QUILLON_INSTANTIATE_PAIR)
#undef QUILLON_INSTANTIATE_PAIR

#define QUILLON_INSTANTIATE_TYPE(T)                                                                          \
    template bool CopyConvertSamples<T>(T*, const void*, unsigned long, unsigned int, unsigned int, bool);   \
    template bool CopyConvertSamples<T>(void*, unsigned int, bool, const T*, unsigned long, unsigned int);   \
    template bool CopyConvertInterleavedToPlanar<T>(T*, const void*, unsigned long, unsigned int,            \
                                                    unsigned int, bool);                                     \
    template bool CopyConvertInterleavedToPlanar<T>(void*, unsigned int, bool, const T*, unsigned long,      \
                                                    unsigned int);                                           \
    template bool CopyConvertPlanarToInterleaved<T>(T*, const void*, unsigned long, unsigned int,            \
                                                    unsigned int, bool);                                     \
    template bool CopyConvertPlanarToInterleaved<T>(void*, unsigned int, bool, const T*, unsigned long,      \
                                                    unsigned int);
QUILLON_DSP_EACH_TYPE(QUILLON_INSTANTIATE_TYPE)
#undef QUILLON_INSTANTIATE_TYPE

}  // namespace dsp
