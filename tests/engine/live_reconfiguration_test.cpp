#include "engine_test_support.h"
#include "rtp_relay_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

using namespace engine_test;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr int kLinks = 16;
constexpr int kExtras = 4;
constexpr int kRounds = 200;

std::wstring Id(const wchar_t* kind, const wchar_t* group, int n)
{
    return std::wstring(kind) + L"#" + group + std::to_wstring(n);
}

struct RoundsOutcome
{
    uint64_t cycles = 0;
    uint64_t longestWaitNs = 0;
    uint64_t waitedCycles = 0;
    uint64_t longestHoldNs = 0;

    uint64_t Worst() const { return std::max(longestWaitNs, longestHoldNs); }
};

// 16 links run while the control side rewrites the links around them, removes and starts other drivers
// and replaces one; every block of the untouched links must arrive once and in order.
RoundsOutcome RunReconfiguration()
{
    MixerRig rig;
    rig.StoreAppConfig();
    std::vector<std::pair<std::wstring, std::vector<std::wstring>>> untouched;
    for (int n = 0; n < kLinks; ++n) {
        rig.StoreDriver(ServiceType::Generator, Id(L"Gen", L"U", n));
        rig.StoreDriver(ServiceType::RtpProxy, Id(L"Rtp", L"U", n));
        untouched.push_back({Id(L"Gen", L"U", n), {Id(L"Rtp", L"U", n)}});
    }
    std::vector<quillon::DriverConfig> extras;
    for (int n = 0; n < kExtras; ++n) {
        extras.push_back(rig.StoreDriver(ServiceType::Generator, Id(L"Gen", L"X", n)));
        rig.StoreDriver(ServiceType::RtpProxy, Id(L"Rtp", L"X", n));
    }
    const auto replaced = rig.StoreDriver(ServiceType::Generator, L"Gen#R");
    rig.StoreDriver(ServiceType::RtpProxy, L"Rtp#R");
    EXPECT_TRUE(rig.mixer->Init().IsOk());
    EXPECT_TRUE(rig.mixer->UpdateMediaChains(MixerRig::Links(untouched)).IsOk());

    std::vector<std::shared_ptr<RampSource>> sources;
    std::vector<std::shared_ptr<RampSink>> sinks;
    for (int n = 0; n < kLinks; ++n) {
        sources.push_back(rig.Source(Id(L"Gen", L"U", n)));
        sinks.push_back(rig.Sink(Id(L"Rtp", L"U", n)));
    }
    rig.mixer->ResetCycleFigures();
    {
        // The audio cycle every millisecond, as the audio clock runs it.
        proxy_test::PacedThread cycle(std::chrono::milliseconds(1), [&] { rig.mixer->Execute(); });
        for (int round = 0; round < kRounds; ++round) {
            // Each round begins shortly before a cycle is due, so that the two meet on the lock.
            const auto tick = cycle.WaitRuns(1);
            std::this_thread::sleep_until(tick + std::chrono::microseconds(1000 - (round * 37) % 200));
            auto links = untouched;
            for (int n = 0; n < kExtras; ++n) {
                if ((round + n) % 3 != 0) {
                    links.push_back({Id(L"Gen", L"X", n), {Id(L"Rtp", L"X", n)}});
                }
            }
            links.push_back({L"Gen#R", {L"Rtp#R"}});
            EXPECT_TRUE(rig.mixer->UpdateMediaChains(MixerRig::Links(links)).IsOk());
            const auto& extra = extras[static_cast<size_t>(round % kExtras)];
            EXPECT_TRUE(rig.mixer->RemoveDriver(extra).IsOk());
            EXPECT_TRUE(rig.mixer->StartDriver(extra).IsOk());
            if (round % 5 == 0) {
                EXPECT_TRUE(rig.mixer->RemoveDriver(replaced).IsOk());
                EXPECT_TRUE(rig.mixer->StartDriver(replaced).IsOk());
            }
        }
        cycle.Stop();
    }
    const quillon::MixerCycleFigures figures = rig.mixer->GetCycleFigures();
    for (int n = 0; n < kLinks; ++n) {
        EXPECT_EQ(sinks[n]->breaks.load(), 0u) << n;
        EXPECT_EQ(sinks[n]->blocks.load(), figures.cycles) << n;
        EXPECT_EQ(sources[n]->pulls.load(), figures.cycles) << n;
        EXPECT_EQ(sinks[n]->framesSeen.load(), figures.cycles * 48) << n;
    }
    EXPECT_EQ(rig.mixer->FindDriver(Id(L"Gen", L"U", 0)), sources[0]);
    return {figures.cycles, figures.longestLockWaitNs, figures.waitedCycles, figures.longestControlHoldNs};
}

}  // namespace

TEST(LiveReconfiguration, UntouchedLinksDeliverEveryBlockOnceWhileTheRestChanges)
{
    // A preempted control thread holds the lock for as long as the machine keeps it off the CPU; a
    // second run tells that apart from a slow swap.
    RoundsOutcome best;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const RoundsOutcome outcome = RunReconfiguration();
        std::printf("mixer lock: longest cycle wait %.1f us (%llu of %llu cycles waited), longest control "
                    "hold %.1f us\n",
                    static_cast<double>(outcome.longestWaitNs) / 1000.0,
                    static_cast<unsigned long long>(outcome.waitedCycles),
                    static_cast<unsigned long long>(outcome.cycles),
                    static_cast<double>(outcome.longestHoldNs) / 1000.0);
        EXPECT_GE(outcome.cycles, static_cast<uint64_t>(kRounds));
        best = attempt == 0 || outcome.Worst() < best.Worst() ? outcome : best;
        if (best.Worst() < 50000 || kSanitized) {
            break;
        }
    }
    // The hold bounds every wait the cycle can have had.
    if (!kSanitized) {
        EXPECT_LT(best.longestWaitNs, 50000u);
        EXPECT_LT(best.longestHoldNs, 50000u);
    }
}

namespace {

// How long a slow sink's Init, Start and Stop each take: socket and file work on a loaded machine.
std::atomic<int> slowSetupMs{0};

class SlowSink : public RampSink
{
public:
    using RampSink::RampSink;

    ErrInfo Init(const quillon::DriverInfoVar& info) override
    {
        Pause();
        return RampSink::Init(info);
    }
    ErrInfo Start() override
    {
        Pause();
        return RampSink::Start();
    }
    ErrInfo Stop() override
    {
        Pause();
        return RampSink::Stop();
    }

private:
    static void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(slowSetupMs.load())); }
};

}  // namespace

// Drivers whose start and stop take longer than a receive delay (250 ms) are started, linked, unlinked
// and removed while a link runs: the cycle never waits on that work, and the untouched link delivers
// every block once and in order.
TEST(LiveReconfiguration, ASlowChangeNeverHoldsAnUntouchedLink)
{
    MixerRig rig;
    rig.StoreAppConfig();
    quillon::DriverFactory factory;
    factory.AddKind(ServiceType::Generator, [](const quillon::DriverFactoryArgs& args) {
        return std::make_shared<RampSource>(args.brain);
    });
    factory.AddKind(ServiceType::RtpProxy, [](const quillon::DriverFactoryArgs& args) {
        return std::make_shared<SlowSink>(args.brain);
    });
    rig.mixer = std::make_unique<quillon::Mixer>(*rig.brain, nullptr, rig.worker, std::move(factory));
    rig.StoreDriver(ServiceType::Generator, L"Gen#U");
    rig.StoreDriver(ServiceType::RtpProxy, L"Rtp#U");
    rig.StoreDriver(ServiceType::Generator, L"Gen#X");
    const auto slow = rig.StoreDriver(ServiceType::RtpProxy, L"Rtp#X");
    slowSetupMs.store(0);
    ASSERT_TRUE(rig.mixer->Init().IsOk());
    const auto untouched = MixerRig::Links({{L"Gen#U", {L"Rtp#U"}}});
    const auto both = MixerRig::Links({{L"Gen#U", {L"Rtp#U"}}, {L"Gen#X", {L"Rtp#X"}}});
    ASSERT_TRUE(rig.mixer->UpdateMediaChains(untouched).IsOk());
    ASSERT_TRUE(rig.mixer->RemoveDriver(slow).IsOk());
    const auto source = rig.Source(L"Gen#U");
    const auto sink = std::dynamic_pointer_cast<RampSink>(rig.mixer->FindDriver(L"Rtp#U"));
    ASSERT_TRUE(source && sink);

    slowSetupMs.store(250);
    rig.mixer->ResetCycleFigures();
    std::chrono::steady_clock::duration slowest{};
    {
        proxy_test::PacedThread cycle(std::chrono::milliseconds(1), [&] { rig.mixer->Execute(); });
        cycle.WaitRuns(10);
        auto timed = [&](const std::function<ErrInfo()>& change) {
            const auto began = std::chrono::steady_clock::now();
            EXPECT_TRUE(change().IsOk());
            slowest = std::max(slowest, std::chrono::steady_clock::now() - began);
        };
        // A link whose destination is not running starts it inside the change.
        timed([&] { return rig.mixer->UpdateMediaChains(both); });
        timed([&] { return rig.mixer->UpdateMediaChains(untouched); });
        timed([&] { return rig.mixer->RemoveDriver(slow); });
        timed([&] { return rig.mixer->StartDriver(slow); });
        timed([&] { return rig.mixer->UpdateMediaChains(both); });
        timed([&] { return rig.mixer->RemoveDriver(slow); });
        cycle.WaitRuns(10);
        cycle.Stop();
    }
    slowSetupMs.store(0);
    const quillon::MixerCycleFigures figures = rig.mixer->GetCycleFigures();
    std::printf(
        "slowest change %.0f ms; %llu cycles, longest lock wait %.3f ms, longest control hold %.3f ms\n",
        std::chrono::duration<double, std::milli>(slowest).count(),
        static_cast<unsigned long long>(figures.cycles), double(figures.longestLockWaitNs) / 1e6,
        double(figures.longestControlHoldNs) / 1e6);
    // The slow work really ran inside the changes, and none of it under the cycle's lock.
    EXPECT_GE(slowest, std::chrono::milliseconds(500));
    EXPECT_LT(figures.longestLockWaitNs, 100'000'000u);
    EXPECT_LT(figures.longestControlHoldNs, 100'000'000u);
    EXPECT_EQ(sink->breaks.load(), 0u);
    EXPECT_EQ(sink->blocks.load(), figures.cycles);
    EXPECT_EQ(source->pulls.load(), figures.cycles);
    EXPECT_EQ(sink->framesSeen.load(), figures.cycles * 48);
}
