#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

using namespace engine_test;

// A link rebuilt while the cycle runs flips between the direct pull (the source alone) and a chain with a
// gain adjuster at unity, and is replaced outright; its ramp must arrive whole, block after block, as must
// that of a link nobody touches.
TEST(DirectLink, RebuiltBetweenDirectPullAndChainDeliversEveryBlockOnce)
{
    MixerRig rig;
    rig.StoreAppConfig();
    const auto store = [&](bool gain) {
        rig.StoreDriver(ServiceType::Generator, L"Gen#1", 48000, 2, 1,
                        [gain](quillon::DriverConfig& c) { c.UseGainAdjuster = gain; });
    };
    store(false);
    rig.StoreDriver(ServiceType::RtpProxy, L"Rtp#1");
    rig.StoreDriver(ServiceType::Generator, L"Gen#2");
    rig.StoreDriver(ServiceType::RtpProxy, L"Rtp#2");
    const auto links = MixerRig::Links({{L"Gen#1", {L"Rtp#1"}}, {L"Gen#2", {L"Rtp#2"}}});
    ASSERT_TRUE(rig.mixer->Init().IsOk());
    ASSERT_TRUE(rig.mixer->UpdateMediaChains(links).IsOk());
    const auto source = rig.Source(L"Gen#1");
    const auto sink = rig.Sink(L"Rtp#1");
    const auto untouched = rig.Sink(L"Rtp#2");
    sink->checkSamples = true;
    untouched->checkSamples = true;

    // A bounded number of cycles, as fast as they go: the ramp stays exact in floats.
    constexpr uint64_t kCycles = 20000;
    std::atomic<uint64_t> cycles{0};
    std::thread cycle([&] {
        while (cycles.load() < kCycles) {
            rig.mixer->Execute();
            cycles.fetch_add(1);
        }
    });
    int rounds = 0;
    bool chained = false;
    while (cycles.load() < kCycles) {
        if (rounds % 3 == 2) {
            // The same link built anew in a context of its own.
            EXPECT_TRUE(rig.mixer->ConnectDrivers(L"Gen#1", L"Rtp#1").IsOk());
        } else {
            chained = !chained;
            store(chained);
            EXPECT_TRUE(rig.mixer->UpdateMediaChains(links).IsOk());
            EXPECT_EQ(static_cast<bool>(rig.mixer->FindStreamContext(L"Gen#1")->GetGainAdjuster()), chained);
        }
        ++rounds;
    }
    cycle.join();
    EXPECT_GE(rounds, 3);
    std::printf("rebuilds during %llu cycles: %d\n", static_cast<unsigned long long>(kCycles), rounds);
    EXPECT_EQ(rig.Source(L"Gen#1"), source);
    for (const auto& s : {sink, untouched}) {
        EXPECT_EQ(s->wrongSamples.load(), 0u);
        EXPECT_EQ(s->blocks.load(), kCycles);
        EXPECT_EQ(s->framesSeen.load(), kCycles * 48);
    }
    EXPECT_EQ(source->pulls.load(), kCycles);
}
