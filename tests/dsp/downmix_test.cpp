/*
 * Folds several channels into one in two ways: MixConvertSamples reads interleaved frames and
 * gives their mean, while ConvertMixScatteredChannels reads one array per channel and gives their
 * plain sum. Expected values are mostly compared exactly, so the order of rounding, adding and
 * scaling is part of what the tests hold fixed. Overloads range from typed pointers to void
 * pointers described by a bit count and a float flag, and those that return bool give false for an
 * unsupported format. Frame counts come before channel counts in the arguments.
 */
#include "dsp/mix/downmix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

using dsp::Sample24;

TEST(Downmix, MeanOfInterleavedChannels)
{
    const short s[] = {16384, -16384, 32767, 32767};
    double d[2];
    ASSERT_TRUE(dsp::MixConvertSamples(d, 64, true, s, 16, false, 2, 2));
    EXPECT_EQ(d[0], 0.0);
    EXPECT_EQ(d[1], 32767 * 0x1p-15);

    // Unsigned bytes are centred on 128 before summing, so the three inputs count as 0, 0 and 127.
    // The scale 2^-7 and the division by 3 form one factor, giving 127 / 384, about 0.33073.
    const unsigned char u[] = {128, 128, 255};
    double m[1];
    dsp::MixConvertSamples(m, u, 1, 3);
    EXPECT_EQ(m[0], 127.0 * (0x1p-7 / 3.0));
    EXPECT_NEAR(m[0], 0.33073, 1e-5);

    // The samples stand for -1.0 and 0.5, so their mean is -0.5 / 2 = -0.25.
    const Sample24 t[] = {Sample24::FromInt(-8388608), Sample24::FromInt(4194304)};
    float tf[1];
    dsp::MixConvertSamples(tf, t, 1, 2);
    EXPECT_EQ(tf[0], -0.25f);
}

TEST(Downmix, MeanMultipliesTheSumByOneFactor)
{
    // 0.3 + 0.3 + 0.3 times the double nearest 1/3 is one unit in the last place below 0.3;
    // dividing the sum by 3 would give 0.3 itself.
    const double d[] = {0.3, 0.3, 0.3};
    double out[1];
    dsp::MixConvertSamples(out, d, 1, 3);
    EXPECT_EQ(out[0], std::nextafter(0.3, 0.0));
    EXPECT_NE(out[0], (0.3 + 0.3 + 0.3) / 3.0);

    // Float: the factor is the float nearest 1/3, and three ones give exactly 1.0.
    const float f[] = {1.0f, 1.0f, 1.0f};
    float fo[1];
    dsp::MixConvertSamples(fo, f, 1, 3);
    EXPECT_EQ(fo[0], 1.0f);

    // A float destination sums in float: int rounds to float before the sum.
    const int i[] = {16777217, 16777217};
    float io[1];
    dsp::MixConvertSamples(io, i, 1, 2);
    EXPECT_EQ(io[0], (16777216.0f + 16777216.0f) * (0x1p-31f / 2.0f));
    // A double source into float is rounded to float first.
    const double dd[] = {1.0 + 0x1p-30, 1.0 + 0x1p-30};
    float ddo[1];
    dsp::MixConvertSamples(ddo, dd, 1, 2);
    EXPECT_EQ(ddo[0], 1.0f);
}

TEST(Downmix, OneChannelConvertsAndNoneWritesNothing)
{
    const short s[] = {16384, -32768};
    float f[2] = {9, 9};
    dsp::MixConvertSamples(f, s, 2, 1);
    EXPECT_EQ(f[0], 0.5f);
    EXPECT_EQ(f[1], -1.0f);
    // With one channel and equal types the bytes must survive unchanged, hence memcmp rather than
    // a tolerance.
    const double d[] = {0.1, 1e300};
    double o[2];
    dsp::MixConvertSamples(o, d, 2, 1);
    EXPECT_EQ(std::memcmp(o, d, sizeof d), 0);
    double keep[1] = {9};
    // Zero channels and zero frames both count as success, and the 9 in the destination shows that
    // nothing was written.
    EXPECT_TRUE(dsp::MixConvertSamples(keep, 64, true, d, 64, true, 1, 0));
    EXPECT_TRUE(dsp::MixConvertSamples(keep, 64, true, d, 64, true, 0, 2));
    EXPECT_EQ(keep[0], 9.0);
}

TEST(Downmix, ScatteredSumAddsFromTheLastChannelDown)
{
    // 2^-24 + 1.0 rounds to 1.0, adding 2^-24 again leaves 1.0; ascending order would give 1 + 2^-23.
    const float c0[] = {0x1p-24f};
    const float c1[] = {0x1p-24f};
    const float c2[] = {1.0f};
    const float* srcs[] = {c0, c1, c2};
    float out[1];
    dsp::ConvertMixScatteredChannels(out, srcs, 1, 3);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_NE(out[0], 1.0f + 0x1p-23f);

    // The scattered form neither divides by the channel count nor clamps: two samples of 32767
    // give about 1.99994.
    const short s0[] = {32767, 100};
    const short s1[] = {32767, -100};
    const void* ss[] = {s0, s1};
    double sd[2];
    ASSERT_TRUE(dsp::ConvertMixScatteredChannels(sd, 64, true, ss, 16, false, 2, 2));
    EXPECT_EQ(sd[0], 2 * 32767 * 0x1p-15);
    EXPECT_EQ(sd[1], 0.0);

    const float h0[] = {0.75f};
    const float h1[] = {0.75f};
    const float* hs[] = {h0, h1};
    float h[1];
    EXPECT_TRUE(dsp::ConvertMixScatteredChannels(static_cast<void*>(h), 32, true, hs, 1, 2));
    EXPECT_EQ(h[0], 1.5f);
}

TEST(Downmix, ScatteredEdgesReadNoPointer)
{
    double out[1] = {9};
    const void** none = nullptr;
    // The channel array itself is null here, so the early return for no frames or no channels must
    // come before it is read.
    EXPECT_TRUE(dsp::ConvertMixScatteredChannels(out, 64, true, none, 16, false, 0, 3));
    EXPECT_TRUE(dsp::ConvertMixScatteredChannels(out, 64, true, none, 16, false, 4, 0));
    EXPECT_EQ(out[0], 9.0);
    // One channel converts channel 0 only.
    const unsigned char u0[] = {0, 255};
    const unsigned char* us[] = {u0, nullptr};
    double o[2];
    dsp::ConvertMixScatteredChannels(o, us, 2, 1);
    EXPECT_EQ(o[0], -1.0);
    EXPECT_EQ(o[1], 0.9921875);
}

TEST(Downmix, RefusesUnsupportedTypes)
{
    short dst[2] = {7, 7};
    const short src[] = {1, 1};
    const short* srcs[] = {src};
    const void* vsrcs[] = {src};
    // Integer destinations are refused at each of these widths, whichever of the two pointers is
    // untyped. The 7s placed in the buffer beforehand would reveal a write made before the
    // refusal.
    for (unsigned bits : {8u, 16u, 24u, 32u}) {
        EXPECT_FALSE(dsp::MixConvertSamples(dst, bits, false, src, 16, false, 2, 1));
        EXPECT_FALSE(dsp::MixConvertSamples(static_cast<void*>(dst), bits, false, src, 2, 1));
        EXPECT_FALSE(dsp::ConvertMixScatteredChannels(dst, bits, false, vsrcs, 16, false, 2, 1));
        EXPECT_FALSE(dsp::ConvertMixScatteredChannels(static_cast<void*>(dst), bits, false, srcs, 2, 1));
    }
    EXPECT_EQ(dst[0], 7);
    float f[2] = {7, 7};
    EXPECT_FALSE(dsp::MixConvertSamples(f, 32, true, src, 16, true, 2, 1));
    EXPECT_FALSE(dsp::MixConvertSamples(f, src, 2, 1, 12, false));
    EXPECT_FALSE(dsp::ConvertMixScatteredChannels(f, vsrcs, 2, 1, 64, false));
    EXPECT_EQ(f[0], 7.0f);
}

TEST(Downmix, AllLevelsAgree)
{
    // Six frames of five channels. From index 18 the product exceeds the int range and converts to
    // a negative value, so both signs are mixed.
    std::vector<int> src(6 * 5);
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = static_cast<int>(i * 123456789u);
    std::vector<float> a(6), b(6), c(6), d(6);
    dsp::MixConvertSamples(a.data(), src.data(), 6, 5);
    dsp::MixConvertSamples(b.data(), src.data(), 6, 5, 32, false);
    dsp::MixConvertSamples(static_cast<void*>(c.data()), 32, true, src.data(), 6, 5);
    dsp::MixConvertSamples(d.data(), 32, true, src.data(), 32, false, 6, 5);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    EXPECT_EQ(a, d);
}
