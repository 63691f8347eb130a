#include "multi_abonent_test_support.h"
#include "support/allocation_counter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace engine_test;

std::vector<quillon::AbonentSetup> AllActive(unsigned channels)
{
    std::vector<quillon::AbonentSetup> setups;
    for (unsigned i = 0; i < channels; ++i) {
        setups.push_back(MultiRig::Setup(L"c" + std::to_wstring(i), L"Gen#" + std::to_wstring(i), true));
    }
    return setups;
}

TEST(MultiAbonentCycle, AllocatesNothingAfterWarmUp)
{
    const media::AudioCodecType layouts[] = {media::AudioCodecType::PCM32FloatP,
                                             media::AudioCodecType::PCM16Fixed};
    for (media::AudioCodecType codec : layouts) {
        SCOPED_TRACE(static_cast<int>(codec));
        MultiRig rig(16);
        auto& driver = rig.Make();
        rig.Event9(L"Gen", AllActive(16));
        auto in = Block(codec, 16, 48);
        auto out = Block(codec, 16, 48);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(driver.PutAudio(in).IsOk());
            ASSERT_TRUE(driver.GetAudio(out).IsOk());
        }
        const uint64_t before = quillon_test::AllocationsOfThisThread();
        for (int i = 0; i < 200; ++i) {
            driver.PutAudio(in);
            driver.GetAudio(out);
        }
        EXPECT_EQ(quillon_test::AllocationsOfThisThread() - before, 0u);
        EXPECT_EQ(rig.ledger.processed.load(), 203 * 2 * 16);
    }
}

// The cycle pushes and pulls 1 ms blocks of 16 subscribers while another thread changes the subscribers
// as fast as it can: no service is processed while it is changed or after its release, every pulled plane
// comes whole from one service (or is silence), and once the changes stop the services match the stored
// subscribers. How long the cycle waits meanwhile is a figure of the benchmark.
TEST(MultiAbonentCycle, SubscriberChangesNeverRaceTheCycle)
{
    constexpr unsigned kChannels = 16;
    constexpr media::SampleCounter kFrames = 48;
    MultiRig rig(kChannels);
    auto& driver = rig.Make();
    std::atomic<bool> done{false};
    std::atomic<uint64_t> cycles{0};
    std::atomic<uint64_t> tornPlanes{0};

    std::thread cycle([&] {
        auto in = Block(media::AudioCodecType::PCM32FloatP, kChannels, kFrames);
        auto planar = Block(media::AudioCodecType::PCM32FloatP, kChannels, kFrames);
        auto interleaved = Block(media::AudioCodecType::PCM16Fixed, kChannels, kFrames);
        while (!done.load()) {
            driver.PutAudio(in);
            // Runs of cycles pull through the conversion block, which a planar pull releases.
            if (cycles.load() / 256 % 2 == 0) {
                driver.GetAudio(interleaved);
            } else {
                driver.GetAudio(planar);
                const auto* samples = reinterpret_cast<const float*>(planar->GetMemoryPtr());
                for (unsigned i = 0; i < kChannels; ++i) {
                    const float* plane = samples + i * kFrames;
                    // A service writes (its index + 1) times its generation into the whole plane.
                    const bool whole =
                        std::all_of(plane, plane + kFrames, [&](float v) { return v == plane[0]; });
                    const auto mark = static_cast<uint64_t>(plane[0]);
                    if (!whole || static_cast<float>(mark) != plane[0] || mark % (i + 1) != 0) {
                        ++tornPlanes;
                    }
                }
            }
            ++cycles;
        }
    });

    std::mt19937 random(58);
    for (int n = 0; n < 2000; ++n) {
        switch (random() % 3) {
        case 0: {
            std::vector<quillon::AbonentSetup> setups;
            for (unsigned i = 0; i < kChannels; ++i) {
                const bool present = random() % 4 != 0;
                auto setup = MultiRig::Setup(present ? L"c" + std::to_wstring(random() % 3) : L"",
                                             L"Gen#" + std::to_wstring(i), random() % 3 != 0);
                setup.Settings.GetIf<GenInfo>()->AudioFrameLength = 1 + random() % 2;
                setups.push_back(std::move(setup));
            }
            rig.Event9(L"Gen", std::move(setups));
            break;
        }
        case 1:
            rig.Event10(L"Gen");
            break;
        default: {
            const size_t i = random() % kChannels;
            const bool active = random() % 2 != 0;
            rig.Edit(i, [&](auto& entry) {
                entry.Settings.ConsumerId = L"direct";
                entry.Settings.Active = active;
            });
            break;
        }
        }
        if (n % 500 == 0) {
            driver.Stop();
            driver.Start();
        }
    }
    done = true;
    cycle.join();

    EXPECT_EQ(rig.ledger.violations.load(), 0);
    EXPECT_EQ(tornPlanes.load(), 0u);
    EXPECT_GT(cycles.load(), 0u);
    EXPECT_GT(rig.ledger.processed.load(), 0);

    // No change was lost on the way: a service exactly where a subscriber is stored, running when it is
    // active.
    const auto& list = rig.List().Abonents;
    ASSERT_EQ(list.size(), kChannels);
    for (unsigned i = 0; i < kChannels; ++i) {
        SCOPED_TRACE(i);
        const auto service = driver.Svc(i);
        if (list[i].Settings.ConsumerId.empty()) {
            EXPECT_FALSE(service);
            continue;
        }
        ASSERT_TRUE(service);
        EXPECT_EQ(service->IsStarted(), list[i].Settings.Active);
    }
    rig.driver.reset();
    EXPECT_EQ(rig.ledger.made.load(), rig.ledger.released.load());
}

// A service that takes its time to stop (a recording waiting for its file jobs) holds up only the
// brain thread: the cycle goes on, with silence for the stopping subscriber.
TEST(MultiAbonentCycle, ASlowStopNeverHoldsTheCycle)
{
    MultiRig rig(2);
    auto& driver = rig.Make();
    rig.Event9(L"Gen", {MultiRig::Setup(L"c0", L"Gen#0", true), MultiRig::Setup(L"c1", L"Gen#1", true)});
    std::promise<void> stopping;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    rig.ledger.onStop = [&] {
        stopping.set_value();
        released.wait();
    };
    std::thread brain([&] { rig.Edit(0, [](auto& entry) { entry.Settings.Active = false; }); });
    stopping.get_future().wait();

    auto block = Block(media::AudioCodecType::PCM32FloatP, 2, 3);
    std::fill_n(reinterpret_cast<float*>(block->GetMemoryPtr()), 6, 9.0f);
    auto pulled = std::async(std::launch::async, [&] { return driver.GetAudio(block).IsOk(); });
    // Generous: only a cycle that waits for the stop misses it.
    const bool done = pulled.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    release.set_value();
    brain.join();
    rig.ledger.onStop = nullptr;
    ASSERT_TRUE(done);
    EXPECT_TRUE(pulled.get());
    const auto* samples = reinterpret_cast<const float*>(block->GetMemoryPtr());
    EXPECT_EQ(std::vector<float>(samples, samples + 6), (std::vector<float>{0, 0, 0, 2, 2, 2}));
    EXPECT_EQ(rig.ledger.violations.load(), 0);
}

}  // namespace
