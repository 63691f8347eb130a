/*
 * Runs the peak and silence analyzer on scripted blocks and compares the reports it makes with
 * expected lists. A script entry names the peak of each channel; MakeBlock turns it into samples,
 * Next serves these as the analyzer's source, and the callbacks set by Rig store each report with
 * the index of the block being pulled. Some tests leave the source aside and hand blocks straight
 * to Analyze, where the index stays 0 and the return value tells whether the block was measured.
 * The last test counts allocations instead of reports.
 */
#include "processors/audio_peak_silence_analyzer.h"

#include "chain_test_util.h"
#include "support/allocation_counter.h"

#include "dsp/analysis/decibel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

using namespace processors_test;
using media::AudioCodecType;
using media::MediaBuffer;
using media::MediaStreamID;

namespace {

const double notANumber = std::numeric_limits<double>::quiet_NaN();
// The detector's own levels: the dB values turned linear in single precision.
const double activation = dsp::DbToValue(-45.0f);
// About 0.0025, against 0.0056 for activation. A peak between the two, such as 0.003, neither
// wakes a silent channel nor counts as quiet on an active one.
const double deactivation = dsp::DbToValue(-52.0f);

// count blocks whose channel c peaks at peaks[c] (NaN fills the channel).
struct Blocks
{
    int count;
    // One value per channel; its size also sets the block's channel count, which may differ from
    // what the analyzer was set up for.
    std::vector<double> peaks;
    SampleCounter frames = 480;
    AudioCodecType type = AudioCodecType::PCM32FloatP;
};

// Makes a single block and ignores count, which matters to Rig::Next alone.
media::AudioBufferPtr MakeBlock(const Blocks& b)
{
    // The peak sits in every second frame, negative; the frames between hold half of it.
    std::vector<double> values;
    for (SampleCounter f = 0; f < b.frames; ++f) {
        for (double p : b.peaks) {
            // For a peak of 0.5 the frames run 0.25, -0.5, 0.25, -0.5, so finding it takes
            // absolute values and a look past the first frame. A block needs at least two frames
            // to reach its stated peak.
            values.push_back(f % 2 ? -p : p * 0.5);
        }
    }
    auto block =
        media::AudioBuffer::Allocate(Format(b.type, static_cast<unsigned>(b.peaks.size())), b.frames);
    // With no frames there is nothing to copy, but the block keeps its type and channel count and
    // so still reaches the measuring code.
    if (b.frames > 0) {
        block->PutAudioToBuffer(values.data(), 64, true, b.frames, static_cast<unsigned>(b.peaks.size()),
                                false, 0, 0, b.frames);
    }
    return block;
}

using Silence = std::tuple<int, unsigned long, bool>;  // block, channel, silent
using Levels = std::pair<int, std::vector<float>>;     // block, every channel's level

// An analyzer set up for `channels` behind a source that hands out the scripted blocks; the callbacks
// note the block being pulled, so a report made after the block was returned would carry the next index.
struct Rig
{
    MediaStreamID stream{L"link-7"};
    std::vector<Blocks> script;
    // Index of the next entry to take, so the one being served is entry - 1.
    size_t entry = 0;
    // Blocks of the current entry that are still to be served.
    int left = 0;
    int returned = 0;
    // The source and the callbacks hold this, so a Rig must not be copied or moved.
    std::shared_ptr<FunctionSource> source = std::make_shared<FunctionSource>([this] { return Next(); });
    std::shared_ptr<media::IAudioPeakAndSilenceAnalyzer> analyzer =
        media::CreateAudioPeakAndSilenceAnalyzer();
    std::vector<Silence> silence;
    std::vector<Levels> levels;
    std::vector<float> pending;

    // Sets up, connects and registers before the first pull, because the first measured block
    // already reports the state of each channel.
    Rig(uint32_t channels, dsp::PeakAndSilenceAnalyzerThresholds thresholds, std::vector<Blocks> blocks)
        : script(std::move(blocks))
    {
        EXPECT_TRUE(analyzer->Setup(L"link-7", channels, thresholds).IsOk());
        analyzer->ConnectMediaSource(source);
        analyzer->SelectStreamToProcess(stream, media::MediaType::Audio);
        analyzer->SetSilenceChangedCallback([this](unsigned long c, bool silent, const MediaStreamID& id) {
            EXPECT_EQ(id.GetStreamId(), L"link-7");
            silence.emplace_back(returned, c, silent);
        });
    }

    void ReportLevels(uint32_t period)
    {
        analyzer->SetLevelChangedCallback(period,
                                          [this](unsigned long c, float level, const MediaStreamID& id) {
                                              EXPECT_EQ(id, stream);
                                              // Relies on a report running through the channels
                                              // from 0 upwards: channel 0 opens a new entry and
                                              // the others append to it. Without that entry,
                                              // back() would refer to nothing.
                                              if (c == 0) {
                                                  levels.emplace_back(returned, std::vector<float>{});
                                              }
                                              levels.back().second.push_back(level);
                                          });
    }

    // Must not be called once Done() is true: an empty script has no entry to read, and a used-up
    // one would push left below 0, so that Done() never became true again.
    MediaBuffer Next()
    {
        // A loop rather than an if, so entries with a count of 0 are passed over. With counts 1
        // and 2, the first call takes entry 0, the second takes entry 1, and the third stays on
        // it.
        while (left == 0 && entry < script.size()) {
            left = script[entry++].count;
        }
        const Blocks& b = script[entry - 1];
        --left;
        MediaBuffer out;
        out.audioBuffer = MakeBlock(b);
        out.streamId = stream;
        return out;
    }

    bool Done() const { return left == 0 && entry == script.size(); }

    void PullAll()
    {
        while (!Done()) {
            const MediaBuffer b = analyzer->GetMediaData();
            EXPECT_TRUE(b.audioBuffer);
            ++returned;
        }
    }
};

}  // namespace

TEST(AudioPeakAndSilenceAnalyzer, SilenceReportsFollowTheThresholds)
{
    const dsp::PeakAndSilenceAnalyzerThresholds defaults;
    dsp::PeakAndSilenceAnalyzerThresholds quick;
    // Two quiet blocks in a row are enough for silence, which keeps the scripts short; the default
    // takes 3000.
    quick.signalDeactivationCount = 2;
    // The smallest float above the activation level. Paired with the level itself, it pins the
    // comparison down to strictly greater.
    const double above = std::nextafter(static_cast<float>(activation), 1.0f);
    const struct
    {
        const char* what;
        dsp::PeakAndSilenceAnalyzerThresholds thresholds;
        uint32_t channels;
        std::vector<Blocks> blocks;
        // Traced for the waking case, peaks 0, 0.5, 0.003, 0, 0 with a count of 2: block 0 reports
        // silent, block 1 active. Block 2 lies between the two levels and does not count, so
        // blocks 3 and 4 are the two quiet ones and silence comes at 4, not at 3.
        std::vector<Silence> expected;
    } cases[] = {
        {"the first block reports every channel's state",
         defaults,
         2,
         {{1, {0.001, 0.01}}},
         {{0, 0, true}, {0, 1, false}}},
        {"exactly the activation level stays silent, just above activates",
         defaults,
         2,
         {{1, {activation, above}}, {1, {activation, above}}},
         {{0, 0, true}, {0, 1, false}}},
        {"3000 quiet blocks silence an active channel; a loud one in between restarts the count",
         defaults,
         1,
         {{1, {0.01}}, {2999, {deactivation}}, {1, {0.01}}, {2999, {deactivation}}, {1, {deactivation}}},
         {{0, 0, false}, {6000, 0, true}}},
        {"a loud block wakes a silent channel at once",
         quick,
         1,
         {{1, {0.0}}, {1, {0.5}}, {1, {0.003}}, {2, {0.0}}},
         {{0, 0, true}, {1, 0, false}, {4, 0, true}}},
        {"no number keeps a silent channel silent and counts towards silence on an active one",
         quick,
         2,
         {{1, {0.0, 0.01}}, {2, {notANumber, notANumber}}},
         {{0, 0, true}, {0, 1, false}, {2, 1, true}}},
        {"a block of another channel count passes unmeasured",
         defaults,
         2,
         {{1, {0.5, 0.5, 0.5}}, {1, {0.5, 0.0}}},
         {{1, 0, false}, {1, 1, true}}},
        {"a block without frames has peak 0",
         quick,
         1,
         {{1, {0.5}}, {2, {0.5}, 0}},
         {{0, 0, false}, {2, 0, true}}},
        {"integer and interleaved layouts are converted",
         defaults,
         2,
         {{1, {0.001, 0.5}, 480, AudioCodecType::PCM16Fixed},
          {1, {0.5, 0.001}, 441, AudioCodecType::PCM32Float}},
         {{0, 0, true}, {0, 1, false}, {1, 0, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh Rig for each case, so no channel state or quiet count carries over.
        Rig rig(c.channels, c.thresholds, c.blocks);
        rig.PullAll();
        EXPECT_EQ(rig.silence, c.expected);
    }
}

TEST(AudioPeakAndSilenceAnalyzer, LevelReportsComeOncePerPeriodWithTheLastPeaks)
{
    const struct
    {
        const char* what;
        // Counted in frames, not in blocks or milliseconds.
        uint32_t period;
        std::vector<Blocks> blocks;
        // In the first case ten blocks of 480 make 4800 frames, so block 9 reports, and with its
        // own peaks rather than the larger or the earlier ones. The five blocks after index 19 do
        // not fill another period. The values are exact in binary, so floats can be compared for
        // equality.
        std::vector<Levels> expected;
    } cases[] = {
        {"every tenth block of 480 at a period of 4800",
         4800,
         {{9, {0.1, 0.2}}, {1, {0.25, 0.5}}, {9, {0.1, 0.2}}, {1, {0.75, 0.0}}, {5, {0.1, 0.2}}},
         {{9, {0.25f, 0.5f}}, {19, {0.75f, 0.0f}}}},
        {"every block at a period of 0, also one without frames",
         0,
         {{1, {0.25, 0.5}}, {1, {0.5, 0.25}, 0}},
         {{0, {0.25f, 0.5f}}, {1, {0.0f, 0.0f}}}},
        {"frames of blocks without frames do not count",
         960,
         {{1, {0.25, 0.5}}, {3, {0.5, 0.25}, 0}, {1, {0.5, 0.5}}},
         {{4, {0.5f, 0.5f}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(2, {}, c.blocks);
        rig.ReportLevels(c.period);
        rig.PullAll();
        EXPECT_EQ(rig.levels, c.expected);
    }
}

TEST(AudioPeakAndSilenceAnalyzer, StateClearsSetupRepeatsAndLateCallbacksCatchUp)
{
    Rig rig(3, {}, {{4, {0.5, 0.5}}});
    // A second set-up leaves exactly its own channel count.
    rig.analyzer->Setup(L"link-7", 2, {});
    // The three channels of the first set-up no longer fit, so this block is refused.
    EXPECT_FALSE(rig.analyzer->Analyze(*MakeBlock({1, {0.5, 0.5, 0.5}})));
    EXPECT_TRUE(rig.analyzer->Analyze(*MakeBlock({1, {0.5, 0.5}})));
    // One first report for each of the two channels; the silence callback set before the second
    // set-up is still in force.
    EXPECT_EQ(rig.silence.size(), 2u);

    // Frames count while no level callback is set, so one set later fires at once.
    rig.analyzer->Analyze(*MakeBlock({1, {0.5, 0.5}}));
    rig.ReportLevels(960);
    // The two measured blocks of 480 frames already fill the period of 960, so even 10 more frames
    // bring the report, and it carries the peaks of this short block.
    rig.analyzer->Analyze(*MakeBlock({1, {0.25, 0.5}, 10}));
    ASSERT_EQ(rig.levels.size(), 1u);
    EXPECT_EQ(rig.levels[0].second, (std::vector<float>{0.25f, 0.5f}));

    // After clearing, every channel reports again and the period starts afresh.
    rig.silence.clear();
    rig.analyzer->ClearProcessingState();
    rig.analyzer->Analyze(*MakeBlock({1, {0.5, 0.0}}));
    EXPECT_EQ(rig.silence, (std::vector<Silence>{{0, 0, false}, {0, 1, true}}));
    // The 480 frames since clearing fall short of 960, so no second level report has come.
    EXPECT_EQ(rig.levels.size(), 1u);

    // Suggestions are answered through the connected source; once Reset has cut the connection,
    // the next test gets 0 here.
    EXPECT_EQ(rig.analyzer->SuggestAudioBufferSampleSize(0, rig.stream), 480);
    rig.analyzer->SuggestAudioFormat(AudioCodecType::PCM24Fixed, rig.stream);
    EXPECT_EQ(rig.source->suggestedType, AudioCodecType::PCM24Fixed);
}

TEST(AudioPeakAndSilenceAnalyzer, ResetReleasesCallbacksAndStopsMeasuring)
{
    // Its use count shows whether the analyzer still holds a callback, and its value counts the
    // calls made.
    auto held = std::make_shared<int>(0);
    {
        Rig rig(2, {}, {{1, {0.5, 0.5}}});
        rig.analyzer->SetLevelChangedCallback(
            0, [held](unsigned long, float, const MediaStreamID&) { ++*held; });
        rig.analyzer->Reset();
        EXPECT_EQ(held.use_count(), 1);
        // Reset also drops the source, so a pull yields a null buffer.
        EXPECT_TRUE(rig.analyzer->GetMediaData().IsNull());
        EXPECT_FALSE(rig.analyzer->Analyze(*MakeBlock({1, {0.5, 0.5}})));
        EXPECT_EQ(rig.analyzer->SuggestAudioBufferSampleSize(480, rig.stream), 0);

        // Blocks pass again once connected, but nothing is measured before the next set-up.
        rig.analyzer->ConnectMediaSource(rig.source);
        EXPECT_TRUE(rig.analyzer->GetMediaData().audioBuffer);
        EXPECT_TRUE(rig.silence.empty());

        rig.analyzer->SetLevelChangedCallback(
            0, [held](unsigned long, float, const MediaStreamID&) { ++*held; });
        // One reference here and one in the callback just set, which the end of this scope has to
        // release.
        EXPECT_EQ(held.use_count(), 2);
    }
    // Destruction releases the callbacks first.
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(*held, 0);
}

TEST(AudioPeakAndSilenceAnalyzer, ReusesItsWorkBlockWhileRateAndFrameCountStay)
{
    Rig rig(2, {}, {});
    auto allocationsFor = [&](const Blocks& b) {
        const media::AudioBufferPtr block = MakeBlock(b);
        // Read after the block is made, so that only what Analyze allocates is counted.
        const uint64_t before = quillon_test::AllocationsOfThisThread();
        EXPECT_TRUE(rig.analyzer->Analyze(*block));
        return quillon_test::AllocationsOfThisThread() - before;
    };
    // The order of the rows matters, as each starts from the work block the row before it left
    // behind.
    const struct
    {
        Blocks block;
        bool allocates;
    } cases[] = {
        {{1, {0.5, 0.5}, 480, AudioCodecType::PCM32Float}, true},    // the first work block
        {{1, {0.5, 0.5}, 480, AudioCodecType::PCM16Fixed}, false},   // same rate and frame count
        {{1, {0.5, 0.5}, 441, AudioCodecType::PCM32Float}, true},    // another frame count
        {{1, {0.5, 0.5}, 441, AudioCodecType::PCM32Float}, false},   //
        {{1, {0.5, 0.5}, 441, AudioCodecType::PCM32FloatP}, false},  // measured in place, work block released
        {{1, {0.5, 0.5}, 441, AudioCodecType::PCM32Float}, true},    // so made anew
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(allocationsFor(cases[i].block) > 0, cases[i].allocates) << i;
    }

    // A new set-up for more channels: the old work block has too few planes to be reused.
    rig.analyzer->Setup(L"link-7", 4, {});
    // A period of 0 reports at every block. Four different peaks then show that each channel was
    // measured from its own plane.
    rig.ReportLevels(0);
    EXPECT_TRUE(
        rig.analyzer->Analyze(*MakeBlock({1, {0.125, 0.25, 0.375, 0.5}, 441, AudioCodecType::PCM32Float})));
    ASSERT_EQ(rig.levels.size(), 1u);
    EXPECT_EQ(rig.levels[0].second, (std::vector<float>{0.125f, 0.25f, 0.375f, 0.5f}));
}
