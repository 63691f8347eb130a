/*
 * Scales sample buffers in place, by a constant gain or by a linear or logarithmic fade, over all
 * channels or over those chosen by a bit mask. Integer results saturate and truncate toward zero,
 * and bytes are scaled around their silence value of 128. A fade gives one gain to a whole frame,
 * starts exactly at the start gain and stops one step short of the end gain. Many expectations are
 * exact, so they depend on whether products are formed in float or double and on how the fade
 * accumulates its gain.
 */
#include "dsp/mix/gain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using dsp::Sample24;

TEST(Gain, ConstantGainSaturatesIntegers)
{
    // Doubling 30000 gives 60000, which is clamped to 32767 instead of wrapping to a negative
    // value.
    short s[] = {1000, -1000, 30000, -32768};
    dsp::ApplyGain(s, 4, 1, 2.0);
    EXPECT_EQ(s[0], 2000);
    EXPECT_EQ(s[1], -2000);
    EXPECT_EQ(s[2], 32767);
    EXPECT_EQ(s[3], -32768);
    // Negating -32768 gives 32768, which does not fit a short, so even a gain of -1.0 needs the
    // clamp.
    short m[] = {-32768, 5};
    dsp::ApplyGain(m, 1, 2, -1.0);
    EXPECT_EQ(m[0], 32767);
    EXPECT_EQ(m[1], -5);

    int i[] = {1 << 30, -(1 << 30), 3};
    dsp::ApplyGain(i, 3, 1, 3.0);
    EXPECT_EQ(i[0], 2147483647);
    EXPECT_EQ(i[1], -2147483647 - 1);
    EXPECT_EQ(i[2], 9);

    Sample24 t[] = {Sample24::FromInt(4000000), Sample24::FromInt(-4000000), Sample24::FromInt(-7)};
    dsp::ApplyGain(t, 3, 1, 2.5);
    EXPECT_EQ(t[0].ToInt(), 8388607);
    EXPECT_EQ(t[1].ToInt(), -8388608);
    EXPECT_EQ(t[2].ToInt(), -17);  // -17.5 truncated toward zero
}

TEST(Gain, EightBitSilenceIs128)
{
    // Every distance from 128 shrinks below one, such as -128 * 0.005 = -0.64, and truncates to
    // zero, leaving silence.
    unsigned char u[] = {0, 129, 255, 10};
    dsp::ApplyGain(u, 4, 1, 0.005);
    for (unsigned char b : u)
        EXPECT_EQ(b, 128);
    // Only the distance from 128 is halved: 255 is 127 above, 63.5 truncates to 63, and 63 + 128 =
    // 191.
    unsigned char h[] = {0, 129, 192, 255};
    dsp::ApplyGain(h, 2, 2, 0.5);
    EXPECT_EQ(h[0], 64);
    EXPECT_EQ(h[1], 128);
    EXPECT_EQ(h[2], 160);
    EXPECT_EQ(h[3], 191);
    unsigned char sat[] = {255, 0};
    dsp::ApplyGain(sat, 2, 1, 2.0);
    EXPECT_EQ(sat[0], 255);
    EXPECT_EQ(sat[1], 0);
}

TEST(Gain, NegligibleGainWritesSilence)
{
    double d[] = {0.5, -0.25};
    // For double, 1e-18 counts as zero and gives exact silence, while 1e-16 below is still
    // multiplied through. The cutoff therefore lies between the two.
    dsp::ApplyGain(d, 2, 1, 1e-18);
    EXPECT_EQ(d[0], 0.0);
    EXPECT_EQ(d[1], 0.0);
    double e[] = {0.5, -0.25};
    dsp::ApplyGain(e, 2, 1, 1e-16);
    EXPECT_EQ(e[0], 0.5 * 1e-16);
    EXPECT_EQ(e[1], -0.25 * 1e-16);
    Sample24 t[] = {Sample24::FromInt(123456)};
    dsp::ApplyGain(t, 1, 1, -1e-7);
    EXPECT_EQ(t[0].ToInt(), 0);
}

TEST(Gain, PrecisionFollowsTheType)
{
    // 90 * 0.7 is 62.99999999999999 in double but rounds to 63.0 in single precision.
    short s[] = {90};
    dsp::ApplyGain(s, 1, 1, 0.7);
    EXPECT_EQ(s[0], 63);
    // Byte 218 is 90 above silence, so it meets the same rounding: 63 + 128 = 191 in single
    // precision, against 190 in double.
    unsigned char u[] = {218};
    dsp::ApplyGain(u, 1, 1, 0.7);
    EXPECT_EQ(u[0], 191);
    int i[] = {90};
    dsp::ApplyGain(i, 1, 1, 0.7);
    EXPECT_EQ(i[0], 62);
    Sample24 t[] = {Sample24::FromInt(90)};
    dsp::ApplyGain(t, 1, 1, 0.7);
    EXPECT_EQ(t[0].ToInt(), 62);
    // The linear ramp of short and unsigned char is double; their exponential ramp single.
    short lin[] = {90};
    // The first frame takes the start gain, so a one-frame fade multiplies by 0.7 and the end gain
    // does not affect the result. In double the product stays just under 63 and truncates to 62.
    dsp::ApplyLinGainFade(lin, 1, 1, 0.7, 0.9);
    EXPECT_EQ(lin[0], 62);
    unsigned char ulin[] = {218};
    dsp::ApplyLinGainFade(ulin, 1, 1, 0.7, 0.9);
    EXPECT_EQ(ulin[0], 190);
    short lg[] = {90};
    dsp::ApplyLogGainFade(lg, 1, 1, 0.7, 0.9);
    EXPECT_EQ(lg[0], 63);
    float f[] = {0.3f};
    dsp::ApplyGain(f, 1, 1, 0.1);
    // The gain is rounded to float before multiplying; a product formed in double could round
    // differently.
    EXPECT_EQ(f[0], 0.3f * 0.1f);
}

TEST(Gain, MaskSelectsChannels)
{
    const short frame[] = {100, 200, 300, 400, 500, 600};
    short a[6];
    std::memcpy(a, frame, sizeof a);
    // Mask bit n selects channel n, so 0x5 doubles the first and third sample of each
    // three-channel frame.
    dsp::ApplyGainInterleavedByMask(a, 2, 3, 0x5, 2.0);
    const short expected[] = {200, 200, 600, 800, 500, 1200};
    EXPECT_EQ(std::memcmp(a, expected, sizeof a), 0);

    short b[6];
    std::memcpy(b, frame, sizeof b);
    // A mask naming every channel must match the unmasked call byte for byte.
    dsp::ApplyGainInterleavedByMask(b, 2, 3, 0x7, 2.0);
    short c[6];
    std::memcpy(c, frame, sizeof c);
    dsp::ApplyGain(c, 2, 3, 2.0);
    EXPECT_EQ(std::memcmp(b, c, sizeof b), 0);

    short d[6];
    std::memcpy(d, frame, sizeof d);
    dsp::ApplyGainInterleavedByMask(d, 2, 3, 0, 2.0);
    dsp::ApplyGainInterleavedByMask(d, 2, 3, 0x8, 2.0);  // bit beyond the channels
    EXPECT_EQ(std::memcmp(d, frame, sizeof d), 0);

    // Zero gain writes 128 to the selected channel, while the unselected one keeps its bytes,
    // including the 0.
    unsigned char u[] = {0, 10, 20, 30};
    dsp::ApplyGainInterleavedByMask(u, 2, 2, 0x2, 0.0);
    EXPECT_EQ(u[0], 0);
    EXPECT_EQ(u[1], 128);
    EXPECT_EQ(u[2], 20);
    EXPECT_EQ(u[3], 128);
}

TEST(Gain, MaskAtAndBeyond32Channels)
{
    // A 32-bit mask cannot name channel 32, so that channel must stay at 1.0. Testing its bit with
    // a shift by 32 would be undefined, and on x86 such a shift wraps round to bit 0, wrongly
    // selecting the channel.
    std::vector<float> buf(2 * 33, 1.0f);
    dsp::ApplyGainInterleavedByMask(buf.data(), 2, 33, 0x80000001u, 0.5);
    for (int f = 0; f < 2; ++f)
        for (int c = 0; c < 33; ++c)
            EXPECT_EQ(buf[f * 33 + c], (c == 0 || c == 31) ? 0.5f : 1.0f) << c;
    std::vector<float> all(2 * 32, 1.0f);
    // The full mask for 32 channels has to be handled without computing 1u << 32, which is
    // undefined for a 32-bit value.
    dsp::ApplyGainInterleavedByMask(all.data(), 2, 32, ~0u, 0.0);
    for (float v : all)
        EXPECT_EQ(v, 0.0f);
}

TEST(Gain, LinearFadeStepsByAddition)
{
    double d[] = {1, 1, 1, 1, 1, 1, 1, 1};
    // The step is (1.0 - 0.0) / 4 = 0.25 per frame, not per sample, so both channels share each
    // gain and 1.0 itself is not reached.
    dsp::ApplyLinGainFade(d, 4, 2, 0.0, 1.0);
    const double expected[] = {0, 0, 0.25, 0.25, 0.5, 0.5, 0.75, 0.75};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(d[i], expected[i]);
    double flat[] = {0.5, 0.5};
    dsp::ApplyLinGainFade(flat, 2, 1, 1.0, 1.0);
    EXPECT_EQ(flat[0], 0.5);
    EXPECT_EQ(flat[1], 0.5);

    // Repeated addition, not start + i * step.
    std::vector<double> ramp(10, 1.0);
    dsp::ApplyLinGainFade(ramp.data(), 10, 1, 0.1, 0.8);
    // Adding the step repeatedly builds up rounding error, and the exact comparison requires the
    // library to build up the same error.
    double g = 0.1;
    const double step = (0.8 - 0.1) / 10.0;
    for (int i = 0; i < 10; ++i, g = g + step)
        EXPECT_EQ(ramp[i], g);

    // A ramp through zero is not switched to silence.
    unsigned char u[] = {255, 255, 255};
    dsp::ApplyLinGainFade(u, 3, 1, -1.0, 1.0);
    // The sample is 127 above silence. The gains -1 and -1/3 give -127 and -42 after truncation,
    // stored as 1 and 86.
    EXPECT_EQ(u[0], static_cast<unsigned char>(static_cast<int>(127 * -1.0) + 128));
    EXPECT_EQ(u[1], static_cast<unsigned char>(static_cast<int>(127 * (-1.0 + 2.0 / 3)) + 128));
}

TEST(Gain, MaskedLinearFade)
{
    float f[] = {1, 1, 1, 1, 1, 1};
    dsp::ApplyLinGainFadeInterleavedByMask(f, 3, 2, 0x2, 0.0, 0.3);
    const float step = static_cast<float>(0.3 / 3);
    EXPECT_EQ(f[0], 1.0f);
    EXPECT_EQ(f[1], 0.0f);
    EXPECT_EQ(f[2], 1.0f);
    EXPECT_EQ(f[3], step);
    // The running gain is kept in double and rounded to float only when it is applied; adding
    // float steps could give a different last bit.
    EXPECT_EQ(f[5], static_cast<float>(0.0 + 0.3 / 3 + 0.3 / 3));
    // Equal gains near zero silence the selected channels only.
    short s[] = {100, 100, 100, 100};
    dsp::ApplyLinGainFadeInterleavedByMask(s, 2, 2, 0x1, 0.0, 0.0);
    EXPECT_EQ(s[0], 0);
    EXPECT_EQ(s[1], 100);
    EXPECT_EQ(s[2], 0);
    // A full mask takes the whole-buffer ramp.
    short a[] = {100, 100, 100, 100};
    short b[] = {100, 100, 100, 100};
    dsp::ApplyLinGainFadeInterleavedByMask(a, 2, 2, 0x3, 0.5, 1.0);
    dsp::ApplyLinGainFade(b, 2, 2, 0.5, 1.0);
    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
}

TEST(Gain, LogarithmicFadeStepsInDecibels)
{
    double d[] = {1, 1, 1};
    dsp::ApplyLogGainFade(d, 3, 1, 0.001, 1.0);
    EXPECT_EQ(d[0], 0.001);
    EXPECT_NEAR(d[1], 0.01, 1e-15);
    EXPECT_NEAR(d[2], 0.1, 1e-15);
    // The ratio per frame is the cube root of 1000, about 10, so the gains are near 0.001, 0.01
    // and 0.1. The second and third frames multiply by it repeatedly, which the exact comparisons
    // rely on.
    const double r = std::exp(std::log(1.0 / 0.001) / 3.0);
    EXPECT_EQ(d[1], 0.001 * r);
    EXPECT_EQ(d[2], 0.001 * r * r);

    double keep[] = {0.5, 0.5};
    // A logarithmic fade needs both gains above zero, as the logarithm of their quotient has no
    // usable value otherwise. Such a call leaves the samples as they were instead of silencing
    // them.
    dsp::ApplyLogGainFade(keep, 2, 1, 1.0, 0.0);
    dsp::ApplyLogGainFade(keep, 2, 1, -1.0, 1.0);
    EXPECT_EQ(keep[0], 0.5);
    EXPECT_EQ(keep[1], 0.5);

    // short and unsigned char ramp too, in single precision.
    short s[] = {10000, 10000, 10000};
    dsp::ApplyLogGainFade(s, 3, 1, 0.001, 1.0);
    EXPECT_EQ(s[0], 10);
    // The gain itself advances in double; only the gain applied to the sample is rounded to float.
    EXPECT_EQ(s[1], static_cast<short>(10000.0f * static_cast<float>(0.001 * r)));
    EXPECT_EQ(s[2], static_cast<short>(10000.0f * static_cast<float>(0.001 * r * r)));
    unsigned char u[] = {228, 228, 228};
    dsp::ApplyLogGainFade(u, 3, 1, 0.1, 1.0);
    // Byte 228 is 100 above silence, and a tenth of that is 10, giving 138.
    EXPECT_EQ(u[0], 138);
    EXPECT_GT(u[1], 138);
    EXPECT_GT(u[2], u[1]);
    // Equal gains give the constant gain.
    short c[] = {1000, 2000};
    dsp::ApplyLogGainFade(c, 1, 2, 0.8, 0.8);
    EXPECT_EQ(c[0], 800);
    EXPECT_EQ(c[1], 1600);
}

TEST(Gain, MaskedLogarithmicFade)
{
    double d[] = {1, 1, 1, 1, 1, 1, 1, 1};
    // Bits 0 and 2 select two of the four channels. Two frames from 1.0 to 0.25 have a ratio of
    // 0.5, so the first frame is unchanged and the second is halved.
    dsp::ApplyLogGainFadeInterleavedByMask(d, 2, 4, 0b0101, 1.0, 0.25);
    const double expected[] = {1, 1, 1, 1, 0.5, 1, 0.5, 1};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(d[i], expected[i]) << i;

    double up[] = {1, 1, 1, 1};
    // The ratio is the fourth root of 2.0 / 0.5, which is the square root of 2, so the gain passes
    // through 1.0 at the third frame.
    dsp::ApplyLogGainFadeInterleavedByMask(up, 4, 1, 0x1, 0.5, 2.0);
    EXPECT_EQ(up[0], 0.5);
    EXPECT_NEAR(up[1], 0.70710678, 1e-8);
    EXPECT_NEAR(up[2], 1.0, 1e-15);
    EXPECT_NEAR(up[3], 1.41421356, 1e-8);

    short s[] = {30000, -30000, 7};
    // With equal gains this acts as a constant 1.5: 45000 and -45000 are clamped, and the third
    // channel lies outside the mask.
    dsp::ApplyLogGainFadeInterleavedByMask(s, 1, 3, 0x3, 1.5, 1.5);
    EXPECT_EQ(s[0], 32767);
    EXPECT_EQ(s[1], -32768);
    EXPECT_EQ(s[2], 7);

    unsigned char u[] = {255, 0, 192, 5};
    dsp::ApplyLogGainFadeInterleavedByMask(u, 1, 4, 0x7, 2.0, 2.0);
    EXPECT_EQ(u[0], 255);
    EXPECT_EQ(u[1], 0);
    unsigned char h[] = {192, 5};
    dsp::ApplyLogGainFadeInterleavedByMask(h, 1, 2, 0x1, 0.5, 0.5);
    EXPECT_EQ(h[0], 160);
    EXPECT_EQ(h[1], 5);

    float z[] = {1, 1};
    // A zero end gain and an empty mask both leave the buffer untouched.
    dsp::ApplyLogGainFadeInterleavedByMask(z, 1, 2, 0x1, 0.5, 0.0);
    dsp::ApplyLogGainFadeInterleavedByMask(z, 1, 2, 0x0, 0.5, 1.0);
    EXPECT_EQ(z[0], 1.0f);

    std::vector<float> all(3 * 32, 1.0f);
    // Three frames from 1.0 to 8.0 double the gain each time, giving 1, 2 and 4 on all 32
    // channels.
    dsp::ApplyLogGainFadeInterleavedByMask(all.data(), 3, 32, ~0u, 1.0, 8.0);
    for (int c = 0; c < 32; ++c) {
        EXPECT_EQ(all[c], 1.0f);
        EXPECT_NEAR(all[32 + c], 2.0f, 1e-6);
        EXPECT_NEAR(all[64 + c], 4.0f, 1e-6);
    }
}

TEST(Gain, TypeErasedEntriesPickTheType)
{
    // The width and the float flag are judged together: 24 bits is accepted as integer but not as
    // float, and 64 bits only as float.
    const struct
    {
        unsigned bits;
        bool isFloat;
        bool ok;
    } cases[] = {{8, false, true},   {16, false, true}, {24, false, true},  {32, false, true},
                 {32, true, true},   {64, true, true},  {12, false, false}, {24, true, false},
                 {64, false, false}, {16, true, false}, {0, false, false}};
    for (const auto& c : cases) {
        unsigned char buf[16];
        std::memset(buf, 0x40, sizeof buf);
        unsigned char before[16];
        std::memcpy(before, buf, sizeof buf);
        // All six calls work in turn on the same single sample, so their changes accumulate when
        // the format is accepted.
        const bool results[] = {
            dsp::ApplyGain(buf, c.bits, c.isFloat, 1, 1, 0.5),
            dsp::ApplyGainInterleavedByMask(buf, c.bits, c.isFloat, 1, 1, 1, 0.5),
            dsp::ApplyLinGainFade(buf, c.bits, c.isFloat, 1, 1, 0.5, 0.25),
            dsp::ApplyLinGainFadeInterleavedByMask(buf, c.bits, c.isFloat, 1, 1, 1, 0.5, 0.25),
            dsp::ApplyLogGainFade(buf, c.bits, c.isFloat, 1, 1, 0.5, 0.25),
            dsp::ApplyLogGainFadeInterleavedByMask(buf, c.bits, c.isFloat, 1, 1, 1, 0.5, 0.25),
        };
        for (bool r : results)
            EXPECT_EQ(r, c.ok) << c.bits << " " << c.isFloat;
        // Contents are compared only for refused formats, where none of the six calls may have
        // touched a byte.
        if (!c.ok) {
            EXPECT_EQ(std::memcmp(buf, before, sizeof buf), 0);
        }
    }
    short s[] = {1000};
    EXPECT_TRUE(dsp::ApplyGain(s, 16, false, 1, 1, 2.0));
    EXPECT_EQ(s[0], 2000);
    // Zero frames with a valid format still reports success, and the sample keeps its value.
    EXPECT_TRUE(dsp::ApplyGain(s, 16, false, 0, 1, 2.0));
    EXPECT_EQ(s[0], 2000);
}

TEST(Gain, NonFiniteGainsDoNotFault)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    short s[] = {1000, -1000, 0};
    // Infinity times a nonzero sample clamps to the limit matching its sign. Zero times infinity
    // is NaN, which must become 0, because converting NaN to an integer directly is undefined.
    dsp::ApplyGain(s, 3, 1, inf);
    EXPECT_EQ(s[0], 32767);
    EXPECT_EQ(s[1], -32768);
    EXPECT_EQ(s[2], 0);
    int i[] = {5};
    dsp::ApplyGain(i, 1, 1, nan);
    EXPECT_EQ(i[0], 0);
    unsigned char u[] = {200};
    // A NaN start gain yields silence, which for bytes means 128 and not 0.
    dsp::ApplyLinGainFade(u, 1, 1, nan, 1.0);
    EXPECT_EQ(u[0], 128);
    Sample24 t[] = {Sample24::FromInt(5), Sample24::FromInt(5)};
    // The first frame uses the start gain of 1.0, so an infinite end gain must not disturb its
    // value of 5.
    dsp::ApplyLogGainFade(t, 2, 1, 1.0, inf);
    EXPECT_EQ(t[0].ToInt(), 5);
}
