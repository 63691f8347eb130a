/*
 * Exercises a buffer of interleaved float audio that gathers pushed frames in one half while the
 * caller reads the other. Each test sizes it with Init, fills it with Push, from an array or
 * through a producer callback, and takes the contents with Pull, which also reports the frame
 * count. Sizes are in frames, so indexes into the data are multiplied by the channel count.
 */
#include "rtpio/stretch/swap_audio_buffer.h"
#include "rtpio/stretch_test_support.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

using Media::SwapAudioBuffer;

namespace {

using stretch_test::FloatRamp;

}  // namespace

TEST(SwapAudioBuffer, CutsAPushAtItsCapacityAndRefusesOnceFull)
{
    SwapAudioBuffer swap;
    swap.Init(2, 480);  // 960 floats
    const std::vector<float> frames = FloatRamp(600, 0);
    EXPECT_TRUE(swap.Push(frames.data(), 300));
    EXPECT_FALSE(swap.Push(frames.data(), 300));  // cut to 180 frames
    EXPECT_EQ(swap.CurrentSmplSize(), 480u);
    EXPECT_FALSE(swap.Push(frames.data(), 1));
    EXPECT_EQ(swap.CurrentSmplSize(), 480u);

    unsigned long taken = 0;
    const float* data = swap.Pull(&taken);
    ASSERT_EQ(taken, 480u);
    // The first push holds 300 frames of 2 channels, floats 0 to 599. The 180 frames kept from the
    // second fill floats 600 to 959, so the last value is 359.
    EXPECT_EQ(data[599], 599.0f);  // the end of the first push
    EXPECT_EQ(data[600], 0.0f);    // the second push from its start
    EXPECT_EQ(data[959], 359.0f);
}

TEST(SwapAudioBuffer, PullHandsOverTheHalfPushedSinceThePreviousPull)
{
    SwapAudioBuffer swap;
    swap.Init(1, 0);  // unlimited
    // A non-zero start value shows that Pull writes the count even when there is nothing to hand
    // over.
    unsigned long taken = 99;
    swap.Pull(&taken);
    EXPECT_EQ(taken, 0u);

    const std::vector<float> a = FloatRamp(4, 10);
    const std::vector<float> b = FloatRamp(3, 20);
    ASSERT_TRUE(swap.Push(a.data(), 4));
    const float* first = swap.Pull(&taken);
    ASSERT_EQ(taken, 4u);
    // Pushes now land in the other half; the taken one stays as it was.
    ASSERT_TRUE(swap.Push(b.data(), 3));
    EXPECT_EQ(std::vector<float>(first, first + 4), a);
    const float* second = swap.Pull(&taken);
    ASSERT_EQ(taken, 3u);
    EXPECT_NE(first, second);
    EXPECT_EQ(std::vector<float>(second, second + 3), b);
    swap.Pull(&taken);
    EXPECT_EQ(taken, 0u);

    ASSERT_TRUE(swap.Push(a.data(), 4));
    // Clear drops frames that were pushed but not yet pulled.
    swap.Clear();
    swap.Pull(&taken);
    EXPECT_EQ(taken, 0u);
}

TEST(SwapAudioBuffer, ProducerWritesTheGrantedFramesInterleaved)
{
    SwapAudioBuffer swap;
    swap.Init(2, 3);
    std::vector<media::SampleCounter> asked;
    const Media::StretchBufProducer producer =
        [&](float* destination, const media::SampleCounter& frames, const media::SampleCounter& offset,
            dsp::AudioChannelPlacement placement, std::optional<unsigned long> channel) {
            asked.push_back(frames);
            EXPECT_EQ(offset, 0);
            EXPECT_EQ(placement, dsp::AudioChannelPlacement::Interleaved);
            EXPECT_FALSE(channel.has_value());
            // The grant counts frames, so a stereo producer must write twice as many floats.
            for (media::SampleCounter i = 0; i < frames * 2; ++i) {
                destination[i] = 1.0f;
            }
        };
    EXPECT_TRUE(swap.Push(producer, 2));
    EXPECT_FALSE(swap.Push(producer, 2));  // cut to the one frame left
    EXPECT_FALSE(swap.Push(producer, 1));  // full: the producer is not called
    EXPECT_EQ(asked, (std::vector<media::SampleCounter>{2, 1}));
}

TEST(SwapAudioBuffer, DoesNothingBeforeInit)
{
    SwapAudioBuffer swap;
    const float x[2] = {1, 2};
    EXPECT_FALSE(swap.Push(x, 1));
    unsigned long taken = 5;
    EXPECT_EQ(swap.Pull(&taken), nullptr);
    EXPECT_EQ(taken, 0u);
}
