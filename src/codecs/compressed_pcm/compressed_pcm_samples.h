// Sample loops between packet bytes and PCM memory. Samples inside a packet sit at any byte offset (the
// header is 2 or 2 + M bytes), so they are never read or written through a misaligned typed pointer:
// contiguous runs go through the dsp conversions directly when both sides are aligned and through
// aligned stack chunks otherwise; single samples go through memcpy.
#pragma once

#include "dsp/convert/convert_samples.h"
#include "dsp/convert/element_conversion.h"
#include "dsp/sample_types.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace media::cpcm {

static_assert(std::endian::native == std::endian::little, "packet samples are little-endian");

// Bytes of each aligned stack chunk.
constexpr std::size_t kChunkBytes = 2048;

template <dsp::SampleType T> inline bool IsAligned(const void* p)
{
    return reinterpret_cast<std::uintptr_t>(p) % alignof(T) == 0;
}

template <dsp::SampleType T> inline T LoadSample(const uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

// count samples S at src into samples D at dst; either side may be misaligned, they never overlap.
template <dsp::SampleType D, dsp::SampleType S>
void ConvertRun(uint8_t* dst, const uint8_t* src, std::size_t count)
{
    if constexpr (std::is_same_v<D, S>) {
        std::memcpy(dst, src, count * sizeof(S));
    } else {
        if (IsAligned<D>(dst) && IsAligned<S>(src)) {
            dsp::CopyConvertSamples<D, S>(reinterpret_cast<D*>(dst), reinterpret_cast<const S*>(src), count);
            return;
        }
        alignas(32) unsigned char in[kChunkBytes];
        alignas(32) unsigned char out[kChunkBytes];
        constexpr std::size_t kChunk = kChunkBytes / std::max(sizeof(D), sizeof(S));
        for (std::size_t done = 0; done < count;) {
            const std::size_t n = std::min(kChunk, count - done);
            const uint8_t* s = src + done * sizeof(S);
            if (!IsAligned<S>(s)) {
                std::memcpy(in, s, n * sizeof(S));
                s = in;
            }
            uint8_t* d = dst + done * sizeof(D);
            const bool direct = IsAligned<D>(d);
            dsp::CopyConvertSamples<D, S>(reinterpret_cast<D*>(direct ? d : out),
                                          reinterpret_cast<const S*>(s), n);
            if (!direct) {
                std::memcpy(d, out, n * sizeof(D));
            }
            done += n;
        }
    }
}

// The listed channels of each interleaved float frame, in list order, frame after frame, as wire samples W.
template <dsp::SampleType W>
void FloatChannelsToWire(uint8_t* dst, const float* src, std::size_t frames, unsigned channels,
                         const uint8_t* present, unsigned presentCount)
{
    alignas(32) float gathered[kChunkBytes / sizeof(float)];
    const std::size_t chunkFrames = std::max<std::size_t>(1, (kChunkBytes / sizeof(float)) / presentCount);
    for (std::size_t f = 0; f < frames;) {
        const std::size_t n = std::min(chunkFrames, frames - f);
        float* g = gathered;
        for (std::size_t i = 0; i < n; ++i, ++f) {
            const float* frame = src + f * channels;
            for (unsigned j = 0; j < presentCount; ++j) {
                *g++ = frame[present[j]];
            }
        }
        const std::size_t count = n * presentCount;
        ConvertRun<W, float>(dst, reinterpret_cast<const uint8_t*>(gathered), count);
        dst += count * sizeof(W);
    }
}

// Interleaved wire frames into planes planeStride samples apart, from sample offset on in each plane.
template <dsp::SampleType D, dsp::SampleType W>
void WireToPlanes(D* dst, std::size_t planeStride, std::size_t offset, const uint8_t* src, std::size_t frames,
                  unsigned channels)
{
    for (unsigned c = 0; c < channels; ++c) {
        D* plane = dst + c * planeStride + offset;
        const uint8_t* s = src + c * sizeof(W);
        for (std::size_t f = 0; f < frames; ++f) {
            plane[f] = dsp::ConvertSample<D, W>(LoadSample<W>(s + f * channels * sizeof(W)));
        }
    }
}

// Expands frames of packed 32-bit samples, perFrame to a frame, into frames of `channels` samples:
// channel i takes the frame's next packed sample when bit i % 8 of mask[i / 8] is set, and 0 otherwise.
// src must stay readable for 8 samples past its last frame (they are read but not used).
void ExpandFrames32(uint32_t* dst, const uint32_t* src, std::size_t frames, unsigned channels,
                    unsigned perFrame, const uint8_t* mask);

// Frames of perFrame wire samples each into interleaved frames of `channels` channels: every channel is
// silent but the listed ones, channel target[j] taking sample j of each packet frame (samples from
// `listed` on are skipped). mask holds the same choice as channel bits.
template <dsp::SampleType D, dsp::SampleType W>
void WireSlotsToInterleaved(D* dst, const uint8_t* src, std::size_t frames, unsigned channels,
                            unsigned perFrame, const uint8_t* mask, const uint8_t* target, unsigned listed)
{
    // Eight channels at a time pay off from one full group on; below that a plain scatter is cheaper.
    const bool expand = sizeof(D) == 4 && channels >= 8;
    if (!expand) {
        std::fill_n(dst, frames * channels, dsp::SampleSilence<D>());
    }
    // A frame holds at most 256 wire samples, so a chunk holds at least one frame of any type D; the
    // expansion reads up to 8 samples past the last frame.
    alignas(32) D converted[kChunkBytes / sizeof(D) + 8];
    const std::size_t chunkFrames = std::max<std::size_t>(1, (kChunkBytes / sizeof(D)) / perFrame);
    const std::size_t frameBytes = std::size_t(perFrame) * sizeof(W);
    for (std::size_t f = 0; f < frames;) {
        const std::size_t n = std::min(chunkFrames, frames - f);
        ConvertRun<D, W>(reinterpret_cast<uint8_t*>(converted), src + f * frameBytes, n * perFrame);
        if constexpr (sizeof(D) == 4) {
            if (expand) {
                std::fill_n(converted + n * perFrame, 8, D{});
                ExpandFrames32(reinterpret_cast<uint32_t*>(dst + f * channels),
                               reinterpret_cast<const uint32_t*>(converted), n, channels, perFrame, mask);
                f += n;
                continue;
            }
        }
        for (std::size_t i = 0; i < n; ++i, ++f) {
            D* out = dst + f * channels;
            const D* in = converted + i * perFrame;
            for (unsigned j = 0; j < listed; ++j) {
                out[target[j]] = in[j];
            }
        }
    }
}

// Calls f(std::type_identity<W>{}) for the wire sample type of a PCM code 1 to 4; false for other codes.
template <class F> bool VisitWireType(unsigned code, F&& f)
{
    switch (code) {
    case 1:
        f(std::type_identity<short>{});
        return true;
    case 2:
        f(std::type_identity<dsp::Sample24>{});
        return true;
    case 3:
        f(std::type_identity<int>{});
        return true;
    case 4:
        f(std::type_identity<float>{});
        return true;
    default:
        return false;
    }
}

}  // namespace media::cpcm
