#include "multi_abonent_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

// Counted by the replaced operator new of this test program.
uint64_t CountedAllocationsOfThisThread();

namespace {

using namespace engine_test;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

media::AudioBufferPtr Block(media::AudioCodecType codec, unsigned channels, media::SampleCounter frames)
{
    return media::AudioBuffer::Allocate(media::AudioFormat(codec, 48000, channels), frames);
}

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
        const uint64_t before = CountedAllocationsOfThisThread();
        for (int i = 0; i < 200; ++i) {
            driver.PutAudio(in);
            driver.GetAudio(out);
        }
        EXPECT_EQ(CountedAllocationsOfThisThread() - before, 0u);
        EXPECT_EQ(rig.ledger.processed.load(), 203 * 2 * 16);
    }
}

// The cycle pushes and pulls 1 ms blocks of 16 subscribers while another thread changes the subscribers
// as fast as it can: no service is processed while it is changed or after its release.
TEST(MultiAbonentCycle, SubscriberChangesNeverRaceTheCycle)
{
    constexpr unsigned kChannels = 16;
    MultiRig rig(kChannels);
    auto& driver = rig.Make();
    std::atomic<bool> done{false};
    std::atomic<uint64_t> cycles{0};

    std::thread cycle([&] {
        auto in = Block(media::AudioCodecType::PCM32FloatP, kChannels, 48);
        auto out = Block(media::AudioCodecType::PCM16Fixed, kChannels, 48);
        while (!done.load()) {
            driver.PutAudio(in);
            driver.GetAudio(out);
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
    EXPECT_GT(cycles.load(), 0u);
    EXPECT_GT(rig.ledger.processed.load(), 0);

    const auto waited = driver.GetLongestCycleWait();
    std::printf("cycles %llu, longest wait for the table %lld ns\n",
                static_cast<unsigned long long>(cycles.load()), static_cast<long long>(waited.count()));
    if (!kSanitized) {
        // The brain thread holds the cycle's lock only to swap one pointer.
        EXPECT_LT(waited, std::chrono::microseconds(50));
    }
    rig.driver.reset();
    EXPECT_EQ(rig.ledger.made.load(), rig.ledger.released.load());
}

}  // namespace
