/*
 * Checks the calls that change samples in place: gain ramps, crossfades, clearing, weighted mixing
 * and down-mixing to mono. Inputs are mostly constants or small numbers, so that the factor
 * applied to a frame can be read from the result. Interleaved and planar buffers are both used,
 * because a ramp must restart in every plane. Several tests keep working on one buffer, so later
 * expected values include earlier results. The last test runs the mixing calls on integer buffers
 * and expects no change.
 */
#include "media/buffers/audio_buffer.h"

#include "media/audio_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

using media::AudioBuffer;
using media::SampleCounter;
using namespace media_test;

namespace {

// Per-frame factors of a gain member applied to a buffer of ones.
template <typename T>
std::vector<T> GainsOf(uint32_t type, unsigned channels, std::size_t frames, double s, double e,
                       SampleCounter o, SampleCounter n)
{
    // Every sample starts as 1, so what comes back is the factor itself. Frames outside the ramp
    // also stay 1.
    auto buffer = Filled(type, channels, std::vector<T>(frames * channels, T(1)));
    buffer->ApplyGainFade(s, e, o, n);
    return Samples<T>(*buffer);
}

}  // namespace

TEST(AudioBufferMix, GainFadeKeepsTheSlopeOfTheWholeRamp)
{
    // Ramp frame k of n gets s + (e - s) * k / n, so a four-frame ramp from 0 to 1 ends at 0.75
    // and does not reach 1. With offset -2 the first two ramp frames fall before the buffer, and
    // frame 0 starts at 1 - 2 / 4 = 0.5. A ramp cut at the buffer's end keeps the step of its full
    // length.
    const struct
    {
        double s, e;
        SampleCounter o, n;
        std::vector<float> gains;
    } cases[] = {
        {0.0, 1.0, 0, 0, {0, 0.25f, 0.5f, 0.75f}},  // count 0: the frames held
        {1.0, 0.0, -2, 4, {0.5f, 0.25f, 1, 1}},     // begun before the buffer
        {0.0, 1.0, 2, 4, {1, 1, 0, 0.25f}},         // cut at the buffer's end
        {2.0, 2.0, 1, 2, {1, 2, 2, 1}},             // constant
        {0.0, 1.0, 4, 4, {1, 1, 1, 1}},             // offset at the end
        {0.0, 1.0, -5, 4, {1, 1, 1, 1}},            // ended before the buffer
        {0.0, 1.0, 0, -1, {1, 1, 1, 1}},            // negative count
    };
    for (const auto& c : cases) {
        std::vector<float> expected;
        for (float g : c.gains) {
            // Both channels of a stereo frame share one gain, so each expected factor is entered
            // twice.
            expected.insert(expected.end(), {g, g});
        }
        EXPECT_EQ(GainsOf<float>(kF32, 2, 4, c.s, c.e, c.o, c.n), expected) << c.o << " " << c.n;
    }

    auto doubles = Filled(kF64, 1, std::vector<double>{1, 1, 1, 1});
    doubles->ApplyGain(2.0, 1, 2);
    EXPECT_EQ(Samples<double>(*doubles), (std::vector<double>{1, 2, 2, 1}));

    auto ints = Filled(kS16, 1, std::vector<short>{100, 100});
    ints->ApplyGain(2.0, 0, 0);
    // Gain leaves integer buffers as they were; there is no rounding or saturation to expect here.
    EXPECT_EQ(Samples<short>(*ints), (std::vector<short>{100, 100}));

    // Planes are ramped plane by plane.
    EXPECT_EQ(GainsOf<float>(kF32P, 2, 4, 0.0, 1.0, 0, 0),
              (std::vector<float>{0, 0.25f, 0.5f, 0.75f, 0, 0.25f, 0.5f, 0.75f}));
    EXPECT_EQ(GainsOf<float>(kF32P, 2, 4, 3.0, 3.0, 2, 1), (std::vector<float>{1, 1, 3, 1, 1, 1, 3, 1}));
}

TEST(AudioBufferMix, CrossfadeCarriesTheWeight)
{
    auto source = Filled(kF32, 1, std::vector<float>{1, 1, 1, 1});
    auto target = Filled(kF32, 1, std::vector<float>{0, 0, 0, 0});
    double weight = 1.0;
    // The weight belongs to the target and falls by 0.5 a frame, so the source's share is 0, 0.5,
    // 1 and 1. After reaching 0 the weight stays there, and the remaining frames are still copied
    // and counted. The caller's variable receives the final weight, so a fade can continue across
    // calls.
    EXPECT_EQ(target->XFadeAudioSamplesBufferPartInterleaved(*source, weight, 0.5, 0, 0, 4), 4);
    EXPECT_EQ(Samples<float>(*target), (std::vector<float>{0, 0.5f, 1, 1}));
    EXPECT_EQ(weight, 0.0);

    auto stereo = Filled(kF32, 2, std::vector<float>(8));
    auto s16 = Filled(kS16, 1, std::vector<short>(4));
    auto shorter = Filled(kF32, 1, std::vector<float>(3));
    // The cases cover a weight of 0 or above 1, a step of 0, an integer target, different channel
    // counts, sources of different length with count 0, a count beyond the data and a negative
    // count.
    const struct
    {
        AudioBuffer* target;
        const AudioBuffer* source;
        double weight, step;
        SampleCounter count;
    } refused[] = {
        {target.get(), source.get(), 0.0, 0.5, 4}, {target.get(), source.get(), 1.5, 0.5, 4},
        {target.get(), source.get(), 1.0, 0.0, 4}, {s16.get(), source.get(), 1.0, 0.5, 4},
        {stereo.get(), source.get(), 1.0, 0.5, 4}, {target.get(), shorter.get(), 1.0, 0.5, 0},
        {target.get(), source.get(), 1.0, 0.5, 5}, {target.get(), source.get(), 1.0, 0.5, -1},
    };
    for (const auto& r : refused) {
        double w = r.weight;
        EXPECT_EQ(r.target->XFadeAudioSamplesBufferPartInterleaved(*r.source, w, r.step, 0, 0, r.count), 0);
        // A refused fade must not change the caller's weight, or a later call would continue from
        // a wrong point.
        EXPECT_EQ(w, r.weight);
    }

    // Planar buffers fade plane by plane.
    auto planarTarget = Filled(kF32P, 2, std::vector<float>(4, 0.0f));
    auto planarSource = Filled(kF32P, 2, std::vector<float>{1, 1, 2, 2});
    weight = 1.0;
    EXPECT_EQ(planarTarget->XFadeAudioSamplesBufferPartInterleaved(*planarSource, weight, 0.5, 0, 0, 0), 2);
    // Each plane starts again from weight 1, so the second gives 0 and 0.5 * 2 = 1. If the weight
    // ran on from the first plane, the second would already be fully faded and give 2 and 2.
    EXPECT_EQ(Samples<float>(*planarTarget), (std::vector<float>{0, 0.5f, 0, 1}));
    EXPECT_EQ(weight, 0.0);
    // The assignment resets the weight and yields the variable itself, so it can bind to the
    // reference parameter. Planar and interleaved buffers cannot be faded into each other.
    EXPECT_EQ(planarTarget->XFadeAudioSamplesBufferPartInterleaved(*stereo, weight = 1.0, 0.5, 0, 0, 2), 0);
}

TEST(AudioBufferMix, ClearsChannelsAndRanges)
{
    auto s16 = Filled(kS16, 2, std::vector<short>{1, 2, 3, 4});
    // Mask 2 clears the second channel of each frame, and mask 3 then covers both channels.
    s16->ClearAudioChannels(2);
    EXPECT_EQ(Samples<short>(*s16), (std::vector<short>{1, 0, 3, 0}));
    s16->ClearAudioChannels(3);
    EXPECT_EQ(Samples<short>(*s16), (std::vector<short>{0, 0, 0, 0}));

    std::vector<float> wide(32 * 2, 1.0f);
    auto thirtyTwo = Filled(kF32, 32, wide);
    // With 32 channels every bit of the mask is in use. This mask lacks only bit 31, so the last
    // channel must keep its 1; the full mask below clears that one too.
    thirtyTwo->ClearAudioChannels(0x7FFFFFFF);
    EXPECT_EQ(Samples<float>(*thirtyTwo)[31], 1.0f);
    thirtyTwo->ClearAudioChannels(0xFFFFFFFF);
    EXPECT_EQ(Samples<float>(*thirtyTwo), std::vector<float>(64, 0.0f));

    // Silence of unsigned 8-bit samples is the mid value, in a partial and in a whole clear.
    auto u8 = Filled(kU8, 2, std::vector<unsigned char>{1, 2, 3, 4});
    u8->ClearAudioChannels(1);
    EXPECT_EQ(Samples<unsigned char>(*u8), (std::vector<unsigned char>{128, 2, 128, 4}));
    u8->ClearAudioChannels(3);
    EXPECT_EQ(Samples<unsigned char>(*u8), (std::vector<unsigned char>{128, 128, 128, 128}));

    auto floats = Filled(kF32, 1, std::vector<float>{1, 2, 3, 4});
    // Shortens the data to three frames but keeps the memory, so a fourth frame exists beyond the
    // data's end.
    ASSERT_TRUE(floats->SetPcmSampleSize(3, false));
    // A count of 0 clears nothing here, unlike in the copy calls where it means all remaining
    // frames. The oversized count of 100 below is cut to the data.
    floats->ClearAudioSamples(2, 0);
    EXPECT_EQ(Samples<float>(*floats), (std::vector<float>{1, 2, 3}));
    floats->ClearAudioSamples(1, 100);
    EXPECT_EQ(Samples<float>(*floats), (std::vector<float>{1, 0, 0}));
    floats->ClearAudioSamples(0, 3);  // the whole capacity, beyond the data too
    // Raising the size again brings the fourth frame back into view, which shows what the clear
    // did beyond the data.
    ASSERT_TRUE(floats->SetPcmSampleSize(4, false));
    EXPECT_EQ(Samples<float>(*floats), (std::vector<float>{0, 0, 0, 0}));

    auto planar = Filled(kF32P, 2, std::vector<float>{1, 2, 3, 4, 5, 6});
    planar->ClearAudioSamples(2, 1);
    // Clearing frame 2 touches one sample in each plane of three frames, at indexes 2 and 5.
    EXPECT_EQ(Samples<float>(*planar), (std::vector<float>{1, 2, 0, 4, 5, 0}));
}

TEST(AudioBufferMix, WeightedMixGrowsOntoSilence)
{
    auto buffer = Filled(kF32, 2, std::vector<float>(2000, 1.0f));
    const std::vector<float> source(40, 0.5f);
    // The buffer holds 1000 stereo frames and the range ends at 1010, which gives 2020 samples.
    // The first weight applies to what the buffer holds and the second to the source.
    EXPECT_EQ(buffer->MixAudioSamplesToBufferInterleaved(source.data(), 990, 20, 1.0, 2.0), 20);
    auto got = Samples<float>(*buffer);
    ASSERT_EQ(got.size(), 2020u);
    // Index 1979 is the last sample of frame 989, just before the mixed range, so it must be
    // unchanged.
    EXPECT_EQ(got[1979], 1.0f);
    EXPECT_EQ(got[1980], 2.0f);  // 1 + 0.5 × 2
    EXPECT_EQ(got[2000], 1.0f);  // silence + 0.5 × 2
    EXPECT_EQ(got[2019], 1.0f);

    // A weight of 0 for the held samples turns the mix into a replacement, leaving 0.5 in place of
    // 1.
    EXPECT_EQ(buffer->MixAudioSamplesToBufferInterleaved(source.data(), 0, 1, 0.0, 1.0), 1);
    EXPECT_EQ(Samples<float>(*buffer)[0], 0.5f);

    auto quad = Filled(kF32, 4, std::vector<float>(4, 0.0f));
    auto stereo = Filled(kF32, 2, std::vector<float>{1, 2});
    // The source channels go to the set bits of the mask in order: with mask 5, channel 0 goes to
    // target channel 0 and channel 1 to target channel 2. Mask 7 names three channels for a source
    // of two, so it is refused.
    EXPECT_EQ(quad->MixAudioSamplesByMaskFromBufferPartInterleaved(*stereo, 5, 0, 0, 0, 1.0, 1.0), 1);
    EXPECT_EQ(Samples<float>(*quad), (std::vector<float>{1, 0, 2, 0}));
    EXPECT_EQ(quad->MixAudioSamplesByMaskFromBufferPartInterleaved(*stereo, 7, 0, 0, 0, 1.0, 1.0), 0);

    auto other = Filled(kF32, 4, std::vector<float>{1, 1, 1, 1});
    EXPECT_EQ(quad->MixAudioSamplesFromBufferPartInterleaved(*other, 0, 0, 0, 1.0, 1.0), 1);
    EXPECT_EQ(Samples<float>(*quad), (std::vector<float>{2, 1, 3, 1}));
    // Without a mask both buffers must have the same number of channels, so a stereo source is
    // refused by four channels.
    EXPECT_EQ(quad->MixAudioSamplesFromBufferPartInterleaved(*stereo, 0, 0, 0, 1.0, 1.0), 0);
}

TEST(AudioBufferMix, DownmixIntoMono)
{
    auto stereoTarget = Filled(kF32, 2, std::vector<float>(2));
    const float frame[] = {0.2f, 0.4f};
    EXPECT_EQ(stereoTarget->MixChannelsAndPutToMonoBuffer(frame, 2, 0, 1), 0);

    auto mono = AudioBuffer::Allocate(Format(kF32, 1));
    // Interleaved channels are averaged: (0.2 + 0.4) / 2 = 0.3. The mono buffer had no frames and
    // grows to one.
    EXPECT_EQ(mono->MixChannelsAndPutToMonoBuffer(frame, 2, 0, 1), 1);
    EXPECT_FLOAT_EQ(Samples<float>(*mono)[0], 0.3f);

    const float a[] = {0.2f}, b[] = {0.4f};
    const float* arrays[] = {a, b};
    EXPECT_EQ(mono->MixChannelsAndPutToMonoBuffer(arrays, 2, 0, 1), 1);
    EXPECT_FLOAT_EQ(Samples<float>(*mono)[0], 0.6f);
    const float* holes[] = {a, nullptr};
    // One null channel pointer refuses the whole call; the remaining channel is not mixed alone.
    EXPECT_EQ(mono->MixChannelsAndPutToMonoBuffer(holes, 2, 0, 1), 0);

    auto source = Filled(kF32, 2, std::vector<float>{1, 3, 5, 7});
    // The source offset comes first here, so frame 1 with 5 and 7 is read and averages 6. The
    // earlier content is replaced, as adding to it would give more than 6.
    EXPECT_EQ(mono->MixChannelsFromBufferPartAndPutToMonoBuffer(*source, 1, 0, 0), 1);
    EXPECT_EQ(Samples<float>(*mono)[0], 6.0f);
}

TEST(AudioBufferMix, IntegerBuffersRefuseMixingAndStayUntouched)
{
    // Only floating-point buffers are mixed into: an integer one reports 0 frames and neither changes nor
    // grows, also where the range would have grown it.
    const float stereo[] = {0.25f, 0.5f, 0.25f, 0.5f, 0.25f, 0.5f, 0.25f, 0.5f};
    const float a[] = {0.25f, 0.25f, 0.25f, 0.25f}, b[] = {0.5f, 0.5f, 0.5f, 0.5f};
    const float* planes[] = {a, b};
    auto stereoSource = Filled(kF32, 2, std::vector<float>(stereo, stereo + 8));
    auto monoSource = Filled(kF32, 1, std::vector<float>(a, a + 4));
    const struct
    {
        const char* name;
        uint32_t type;
        unsigned channels;
        // The offset is a parameter so that every call can run once within the buffer and once
        // past its end.
        std::function<SampleCounter(AudioBuffer&, SampleCounter offset)> mix;
    } cases[] = {
        {"weighted", kS16, 2,
         [&](AudioBuffer& x, SampleCounter o) {
             return x.MixAudioSamplesToBufferInterleaved(stereo, o, 4, 1, 1);
         }},
        {"weighted by mask", kS16, 2,
         [&](AudioBuffer& x, SampleCounter o) {
             return x.MixAudioSamplesToBufferInterleavedByMask(a, 1, o, 4, 1, 1);
         }},
        {"weighted from buffer", kS32, 2,
         [&](AudioBuffer& x, SampleCounter o) {
             // The source offset stays 0 and the varying offset is the destination's, which comes
             // second in this call, the reverse of CopyAudio.
             return x.MixAudioSamplesFromBufferPartInterleaved(*stereoSource, 0, o, 0, 1, 1);
         }},
        {"weighted by mask from buffer", kS32, 2,
         [&](AudioBuffer& x, SampleCounter o) {
             return x.MixAudioSamplesByMaskFromBufferPartInterleaved(*monoSource, 2, 0, o, 0, 1, 1);
         }},
        {"down-mix", kS16, 1,
         [&](AudioBuffer& x, SampleCounter o) { return x.MixChannelsAndPutToMonoBuffer(stereo, 2, o, 4); }},
        {"down-mix of channel arrays", kU8, 1,
         [&](AudioBuffer& x, SampleCounter o) { return x.MixChannelsAndPutToMonoBuffer(planes, 2, o, 4); }},
        {"down-mix from buffer", kS32, 1,
         [&](AudioBuffer& x, SampleCounter o) {
             return x.MixChannelsFromBufferPartAndPutToMonoBuffer(*stereoSource, 0, o, 0);
         }},
    };
    for (const auto& c : cases) {
        // Each call mixes four frames into a buffer of four. Offset 0 fits, while offset 2 would
        // end at frame 6 and need growth.
        for (SampleCounter offset : {0, 2}) {
            auto buffer = AudioBuffer::Allocate(Format(c.type, c.channels), SampleCounter(4));
            // Gives every byte a known value that is not silence, so both a stray write and a
            // clear would be noticed.
            std::memset(buffer->GetMemoryPtr(), 7, buffer->GetDataSize());
            const std::vector<unsigned char> before = Samples<unsigned char>(*buffer);
            EXPECT_EQ(c.mix(*buffer, offset), 0) << c.name << " at " << offset;
            // Comparing whole vectors checks the length as well as the bytes, so growth without
            // any mixing would fail too.
            EXPECT_EQ(Samples<unsigned char>(*buffer), before) << c.name << " at " << offset;
        }
    }
}
