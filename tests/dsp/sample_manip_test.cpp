/*
 * Checks the readers that turn one stored sample of a given width and type into a short, float or
 * double. Encode writes the test value as bytes, and each reader takes the bit width and a float
 * flag with the pointer. Integers are scaled by powers of two, while floating-point samples become
 * shorts by a factor of 32767 with truncation and saturation.
 */
#include "dsp/convert/sample_manip.h"
#include "dsp/sample_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace dsptest;

TEST(SampleReaders, ReadEveryType)
{
    const struct
    {
        Format f;
        double in;
        short asShort;
        double asDouble;
    } cases[] = {
        {kU8, 0, -32768, -1.0},
        {kU8, 128, 0, 0.0},
        {kU8, 255, 32512, 0.9921875},
        {kS16, -32768, -32768, -1.0},
        {kS16, 12345, 12345, 12345 / 32768.0},
        {kS24, 8388607, 32767, 8388607 / 8388608.0},
        {kS24, -1, -1, -1 / 8388608.0},
        {kS32, 2147483647, 32767, 2147483647 / 2147483648.0},
        {kS32, 65535, 0, 65535 / 2147483648.0},
        {kF32, 1.0, 32767, 1.0},
        {kF32, -1.0, -32767, -1.0},
        {kF64, 0.5, 16383, 0.5},
        {kF64, -0.25, -8191, -0.25},
    };
    for (const auto& c : cases) {
        const Bytes b = Encode(c.f, c.in);
        EXPECT_EQ(dsp::GetSampleAsShort(b.data(), c.f.bits, c.f.isFloat), c.asShort)
            << Name(c.f) << " " << c.in;
        EXPECT_EQ(dsp::GetSampleAsDouble(b.data(), c.f.bits, c.f.isFloat), c.asDouble)
            << Name(c.f) << " " << c.in;
        EXPECT_EQ(dsp::GetSampleAsFloat(b.data(), c.f.bits, c.f.isFloat), static_cast<float>(c.asDouble))
            << Name(c.f) << " " << c.in;
    }
    const Bytes top = Encode(kS32, 2147483647);
    // A float cannot hold 2147483647 / 2147483648, so it rounds up to 1.
    EXPECT_EQ(dsp::GetSampleAsFloat(top.data(), 32, false), 1.0f);
}

TEST(SampleReaders, ShortSaturatesFloatingPointAndMapsNanToZero)
{
    const struct
    {
        double in;
        short want;
    } cases[] = {{1.5, 32767},        {-1.5, -32768}, {1.0e30, 32767},  {-1.0e30, -32768}, {INFINITY, 32767},
                 {-INFINITY, -32768}, {NAN, 0},       {0.99999, 32766}, {-0.00001, 0}};
    for (const auto& c : cases) {
        for (const Format f : {kF32, kF64}) {
            const Bytes b = Encode(f, c.in);
            EXPECT_EQ(dsp::GetSampleAsShort(b.data(), f.bits, f.isFloat), c.want) << Name(f) << " " << c.in;
        }
    }
}

TEST(SampleReaders, UnsupportedPairsReadZero)
{
    const double sample = 0.5;
    for (const Format bad : kBadFormats) {
        EXPECT_EQ(dsp::GetSampleAsShort(&sample, bad.bits, bad.isFloat), 0);
        EXPECT_EQ(dsp::GetSampleAsFloat(&sample, bad.bits, bad.isFloat), 0.0f);
        EXPECT_EQ(dsp::GetSampleAsDouble(&sample, bad.bits, bad.isFloat), 0.0);
    }
}

TEST(SampleReaders, ReadUnalignedSamples)
{
    unsigned char raw[16] = {};
    const Bytes b = Encode(kF64, 0.75);
    // An offset of one byte breaks the alignment of a double, so the reader must not rely on it.
    std::memcpy(raw + 1, b.data(), 8);
    EXPECT_EQ(dsp::GetSampleAsDouble(raw + 1, 64, true), 0.75);
}
