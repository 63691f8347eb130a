// CopyAudio over random formats, offsets and counts, for every pair of PCM layouts, against the conversion
// routine called directly on plain arrays laid out the same way.
#include "media/buffers/audio_buffer.h"

#include "dsp/convert/block_copy.h"
#include "media/audio_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

using media::AudioBuffer;
using media::SampleCounter;
using namespace media_test;

namespace {

// Holds what is needed both to compute byte offsets in a block and to describe that block to the
// conversion routine, so the model needs no AudioBuffer.
struct Side
{
    uint32_t type;
    unsigned channels;
    unsigned bytes;  // per sample
    unsigned bits;
    bool isFloat;
    bool planar;
};

Side Describe(uint32_t type, unsigned channels)
{
    const auto& info = media::GetPcmFormatInfo(media::AudioCodecType(type));
    return {type, channels, info.bytesPerSample, info.bitsPerSample, info.isFloat != 0, info.isPlanar != 0};
}

// Byte offset of (channel, frame) in a block of `frames` frames.
std::size_t At(const Side& s, std::size_t frames, unsigned c, std::size_t f)
{
    // The frame count matters only for planar blocks, where it is the length of one plane. With 2
    // channels, 4 frames and 4-byte samples, channel 1 of frame 2 lies at (1 * 4 + 2) * 4 = 24
    // when planar and at (2 * 2 + 1) * 4 = 20 when interleaved.
    return (s.planar ? c * frames + f : f * s.channels + c) * s.bytes;
}

// Random samples that are valid values of the side's type (floats within about ±1.2).
std::vector<unsigned char> RandomBlock(const Side& s, std::size_t frames, std::mt19937& rng)
{
    std::vector<unsigned char> bytes(frames * s.channels * s.bytes);
    std::uniform_real_distribution<double> value(-1.2, 1.2);
    std::uniform_int_distribution<int> byte(0, 255);
    for (std::size_t i = 0; i < frames * s.channels; ++i) {
        unsigned char* p = bytes.data() + i * s.bytes;
        // Floats are drawn as numbers because random bytes could form NaN or infinity. In the
        // integer branch below every bit pattern is a valid sample, so raw bytes will do. The
        // memcpy calls avoid writing a float through a byte pointer.
        if (s.isFloat && s.bits == 32) {
            const float v = static_cast<float>(value(rng));
            std::memcpy(p, &v, 4);
        } else if (s.isFloat) {
            const double v = value(rng);
            std::memcpy(p, &v, 8);
        } else {
            for (unsigned k = 0; k < s.bytes; ++k) {
                p[k] = static_cast<unsigned char>(byte(rng));
            }
        }
    }
    return bytes;
}

}  // namespace

TEST(AudioBufferCopyProperty, CopyAudioAgreesWithTheConversionRoutine)
{
    // A fixed seed makes every run draw the same cases, so a failure can be repeated.
    std::mt19937 rng(20261213);
    std::uniform_int_distribution<unsigned> channelCount(1, 8);
    std::uniform_int_distribution<int> frameCount(1, 64);
    for (uint32_t srcType = 1; srcType <= 22; ++srcType) {
        for (uint32_t dstType = 1; dstType <= 22; ++dstType) {
            for (int round = 0; round < 4; ++round) {
                // Channel counts are drawn separately for the two sides, so most pairs also need
                // channels dropped or filled during the copy.
                const Side src = Describe(srcType, channelCount(rng));
                const Side dst = Describe(dstType, channelCount(rng));
                // The source has at least one frame, which keeps the upper bound srcFrames - 1 of
                // the source offset from wrapping. The destination may have none.
                const std::size_t srcFrames = frameCount(rng);
                const std::size_t dstFrames = std::uniform_int_distribution<std::size_t>(0, 64)(rng);
                const SampleCounter srcOffset =
                    std::uniform_int_distribution<SampleCounter>(0, srcFrames - 1)(rng);
                // Offsets run to 70 while the destination has at most 64 frames, so some copies
                // start beyond its end and leave a gap. Counts also reach past the source, and 0
                // stands for all that remains.
                const SampleCounter dstOffset = std::uniform_int_distribution<SampleCounter>(0, 70)(rng);
                const SampleCounter count = std::uniform_int_distribution<SampleCounter>(0, 70)(rng);
                SCOPED_TRACE(testing::Message()
                             << srcType << "x" << src.channels << " -> " << dstType << "x" << dst.channels
                             << " src " << srcOffset << "/" << srcFrames << " dst " << dstOffset << "/"
                             << dstFrames << " count " << count);

                const auto srcBytes = RandomBlock(src, srcFrames, rng);
                const auto dstBytes = RandomBlock(dst, dstFrames, rng);
                auto source = AudioBuffer::Allocate(Format(srcType, src.channels), SampleCounter(srcFrames));
                auto target = AudioBuffer::Allocate(Format(dstType, dst.channels), SampleCounter(dstFrames));
                ASSERT_TRUE(source && target);
                std::memcpy(source->GetMemoryPtr(), srcBytes.data(), srcBytes.size());
                // An empty vector may return a null pointer, which memcpy must not be given even
                // for zero bytes.
                if (!dstBytes.empty()) {
                    std::memcpy(target->GetMemoryPtr(), dstBytes.data(), dstBytes.size());
                }

                const SampleCounter copied = target->CopyAudio(*source, dstOffset, srcOffset, count);

                // The model: n frames as the member computes them, the destination grown to hold them with
                // its frames kept in place, then the routine on plain arrays.
                SampleCounter n = static_cast<SampleCounter>(srcFrames) - srcOffset;
                // With 10 source frames and offset 4, n starts at 6. A count of 50 or 0 leaves 6,
                // and a count of 3 lowers it to 3.
                if (count != 0 && count < n) {
                    n = count;
                }
                // A copy never shortens the destination. With 5 frames held, offset 8 and n = 3
                // the end is 11; with offset 0 it stays 5.
                const std::size_t endFrames = std::max<std::size_t>(dstFrames, dstOffset + n);
                std::vector<unsigned char> expected(endFrames * dst.channels * dst.bytes, 0);
                // Frames are moved one by one because a planar block changes shape when it grows:
                // every plane after the first starts later. A flat copy of the old bytes would be
                // right only for interleaved data.
                for (unsigned c = 0; c < dst.channels; ++c) {
                    for (std::size_t f = 0; f < dstFrames; ++f) {
                        std::memcpy(&expected[At(dst, endFrames, c, f)], &dstBytes[At(dst, dstFrames, c, f)],
                                    dst.bytes);
                    }
                }
                // The routine receives endFrames as the destination length, matching the grown
                // block, so its plane starts agree with the offsets computed by At.
                const auto direct = dsp::CopyConvertAudio(
                    expected.data(), dst.bits, dst.isFloat, dstOffset, endFrames, dst.channels,
                    dst.planar ? dsp::AudioChannelPlacement::Planar : dsp::AudioChannelPlacement::Interleaved,
                    srcBytes.data(), src.bits, src.isFloat, srcOffset, srcFrames, src.channels,
                    src.planar ? dsp::AudioChannelPlacement::Planar : dsp::AudioChannelPlacement::Interleaved,
                    n);

                ASSERT_EQ(copied, static_cast<SampleCounter>(direct));
                ASSERT_EQ(target->GetNumPcmSamples(), static_cast<SampleCounter>(endFrames));
                // Frames between the old end and the destination offset are not written by anyone.
                const unsigned char* got = target->GetMemoryPtr();
                for (unsigned c = 0; c < dst.channels; ++c) {
                    for (std::size_t f = 0; f < endFrames; ++f) {
                        // With 5 old frames and offset 8, frames 5, 6 and 7 are skipped. If the
                        // offset lies within the old data, the condition never holds and every
                        // frame is compared.
                        if (f >= dstFrames && f < static_cast<std::size_t>(dstOffset)) {
                            continue;
                        }
                        const std::size_t at = At(dst, endFrames, c, f);
                        // Samples are compared as bytes with no tolerance, so both paths must give
                        // the same bits for floats as well.
                        ASSERT_EQ(std::memcmp(got + at, &expected[at], dst.bytes), 0)
                            << "channel " << c << " frame " << f;
                    }
                }
            }
        }
    }
}
