/*
 * Checks the functions that silence parts of a sample buffer, in interleaved and planar layout.
 * One group picks channels by a bit mask, the other picks a range of frames cut at the buffer's
 * length. Buffers start with a nonzero fill, so a sample that was wrongly touched or wrongly left
 * alone shows up. The calls that take a bit width and a float flag return whether they support
 * that pair; the typed ones take the sample type from the pointer.
 */
#include "dsp/convert/zero_samples.h"
#include "dsp/sample_test_util.h"

#include <gtest/gtest.h>

#include <vector>

using namespace dsptest;

namespace {

// Must differ from zero, or a kept sample could not be told from a cleared one.
constexpr short kKept = 5;

// Channel c of every frame of an interleaved buffer is zero exactly when `zeroed(c)`.
template <class Pred>
void ExpectInterleavedChannels(const std::vector<short>& buf, unsigned channels, Pred zeroed)
{
    for (std::size_t i = 0; i < buf.size(); ++i) {
        EXPECT_EQ(buf[i], zeroed(static_cast<unsigned>(i % channels)) ? 0 : kKept) << "sample " << i;
    }
}

}  // namespace

TEST(ZeroSamples, InterleavedMaskSelectsChannels)
{
    // Mask bits above the channel count select nothing: 0xFF on four channels acts as 0xF, and
    // 0x10 acts as 0. With 40 channels, the last eight have no bit and are kept.
    const struct
    {
        unsigned channels;
        unsigned mask;
        unsigned expectZeroed;  // bit per channel below 32
    } cases[] = {
        {4, 0x5, 0x5},         {4, 0xF, 0xF}, {4, 0xFF, 0xF},        {4, 0x10, 0},
        {1, 0x2, 0},           {1, 0x3, 0x1}, {32, 0xFFFFFFFF, ~0u}, {32, 0x7FFFFFFF, 0x7FFFFFFF},
        {40, 0xFFFFFFFF, ~0u}, {3, 0, 0},
    };
    for (const auto& c : cases) {
        std::vector<short> buf(3 * c.channels, kKept);
        EXPECT_TRUE(dsp::ZeroInterleavedSamples(buf.data(), 16, false, 3, c.channels, c.mask));
        // The test for 32 comes first because shifting a 32-bit value by 32 or more is undefined.
        ExpectInterleavedChannels(buf, c.channels,
                                  [&](unsigned ch) { return ch < 32 && (c.expectZeroed >> ch & 1); });

        std::vector<short> planes(3 * c.channels, kKept);
        EXPECT_TRUE(dsp::ZeroPlanarSamples(planes.data(), 16, false, 3, c.channels, c.mask));
        for (std::size_t i = 0; i < planes.size(); ++i) {
            // Each plane holds three samples, so sample 7 belongs to channel 2.
            const unsigned ch = static_cast<unsigned>(i / 3);
            EXPECT_EQ(planes[i], ch < 32 && (c.expectZeroed >> ch & 1) ? 0 : kKept)
                << c.channels << " channels, mask " << c.mask << ", sample " << i;
        }
    }
}

TEST(ZeroSamples, PlanarMaskSelectsWholePlanes)
{
    std::vector<short> planes(15, kKept);
    // Bit 1 selects the middle of three planes of five samples, indexes 5 to 9.
    dsp::ZeroPlanarSamples(planes.data(), 5, 3, 0x2);
    EXPECT_EQ(planes, (std::vector<short>{5, 5, 5, 5, 5, 0, 0, 0, 0, 0, 5, 5, 5, 5, 5}));
}

TEST(ZeroSamples, EightBitSamplesBecomeSilenceNotFullScale)
{
    // Unsigned 8-bit audio has its midpoint at 128, so silence is 128 and not 0. The fill of 7
    // differs from both.
    std::vector<unsigned char> a(6, 7), b(6, 7), c(6, 7), d(6, 7);
    EXPECT_TRUE(dsp::ZeroInterleavedSamples(a.data(), 8, false, 3, 2, 0x1));
    EXPECT_TRUE(dsp::ZeroPlanarSamples(b.data(), 8, false, 3, 2, 0x3));
    // Five frames from frame 1 of a three-frame buffer are cut to frames 1 and 2, which are
    // samples 2 to 5.
    EXPECT_TRUE(dsp::ZeroInterleavedSamplesWithOffset(c.data(), 8, false, 1, 5, 3, 2));
    // From frame 2 only one frame is left in each plane: indexes 2 and 5.
    EXPECT_TRUE(dsp::ZeroPlanarSamplesWithOffset(d.data(), 8, false, 2, 5, 3, 2));
    EXPECT_EQ(a, (std::vector<unsigned char>{128, 7, 128, 7, 128, 7}));
    EXPECT_EQ(b, std::vector<unsigned char>(6, 128));
    EXPECT_EQ(c, (std::vector<unsigned char>{7, 7, 128, 128, 128, 128}));
    EXPECT_EQ(d, (std::vector<unsigned char>{7, 7, 128, 7, 7, 128}));
}

TEST(ZeroSamples, EmptyRequestsAndUnsupportedPairs)
{
    std::vector<short> buf(8, kKept);
    EXPECT_TRUE(dsp::ZeroInterleavedSamples(buf.data(), 16, false, 0, 2, 0x3));
    EXPECT_TRUE(dsp::ZeroInterleavedSamples(buf.data(), 16, false, 4, 0, 0x3));
    EXPECT_TRUE(dsp::ZeroPlanarSamples(buf.data(), 16, false, 4, 2, 0));
    // A range that starts at the length, or past it as in the next call, is empty and still
    // succeeds.
    EXPECT_TRUE(dsp::ZeroInterleavedSamplesWithOffset(buf.data(), 16, false, 4, 4, 4, 2));
    EXPECT_TRUE(dsp::ZeroPlanarSamplesWithOffset(buf.data(), 16, false, 5, 4, 4, 2));
    EXPECT_TRUE(dsp::ZeroPlanarSamplesWithOffset(buf.data(), 16, false, 0, 4, 4, 0));
    for (const Format bad : kBadFormats) {
        // The requests themselves are valid here, so the false result comes from the format alone.
        EXPECT_FALSE(dsp::ZeroInterleavedSamples(buf.data(), bad.bits, bad.isFloat, 4, 2, 0x3));
        EXPECT_FALSE(dsp::ZeroPlanarSamples(buf.data(), bad.bits, bad.isFloat, 4, 2, 0x3));
        EXPECT_FALSE(dsp::ZeroInterleavedSamplesWithOffset(buf.data(), bad.bits, bad.isFloat, 0, 4, 4, 2));
        EXPECT_FALSE(dsp::ZeroPlanarSamplesWithOffset(buf.data(), bad.bits, bad.isFloat, 0, 4, 4, 2));
    }
    // All calls above share this buffer, so one comparison shows that none of them wrote to it.
    EXPECT_EQ(buf, std::vector<short>(8, kKept));
}

TEST(ZeroSamples, FrameRangesAreCutAtTheLength)
{
    std::vector<short> interleaved(20, kKept);
    // Frames 8 to 12 of 10 are cut to 8 and 9, which in stereo are samples 16 to 19.
    dsp::ZeroInterleavedSamplesWithOffset(interleaved.data(), 8, 5, 10, 2);
    for (std::size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(interleaved[i], i >= 16 ? 0 : kKept) << i;
    }

    std::vector<short> planar(16, kKept);
    // The cut applies in each plane: a range running past frame 7 must not spill into the start of
    // the next plane.
    dsp::ZeroPlanarSamplesWithOffset(planar.data(), 6, 5, 8, 2);
    EXPECT_EQ(planar, (std::vector<short>{5, 5, 5, 5, 5, 5, 0, 0, 5, 5, 5, 5, 5, 5, 0, 0}));

    // One element more than the two planes of eight need, to catch a write past the end when 100
    // frames are asked for.
    std::vector<short> whole(17, kKept);
    dsp::ZeroPlanarSamplesWithOffset(whole.data(), 0, 100, 8, 2);
    EXPECT_EQ(std::vector<short>(whole.begin(), whole.begin() + 16), std::vector<short>(16, 0));
    EXPECT_EQ(whole[16], kKept);

    // sample sizes of 3 and 8 bytes
    std::vector<unsigned char> s24(3 * 4, 0xEE);
    // Offsets count frames, not bytes: frames 1 and 2 of three bytes each are bytes 3 to 8.
    EXPECT_TRUE(dsp::ZeroInterleavedSamplesWithOffset(s24.data(), 24, false, 1, 2, 4, 1));
    EXPECT_EQ(s24, (std::vector<unsigned char>{0xEE, 0xEE, 0xEE, 0, 0, 0, 0, 0, 0, 0xEE, 0xEE, 0xEE}));
    std::vector<double> f64(4, 1.5);
    EXPECT_TRUE(dsp::ZeroPlanarSamplesWithOffset(f64.data(), 64, true, 1, 1, 2, 2));
    EXPECT_EQ(f64, (std::vector<double>{1.5, 0.0, 1.5, 0.0}));
}
