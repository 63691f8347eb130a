/*
 * Drives the soxr resampler through its calls and checks frame counts, sample order and refusals.
 * The object from CreateAudioResamplerSoX is used in a fixed order: set both formats, Start, Put
 * frames, Flush, then read the output from the front. Frame counts are compared after Flush,
 * because the filter holds back the tail of the input until then. The last test works on
 * AudioResamplerSoxr directly, where one Process call takes input, fills output and reports both
 * amounts.
 */
#include "dsp/resample/soxr_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Gives both sides the same channel count and sample type, so only the rates differ. The checks
// are EXPECT because ASSERT cannot be used in a function that returns a value; after a failed step
// the test still gets the object.
std::shared_ptr<dsp::IAudioResampler> StartedSoX(unsigned channels, unsigned inRate, unsigned outRate,
                                                 unsigned bits = 16, bool isFloat = false)
{
    auto r = dsp::CreateAudioResamplerSoX();
    EXPECT_TRUE(r->SetPcmInFormat(inRate, channels, bits, isFloat, false));
    EXPECT_TRUE(r->SetPcmOutFormat(outRate, channels, bits, isFloat, false));
    EXPECT_TRUE(r->Start(0, false, 2.0));
    return r;
}

TEST(AudioResamplerSoX, OneSecondAt48kGives44100FramesAfterFlush)
{
    // The whole second at once, even 10 ms blocks, and a size that does not divide 48000: 1297
    // blocks of 37 make 47989 frames, so the last Put carries 11.
    for (const unsigned block : {48000u, 480u, 37u}) {
        auto r = StartedSoX(2, 48000, 44100);
        std::vector<std::int16_t> in(48000 * 2);
        for (std::size_t n = 0; n < 48000; ++n) {
            in[2 * n] = in[2 * n + 1] = static_cast<std::int16_t>(8000.0 * std::sin(n * 0.05));
        }
        for (std::size_t f = 0; f < 48000; f += block) {
            const std::size_t n = std::min<std::size_t>(block, 48000 - f);
            ASSERT_TRUE(r->Put(&in[2 * f], n));
        }
        ASSERT_TRUE(r->Flush());
        EXPECT_NEAR(static_cast<double>(r->GetAvailableOutputSamples()), 44100.0, 3.0) << "block " << block;
    }
}

TEST(AudioResamplerSoX, RefusesFormatsItCannotStore)
{
    // Each row breaks one storage rule: an integer width that is not kept, a 16-bit float, or a
    // planar layout.
    const struct
    {
        unsigned bits;
        bool isFloat;
        bool isPlanar;
    } refused[] = {{24, false, false}, {8, false, false}, {16, true, false},
                   {64, false, false}, {16, false, true}, {32, true, true}};
    for (const auto& c : refused) {
        auto r = dsp::CreateAudioResamplerSoX();
        EXPECT_FALSE(r->SetPcmInFormat(48000, 1, c.bits, c.isFloat, c.isPlanar)) << c.bits;
        // The side fell back to 32-bit interleaved integer; the rate was stored all the same.
        ASSERT_TRUE(r->SetPcmOutFormat(24000, 1, 32, false, false));
        ASSERT_TRUE(r->Start(0, false, 2.0));
        // 480 frames at 48000 Hz are 10 ms, which is 240 frames at 24000 Hz. That count comes out
        // only if the refused call still stored its rate.
        std::vector<std::int32_t> in(480, 1 << 20);
        ASSERT_TRUE(r->Put(in.data(), in.size()));
        ASSERT_TRUE(r->Flush());
        EXPECT_NEAR(static_cast<double>(r->GetAvailableOutputSamples()), 240.0, 2.0);
    }
}

TEST(AudioResamplerSoX, StartNeedsEqualChannelCountsAndTakesZeroAsStereo)
{
    auto r = dsp::CreateAudioResamplerSoX();
    EXPECT_TRUE(r->Put(nullptr, 0));  // nothing to do, even before Start
    std::int32_t frame[2] = {};
    EXPECT_FALSE(r->Put(frame, 1));
    r->SetPcmInFormat(48000, 0, 32, false, false);
    r->SetPcmOutFormat(48000, 0, 32, false, false);
    ASSERT_TRUE(r->Start(0, false, 2.0));
    // Zero channels stand for two, so 100 frames need 200 values here.
    std::vector<std::int32_t> in(2 * 100, 5);
    ASSERT_TRUE(r->Put(in.data(), 100));
    ASSERT_TRUE(r->Flush());
    EXPECT_EQ(r->GetAvailableOutputSamples(), 100u);

    // One channel in and two out: no mixing is done, so Start refuses, even on an object that ran
    // before.
    r->SetPcmInFormat(48000, 1, 32, false, false);
    r->SetPcmOutFormat(48000, 2, 32, false, false);
    EXPECT_FALSE(r->Start(0, false, 2.0));
}

TEST(AudioResamplerSoX, GetPeekAndDropTakeWholeFramesFromTheFront)
{
    // Equal rates make the output count exact: 400 frames in, 400 out.
    auto r = StartedSoX(1, 8000, 8000, 32, true);
    std::vector<float> in(400);
    for (std::size_t i = 0; i < in.size(); ++i) {
        in[i] = static_cast<float>(std::sin(i * 0.1) * 0.5);
    }
    ASSERT_TRUE(r->Put(in.data(), in.size()));
    ASSERT_TRUE(r->Flush());
    const unsigned long total = r->GetAvailableOutputSamples();
    ASSERT_EQ(total, 400u);
    std::vector<float> all(total);
    // Copied before anything is consumed, because the later checks compare against the whole
    // output.
    std::memcpy(all.data(), r->GetPtrToOutSamples(total), total * sizeof(float));
    EXPECT_EQ(r->GetPtrToOutSamples(total + 1), nullptr);

    unsigned char none = 0;
    EXPECT_TRUE(r->Get(&none, 0));
    float two[2];
    ASSERT_TRUE(r->Get(reinterpret_cast<unsigned char*>(two), 2));
    EXPECT_EQ(two[0], all[0]);
    EXPECT_EQ(two[1], all[1]);
    // Two frames were read and eight are dropped, so the front is now frame 10.
    ASSERT_TRUE(r->DropSamples(8));
    EXPECT_EQ(r->GetAvailableOutputSamples(), total - 10);
    EXPECT_EQ(*reinterpret_cast<const float*>(r->GetPtrToOutSamples(1)), all[10]);
    // Asks for 400 with 390 left: the call reports failure but still empties the buffer.
    EXPECT_FALSE(r->DropSamples(total));
    EXPECT_EQ(r->GetAvailableOutputSamples(), 0u);
    // A request for zero frames succeeded while output was waiting; on an empty buffer Get and
    // GetPtrToOutSamples refuse it, and only DropSamples accepts it.
    EXPECT_FALSE(r->Get(&none, 0));
    EXPECT_EQ(r->GetPtrToOutSamples(0), nullptr);
    EXPECT_TRUE(r->DropSamples(0));
}

TEST(AudioResamplerSoX, PutZerosHandlesFramesWiderThanItsBlock)
{
    // 600 channels of doubles: 4800 bytes per frame, more than the 4096-byte block of zeros.
    auto r = StartedSoX(600, 48000, 48000, 64, true);
    r->PutZeros(50);
    ASSERT_TRUE(r->Flush());
    EXPECT_EQ(r->GetAvailableOutputSamples(), 50u);
    // Filled with ones, so the zeros found below must have been written by Get.
    std::vector<double> frame(600, 1.0);
    ASSERT_TRUE(r->Get(reinterpret_cast<unsigned char*>(frame.data()), 1));
    EXPECT_EQ(frame[0], 0.0);
    // Channel 599 starts at byte 4792 of the frame, beyond the first 4096.
    EXPECT_EQ(frame[599], 0.0);
}

TEST(AudioResamplerSoX, PrimingZerosAndVariableRateSteering)
{
    auto r = dsp::CreateAudioResamplerSoX();
    r->SetPcmInFormat(48000, 1, 32, true, false);
    r->SetPcmOutFormat(48000, 1, 32, true, false);
    ASSERT_TRUE(r->Start(1000, true, 2.0));
    EXPECT_FALSE(r->SetIoRatio(0.0, 0));
    EXPECT_FALSE(r->SetIoRatio(std::numeric_limits<double>::quiet_NaN(), 0));
    // The ratio is input frames per output frame. The 1000 priming frames count as input too, so
    // 49000 frames in give about 24500 out.
    EXPECT_TRUE(r->SetIoRatio(2.0, 0));
    std::vector<float> in(48000, 0.25f);
    ASSERT_TRUE(r->Put(in.data(), in.size()));
    ASSERT_TRUE(r->Flush());
    // soxr settles into the new ratio over its first few hundred frames.
    EXPECT_NEAR(static_cast<double>(r->GetAvailableOutputSamples()), 49000.0 / 2.0, 600.0);

    r->Clear();
    EXPECT_EQ(r->GetAvailableOutputSamples(), 0u);
    // After Reset the object needs a new Start, so even one frame is refused.
    r->Reset();
    EXPECT_FALSE(r->Put(in.data(), 1));
}

TEST(AudioResamplerSoxr, StartsProcessesAndRefusesUseBeforeStart)
{
    dsp::AudioResamplerSoxr r;
    float in[4] = {};
    float out[4] = {};
    // Preset to 9 so that the zeros below show that a refused Process still writes both counts.
    unsigned long used = 9;
    unsigned long made = 9;
    EXPECT_FALSE(r.Process(in, 4, &used, out, 4, &made));
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(made, 0u);
    // Before Start these two calls have nothing to act on and must simply return.
    r.SetIoRatio(1.5, 0);
    r.Clear();

    EXPECT_TRUE(r.Start(48000, 48000, 2, false, 9));  // recipe capped at very high
    EXPECT_FALSE(r.Start(48000, 48000, 0, true, 0));
    // Variable rate starts at a ratio of 1.0 whatever the creation rates.
    ASSERT_TRUE(r.Start(1.1, 1.0, 1, true, 0));
    std::vector<float> x(48000, 0.5f);
    std::vector<float> y(48000);
    // No flush follows, so the output may fall a little short of 48000. Had the creation ratio of
    // 1.1 been applied, only about 43600 frames would come out, below the lower bound.
    ASSERT_TRUE(r.Process(x.data(), x.size(), &used, y.data(), y.size(), &made));
    EXPECT_EQ(used, x.size());
    EXPECT_GT(made, 47000u);
    EXPECT_LE(made, 48000u);
}

}  // namespace
