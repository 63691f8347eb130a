// Formats, buffers and a packet recorder for the compressed-PCM codec tests.
#pragma once

#include "codecs/compressed_pcm/compressed_pcm_decoder.h"
#include "codecs/compressed_pcm/compressed_pcm_encoder.h"
#include "codecs/payload_test_support.h"
#include "media/buffers/aligned_memory_buffer.h"
#include "media/buffers/audio_buffer.h"
#include "media/codec/audio_format_compressed_pcm.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace cpcmtest {

using media::AudioCodecType;

// Settings for one stream, with defaults that a test overrides field by field. A default frame is
// 1 ms, or 48 frames of two 16-bit channels: 192 bytes of samples, well under maxEncodedLength.
struct StreamSettings
{
    unsigned rate = 48000;
    unsigned channels = 2;
    AudioCodecType wire = AudioCodecType::PCM16Fixed;
    uint32_t frameLengthMs = 1;
    uint32_t maxEncodedLength = 1432;
    // An amplitude of 0.001 relative to full scale.
    float thresholdDb = -60.0f;
    float delayMs = 2000.0f;
};

// The format's own type is CompressedPCM; the sample type on the wire travels in the parameters.
// Each call makes new parameters, so an encoder and a decoder set up from the same settings share
// none.
inline media::AudioFormat MakeFormat(const StreamSettings& s)
{
    auto params = std::make_shared<media::CompressedPcmAudioCodecParameters>();
    params->PcmCodecType = s.wire;
    params->FrameLengthMs = s.frameLengthMs;
    params->MaxEncodedLength = s.maxEncodedLength;
    params->NoiseGateParams.ThresholdDb = s.thresholdDb;
    params->NoiseGateParams.DelayMs = s.delayMs;
    return media::AudioFormat(AudioCodecType::CompressedPCM, s.rate, s.channels, params);
}

// An interleaved float buffer holding samples (frames × channels values).
inline media::AudioBufferPtr FloatBuffer(unsigned channels, const std::vector<float>& samples,
                                         unsigned rate = 48000,
                                         AudioCodecType type = AudioCodecType::PCM32Float)
{
    auto buffer = media::AudioBuffer::Allocate(media::AudioFormat(type, rate, channels),
                                               media::SampleCounter(samples.size() / channels));
    // The floats are copied unconverted, whatever type says, so a type with samples under 4 bytes
    // would make the buffer too small for them.
    if (buffer && !samples.empty()) {
        std::memcpy(buffer->GetMemoryPtr(), samples.data(), samples.size() * sizeof(float));
    }
    return buffer;
}

// Reads the buffer's bytes as floats without converting, so the buffer must hold PCM32Float.
inline std::vector<float> Samples(const media::AudioBuffer& buffer)
{
    std::vector<float> out(buffer.GetDataSize() / sizeof(float));
    std::memcpy(out.data(), buffer.GetMemoryPtr(), out.size() * sizeof(float));
    return out;
}

// A loud, non-constant sample that opens a gate at once: |x| from 0.1 to 0.9, sign alternating.
inline float Loud(std::size_t i)
{
    // 7919 shares no factor with 1000, so the remainder takes 1000 different values before it
    // repeats. For i = 1 it is 919, which gives 0.1 + 0.8 * 0.919 = 0.835, returned negative.
    const float magnitude = 0.1f + 0.8f * static_cast<float>((i * 7919) % 1000) / 1000.0f;
    return (i % 2 == 0) ? magnitude : -magnitude;
}

// Packets the encoder hands to OnEncodedData, copied out.
struct Packet
{
    std::vector<uint8_t> bytes;
    media::SampleCounter frames = 0;
};

// Takes over the encoder's callback with a lambda that holds this, so a recorder must stay in
// place, neither copied nor moved, and outlive the last Encode.
struct Recorder
{
    explicit Recorder(media::IAudioStreamEncoderSync& encoder)
    {
        encoder.OnEncodedData = [this](const uint8_t* data, uint64_t size,
                                       const media::SampleCounter& frames) {
            packets.push_back({std::vector<uint8_t>(data, data + size), frames});
        };
    }

    std::vector<Packet> packets;
};

using codec_test::Payload;

}  // namespace cpcmtest
