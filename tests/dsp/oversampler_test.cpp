/*
 * Checks a four-times oversampler that keeps a short input history and computes four outputs per
 * input sample, one from each 12-coefficient phase of a shared table. Single steps and whole
 * blocks must agree exactly, and Reset must clear the history between signals.
 */
#include "dsp/resample/oversampler.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

TEST(ResamplerX4, ImpulseYieldsTheCoefficientsPhaseByPhase)
{
    dsp::ResamplerX4 x4;
    const auto& c = dsp::BS1770_Annex2_OversamplingLPF;
    for (int m = 0; m < 14; ++m) {
        std::array<double, 4> out{};
        x4.DoOneSampleStep(out.data(), m == 0 ? 1.0 : 0.0);
        for (int k = 0; k < 4; ++k) {
            // At step m the impulse is m samples old, so phase k shows coefficient 12 * k + m.
            // After 12 steps it has left the history. The cast through float matches the precision
            // of the results, which the exact comparison needs.
            const double expected = m < 12 ? static_cast<double>(static_cast<float>(c[12 * k + m])) : 0.0;
            EXPECT_EQ(out[k], expected) << "step " << m << " phase " << k;
        }
    }
}

TEST(ResamplerX4, PhasesAreMirrorImagesAndPassDirectCurrent)
{
    const auto& c = dsp::BS1770_Annex2_OversamplingLPF;
    for (int m = 0; m < 12; ++m) {
        // Phase 0 reversed is phase 3, and phase 1 reversed is phase 2.
        EXPECT_EQ(c[m], c[36 + 11 - m]);
        EXPECT_EQ(c[12 + m], c[24 + 11 - m]);
    }
    for (int k = 0; k < 4; ++k) {
        double sum = 0.0;
        for (int m = 0; m < 12; ++m) {
            sum += c[12 * k + m];
        }
        // The sum of a phase is its gain for a constant input.
        EXPECT_NEAR(sum, 1.0, 0.03) << "phase " << k;
    }
}

TEST(ResamplerX4, ProcessMatchesSingleStepsAndResetForgetsHistory)
{
    std::vector<double> in(40);
    for (std::size_t i = 0; i < in.size(); ++i) {
        in[i] = (static_cast<double>(i * 7919 % 23) - 11.0) / 11.0;
    }
    dsp::ResamplerX4 block;
    std::vector<double> blockOut(4 * in.size());
    block.Process(in.data(), blockOut.data(), in.size());

    dsp::ResamplerX4 steps;
    std::array<double, 4> junk{};
    steps.DoOneSampleStep(junk.data(), 0.75);
    steps.Reset();
    for (std::size_t i = 0; i < in.size(); ++i) {
        std::array<double, 4> out{};
        steps.DoOneSampleStep(out.data(), in[i]);
        for (int k = 0; k < 4; ++k) {
            ASSERT_EQ(out[k], blockOut[4 * i + k]) << i;
        }
    }
    // A count of zero must be accepted.
    block.Process(in.data(), blockOut.data(), 0);
}

}  // namespace
