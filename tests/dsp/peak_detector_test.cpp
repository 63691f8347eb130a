/*
 * Checks an envelope follower and the helpers that turn time constants into per-sample factors.
 * Each step moves the envelope by a factor times its distance to the new level, with the attack
 * factor going up and the release factor going down. The Pure variant feeds the rectified input
 * straight in, while the Abs variant first runs a one-pole high-pass whose memory is prevInput and
 * prevFiltered. SetDynamic changes the factors and the pole but not this state, and Reset does the
 * opposite.
 */
#include "dsp/analysis/peak_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

TEST(PeakDetector, StepFactorByTimeConstant)
{
    EXPECT_EQ(dsp::SampleStepFactorByTimeConst(0, 48000), 1.0);
    EXPECT_EQ(dsp::SampleStepFactorByTimeConst(10, 0), 1.0);
    EXPECT_EQ(dsp::SampleStepFactorByTimeConst(2.220446049250313e-15, 48000), 1.0);
    // Above the lower limit, but the exponential underflows below it.
    EXPECT_EQ(dsp::SampleStepFactorByTimeConst(1e-9, 48000), 0.9999999999999978);
    // 0.016927 ms is 0.8125 samples at 48 kHz, and 1 - exp(-1 / 0.8125) = 0.7079.
    EXPECT_NEAR(dsp::SampleStepFactorByTimeConst(0.016927, 48000), 0.707934, 1e-6);
    EXPECT_NEAR(dsp::SampleStepFactorByTimeConst(28.953, 48000), 0.000719298, 1e-9);
    EXPECT_EQ(dsp::SampleStepFactorByTimeConst(10, 1000), 1.0 - std::exp(-1.0 / ((10 * 0.001) * 1000)));
}

TEST(PeakDetector, ExponentialStepCounts)
{
    EXPECT_EQ(dsp::NumExponentialSampleSteps(0.5, 0.5), 1);
    // log 0.5 / log 0.99 = 68.97, and the count is truncated, not rounded.
    EXPECT_EQ(dsp::NumExponentialSampleSteps(0.01, 0.5), 68);
    // A ratio above 0.5 gives one step, although the logarithms alone would give about 50.
    EXPECT_EQ(dsp::NumExponentialSampleSteps(0.01, 0.6), 1);
    EXPECT_EQ(dsp::NumExponentialSampleSteps(1e-16, 0.5), 1);
    EXPECT_EQ(dsp::NumExponentialSampleSteps(1.0, 0.5), 1);
    EXPECT_EQ(dsp::NumExponentialSampleSteps(0.01, 1e-16), 1);
    EXPECT_EQ(dsp::NumExponentialSampleSteps(0.01, 0.1), 229);  // log 0.1 / log 0.99 = 229.1
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(dsp::NumExponentialSampleSteps(nan, 0.5), 1);
    EXPECT_EQ(dsp::NumExponentialSampleSteps(0.01, nan), 1);
    // The largest count the limits allow still fits.
    EXPECT_GT(dsp::NumExponentialSampleSteps(2.220446049250313e-15, 2.220446049250313e-15), 1000000000000000);
}

TEST(PeakDetector, SetDynamicSetsFactorsAndPoleButKeepsState)
{
    dsp::PeakDetector pd;
    pd.envelope = 0.25;
    pd.prevInput = 0.5;
    pd.SetDynamic(0.016927, 28.953, 48000);
    EXPECT_EQ(pd.attackFactor, dsp::SampleStepFactorByTimeConst(0.016927, 48000));
    EXPECT_EQ(pd.releaseFactor, dsp::SampleStepFactorByTimeConst(28.953, 48000));
    EXPECT_EQ(pd.dcBlockPole, 1.0 - 31.41592653589793 / 48000);
    EXPECT_NEAR(pd.dcBlockPole, 0.99934550, 1e-8);
    EXPECT_EQ(pd.envelope, 0.25);
    EXPECT_EQ(pd.prevInput, 0.5);
    pd.Reset();
    EXPECT_EQ(pd.envelope, 0.0);
    EXPECT_EQ(pd.prevInput, 0.0);
    EXPECT_EQ(pd.prevFiltered, 0.0);
    EXPECT_EQ(pd.attackFactor, dsp::SampleStepFactorByTimeConst(0.016927, 48000));
}

TEST(PeakDetector, FollowsInstantlyBeforeSetDynamic)
{
    dsp::PeakDetector pd;
    // Both factors start at 1, so the envelope lands on the rectified input in one step, upwards
    // as well as downwards.
    EXPECT_EQ(pd.ProcessSamplePure(-0.5), 0.5);
    EXPECT_EQ(pd.ProcessSamplePure(0.25), 0.25);
    dsp::PeakDetector hp;
    EXPECT_EQ(hp.ProcessSampleAbs(0.5), 0.5);
}

TEST(PeakDetector, LowRatesKeepTheHighPassStable)
{
    // The formula 1 - 31.416 / rate turns negative below 32 Hz and has no value at 0 Hz, so the
    // pole must be limited there. At 32 Hz it is still positive, about 0.018.
    for (unsigned rate : {0u, 1u, 8u, 31u, 32u}) {
        dsp::PeakDetector pd;
        pd.SetDynamic(1, 10, rate);
        EXPECT_GE(pd.dcBlockPole, 0.0) << rate;
        EXPECT_LT(pd.dcBlockPole, 1.0) << rate;
        double e = 0;
        // Alternating full-scale samples differ by 2, the largest step the high-pass can see. With
        // a pole from 0 to 1 its output stays within 2, so the bound of 4 leaves room.
        for (int i = 0; i < 1000; ++i)
            e = pd.ProcessSampleAbs(i % 2 ? 1.0 : -1.0);
        EXPECT_TRUE(std::isfinite(e)) << rate;
        EXPECT_LE(e, 4.0) << rate;
    }
}

TEST(PeakDetector, PureEnvelopeApproachesConstantInput)
{
    dsp::PeakDetector pd;
    pd.SetDynamic(0.016927, 28.953, 48000);
    const double a = pd.attackFactor;
    EXPECT_EQ(pd.ProcessSamplePure(1.0), a);
    // From envelope a the remaining distance to 1 is 1 - a, and the second step covers the
    // fraction a of it.
    EXPECT_EQ(pd.ProcessSamplePure(1.0), a + a * (1.0 - a));
    // Release uses the release factor.
    const double env = pd.envelope;
    EXPECT_EQ(pd.ProcessSamplePure(0.0), env + pd.releaseFactor * (0.0 - env));
    // The Pure variant leaves the high-pass memory untouched.
    EXPECT_EQ(pd.prevInput, 0.0);
    EXPECT_EQ(pd.prevFiltered, 0.0);
}

TEST(PeakDetector, HighPassRemovesConstantInput)
{
    dsp::PeakDetector pd;
    pd.SetDynamic(0.016927, 28.953, 48000);
    const double pole = pd.dcBlockPole;
    double expectedFiltered = 0.0;
    double env = 0.0;
    for (int n = 0; n < 20000; ++n) {
        const double before = pd.envelope;
        env = pd.ProcessSampleAbs(1.0);
        // The filter is y = pole * y + x - previous x. Only the first sample sees a change in the
        // input, so the output starts at 1 and then decays as pole^n. The order of operations
        // matters because the next check compares exactly.
        expectedFiltered = (pole * expectedFiltered + 1.0) - (n == 0 ? 0.0 : 1.0);
        ASSERT_EQ(pd.prevFiltered, expectedFiltered);
        ASSERT_NEAR(pd.prevFiltered, std::pow(pole, n), 1e-12);
        const double d = expectedFiltered - before;
        ASSERT_EQ(env, before + (d >= 0 ? pd.attackFactor : pd.releaseFactor) * d);
    }
    // After 20000 samples the filtered value is about 2e-6, and the envelope trails it by the
    // release time.
    EXPECT_LT(env, 1e-4);
}

TEST(PeakDetector, SignFollowerGoesNegative)
{
    dsp::PeakDetector pd;
    pd.SetDynamic(0.016927, 28.953, 48000);
    EXPECT_LT(pd.ProcessSampleSign(-0.5), 0.0);
    dsp::PeakDetector abs;
    abs.SetDynamic(0.016927, 28.953, 48000);
    EXPECT_GT(abs.ProcessSampleAbs(-0.5), 0.0);
}

TEST(PeakDetector, BlockAveragesPlanarChannelsPerFrame)
{
    const double planes[8] = {1, 1, 1, 1, -1, -1, -1, -1};
    dsp::PeakDetector pd;
    pd.SetDynamic(0.016927, 28.953, 48000);
    // Frame i pairs planes[i] with planes[i + 4], so 1 and -1 cancel. Interleaved reading would
    // average two equal values and give a nonzero envelope.
    EXPECT_EQ(pd.ProcessSampleBlockAbs(planes, 4, 2), 0.0);
    EXPECT_EQ(pd.prevInput, 0.0);

    // Three float planes: the mean is a float sum times the float reciprocal.
    const float f[6] = {0.1f, 0.7f, 0.2f, 0.9f, 0.3f, 0.4f};
    dsp::PeakDetector a;
    dsp::PeakDetector b;
    a.SetDynamic(1, 10, 48000);
    b.SetDynamic(1, 10, 48000);
    a.ProcessSampleBlockAbs(f, 2, 3);
    for (int i = 0; i < 2; ++i) {
        // Frame 0 is 0.1, 0.2, 0.3. Summing in float and multiplying by the float reciprocal
        // repeats the same rounding, without which the envelopes could differ in the last bits.
        float sum = 0.0f;
        sum += f[i];
        sum += f[i + 2];
        sum += f[i + 4];
        b.ProcessSampleAbs(static_cast<double>(sum * (1.0f / 3.0f)));
    }
    EXPECT_EQ(a.envelope, b.envelope);
    EXPECT_EQ(a.prevInput, b.prevInput);

    // One channel: every sample is one step; no frames or channels change nothing.
    dsp::PeakDetector c;
    dsp::PeakDetector d;
    c.SetDynamic(1, 10, 48000);
    d.SetDynamic(1, 10, 48000);
    c.ProcessSampleBlockAbs(f, 6, 1);
    for (float x : f)
        d.ProcessSampleAbs(x);
    EXPECT_EQ(c.envelope, d.envelope);
    const double env = c.envelope;
    EXPECT_EQ(c.ProcessSampleBlockAbs(f, 0, 3), env);
    EXPECT_EQ(c.ProcessSampleBlockAbs(f, 3, 0), env);
    EXPECT_EQ(c.prevInput, d.prevInput);
}
