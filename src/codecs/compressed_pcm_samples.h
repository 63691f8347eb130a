// Sample loops between packet bytes and PCM memory. Samples inside a packet sit at any byte offset (the
// header is 2 + M bytes), so they are read and written through memcpy, never through typed pointers.
#pragma once

#include "dsp/element_conversion.h"
#include "dsp/sample_types.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace media::cpcm {

static_assert(std::endian::native == std::endian::little, "packet samples are little-endian");

template <dsp::SampleType T> inline T LoadSample(const uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

template <dsp::SampleType T> inline void StoreSample(uint8_t* p, T v)
{
    std::memcpy(p, &v, sizeof(T));
}

// count consecutive float samples into wire samples W.
template <dsp::SampleType W> void FloatToWire(uint8_t* dst, const float* src, std::size_t count)
{
    if constexpr (std::is_same_v<W, float>) {
        std::memcpy(dst, src, count * sizeof(float));
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            StoreSample(dst + i * sizeof(W), dsp::ConvertSample<W, float>(src[i]));
        }
    }
}

// The listed channels of each interleaved float frame, in list order, frame after frame.
template <dsp::SampleType W>
void FloatToWireChannels(uint8_t* dst, const float* src, std::size_t frames, unsigned channels,
                         const uint8_t* present, unsigned presentCount)
{
    for (std::size_t f = 0; f < frames; ++f) {
        const float* frame = src + f * channels;
        for (unsigned j = 0; j < presentCount; ++j) {
            StoreSample(dst, dsp::ConvertSample<W, float>(frame[present[j]]));
            dst += sizeof(W);
        }
    }
}

// count consecutive wire samples W into D.
template <dsp::SampleType D, dsp::SampleType W>
void WireToSamples(D* dst, const uint8_t* src, std::size_t count)
{
    if constexpr (std::is_same_v<D, W>) {
        std::memcpy(static_cast<void*>(dst), src, count * sizeof(W));
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            dst[i] = dsp::ConvertSample<D, W>(LoadSample<W>(src + i * sizeof(W)));
        }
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

// Frames of perFrame wire samples each into interleaved frames of `channels` channels: every channel is
// silent but the listed ones, channel target[j] taking sample slot[j] of each packet frame.
template <dsp::SampleType D, dsp::SampleType W>
void WireSlotsToInterleaved(D* dst, const uint8_t* src, std::size_t frames, unsigned channels,
                            unsigned perFrame, const uint8_t* target, const uint8_t* slot, unsigned listed)
{
    const D silence = dsp::SampleSilence<D>();
    for (std::size_t i = 0, n = frames * channels; i < n; ++i) {
        dst[i] = silence;
    }
    const std::size_t frameBytes = std::size_t(perFrame) * sizeof(W);
    for (std::size_t f = 0; f < frames; ++f) {
        D* out = dst + f * channels;
        const uint8_t* in = src + f * frameBytes;
        for (unsigned j = 0; j < listed; ++j) {
            out[target[j]] = dsp::ConvertSample<D, W>(LoadSample<W>(in + slot[j] * sizeof(W)));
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
