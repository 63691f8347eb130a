/*
 * Checks that AudioPartitionerPcm turns pushes of arbitrary length into periods of a fixed number
 * of frames. Samples that do not fill a period wait for the next push, and each finished period is
 * handed to OutputCallback. The blocks carry consecutive values, so a sample's value shows its
 * place in the stream and a lost, repeated or misplaced sample is easy to spot. Other tests cover
 * disabled setups, conversion from float planes and pushes from two threads.
 */
#include "media/buffers/audio_partitioner_pcm.h"

#include "media/audio_test_util.h"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

using media::AudioBuffer;
using media::AudioPartitionerPcm;
using media::SampleCounter;
using namespace media_test;

namespace {

media::AudioFormat PcmFormat(uint32_t type, unsigned channels)
{
    return media::AudioFormat(media::AudioCodecType(type), 48000, channels, nullptr);
}

// Records what the callback delivers. Attach captures this, so the object must stay in place for
// as long as the partitioner can still call back.
struct Periods
{
    std::vector<std::vector<float>> seen;
    std::vector<SampleCounter> counts;

    void Attach(AudioPartitionerPcm& p)
    {
        p.OutputCallback = [this](const AudioBuffer& period, const SampleCounter& count) {
            // The samples are stored as a separate vector because the partitioner reuses its
            // period buffer after the callback.
            seen.push_back(Samples<float>(period));
            counts.push_back(count);
        };
    }
};

// Makes a mono float block with the values first, first + 1 and so on; passing the running frame
// total as first keeps the stream continuous.
media::AudioBufferPtr Block(SampleCounter frames, float first)
{
    std::vector<float> v(static_cast<std::size_t>(frames));
    std::iota(v.begin(), v.end(), first);
    return Filled(kF32, 1, v);
}

}  // namespace

TEST(AudioPartitionerPcm, CutsPushesIntoPeriods)
{
    AudioPartitionerPcm partitioner(PcmFormat(kF32, 1), 960);
    Periods periods;
    periods.Attach(partitioner);
    partitioner.Push(*Block(480, 0));
    EXPECT_TRUE(periods.seen.empty());
    partitioner.Push(*Block(480, 480));
    ASSERT_EQ(periods.seen.size(), 1u);
    EXPECT_EQ(periods.counts[0], 0);  // a period buffer of exactly one period reports fill 0
    EXPECT_EQ(periods.seen[0][959], 959.0f);
    partitioner.Push(*Block(480, 960));
    EXPECT_EQ(periods.seen.size(), 1u);

    // 480 pending + 2500 = three periods and 100 left at the start of the period buffer.
    partitioner.Push(*Block(2500, 1440));
    ASSERT_EQ(periods.seen.size(), 4u);
    EXPECT_EQ(periods.seen[1][0], 960.0f);
    EXPECT_EQ(periods.seen[3][959], 3839.0f);
    // The 100 pending frames, 3840 to 3939, and these 860 make exactly one more period, ending at
    // 4799.
    partitioner.Push(*Block(860, 3940));
    ASSERT_EQ(periods.seen.size(), 5u);
    EXPECT_EQ(periods.seen[4][0], 3840.0f);
    EXPECT_EQ(periods.seen[4][959], 4799.0f);
}

TEST(AudioPartitionerPcm, OneLargePushLeavesTheRestPending)
{
    AudioPartitionerPcm partitioner(PcmFormat(kF32, 1), 960);
    Periods periods;
    periods.Attach(partitioner);
    partitioner.Push(*Block(2500, 0));
    ASSERT_EQ(periods.seen.size(), 2u);
    EXPECT_EQ(periods.seen[1][0], 960.0f);
    // 2500 is 2 * 960 + 580, so 580 frames wait and 380 complete the period. Indexes 579 and 580
    // check the seam between the two pushes.
    partitioner.Push(*Block(380, 2500));
    ASSERT_EQ(periods.seen.size(), 3u);
    EXPECT_EQ(periods.seen[2][0], 1920.0f);
    EXPECT_EQ(periods.seen[2][579], 2499.0f);
    EXPECT_EQ(periods.seen[2][580], 2500.0f);
}

TEST(AudioPartitionerPcm, IgnoresWhatItCannotUse)
{
    Periods periods;
    // A period length of 0 turns cutting off, and the compressed format below yields no PCM period
    // to fill; in both cases pushes are dropped.
    AudioPartitionerPcm disabled(PcmFormat(kF32, 1), 0);
    periods.Attach(disabled);
    disabled.Push(*Block(2000, 0));
    AudioPartitionerPcm unallocated(PcmFormat(kMp3, 1), 960);
    periods.Attach(unallocated);
    unallocated.Push(*Block(2000, 0));
    EXPECT_TRUE(periods.seen.empty());

    // Without a callback the periods are recycled silently; a push of nothing does nothing.
    AudioPartitionerPcm silent(PcmFormat(kF32, 1), 10);
    // Two periods of 10 pass unseen and the values 20 to 24 stay pending, so the first period
    // delivered later starts at 20.
    silent.Push(*Block(25, 0));
    periods.Attach(silent);
    silent.Push(*Block(0, 0));
    EXPECT_TRUE(periods.seen.empty());
    silent.Push(*Block(5, 25));
    ASSERT_EQ(periods.seen.size(), 1u);
    EXPECT_EQ(periods.seen[0][0], 20.0f);

    // Setup changes the period length but keeps the callback attached earlier.
    silent.Setup(PcmFormat(kF32, 1), 4);
    silent.Push(*Block(4, 100));
    ASSERT_EQ(periods.seen.size(), 2u);
    EXPECT_EQ(periods.seen[1], (std::vector<float>{100, 101, 102, 103}));
}

TEST(AudioPartitionerPcm, ConvertsFloatPlanesIntoThePeriodFormat)
{
    AudioPartitionerPcm partitioner(PcmFormat(kS16, 2), 4);
    std::vector<std::vector<short>> seen;
    partitioner.OutputCallback = [&](const AudioBuffer& period, const SampleCounter&) {
        seen.push_back(Samples<short>(period));
    };
    const float left[] = {0.5f, -0.5f, 0.25f};
    const float right[] = {0.0f, 1.0f, -1.0f};
    const float* planes[] = {left, right};
    // Three frames are short of the period of 4; the second push supplies the fourth and leaves
    // two pending.
    partitioner.Push(planes, 3);
    EXPECT_TRUE(seen.empty());
    partitioner.Push(planes, 3);
    ASSERT_EQ(seen.size(), 1u);
    // Channels are interleaved and scaled by 32768: 0.5 becomes 16384 and -1.0 becomes -32768,
    // while 1.0 would be 32768 and is limited to 32767. The last pair is the first frame of the
    // second push.
    EXPECT_EQ(seen[0], (std::vector<short>{16384, 0, -16384, 32767, 8192, -32768, 16384, 0}));
}

TEST(AudioPartitionerPcm, SerialisesPushesFromSeveralThreads)
{
    AudioPartitionerPcm partitioner(PcmFormat(kF32, 1), 100);
    // A plain int is enough only because the partitioner runs the callback for one push at a time.
    int periods = 0;
    partitioner.OutputCallback = [&](const AudioBuffer&, const SampleCounter&) { ++periods; };
    // A block of 30 does not divide 100, so periods end inside blocks and interleaved pushes would
    // upset the pending count.
    auto block = Block(30, 0);
    auto pushes = [&] {
        for (int i = 0; i < 500; ++i) {
            partitioner.Push(*block);
        }
    };
    std::thread first(pushes);
    std::thread second(pushes);
    first.join();
    second.join();
    // 1000 pushes of 30 frames are 30000 frames, exactly 300 periods. The count is read after both
    // joins, when no thread can still change it.
    EXPECT_EQ(periods, 2 * 500 * 30 / 100);
}
