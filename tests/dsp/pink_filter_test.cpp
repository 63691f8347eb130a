/*
 * Checks a pink-noise filter that sums several decaying one-pole states, a delayed input term and
 * a direct input term, using its impulse response, its scaling and its restart from cleared state.
 */
#include "dsp/generators/pink_filter.h"

#include <gtest/gtest.h>

TEST(PinkFilter, ImpulseResponseStartsWithTheWeights)
{
    dsp::PinkFilter f(1.0);
    // The sum keeps the filter's order of additions, since the comparison is exact. The 0.0 is the
    // delayed term, still empty on the first sample.
    const double first =
        ((((((0.0555179 + 0.0750759) + 0.153852) + 0.3104856) + 0.5329522) + -0.016898) + 0.0) + 0.5362 * 1.0;
    EXPECT_EQ(f.NextSample(1.0), first);
    const double p[6] = {0.99886, 0.99332, 0.969, 0.8665, 0.55, -0.7616};
    const double k[6] = {0.0555179, 0.0750759, 0.153852, 0.3104856, 0.5329522, -0.016898};
    double second = 0.0;
    for (int i = 0; i < 6; ++i)
        second = second + (p[i] * k[i] + k[i] * 0.0);
    // Each state has decayed once by its pole, and 0.115926 is the delayed share of the first
    // impulse.
    second = second + 0.115926 + 0.5362 * 0.0;
    EXPECT_NEAR(f.NextSample(0.0), second, 1e-15);
}

TEST(PinkFilter, ScaleWeighsTheInputSideOnly)
{
    dsp::PinkFilter unit(1.0);
    dsp::PinkFilter twice(2.0);
    const double x[5] = {0.3, -0.7, 0.1, 0.9, -0.2};
    // The scale multiplies the input weights but not the poles, so doubling it doubles the output
    // without changing the decay.
    for (double v : x)
        EXPECT_DOUBLE_EQ(twice.NextSample(v), 2.0 * unit.NextSample(v));
}

TEST(PinkFilter, ClearingTheStateRestartsTheResponse)
{
    dsp::PinkFilter f;
    const double a = f.NextSample(0.5);
    f.NextSample(-0.25);
    f.ClearFilterState();
    EXPECT_EQ(f.NextSample(0.5), a);
}
