/*
 * Checks weighted adding, masked adding and crossfading of interleaved audio into floating-point
 * destinations. Adding computes destination * first gain + source * second gain, with integers
 * scaled to a full range of about -1 to 1. A crossfade weights the destination by w and the source
 * by 1 - w, lowers w per frame and returns the weight for the next block. Each function has forms
 * with the source and destination formats fixed by type or given at run time, and the tests expect
 * the same results and refusals from them.
 */
#include "dsp/mix/mix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <exception>
#include <vector>

using dsp::Sample24;

TEST(Mix, WeightedAddOfEverySourceType)
{
    // One sample of each source type against a double destination holding 0.5, gains 2 and 0.5.
    const unsigned char u[] = {0, 128, 255};
    // Each integer type is divided by its negative full scale, so the minimum gives exactly -1 and
    // the maximum stays just below 1, as in 32767 / 32768. These divisors are powers of two, which
    // allows exact comparison in double.
    const short s[] = {-32768, 16384, 32767};
    const Sample24 t[] = {Sample24::FromInt(-8388608), Sample24::FromInt(8388607), Sample24::FromInt(1)};
    const int i[] = {-2147483647 - 1, 1 << 30, 2147483647};
    const float f[] = {-1.0f, 0.25f, 3.0f};
    const double d[] = {-1.0, 0.1, 7.0};
    const struct
    {
        const void* src;
        unsigned bits;
        bool isFloat;
        double values[3];
    } cases[] = {
        {u, 8, false, {-1.0, 0.0, 0.9921875}},
        {s, 16, false, {-1.0, 0.5, 0.999969482421875}},
        {t, 24, false, {-1.0, 8388607 * 0x1p-23, 0x1p-23}},
        {i, 32, false, {-1.0, 0.5, 2147483647 * 0x1p-31}},
        {f, 32, true, {-1.0, 0.25, 3.0}},
        {d, 64, true, {-1.0, 0.1, 7.0}},
    };
    for (const auto& c : cases) {
        double dst[3] = {0.5, 0.5, 0.5};
        ASSERT_TRUE(
            dsp::ConvertAddInterleavedChannels(dst, 64, true, c.src, c.bits, c.isFloat, 3, 1, 2.0, 0.5));
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(dst[k], 0.5 * 2.0 + c.values[k] * 0.5) << c.bits << " " << k;
    }
}

TEST(Mix, FloatDestinationComputesInDoubleAndRoundsOnce)
{
    // int 2^24 + 1 times 3 into 0.0: the exact (3 * 2^24 + 3) * 2^-31 rounds to (3 * 2^24 + 4) * 2^-31;
    // rounding the source to float first would give 3 * 2^24 * 2^-31.
    float dst[] = {0.0f};
    // 2^24 + 1 is the first positive integer a float cannot hold. Near 3 * 2^24 floats are 4
    // apart, so the exact product, 3 above that value, rounds up to 4.
    const int src[] = {(1 << 24) + 1};
    dsp::ConvertAddInterleavedChannels(dst, src, 1, 1, 1.0, 3.0);
    EXPECT_EQ(dst[0], static_cast<float>((3.0 * 16777216 + 4) * 0x1p-31));
    EXPECT_NE(dst[0], static_cast<float>(3.0 * 16777216 * 0x1p-31));

    // A double source is rounded to float first: 1 + 2^-24 becomes 1.0, times 3 is 3.0.
    float dst2[] = {0.0f};
    // The value lies halfway between two floats and rounds to the even one, 1.0. Without this
    // early rounding, three times the value would end at the next float above 3.0.
    const double src2[] = {1.0 + 0x1p-24};
    dsp::ConvertAddInterleavedChannels(dst2, src2, 1, 1, 0.0, 3.0);
    EXPECT_EQ(dst2[0], 3.0f);

    // The existing sample is weighted in double too.
    float dst3[] = {0.1f, 0.2f};
    const short src3[] = {1000, -1000};
    dsp::ConvertAddInterleavedChannels(dst3, src3, 1, 2, 1.0, 0.707);
    EXPECT_EQ(dst3[0], static_cast<float>(static_cast<double>(0.1f) * 1.0 + 1000 * 0x1p-15 * 0.707));
    EXPECT_EQ(dst3[1], static_cast<float>(static_cast<double>(0.2f) * 1.0 + -1000 * 0x1p-15 * 0.707));
}

TEST(Mix, EmptyCallsWriteNothingButSucceed)
{
    double dst[] = {0.5};
    const short src[] = {100};
    // The destination gain is 0, so a single processed sample would replace the 0.5. Crossfades
    // without samples must also hand back the weight unstepped.
    EXPECT_TRUE(dsp::ConvertAddInterleavedChannels(dst, 64, true, src, 16, false, 0, 1, 0.0, 1.0));
    EXPECT_TRUE(dsp::ConvertAddInterleavedChannels(dst, 64, true, src, 16, false, 1, 0, 0.0, 1.0));
    EXPECT_TRUE(dsp::ConvertAddInterleavedChannelsByMask(dst, 64, true, src, 16, false, 1, 1, 0, 0.0, 1.0));
    EXPECT_EQ(dsp::XFadeInterleavedChannels(dst, 64, true, src, 16, false, 0, 1, 0.75, 0.1), 0.75);
    EXPECT_EQ(dsp::XFadeInterleavedChannels(dst, 64, true, src, 16, false, 1, 0, 0.75, 0.1), 0.75);
    EXPECT_EQ(dst[0], 0.5);
}

TEST(Mix, MaskedAddTouchesSelectedChannelsOnly)
{
    // 4 channels, mask 5: the compact source holds channels 0 and 2.
    double dst[] = {1, 1, 1, 1, 2, 2, 2, 2};
    const float src[] = {0.5f, 0.25f, -0.5f, -0.25f};
    // The source advances by two samples per frame, the number of set mask bits, and the
    // destination by four. Thus 0.5 and 0.25 go to channels 0 and 2 of the first frame, and the
    // negative pair to the same channels of the second.
    dsp::ConvertAddInterleavedChannelsByMask(dst, src, 2, 4, 0x5, 1.0, 0.707);
    const double expected[] = {1 + 0.5 * 0.707, 1, 1 + 0.25 * 0.707, 1,
                               2 - 0.5 * 0.707, 2, 2 - 0.25 * 0.707, 2};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(dst[i], expected[i]) << i;

    double dst2[] = {1, 1, 1, 1};
    // Bits 1 and 3 are set. The destination gain of 0.5 also applies to selected channels alone:
    // the others stay at 1.0 instead of being halved.
    const short src2[] = {16384, -16384};
    ASSERT_TRUE(
        dsp::ConvertAddInterleavedChannelsByMask(dst2, 64, true, src2, 16, false, 1, 4, 0b1010, 0.5, 1.0));
    EXPECT_EQ(dst2[0], 1.0);
    EXPECT_EQ(dst2[1], 0.5 + 0.5);
    EXPECT_EQ(dst2[2], 1.0);
    EXPECT_EQ(dst2[3], 0.5 - 0.5);
}

TEST(Mix, MaskEdges)
{
    // These calls succeed without writing: more than 32 channels, no channels, or mask bits at or
    // above the channel count. With a destination gain of 0 and a silent source, a stray write
    // would turn a 1.0 into 0.
    const double src[64] = {};
    const struct
    {
        unsigned ch;
        unsigned mask;
        bool writes;
    } nothing[] = {{33, ~0u, false}, {1, 0x2, false}, {8, 0x100, false}, {3, 0x8, false}, {0, 1, false}};
    for (const auto& c : nothing) {
        std::vector<double> dst(64, 1.0);
        EXPECT_TRUE(dsp::ConvertAddInterleavedChannelsByMask(dst.data(), 64, true, src, 64, true, 1, c.ch,
                                                             c.mask, 0.0, 1.0));
        for (double v : dst)
            EXPECT_EQ(v, 1.0) << c.ch << " " << c.mask;
    }
    // One channel with bit 0 updates every frame.
    double one[] = {1, 1, 1};
    const double oneSrc[] = {0.5, 0.25, 0.125};
    dsp::ConvertAddInterleavedChannelsByMask(one, oneSrc, 3, 1, 0x1, 0.0, 1.0);
    EXPECT_EQ(one[0], 0.5);
    EXPECT_EQ(one[2], 0.125);
    // 31 channels ignore bit 31: all 31 lower bits make it the plain form over a full source.
    std::vector<double> a(31, 1.0), b(31, 1.0), full(31);
    for (int i = 0; i < 31; ++i)
        full[i] = i * 0.01;
    dsp::ConvertAddInterleavedChannelsByMask(a.data(), full.data(), 1, 31, ~0u, 0.5, 2.0);
    dsp::ConvertAddInterleavedChannels(b.data(), full.data(), 1, 31, 0.5, 2.0);
    EXPECT_EQ(a, b);
    // 32 channels and every bit: the plain form.
    std::vector<float> c(64, 1.0f), d(64, 1.0f);
    // The values run from -16000 to 15500 and so fit a short.
    std::vector<short> s(64);
    for (int i = 0; i < 64; ++i)
        s[i] = static_cast<short>(i * 500 - 16000);
    dsp::ConvertAddInterleavedChannelsByMask(c.data(), s.data(), 2, 32, ~0u, 0.5, 1.0);
    dsp::ConvertAddInterleavedChannels(d.data(), s.data(), 2, 32, 0.5, 1.0);
    EXPECT_EQ(c, d);
    // 32 channels with bit 31 only.
    std::vector<double> e(32, 1.0);
    // The compact source holds one sample for the whole frame, although it belongs to the last
    // channel: 1.0 + 0.5 = 1.5 there.
    const double e31[] = {0.5};
    dsp::ConvertAddInterleavedChannelsByMask(e.data(), e31, 1, 32, 0x80000000u, 1.0, 1.0);
    for (int i = 0; i < 31; ++i)
        EXPECT_EQ(e[i], 1.0);
    EXPECT_EQ(e[31], 1.5);
}

TEST(Mix, CrossfadeRampsAndReturnsTheWeight)
{
    // With ones in the destination and a silent source, each result is the weight of its frame.
    // The return value is the weight a fifth frame would have, 1 - 4 * 0.25 = 0.
    double dst[] = {1, 1, 1, 1};
    const double src[] = {0, 0, 0, 0};
    EXPECT_EQ(dsp::XFadeInterleavedChannels(dst, src, 4, 1, 1.0, 0.25), 0.0);
    const double expected[] = {1.0, 0.75, 0.5, 0.25};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(dst[i], expected[i]);
    // Continuing with the result copies the source.
    const short s[] = {16384, -8192, 0, 32767};
    // The nines must vanish completely at weight 0. The returned weight stays 0 and does not run
    // on to -0.5 after two frames.
    float f[] = {9, 9, 9, 9};
    EXPECT_EQ(dsp::XFadeInterleavedChannels(f, s, 2, 2, 0.0, 0.25), 0.0);
    EXPECT_EQ(f[0], 0.5f);
    EXPECT_EQ(f[1], -0.25f);
    EXPECT_EQ(f[3], 32767 * 0x1p-15f);

    double two[] = {1, 1};
    // Both frames still blend, at weights 0.5 and 0.2, so the next weight is returned unclamped,
    // about -0.1. A following call with a negative weight copies the source.
    EXPECT_EQ(dsp::XFadeInterleavedChannels(two, src, 2, 1, 0.5, 0.3), 0.5 - 0.3 * 2.0);
    EXPECT_EQ(two[0], 0.5);
    EXPECT_EQ(two[1], 0.5 - 0.3);

    // The fade ends inside the block.
    double mid[] = {1, 1, 1, 1};
    const double ones[] = {0.125, 0.125, 0.125, 0.125};
    // The third frame reaches weight 0, so it and the fourth are plain copies, and the result is
    // exactly 0 instead of 0.5 - 4 * 0.25 = -0.5.
    EXPECT_EQ(dsp::XFadeInterleavedChannels(mid, ones, 4, 1, 0.5, 0.25), 0.0);
    EXPECT_EQ(mid[0], 1 * 0.5 + 0.125 * 0.5);
    EXPECT_EQ(mid[1], 1 * 0.25 + 0.125 * 0.75);
    EXPECT_EQ(mid[2], 0.125);
    EXPECT_EQ(mid[3], 0.125);
    double exact[] = {1, 1};
    EXPECT_EQ(dsp::XFadeInterleavedChannels(exact, ones, 2, 1, 0.5, 0.25), 0.0);
    EXPECT_EQ(exact[1], 1 * 0.25 + 0.125 * 0.75);

    // Step 0 blends every frame alike; a negative step grows the weight; weight above 1 is not clamped.
    double flat[] = {1, 1, 1};
    EXPECT_EQ(dsp::XFadeInterleavedChannels(flat, ones, 3, 1, 0.6, 0.0), 0.6);
    EXPECT_EQ(flat[2], 1 * 0.6 + 0.125 * (1 - 0.6));
    double grow[] = {1, 1};
    // The weights are 1.5 and 2.0, so the source weights become -0.5 and -1.0; the next weight is
    // 1.5 + 2 * 0.5 = 2.5.
    EXPECT_EQ(dsp::XFadeInterleavedChannels(grow, ones, 2, 1, 1.5, -0.5), 2.5);
    EXPECT_EQ(grow[0], 1.5 + 0.125 * -0.5);
    EXPECT_EQ(grow[1], 2.0 + 0.125 * -1.0);
}

TEST(Mix, CrossfadeWeightComesFromTheFrameCount)
{
    // w = weight - step * k, never stepped down from the previous frame.
    std::vector<double> dst(10, 1.0), src(10, 0.0);
    // Repeated subtraction of 0.07 would collect rounding errors that the exact comparisons below
    // would catch. The weight stays positive, ending near 0.2, so no frame switches to copying.
    const double result = dsp::XFadeInterleavedChannels(dst.data(), src.data(), 10, 1, 0.9, 0.07);
    for (int k = 0; k < 10; ++k)
        EXPECT_EQ(dst[k], 1.0 * (0.9 - 0.07 * k) + 0.0 * (1.0 - (0.9 - 0.07 * k))) << k;
    EXPECT_EQ(result, 0.9 - 0.07 * 10.0);
}

TEST(Mix, CrossfadeCopyUsesTheElementConversion)
{
    // The first value is halfway between two floats and rounds to 1.0; the second exceeds the
    // float range and becomes infinity. The starting weight of -1.0 makes both frames pure copies.
    const double big[] = {1.0 + 0x1p-24, 1e40};
    float f[] = {0, 0};
    dsp::XFadeInterleavedChannels(f, big, 2, 1, -1.0, 0.1);
    EXPECT_EQ(f[0], 1.0f);
    EXPECT_TRUE(std::isinf(f[1]));
    // 2147483647 / 2^31 is just below 1 and rounds up to 1.0 as a float.
    const int i[] = {2147483647};
    float g[] = {0};
    dsp::XFadeInterleavedChannels(g, i, 1, 1, 0.0, 0.1);
    EXPECT_EQ(g[0], 1.0f);
}

TEST(Mix, IntegerDestinationsAreRefused)
{
    short dst[] = {7, 7};
    const short src[] = {1, 1};
    // The buffer holds only two shorts, so refusal has to come before any access in the claimed
    // format. The adding functions report it by returning false, whereas the crossfade returns a
    // weight and throws instead, even for zero frames.
    for (unsigned bits : {8u, 16u, 24u, 32u}) {
        EXPECT_FALSE(dsp::ConvertAddInterleavedChannels(dst, bits, false, src, 16, false, 2, 1, 1.0, 1.0));
        EXPECT_FALSE(
            dsp::ConvertAddInterleavedChannelsByMask(dst, bits, false, src, 16, false, 2, 1, 1, 1.0, 1.0));
        // The cast to void pointer selects the form with a run-time destination format and a typed
        // source, so this path is checked too.
        EXPECT_FALSE(
            dsp::ConvertAddInterleavedChannels(static_cast<void*>(dst), bits, false, src, 2, 1, 1.0, 1.0));
        EXPECT_FALSE(dsp::ConvertAddInterleavedChannelsByMask(static_cast<void*>(dst), bits, false, src, 2, 1,
                                                              1, 1.0, 1.0));
        EXPECT_THROW(dsp::XFadeInterleavedChannels(dst, bits, false, src, 16, false, 0, 1, 1.0, 1.0),
                     std::exception);
        EXPECT_THROW(dsp::XFadeInterleavedChannels(static_cast<void*>(dst), bits, false, src, 0, 1, 1.0, 1.0),
                     std::exception);
    }
    // These pairs of width and float flag match no sample type: 16-bit and 24-bit float, 64-bit
    // and 12-bit integer.
    for (auto [bits, isFloat] : {std::pair{16u, true}, {24u, true}, {64u, false}, {12u, false}}) {
        EXPECT_FALSE(dsp::ConvertAddInterleavedChannels(dst, bits, isFloat, src, 16, false, 2, 1, 1.0, 1.0));
        EXPECT_THROW(dsp::XFadeInterleavedChannels(dst, bits, isFloat, src, 16, false, 2, 1, 1.0, 1.0),
                     std::exception);
    }
    EXPECT_EQ(dst[0], 7);
    EXPECT_EQ(dst[1], 7);
}

TEST(Mix, UnsupportedSourcesAreRefused)
{
    float dst[] = {7, 7};
    const short src[] = {1, 1};
    EXPECT_FALSE(dsp::ConvertAddInterleavedChannels(dst, 32, true, src, 16, true, 2, 1, 1.0, 1.0));
    EXPECT_FALSE(dsp::ConvertAddInterleavedChannels(dst, src, 12, false, 2, 1, 1.0, 1.0));
    EXPECT_FALSE(dsp::ConvertAddInterleavedChannelsByMask(dst, src, 64, false, 2, 1, 1, 1.0, 1.0));
    // Zero frames and zero channels do not excuse an unsupported format: it is checked before the
    // empty block is accepted.
    EXPECT_THROW(dsp::XFadeInterleavedChannels(dst, src, 8, true, 0, 0, 1.0, 1.0), std::exception);
    EXPECT_THROW(dsp::XFadeInterleavedChannels(dst, 32, true, src, 24, true, 2, 1, 1.0, 1.0), std::exception);
    EXPECT_EQ(dst[0], 7.0f);
    EXPECT_EQ(dst[1], 7.0f);
}

TEST(Mix, AllLevelsAgree)
{
    // The samples cover both signs, a tiny value, the maximum and -1. The weights 0.9 and 0.4 keep
    // both frames blending, so the full formula is compared and not just the copy.
    const Sample24 src[] = {Sample24::FromInt(-4000000), Sample24::FromInt(123), Sample24::FromInt(8388607),
                            Sample24::FromInt(-1)};
    float a[] = {0.1f, 0.2f, 0.3f, 0.4f};
    float b[4], c[4], d[4];
    // The crossfade works in place, so each form needs its own copy of the starting values.
    std::memcpy(b, a, sizeof a);
    std::memcpy(c, a, sizeof a);
    std::memcpy(d, a, sizeof a);
    dsp::XFadeInterleavedChannels(a, src, 2, 2, 0.9, 0.5);
    EXPECT_EQ(dsp::XFadeInterleavedChannels(b, src, 24, false, 2, 2, 0.9, 0.5), 0.9 - 0.5 * 2);
    EXPECT_EQ(dsp::XFadeInterleavedChannels(static_cast<void*>(c), 32, true, src, 2, 2, 0.9, 0.5),
              0.9 - 0.5 * 2);
    EXPECT_EQ(dsp::XFadeInterleavedChannels(d, 32, true, src, 24, false, 2, 2, 0.9, 0.5), 0.9 - 0.5 * 2);
    // Comparing bytes is stricter than comparing values: the forms must round identically and even
    // agree on the sign of a zero.
    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
    EXPECT_EQ(std::memcmp(a, c, sizeof a), 0);
    EXPECT_EQ(std::memcmp(a, d, sizeof a), 0);
}
