/*
 * Checks the stretch buffer that keeps its fill near a target by varying a resampling ratio,
 * mostly on one thread through PushProbe, which opens its protected operations. Settings become a
 * context for ValidateInfo or Init; the tests then put floats straight into the ring and run the
 * ratio control with a frame count, so no audio has to flow. StubResampler records which ratio
 * changes arrive and with what ramp. The state must be Ready before the control runs, since it
 * counts nothing while the buffer is warming.
 */
#include "soxr_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

using namespace soxr_test;

namespace {

const std::wstring kBad = L"Rx.Soxr: Bad init parameter: ";

Network::StretchBufferSoxrContext SoxrContext(unsigned rate, unsigned channels, int delay, int delayMax)
{
    Settings s;
    s.rate = rate;
    s.channels = channels;
    s.delay = delay;
    s.delayMax = delayMax;
    return Network::StretchBufferSoxrContext(Context(s));
}

// Drives the ratio control in Ready with the fill a fixed number of frames off target, for the given
// seconds of handled frames (ten calls a second).
void RunControl(PushProbe& buffer, int deviation, int seconds)
{
    // The size counts floats, which equal frames because the callers use one channel. A negative
    // deviation works too: a target of 960 and -49 give 911.
    std::vector<float> fill(buffer.GetTargetFill() + deviation, 0.0f);
    buffer.Store(fill);
    buffer.SetState(State::Ready);
    for (int call = 0; call < seconds * 10; ++call) {
        // 4800 frames are a tenth of a second at 48 kHz. Nothing is pushed or pulled in between,
        // so each call sees the same fill.
        buffer.HandleRatio(4800);
    }
}

}  // namespace

TEST(SoxrStretchBuffer, ValidationCorrectsAndListsTheBadParameters)
{
    sync_test::ProcessLog log;
    log.Skip();
    PushProbe buffer;
    const auto result = buffer.ValidateInfo(SoxrContext(0, 0, 3, 9));
    EXPECT_EQ(result.format.GetSampleFrequency(), 16000u);
    EXPECT_EQ(result.format.GetNumberOfChannels(), 1u);
    EXPECT_EQ(result.delayMax, 20);
    EXPECT_EQ(result.delay, 5);
    const std::vector<std::wstring> expected = {
        kBad + L"Stretch buffer frequency is changed from 0 to 16000",
        kBad + L"Stretch buffer channels amount is changed from 0 to 1.",
        kBad + L"Stretch buffer size changed to 20 ms.",
        kBad + L"Stretch buffer target size changed.",
        L"Rx.Soxr: Your attention is needed to the following parameters: frequency, channels amount, buffer "
        L"size, buffer target.",
    };
    const auto records = log.TakeContaining(L"Rx.Soxr: ");
    ASSERT_EQ(records.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NE(records[i].find(expected[i]), std::wstring::npos) << records[i];
    }
}

TEST(SoxrStretchBuffer, ValidationRules)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct
    {
        const char* name;
        unsigned rate;
        int delay;
        int delayMax;
        double ratio;
        uint64_t period;
        double change;
        // With a maximum of 20, both 18 and -1 end at 15, whereas the test above has 3 raised to
        // 5.
        int expectedDelay;
        double expectedRatio;  // NaN: stays NaN
        uint64_t expectedPeriod;
        double expectedChange;
        const wchar_t* attention;  // null: no attention record
    } cases[] = {
        {"44.1 kHz", 44100, 5, 20, 1.0, 500, 5.0, 5, 1.0, 500, 5.0, L"frequency."},
        {"delay 18 of 20", 48000, 18, 20, 1.0, 500, 5.0, 15, 1.0, 500, 5.0, L"buffer target."},
        {"delay 15 of 20", 48000, 15, 20, 1.0, 500, 5.0, 15, 1.0, 500, 5.0, nullptr},
        {"ratio 2.5", 48000, 5, 20, 2.5, 500, 5.0, 5, 1.0, 500, 5.0, L"initial io ratio."},
        {"ratio 0.09", 48000, 5, 20, 0.09, 500, 5.0, 5, 1.0, 500, 5.0, L"initial io ratio."},
        {"ratio 0.1", 48000, 5, 20, 0.1, 500, 5.0, 5, 0.1, 500, 5.0, nullptr},
        {"ratio 2.0", 48000, 5, 20, 2.0, 500, 5.0, 5, 2.0, 500, 5.0, nullptr},
        {"ratio NaN", 48000, 5, 20, nan, 500, 5.0, 5, nan, 500, 5.0, nullptr},
        {"period 0", 48000, 5, 20, 1.0, 0, 5.0, 5, 1.0, 500, 5.0, L"real io ratio update period."},
        {"change 0.05", 48000, 5, 20, 1.0, 500, 0.05, 5, 1.0, 500, 5.0, L"max io ratio change."},
        {"negative delay", 48000, -1, 20, 1.0, 500, 5.0, 15, 1.0, 500, 5.0, L"buffer target."},
    };
    sync_test::ProcessLog log;
    PushProbe buffer;
    for (const auto& c : cases) {
        // The count checked below is exactly one or zero, so records of the previous row must not
        // be left over.
        log.Skip();
        auto context = SoxrContext(c.rate, 2, c.delay, c.delayMax);
        context.initialIoRatio = c.ratio;
        context.realIoRatioUpdatePeriod = c.period;
        context.maxIoRatioChangePercent = c.change;
        const auto result = buffer.ValidateInfo(context);
        EXPECT_EQ(result.format.GetSampleFrequency(), c.rate) << c.name;
        EXPECT_EQ(result.delay, c.expectedDelay) << c.name;
        EXPECT_EQ(result.delayMax, c.delayMax) << c.name;
        // NaN compares unequal to itself, so EXPECT_EQ would fail even for a value that came
        // through unchanged.
        if (std::isnan(c.expectedRatio)) {
            EXPECT_TRUE(std::isnan(result.initialIoRatio)) << c.name;
        } else {
            EXPECT_EQ(result.initialIoRatio, c.expectedRatio) << c.name;
        }
        EXPECT_EQ(result.realIoRatioUpdatePeriod, c.expectedPeriod) << c.name;
        EXPECT_EQ(result.maxIoRatioChangePercent, c.expectedChange) << c.name;
        const auto attention = log.TakeContaining(L"Your attention is needed");
        if (c.attention) {
            ASSERT_EQ(attention.size(), 1u) << c.name;
            // The text follows the heading directly and ends with a full stop, so it matches only
            // when this parameter is the sole entry. A longer list would contain commas, as in the
            // test above.
            EXPECT_NE(attention[0].find(std::wstring(L"parameters: ") + c.attention), std::wstring::npos)
                << c.name;
        } else {
            EXPECT_TRUE(attention.empty()) << c.name;
        }
    }
    log.Skip();
    buffer.ValidateInfo(SoxrContext(44100, 1, 5, 20));
    EXPECT_EQ(log.TakeContaining(L"Rx.Soxr: Frequency is not a multiplier of 1000.").size(), 1u);
}

TEST(SoxrStretchBuffer, InitSizesTargetRingAndRampFromTheContext)
{
    PushProbe buffer;
    Settings s;  // 48 kHz, one channel, delay 5 of 20
    ASSERT_TRUE(buffer.Init(Context(s)));
    // One millisecond is 48 frames, so 5 ms give a target of 240 and 20 ms a ring of 960 floats
    // for one channel. The ramp of 1536 is 32 ms, used when a re-initialised buffer sends its
    // initial ratio again.
    EXPECT_EQ(buffer.GetTargetFill(), 240u);
    EXPECT_EQ(buffer.GetRingSize(), 960u);
    EXPECT_EQ(buffer.GetRatioRamp(), 1536u);
    EXPECT_EQ(buffer.GetWorkingState(), State::Warming);
    EXPECT_EQ(buffer.GetConfiguration().format.GetCodecType(), media::AudioCodecType::PCM32Float);

    // A second Init is refused and changes nothing.
    Settings other;
    other.channels = 2;
    other.delayMax = 40;
    ErrInfo again = buffer.Init(Context(other));
    // An expected error has to be silenced, or it is logged as unhandled.
    again.Silent();
    EXPECT_FALSE(again);
    EXPECT_EQ(again.GetErrorStr(), L"SoxrStretchBuffer is already Initialized");
    EXPECT_EQ(buffer.GetRingSize(), 960u);
    EXPECT_EQ(buffer.GetConfiguration().format.GetNumberOfChannels(), 1u);
}

TEST(SoxrStretchBuffer, ResamplerThatCannotStartLeavesTheBufferRefusingEverything)
{
    sync_test::ProcessLog log;
    log.Skip();
    auto stub = std::make_shared<StubResampler::Shared>();
    stub->startOk = false;
    PushProbe buffer(stub);
    ErrInfo result = buffer.Init(Context(Settings()));
    result.Silent();
    EXPECT_FALSE(result);
    EXPECT_EQ(result.GetErrorStr(), L"Error upon creating SoxrStretchBuffer: ");
    EXPECT_EQ(log.TakeContaining(L"Cannot initialize Rx.Soxr").size(), 1u);
    std::vector<float> samples(48);
    // After the failed Init both sides return false instead of working with a resampler that did
    // not start.
    EXPECT_FALSE(buffer.PushData(samples.data(), 48));
    EXPECT_FALSE(buffer.PullData(samples.data(), 48));
}

TEST(SoxrStretchBuffer, CreatePicksTheVariantByTheResampleOnPullSwitch)
{
    metrics::Registry registry;
    Settings s;
    s.onPull = true;
    auto onPull = SoxrStretchBuffer::Create(registry, {}, L"A", Context(s));
    s.onPull = false;
    auto onPush = SoxrStretchBuffer::Create(registry, {}, L"B", Context(s));
    EXPECT_NE(dynamic_cast<Media::SoxrStretchBufferOnPull*>(onPull.get()), nullptr);
    EXPECT_NE(dynamic_cast<Media::SoxrStretchBufferOnPush*>(onPush.get()), nullptr);
    EXPECT_EQ(SoxrStretchBuffer::WorkingStateToStr(State::Ready), L"Ready");
    EXPECT_EQ(SoxrStretchBuffer::WorkingStateToStr(static_cast<State>(7)), L"");
}

// Up to 48 frames off target, one millisecond at 48 kHz, the ratio is 1.0. Beyond that the whole
// difference is spread over 60 seconds: 49 frames give 1 + 49 / 2880000, about 1.000017, and 480
// give about 1.000167.
TEST(SoxrStretchBuffer, BufferRatioIsExactlyOneWithinAMillisecondOfTarget)
{
    const double rate = 48000;
    const struct
    {
        int deviation;
        double ratio;
        // Five zeros and five new averages put the median at half the deviation. For 49 that is
        // 24.5, still within 48, so only the full value causes a call; for 480 it is 240, which
        // already changes the ratio, and the full 480 changes it again.
        int calls;  // the median passes 0, half the deviation, then the deviation
    } cases[] = {
        {0, 1.0, 0},
        {48, 1.0, 0},
        {-48, 1.0, 0},
        {49, 1.0 + 49 / (60 * rate), 1},
        {-49, 1.0 - 49 / (60 * rate), 1},
        {480, 1.0 + 480 / (60 * rate), 2},
    };
    for (const auto& c : cases) {
        // Fresh for every row, since the call count adds up and a second Init is refused.
        auto stub = std::make_shared<StubResampler::Shared>();
        PushProbe buffer(stub);
        Settings s;
        s.delayMax = 40;
        s.delay = 20;
        ASSERT_TRUE(buffer.Init(Context(s)));
        // Ten one-second averages fill the median.
        RunControl(buffer, c.deviation, 12);
        EXPECT_DOUBLE_EQ(buffer.GetIoRatio(), c.ratio) << c.deviation;
        // A change reaches the resampler once, with a ramp of 32 frames; equal results make no call.
        EXPECT_EQ(stub->setIoRatioCalls, c.calls) << c.deviation;
        if (c.ratio != 1.0) {
            EXPECT_DOUBLE_EQ(stub->lastRatio, c.ratio);
            EXPECT_EQ(stub->lastSteps, 32u);
        }
    }
}

// With the meter on, the filtered ratio and the buffer's ratio are multiplied: 1.001 times
// 1.000017 is about 1.001017. With it off, the initial 1.001 drops out and the buffer's ratio
// stands alone.
TEST(SoxrStretchBuffer, RateFilterScalesTheRatioOnlyWithARateMeter)
{
    for (bool meter : {false, true}) {
        auto stub = std::make_shared<StubResampler::Shared>();
        PushProbe buffer(stub);
        Settings s;
        s.rateMeter = meter;
        s.initialIoRatio = 1.001;
        ASSERT_TRUE(buffer.Init(Context(s)));
        EXPECT_EQ(buffer.GetIoRatio(), 1.001);
        RunControl(buffer, 49, 12);
        const double rB = 1.0 + 49 / (60 * 48000.0);
        // Without a completed measurement the filter holds 100 copies of the initial ratio.
        EXPECT_DOUBLE_EQ(buffer.GetIoRatio(), meter ? 1.001 * rB : rB) << meter;
    }
}

TEST(SoxrStretchBuffer, SetIoRatioDoesNotReachTheResampler)
{
    auto stub = std::make_shared<StubResampler::Shared>();
    PushProbe buffer(stub);
    ASSERT_TRUE(buffer.Init(Context(Settings())));
    EXPECT_EQ(buffer.SetIoRatio(1.2), 1.2);
    EXPECT_EQ(buffer.GetIoRatio(), 1.2);
    EXPECT_EQ(stub->setIoRatioCalls, 0);
    // The next result of the control differs from 1.2 and goes to the resampler.
    RunControl(buffer, 0, 2);
    // Later results equal 1.0 as well, so they add no further calls.
    EXPECT_EQ(stub->setIoRatioCalls, 1);
    EXPECT_EQ(stub->lastRatio, 1.0);
    EXPECT_EQ(buffer.GetIoRatio(), 1.0);
}

TEST(SoxrStretchBuffer, ControlCountsNothingOutsideReady)
{
    auto stub = std::make_shared<StubResampler::Shared>();
    PushProbe buffer(stub);
    ASSERT_TRUE(buffer.Init(Context(Settings())));
    // This is 160 over the target of 240, written without PushData so that the state stays
    // Warming.
    buffer.Store(std::vector<float>(400));
    for (int i = 0; i < 50; ++i) {
        buffer.HandleRatio(4800);
    }
    EXPECT_EQ(buffer.MeterFrames(), 0u);
    double ratio = 0;
    EXPECT_FALSE(buffer.RatioFromMeter(ratio, 4800));
    EXPECT_EQ(ratio, 1.0);
    EXPECT_EQ(stub->setIoRatioCalls, 0);

    // In Ready the query answers every call whose frame total is new, with the buffer's half only.
    buffer.SetState(State::Ready);
    EXPECT_TRUE(buffer.RatioFromMeter(ratio, 4800));
    EXPECT_EQ(ratio, 1.0);  // the median is still at the zeros of Fill
    // Zero frames leave the total as it was, so there is nothing new to answer.
    EXPECT_FALSE(buffer.RatioFromMeter(ratio, 0));
    // 120 calls of 4800 frames make twelve seconds, enough to fill the median of ten averages with
    // 160.
    for (int i = 0; i < 120; ++i) {
        buffer.RatioFromMeter(ratio, 4800);
    }
    EXPECT_DOUBLE_EQ(ratio, 1.0 + 160 / (60 * 48000.0));
}

TEST(SoxrStretchBuffer, ReinitRestoresTheInitialRatioAndTrimsTheRing)
{
    auto stub = std::make_shared<StubResampler::Shared>();
    PushProbe buffer(stub);
    Settings s;
    s.initialIoRatio = 1.01;
    ASSERT_TRUE(buffer.Init(Context(s)));
    buffer.SetIoRatio(1.02);
    buffer.Store(std::vector<float>(700));
    // Init leaves the buffer Warming, so it must pass through Ready for the next line to be a
    // change of state.
    buffer.SetState(State::Ready);
    buffer.SetState(State::Warming);  // re-initialises
    EXPECT_EQ(buffer.GetIoRatio(), 1.01);
    EXPECT_EQ(stub->setIoRatioCalls, 1);
    EXPECT_EQ(stub->lastSteps, 1536u);
    EXPECT_EQ(buffer.GetNumElems(), 240u);
    // 700 held floats less the target of 240 put the read position at 460: the oldest are dropped
    // and the newest kept.
    EXPECT_EQ(buffer.ReadPosition(), 460u);
}

TEST(SoxrStretchBuffer, RingGrowsInOrderWhenWrapped)
{
    PushProbe buffer;
    ASSERT_TRUE(buffer.Init(Context(Settings())));  // 960 floats
    std::vector<float> a(900);
    std::iota(a.begin(), a.end(), 0.0f);
    buffer.Store(a);
    // Leaves 100 floats, valued 800 to 899, near the end of the ring, so the next write has to
    // wrap.
    buffer.Take(800);
    std::vector<float> b(700);
    std::iota(b.begin(), b.end(), 900.0f);
    buffer.Store(b);  // wraps: 100 at the end, 600 from the start
    std::vector<float> c(300);
    std::iota(c.begin(), c.end(), 1600.0f);
    buffer.Store(c);  // 800 held + 300 > 960
    EXPECT_EQ(buffer.GetRingSize(), 1100u);
    EXPECT_EQ(buffer.ReadPosition(), 0u);
    const std::vector<float> all = buffer.Take(1100);
    for (size_t i = 0; i < all.size(); ++i) {
        // What is left of the first write, then the 700 and the 300, must come out as one run from
        // 800 to 1899. Growing without regard to the wrap would break that order.
        ASSERT_EQ(all[i], 800.0f + i) << i;
    }
}
