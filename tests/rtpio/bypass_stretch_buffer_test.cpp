/*
 * Exercises `Media::BypassStretchBuffer`, a ring of interleaved float frames kept near a middle
 * level, through its push, pull and level calls, its log records and its fill statistic. A new
 * buffer starts with the configured delay already filled with silence, so a test first pulls that
 * silence before it meets pushed audio. Pushes and pulls return a bool, and false covers both a
 * refusal that moves nothing and a correction after which the data was still stored or delivered;
 * the level from `GetNumElems` tells the two apart. The tests run from a table of edge cases,
 * through a random comparison with a simple queue, to single properties such as layout, wrapping
 * and unusable settings. Expected levels are in frames, computed as rate times milliseconds over
 * 1000, so 5 ms at 48 kHz is 240.
 */
#include "rtpio/stretch/bypass_stretch_buffer.h"

#include "media/audio_test_util.h"
#include "rtpio/stretch_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using media::SampleCounter;
using media_test::Format;
using media_test::Samples;

// The registry finds the fill statistic by these labels, so the statistic test must look it up
// with the same set that the buffer was constructed with.
const metrics::Labels kRxLabels = {{metrics::DeviceId, "rx"}, metrics::LabelCompBypassStretchBuffer};

// Fills only the settings the tests vary. With `log` false the buffer still records refused calls
// at level 0, but not its creation or its overflow and underflow corrections.
Media::BypassStretchBufferInfo Info(const std::wstring& name, uint32_t rate, uint32_t channels,
                                    uint32_t delay, uint32_t maxDelay, bool log = false)
{
    Media::BypassStretchBufferInfo info;
    info.name = name;
    info.sampleRate = rate;
    info.channelCount = channels;
    info.delayMs = delay;
    info.maxDelayMs = maxDelay;
    info.logEnabled = log;
    return info;
}

// Planar frames whose channel c sample of frame k is (first + k) * (c + 1): never 0, unique per channel.
std::vector<float> Planar(uint32_t channels, SampleCounter frames, float first)
{
    // Channels lie one after the other: two channels of three frames from 1 give 1 2 3 2 4 6.
    // Samples are nonzero only while `first` is positive, which the checks that tell audio from
    // silence rely on.
    std::vector<float> samples(static_cast<size_t>(frames) * channels);
    for (uint32_t c = 0; c < channels; ++c) {
        for (SampleCounter k = 0; k < frames; ++k) {
            samples[c * frames + k] = (first + static_cast<float>(k)) * static_cast<float>(c + 1);
        }
    }
    return samples;
}

media::AudioBufferPtr FloatBuffer(uint32_t channels, SampleCounter frames, float value)
{
    // Every sample gets the same value, so the fill needs no knowledge of the channel order.
    // Callers mostly use 7 as a mark that shows whether a pull wrote to the memory at all.
    auto buffer = media::AudioBuffer::Allocate(Format(media_test::kF32, channels), frames);
    auto* data = reinterpret_cast<float*>(buffer->GetMemoryPtr());
    std::fill_n(data, static_cast<size_t>(frames) * channels, value);
    return buffer;
}

bool AllEqual(const std::vector<float>& values, float value)
{
    // Compares exactly, which is sound here because the values looked for are written directly and
    // not computed. An empty vector counts as equal.
    return std::all_of(values.begin(), values.end(), [value](float v) { return v == value; });
}

}  // namespace

// Push and pull sequences from the corrections' edges, at 48 kHz with two channels.
TEST(BypassStretchBuffer, SequencesOfPushesAndPulls)
{
    // op: 'P' sample push, 'L' buffer pull, 'S' sample pull. out (pulls): 'A' audio, 'Z' silence,
    // 'U' untouched (only a buffer pull can leave its output untouched), 'H' the held frames (audible
    // of them pushed audio, the rest the initial silence) and silence after them.
    struct Step
    {
        char op;
        SampleCounter frames;
        bool result;
        // Frames held after the step, checked for refused steps too, which must leave the level
        // where it was.
        uint64_t fill;
        // The defaults let a push be written with four values. 'A' has no branch in the loop
        // below, so such a pull is judged by its result and level, while the random traffic test
        // compares the samples themselves.
        char out = 'A';
        SampleCounter audible = 0;
    };
    struct Case
    {
        const char* what;
        uint32_t delay;
        uint32_t maxDelay;
        bool log;
        // Level right after construction, before any step: 48 frames per ms times the delay, so
        // 240 for 5 ms.
        uint64_t initialFill;
        std::vector<Step> steps;
        // (level, text after the buffer's name)
        std::vector<std::pair<int, std::wstring>> records;
    };
    const std::wstring creating = L": Creating BP stretch buffer ";
    // With 5 and 9 ms the middle level is 240 frames and the store holds 432. For example, at 340
    // held a push of 100 finds room for 92, so the oldest 100 are dropped to reach 240 and the
    // push ends at 340 again. A push of 200 at that point has the same 100 dropped, ends at 440
    // and thereby enlarges the store from 432 to 440, which is why the later refusal of 441 names
    // 440.
    const Case cases[] = {
        {"a push above the middle level is refused, the middle level itself is taken",
         5,
         9,
         true,
         240,
         {{'P', 241, false, 240}, {'P', 240, false, 480}},
         {{5, creating},
          {0, L": Trying to push 241 samples with max capacity of 432 samples."},
          {0, L": Total overflow"}}},
        {"a push that fits is taken without a correction",
         5,
         9,
         true,
         240,
         {{'P', 48, true, 288}, {'L', 148, true, 140}, {'P', 240, true, 380}, {'P', 100, false, 340}},
         {{5, creating}, {0, L": Total overflow"}}},
        {"the first push tops up what pulls took of the initial silence, later ones do not",
         5,
         9,
         false,
         240,
         {{'L', 100, true, 140, 'Z'},
          {'P', 48, false, 288},
          {'L', 240, true, 48, 'Z'},
          {'L', 10, true, 38},
          {'P', 48, true, 86}},
         {}},
        {"halving drops down to the middle, then the store grows",
         5,
         9,
         true,
         240,
         {{'P', 100, true, 340},
          {'P', 100, false, 340},
          {'P', 200, false, 440},
          {'L', 441, false, 440, 'U'},
          {'L', 440, true, 0}},
         {{5, creating},
          {0, L": Total overflow"},
          {0, L": Total overflow"},
          {0, L": Trying to pull 441 samples with max capacity of 440 samples."}}},
        {"an underflow plays what is held, empties the store, and the next push primes it",
         5,
         9,
         true,
         240,
         {{'L', 300, false, 0, 'Z'},
          {'P', 48, false, 288},
          {'S', 300, false, 0, 'H', 48},
          {'P', 48, false, 288},
          {'L', 288, true, 0},
          {'P', 48, false, 288}},
         {{5, creating}, {0, L": Total underflow"}}},
        {"a pull larger than the store is refused",
         5,
         9,
         false,
         240,
         {{'L', 433, false, 240, 'U'}, {'S', 433, false, 240, 'Z'}, {'P', 200, false, 440}},
         {{0, L": Trying to pull 433 samples with max capacity of 432 samples."},
          {0, L": Trying to pull 433 samples with max capacity of 432 samples."}}},
        {"a delay of 0 starts empty and refuses every push",
         0,
         9,
         false,
         0,
         {{'P', 1, false, 0}, {'P', 0, false, 0}, {'L', 1, false, 0, 'Z'}, {'L', 0, true, 0}},
         {{0, L": Trying to push 1 samples with max capacity of 432 samples."}}},
        {"without any store every pull is refused",
         0,
         0,
         false,
         0,
         {{'P', 1, false, 0}, {'L', 1, false, 0, 'U'}},
         {{0, L": Trying to push 1 samples with max capacity of 0 samples."},
          {0, L": Trying to pull 1 samples with max capacity of 0 samples."}}},
    };
    const uint32_t channels = 2;
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A name of its own for each case, ended by a dot when the records are fetched, keeps the
        // records of one case from being matched against another.
        const std::wstring name = L"seq" + std::to_wstring(index++);
        // Must exist before the buffer, because the first expected record of a logging case is
        // written while the buffer is constructed.
        stretch_test::LogRecords log;
        metrics::Registry registry;
        Media::BypassStretchBuffer buffer(registry, kRxLabels,
                                          Info(name, 48000, channels, c.delay, c.maxDelay, c.log));
        EXPECT_EQ(buffer.GetNumElems(), c.initialFill);
        // Runs on across the steps, and also past refused pushes, so frames from different pushes
        // of a case carry different values and none is 0.
        float next = 1;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            SCOPED_TRACE(testing::Message() << "step " << i << " " << s.op << s.frames);
            std::vector<float> out;
            if (s.op == 'P') {
                const auto samples = Planar(channels, s.frames, next);
                next += static_cast<float>(s.frames);
                EXPECT_EQ(buffer.PushData(samples.data(), s.frames), s.result);
            } else if (s.op == 'L') {
                // The 7s tell three outcomes apart: left alone they mean the pull did not touch
                // the buffer, zeros mean silence was written, and other values are audio.
                auto pulled = FloatBuffer(channels, s.frames, 7.0f);
                EXPECT_EQ(buffer.PullData(*pulled), s.result);
                out = Samples<float>(*pulled);
            } else {
                // The pointer form differs from the buffer form on refusal: a request of 433
                // frames against a store of 432 leaves an `AudioBuffer` as it was but fills the
                // caller's array with zeros.
                out.assign(static_cast<size_t>(s.frames) * channels, 7.0f);
                EXPECT_EQ(buffer.PullData(out.data(), s.frames), s.result);
            }
            EXPECT_EQ(buffer.GetNumElems(), s.fill);
            if (s.op != 'P' && s.out == 'Z') {
                EXPECT_TRUE(AllEqual(out, 0.0f));
            } else if (s.op != 'P' && s.out == 'U') {
                EXPECT_TRUE(AllEqual(out, 7.0f));
            } else if (s.op != 'P' && s.out == 'H') {
                // Counting nonzero samples finds the pushed audio because pushed samples are never
                // 0. In the underflow case 288 frames are held, 240 of silence and 48 of audio, so
                // a pull of 300 must contain 48 * 2 = 96 nonzero samples.
                const auto sounding =
                    std::count_if(out.begin(), out.end(), [](float v) { return v != 0.0f; });
                EXPECT_EQ(sounding, s.audible * channels);
            }
        }
        std::vector<std::pair<int, std::wstring>> expected;
        for (const auto& [level, text] : c.records) {
            expected.emplace_back(level, name + L".Bypass" + text);
        }
        // Compares the whole list, so an extra record fails the case as much as a lacking one.
        // This is how the table shows that refilling an empty store returns false without a record
        // of its own.
        EXPECT_EQ(log.Starting(name + L"."), expected);
    }
}

// A plain queue of frames with the same rules, against which every result and sample is checked through
// random pushes and pulls of every form: the ring's wrapping and growth must never show.
TEST(BypassStretchBuffer, MatchesAQueueThroughRandomTraffic)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Sanitized builds run this some hundredfold slower; a quarter of the steps still wraps and grows the
    // ring.
    constexpr int kSteps = 5000;
#else
    constexpr int kSteps = 20000;
#endif
    const uint32_t channels = 2;
    // 5 ms at 48 kHz. It is at once the starting level, the largest push that is accepted and the
    // level an overflow drops back to.
    const uint64_t middle = 240;
    // 9 ms at 48 kHz, and it only grows. An overflow push adds at most 240 frames to at most 240
    // held, so it never passes 480.
    uint64_t storage = 432;
    // Becomes true with the first accepted push, even one of zero frames. It limits the top-up of
    // the initial silence to that push.
    bool pushed = false;
    metrics::Registry registry;
    Media::BypassStretchBuffer buffer(registry, kRxLabels, Info(L"model", 48000, channels, 5, 9));
    std::deque<std::vector<float>> model(middle, std::vector<float>(channels, 0.0f));
    // The fixed seed repeats the same run each time. Taking remainders of the raw numbers, and not
    // a standard distribution, keeps the sequence the same across standard libraries, since only
    // the engine's output is prescribed.
    std::mt19937 random(41);
    // Even 20000 pushes of 249 frames would keep the doubled second channel below 10 million,
    // under the 2^24 up to which a float holds every whole number, so neighbouring frames stay
    // distinct.
    float next = 1;
    for (int i = 0; i < kSteps; ++i) {
        SCOPED_TRACE(i);
        // 0 to 2 choose the three forms of push, and 3 to 5 all mean a pull. Pushes average about
        // 125 frames and pulls about 250, so the store runs dry often.
        const int kind = static_cast<int>(random() % 6);
        if (kind < 3) {
            // 0 to 249, so that zero-frame pushes occur as well as a few above the middle level of
            // 240, which must be refused.
            const SampleCounter n = static_cast<SampleCounter>(random() % 250);
            const auto planar = Planar(channels, n, next);
            next += static_cast<float>(n);
            bool expected = false;
            // A refused push changes nothing in the model, neither the frames nor the `pushed`
            // flag, so a later push can still be the first.
            if (static_cast<uint64_t>(n) <= middle) {
                expected = true;
                // An empty store is filled to the middle level before the new frames go in, which
                // restores the delay. The result is false although the push is stored: 48 frames
                // pushed into an empty store leave 288.
                if (model.empty()) {
                    model.assign(middle, std::vector<float>(channels, 0.0f));
                    expected = false;
                } else if (!pushed && model.size() < middle) {
                    // Whatever is held here is still initial silence, so adding the missing
                    // silence behind it cannot split any audio. With 140 left, 100 frames are
                    // added before the push.
                    model.resize(middle, std::vector<float>(channels, 0.0f));
                    expected = false;
                }
                pushed = true;
                // The subtraction cannot wrap around, because `storage` is raised below whenever
                // the model outgrows it. The room is measured after the refill above, so a single
                // push may both refill and overflow.
                if (static_cast<uint64_t>(n) > storage - model.size()) {
                    // Drops the oldest frames and keeps the newest 240. At or below the middle
                    // level nothing is dropped, and the store grows instead: 240 held plus 240
                    // pushed gives 480.
                    while (model.size() > middle) {
                        model.pop_front();
                    }
                    expected = false;
                }
                for (SampleCounter k = 0; k < n; ++k) {
                    std::vector<float> frame(channels);
                    for (uint32_t c = 0; c < channels; ++c) {
                        frame[c] = planar[c * n + k];
                    }
                    model.push_back(frame);
                }
                // Growth is permanent and also raises the largest pull that is accepted, which the
                // pull branch tests against the same variable.
                storage = std::max<uint64_t>(storage, model.size());
            }
            bool result = false;
            if (kind == 0) {
                result = buffer.PushData(planar.data(), n);
            } else if (kind == 1) {
                // The buffer may call the producer more than once for one push, when the ring
                // wraps. `offset` counts frames from the start of the push, so it has to be added
                // when reading the planar source.
                result = buffer.PushData(
                    [&](float* to, const SampleCounter& frames, const SampleCounter& offset,
                        dsp::AudioChannelPlacement, std::optional<unsigned long>) {
                        for (SampleCounter k = 0; k < frames; ++k) {
                            for (uint32_t c = 0; c < channels; ++c) {
                                to[k * channels + c] = planar[c * n + offset + k];
                            }
                        }
                    },
                    n);
            } else {
                auto pushed = media::AudioBuffer::Allocate(Format(media_test::kF32P, channels), n);
                pushed->CopyAudioFromMemoryToBuffer<float>(planar.data(), n, channels, true);
                // The `AudioBuffer` form is used only with at least one frame; a push of zero
                // frames goes through the pointer form instead.
                result = n == 0 ? buffer.PushData(planar.data(), 0) : buffer.PushData(*pushed);
            }
            // Asserting ends the test at the first difference, since from then on model and buffer
            // would hold different frames and each later mismatch would only follow from this one.
            ASSERT_EQ(result, expected);
        } else {
            // 0 to 499, which goes past the largest size the store can reach, so refused pulls
            // keep occurring even after it has grown.
            const SampleCounter n = static_cast<SampleCounter>(random() % 500);
            std::vector<float> expectedOut(static_cast<size_t>(n) * channels, 0.0f);
            bool expected = false;
            if (static_cast<uint64_t>(n) <= storage) {
                // Too few frames: the held ones, then silence.
                expected = static_cast<uint64_t>(n) <= model.size();
                for (SampleCounter k = 0; k < n && !model.empty(); ++k) {
                    for (uint32_t c = 0; c < channels; ++c) {
                        expectedOut[c * n + k] = model.front()[c];
                    }
                    model.pop_front();
                }
            }
            // Prefilled with 7 so that the silence after the held frames, and the silence of a
            // refused pull, must really have been written.
            std::vector<float> out(expectedOut.size(), 7.0f);
            ASSERT_EQ(buffer.PullData(out.data(), n), expected)
                << n << " of " << model.size() << " in " << storage;
            // A refused pull gives silence too.
            ASSERT_EQ(out, expectedOut);
        }
        ASSERT_EQ(buffer.GetNumElems(), model.size());
    }
}

TEST(BypassStretchBuffer, ProducerWritesStraightIntoTheRingInPieces)
{
    const uint32_t channels = 2;
    metrics::Registry registry;
    Media::BypassStretchBuffer buffer(registry, kRxLabels, Info(L"producer", 48000, channels, 5, 9));

    struct Piece
    {
        float* to;
        SampleCounter frames;
        SampleCounter offset;
        dsp::AudioChannelPlacement placement;
        std::optional<unsigned long> channel;
    };
    std::vector<Piece> pieces;
    // Frame k of a push gets the value base + k on every channel.
    const auto producer = [&pieces, channels](float base) {
        // `base` is copied, so the returned callable keeps its value after `producer` returns,
        // while `pieces` is shared by reference and must be cleared between pushes that are
        // inspected separately.
        return
            [&pieces, channels, base](float* to, const SampleCounter& frames, const SampleCounter& offset,
                                      dsp::AudioChannelPlacement placement, std::optional<unsigned long> ch) {
                pieces.push_back({to, frames, offset, placement, ch});
                for (SampleCounter k = 0; k < frames; ++k) {
                    for (uint32_t c = 0; c < channels; ++c) {
                        to[k * channels + c] = base + static_cast<float>(offset + k);
                    }
                }
            };
    };
    EXPECT_TRUE(buffer.PushData(producer(1000), 150));  // frames 240 .. 389: one piece
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].frames, 150);
    EXPECT_EQ(pieces[0].offset, 0);
    std::vector<float> drained(240 * channels);
    // Of the 240 silent frames 200 go, which leaves 40 silent and 150 pushed ones. The read
    // position is now 200, so the freed start of the ring is available to the next push.
    ASSERT_TRUE(buffer.PullData(drained.data(), 200));  // 40 silent frames left, from frame 200 of 432

    pieces.clear();
    EXPECT_TRUE(buffer.PushData(producer(2000), 100));  // frames 390 .. 431, then 0 .. 57
    ASSERT_EQ(pieces.size(), 2u);
    // Writing resumes at frame 390, so 432 - 390 = 42 frames fit before the end and the other 58
    // continue at the start with offset 42.
    EXPECT_EQ(pieces[0].frames, 42);
    EXPECT_EQ(pieces[0].offset, 0);
    EXPECT_EQ(pieces[1].frames, 58);
    EXPECT_EQ(pieces[1].offset, 42);
    // The second piece starts the storage: 390 frames before the first.
    EXPECT_EQ(pieces[0].to - pieces[1].to, 390 * channels);
    for (const auto& p : pieces) {
        EXPECT_EQ(p.placement, dsp::AudioChannelPlacement::Interleaved);
        EXPECT_FALSE(p.channel.has_value());
    }

    EXPECT_EQ(buffer.GetNumElems(), 290u);
    // Pulls all 290 frames: 232 from frame 200 to the end of the ring and 58 from its start, so
    // the read crosses the same seam as the write did.
    auto out = FloatBuffer(channels, 290, 7.0f);
    ASSERT_TRUE(buffer.PullData(*out));
    const auto values = Samples<float>(*out);
    for (size_t k = 0; k < 290; ++k) {
        const float want = k < 40    ? 0.0f
                           : k < 190 ? 1000.0f + static_cast<float>(k - 40)
                                     : 2000.0f + static_cast<float>(k - 190);
        ASSERT_EQ(values[k * channels], want) << k;
        ASSERT_EQ(values[k * channels + 1], want) << k;
    }

    // A producer push is admitted like any other.
    pieces.clear();
    // One frame above the middle level of 240. The refusal has to come before the producer is
    // called, which the empty list on the next line confirms.
    EXPECT_FALSE(buffer.PushData(producer(0), 241));
    EXPECT_TRUE(pieces.empty());
    EXPECT_FALSE(buffer.PushData(Media::StretchBufProducer(), 10));
}

// The sample push takes planar input and the sample pull gives planar output.
TEST(BypassStretchBuffer, PlanarInAndPlanarOut)
{
    metrics::Registry registry;
    Media::BypassStretchBuffer buffer(registry, kRxLabels, Info(L"planar", 48000, 2, 5, 9));
    const float in[] = {1, 2, 101, 102};  // L0 L1 R0 R1
    // The 2 frames go behind the 240 silent ones, so those have to be pulled before the pushed
    // samples show.
    ASSERT_TRUE(buffer.PushData(in, 2));
    std::vector<float> silence(240 * 2, 7.0f);
    ASSERT_TRUE(buffer.PullData(silence.data(), 240));
    EXPECT_TRUE(AllEqual(silence, 0.0f));

    // Behind them the interleaved frames (L0, R0), (L1, R1): a float buffer shows the ring's layout.
    auto interleaved = FloatBuffer(2, 1, 7.0f);
    ASSERT_TRUE(buffer.PullData(*interleaved));
    EXPECT_EQ(Samples<float>(*interleaved), (std::vector<float>{1, 101}));
    // One frame, (2, 102), is still held. Had the store been empty, this push would have been
    // preceded by fresh silence and returned false.
    ASSERT_TRUE(buffer.PushData(in, 2));
    std::vector<float> out(3 * 2);
    ASSERT_TRUE(buffer.PullData(out.data(), 3));
    // The held frames are (2, 102), (1, 101), (2, 102), and the planar pull gives the whole left
    // channel first, then the right one.
    EXPECT_EQ(out, (std::vector<float>{2, 1, 2, 102, 101, 102}));
}

// The pull into the caller's channel arrays gives what the planar pull gives, also where the store wraps
// and when it runs dry; an array count other than the buffer's is refused.
TEST(BypassStretchBuffer, PullIntoChannelArraysMatchesThePlanarPull)
{
    metrics::Registry registry;
    // Both buffers get the same settings and the same traffic, so any difference in result,
    // samples or level comes from the form of the pull.
    Media::BypassStretchBuffer planar(registry, kRxLabels, Info(L"planar", 48000, 2, 5, 9));
    Media::BypassStretchBuffer arrays(registry, kRxLabels, Info(L"arrays", 48000, 2, 5, 9));
    float first = 1;
    // Pushes of 100 and pulls of 130 frames walk the read position around the 432-frame store and
    // empty it now and then.
    for (int step = 0; step < 40; ++step) {
        SCOPED_TRACE(step);
        const std::vector<float> in = Planar(2, 100, first);
        first += 100;
        ASSERT_EQ(planar.PushData(in.data(), 100), arrays.PushData(in.data(), 100));
        // Three steps push 300 frames but pull only 260, so the level climbs over time until a
        // push overflows and is corrected in both buffers alike.
        if (step % 3 == 0) {
            continue;
        }
        std::vector<float> expected(2 * 130, 7.0f);
        const bool ok = planar.PullData(expected.data(), 130);
        std::vector<float> left(130, 7.0f);
        std::vector<float> right(130, 7.0f);
        float* channels[2] = {left.data(), right.data()};
        ASSERT_EQ(arrays.PullChannels(channels, 2, 130), ok);
        // The planar output holds the left channel in its first 130 samples and the right one in
        // the next 130.
        ASSERT_EQ(left, std::vector<float>(expected.begin(), expected.begin() + 130));
        ASSERT_EQ(right, std::vector<float>(expected.begin() + 130, expected.end()));
        ASSERT_EQ(arrays.GetNumElems(), planar.GetNumElems());
    }
    std::vector<float> one(10, 7.0f);
    float* single[1] = {one.data()};
    // Unlike a refused sample pull, which writes silence, a wrong array count leaves the caller's
    // memory untouched.
    EXPECT_FALSE(arrays.PullChannels(single, 1, 10));
    EXPECT_TRUE(AllEqual(one, 7.0f));
}

// Every PCM layout goes in and comes out as the same samples, whether it is copied or converted.
TEST(BypassStretchBuffer, EveryLayoutCarriesTheSameSamples)
{
    const uint32_t channels = 2;
    const SampleCounter frames = 48;
    // Exact in 16 bits.
    std::vector<float> planar(frames * channels);
    for (size_t i = 0; i < planar.size(); ++i) {
        // Runs from -40/128 to 55/128, well inside full scale. Each value is a whole multiple of
        // 256/32768, so passing through 16 bits loses nothing and the outputs can be compared
        // exactly.
        planar[i] = static_cast<float>(static_cast<int>(i) - 40) / 128.0f;
    }
    const uint32_t types[] = {media_test::kF32,  media_test::kF32P, media_test::kS16,
                              media_test::kS16P, media_test::kS32,  media_test::kF64};
    std::vector<float> reference;
    for (const uint32_t pushType : types) {
        for (const uint32_t pullType : types) {
            SCOPED_TRACE(testing::Message() << "push " << pushType << " pull " << pullType);
            metrics::Registry registry;
            // 1 ms and 2 ms give 48 silent frames in a store of 96, so the push of 48 just fits
            // and is taken without a correction. A new buffer for each pair of layouts keeps the
            // pairs independent.
            Media::BypassStretchBuffer buffer(registry, kRxLabels, Info(L"layouts", 48000, channels, 1, 2));
            auto pushed = media::AudioBuffer::Allocate(Format(pushType, channels), frames);
            ASSERT_EQ(pushed->CopyAudioFromMemoryToBuffer<float>(planar.data(), frames, channels, true),
                      frames);
            EXPECT_TRUE(buffer.PushData(*pushed));
            std::vector<float> silence(frames * channels);
            ASSERT_TRUE(buffer.PullData(silence.data(), frames));

            auto pulled = media::AudioBuffer::Allocate(Format(pullType, channels), frames);
            ASSERT_TRUE(buffer.PullData(*pulled));
            std::vector<float> out(frames * channels);
            ASSERT_EQ(pulled->CopyAudioFromBufferToMemory<float>(out.data(), channels, true), frames);
            EXPECT_EQ(out, planar);
        }
    }
}

TEST(BypassStretchBuffer, RefusesBuffersItCannotRead)
{
    metrics::Registry registry;
    Media::BypassStretchBuffer buffer(registry, kRxLabels, Info(L"invalid", 48000, 2, 5, 9));
    auto empty = media::AudioBuffer::Allocate();
    auto compressed = media::AudioBuffer::Allocate(Format(media_test::kMp3, 2), 100ul);
    for (auto* b : {empty.get(), compressed.get()}) {
        EXPECT_FALSE(buffer.PushData(*b));
        EXPECT_FALSE(buffer.PullData(*b));
    }
    // The cast selects the overload that takes a sample pointer.
    EXPECT_FALSE(buffer.PushData(static_cast<const float*>(nullptr), 4));
    EXPECT_FALSE(buffer.PullData(static_cast<float*>(nullptr), 4));
    // Still the initial silence: no refused push added frames and no refused pull took any.
    EXPECT_EQ(buffer.GetNumElems(), 240u);
}

// A buffer of another channel count is converted, never copied raw past its end.
TEST(BypassStretchBuffer, AdaptsBuffersOfAnotherChannelCount)
{
    metrics::Registry registry;
    Media::BypassStretchBuffer buffer(registry, kRxLabels, Info(L"adapt", 48000, 2, 1, 2));
    // Two mono frames. After the 48 frames of initial silence are pulled, exactly these two
    // remain.
    auto mono = media_test::Filled<float>(media_test::kF32, 1, {0.5f, -0.5f});
    EXPECT_TRUE(buffer.PushData(*mono));
    std::vector<float> silence(48 * 2);
    ASSERT_TRUE(buffer.PullData(silence.data(), 48));
    EXPECT_EQ(buffer.GetNumElems(), 2u);
    auto four = FloatBuffer(4, 2, 7.0f);
    ASSERT_TRUE(buffer.PullData(*four));
    const auto out = Samples<float>(*four);
    EXPECT_EQ(out.size(), 8u);
    // The output is interleaved with four channels, so the first channel of frame 0 is at index 0
    // and that of frame 1 at index 4.
    EXPECT_EQ(out[0], 0.5f);
    EXPECT_EQ(out[4], -0.5f);
}

// Underflow silences a pulled buffer completely, also beyond the 32 channels a mask can name.
TEST(BypassStretchBuffer, UnderflowSilencesEveryChannel)
{
    for (const uint32_t type : {media_test::kF32, media_test::kS16}) {
        metrics::Registry registry;
        Media::BypassStretchBuffer buffer(registry, kRxLabels, Info(L"wide", 48000, 40, 5, 9));
        // 300 frames against the 240 held causes an underflow, not a refusal, because the store
        // has room for 432.
        auto pulled = media::AudioBuffer::Allocate(Format(type, 40), SampleCounter(300));
        // Marks each byte as nonzero, so a channel or frame the pull leaves out shows up. All
        // bytes zero means silence in both formats tested.
        std::memset(pulled->GetMemoryPtr(), 0x11, pulled->GetDataSize());
        EXPECT_FALSE(buffer.PullData(*pulled));
        const auto bytes = Samples<uint8_t>(*pulled);
        EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; })) << type;
    }
}

// A sample pull that is refused gives silence, not what an earlier pull left behind.
TEST(BypassStretchBuffer, RefusedSamplePullGivesSilence)
{
    metrics::Registry registry;
    Media::BypassStretchBuffer buffer(registry, kRxLabels, Info(L"refused", 48000, 2, 5, 9));
    const auto in = Planar(2, 200, 1);
    ASSERT_FALSE(buffer.PushData(in.data(), 200));  // overflow: the store grows to 440
    std::vector<float> out(440 * 2, 7.0f);
    ASSERT_TRUE(buffer.PullData(out.data(), 440));
    // Makes sure the earlier pull carried audio; otherwise leftovers from it could not be told
    // from silence in the last check.
    ASSERT_FALSE(AllEqual(out, 0.0f));
    // The store is empty here, so the push returns false for the refill: 240 silent frames plus
    // 200 make 440, which exactly fills the grown store.
    ASSERT_FALSE(buffer.PushData(in.data(), 200));
    std::vector<float> big(441 * 2, 7.0f);
    EXPECT_FALSE(buffer.PullData(big.data(), 441));
    EXPECT_TRUE(AllEqual(big, 0.0f));
    EXPECT_EQ(buffer.GetNumElems(), 440u);
}

// At 44.1 kHz a pull of 441 frames counts as 10 ms: the hundredth pull reaches 1000 ms, the next one
// clears the statistic before it observes. The values are fill levels in frames.
TEST(BypassStretchBuffer, FillStatisticRestartsAfterASecondOfPulls)
{
    metrics::Registry registry;
    Media::BypassStretchBuffer buffer(registry, kRxLabels, Info(L"stat", 44100, 1, 20, 40));
    auto* stat = stretch_test::BufferSizeStat(registry, kRxLabels);
    ASSERT_NE(stat, nullptr);
    EXPECT_TRUE(stat->IsEmpty());
    const auto in = Planar(1, 441, 1);
    auto out = FloatBuffer(1, 441, 0);
    // Each round goes from 882 to 1323 and back to 882. Minimum and maximum both being 882 shows
    // that the level is observed after the pull has taken its frames.
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(buffer.PushData(in.data(), 441));
        ASSERT_TRUE(buffer.PullData(*out));
    }
    auto data = stat->Get(false);
    EXPECT_EQ(data.steps, 100u);
    EXPECT_EQ(data.min, 882.0);
    EXPECT_EQ(data.max, 882.0);

    // 882 + 300 - 441 = 741. A maximum of 741 proves the restart, as the older 882 would otherwise
    // still be the larger value.
    ASSERT_TRUE(buffer.PushData(in.data(), 300));
    ASSERT_TRUE(buffer.PullData(*out));
    data = stat->Get(false);
    EXPECT_EQ(data.steps, 1u);
    EXPECT_EQ(data.max, 741.0);

    // Failed pulls leave it alone.
    auto big = FloatBuffer(1, 2000, 0);
    EXPECT_FALSE(buffer.PullData(*big));
    EXPECT_EQ(stat->Get(false).steps, 1u);
}

TEST(BypassStretchBuffer, NeverResamplesNorRaisesEvents)
{
    metrics::Registry registry;
    Media::BypassStretchBuffer buffer(registry, kRxLabels, Info(L"ratio", 48000, 2, 5, 9));
    int events = 0;
    int texts = 0;
    buffer.SetBufferEventCallback([&](Media::StretchBufEventTypes) { ++events; });
    buffer.SetBufferLogCallback([&](const std::wstring&) { ++texts; });
    EXPECT_EQ(buffer.SetIoRatio(1.5), 1.0);
    EXPECT_EQ(buffer.GetIoRatio(), 1.0);
    buffer.OnSyncError();
    std::wostringstream statistics;
    EXPECT_FALSE(buffer.CollectStatistics(statistics));
    EXPECT_TRUE(statistics.str().empty());
    std::vector<float> out(500 * 2);
    // Pulling 300 of 240 frames underflows. The next push refills the empty store and overflows it
    // (240 + 240 is above 432), and the one after overflows again, so each correction takes place
    // while the callbacks must stay quiet.
    buffer.PullData(out.data(), 300);
    buffer.PushData(out.data(), 240);
    buffer.PushData(out.data(), 240);
    EXPECT_EQ(events, 0);
    EXPECT_EQ(texts, 0);
}

// A rate below 1 kHz or no channels would divide by zero: such a buffer says so once and fails every
// push and pull.
TEST(BypassStretchBuffer, UnusableConfigurationFailsEverything)
{
    const struct
    {
        uint32_t rate;
        uint32_t channels;
        const wchar_t* record;
    } cases[] = {
        {999, 2, L"bad0.Bypass: Cannot run at 999 Hz with 2 channels: every push and pull fails"},
        {48000, 0, L"bad1.Bypass: Cannot run at 48000 Hz with 0 channels: every push and pull fails"},
        {0, 1, L"bad2.Bypass: Cannot run at 0 Hz with 1 channels: every push and pull fails"},
    };
    int index = 0;
    for (const auto& c : cases) {
        const std::wstring name = L"bad" + std::to_wstring(index++);
        SCOPED_TRACE(testing::Message() << c.rate << " Hz " << c.channels << " channels");
        stretch_test::LogRecords log;
        metrics::Registry registry;
        Media::BypassStretchBuffer buffer(registry, kRxLabels, Info(name, c.rate, c.channels, 5, 9, true));
        std::vector<float> samples(96, 7.0f);
        EXPECT_FALSE(buffer.PushData(samples.data(), 4));
        EXPECT_FALSE(buffer.PushData([](float*, const SampleCounter&, const SampleCounter&,
                                        dsp::AudioChannelPlacement, std::optional<unsigned long>) {},
                                     4));
        EXPECT_FALSE(buffer.PullData(samples.data(), 4));
        // With no channels the range is empty and the check holds trivially; with two, the first 8
        // samples must have been set to silence.
        EXPECT_TRUE(
            std::all_of(samples.begin(), samples.begin() + 4 * c.channels, [](float v) { return v == 0; }));
        // Has two channels whatever the case configures, so the buffer forms are refused because
        // of the settings and not because the audio is unreadable.
        auto pcm = FloatBuffer(2, 4, 7.0f);
        EXPECT_FALSE(buffer.PushData(*pcm));
        EXPECT_FALSE(buffer.PullData(*pcm));
        if (c.channels == 0) {
            EXPECT_EQ(buffer.GetNumElems(), 0u);
        }
        const auto records = log.Starting(name + L".");
        // Logging is on, so the creation comes first and the complaint second. Five failed calls
        // precede this check, so a total of two shows that the complaint is not repeated for each
        // call.
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[1], (std::pair<int, std::wstring>(0, c.record)));
    }
}
