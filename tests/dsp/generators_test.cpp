/*
 * Checks the signal generators: the shared block writer with its channel masks and sample formats,
 * gain in decibels, the exact start of the noise sequences, the sine's phase and the spectra of
 * sine and pink noise. ScriptedGenerator supplies known values to the base class's
 * GetGeneratedAudioData and counts how often it asks for one. The spectral tests pull blocks
 * through that same writer, window them in PowerSpectrum and transform them with Fft. The sequence
 * tests rebuild the expected noise from the random source and the pink filter directly.
 */
#include "common/numbers/random.h"
#include "dsp/generators/generators.h"
#include "dsp/generators/pink_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

using namespace dsp::signal;

namespace {

// Plays back a script of values and counts the draws.
class ScriptedGenerator : public AudioGeneratorBase
{
public:
    // The script must not be empty, because its size is used as a divisor on each draw.
    explicit ScriptedGenerator(std::vector<double> values) : _values(std::move(values)) {}
    void SetSampleFrequency(unsigned) override {}
    unsigned GetSampleFrequency() const override { return 0; }
    void SetGain(double g) override { _gain = g; }
    double GetGain() const override { return _gain; }
    // Starts the script over when it runs out. Values come back as written: the gain is stored but
    // not applied.
    double GetNextGeneratorValue() override { return _values[draws++ % _values.size()]; }

    unsigned draws = 0;

private:
    std::vector<double> _values;
    double _gain = 1.0;
};

// In-place radix-2 transform without scaling. The length must be a power of two, since both the
// reordering and the doubling stages rely on halving it evenly.
void Fft(std::vector<std::complex<double>>& a)
{
    const size_t n = a.size();
    // j follows i with its bits reversed by adding one from the top bit downwards: for n = 8, i =
    // 1, 2, 3 gives j = 4, 2, 6. The i < j test swaps each pair once; without it a second swap
    // would undo the first.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    // Each stage joins pairs of transforms of length len / 2 into one of length len. The factor w
    // is advanced by multiplication instead of being computed anew for every k.
    for (size_t len = 2; len <= n; len <<= 1) {
        const double angle = -2 * M_PI / static_cast<double>(len);
        const std::complex<double> wl(std::cos(angle), std::sin(angle));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> w(1);
            for (size_t k = 0; k < len / 2; ++k, w *= wl) {
                const auto u = a[i + k];
                const auto v = a[i + k + len / 2] * w;
                // u and v were copied first because both sums overwrite the places they came from.
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
}

// Averaged power spectrum of segments of n samples (Hann window), bins 0 ... n/2.
std::vector<double> PowerSpectrum(IAudioGenerator& gen, size_t n, int segments)
{
    // The input is real, so the bins above n / 2 would mirror those below. Power is added up over
    // the segments without dividing; the callers look at ratios and at the slope in decibels,
    // which a constant factor does not alter.
    std::vector<double> power(n / 2 + 1, 0.0);
    std::vector<double> block(n);
    for (int s = 0; s < segments; ++s) {
        // One channel, active and not zeroed. Successive calls carry on from the generator's
        // current state, so the segments follow one another without a gap.
        EXPECT_TRUE(gen.GetGeneratedAudioData(block.data(), n, 1, 1, 0));
        std::vector<std::complex<double>> a(n);
        for (size_t i = 0; i < n; ++i)
            a[i] =
                block[i] * (0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / static_cast<double>(n)));
        Fft(a);
        for (size_t k = 0; k <= n / 2; ++k)
            power[k] += std::norm(a[k]);
    }
    return power;
}

}  // namespace

TEST(Generators, FactoryMakesTheThreeKinds)
{
    // The temporary owner lasts until the end of the full expression, long enough for the cast and
    // the comparison with null.
    EXPECT_NE(dynamic_cast<SineGenerator*>(CreateAudioGenerator(AudioGeneratorType::Sine).get()), nullptr);
    EXPECT_NE(dynamic_cast<WhiteNoiseGenerator*>(CreateAudioGenerator(AudioGeneratorType::WhiteNoise).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<PinkNoiseGenerator*>(CreateAudioGenerator(AudioGeneratorType::PinkNoise).get()),
              nullptr);
    // Values just outside the known kinds give a null pointer.
    EXPECT_EQ(CreateAudioGenerator(static_cast<AudioGeneratorType>(0)), nullptr);
    EXPECT_EQ(CreateAudioGenerator(static_cast<AudioGeneratorType>(4)), nullptr);
}

TEST(Generators, WriterFillsActiveChannelsOnceAFrame)
{
    ScriptedGenerator gen({0.5, -0.25});
    std::vector<float> buf(3 * 32, 7.0f);
    // One draw serves a whole frame: three frames of 32 channels cost three draws, and the third
    // takes 0.5 again as the script wraps.
    ASSERT_TRUE(gen.GetGeneratedAudioData(buf.data(), 3, 32, ~0u, 0));
    EXPECT_EQ(gen.draws, 3u);
    for (int c = 0; c < 32; ++c) {
        EXPECT_EQ(buf[c], 0.5f);
        EXPECT_EQ(buf[32 + c], -0.25f);
        EXPECT_EQ(buf[64 + c], 0.5f);
    }
    std::vector<float> wide(33, 7.0f);
    // A mask has 32 bits, so 33 channels are refused, before a value is drawn or written.
    EXPECT_FALSE(gen.GetGeneratedAudioData(wide.data(), 1, 33, ~0u, 0));
    EXPECT_EQ(wide[0], 7.0f);
    EXPECT_EQ(gen.draws, 3u);
}

TEST(Generators, WriterMasks)
{
    ScriptedGenerator gen({0.5});
    // Channel 0 active and zeroed: active wins; channel 1 zeroed; channel 2 untouched; bit 3 beyond.
    double buf[6] = {9, 9, 9, 9, 9, 9};
    ASSERT_TRUE(gen.GetGeneratedAudioData(buf, 2, 3, 0b1001, 0b0011));
    const double expected[] = {0.5, 0, 9, 0.5, 0, 9};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(buf[i], expected[i]) << i;
    EXPECT_EQ(gen.draws, 2u);

    // Only zeroing: no value is drawn.
    short s[4] = {5, 5, 5, 5};
    ASSERT_TRUE(gen.GetGeneratedAudioData(s, 2, 2, 0, 1));
    EXPECT_EQ(s[0], 0);
    EXPECT_EQ(s[1], 5);
    EXPECT_EQ(s[2], 0);
    EXPECT_EQ(gen.draws, 2u);
    // Neither mask within the channels, or no channels: true, nothing written.
    ASSERT_TRUE(gen.GetGeneratedAudioData(s, 2, 2, 0b100, 0b1000));
    // With no channels even full masks select nothing.
    ASSERT_TRUE(gen.GetGeneratedAudioData(s, 2, 0, ~0u, ~0u));
    EXPECT_EQ(s[1], 5);
    EXPECT_EQ(gen.draws, 2u);
}

TEST(Generators, WriterConvertsAndSaturates)
{
    short s[4];
    int i[4];
    dsp::Sample24 t[4];
    float f[4];
    // Four values for four samples per call, so each of the following formats starts again at 1.0.
    ScriptedGenerator g2({1.0, -1.0, -1.5, 0.5});
    ASSERT_TRUE(g2.GetGeneratedAudioData(static_cast<void*>(s), 4, 16, false, 1, 1, 0));
    ASSERT_TRUE(g2.GetGeneratedAudioData(static_cast<void*>(t), 4, 24, false, 1, 1, 0));
    ASSERT_TRUE(g2.GetGeneratedAudioData(static_cast<void*>(i), 4, 32, false, 1, 1, 0));
    ASSERT_TRUE(g2.GetGeneratedAudioData(static_cast<void*>(f), 4, 32, true, 1, 1, 0));
    // 1.0 scales to 32768, one more than a short can hold, and is limited to 32767; -1.0 fits
    // exactly, and -1.5 is limited to the minimum.
    EXPECT_EQ(s[0], 32767);
    EXPECT_EQ(s[1], -32768);
    EXPECT_EQ(s[2], -32768);
    EXPECT_EQ(s[3], 16384);
    EXPECT_EQ(t[0].ToInt(), 8388607);
    EXPECT_EQ(t[1].ToInt(), -8388608);
    EXPECT_EQ(t[2].ToInt(), -8388608);
    EXPECT_EQ(i[0], 2147483647);
    EXPECT_EQ(i[1], -2147483647 - 1);
    EXPECT_EQ(i[2], -2147483647 - 1);
    // Float output is not limited and keeps values beyond full scale.
    EXPECT_EQ(f[2], -1.5f);

    unsigned char u[4] = {1, 2, 3, 4};
    // The writer refuses 8-bit integer and 16-bit float, and leaves the buffer alone.
    EXPECT_FALSE(g2.GetGeneratedAudioData(static_cast<void*>(u), 4, 8, false, 1, 1, 0));
    EXPECT_FALSE(g2.GetGeneratedAudioData(static_cast<void*>(u), 1, 16, true, 1, 1, 0));
    EXPECT_EQ(u[0], 1);
}

TEST(Generators, GainInDecibels)
{
    WhiteNoiseGenerator white;
    // 10 to the power of -6.0206 / 20 is about 0.5.
    white.SetGainDB(-6.0206);
    EXPECT_NEAR(white.GetGain(), 0.5, 1e-5);
    EXPECT_NEAR(white.GetGainDB(), -6.0206, 1e-12);
    white.SetGain(0);
    // Zero gain has no finite logarithm, so a fixed floor is reported instead of minus infinity.
    EXPECT_EQ(white.GetGainDB(), -6140.0);
    SineGenerator sine;
    sine.SetGainDB(-20);
    EXPECT_EQ(sine.GetGain(), std::pow(10.0, -20.0 / 20.0));
}

TEST(Generators, WhiteSequenceFromTheFixedState)
{
    WhiteNoiseGenerator white;
    EXPECT_EQ(white.GetSampleFrequency(), 48000u);
    EXPECT_EQ(white.GetGain(), 1.0);
    // Constructed with false, this source yields the same fixed sequence that a new
    // WhiteNoiseGenerator starts with.
    Random::Generator64 reference(false);
    std::vector<double> first;
    for (int n = 0; n < 100; ++n) {
        // Read as signed and scaled by 2^-63, the 64 random bits cover -1 to 1; the pattern
        // 0x4000000000000000, for instance, becomes 0.5.
        const double expected = static_cast<double>(static_cast<int64_t>(reference.Generate())) * 0x1p-63;
        first.push_back(white.GetNextGeneratorValue());
        EXPECT_EQ(first.back(), expected) << n;
    }
    WhiteNoiseGenerator second;
    for (int n = 0; n < 100; ++n)
        EXPECT_EQ(second.GetNextGeneratorValue(), first[n]);
    // Going back to the fixed state must repeat the sequence from its first value.
    white.ResetDefinite();
    for (int n = 0; n < 100; ++n)
        EXPECT_EQ(white.GetNextGeneratorValue(), first[n]);
    white.Randomize();
    int same = 0;
    for (int n = 0; n < 100; ++n)
        same += white.GetNextGeneratorValue() == first[n];
    // A few equal values are tolerated, as a random state could match by chance.
    EXPECT_LT(same, 5);
}

TEST(Generators, WhiteStaysWithinItsGain)
{
    WhiteNoiseGenerator white;
    white.SetGain(0.5);
    double lo = 0, hi = 0, sum = 0;
    for (int n = 0; n < 100000; ++n) {
        const double v = white.GetNextGeneratorValue();
        ASSERT_LE(std::fabs(v), 0.5);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        sum += v;
    }
    // The extremes must come close to the gain on both sides, so a generator that is merely too
    // quiet fails as well.
    EXPECT_LT(lo, -0.49);
    EXPECT_GT(hi, 0.49);
    // For uniform values within 0.5 the mean of 100000 draws strays by about 0.001, so 0.01 leaves
    // a wide margin.
    EXPECT_NEAR(sum / 100000, 0.0, 0.01);
}

TEST(Generators, PinkSequenceStartsAfterTheWarmUp)
{
    PinkNoiseGenerator pink;
    Random::Generator64 reference(false);
    dsp::PinkFilter filter(1.0);
    auto white = [&] { return static_cast<double>(static_cast<int64_t>(reference.Generate())) * 0x1p-63; };
    // Feeds 32 white values and drops the results. A new pink generator has already done the same,
    // so its first output matches the filter's 33rd.
    for (int n = 0; n < 32; ++n)
        filter.NextSample(white());
    std::vector<double> first;
    for (int n = 0; n < 100; ++n) {
        first.push_back(pink.GetNextGeneratorValue());
        EXPECT_EQ(first.back(), filter.NextSample(white())) << n;
    }
    // Restarting the source keeps the filter's state: not the sequence of a new generator.
    pink.ResetDefinite();
    int same = 0;
    for (int n = 0; n < 100; ++n)
        same += pink.GetNextGeneratorValue() == first[n];
    EXPECT_LT(same, 100);

    PinkNoiseGenerator a;
    PinkNoiseGenerator b;
    // Skipping nothing must not advance the state, and skipping 17 must leave the generator where
    // 17 draws would.
    a.Skip(0);
    EXPECT_EQ(a.GetNextGeneratorValue(), b.GetNextGeneratorValue());
    a.Skip(17);
    for (int n = 0; n < 17; ++n)
        b.GetNextGeneratorValue();
    EXPECT_EQ(a.GetNextGeneratorValue(), b.GetNextGeneratorValue());
}

TEST(Generators, SineFollowsItsTable)
{
    SineGenerator sine;
    // Until a rate is set the generator stays at zero and reports a rate of 0.
    EXPECT_EQ(sine.GetNextGeneratorValue(), 0.0);
    EXPECT_EQ(sine.GetSampleFrequency(), 0u);
    sine.SetSampleFrequency(48000);
    sine.SetFrequency(48000, 1000);
    sine.SetGain(0.5);
    // At 48000 Hz a 1000 Hz tone has 48 samples per period, so 96 samples cover two periods and
    // the wrap between them.
    for (int n = 0; n < 96; ++n)
        EXPECT_NEAR(sine.GetNextGeneratorValue(), 0.5 * std::sin(2 * M_PI * 1000 * n / 48000), 1e-15) << n;
    // The same quarter length keeps the phase; another rate restarts it.
    sine.GetNextGeneratorValue();
    // A quarter of 48001 is 12000 in whole samples, the same as for 48000, so the old rate is
    // still reported.
    sine.SetSampleFrequency(48001);
    EXPECT_EQ(sine.GetSampleFrequency(), 48000u);
    // The extra draw above moved past the zero at the start of a period, so a restarted phase
    // would show up here as 0.0.
    EXPECT_NE(sine.GetNextGeneratorValue(), 0.0);
    sine.SetSampleFrequency(44100);
    EXPECT_EQ(sine.GetSampleFrequency(), 44100u);
    EXPECT_EQ(sine.GetNextGeneratorValue(), 0.0);
    EXPECT_NEAR(sine.GetNextGeneratorValue(), 0.5 * std::sin(2 * M_PI * 1000 / 44100), 1e-15);
}

TEST(Generators, SinePeakIsAtItsFrequency)
{
    auto gen = CreateAudioGenerator(AudioGeneratorType::Sine);
    gen->SetSampleFrequency(48000);
    // The frequency is set through the concrete type, hence the cast of the object the factory
    // returned.
    static_cast<SineGenerator&>(*gen).SetFrequency(48000, 1000);
    const size_t n = 16384;
    const auto power = PowerSpectrum(*gen, n, 1);
    size_t peak = 1;
    for (size_t k = 1; k < power.size(); ++k)
        if (power[k] > power[peak])
            peak = k;
    // A bin is about 2.93 Hz wide, which puts 1000 Hz between bins 341 and 342; the tolerance of
    // one bin allows for that.
    const double binHz = 48000.0 / static_cast<double>(n);
    EXPECT_NEAR(static_cast<double>(peak) * binHz, 1000.0, binHz);
    // Away from the window's main lobe and its first sidelobes nothing comes near: the table tone is clean.
    for (size_t k = 1; k < power.size(); ++k) {
        // The 12 is added rather than subtracted because the indices are unsigned and a difference
        // could wrap. The limit of 1e-5 is 50 dB below the peak.
        if (k + 12 < peak || k > peak + 12) {
            ASSERT_LT(power[k], power[peak] * 1e-5) << k;
        }
    }
}

TEST(Generators, PinkFallsThreeDecibelsPerOctave)
{
    PinkNoiseGenerator pink;
    pink.SetGain(0.25);
    const size_t n = 8192;
    // Adding up 64 segments smooths the scatter of single noise spectra, which the 1 dB check
    // below could not tolerate.
    const auto power = PowerSpectrum(pink, n, 64);
    const double binHz = 48000.0 / static_cast<double>(n);
    // Mean power density in bands a third of an octave wide around 100 Hz * 2^k, up to 6.4 kHz,
    // and the 10 kHz point.
    std::vector<double> octaves, levels;
    for (double centre : {100.0, 200.0, 400.0, 800.0, 1600.0, 3200.0, 6400.0, 10000.0}) {
        // The band reaches a sixth of an octave to either side: around 100 Hz, with bins of about
        // 5.86 Hz, it covers bins 15 to 19.
        const auto lo = static_cast<size_t>(centre * std::pow(2.0, -1.0 / 6) / binHz);
        const auto hi = static_cast<size_t>(centre * std::pow(2.0, 1.0 / 6) / binHz);
        double sum = 0;
        for (size_t k = lo; k <= hi; ++k)
            sum += power[k];
        octaves.push_back(std::log2(centre / 100.0));
        // Dividing by the number of bins matters: the bands widen in proportion to their
        // frequency, so plain sums would rise by about 3 dB per octave and hide the slope.
        levels.push_back(10 * std::log10(sum / static_cast<double>(hi - lo + 1)));
    }
    // Least-squares slope of level against octave.
    double mx = 0, my = 0;
    for (size_t i = 0; i < octaves.size(); ++i) {
        mx += octaves[i];
        my += levels[i];
    }
    mx /= static_cast<double>(octaves.size());
    my /= static_cast<double>(octaves.size());
    double sxy = 0, sxx = 0;
    for (size_t i = 0; i < octaves.size(); ++i) {
        sxy += (octaves[i] - mx) * (levels[i] - my);
        sxx += (octaves[i] - mx) * (octaves[i] - mx);
    }
    const double slope = sxy / sxx;
    // Power that halves with every octave falls by 10 * log10(2), about 3.01 dB.
    EXPECT_NEAR(slope, -3.01, 0.3);
    // A correct slope could still hide a bent curve, so every band must also lie within 1 dB of
    // the fitted line.
    for (size_t i = 0; i < octaves.size(); ++i)
        EXPECT_NEAR(levels[i], my + slope * (octaves[i] - mx), 1.0) << octaves[i];
}
