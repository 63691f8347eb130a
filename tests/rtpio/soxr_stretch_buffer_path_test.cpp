#include "rtpio/stretch_test_support.h"
#include "soxr_test_support.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

using namespace soxr_test;

namespace {

using stretch_test::FloatRamp;

bool AllZero(const std::vector<float>& v)
{
    return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

// Pushes and pulls of n frames on a buffer of one channel, answering the result and what the pull gave.
struct Steps
{
    SoxrStretchBuffer& buffer;
    bool Push(size_t n, float first = 1.0f)
    {
        const auto v = FloatRamp(n, first);
        return buffer.PushData(v.data(), media::SampleCounter(n));
    }
    std::pair<bool, std::vector<float>> Pull(size_t n)
    {
        std::vector<float> v(n, -1.0f);
        const bool ok = buffer.PullData(v.data(), media::SampleCounter(n));
        return {ok, v};
    }
};

}  // namespace

TEST(SoxrStretchBufferPath, NothingMovesUntilBothSidesWereSeen)
{
    for (bool onPull : {false, true}) {
        Settings s;
        s.onPull = onPull;
        metrics::Registry registry;
        // A first push is discarded and answers true.
        auto pushedFirst = SoxrStretchBuffer::Create(registry, {}, L"A", Context(s));
        EXPECT_TRUE(Steps{*pushedFirst}.Push(300)) << onPull;
        EXPECT_FALSE(pushedFirst->IsPushAndPullStarted());

        // A first pull is silent and answers true; the push after it is stored.
        auto buffer = SoxrStretchBuffer::Create(registry, {}, L"B", Context(s));
        Steps steps{*buffer};
        auto [ok, out] = steps.Pull(48);
        EXPECT_TRUE(ok) << onPull;
        EXPECT_TRUE(AllZero(out)) << onPull;
        EXPECT_TRUE(steps.Push(300, 1.0f));
        EXPECT_TRUE(buffer->IsPushAndPullStarted());
        // Ready is tested before storing: on push by the next push, on pull by the next pull.
        if (onPull) {
            EXPECT_TRUE(steps.Pull(48).first);  // stores the 300, still Warming: silence
            EXPECT_TRUE(steps.Pull(0).first);
        } else {
            EXPECT_TRUE(steps.Push(1, 301.0f));
        }
        EXPECT_GE(buffer->GetNumElems(), 300u) << onPull;
        std::tie(ok, out) = steps.Pull(48);
        EXPECT_TRUE(ok) << onPull;
        EXPECT_EQ(out, FloatRamp(48, 1.0f)) << onPull;
    }
}

TEST(SoxrStretchBufferPath, OnPushOverflowReinitialisesAndStillStoresThePush)
{
    sync_test::ProcessLog log;
    log.Skip();
    PushProbe buffer;
    ASSERT_TRUE(buffer.Init(Context(Settings())));  // ring 960, target 240
    Steps steps{buffer};
    steps.Pull(1);
    ASSERT_TRUE(steps.Push(300, 1.0f));
    ASSERT_TRUE(steps.Push(300, 301.0f));  // finds 300 held: Ready
    ASSERT_EQ(buffer.GetWorkingState(), State::Ready);
    ASSERT_TRUE(steps.Push(300, 601.0f));
    // 60 floats free < 300 pushed.
    EXPECT_FALSE(steps.Push(300, 1001.0f));
    EXPECT_EQ(buffer.GetWorkingState(), State::Warming);
    EXPECT_EQ(buffer.GetNumElems(), 240u + 300u);
    EXPECT_EQ(log.TakeContaining(L"Rx.Soxr: Total overflow").size(), 1u);
    EXPECT_FALSE(buffer.IsPushAndPullStarted());
    EXPECT_EQ(buffer.GetRingSize(), 960u);

    // Both sides count again, then the 240 kept frames come first, followed by the push.
    steps.Pull(1);
    ASSERT_TRUE(steps.Push(1, 2000.0f));
    auto [ok, out] = steps.Pull(480);
    EXPECT_TRUE(ok);
    EXPECT_EQ(out.front(), 661.0f);
    EXPECT_EQ(out[239], 900.0f);
    EXPECT_EQ(out[240], 1001.0f);
}

// A ring with room for one packet beyond the target: an overflow keeps the target and the packet while
// the buffer warms up, so the next packet would overflow it again, and every one after it. The ring takes
// room for two packets instead, once, and the stream plays.
TEST(SoxrStretchBufferPath, OnPushRingTooSmallForTwoPacketsGrowsAndPlays)
{
    sync_test::ProcessLog log;
    log.Skip();
    PushProbe buffer;
    Settings s;
    s.delayMax = 10;
    ASSERT_TRUE(buffer.Init(Context(s)));  // ring 480, target 240
    Steps steps{buffer};
    steps.Pull(1);
    size_t silent = 0;
    for (int packet = 0; packet < 20; ++packet) {
        steps.Push(240, float(1 + 240 * packet));
        // Packet 9 comes a pull early.
        for (int pull = 0; pull < (packet == 7 ? 4 : packet == 8 ? 6 : 5); ++pull) {
            const auto [ok, out] = steps.Pull(48);
            silent += AllZero(out) ? 1 : 0;
        }
    }
    // The first packets fill the target; from then on every pull plays.
    EXPECT_LE(silent, 10u);
    EXPECT_EQ(buffer.GetWorkingState(), State::Ready);
    EXPECT_EQ(buffer.GetRingSize(), 240u + 2 * (240u + 30u));
    EXPECT_EQ(log.TakeContaining(L"Rx.Soxr: pushes of 240 frames need room for two beyond the target fill of "
                                 L"240 frames: the buffer grows from 480 to 780 frames")
                  .size(),
              1u);
    EXPECT_TRUE(log.TakeContaining(L"Total overflow").empty());
}

TEST(SoxrStretchBufferPath, OnPushStates)
{
    sync_test::ProcessLog log;
    log.Skip();
    PushProbe buffer;
    ASSERT_TRUE(buffer.Init(Context(Settings())));
    Steps steps{buffer};
    steps.Pull(1);
    steps.Push(250);
    // Warming: silence and false.
    auto [ok, out] = steps.Pull(48);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(AllZero(out));
    // Ready, then an underflow: Error, silence, false.
    steps.Push(1);
    ASSERT_EQ(buffer.GetWorkingState(), State::Ready);
    std::tie(ok, out) = steps.Pull(300);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(AllZero(out));
    EXPECT_EQ(buffer.GetWorkingState(), State::Error);
    EXPECT_EQ(log.TakeContaining(L"Rx.Soxr: Total underflow").size(), 1u);
    // Error: silence and true until the next push re-initialises.
    std::tie(ok, out) = steps.Pull(48);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(AllZero(out));
    // The re-initialisation trims the 251 held to the target, which is enough to be Ready at once.
    EXPECT_TRUE(steps.Push(48));
    EXPECT_EQ(log.TakeContaining(L"Rx.Soxr: Reinited").size(), 1u);
    EXPECT_EQ(buffer.GetWorkingState(), State::Ready);
    EXPECT_EQ(buffer.GetNumElems(), 240u + 48u);
}

TEST(SoxrStretchBufferPath, OnPullStates)
{
    sync_test::ProcessLog log;
    log.Skip();
    PullProbe buffer;
    Settings s;
    s.onPull = true;
    ASSERT_TRUE(buffer.Init(Context(s)));
    Steps steps{buffer};
    steps.Push(1);
    steps.Pull(1);
    // Warming: silence and true.
    steps.Push(100);
    auto [ok, out] = steps.Pull(48);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(AllZero(out));
    // An underflow in Ready re-initialises: silence, false, Warming.
    steps.Push(200);
    std::tie(ok, out) = steps.Pull(48);  // stores the 200 (300 held), becomes Ready, reads 48
    ASSERT_TRUE(ok);
    std::tie(ok, out) = steps.Pull(400);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(AllZero(out));
    EXPECT_EQ(buffer.GetWorkingState(), State::Warming);
    EXPECT_EQ(log.TakeContaining(L"Rx.Soxr: Total underflow").size(), 1u);

    // A sync error: the first pull empties the swap buffer, re-initialises and answers false.
    steps.Push(1);
    steps.Pull(1);
    steps.Push(100);
    buffer.OnSyncError();
    EXPECT_FALSE(steps.Push(10));  // refused in Error
    const auto held = buffer.GetNumElems();
    std::tie(ok, out) = steps.Pull(48);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(AllZero(out));
    EXPECT_EQ(buffer.GetWorkingState(), State::Warming);
    EXPECT_EQ(buffer.GetNumElems(), std::min<uint64_t>(held, 240u));  // the 100 pushed were dropped
}

TEST(SoxrStretchBufferPath, OnPullSwapOverflowRefusesPushesUntilThePull)
{
    sync_test::ProcessLog log;
    log.Skip();
    PullProbe buffer;
    Settings s;
    s.onPull = true;
    ASSERT_TRUE(buffer.Init(Context(s)));  // 960 floats
    Steps steps{buffer};
    steps.Push(1);
    steps.Pull(1);
    EXPECT_TRUE(steps.Push(900));
    EXPECT_FALSE(steps.Push(100));  // cut at 960
    EXPECT_EQ(buffer.GetWorkingState(), State::Error);
    EXPECT_FALSE(steps.Push(10));
    EXPECT_FALSE(steps.Push(10));
    EXPECT_EQ(log.TakeContaining(L"Rx.Soxr: Total overflow (push)").size(), 1u);
    auto [ok, out] = steps.Pull(48);
    EXPECT_FALSE(ok);
    EXPECT_EQ(buffer.GetNumElems(), 0u);  // the swap buffer was emptied
    EXPECT_EQ(buffer.GetWorkingState(), State::Warming);
    steps.Push(1);
    EXPECT_TRUE(steps.Push(10));
}

TEST(SoxrStretchBufferPath, OnPullOverflowOfTheRingReinitialisesAndStillStores)
{
    sync_test::ProcessLog log;
    log.Skip();
    PullProbe buffer;
    Settings s;
    s.onPull = true;
    ASSERT_TRUE(buffer.Init(Context(s)));
    Steps steps{buffer};
    steps.Push(1);
    steps.Pull(1);
    steps.Push(600);
    ASSERT_TRUE(steps.Pull(48).first);  // 600 stored
    ASSERT_TRUE(steps.Pull(48).first);  // Ready, 552 left
    ASSERT_EQ(buffer.GetWorkingState(), State::Ready);
    steps.Push(500);  // 408 free
    auto [ok, out] = steps.Pull(48);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(AllZero(out));  // Warming after the re-initialisation
    EXPECT_EQ(buffer.GetNumElems(), 240u + 500u);
    EXPECT_EQ(log.TakeContaining(L"Rx.Soxr: Total overflow (pull)").size(), 1u);
}

TEST(SoxrStretchBufferPath, PlanarPullGivesChannelAfterChannel)
{
    for (bool onPull : {false, true}) {
        Settings s;
        s.channels = 2;
        s.onPull = onPull;
        metrics::Registry registry;
        auto buffer = SoxrStretchBuffer::Create(registry, {}, L"Rx", Context(s));
        std::vector<float> planar(2 * 300);
        for (int i = 0; i < 300; ++i) {
            planar[i] = float(i);
            planar[300 + i] = float(-i);
        }
        buffer->PushData(planar.data(), 1);
        std::vector<float> out(2 * 4);
        buffer->PullData(out.data(), 1);
        ASSERT_TRUE(buffer->PushData(planar.data(), 300));
        if (onPull) {
            buffer->PullData(out.data(), 1);  // stores, still Warming
        } else {
            buffer->PushData(planar.data(), 1);  // the warm-up check
        }
        if (onPull) {
            buffer->PullData(out.data(), 0);
        }
        ASSERT_TRUE(buffer->PullData(out.data(), 4));
        const size_t skip = 0;
        EXPECT_EQ(out, (std::vector<float>{skip + 0.f, 1, 2, 3, -0.f, -1, -2, -3})) << onPull;
    }
}

TEST(SoxrStretchBufferPath, AudioBuffersOfEveryLayoutAreConverted)
{
    const struct
    {
        media::AudioCodecType type;
        unsigned channels;
    } cases[] = {
        {media::AudioCodecType::PCM16Fixed, 2},  {media::AudioCodecType::PCM32Float, 2},
        {media::AudioCodecType::PCM32FloatP, 1}, {media::AudioCodecType::PCM32FloatP, 2},
        {media::AudioCodecType::PCM64Float, 2},  {media::AudioCodecType::PCM64Float, 1},
    };
    for (const auto& c : cases) {
        Settings s;
        s.channels = c.channels;
        metrics::Registry registry;
        auto buffer = SoxrStretchBuffer::Create(registry, {}, L"Rx", Context(s));
        media::AudioFormat format;
        format.Setup(c.type, 48000, c.channels, nullptr);
        // Halves and quarters survive every sample type exactly.
        const int frames = 300;
        std::vector<float> planar(frames * c.channels);
        for (size_t i = 0; i < planar.size(); ++i) {
            planar[i] = float(int(i % 64) - 32) / 64.0f;
        }
        auto in = media::AudioBuffer::Allocate(format, media::SampleCounter(frames));
        ASSERT_TRUE(in);
        ASSERT_EQ(in->CopyAudioFromMemoryToBuffer<float>(planar.data(), frames, c.channels, true), frames);
        auto out = media::AudioBuffer::Allocate(format, media::SampleCounter(frames));
        ASSERT_TRUE(buffer->PullData(*out));
        ASSERT_TRUE(buffer->PushData(*in));
        ASSERT_TRUE(buffer->PushData(*in));  // Ready
        ASSERT_TRUE(buffer->PullData(*out)) << media::AudioCodecTypeToName(c.type).c_str();
        std::vector<float> back(planar.size());
        ASSERT_EQ(out->CopyAudioFromBufferToMemory<float>(back.data(), c.channels, true), frames);
        EXPECT_EQ(back, planar) << int(c.type) << " x" << c.channels;
    }
}

TEST(SoxrStretchBufferPath, ProducerPushAsksForInterleavedFramesOnce)
{
    Settings s;
    s.channels = 2;
    metrics::Registry registry;
    auto buffer = SoxrStretchBuffer::Create(registry, {}, L"Rx", Context(s));
    int calls = 0;
    const Media::StretchBufProducer producer =
        [&](float* destination, const media::SampleCounter& frames, const media::SampleCounter& offset,
            dsp::AudioChannelPlacement placement, std::optional<unsigned long> channel) {
            ++calls;
            EXPECT_EQ(offset, 0);
            EXPECT_EQ(placement, dsp::AudioChannelPlacement::Interleaved);
            EXPECT_FALSE(channel);
            for (media::SampleCounter i = 0; i < frames; ++i) {
                destination[2 * i] = float(i);
                destination[2 * i + 1] = 0.5f;
            }
        };
    std::vector<float> out(2 * 3);
    buffer->PushData(producer, 1);
    buffer->PullData(out.data(), 1);
    ASSERT_TRUE(buffer->PushData(producer, 300));
    ASSERT_TRUE(buffer->PushData(producer, 1));
    EXPECT_EQ(calls, 3);
    ASSERT_TRUE(buffer->PullData(out.data(), 3));
    EXPECT_EQ(out, (std::vector<float>{0, 1, 2, 0.5f, 0.5f, 0.5f}));
}

TEST(SoxrStretchBufferPath, UninitialisedBufferRefusesEverything)
{
    PushProbe buffer;
    std::vector<float> v(96);
    EXPECT_FALSE(buffer.PushData(v.data(), 48));
    EXPECT_FALSE(buffer.PullData(v.data(), 48));
    EXPECT_EQ(buffer.GetNumElems(), 0u);
    std::wostringstream text;
    EXPECT_FALSE(buffer.CollectStatistics(text));
}
