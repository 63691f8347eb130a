/*
 * Checks a noise gate whose level comes from a peak detector: a level above the threshold opens
 * it, and quiet samples then run down a countdown that closes it at zero. Setup turns decibels and
 * milliseconds into a linear threshold, a delay in samples and detector factors, while isOpen and
 * muteCountdown are running state that Reset clears and Setup leaves alone. The tests read and
 * write these fields directly, so they can start in the middle of a countdown without feeding the
 * samples that lead there.
 */
#include "dsp/analysis/decibel.h"
#include "dsp/analysis/noise_gate.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

// Attack and release are valid here, so a test that spoils one value knows that this value caused
// the refusal.
dsp::NoiseGateControlPars Pars(double thresholdDb, double delayMs, uint32_t rate = 48000)
{
    dsp::NoiseGateControlPars p;
    p.sampleFreq = rate;
    p.gateThresholdDB = thresholdDb;
    p.gateMuteDelayMs = delayMs;
    p.attackMs = 0.016927;
    p.releaseMs = 28.912;
    return p;
}

}  // namespace

TEST(NoiseGate, StartsClosedWithDefaults)
{
    dsp::NoiseGateControl gate;
    EXPECT_NEAR(gate.GetGateThresholdDB(), -50.0, 1e-12);
    EXPECT_EQ(gate.GetGateMuteDelay(), 1000.0);
    EXPECT_EQ(gate.GetSampleFreq(), 48000u);
    EXPECT_EQ(gate.gateThreshold, dsp::DbToValue(-50.0));
    EXPECT_EQ(gate.gateMuteDelay, 48000u);
    EXPECT_FALSE(gate.isOpen);
    EXPECT_EQ(gate.peakDetector.attackFactor, dsp::SampleStepFactorByTimeConst(0.016927, 48000));
    EXPECT_EQ(gate.peakDetector.releaseFactor, dsp::SampleStepFactorByTimeConst(28.953, 48000));
}

TEST(NoiseGate, SetupAcceptsTheRangeAndKeepsTheOldSetupOtherwise)
{
    dsp::NoiseGateControl gate;
    ASSERT_TRUE(gate.Setup(Pars(-6.0, 2000)));
    EXPECT_EQ(gate.gateMuteDelay, 96000u);
    EXPECT_EQ(gate.GetGateMuteDelay(), 2000.0);
    ASSERT_TRUE(gate.Setup(Pars(-130.0, 0)));
    // A delay of 0 ms is raised to one sample.
    EXPECT_EQ(gate.gateMuteDelay, 1u);
    ASSERT_TRUE(gate.Setup(Pars(-40.0, 1e8)));
    // 1e8 ms at 48 samples per ms would be 4.8e9, more than 32 bits hold, so the count saturates
    // instead of wrapping.
    EXPECT_EQ(gate.gateMuteDelay, 4294967295u);
    ASSERT_TRUE(gate.Setup(Pars(-40.0, 250, 16000)));
    // 250 ms at 16 samples per ms gives 4000. This is the setup that the refused calls below must
    // leave in place.
    EXPECT_EQ(gate.gateMuteDelay, 4000u);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // -130 and -6 dB were accepted above, so values 0.1 dB beyond them show that both ends of the
    // range are inclusive.
    std::vector<dsp::NoiseGateControlPars> bad = {Pars(-5.9, 10),   Pars(-130.1, 10), Pars(-40, -1),
                                                  Pars(-40, 10, 0), Pars(nan, 10),    Pars(-40, nan),
                                                  Pars(-40, inf),   Pars(-inf, 10)};
    bad.push_back(Pars(-40, 10));
    bad.back().attackMs = 0;
    bad.push_back(Pars(-40, 10));
    bad.back().releaseMs = -1;
    bad.push_back(Pars(-40, 10));
    bad.back().attackMs = nan;
    bad.push_back(Pars(-40, 10));
    bad.back().releaseMs = inf;
    for (const auto& p : bad) {
        EXPECT_FALSE(gate.Setup(p)) << p.gateThresholdDB << " " << p.gateMuteDelayMs << " " << p.sampleFreq;
        EXPECT_EQ(gate.gateMuteDelay, 4000u);
        EXPECT_EQ(gate.sampleFreq, 16000u);
        EXPECT_NEAR(gate.GetGateThresholdDB(), -40.0, 1e-12);
    }
}

TEST(NoiseGate, SetupLeavesTheStateRunning)
{
    dsp::NoiseGateControl gate;
    gate.isOpen = true;
    gate.muteCountdown = 7;
    ASSERT_TRUE(gate.Setup(Pars(-40, 10)));
    EXPECT_TRUE(gate.isOpen);
    EXPECT_EQ(gate.muteCountdown, 7u);
}

TEST(NoiseGate, CountdownIsLoadedOnlyWhenOpening)
{
    // Instant follower, no high-pass memory to speak of: the level is |x| (differences of the input).
    dsp::NoiseGateControl gate;
    ASSERT_TRUE(gate.Setup(Pars(-20.0, 0)));
    // These fields are set after Setup, because Setup derives them from its parameters and would
    // overwrite them.
    gate.gateMuteDelay = 3;
    gate.peakDetector.attackFactor = 1.0;
    gate.peakDetector.releaseFactor = 1.0;
    gate.peakDetector.dcBlockPole = 0.0;  // y = x - previous x
    // Inputs chosen so the filtered levels are: above, at/below, at/below, above, at/below.
    const double in[5] = {1.0, 1.0, 1.0, 0.0, 0.0};
    // The levels are 1, 0, 0, 1, 0 against a threshold of 0.1, and the countdown runs 3, 2, 1, 1,
    // 0. The loud fourth sample neither reloads nor decrements it: a reload would keep the gate
    // open on the last sample, a decrement would close it one sample early.
    const bool expected[5] = {true, true, true, true, false};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(gate.ProcessSample(in[i]), expected[i]) << i;
    EXPECT_FALSE(gate.isOpen);
    EXPECT_EQ(gate.muteCountdown, 0u);
}

TEST(NoiseGate, SilenceKeepsItClosedAndSignalOpensAtOnce)
{
    dsp::NoiseGateControl gate;
    ASSERT_TRUE(gate.Setup(Pars(-50, 100)));
    gate.Reset();
    for (int i = 0; i < 1000; ++i)
        ASSERT_FALSE(gate.ProcessSample(0.0));
    EXPECT_TRUE(gate.ProcessSample(0.5));
    EXPECT_EQ(gate.muteCountdown, 4800u);
    gate.Reset();
    EXPECT_FALSE(gate.isOpen);
    EXPECT_EQ(gate.muteCountdown, 0u);
    EXPECT_EQ(gate.peakDetector.envelope, 0.0);
    EXPECT_EQ(gate.gateMuteDelay, 4800u);
}

TEST(NoiseGate, QuietBlocksCountDownByTheirFrames)
{
    // A quiet block takes its frame count off the countdown: 100 - 100 closes the gate, while 100
    // - 99 leaves it open with one sample to go.
    const std::vector<float> quiet(100, 0.0f);
    dsp::NoiseGateControl gate;
    gate.isOpen = true;
    gate.muteCountdown = 100;
    EXPECT_FALSE(gate.ProcessSampleBlock(quiet.data(), 100, 1));
    EXPECT_FALSE(gate.isOpen);
    EXPECT_EQ(gate.muteCountdown, 0u);

    gate.isOpen = true;
    gate.muteCountdown = 100;
    EXPECT_TRUE(gate.ProcessSampleBlock(quiet.data(), 99, 1));
    EXPECT_EQ(gate.muteCountdown, 1u);

    // A loud block opens a closed gate with the full delay and does not reload an open one.
    dsp::NoiseGateControl g2;
    const std::vector<double> loud = {0.9, -0.9, 0.9, -0.9};
    EXPECT_TRUE(g2.ProcessSampleBlock(loud.data(), 4, 1));
    EXPECT_EQ(g2.muteCountdown, 48000u);
    g2.muteCountdown = 10;
    EXPECT_TRUE(g2.ProcessSampleBlock(loud.data(), 2, 2));
    EXPECT_EQ(g2.muteCountdown, 10u);
}
