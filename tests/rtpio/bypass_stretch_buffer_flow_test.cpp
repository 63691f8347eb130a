// Long runs of audio through a bypass stretch buffer: two threads at full speed, and drifting clocks.
#include "rtpio/stretch/bypass_stretch_buffer.h"

#include "media/audio_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace {

using media::SampleCounter;

const metrics::Labels kLabels = {{metrics::DeviceId, "flow"}, {metrics::CompId, "bypass_stretch_buffer"}};

Media::BypassStretchBufferInfo Info(uint32_t channels, uint32_t delay, uint32_t maxDelay)
{
    Media::BypassStretchBufferInfo info;
    info.name = L"flow";
    info.sampleRate = 48000;
    info.channelCount = channels;
    info.delayMs = delay;
    info.maxDelayMs = maxDelay;
    return info;
}

// Frame i of the stream (from 1) carries v on channel 0 and -v on channel 1, v counting 1 .. kWrap over
// and over: every v is exact in a float and none is silence.
constexpr int64_t kWrap = (int64_t{1} << 24) - 1;

int64_t Residue(int64_t frame)
{
    return ((frame - 1) % kWrap + kWrap) % kWrap;
}

float Value(int64_t frame, uint32_t channel)
{
    const auto v = static_cast<float>(Residue(frame) + 1);
    return channel % 2 == 0 ? v : -v;
}

// Pushes frames first .. first + n - 1 of the stream through one of the three push forms.
bool PushFrames(Media::BypassStretchBuffer& buffer, uint32_t channels, int64_t first, SampleCounter n,
                int form)
{
    if (form == 0) {
        return buffer.PushData(
            [&](float* to, const SampleCounter& frames, const SampleCounter& offset,
                dsp::AudioChannelPlacement, std::optional<unsigned long>) {
                int64_t residue = Residue(first + offset);
                for (SampleCounter k = 0; k < frames; ++k) {
                    const auto v = static_cast<float>(residue + 1);
                    for (uint32_t c = 0; c < channels; ++c) {
                        to[k * channels + c] = c % 2 == 0 ? v : -v;
                    }
                    residue = residue + 1 == kWrap ? 0 : residue + 1;
                }
            },
            n);
    }
    std::vector<float> planar(static_cast<size_t>(n) * channels);
    for (uint32_t c = 0; c < channels; ++c) {
        for (SampleCounter k = 0; k < n; ++k) {
            planar[c * n + k] = Value(first + k, c);
        }
    }
    if (form == 1) {
        return buffer.PushData(planar.data(), n);
    }
    auto pcm = media::AudioBuffer::Allocate(media_test::Format(media_test::kF32, channels), n);
    pcm->CopyAudioFromMemoryToBuffer<float>(planar.data(), n, channels, true);
    return buffer.PushData(*pcm);
}

// Follows the frames that come out: silence, or stream frames in strictly rising order with the gaps
// the corrections left.
struct OutputCheck
{
    int64_t last = 0;
    int64_t lastResidue = kWrap - 1;  // that of frame 0
    int64_t audio = 0;
    int64_t silence = 0;
    int64_t gaps = 0;
    int64_t missing = 0;
    int64_t faults = 0;  // torn frames, repeats, frames out of order

    // Planar frames of one pull.
    void Add(const std::vector<float>& planar, uint32_t channels, SampleCounter n)
    {
        for (SampleCounter k = 0; k < n; ++k) {
            const float v = planar[k];
            bool same = true;
            for (uint32_t c = 1; c < channels; ++c) {
                same = same && planar[c * n + k] == (c % 2 == 0 ? v : -v);
            }
            if (!same) {
                ++faults;
                continue;
            }
            if (v == 0) {
                ++silence;
                continue;
            }
            // The next frames lie less than half a wrap ahead of the last one.
            int64_t ahead = static_cast<int64_t>(v) - 1 - lastResidue;
            if (ahead <= 0) {
                ahead += kWrap;
            }
            if (ahead > kWrap / 2) {
                ++faults;
                continue;
            }
            const int64_t frame = last + ahead;
            lastResidue = static_cast<int64_t>(v) - 1;
            if (frame != last + 1) {
                ++gaps;
                missing += frame - last - 1;
            }
            last = frame;
            ++audio;
        }
    }
};

}  // namespace

// One thread pushes 1-ms packets, the other pulls 10-ms blocks, 60 s of audio as fast as both can go,
// each thread running at most a random jitter ahead of the other. Every frame pushed comes out in order
// or is missing at a gap, and every gap stands for a correction one of the two threads was told of.
// The stream's last packet is pushed once the pulling has stopped. A pull that finds less than a block
// plays what is there and ends in silence.
TEST(BypassStretchBufferFlow, TwoThreadsKeepTheStreamInOrder)
{
    const uint32_t channels = 2;
    const SampleCounter packet = 48;
    const SampleCounter block = 480;
    const int64_t packets = 60000;
    metrics::Registry registry;
    Media::BypassStretchBuffer buffer(registry, kLabels, Info(channels, 20, 40));

    std::atomic<int64_t> pushedMs{0};
    std::atomic<int64_t> pulledMs{0};
    std::atomic<bool> pushing{true};
    int64_t falsePushes = 0;
    const auto push = [&](int64_t p) {
        if (!PushFrames(buffer, channels, 1 + p * packet, packet, static_cast<int>(p % 3))) {
            ++falsePushes;
        }
    };
    std::thread producer([&] {
        std::mt19937 random(1);
        for (int64_t p = 0; p + 1 < packets; ++p) {
            const int64_t lead = random() % 25;
            while (pushedMs.load() > pulledMs.load() + lead) {
                std::this_thread::yield();
            }
            push(p);
            pushedMs.store(p + 1);
        }
        pushing.store(false);
    });

    OutputCheck check;
    int64_t falsePulls = 0;
    int64_t endsSilent = 0;
    std::mt19937 random(2);
    auto pcm = media::AudioBuffer::Allocate(media_test::Format(media_test::kF32, channels), block);
    std::vector<float> planar(block * channels);
    for (int64_t b = 0; pushing.load(); ++b) {
        const int64_t lead = random() % 25;
        while (pulledMs.load() > pushedMs.load() + lead && pushing.load()) {
            std::this_thread::yield();
        }
        bool ok = false;
        if (b % 2 == 0) {
            ok = buffer.PullData(planar.data(), block);
        } else {
            ok = buffer.PullData(*pcm);
            pcm->CopyAudioFromBufferToMemory<float>(planar.data(), channels, true);
        }
        if (!ok) {
            ++falsePulls;
            endsSilent += planar[block - 1] == 0 ? 1 : 0;
        }
        check.Add(planar, channels, block);
        pulledMs.store((b + 1) * 10);
    }
    producer.join();
    push(packets - 1);

    // The rest comes out whole.
    const auto left = static_cast<SampleCounter>(buffer.GetNumElems());
    std::vector<float> rest(static_cast<size_t>(left) * channels);
    ASSERT_TRUE(buffer.PullData(rest.data(), left));
    check.Add(rest, channels, left);

    const int64_t total = packets * packet;
    EXPECT_EQ(check.faults, 0);
    EXPECT_EQ(endsSilent, falsePulls);
    EXPECT_EQ(check.last, total);
    EXPECT_EQ(check.audio + check.missing, total);
    EXPECT_LE(check.gaps, falsePushes + falsePulls);
    RecordProperty("corrections", static_cast<int>(falsePushes + falsePulls));
    RecordProperty("gaps", static_cast<int>(check.gaps));
    std::printf("two threads: %lld false pushes, %lld false pulls, %lld gaps, %lld frames missing\n",
                static_cast<long long>(falsePushes), static_cast<long long>(falsePulls),
                static_cast<long long>(check.gaps), static_cast<long long>(check.missing));
}

// A sender clock 100 ppm fast, then 100 ppm slow, simulated on the receiver's time line without sleeping.
// The buffer corrects only as often as the drift demands (one halving or refill per roughly a middle
// level of drift), never outgrows its store, and every frame missing is one a correction dropped.
TEST(BypassStretchBufferFlow, DriftIsCorrectedAboutOncePerMiddleLevel)
{
    const uint32_t channels = 1;
    const SampleCounter packet = 48;
    const SampleCounter block = 480;
    const uint64_t middle = 960;
    const uint64_t capacity = 1920;
    metrics::Registry registry;
    Media::BypassStretchBuffer buffer(registry, kLabels, Info(channels, 20, 40));

    struct Phase
    {
        double ppm;
        int64_t seconds;
        int halvings = 0;
        int refills = 0;
    };
    Phase phases[] = {{0, 100}, {100, 1000}, {-100, 1000}};

    OutputCheck check;
    int64_t dropped = 0;  // frames the corrections took out
    int64_t nextFrame = 1;
    double pushAt = 0;   // receiver time of the next packet, in ns
    int64_t pullAt = 0;  // receiver time of the next block, in ns
    int64_t phaseEnd = 0;
    std::vector<float> out(block);
    for (auto& phase : phases) {
        phaseEnd += phase.seconds * 1000000000;
        const double period = 1e6 / (1.0 + phase.ppm * 1e-6);
        while (pullAt < phaseEnd) {
            // The stream's first packet comes before the first pull, so that no correction is due to the
            // stream's start.
            if (static_cast<double>(pullAt) < pushAt) {
                const uint64_t before = buffer.GetNumElems();
                if (!buffer.PullData(out.data(), block)) {
                    dropped += static_cast<int64_t>(before);
                }
                check.Add(out, channels, block);
                pullAt += 10000000;
            } else {
                const uint64_t before = buffer.GetNumElems();
                const bool ok = PushFrames(buffer, channels, nextFrame, packet, 0);
                nextFrame += packet;
                const uint64_t after = buffer.GetNumElems();
                if (!ok && before == 0) {
                    ++phase.refills;
                } else if (!ok) {
                    ++phase.halvings;
                    dropped += static_cast<int64_t>(before + packet - after);
                }
                ASSERT_LE(after, capacity);
                pushAt += period;
            }
        }
    }

    const double drift = 48000 * 100e-6 * 1000;  // frames of drift in each drifting phase
    EXPECT_EQ(phases[0].halvings + phases[0].refills, 0);
    EXPECT_EQ(phases[1].refills, 0);
    EXPECT_EQ(phases[2].halvings, 0);
    for (const int corrections : {phases[1].halvings, phases[2].refills}) {
        EXPECT_GE(corrections, static_cast<int>(drift / (1.2 * middle)));
        EXPECT_LE(corrections, static_cast<int>(drift / (0.8 * middle)) + 1);
    }
    EXPECT_EQ(check.faults, 0);
    EXPECT_EQ(check.missing, dropped);

    // The store kept its size: a pull of one frame more than it is refused and changes nothing.
    const uint64_t fill = buffer.GetNumElems();
    std::vector<float> big(capacity + 1);
    EXPECT_FALSE(buffer.PullData(big.data(), static_cast<SampleCounter>(capacity + 1)));
    EXPECT_EQ(buffer.GetNumElems(), fill);

    RecordProperty("halvings", phases[1].halvings);
    RecordProperty("refills", phases[2].refills);
    std::printf("drift of %.0f frames each way: %d halvings while fast, %d refills while slow\n", drift,
                phases[1].halvings, phases[2].refills);
}
