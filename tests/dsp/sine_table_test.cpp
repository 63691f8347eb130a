/*
 * Tests a sine generator that reads a quarter-wave table through an integer phase. SetFrequency
 * must come first: it builds the table and sets the period, and until then the output is silence.
 * Each generated frame then moves the phase on by the frequency, modulo the rate in use. The probe
 * class exposes phase and table, so tests can check the state as well as the samples. Later tests
 * cover start angles, gain, conversion to the sample types, channel masks and freeing the table.
 */
#include "dsp/generators/sine_table.h"
#include "dsp/sample_types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Opens the generator's state to the tests.
class SineProbe : public AUDIO_SIN_GEN
{
public:
    using AUDIO_SIN_GEN::implFreeMemory;
    using AUDIO_SIN_GEN::implGetNextSinValue;
    // The phase counts in units of which one period has as many as the sample rate, so at 48000 a
    // quarter turn is 12000.
    uint32_t Phase() const { return phase; }
    uint32_t QuarterLen() const { return quarterLen; }
    // Holds the rising quarter from 0 to 1 with both ends included, so index QuarterLen() is
    // valid. The generator keeps ownership.
    const double* Table() const { return table.get(); }
};

const double kPi = 3.141592653589793;

}  // namespace

TEST(SineTable, SilentBeforeTheFirstSetFrequency)
{
    SineProbe gen;
    EXPECT_EQ(gen.implGetNextSinValue(), 0.0);
    EXPECT_EQ(gen.GetSampleRate(), 0u);
    unsigned char bytes[6] = {1, 2, 3, 4, 5, 6};
    // Silence depends on the type: 128 for unsigned 8-bit samples, 0 for short below.
    gen.GetSinusData(bytes, 3, 2, 8, false, ~0u);
    for (unsigned char b : bytes)
        EXPECT_EQ(b, 128);
    short s[4] = {1, 2, 3, 4};
    gen.GetSinusData(s, 2, 2, 16, false, ~0u);
    for (short v : s)
        EXPECT_EQ(v, 0);
    // An angle before set-up has no period to refer to: phase 0, no fault.
    gen.SetBegPhaseGrd(90);
    gen.SetBegPhaseRad(1.0);
    EXPECT_EQ(gen.Phase(), 0u);
}

TEST(SineTable, BuildsTheQuarterTableAndWalksThePhase)
{
    SineProbe gen;
    gen.SetFrequency(48000, 1000);
    EXPECT_EQ(gen.QuarterLen(), 12000u);
    EXPECT_EQ(gen.GetSampleRate(), 48000u);
    EXPECT_EQ(gen.Table()[0], 0.0);
    EXPECT_EQ(gen.Table()[12000], 1.0);
    // Compared for exact equality, so the table must multiply by half pi before dividing by the
    // quarter length; another order could round differently.
    EXPECT_EQ(gen.Table()[5000], std::sin((5000 * 1.5707963267948966) / 12000));
    std::vector<double> v;
    // 48 steps of 1000 make exactly one period of 48000, which is why the phase is back at 0 at
    // the end.
    for (int i = 0; i < 48; ++i)
        v.push_back(gen.implGetNextSinValue());
    EXPECT_EQ(v[0], 0.0);
    EXPECT_NEAR(v[11], std::sin(2 * kPi * 11000 / 48000), 1e-15);  // phase 11000, second quadrant
    EXPECT_EQ(v[12], 1.0);
    EXPECT_EQ(v[24], -0.0);
    EXPECT_EQ(v[36], -1.0);
    for (int n = 0; n < 48; ++n)
        EXPECT_NEAR(v[n], std::sin(2 * kPi * 1000 * n / 48000), 1e-15) << n;
    EXPECT_EQ(gen.Phase(), 0u);
}

TEST(SineTable, RoundsTheRateDownToAMultipleOfFour)
{
    SineProbe gen;
    // 44101 / 4 is 11025 in integers, and four such quarters make 44100.
    gen.SetFrequency(44101, 1000);
    EXPECT_EQ(gen.GetSampleRate(), 44100u);
    // A rate below 4 would leave a quarter of length 0; the result is 4, a quarter of length 1.
    gen.SetFrequency(3, 1);
    EXPECT_EQ(gen.GetSampleRate(), 4u);
    const double expected[8] = {0.0, 1.0, -0.0, -1.0, 0.0, 1.0, -0.0, -1.0};
    for (double e : expected) {
        const double got = gen.implGetNextSinValue();
        EXPECT_EQ(got, e);
        // EXPECT_EQ treats 0.0 and -0.0 as equal, so the sign of the zero at half a period needs
        // its own check.
        EXPECT_EQ(std::signbit(got), std::signbit(e));
    }
}

TEST(SineTable, FrequencyChangeAtTheSameRateContinuesThePhase)
{
    SineProbe gen;
    gen.SetFrequency(48000, 440);
    for (int i = 0; i < 10; ++i)
        gen.implGetNextSinValue();
    gen.SetFrequency(48000, 880);
    // Ten steps of 440 give 4400, and the new frequency leaves that in place. The next sample adds
    // 880.
    EXPECT_EQ(gen.Phase(), 4400u);
    gen.implGetNextSinValue();
    EXPECT_EQ(gen.Phase(), 5280u);
    // The same quarter length keeps the table and the phase.
    gen.SetFrequency(48001, 880);
    EXPECT_EQ(gen.Phase(), 5280u);
    // A different quarter length, here 4000, needs a new table, and the phase starts again at 0.
    gen.SetFrequency(16000, 880);
    EXPECT_EQ(gen.Phase(), 0u);
    EXPECT_EQ(gen.GetSampleRate(), 16000u);
    // A frequency above the rate folds.
    gen.SetFrequency(16000, 20000);
    // 20000 modulo 16000 leaves a step of 4000.
    gen.implGetNextSinValue();
    EXPECT_EQ(gen.Phase(), 4000u);
}

TEST(SineTable, StartPhaseFromAngles)
{
    SineProbe gen;
    gen.SetFrequency(48000, 1000);
    gen.SetBegCos();
    EXPECT_EQ(gen.implGetNextSinValue(), 1.0);
    gen.SetGain(0.5);
    // The sample just read moved the phase on, so the crest has to be set again.
    gen.SetBegCos();
    EXPECT_EQ(gen.implGetNextSinValue(), 0.5);
    gen.SetBegSin();
    EXPECT_EQ(gen.Phase(), 0u);

    // Angles scale to the period and round to the nearest step: 0.01125 degrees is 1.5 steps and
    // gives 2, while 0.0001 is about 0.013 and gives 0. 450 degrees is 60000 steps and wraps to
    // 12000. NaN and infinity give 0.
    const struct
    {
        double angle;
        bool degrees;
        uint32_t phase;
    } cases[] = {
        {90, true, 12000},
        {450, true, 12000},
        {kPi, false, 24000},
        {0.0001, true, 0},
        {0.01125, true, 2},
        {std::numeric_limits<double>::quiet_NaN(), true, 0},
        {std::numeric_limits<double>::infinity(), false, 0},
    };
    for (const auto& c : cases) {
        // Starts each case from phase 0, so no result carries over from the one before.
        gen.SetBegSin();
        if (c.degrees)
            gen.SetBegPhaseGrd(c.angle);
        else
            gen.SetBegPhaseRad(c.angle);
        EXPECT_EQ(gen.Phase(), c.phase) << c.angle;
    }
    // Angles beyond any integer range still land inside the period.
    for (double huge : {1e30, -1e30, 1e300}) {
        gen.SetBegPhaseGrd(huge);
        EXPECT_LT(gen.Phase(), 48000u);
        gen.SetBegPhaseRad(huge);
        EXPECT_LT(gen.Phase(), 48000u);
    }
}

TEST(SineTable, StartPhaseOfNegativeAnglesWrapsThroughTwoToThe32)
{
    // -90 degrees at 48000: x = -11999.5, truncated -11999; modulo 2^32 then modulo 48000.
    SineProbe gen;
    gen.SetFrequency(48000, 1000);
    gen.SetBegPhaseGrd(-90);
    // As unsigned, -11999 is 4294955297, which leaves 11297 modulo 48000.
    EXPECT_EQ(gen.Phase(), static_cast<uint32_t>(static_cast<uint32_t>(-11999) % 48000u));
}

TEST(SineTable, GainInDecibels)
{
    AUDIO_SIN_GEN gen;
    // -20 dB is a factor of 0.1.
    gen.SetGainDB(-20.0);
    EXPECT_EQ(gen.GetGain(), std::pow(10.0, -20.0 / 20.0));
}

TEST(SineTable, WritesEveryTypeWithItsLimits)
{
    // Gain 2 at the crest and the trough saturates every type.
    SineProbe gen;
    // At rate 4 and frequency 1 the samples are zero, crest, zero and trough. Each block of four
    // frames is a full period, so every type below starts at phase 0 again.
    gen.SetFrequency(4, 1);
    gen.SetGain(2.0);
    short s[4];
    gen.GetSinusData(s, 4, 1, 16, false, 1);
    EXPECT_EQ(s[1], 32767);
    EXPECT_EQ(s[3], -32768);
    float f[4];
    gen.GetSinusData(f, 4, 1, 32, true, 1);
    EXPECT_EQ(f[1], 1.0f);
    EXPECT_EQ(f[3], -1.0f);
    double d[4];
    gen.GetSinusData(d, 4, 1, 64, true, 1);
    EXPECT_EQ(d[1], 1.0);
    EXPECT_EQ(d[3], -1.0);
    unsigned char u[4];
    gen.GetSinusData(u, 4, 1, 8, false, 1);
    EXPECT_EQ(u[0], 128);
    EXPECT_EQ(u[1], 255);
    EXPECT_EQ(u[3], 0);
    int i32[4];
    gen.GetSinusData(i32, 4, 1, 32, false, 1);
    EXPECT_EQ(i32[1], 2147483647);
    // Written as a subtraction because the literal 2147483648 does not fit in int.
    EXPECT_EQ(i32[3], -2147483647 - 1);
    dsp::Sample24 s24[4];
    gen.GetSinusData(s24, 4, 1, 24, false, 1);
    EXPECT_EQ(s24[1].ToInt(), 8388607);
    EXPECT_EQ(s24[3].ToInt(), -8388608);

    // Small negative values: unsigned char floors (127), short truncates toward zero (0).
    gen.SetGain(-0.001);
    // Each call below writes one frame and moves the phase, so the crest is set again before the
    // next one.
    gen.SetBegCos();
    gen.GetSinusData(u, 1, 1, 8, false, 1);
    // The sample lies at about 128 - 0.128 = 127.87, which floors to 127.
    EXPECT_EQ(u[0], 127);
    gen.SetBegCos();
    gen.GetSinusData(s, 1, 1, 16, false, 1);
    // The scaled value is about -32.77, and dropping the fraction gives -32.
    EXPECT_EQ(s[0], -32);
    gen.SetGain(-0.999);
    gen.SetBegCos();
    gen.GetSinusData(u, 1, 1, 8, false, 1);
    EXPECT_EQ(u[0], 0);
}

TEST(SineTable, MaskRepeatsEvery32Channels)
{
    SineProbe gen;
    gen.SetFrequency(48000, 1000);
    gen.SetBegCos();
    std::vector<float> buf(40 * 2, 7.0f);
    // Bit 0 applies to channel 0 and again to channel 32. The other channels are overwritten with
    // silence, not left at 7.
    gen.GetSinusData(buf.data(), 2, 40, 32, true, 1);
    for (int f = 0; f < 2; ++f)
        for (int c = 0; c < 40; ++c) {
            const float v = buf[f * 40 + c];
            if (c == 0 || c == 32)
                EXPECT_NE(v, 0.0f) << c;
            else
                EXPECT_EQ(v, 0.0f) << c;
        }
    EXPECT_EQ(buf[0], 1.0f);
    // The phase advances once per frame, whatever the channel count: two steps of 1000 from the
    // crest.
    EXPECT_EQ(gen.Phase(), 12000u + 2000u);
}

TEST(SineTable, UnsupportedTypesAndEmptyBlocksWriteNothing)
{
    SineProbe gen;
    gen.SetFrequency(48000, 1000);
    unsigned char bytes[8];
    std::memset(bytes, 0x5A, sizeof bytes);
    // The first two calls name formats that do not exist, 8-bit float and 12-bit integer; the next
    // two have no frames or no channels. None of them may write or move the phase.
    gen.GetSinusData(bytes, 2, 1, 8, true, ~0u);
    gen.GetSinusData(bytes, 2, 1, 12, false, ~0u);
    gen.GetSinusData(bytes, 0, 1, 16, false, ~0u);
    gen.GetSinusData(bytes, 2, 0, 16, false, ~0u);
    for (unsigned char b : bytes)
        EXPECT_EQ(b, 0x5A);
    EXPECT_EQ(gen.Phase(), 0u);
}

TEST(SineTable, FreedMemoryMakesItSilentUntilTheNextSetUp)
{
    SineProbe gen;
    gen.SetFrequency(48000, 1000);
    gen.SetBegCos();
    gen.implFreeMemory();
    EXPECT_EQ(gen.implGetNextSinValue(), 0.0);
    // Freeing keeps the phase, and a silent sample does not advance it.
    EXPECT_EQ(gen.Phase(), 12000u);
    gen.SetFrequency(48000, 1000);
    // With the table gone, even the same rate counts as a new set-up and resets the phase, whereas
    // with a table present it would carry on.
    EXPECT_EQ(gen.Phase(), 0u);
    EXPECT_NE(gen.Table(), nullptr);
}
