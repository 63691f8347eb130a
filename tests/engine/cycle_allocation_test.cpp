#include "engine_test_support.h"
#include "support/thread_allocation_counter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <thread>

using namespace engine_test;

namespace {

// Links Gen#n -> Rtp#n for n below 16: sources at 48 kHz, stereo, both ends of the frame length given.
std::vector<std::pair<std::wstring, std::vector<std::wstring>>>
StoreLinks(MixerRig& rig, unsigned destinationRate, uint32_t frameMs,
           const std::function<void(quillon::DriverConfig&)>& adjustSource = {})
{
    std::vector<std::pair<std::wstring, std::vector<std::wstring>>> links;
    for (int n = 0; n < 16; ++n) {
        const std::wstring source = L"Gen#" + std::to_wstring(n);
        const std::wstring destination = L"Rtp#" + std::to_wstring(n);
        rig.StoreDriver(ServiceType::Generator, source, 48000, 2, frameMs, adjustSource);
        rig.StoreDriver(ServiceType::RtpProxy, destination, destinationRate, 2, frameMs);
        links.push_back({source, {destination}});
    }
    return links;
}

}  // namespace

TEST(AudioCycle, AllocatesNothingInTheSteadyState)
{
    MixerRig rig;
    rig.StoreAppConfig(2);
    const auto links = StoreLinks(rig, 44100, 1, [](quillon::DriverConfig& c) {
        c.UseGainAdjuster = true;
        c.PeakAndSilenceMeter = dsp::PeakAndSilenceAnalyzerThresholds{};
        c.LevelCallbackPeriodSamples = 240;
    });
    rig.StoreDebug(L"Gen#0", true, false, rig.temp.Wide("logs"));
    ASSERT_TRUE(rig.mixer->Init().IsOk());
    ASSERT_TRUE(rig.mixer->UpdateMediaChains(MixerRig::Links(links)).IsOk());
    const auto context = rig.mixer->FindStreamContext(L"Gen#0");
    ASSERT_TRUE(context && context->GetOutputLogger() && context->GetGainAdjuster() &&
                context->GetAnalyzer() && context->GetResampler());
    // The brain takes the level reports and so hands their events back.
    ASSERT_TRUE(rig.brain->Start().IsOk());
    rig.mixer->SetGain(L"Gen#3", 0.25f);

    // Twice as fast as the audio clock: the tap's worker writes a block of 100 ms in less than 50 ms, so
    // it hands every block back before the tap needs it again, as it does at the clock's pace.
    auto next = std::chrono::steady_clock::now();
    const auto run = [&](int cycles) {
        for (int cycle = 0; cycle < cycles; ++cycle) {
            next += std::chrono::microseconds(500);
            std::this_thread::sleep_until(next);
            rig.mixer->Execute();
        }
    };
    run(500);
    // The tap's worker hands its blocks back late only when the machine keeps it off the CPU; its pool then
    // grows once for good. A later window shows the steady state.
    uint64_t made = 0;
    int windows = 0;
    do {
        const uint64_t before = quillon_test::AllocationsOfThisThread();
        run(10000);
        made = quillon_test::AllocationsOfThisThread() - before;
        ++windows;
        std::printf("allocations in 10000 cycles of 16 links: %llu; reports dropped: %llu\n",
                    static_cast<unsigned long long>(made),
                    static_cast<unsigned long long>(rig.mixer->GetCycleFigures().droppedReports));
    } while (made != 0 && windows < 3);
    EXPECT_EQ(made, 0u);
    for (int n = 0; n < 16; ++n) {
        EXPECT_EQ(rig.Sink(L"Rtp#" + std::to_wstring(n))->framesSeen.load(), (500u + 10000u * windows) * 44)
            << n;
    }
}

TEST(AudioCycle, PlainLinksAllocateNothing)
{
    // Links without elements take the cycle's direct pull: the source's block goes straight over.
    MixerRig rig;
    rig.StoreAppConfig(2);
    const auto links = StoreLinks(rig, 48000, 10);
    ASSERT_TRUE(rig.mixer->Init().IsOk());
    ASSERT_TRUE(rig.mixer->UpdateMediaChains(MixerRig::Links(links)).IsOk());
    rig.Sink(L"Rtp#0")->checkSamples = true;
    rig.mixer->Execute();
    const uint64_t before = quillon_test::AllocationsOfThisThread();
    for (int cycle = 0; cycle < 2000; ++cycle) {
        rig.mixer->Execute();
    }
    EXPECT_EQ(quillon_test::AllocationsOfThisThread() - before, 0u);
    for (int n = 0; n < 16; ++n) {
        EXPECT_EQ(rig.Sink(L"Rtp#" + std::to_wstring(n))->framesSeen.load(), 2001u * 480) << n;
    }
    EXPECT_EQ(rig.Sink(L"Rtp#0")->wrongSamples.load(), 0u);
}
