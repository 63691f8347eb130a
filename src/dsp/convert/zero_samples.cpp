// src/dsp/convert/zero_samples.cpp
#include "dsp/convert/zero_samples.h"

#include "dsp/channels/channel_mask.h"
#include "dsp/convert/convert_kernels.h"

#include <algorithm>

namespace dsp {

namespace {

bool IsSelected(unsigned int channel, unsigned int mask)
{
    // The range test has to come first: shifting a 32-bit value by 32 or more is undefined. Mask 5
    // (binary 101) selects channels 0 and 2.
    return channel < 32 && (mask >> channel & 1u) != 0;
}

// The cases both mask families share: nothing to do, or every channel in one fill. True when done.
template <SampleType T>
bool ZeroNothingOrAll(T* dst, unsigned long frames, unsigned int channels, unsigned int mask)
{
    if (frames == 0 || mask == 0 || channels == 0) {
        return true;
    }
    // One fill serves both layouts, since interleaved frames and packed planes alike occupy frames
    // * channels contiguous samples. A partial mask falls through to the caller's own loop.
    if (isChannelMaskFull(channels, mask)) {
        kernels::FillSilence(dst, frames * channels);
        return true;
    }
    return false;
}

}  // namespace

template <SampleType T>
void ZeroInterleavedSamples(T* dst, unsigned long frames, unsigned int channels, unsigned int mask)
{
    if (ZeroNothingOrAll(dst, frames, channels, mask)) {
        return;
    }
    // The mask has no bit for channel 32 and above, so the loop stops there: with 40 channels, it
    // visits 0 to 31 and leaves 32 to 39 as they are.
    const unsigned int limit = std::min(channels, 32u);
    for (unsigned long f = 0; f < frames; ++f) {
        // Frames are spaced by the real channel count, not by limit; with 40 channels, frame 1
        // starts at sample 40 although only 32 channels are visited.
        T* frame = dst + f * channels;
        for (unsigned int c = 0; c < limit; ++c) {
            if (IsSelected(c, mask)) {
                frame[c] = SampleSilence<T>();
            }
        }
    }
}

template <SampleType T>
void ZeroPlanarSamples(T* dst, unsigned long frames, unsigned int channels, unsigned int mask)
{
    if (ZeroNothingOrAll(dst, frames, channels, mask)) {
        return;
    }
    const unsigned int limit = std::min(channels, 32u);
    for (unsigned int c = 0; c < limit; ++c) {
        if (IsSelected(c, mask)) {
            // Planes are packed with no gap, so the plane length is also the stride: with 480
            // frames, channel 2 covers samples 960 to 1439.
            kernels::FillSilence(dst + c * frames, frames);
        }
    }
}

template <SampleType T>
void ZeroInterleavedSamplesWithOffset(T* dst, unsigned long dstOffset, unsigned long frames,
                                      unsigned long dstLength, unsigned int channels)
{
    // Must precede the subtraction below, which is unsigned and would wrap to a huge count for an
    // offset past the end.
    if (dstOffset >= dstLength) {
        return;
    }
    // Comparing with the room left, instead of adding offset and frames, cannot overflow. Offset
    // 900, 200 frames and length 1000 give n = 100.
    const unsigned long n = std::min(frames, dstLength - dstOffset);
    // Offset and count are in frames, so both are scaled by the channel count. Zero channels give
    // a count of 0, which FillSilence ignores.
    kernels::FillSilence(dst + dstOffset * channels, n * channels);
}

template <SampleType T>
void ZeroPlanarSamplesWithOffset(T* dst, unsigned long dstOffset, unsigned long frames,
                                 unsigned long dstLength, unsigned int channels)
{
    if (dstOffset >= dstLength || channels == 0) {
        return;
    }
    const unsigned long n = std::min(frames, dstLength - dstOffset);
    // When the range covers entire planes, they form one unbroken block and a single fill does.
    // Any shorter range leaves samples between the runs that must survive.
    if (dstOffset == 0 && n == dstLength) {
        kernels::FillSilence(dst, channels * n);
        return;
    }
    for (unsigned long c = 0; c < channels; ++c) {
        // The stride is dstLength, the full plane, not the clipped n: with length 1000, offset 900
        // and n = 100, plane 1 is written from sample 1900 to 1999.
        kernels::FillSilence(dst + c * dstLength + dstOffset, n);
    }
}

bool ZeroInterleavedSamples(void* dst, unsigned int bits, bool isFloat, unsigned long frames,
                            unsigned int channels, unsigned int mask)
{
    // The run-time format picks T, and the lambda runs the typed version on the cast buffer. The
    // false argument is the result when no type matches; a match yields true even if the mask
    // selects nothing.
    return VisitSampleType(bits, isFloat, false, [&](auto tag) {
        using T = typename decltype(tag)::type;
        ZeroInterleavedSamples<T>(static_cast<T*>(dst), frames, channels, mask);
        return true;
    });
}

bool ZeroPlanarSamples(void* dst, unsigned int bits, bool isFloat, unsigned long frames,
                       unsigned int channels, unsigned int mask)
{
    return VisitSampleType(bits, isFloat, false, [&](auto tag) {
        using T = typename decltype(tag)::type;
        ZeroPlanarSamples<T>(static_cast<T*>(dst), frames, channels, mask);
        return true;
    });
}

bool ZeroInterleavedSamplesWithOffset(void* dst, unsigned int bits, bool isFloat, unsigned long dstOffset,
                                      unsigned long frames, unsigned long dstLength, unsigned int channels)
{
    return VisitSampleType(bits, isFloat, false, [&](auto tag) {
        using T = typename decltype(tag)::type;
        // dstOffset, frames and dstLength stay in frames here; the typed version does the scaling
        // to samples, so callers must not multiply by the channel count first.
        ZeroInterleavedSamplesWithOffset<T>(static_cast<T*>(dst), dstOffset, frames, dstLength, channels);
        return true;
    });
}

bool ZeroPlanarSamplesWithOffset(void* dst, unsigned int bits, bool isFloat, unsigned long dstOffset,
                                 unsigned long frames, unsigned long dstLength, unsigned int channels)
{
    return VisitSampleType(bits, isFloat, false, [&](auto tag) {
        using T = typename decltype(tag)::type;
        ZeroPlanarSamplesWithOffset<T>(static_cast<T*>(dst), dstOffset, frames, dstLength, channels);
        return true;
    });
}

// The header only declares the templates, so other sources can link against them only if their
// definitions are instantiated here, once per sample type. A new template in this file needs its
// own line in the list.
#define QUILLON_INSTANTIATE_TYPE(T)                                                                          \
    template void ZeroInterleavedSamples<T>(T*, unsigned long, unsigned int, unsigned int);                  \
    template void ZeroPlanarSamples<T>(T*, unsigned long, unsigned int, unsigned int);                       \
    template void ZeroInterleavedSamplesWithOffset<T>(T*, unsigned long, unsigned long, unsigned long,       \
                                                      unsigned int);                                         \
    template void ZeroPlanarSamplesWithOffset<T>(T*, unsigned long, unsigned long, unsigned long,            \
                                                 unsigned int);
QUILLON_DSP_EACH_TYPE(QUILLON_INSTANTIATE_TYPE)
#undef QUILLON_INSTANTIATE_TYPE

}  // namespace dsp
