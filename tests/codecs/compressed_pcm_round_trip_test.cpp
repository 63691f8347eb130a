/*
 * Sends float signals through the compressed-PCM encoder and decoder and compares what comes out
 * with what went in. RoundTrip cuts the input into blocks, lets a Recorder collect the packets and
 * decodes them one after another at a running position. The tests feed it random per-channel
 * silence, a channel too quiet for the noise gate, and a sine whose quantisation noise is
 * measured. The error allowed depends on the wire type: none for float, one integer step for the
 * fixed types.
 */
#include "compressed_pcm_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

using namespace cpcmtest;
using media::AudioCodecType;
using media::SampleCounter;

namespace {

// Encodes the block in calls of blockFrames, then decodes every packet in order into one float buffer
// the way a receiver does: channel and frame counts checked before each decode.
std::vector<float> RoundTrip(const StreamSettings& s, const std::vector<float>& samples,
                             std::size_t blockFrames, std::size_t* packetCount = nullptr)
{
    media::AudioEncoderSyncCompressedPcm encoder;
    media::AudioDecoderSyncCompressedPcm decoder;
    EXPECT_TRUE(encoder.Setup(MakeFormat(s)));
    EXPECT_TRUE(decoder.Setup(MakeFormat(s)));
    // The recorder installs the encoder's callback, so it has to exist before the first Encode.
    Recorder recorder(encoder);
    auto memory = std::make_shared<media::AlignedMemoryBuffer>();
    // The frame count must be a multiple of blockFrames, because each block is copied at full
    // length and a shorter last one would read past the end of samples.
    const std::size_t frames = samples.size() / s.channels;
    for (std::size_t at = 0; at < frames; at += blockFrames) {
        auto block = FloatBuffer(s.channels,
                                 std::vector<float>(samples.begin() + at * s.channels,
                                                    samples.begin() + (at + blockFrames) * s.channels),
                                 s.rate);
        EXPECT_EQ(encoder.Encode(memory, *block, 0), SampleCounter(blockFrames));
    }

    // The output starts with no frames, so its final length shows how far the decoder extended it.
    auto output = media::AudioBuffer::Allocate(
        media::AudioFormat(AudioCodecType::PCM32Float, s.rate, s.channels), SampleCounter(0));
    SampleCounter position = 0;
    for (const auto& p : recorder.packets) {
        EXPECT_EQ(decoder.GetNumEncodedChannels(p.bytes.data(), p.bytes.size()), s.channels);
        EXPECT_EQ(decoder.GetNumEncodedSamples(p.bytes.data(), p.bytes.size()), uint64_t(p.frames));
        EXPECT_EQ(decoder.Decode(Payload(p.bytes), *output, position), uint64_t(p.frames));
        // Packets are placed by their own frame counts, so a block may arrive as one packet or as
        // several.
        position += p.frames;
    }
    if (packetCount) {
        *packetCount = recorder.packets.size();
    }
    return Samples(*output);
}

// Every channel switches between exact silence and loud noise in random runs, some never sound at all.
std::vector<float> RandomSilence(unsigned channels, std::size_t frames, std::mt19937& rng)
{
    std::vector<float> samples(frames * channels, 0.0f);
    std::uniform_real_distribution<float> level(0.1f, 0.9f);
    std::uniform_int_distribution<std::size_t> run(1, 300);
    for (unsigned c = 0; c < channels; ++c) {
        // About one channel in four stays mute, yet it still draws its run lengths from rng like
        // the others.
        const bool mute = rng() % 4 == 0;
        bool loud = rng() % 2 == 0;
        for (std::size_t f = 0; f < frames;) {
            const std::size_t end = std::min(frames, f + run(rng));
            for (; f < end; ++f) {
                if (loud && !mute) {
                    // The magnitude is at least 0.1, or -20 dB, far above the -60 dB threshold, so
                    // the gate has no ground to silence these samples.
                    samples[f * channels + c] = (rng() % 2 ? 1.0f : -1.0f) * level(rng);
                }
            }
            loud = !loud;
        }
    }
    return samples;
}

}  // namespace

TEST(CompressedPcmRoundTrip, RandomPerChannelSilence)
{
    std::mt19937 rng(20240611);
    const struct
    {
        AudioCodecType wire;
        // Largest error allowed for a sample, one integer step of the wire type; 0.0 selects the
        // exact comparison.
        double step;
    } wires[] = {
        {AudioCodecType::PCM16Fixed, 1.0 / 32768},
        {AudioCodecType::PCM24Fixed, 1.0 / 8388608},
        {AudioCodecType::PCM32Fixed, 1.0 / 2147483648.0},
        {AudioCodecType::PCM32Float, 0.0},
    };
    for (unsigned channels : {1u, 2u, 10u, 64u}) {
        for (const auto& w : wires) {
            for (uint32_t frameMs : {1u, 10u}) {
                SCOPED_TRACE(testing::Message() << channels << " channels, wire " << static_cast<int>(w.wire)
                                                << ", " << frameMs << " ms");
                StreamSettings s;
                s.channels = channels;
                s.wire = w.wire;
                s.frameLengthMs = frameMs;
                // One millisecond is 48 frames, shorter than many of the runs of up to 300. The
                // default of 2000 ms is 96000 frames, while the longest input here has 1920.
                s.delayMs = 1.0f;
                const std::size_t block = 48 * frameMs;
                const auto input = RandomSilence(channels, block * 4, rng);
                const auto output = RoundTrip(s, input, block);
                ASSERT_EQ(output.size(), input.size());
                for (std::size_t i = 0; i < input.size(); ++i) {
                    if (w.step == 0.0) {
                        ASSERT_EQ(output[i], input[i]) << i;
                    } else {
                        ASSERT_LE(std::fabs(double(output[i]) - input[i]), w.step) << i;
                    }
                }
            }
        }
    }
}

TEST(CompressedPcmRoundTrip, GatedChannelsDecodeAsZero)
{
    // Channel 1 hums below the threshold and comes back as exact zeros.
    StreamSettings s;
    // With float on the wire the loud channel has to come back bit for bit.
    s.wire = AudioCodecType::PCM32Float;
    std::vector<float> input(2 * 480);
    for (std::size_t f = 0; f < 480; ++f) {
        input[f * 2] = Loud(f);
        // 1e-5 is -100 dB, well under the default threshold of -60 dB.
        input[f * 2 + 1] = (f % 2 ? 1e-5f : -1e-5f);
    }
    std::size_t packets = 0;
    const auto output = RoundTrip(s, input, 48, &packets);
    // One packet per block of 48 frames: the loud channel alone takes 192 bytes of samples, far
    // below the 1432 allowed.
    EXPECT_EQ(packets, 10u);
    for (std::size_t f = 0; f < 480; ++f) {
        ASSERT_EQ(output[f * 2], input[f * 2]);
        ASSERT_EQ(output[f * 2 + 1], 0.0f);
    }
}

TEST(CompressedPcmRoundTrip, SineThroughSixteenBitsKeepsItsSignalToNoiseRatio)
{
    StreamSettings s;
    s.channels = 1;
    const std::size_t frames = 48000;
    std::vector<float> input(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        // 997 shares no factor with 48000, so the second of signal holds no sample phase twice and
        // the error is spread over many levels.
        input[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 997.0 * double(i) / 48000.0));
    }
    const auto output = RoundTrip(s, input, 480);
    ASSERT_EQ(output.size(), frames);
    double signal = 0, noise = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        signal += double(input[i]) * input[i];
        noise += (double(output[i]) - input[i]) * (double(output[i]) - input[i]);
    }
    // Rounding to steps of 1/32768 leaves noise of a twelfth of a squared step, about 92 dB below
    // a sine of amplitude 0.5, so 85 leaves some 7 dB of margin.
    EXPECT_GE(10 * std::log10(signal / noise), 85.0);
}
