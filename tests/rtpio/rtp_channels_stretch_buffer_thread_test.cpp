// The renderer's pattern on two threads: per-channel pushes on a feeding thread that follows a drifting
// sender clock, whole-buffer pulls on a sending thread that follows ours. The clocks are simulated; the
// threads keep to them within half a millisecond of each other, so the calls really overlap.
#include "rtpio/stretch/rtp_channels_stretch_buffer.h"

#include "rtpio/soxr_drift_simulation.h"
#include "runtime/metrics/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

namespace {

constexpr unsigned kChannels = 4;
constexpr unsigned kPull = 480;  // 10 ms of every channel
constexpr unsigned kPush = 48;   // 1 ms per channel
constexpr std::int64_t kSlackNs = 500'000;
constexpr std::int64_t kCheckpointNs = 1'000'000'000;
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max() / 2;

struct Outcome
{
    std::uint64_t failedPushes = 0;
    std::uint64_t failedPulls = 0;
    // Frames between the fullest and the emptiest channel at each checkpoint after settling.
    std::vector<std::uint64_t> spreads;
};

// Waits until the other thread's next event is late enough: its time + slack reaches at.
void WaitFor(const std::atomic<std::int64_t>& other, std::int64_t at)
{
    for (std::int64_t seen = other.load(); at > seen; seen = other.load()) {
        other.wait(seen);
    }
}

void Publish(std::atomic<std::int64_t>& next, std::int64_t at)
{
    next.store(at);
    next.notify_all();
}

Outcome RunTwoThreads(const soxr_drift::Case& c)
{
    Network::StretchBufferContext context;
    context.stretchBufferType = Network::StretchBufferType::Channels;
    context.format.Setup(media::AudioCodecType::PCM32Float, soxr_drift::kRate, kChannels, nullptr);
    context.delay = c.delay;
    context.delayMax = c.delayMax;
    context.resampleOnPull = c.onPull;
    context.resamplerType = c.type;
    context.rateMeterEnabled = true;  // as receivers of the drift-following schemes have it
    metrics::Registry registry;
    Media::RtpChannelsStretchBuffer buffer(registry, {}, context, L"Renderer");

    const auto seconds = static_cast<std::int64_t>(c.seconds * 1e9);
    const auto settle = static_cast<std::int64_t>(c.settleSeconds * 1e9);
    const double pushPeriod = 1e9 * kPush / soxr_drift::kRate / (1.0 + c.ppm * 1e-6);  // local ns per push
    const std::int64_t pullPeriod = 10'000'000;

    // Each side's next event in local ns; at a checkpoint the pusher also waits for the measurement.
    std::atomic<std::int64_t> pusherNext{0};
    std::atomic<std::int64_t> pullerNext{pullPeriod};
    std::atomic<std::int64_t> measured{-1};
    Outcome outcome;

    std::thread pusher([&] {
        std::vector<float> block(kPush);
        std::int64_t checkpoint = kCheckpointNs;
        for (std::uint64_t k = 0;; ++k) {
            const auto at = static_cast<std::int64_t>(double(k) * pushPeriod);
            if (at > seconds) {
                break;
            }
            if (at >= checkpoint) {
                Publish(pusherNext, at);
                WaitFor(measured, checkpoint);
                checkpoint += kCheckpointNs;
            }
            WaitFor(pullerNext, at - kSlackNs);
            for (unsigned ch = 0; ch < kChannels; ++ch) {
                std::fill(block.begin(), block.end(), 0.1f * float(ch + 1));
                if (!buffer.PushChannelData(ch, block.data(), kPush) && at >= settle) {
                    ++outcome.failedPushes;
                }
            }
            Publish(pusherNext, static_cast<std::int64_t>(double(k + 1) * pushPeriod));
        }
        Publish(pusherNext, kNever);
    });

    auto packet = media::AudioBuffer::Allocate(
        media::AudioFormat(media::AudioCodecType::PCM32FloatP, soxr_drift::kRate, kChannels, nullptr),
        media::SampleCounter(kPull));
    std::int64_t checkpoint = kCheckpointNs;
    for (std::int64_t at = pullPeriod; at <= seconds; at += pullPeriod) {
        if (at >= checkpoint) {
            // Every push and pull before the checkpoint is done and the pusher waits: a quiet moment.
            WaitFor(pusherNext, checkpoint);
            if (checkpoint >= settle) {
                const auto [low, high] = buffer.GetMinMaxNumElems();
                outcome.spreads.push_back(high - low);
            }
            Publish(measured, checkpoint);
            checkpoint += kCheckpointNs;
        }
        WaitFor(pusherNext, at - kSlackNs);
        if (!buffer.PullData(*packet) && at >= settle) {
            ++outcome.failedPulls;
        }
        Publish(pullerNext, at + pullPeriod);
    }
    Publish(pullerNext, kNever);
    Publish(measured, kNever);
    pusher.join();
    return outcome;
}

}  // namespace

// A pull that overlaps a push finds that push's frames in some channels and not yet in others, so each
// channel's own drift control sees its level with a different jitter and the channels wander apart by a
// few milliseconds (most with resampling on pull). What must hold: no push or pull fails, and no channel
// gets as far as a whole target delay from another.
class ChannelsBufferThreads : public ::testing::TestWithParam<soxr_drift::Case>
{};

TEST_P(ChannelsBufferThreads, FeedingAndSendingThreadsFollowDriftingClocks)
{
    Outcome outcome = RunTwoThreads(GetParam());
    EXPECT_EQ(outcome.failedPushes, 0u);
    EXPECT_EQ(outcome.failedPulls, 0u);
    ASSERT_GT(outcome.spreads.size(), 100u);
    auto& spreads = outcome.spreads;
    std::nth_element(spreads.begin(), spreads.begin() + spreads.size() / 2, spreads.end());
    const std::uint64_t delayFrames = std::uint64_t(GetParam().delay) * soxr_drift::kRate / 1000;
    EXPECT_LE(spreads[spreads.size() / 2], delayFrames / 2);
    EXPECT_LE(*std::max_element(spreads.begin(), spreads.end()), delayFrames);
}

std::vector<soxr_drift::Case> Cases()
{
    std::vector<soxr_drift::Case> cases;
    for (bool onPull : {true, false}) {
        for (double ppm : {100.0, -100.0}) {
            soxr_drift::Case c;
            c.onPull = onPull;
            c.ppm = ppm;
            c.pullMs = 10;
            c.delay = 20;
            c.delayMax = 40;
            c.seconds = 120.0;
            cases.push_back(c);
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Drift, ChannelsBufferThreads, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.Name(); });
