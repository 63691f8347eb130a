/*
 * Runs a pushing thread against a pulling thread to test how the two sides of the stretch buffer
 * share it. RunTwoThreads drives both variants with real resamplers while a monitor queries them;
 * it checks no samples and relies on the threads finishing and on the sanitizer. The last test
 * stops the stub inside Process and requires the opposite side to return meanwhile. Its order
 * matters: wait until the stub is inside, start the other side, then release the stub before
 * joining.
 */
#include "soxr_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

using namespace soxr_test;

namespace {

// Gives each side one 1-ms call. The stub must not be held yet, or the side that resamples would
// wait here for good.
template <class ProbeType> void StartBothSides(ProbeType& buffer, unsigned channels)
{
    std::vector<float> block(48 * channels, 0.25f);
    buffer.PushData(block.data(), 48);
    buffer.PullData(block.data(), 48);
}

// One thread pushes 1-ms packets as the receive path does, another pulls 1-ms blocks as the audio cycle
// does, while a third asks what a monitor asks; run under the thread sanitizer this shows the hand-over.
template <class ProbeType> void RunTwoThreads(bool onPull, dsp::AudioResamplerType type)
{
    ProbeType buffer;
    Settings s;
    s.channels = 2;
    s.onPull = onPull;
    s.resampler = type;
    s.rateMeter = true;
    s.log = false;
    // Returns before a thread exists; destroying a joinable std::thread would end the process.
    ASSERT_TRUE(buffer.Init(Context(s)));
    constexpr int kBlocks = 3000;
    std::atomic<bool> done{false};
    std::thread pusher([&] {
        std::vector<float> packet(96);
        for (int i = 0; i < kBlocks; ++i) {
            for (size_t k = 0; k < packet.size(); ++k) {
                packet[k] = float((i * 48 + int(k)) % 97) / 97.0f;
            }
            buffer.PushData(packet.data(), 48);
            if (i % 64 == 0) {
                std::this_thread::yield();
            }
        }
    });
    std::thread puller([&] {
        std::vector<float> block(96);
        for (int i = 0; i < kBlocks; ++i) {
            buffer.PullData(block.data(), 48);
            if (i % 64 == 0) {
                std::this_thread::yield();
            }
        }
    });
    std::thread monitor([&] {
        int i = 0;
        while (!done.load()) {
            buffer.GetNumElems();
            buffer.GetIoRatio();
            buffer.IsPushAndPullStable();
            if (++i % 500 == 0) {
                buffer.OnSyncError();
            }
            std::this_thread::yield();
        }
    });
    pusher.join();
    puller.join();
    // Set after both joins, so the monitor keeps asking for as long as they work. Joining the
    // monitor before this would wait for ever.
    done = true;
    monitor.join();
}

}  // namespace

TEST(SoxrStretchBufferThreads, OnPushHandsOverBetweenTwoThreads)
{
    RunTwoThreads<PushProbe>(false, dsp::AudioResamplerType::Bez6);
    RunTwoThreads<PushProbe>(false, dsp::AudioResamplerType::Soxr);
}

TEST(SoxrStretchBufferThreads, OnPullHandsOverBetweenTwoThreads)
{
    RunTwoThreads<PullProbe>(true, dsp::AudioResamplerType::Bez6);
    RunTwoThreads<PullProbe>(true, dsp::AudioResamplerType::Soxr);
}

// The resampler of each variant stops in the middle of its work: the other side still gets through.
TEST(SoxrStretchBufferThreads, ResamplingDoesNotHoldTheOtherSideUp)
{
    for (bool onPull : {false, true}) {
        auto stub = std::make_shared<StubResampler::Shared>();
        std::unique_ptr<SoxrStretchBuffer> owned;
        SoxrStretchBuffer* buffer = nullptr;
        Settings s;
        s.onPull = onPull;
        if (onPull) {
            auto probe = std::make_unique<PullProbe>(stub);
            ASSERT_TRUE(probe->Init(Context(s)));
            StartBothSides(*probe, 1);
            buffer = probe.get();
            owned = std::move(probe);
        } else {
            auto probe = std::make_unique<PushProbe>(stub);
            ASSERT_TRUE(probe->Init(Context(s)));
            StartBothSides(*probe, 1);
            buffer = probe.get();
            owned = std::move(probe);
        }
        std::vector<float> block(480, 0.5f);
        // A pull needs stored input to resample; on push the held call brings its own 300 frames.
        if (onPull) {
            ASSERT_TRUE(buffer->PushData(block.data(), 300));
        }
        {
            std::lock_guard lock(stub->mutex);
            stub->hold = true;
        }
        // The side that resamples: a push on push, a pull on pull.
        std::thread resampling([&] {
            std::vector<float> local(480, 0.5f);
            onPull ? buffer->PullData(local.data(), 48) : buffer->PushData(local.data(), 300);
        });
        {
            std::unique_lock lock(stub->mutex);
            // The predicate covers a notification sent before the wait began. From here on the
            // resampling side is known to be inside Process.
            ASSERT_TRUE(stub->changed.wait_for(lock, std::chrono::seconds(10), [&] { return stub->inside; }));
        }
        // The async policy gives the call its own thread; a deferred call would not run until get.
        auto other = std::async(std::launch::async, [&] {
            std::vector<float> local(480, 0.5f);
            return onPull ? buffer->PushData(local.data(), 48) : buffer->PullData(local.data(), 48);
        });
        const bool through = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        // EXPECT lets the test go on to release the stub on failure; without that the waiting
        // thread could not be joined.
        EXPECT_TRUE(through) << onPull;
        {
            std::lock_guard lock(stub->mutex);
            stub->hold = false;
            stub->changed.notify_all();
        }
        resampling.join();
        other.get();
    }
}
