// Formats and sample helpers of the audio buffer tests.
#pragma once

#include "media/buffers/audio_buffer.h"

#include <cstring>
#include <memory>
#include <vector>

namespace media_test {

// Codec types by layout.
enum : uint32_t
{
    kU8 = 1,
    kU8P = 2,
    kS16 = 3,
    kS16P = 5,
    kS24 = 7,
    kS24P = 9,
    kS32 = 11,
    kS32P = 13,
    kF32 = 15,
    kF32P = 17,
    kF64 = 19,
    kF64P = 21,
    kMp3 = 24,
};

inline media::AudioBuffer::FormatPtr Format(uint32_t type, unsigned channels, unsigned rate = 48000)
{
    return std::make_shared<const media::AudioFormat>(media::AudioCodecType(type), rate, channels, nullptr);
}

// A buffer of the given frames whose bytes are set from values (read as T, in storage order).
template <typename T>
media::AudioBufferPtr Filled(uint32_t type, unsigned channels, const std::vector<T>& values)
{
    auto buffer =
        media::AudioBuffer::Allocate(Format(type, channels), media::SampleCounter(values.size() / channels));
    if (buffer && !values.empty()) {
        std::memcpy(buffer->GetMemoryPtr(), values.data(), values.size() * sizeof(T));
    }
    return buffer;
}

// The data of a buffer read as T, in storage order.
template <typename T> std::vector<T> Samples(const media::AudioBuffer& buffer)
{
    std::vector<T> out(buffer.GetDataSize() / sizeof(T));
    if (!out.empty()) {
        std::memcpy(out.data(), buffer.GetMemoryPtr(), out.size() * sizeof(T));
    }
    return out;
}

}  // namespace media_test
