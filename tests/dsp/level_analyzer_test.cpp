/*
 * Checks two ways of measuring loudness: a per-channel peak search that writes decibel levels for
 * interleaved blocks of several sample formats, and an analyzer that decides whether a stream is
 * silent. The analyzer reduces a block to its largest absolute sample, passes it to a state object
 * holding linear thresholds, a quiet counter and the peak, and calls back when the state is first
 * known or changes. The tests feed values in a fixed order because each result depends on the
 * state left by earlier values.
 */
#include "dsp/analysis/decibel.h"
#include "dsp/analysis/level_analyzer.h"
#include "dsp/sample_types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

using dsp::Sample24;

namespace {

// The callback stores the address of this object, so a Recorder must stay in place and outlive the
// analyzer given its Info. The tests declare it before the analyzer, which is therefore destroyed
// first.
struct Recorder
{
    std::vector<std::pair<std::wstring, bool>> calls;
    dsp::PeakAndSilenceAnalyzerInfo Info(std::wstring id = L"ch1")
    {
        dsp::PeakAndSilenceAnalyzerInfo info;
        info.id = std::move(id);
        info.callback = [this](const std::wstring& who, bool silent) { calls.emplace_back(who, silent); };
        return info;
    }
};

}  // namespace

TEST(PeakSearch, LevelsOfEverySampleType)
{
    std::vector<double> levels;
    // Samples are interleaved as two frames of two channels: channel 0 gets -32768 and 0, channel
    // 1 gets 100 and -16384. The negative sample wins in both, giving 32768/32768 = 0 dB and
    // 16384/32768.
    const short s[] = {-32768, 100, 0, -16384};
    ASSERT_TRUE(dsp::PlainPeakSearch(levels, s, 2, 2, 16, false, false));
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[0], 0.0);
    EXPECT_EQ(levels[1], 20 * std::log10(16384 * 0x1p-15));

    // The minimum is written as a subtraction because 2147483648 does not fit an int literal.
    const int i[] = {-2147483647 - 1};
    ASSERT_TRUE(dsp::PlainPeakSearch(levels, i, 1, 1, 32, false, false));
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(levels[0], 0.0);

    // The 24-bit minimum counts as 8388607, its one's complement, so its level lies just below 0
    // dB, while the 16-bit and 32-bit minimums reach exactly 0.
    const Sample24 t[] = {Sample24::FromInt(-8388608), Sample24::FromInt(-1)};
    ASSERT_TRUE(dsp::PlainPeakSearch(levels, t, 1, 2, 24, false, false));
    EXPECT_EQ(levels[0], 20 * std::log10(8388607 * 0x1p-23));
    EXPECT_EQ(levels[1], -6140.0);  // -1 counts by its one's complement, 0

    // Unsigned 8-bit samples are centred on 128. Channel 0 holds 128 twice and is at the floor;
    // channel 1 holds 0 and 200, and the 0 is a full 128 steps from the centre.
    const unsigned char u[] = {128, 0, 128, 200};
    ASSERT_TRUE(dsp::PlainPeakSearch(levels, u, 2, 2, 8, false, false));
    EXPECT_EQ(levels[0], -6140.0);
    EXPECT_EQ(levels[1], 0.0);

    const float f[] = {-0.5f, 0.25f, 0.0f, -0.0f};
    ASSERT_TRUE(dsp::PlainPeakSearch(levels, f, 2, 2, 32, true, false));
    EXPECT_EQ(levels[0], 20 * std::log10(0.5));
    EXPECT_EQ(levels[1], 20 * std::log10(0.25));
    // Floating-point peaks are not clamped: 2.0 gives a level above 0 dB.
    const double d[] = {2.0, 0.0};
    ASSERT_TRUE(dsp::PlainPeakSearch(levels, d, 1, 2, 64, true, false));
    EXPECT_EQ(levels[0], 20 * std::log10(2.0));
    EXPECT_EQ(levels[1], -6140.0);
}

TEST(PeakSearch, KeepsTheMaximumWhenAsked)
{
    std::vector<double> levels;
    const short loud[] = {16384};
    const short quiet[] = {1024};
    // The last argument keeps a stored level that is higher than the new one. It also works on the
    // first call, when the vector is still empty.
    dsp::PlainPeakSearch(levels, loud, 1, 1, 16, false, true);
    dsp::PlainPeakSearch(levels, quiet, 1, 1, 16, false, true);
    EXPECT_EQ(levels[0], 20 * std::log10(0.5));
    dsp::PlainPeakSearch(levels, quiet, 1, 1, 16, false, false);
    EXPECT_EQ(levels[0], 20 * std::log10(1024 * 0x1p-15));
}

TEST(PeakSearch, EmptyBlocksAndBadTypes)
{
    // The vector is resized to the channel count, here from three entries to two, and a block
    // without frames leaves the floor in both.
    std::vector<double> levels = {1.0, 2.0, 3.0};
    EXPECT_TRUE(dsp::PlainPeakSearch(levels, nullptr, 0, 2, 16, false, false));
    EXPECT_EQ(levels, (std::vector<double>{-6140.0, -6140.0}));
    levels = {5.0};
    // 12-bit samples are refused, but the vector has already grown to three channels: the old 5.0
    // stays and the new entries get the floor.
    EXPECT_FALSE(dsp::PlainPeakSearch(levels, nullptr, 4, 3, 12, false, false));
    EXPECT_EQ(levels, (std::vector<double>{5.0, -6140.0, -6140.0}));
    EXPECT_FALSE(dsp::PlainPeakSearch(levels, nullptr, 4, 3, 16, true, false));
    EXPECT_TRUE(dsp::PlainPeakSearch(levels, nullptr, 4, 0, 16, false, false));
    EXPECT_TRUE(levels.empty());
}

TEST(PeakAndSilence, ThresholdsToAndFromJson)
{
    dsp::PeakAndSilenceAnalyzerThresholds t;
    // Both levels are exactly representable as float, so the round trip can be compared for
    // equality.
    t.signalActivationLevel = -40.5f;
    t.signalDeactivationLevel = -60.0f;
    t.signalDeactivationCount = 12;
    JSON::Object json;
    t.GetToJson(json);
    EXPECT_EQ(json.GetString(), L"{\"SignalActivationLevel\":-40.5,\"SignalDeactivationCount\":12,"
                                L"\"SignalDeactivationLevel\":-60.0}");
    dsp::PeakAndSilenceAnalyzerThresholds back;
    EXPECT_TRUE(back.SetFromJson(json));
    EXPECT_EQ(back, t);

    // Every key falls back to its own default.
    JSON::Object partial;
    // A string and a negative count are rejected, while the integer -70 is accepted as a level.
    // The object still held -40.5 and 12, so the results show that defaults replace old values.
    partial[L"SignalActivationLevel"] = L"loud";
    partial[L"SignalDeactivationLevel"] = -70;
    partial[L"SignalDeactivationCount"] = -5;
    EXPECT_TRUE(back.SetFromJson(partial));
    EXPECT_EQ(back.signalActivationLevel, -45.0f);
    EXPECT_EQ(back.signalDeactivationLevel, -70.0f);
    EXPECT_EQ(back.signalDeactivationCount, 3000u);
    EXPECT_TRUE(back.SetFromJson(JSON::Object()));
    EXPECT_EQ(back, dsp::PeakAndSilenceAnalyzerThresholds());

    dsp::PeakAndSilenceAnalyzerThresholds nan;
    nan.signalActivationLevel = std::numeric_limits<float>::quiet_NaN();
    EXPECT_NE(nan, nan);
}

TEST(PeakAndSilence, FirstValueReportsTheState)
{
    Recorder rec;
    dsp::PeakAndSilenceAnalyzer a(rec.Info());
    a.Analyze(0.0f);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0], std::make_pair(std::wstring(L"ch1"), true));
    a.Analyze(0.0f);
    EXPECT_EQ(rec.calls.size(), 1u);
    // ClearState makes the next value report again.
    a.ClearState();
    // 0.001 is below both default thresholds, so the state stays silent; the second call comes
    // from ClearState alone.
    a.Analyze(0.001f);
    EXPECT_EQ(rec.calls.size(), 2u);
    // No callback is no fault.
    dsp::PeakAndSilenceAnalyzer quiet;
    quiet.Analyze(0.5f);
    EXPECT_FALSE(quiet.IsAudioStreamSilent());
}

TEST(PeakAndSilence, HysteresisWithDefaults)
{
    Recorder rec;
    dsp::PeakAndSilenceAnalyzer a(rec.Info());
    const float on = dsp::DbToValue(-45.0f);
    const float off = dsp::DbToValue(-52.0f);
    EXPECT_NEAR(on, 0.005623f, 1e-6f);
    EXPECT_NEAR(off, 0.002512f, 1e-6f);
    // Between the levels a silent stream stays silent.
    a.Analyze(on);
    EXPECT_TRUE(a.IsAudioStreamSilent());
    // Activation needs a value strictly above the threshold, so the very next float after it is
    // enough.
    a.Analyze(std::nextafter(on, 1.0f));
    EXPECT_FALSE(a.IsAudioStreamSilent());
    ASSERT_EQ(rec.calls.size(), 2u);
    EXPECT_FALSE(rec.calls[1].second);
    // 2999 quiet values, one between the levels (resets the count), then 3000 quiet values.
    for (int i = 0; i < 2999; ++i)
        a.Analyze(off);
    // The middle value, about 0.0041, does not wake or silence the stream, but it breaks the quiet
    // run. A value equal to the lower threshold counts as quiet, so 2999 of them plus the 0.0 make
    // 3000.
    a.Analyze((on + off) / 2);
    for (int i = 0; i < 2999; ++i)
        a.Analyze(off);
    EXPECT_FALSE(a.IsAudioStreamSilent());
    a.Analyze(0.0f);
    EXPECT_TRUE(a.IsAudioStreamSilent());
    ASSERT_EQ(rec.calls.size(), 3u);
    EXPECT_TRUE(rec.calls[2].second);
}

TEST(PeakAndSilence, SettersAndPeak)
{
    Recorder rec;
    dsp::PeakAndSilenceAnalyzer a(rec.Info());
    // The levels are about 0.501 and 0.1 as linear values: 0.4 stays silent, 0.6 activates, and
    // 0.1 deactivates at once because the count is 1.
    a.SetSignalActivationLevel(-6.0);
    a.SetSignalDeactivationLevel(-20.0);
    a.SetSignalDeactivationCount(1);
    a.SetId(L"other");
    a.Analyze(0.4f);
    EXPECT_TRUE(a.IsAudioStreamSilent());
    a.Analyze(0.6f);
    EXPECT_FALSE(a.IsAudioStreamSilent());
    a.Analyze(0.1f);
    EXPECT_TRUE(a.IsAudioStreamSilent());
    ASSERT_EQ(rec.calls.size(), 3u);
    EXPECT_EQ(rec.calls[2].first, L"other");
    // Reading returns the largest value since the last read, not the latest 0.1, and resets it to
    // zero.
    EXPECT_EQ(a.GetAudioLevel(), 0.6f);
    EXPECT_EQ(a.GetAudioLevel(), 0.0f);
}

TEST(PeakAndSilence, BlocksUseTheirLargestAbsoluteSample)
{
    const float block[] = {0.1f, -0.75f, 0.5f};
    EXPECT_EQ(dsp::PeakAndSilenceAnalyzer::GetLocalAbsMax(block, 3, 0.5f), 0.375f);
    EXPECT_EQ(dsp::PeakAndSilenceAnalyzer::GetLocalAbsMax(block, 0, 0.5f), 0.0f);
    EXPECT_EQ(dsp::PeakAndSilenceAnalyzer::GetLocalAbsMax(nullptr, 0, 1.0f), 0.0f);

    Recorder rec;
    dsp::PeakAndSilenceAnalyzer a(rec.Info());
    // An empty block is not a first value, so nothing is reported until the real block arrives.
    a.Analyze(nullptr, 0, 1.0f);
    EXPECT_TRUE(rec.calls.empty());
    // The gain is applied to the peak without clamping: 0.75 * 2 = 1.5. The first report already
    // says not silent.
    a.Analyze(block, 3, 2.0f);
    EXPECT_EQ(a.GetAudioLevel(), 1.5f);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_FALSE(rec.calls[0].second);

    float buf[] = {1, 2, 3};
    dsp::PeakAndSilenceAnalyzer::ClearBuffer(buf, 2);
    EXPECT_EQ(buf[0], 0.0f);
    EXPECT_EQ(buf[1], 0.0f);
    EXPECT_EQ(buf[2], 3.0f);
}

TEST(PeakAndSilence, StateMachineWithoutCallback)
{
    dsp::PeakAndSilenceAnalyzerThresholds t;
    t.signalDeactivationCount = 2;
    dsp::PeakAndSilenceAnalyzerState s;
    s.SetThresholds(t);
    EXPECT_EQ(s.activationLevel, dsp::DbToValue(-45.0f));
    EXPECT_FALSE(s.ProcessNewLocalAbsMax(0.0f));  // no first report
    EXPECT_TRUE(s.ProcessNewLocalAbsMax(0.5f));
    // The first quiet value brings the counter to 1 of 2 and the second changes the state; the
    // peak keeps the earlier 0.5.
    EXPECT_FALSE(s.ProcessNewLocalAbsMax(0.0f));
    EXPECT_TRUE(s.ProcessNewLocalAbsMax(0.0f));
    EXPECT_TRUE(s.silent);
    EXPECT_EQ(s.peak, 0.5f);
    EXPECT_EQ(s.counter, 2u);
    // Count 0 or 1: one quiet value is enough.
    t.signalDeactivationCount = 0;
    s.SetThresholds(t);
    EXPECT_TRUE(s.ProcessNewLocalAbsMax(0.5f));
    EXPECT_TRUE(s.ProcessNewLocalAbsMax(0.0f));
}
