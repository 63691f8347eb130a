/*
 * Checks the gain adjuster against a separate model of its gain over time, frame by frame.
 * ConstantSource feeds blocks with a fixed level per channel, so an output sample divided by its
 * level is the gain applied to that frame. Connected puts an adjuster behind such a source at a
 * given start gain, a test issues its commands, and PullAndCheck pulls blocks and compares samples
 * and reported gain with a list of Pieces evaluated by EnvelopeAt. Commands take seconds and the
 * model counts frames, at 48000 per second.
 */
#include "processors/gain_adjuster.h"

#include "chain_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

using namespace processors_test;
using media::AudioCodecType;
using media::MediaBuffer;
using media::MediaStreamID;

namespace {

// One piece of a gain envelope: a linear run over frames from one gain to another. A piece of 0 frames
// ends the envelope with its gain held for ever.
struct Piece
{
    SampleCounter frames;
    double from;
    double to;
};

// The gain of frame k; with reached, the gain reached when k frames have passed (a jump at k comes later).
double EnvelopeAt(const std::vector<Piece>& pieces, SampleCounter k, bool reached = false)
{
    // Each piece passed is subtracted from k, which is then relative to the next piece. With
    // {24000, 0.2, 0.2}, {96000, 0.2, 1.0}, frame 72000 becomes frame 48000 of the second piece,
    // halfway up, and gives 0.6.
    for (const Piece& p : pieces) {
        // With {4800, 0.2, 0.2}, {0, 0.5, 0.5}, k = 4800 gives 0.5 as a frame but 0.2 as the gain
        // reached. The test for k > 0 keeps a piece of 0 frames from dividing 0 by 0.
        if (k < p.frames || (reached && k == p.frames && k > 0)) {
            return p.from + (p.to - p.from) * static_cast<double>(k) / static_cast<double>(p.frames);
        }
        k -= p.frames;
    }
    // Beyond the last piece its end gain holds, so the list must not be empty.
    return pieces.back().to;
}

// Hands out blocks of a fixed layout whose channel c holds the constant level[c].
struct ConstantSource
{
    AudioCodecType type;
    SampleCounter frames;
    std::vector<double> levels{1.0, -0.5};
    // The generator captures this, so a ConstantSource must stay where it was created while its
    // source is in use; a copy would share a source that still reads the original. The helpers
    // therefore take it by reference.
    std::shared_ptr<FunctionSource> source = std::make_shared<FunctionSource>([this] { return Next(); });

    // Builds a fresh block for each call, so scaling one in place does not affect the next, and a
    // test can call it directly to get the unscaled input for comparison.
    MediaBuffer Next() const
    {
        std::vector<double> values;
        for (SampleCounter f = 0; f < frames; ++f) {
            values.insert(values.end(), levels.begin(), levels.end());
        }
        MediaBuffer b;
        b.audioBuffer = Block(type, static_cast<unsigned>(levels.size()), values);
        b.streamId = MediaStreamID(L"s");
        return b;
    }
};

// Pulls blocks until `total` frames have passed and checks every sample against the envelope, starting
// at envelope frame `first`; returns the frames pulled.
SampleCounter PullAndCheck(media::IGainAdjuster& gain, ConstantSource& input, SampleCounter total,
                           const std::vector<Piece>& envelope, SampleCounter first = 0)
{
    SampleCounter k = 0;
    // Only whole blocks are pulled, so the result can exceed total: 14400 frames in blocks of 331
    // take 44 blocks, or 14564 frames. Callers that go on from the gain reached must use the
    // returned count.
    while (k < total) {
        const MediaBuffer b = gain.GetMediaData();
        const std::vector<double> v = Values(*b.audioBuffer);
        const size_t channels = input.levels.size();
        for (size_t i = 0; i < v.size(); ++i) {
            const SampleCounter frame = k + static_cast<SampleCounter>(i / channels);
            const double expected = input.levels[i % channels] * EnvelopeAt(envelope, first + frame);
            // The tolerance leaves room for rounding in 32-bit blocks, where neighbouring values
            // just above 1.0 lie about 1.2e-7 apart. The first mismatch ends the check, as one
            // wrong ramp would otherwise report thousands of frames.
            if (std::fabs(v[i] - expected) > 2.5e-7) {
                ADD_FAILURE() << "frame " << first + frame << ": " << v[i] << " instead of " << expected;
                return k;
            }
        }
        k += input.frames;
        // Uses the gain reached because a jump that falls on the block's end is not reported until
        // the next block is pulled.
        EXPECT_NEAR(gain.GetCurrentGain(), EnvelopeAt(envelope, first + k, true), 1e-9)
            << "after frame " << first + k;
    }
    return k;
}

std::shared_ptr<media::IGainAdjuster> Connected(ConstantSource& input, double startGain)
{
    auto gain = media::CreateGainAdjuster();
    gain->ConnectMediaSource(input.source);
    // A time of 0 sets the gain at once, so the start gain is in force before the first pull.
    gain->SetGain(startGain, 0.0);
    return gain;
}

}  // namespace

TEST(GainAdjuster, OneSecondRampIsLinearAcrossBlocksAndEndsExactlyOnTarget)
{
    ConstantSource input{AudioCodecType::PCM32Float, 480};
    auto gain = Connected(input, 1.0);
    gain->SetGain(0.0, 1.0);
    // A timed command alone does not move the gain; pulled frames do. One block of 480 out of
    // 48000 frames then takes it from 1.0 to 0.99.
    EXPECT_EQ(gain->GetCurrentGain(), 1.0);
    gain->GetMediaData();
    EXPECT_NEAR(gain->GetCurrentGain(), 0.99, 1e-12);
    // The remaining 99 blocks end the ramp on exactly 0, and the block after it is silent.
    PullAndCheck(*gain, input, 99 * 480 + 480, {{48000, 1.0, 0.0}, {0, 0.0, 0.0}}, 480);
    // Compared exactly, since a ramp that summed up rounded steps could stop just short of
    // silence.
    EXPECT_EQ(gain->GetCurrentGain(), 0.0);
}

TEST(GainAdjuster, FadesFollowTheirEnvelopesFrameByFrame)
{
    const struct
    {
        const char* what;
        double from;
        std::function<void(media::IGainAdjuster&)> command;
        // The third argument of both fades is the hold and the fourth the ramp time: 0.5 and 2.0 s
        // become 24000 and 96000 frames. When there is nothing to ramp, the two differ. The
        // fade-in drops its ramp time and stays at its start gain, 0.5 and not 0.3, while the
        // fade-out still waits it out, holding for 0.2 + 0.25 s, or 21600 frames, before its jump.
        std::vector<Piece> envelope;
    } cases[] = {
        {"fade-in from below its start: hold, then ramp without a jump",
         0.2,
         [](auto& g) { g.FadeIn(0.0, 1.0, 0.5, 2.0); },
         {{24000, 0.2, 0.2}, {96000, 0.2, 1.0}, {0, 1.0, 1.0}}},
        {"fade-in above the current gain: jump to the start, then ramp",
         0.2,
         [](auto& g) { g.FadeIn(0.5, 1.0, 0.0, 1.0); },
         {{48000, 0.5, 1.0}, {0, 1.0, 1.0}}},
        {"fade-in to a target below its start: only the hold and the jump",
         0.2,
         [](auto& g) { g.FadeIn(0.5, 0.3, 0.1, 1.0); },
         {{4800, 0.2, 0.2}, {0, 0.5, 0.5}}},
        {"fade-out: hold, ramp down, jump to the after-fade gain",
         0.8,
         [](auto& g) { g.FadeOut(0.0, 1.0, 1.0, 3.0); },
         {{48000, 0.8, 0.8}, {144000, 0.8, 0.0}, {0, 1.0, 1.0}}},
        {"fade-out to a target above the gain holds it, then jumps",
         0.8,
         [](auto& g) { g.FadeOut(1.0, 0.5, 0.2, 0.25); },
         {{21600, 0.8, 0.8}, {0, 0.5, 0.5}}},
        {"ramp up over a time that is not a whole number of blocks",
         0.0,
         [](auto& g) { g.SetGain(2.0, 0.125); },
         {{6000, 0.0, 2.0}, {0, 2.0, 2.0}}},
    };
    for (const auto& c : cases) {
        for (AudioCodecType type :
             {AudioCodecType::PCM32Float, AudioCodecType::PCM32FloatP, AudioCodecType::PCM64Float}) {
            // Blocks of 480 end together with most pieces, while blocks of 331 put the piece
            // boundaries inside a block, so that one block has to be split between two gains.
            for (SampleCounter block : {480, 331}) {
                SCOPED_TRACE(std::string(c.what) + ", block " + std::to_string(block) + ", type " +
                             std::to_string(media::ToValue(type)));
                ConstantSource input{type, block};
                auto gain = Connected(input, c.from);
                c.command(*gain);
                // Another 4800 frames after the last timed piece check that the final gain is
                // held.
                SampleCounter total = 4800;
                for (const Piece& p : c.envelope) {
                    total += p.frames;
                }
                PullAndCheck(*gain, input, total, c.envelope);
                EXPECT_EQ(gain->GetCurrentGain(), c.envelope.back().to);
            }
        }
    }
}

TEST(GainAdjuster, CommandInMidRampContinuesFromTheGainReached)
{
    for (SampleCounter block : {480, 331}) {
        SCOPED_TRACE(block);
        ConstantSource input{AudioCodecType::PCM32Float, block};
        auto gain = Connected(input, 1.0);
        gain->SetGain(0.0, 1.0);
        const SampleCounter done = PullAndCheck(*gain, input, 14400, {{48000, 1.0, 0.0}, {0, 0.0, 0.0}});
        // The new ramp must start here and not at the old target: 0.7 after 14400 frames with
        // blocks of 480, about 0.6966 after 14564 with blocks of 331. It also gets its full 24000
        // frames, whatever was left of the old one.
        const double reached = 1.0 - static_cast<double>(done) / 48000.0;
        gain->SetGain(1.0, 0.5);
        PullAndCheck(*gain, input, 24000 + 960, {{24000, reached, 1.0}, {0, 1.0, 1.0}});

        gain->GetMediaData();
        gain->FadeOut(0.0, 0.25, 0.0, 0.1);
        PullAndCheck(*gain, input, 4800 + 960, {{4800, 1.0, 0.0}, {0, 0.25, 0.25}});
    }
}

TEST(GainAdjuster, UnityGainLeavesSamplesBitIdentical)
{
    // Multiplying a signalling NaN by 1.0 would quieten it, so these bits show any multiplication.
    const uint32_t patterns[] = {0x7fa00001u, 0x80000000u, 0x00000001u, 0x3f800001u};
    auto block = media::AudioBuffer::Allocate(Format(AudioCodecType::PCM32Float, 4), SampleCounter(480));
    auto source = std::make_shared<FunctionSource>([&] {
        for (int f = 0; f < 480; ++f) {
            // One frame is 16 bytes, four channels of 4 bytes. Refilling on each pull undoes what
            // the previous step did to the block.
            std::memcpy(block->GetMemoryPtr() + 16 * f, patterns, 16);
        }
        MediaBuffer b;
        b.audioBuffer = block;
        return b;
    });
    // Looks at the test's own block, which works because the gain is applied in place. The bytes
    // are compared because a NaN is unequal even to itself.
    auto untouched = [&] {
        for (int f = 0; f < 480; ++f) {
            if (std::memcmp(block->GetMemoryPtr() + 16 * f, patterns, 16) != 0) {
                return false;
            }
        }
        return true;
    };
    auto gain = media::CreateGainAdjuster();
    gain->ConnectMediaSource(source);
    gain->GetMediaData();
    EXPECT_TRUE(untouched()) << "no steps at 1.0";

    // The hold of 0.5 s spans 24000 frames, so the next block lies wholly inside it at gain 1.0.
    gain->FadeOut(0.0, 1.0, 0.5, 0.5);
    gain->GetMediaData();
    EXPECT_TRUE(untouched()) << "holding 1.0 inside a fade";

    gain->SetGain(0.5, 0.0);
    gain->GetMediaData();
    // Counter-check: a gain of 0.5 must alter the bits, or the other checks would prove nothing.
    EXPECT_FALSE(untouched());
    gain->SetGain(1.0, 0.0);
    gain->GetMediaData();
    EXPECT_TRUE(untouched()) << "back at 1.0";
}

TEST(GainAdjuster, IntegerBlocksPassWhileTheRampAdvancesByTheirFrames)
{
    ConstantSource ints{AudioCodecType::PCM16Fixed, 480, {0.5, -0.25}};
    ConstantSource floats{AudioCodecType::PCM32Float, 480};
    auto gain = Connected(ints, 1.0);
    // The ramp spans 960 frames, so one block of 480 brings the gain to 0.5 although the integer
    // samples themselves come out unscaled.
    gain->SetGain(0.0, 0.02);

    MediaBuffer b = gain->GetMediaData();
    EXPECT_EQ(Values(*b.audioBuffer), Values(*ints.Next().audioBuffer));
    EXPECT_NEAR(gain->GetCurrentGain(), 0.5, 1e-12);

    // A compressed block takes no time.
    auto mp3 = std::make_shared<FunctionSource>([] {
        MediaBuffer m;
        m.audioBuffer = media::AudioBuffer::Allocate(Format(AudioCodecType::MP3, 2), 417ul);
        return m;
    });
    gain->ConnectMediaSource(mp3);
    EXPECT_TRUE(gain->GetMediaData().audioBuffer);
    EXPECT_NEAR(gain->GetCurrentGain(), 0.5, 1e-12);

    // Changing the source keeps the gain and the running ramp: the float blocks pick it up at 0.5
    // with its other 480 frames to go.
    gain->ConnectMediaSource(floats.source);
    PullAndCheck(*gain, floats, 960, {{480, 0.5, 0.0}, {0, 0.0, 0.0}});
}

TEST(GainAdjuster, ImmediateChangesAndIgnoredCommands)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct
    {
        const char* what;
        std::function<void(media::IGainAdjuster&)> command;
        // Read before any pull, which separates a time of exactly 0 (already 0.25) from the other
        // odd times (still 1.0 until the next block). 0.00001 s is 0.48 of a frame.
        double gainNow;
        // The gains of the first and the last frame of the next block.
        double first, last;
    } cases[] = {
        {"time 0 changes the gain at once", [](auto& g) { g.SetGain(0.25, 0.0); }, 0.25, 0.25, 0.25},
        {"a step under one frame takes effect at the next block", [](auto& g) { g.SetGain(0.25, 0.00001); },
         1.0, 0.25, 0.25},
        {"a negative time too", [](auto& g) { g.SetGain(0.25, -1.0); }, 1.0, 0.25, 0.25},
        {"a time that is not a number too", [&](auto& g) { g.SetGain(0.25, nan); }, 1.0, 0.25, 0.25},
        // Gains that are not finite would poison every later sample; the running ramp goes on.
        {"a gain that is not a number is ignored", [&](auto& g) { g.SetGain(nan, 0.0); }, 1.0, 1.0, 0.99},
        {"an infinite gain is ignored", [&](auto& g) { g.SetGain(inf, 1.0); }, 1.0, 1.0, 0.99},
        {"a fade-in to no number is ignored", [&](auto& g) { g.FadeIn(0.0, nan, 0.0, 1.0); }, 1.0, 1.0, 0.99},
        {"a fade-in from infinity is ignored", [&](auto& g) { g.FadeIn(inf, 1.0, 0.0, 1.0); }, 1.0, 1.0,
         0.99},
        {"a fade-out to infinity is ignored", [&](auto& g) { g.FadeOut(-inf, 1.0, 0.0, 1.0); }, 1.0, 1.0,
         0.99},
        {"a fade-out back to no number is ignored", [&](auto& g) { g.FadeOut(0.0, nan, 0.0, 1.0); }, 1.0, 1.0,
         0.99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ConstantSource input{AudioCodecType::PCM64Float, 480, {1.0}};
        auto gain = Connected(input, 1.0);
        gain->SetGain(0.0, 1.0);  // running when the command comes
        c.command(*gain);
        EXPECT_EQ(gain->GetCurrentGain(), c.gainNow);
        const std::vector<double> v = Values(*gain->GetMediaData().audioBuffer);
        EXPECT_DOUBLE_EQ(v.front(), c.first);
        // The last of 480 frames has index 479, so the running ramp gives 1 - 479/48000, one step
        // of 1/48000 above 0.99; the tolerance covers that step.
        EXPECT_NEAR(v.back(), c.last, 1.0 / 48000 + 1e-12);
        EXPECT_TRUE(std::isfinite(gain->GetCurrentGain()));
    }
}

TEST(GainAdjuster, ResetDropsSourceGainAndSteps)
{
    ConstantSource input{AudioCodecType::PCM32Float, 480};
    auto gain = Connected(input, 0.5);
    gain->SetGain(0.0, 1.0);
    EXPECT_EQ(gain->SuggestAudioFormat(AudioCodecType::PCM16Fixed, MediaStreamID(L"s")),
              AudioCodecType::PCM16Fixed);
    EXPECT_EQ(input.source->suggestedType, AudioCodecType::PCM16Fixed);
    // FunctionSource answers 0 with 480, so this result shows that the question reached the
    // source. After Reset the same call gives 0, as no source is connected.
    EXPECT_EQ(gain->SuggestAudioBufferSampleSize(0, MediaStreamID(L"s")), 480);
    EXPECT_EQ(gain->QueryMediaSource(), input.source);
    // Clearing the processing state must keep the source, the gain and the ramp: the next pull
    // still lowers the gain below 0.5.
    gain->ClearProcessingState();
    gain->GetMediaData();
    EXPECT_LT(gain->GetCurrentGain(), 0.5);

    gain->Reset();
    EXPECT_EQ(gain->GetCurrentGain(), 1.0);
    EXPECT_TRUE(gain->GetMediaData().IsNull());
    EXPECT_EQ(gain->SuggestAudioBufferSampleSize(0, MediaStreamID(L"s")), 0);
    gain->ConnectMediaSource(input.source);
    // An envelope of one piece without frames expects 1.0 throughout, so a ramp that survived
    // Reset would fail here.
    PullAndCheck(*gain, input, 960, {{0, 1.0, 1.0}});
}

TEST(GainAdjuster, CommandsFromAnotherThreadWhileTheCyclePulls)
{
    ConstantSource input{AudioCodecType::PCM32FloatP, 480};
    auto gain = Connected(input, 1.0);
    std::atomic<bool> stop{false};
    std::thread control([&] {
        for (int i = 0; !stop.load(); ++i) {
            switch (i % 4) {
            case 0:
                // The gains set here run from 0 to 1.0 (0.25 * 4), as do those of the fades, so
                // whatever order the commands and pulls fall in, an applied gain outside that
                // range is an error.
                gain->SetGain(0.25 * (i % 5), 0.003);
                break;
            case 1:
                gain->FadeIn(0.1, 0.9, 0.001, 0.002);
                break;
            case 2:
                gain->FadeOut(0.0, 1.0, 0.0, 0.004);
                break;
            default:
                gain->SetGain(gain->GetCurrentGain(), 0.0);
                break;
            }
        }
    });
    for (int i = 0; i < 2000; ++i) {
        const std::vector<double> v = Values(*gain->GetMediaData().audioBuffer);
        // Steps over the second channel: the first has level 1.0, so its samples are the gain
        // itself, while the other has -0.5 and would fall outside the range.
        for (size_t s = 0; s < v.size(); s += 2) {
            ASSERT_TRUE(v[s] >= -1e-6 && v[s] <= 1.0 + 1e-6) << v[s];
        }
    }
    // Has to come before the join, because the control loop ends only when it sees the flag.
    stop = true;
    control.join();
}
