// Formats, the test signal and stream helpers of the G.726 codec tests.
#pragma once

#include "codecs/g726/g726_decoder.h"
#include "codecs/g726/g726_encoder.h"
#include "media/buffers/aligned_memory_buffer.h"
#include "media/buffers/audio_buffer.h"
#include "media/codec/audio_format_g726.h"
#include "opus_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

namespace g726test {

using g726::EncodingType;
using g726::PackingType;
using media::AudioCodecType;
using media::SampleCounter;
using opus_test::FloatSamples;
using opus_test::Payload;
using opus_test::PcmBuffer;

// The default frame of 2736 samples is a multiple of eight, so it fills whole bytes at every code
// width: with 3 bits per sample (24000 / 8000) it takes 2736 * 3 / 8 = 1026 bytes.
struct Settings
{
    unsigned bitrate = 24000;
    PackingType packing = PackingType::Left;
    EncodingType encoding = EncodingType::Linear;
    unsigned frame = 2736;
};

// A refused frame size is recorded as a test failure, yet the parameters are still returned,
// because gtest's fatal assertions work only in functions that return void.
inline std::shared_ptr<media::G726AudioCodecParameters> Params(const Settings& s)
{
    auto params = std::make_shared<media::G726AudioCodecParameters>();
    params->SetBitrate(s.bitrate);
    params->SetPacking(s.packing);
    params->SetEncoding(s.encoding);
    EXPECT_TRUE(params->SetFrameSizeSamples(s.frame));
    return params;
}

inline media::AudioFormat Format(const Settings& s = {})
{
    return media::AudioFormat(AudioCodecType::G726, 8000, 1, Params(s));
}

// The signal of the quality tests: 1 kHz at -12 dBFS plus 311 Hz at -21 dBFS, 8000 Hz.
inline std::vector<float> TwoTones(std::size_t samples)
{
    std::vector<float> pcm(samples);
    // The amplitudes are about 0.251 and 0.089, so the sum peaks below 0.35 and cannot clip.
    const double a = std::pow(10.0, -12.0 / 20), b = std::pow(10.0, -21.0 / 20);
    for (std::size_t i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / 8000;
        pcm[i] = static_cast<float>(a * std::sin(2 * std::numbers::pi * 1000 * t) +
                                    b * std::sin(2 * std::numbers::pi * 311 * t));
    }
    return pcm;
}

// SNR in dB of decoded against source, past the first 50 ms in which the predictor adapts.
inline double Snr(const std::vector<float>& source, const std::vector<float>& decoded)
{
    double signal = 0, noise = 0;
    // The signals are compared sample for sample with no alignment, so any delay counts as noise.
    // Only the common length is used, and with 400 samples or fewer in common the noise stays zero
    // and the result is 200, as for identical signals.
    const std::size_t n = std::min(source.size(), decoded.size());
    for (std::size_t i = 400; i < n; ++i) {
        const double e = double{source[i]} - decoded[i];
        signal += double{source[i]} * source[i];
        noise += e * e;
    }
    return noise > 0 ? 10 * std::log10(signal / noise) : 200;
}

// Our encoder, fed one frame per call as the sender does; the payloads back to back.
inline std::vector<uint8_t> EncodeStream(const std::vector<float>& pcm, const Settings& s,
                                         AudioCodecType input = AudioCodecType::PCM32Float)
{
    media::AudioEncoderSyncG726 encoder;
    EXPECT_TRUE(encoder.Setup(Format(s)));
    std::vector<uint8_t> stream;
    // The callback has to be in place before the first Encode, since it is the only way payloads
    // reach the stream.
    encoder.OnEncodedData = [&](const uint8_t* data, uint64_t size, const SampleCounter&) {
        stream.insert(stream.end(), data, data + size);
    };
    auto source = PcmBuffer(input, 1, pcm, 8000);
    auto block = media::AudioBuffer::Allocate(media::AudioFormat(input, 8000, 1), SampleCounter(s.frame));
    auto output = std::make_shared<media::AlignedMemoryBuffer>();
    // Only whole frames are encoded and a shorter rest is dropped: 16000 samples give 100 frames
    // of 160, but just 5 of 2736, leaving out 2320 samples.
    for (SampleCounter at = 0; at + s.frame <= source->GetNumPcmSamples(); at += s.frame) {
        block->CopyAudio(*source, 0, at, s.frame);
        EXPECT_EQ(encoder.Encode(output, *block, 0), SampleCounter(s.frame));
    }
    return stream;
}

// Our decoder over a stream cut into payloads of payloadBytes, into one float buffer.
inline std::vector<float> DecodeStream(const std::vector<uint8_t>& stream, const Settings& s,
                                       std::size_t payloadBytes)
{
    media::AudioDecoderSyncG726 decoder;
    EXPECT_TRUE(decoder.Setup(Format(s)));
    auto out = media::AudioBuffer::Allocate(media::AudioFormat(AudioCodecType::PCM32Float, 8000, 1));
    SampleCounter at = 0;
    // A tail shorter than payloadBytes is not decoded. For 160-sample payloads the size is 20
    // times the bits per sample, for example 60 bytes at 3 bits.
    for (std::size_t i = 0; i + payloadBytes <= stream.size(); i += payloadBytes) {
        const std::vector<uint8_t> bytes(stream.begin() + static_cast<std::ptrdiff_t>(i),
                                         stream.begin() + static_cast<std::ptrdiff_t>(i + payloadBytes));
        const uint64_t decoded = decoder.Decode(Payload(bytes), *out, at);
        // The count foretold from the payload bytes alone must match what Decode put out.
        EXPECT_EQ(decoded, decoder.GetNumEncodedSamples(bytes.data(), bytes.size()));
        // Advancing by the decoded count places each payload directly behind the one before.
        at += static_cast<SampleCounter>(decoded);
    }
    return FloatSamples(*out);
}

}  // namespace g726test
