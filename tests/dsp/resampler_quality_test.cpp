/*
 * Measures how cleanly the resamplers carry a 1 kHz sine from 48 kHz to other rates. The tests
 * generate the sine, convert it and pass a steady stretch of the output to Analyse, which returns
 * the distortion and the real frequency. The direct resamplers are fed block by block at a live
 * ratio, and the PCM resampler takes the signal in one piece and is flushed. The last test also
 * runs the external sox tool on the same input and compares level, length and distortion.
 */
#include "dsp/resample/direct_resampler.h"
#include "dsp/resample/soxr_resampler.h"
#include "dsp/sox_tool.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr double InRate = 48000.0;
constexpr double Tone = 1000.0;

// One cycle is 48 samples, and the peak of 0.5 keeps the signal clear of full scale.
std::vector<float> Sine(std::size_t frames)
{
    std::vector<float> v(frames);
    for (std::size_t n = 0; n < frames; ++n) {
        v[n] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * Tone * n / InRate));
    }
    return v;
}

struct Fit
{
    double thdnDb;
    double hz;
};

// Fits a cos + b sin + c at the expected frequency; the residual over the fitted tone is THD+N. The
// phase drift between the two halves measures how far the real frequency is from the expected one.
Fit Analyse(const std::vector<float>& y, std::size_t from, std::size_t count, double cyclesPerSample,
            double outRate)
{
    const double w = 2.0 * std::numbers::pi * cyclesPerSample;
    // Builds the 3x3 normal equations with the right-hand side in column 3, then eliminates and
    // substitutes back. There is no pivoting: the matrix is positive definite over many cycles, so
    // the pivots stay positive.
    const auto solve = [&](std::size_t a, std::size_t n, std::array<double, 3>& x) {
        double m[3][4] = {};
        for (std::size_t i = a; i < a + n; ++i) {
            const double b[3] = {std::cos(w * i), std::sin(w * i), 1.0};
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c) {
                    m[r][c] += b[r] * b[c];
                }
                m[r][3] += b[r] * y[i];
            }
        }
        for (int p = 0; p < 3; ++p) {
            for (int r = p + 1; r < 3; ++r) {
                const double f = m[r][p] / m[p][p];
                for (int c = p; c < 4; ++c) {
                    m[r][c] -= f * m[p][c];
                }
            }
        }
        for (int r = 2; r >= 0; --r) {
            double s = m[r][3];
            for (int c = r + 1; c < 3; ++c) {
                s -= m[r][c] * x[c];
            }
            x[r] = s / m[r][r];
        }
    };
    std::array<double, 3> x{};
    solve(from, count, x);
    double residual = 0.0;
    for (std::size_t i = from; i < from + count; ++i) {
        const double e = y[i] - (x[0] * std::cos(w * i) + x[1] * std::sin(w * i) + x[2]);
        residual += e * e;
    }
    // A sine of amplitude A has energy A * A / 2 per sample, and a * a + b * b is A * A.
    const double tone = (x[0] * x[0] + x[1] * x[1]) / 2.0 * count;
    std::array<double, 3> h1{};
    std::array<double, 3> h2{};
    solve(from, count / 2, h1);
    solve(from + count / 2, count / 2, h2);
    // a cos + b sin equals A cos(w * i + phi) with phi = atan2(-b, a). Both halves use the
    // absolute index i, so their phases share one origin and differ only by the frequency error.
    double dphi = std::atan2(-h2[1], h2[0]) - std::atan2(-h1[1], h1[0]);
    // Wrapping to -pi..pi removes false jumps of a full turn. With halves of 12000 samples the
    // result is unambiguous up to half a cycle over that distance, about 1.8 Hz at 44.1 kHz.
    dphi = std::remainder(dphi, 2.0 * std::numbers::pi);
    // The centres of the halves lie count / 2 samples apart, which turns the phase drift into
    // radians per sample.
    const double trueW = w + dphi / static_cast<double>(count / 2);
    return {10.0 * std::log10(residual / tone), trueW / (2.0 * std::numbers::pi) * outRate};
}

std::vector<float> RunDirect(dsp::IAudioResamplerDirect& r, const std::vector<float>& in, double ratio)
{
    r.SetIoRatio(ratio, 0);
    // The ratio is input frames per output frame, so the division gives the expected length. The
    // 64 extra samples allow for rounding.
    std::vector<float> out(static_cast<std::size_t>(in.size() / ratio) + 64);
    std::size_t used = 0;
    std::size_t made = 0;
    while (used < in.size()) {
        const std::size_t n = std::min<std::size_t>(480, in.size() - used);
        unsigned long u = 0;
        unsigned long m = 0;
        EXPECT_TRUE(r.Process(&in[used], n, &u, &out[made], out.size() - made, &m));
        // A call may take less than it was offered, so the next block starts after what was really
        // used.
        used += u;
        made += m;
        // Without this exit, a resampler that takes no input would loop forever.
        if (u == 0) {
            break;
        }
    }
    out.resize(made);
    return out;
}

struct Case
{
    const char* name;
    dsp::AudioResamplerType type;
    unsigned long quality;
    double floorDb;  // THD+N must stay below this
};

TEST(ResamplerQuality, OneKilohertzKeepsItsFrequencyAndStaysBelowTheDistortionFloor)
{
    // Floors a few dB above what each engine measures. Bez3f inherits the oversampling filter's
    // unequal phase gains; Lg6 is limited by single-precision output.
    const Case cases[] = {
        {"Lin", dsp::AudioResamplerType::Lin, 0, -60.0},
        {"Bez2", dsp::AudioResamplerType::Bez2, 0, -84.0},
        {"Bez3", dsp::AudioResamplerType::Bez3, 0, -88.0},
        {"Chb44", dsp::AudioResamplerType::Chb44, 0, -105.0},
        {"Bez3f", dsp::AudioResamplerType::Bez3f, 0, -36.0},
        {"Bez6", dsp::AudioResamplerType::Bez6, 0, -83.0},
        {"Lg6", dsp::AudioResamplerType::Lg6, 0, -140.0},
        {"Soxr q0", dsp::AudioResamplerType::Soxr, 0, -110.0},
        {"Soxr q4", dsp::AudioResamplerType::Soxr, 4, -110.0},
    };
    const std::vector<float> in = Sine(48000);
    // 48000 / 44100 = 1.0884 is a real rate change, and 1.0002 is a slight drift correction to
    // 47990.4 Hz. Both stay below the 1.1 given to Start.
    for (const double ratio : {InRate / 44100.0, 1.0002}) {
        const double outRate = InRate / ratio;
        for (const Case& c : cases) {
            auto r = dsp::CreateAudioResamplerDirect(c.type);
            ASSERT_NE(r, nullptr);
            // The soxr stretch buffers start it this way: the creation rates bound the live ratio.
            ASSERT_TRUE(r->Start(1.1, 1.0, 1, true, c.quality));
            const std::vector<float> out = RunDirect(*r, in, ratio);
            // The analysis reads samples 4000 to 27999, so the output has to be longer than that.
            ASSERT_GT(out.size(), 30000u) << c.name;
            // The first 4000 samples are skipped to leave out the start-up transient. Tone * ratio
            // / InRate is cycles per output sample, for example 1000 / 44100.
            const Fit fit = Analyse(out, 4000, 24000, Tone * ratio / InRate, outRate);
            std::printf("  %-8s ratio %.6f: THD+N %7.1f dB, %.4f Hz\n", c.name, ratio, fit.thdnDb, fit.hz);
            EXPECT_LT(fit.thdnDb, c.floorDb) << c.name << " at " << ratio;
            EXPECT_NEAR(fit.hz, Tone, 0.01) << c.name << " at " << ratio;
        }
    }
}

TEST(ResamplerQuality, SoxPcmResamplerConvertsOneKilohertzCleanly)
{
    const std::vector<float> in = Sine(48000);
    auto r = dsp::CreateAudioResamplerSoX();
    ASSERT_TRUE(r->SetPcmInFormat(48000, 1, 32, true, false));
    ASSERT_TRUE(r->SetPcmOutFormat(44100, 1, 32, true, false));
    ASSERT_TRUE(r->Start(0, false, 2.0));
    ASSERT_TRUE(r->Put(in.data(), in.size()));
    // Flush pushes out the tail still held in the filter, so it comes before the output is
    // counted.
    ASSERT_TRUE(r->Flush());
    std::vector<float> out(r->GetAvailableOutputSamples());
    // The buffer is passed as bytes, but the length counts samples.
    ASSERT_TRUE(r->Get(reinterpret_cast<unsigned char*>(out.data()), out.size()));
    const Fit fit = Analyse(out, 4000, 24000, Tone / 44100.0, 44100.0);
    std::printf("  SoX PCM  48000 -> 44100: THD+N %7.1f dB, %.4f Hz\n", fit.thdnDb, fit.hz);
    EXPECT_LT(fit.thdnDb, -110.0);
    EXPECT_NEAR(fit.hz, Tone, 0.01);
}

// sox converting the same sine from 48 kHz to 44.1 kHz: ours gives as many frames at the same level,
// and its distortion stays within 6 dB of sox's.
TEST(ResamplerQuality, SoxPcmResamplerMatchesSoxOnASine)
{
    ASSERT_TRUE(dsptest::HasSox()) << "sox is needed: run scripts/install-deps";
    const std::vector<float> in = Sine(48000);
    dsptest::Bytes raw(in.size() * sizeof(float));
    std::memcpy(raw.data(), in.data(), raw.size());
    const std::string floats = "-t raw -e floating-point -b 32 -c 1";
    // The raw stream has no header, so rate, sample type and channel count must be spelled out for
    // both input and output.
    const auto soxRaw = dsptest::RunSoxRaw(raw, floats + " -r 48000", floats + " -r 44100", "rate 44100");
    ASSERT_TRUE(soxRaw.has_value());
    std::vector<float> sox(soxRaw->size() / sizeof(float));
    std::memcpy(sox.data(), soxRaw->data(), sox.size() * sizeof(float));

    auto r = dsp::CreateAudioResamplerSoX();
    ASSERT_TRUE(r->SetPcmInFormat(48000, 1, 32, true, false));
    ASSERT_TRUE(r->SetPcmOutFormat(44100, 1, 32, true, false));
    ASSERT_TRUE(r->Start(0, false, 2.0));
    ASSERT_TRUE(r->Put(in.data(), in.size()));
    ASSERT_TRUE(r->Flush());
    std::vector<float> ours(r->GetAvailableOutputSamples());
    ASSERT_TRUE(r->Get(reinterpret_cast<unsigned char*>(ours.data()), ours.size()));

    EXPECT_EQ(ours.size(), sox.size());
    // rmsDb and Analyse read up to index 27999 without checking the size.
    ASSERT_GT(std::min(ours.size(), sox.size()), 28000u);
    const auto rmsDb = [](const std::vector<float>& y) {
        double sum = 0.0;
        for (std::size_t i = 4000; i < 28000; ++i) {
            sum += double(y[i]) * y[i];
        }
        return 10.0 * std::log10(sum / 24000.0);
    };
    // Both levels should be near 10 * log10(0.125) = -9.03 dB, the mean square of a 0.5 sine.
    EXPECT_NEAR(rmsDb(ours), rmsDb(sox), 0.05);
    const Fit oursFit = Analyse(ours, 4000, 24000, Tone / 44100.0, 44100.0);
    const Fit soxFit = Analyse(sox, 4000, 24000, Tone / 44100.0, 44100.0);
    std::printf("  48000 -> 44100 THD+N: ours %7.1f dB, sox %7.1f dB\n", oursFit.thdnDb, soxFit.thdnDb);
    // Values are negative decibels, so a larger one means more distortion.
    EXPECT_LE(oursFit.thdnDb, soxFit.thdnDb + 6.0);
}

}  // namespace
