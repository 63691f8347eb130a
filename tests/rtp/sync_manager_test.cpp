#include "rtp/clock/sync_manager.h"
#include "runtime/statistics_test_support.h"
#include "sync_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

using Network::ISyncManager;
using Network::ISyncSource;
using Network::RtpFactory::CreateSyncManager;
using sync_test::ProcessLog;
using sync_test::StepChecker;
using sync_test::TestClock;
using sync_test::TickLog;
using Positions = std::vector<long>;

namespace {

// The text of a failed result; silences it, since the test expected it.
std::wstring ErrorText(ErrInfo err)
{
    err.Silent();
    return err.IsOk() ? std::wstring(L"<ok>") : err.GetErrorStr();
}

// A clock of sync type External that reads a test clock: every pass is the test's ManualSyncTact.
class ManualClock : public testing::Test
{
protected:
    void SetUp() override { Make(48000, 48, 48000); }

    void Make(std::uint32_t freq, std::uint32_t step, std::uint32_t clockFreq, bool statistics = false,
              const wchar_t* name = L"Clk")
    {
        manager.reset();
        clock = std::make_shared<TestClock>(clockFreq);
        manager = CreateSyncManager({name}, statistics);
        ASSERT_TRUE(manager->SetSyncType(ISyncManager::External));
        ASSERT_TRUE(manager->Init({freq, step, 1, clock}));
        manager->AddTarget(&ticks);
        ASSERT_TRUE(manager->Start());
    }

    // Moves the clock on and runs one pass; the positions of the ticks it delivered.
    Positions Advance(std::int64_t units)
    {
        clock->Add(units);
        manager->ManualSyncTact();
        return ticks.Take();
    }
    // Moves the clock on in passes of at most a chunk, so that the clock never falls behind.
    size_t AdvanceInPasses(std::int64_t units, std::int64_t chunk = 480)
    {
        size_t count = 0;
        for (std::int64_t done = 0; done < units; done += chunk) {
            count += Advance(std::min(chunk, units - done)).size();
        }
        return count;
    }
    // A sample of an outside source (which the manager does not look at).
    void Sample(long position, int freq) { manager->OnSync(nullptr, position, freq); }

    std::shared_ptr<TestClock> clock;
    std::unique_ptr<ISyncManager> manager;
    TickLog ticks;
};

TEST_F(ManualClock, TicksEveryStepOfTheTimeBase)
{
    EXPECT_EQ(Advance(0), Positions({0}));
    EXPECT_EQ(Advance(47), Positions());
    EXPECT_EQ(Advance(1), Positions({48}));  // due at exactly last tick + step
    EXPECT_EQ(Advance(3 * 48 + 47), Positions({96, 144, 192}));
    EXPECT_EQ(Advance(0), Positions());
    clock->Add(1);
    manager->ManualSyncTact();
    ASSERT_EQ(ticks.ticks.size(), 1u);
    EXPECT_EQ(ticks.ticks[0].position, 240);
    EXPECT_EQ(ticks.ticks[0].source, static_cast<ISyncSource*>(manager.get()));
    EXPECT_EQ(ticks.ticks[0].syncFreq, 48000);
    EXPECT_EQ(manager->GetSyncFreq(), 48000u);
}

TEST_F(ManualClock, CatchesUpTwentyOneStepsAndTimesOutBeyond)
{
    ProcessLog log;
    Advance(0);

    // Late by exactly 21 steps: every missed tick comes, in order.
    Positions expected;
    for (long p = 48; p <= 21 * 48; p += 48) {
        expected.push_back(p);
    }
    EXPECT_EQ(Advance(21 * 48), expected);
    EXPECT_TRUE(log.TakeContaining(L"timeout").empty());
    EXPECT_EQ(Advance(48), Positions({22 * 48}));

    // One unit more: the missed time is given up, the count restarts at 0 and the next tick follows at
    // once from a new base.
    EXPECT_EQ(Advance(21 * 48 + 1), Positions({0, 48}));
    EXPECT_EQ(log.TakeContaining(L"Clk: Sync FAIL"),
              std::vector<std::wstring>({L"Clk: Sync FAIL. Internal sync timeout."}));
    EXPECT_EQ(Advance(47), Positions());
    EXPECT_EQ(Advance(1), Positions({96}));
}

TEST_F(ManualClock, StopAndStartRebaseButContinueThePositions)
{
    Advance(0);
    Advance(48);
    ASSERT_TRUE(manager->Stop());
    EXPECT_FALSE(manager->IsStarted());
    EXPECT_EQ(Advance(100 * 48), Positions());
    EXPECT_TRUE(manager->Stop());  // stopping a stopped clock is fine

    ASSERT_TRUE(manager->Start());
    EXPECT_TRUE(manager->Start());  // and so is starting a started one
    EXPECT_TRUE(manager->IsStarted());
    EXPECT_EQ(Advance(0), Positions({96}));
    EXPECT_EQ(Advance(47), Positions());
    EXPECT_EQ(Advance(1), Positions({144}));
}

TEST_F(ManualClock, NewSyncFreqRebasesAndTheSamePairChangesNothing)
{
    ProcessLog log;
    log.SetLevel(4);
    Advance(0);
    Advance(48 + 20);

    ASSERT_TRUE(manager->SetSyncFreq(48000, 96));
    EXPECT_EQ(Advance(0), Positions({96}));
    EXPECT_EQ(Advance(95), Positions());
    EXPECT_EQ(Advance(1), Positions({192}));
    EXPECT_EQ(log.TakeContaining(L"Clk: Set"),
              std::vector<std::wstring>({L"Clk: Set; Sync freq = 96/48000"}));

    Advance(50);
    ASSERT_TRUE(manager->SetSyncFreq(48000, 96));
    EXPECT_EQ(Advance(0), Positions());  // no re-base: the next tick keeps its time
    EXPECT_EQ(Advance(45), Positions());
    EXPECT_EQ(Advance(1), Positions({288}));
    EXPECT_TRUE(log.TakeContaining(L"Clk: Set").empty());
}

TEST_F(ManualClock, RefusesAZeroOrNegativeRateAndKeepsTicking)
{
    Advance(0);
    const struct
    {
        int freq;
        int step;
    } pairs[] = {{0, 48}, {48000, 0}, {-48000, 48}, {48000, -1}};
    for (const auto& pair : pairs) {
        EXPECT_NE(ErrorText(manager->SetSyncFreq(pair.freq, pair.step)), L"<ok>")
            << pair.freq << "/" << pair.step;
    }
    const Network::SyncManagerInfo infos[] = {{0, 48, 1, clock}, {48000, 0, 1, clock}};
    for (const auto& info : infos) {
        EXPECT_NE(ErrorText(manager->Init(info)), L"<ok>") << info.SyncFreq << "/" << info.SyncStep;
    }
    EXPECT_EQ(manager->GetSyncFreq(), 48000u);
    EXPECT_EQ(Advance(47), Positions());
    EXPECT_EQ(Advance(1), Positions({48}));

    // A clock that was never given a rate does not start.
    auto unset = CreateSyncManager({L"Unset"}, false);
    EXPECT_EQ(ErrorText(unset->Start()), L"Sync freq is not set");
    EXPECT_FALSE(unset->IsStarted());
}

TEST_F(ManualClock, ReportsMisuseAndKeepsEachTargetOnce)
{
    EXPECT_EQ(ErrorText(manager->SetSyncType(ISyncManager::Internal)), L"Stop before changing sync type");
    TickLog never;
    EXPECT_EQ(ErrorText(manager->DelTarget(&never)), L"Sync target not found");

    TickLog second;
    manager->AddTarget(&second);
    manager->AddTarget(&second);
    Advance(0);
    EXPECT_EQ(second.Take(), Positions({0}));
    EXPECT_TRUE(manager->DelTarget(&second));
    EXPECT_EQ(ErrorText(manager->DelTarget(&second)), L"Sync target not found");
    EXPECT_EQ(Advance(48), Positions({48}));
    EXPECT_TRUE(second.ticks.empty());

    ASSERT_TRUE(manager->Stop());
    EXPECT_TRUE(manager->SetSyncType(ISyncManager::Internal));
}

TEST_F(ManualClock, SpeedScalesTheClock)
{
    manager->Stop();
    const double refused[] = {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()};
    for (double speed : refused) {
        EXPECT_NE(ErrorText(manager->SetSpeed(speed)), L"<ok>") << speed;
    }
    EXPECT_EQ(manager->GetSpeed(), 1.0);
    ASSERT_TRUE(manager->SetSpeed(2.0));
    EXPECT_EQ(manager->GetSpeed(), 2.0);
    ASSERT_TRUE(manager->Start());
    // One second of the clock runs two seconds of ticks.
    EXPECT_EQ(Advance(0).size(), 1u);
    EXPECT_EQ(AdvanceInPasses(48000, 240), 2000u);

    // A change while running re-bases instead of jumping by the whole reading.
    ASSERT_TRUE(manager->SetSpeed(0.5));
    EXPECT_EQ(Advance(0).size(), 1u);
    EXPECT_EQ(AdvanceInPasses(48000), 500u);
}

TEST_F(ManualClock, LogsItsLifeAtTheirLevels)
{
    ProcessLog log;
    log.SetLevel(4);
    manager.reset();
    log.Skip();
    Make(44100, 441, 1000, false, L"");
    manager.reset();
    EXPECT_EQ(log.TakeContaining(L"SyncManager: "),
              std::vector<std::wstring>({L"SyncManager: Object created",
                                         L"SyncManager: Init; Sync freq = 441/44100, Sync type = 1",
                                         L"SyncManager: Object destroyed"}));
    log.SetLevel(3);
    Make(44100, 441, 1000, false, L"");
    EXPECT_EQ(log.TakeContaining(L"SyncManager: ").size(), 1u);
}

// Outside samples: (own clock advance before it, position, syncFreq). The outside source runs at
// 8000 Hz; own units are 1/48000 s, so 480 units are 10 ms.
using Samples = std::vector<std::tuple<std::int64_t, long, int>>;
struct SampleRun
{
    const char* what;
    Samples samples;
    bool locks;
};

TEST_F(ManualClock, OutsideSamplesLockOnlyOnAValidMeasurement)
{
    const auto steady = [](int count, long first = 800, std::int64_t gap = 480, long step = 80,
                           int freq = 8000) {
        Samples samples;
        for (int i = 0; i < count; ++i) {
            samples.emplace_back(gap, first + i * step, freq);
        }
        return samples;
    };
    const auto join = [](auto a, const auto& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const SampleRun runs[] = {
        {"five samples", steady(5), true},
        {"four samples", steady(4, 800, 960, 160), false},
        {"later frequencies do not count", join(steady(3), steady(2, 1040, 480, 80, 16000)), true},
        // At 48000 Hz outside, a fifth of its second is 9600 of its positions (and of ours).
        {"span of a fifth of a second",
         join(steady(4, 1000, 480, 2400, 48000), steady(1, 10600, 480, 0, 48000)), true},
        {"span just below", join(steady(4, 1000, 480, 2400, 48000), steady(1, 10599, 480, 0, 48000)), false},
        {"position 0 clears", join(join(steady(3), steady(1, 0)), steady(3, 1200)), false},
        {"negative position clears", join(join(steady(3), steady(1, -5)), steady(3, 1200)), false},
        {"frequency 0 clears", join(join(steady(3), Samples{{480, 1100, 0}}), steady(3, 1200)), false},
        {"a gap of two seconds keeps it", join(join(steady(3), steady(1, 17000, 96000)), steady(2, 17080)),
         true},
        {"a gap beyond two seconds clears", join(join(steady(3), steady(1, 17000, 96001)), steady(2, 17080)),
         false},
    };
    for (const SampleRun& run : runs) {
        Make(48000, 48, 48000);
        ProcessLog log;
        Advance(0);
        for (const auto& [advance, position, freq] : run.samples) {
            AdvanceInPasses(advance);
            Sample(position, freq);
        }
        Advance(0);
        EXPECT_EQ(log.TakeContaining(L"Sync LOCK").size(), run.locks ? 1u : 0u) << run.what;
    }
}

TEST_F(ManualClock, FollowsALockedSourceAndFallsBackWhenItIsLost)
{
    ProcessLog log;
    StepChecker order(48);
    manager->AddTarget(&order);
    Advance(0);
    // The outside clock runs 1.25 % fast: 81 of its 8000 Hz units every 10 ms.
    long outsidePosition = 1000;
    for (int i = 0; i < 6; ++i) {
        AdvanceInPasses(480);
        Sample(outsidePosition, 8000);
        outsidePosition += 81;
    }
    Advance(0);
    EXPECT_EQ(log.TakeContaining(L"Clk: Sync"), std::vector<std::wstring>({L"Clk: Sync LOCK"}));

    // One own second now holds 1012.5 ticks, the measurement staying while the source is quiet.
    const size_t locked = AdvanceInPasses(48000, 48);
    EXPECT_GE(locked, 1012u);
    EXPECT_LE(locked, 1013u);
    AdvanceInPasses(48000 * 2, 48);

    // The source returns after more than two seconds: its first sample clears the measurement.
    Sample(outsidePosition + 24000, 8000);
    EXPECT_LE(Advance(0).size(), 1u);
    EXPECT_EQ(log.TakeContaining(L"Clk: Sync"), std::vector<std::wstring>({L"Clk: Sync FAIL"}));
    const size_t own = AdvanceInPasses(48000, 48);
    EXPECT_GE(own, 999u);
    EXPECT_LE(own, 1001u);
    EXPECT_TRUE(log.TakeContaining(L"Clk: Sync").empty());

    // Every tick of the whole run came once, in order.
    EXPECT_EQ(order.broken, 0);
}

TEST(SyncManagerStatistics, LogsWaitAndDispatchTimesOncePerMinute)
{
    for (bool statistics : {true, false}) {
        PinnedClock wall(kSomeInstant);
        ProcessLog log;
        auto clock = std::make_shared<TestClock>(1000);
        auto manager = CreateSyncManager({L"Stat"}, statistics);
        ASSERT_TRUE(manager->SetSyncType(ISyncManager::External));
        ASSERT_TRUE(manager->Init({1000, 1, 1, clock}));
        ASSERT_TRUE(manager->Start());
        for (int i = 0; i < 5; ++i) {
            clock->Add(1);
            manager->ManualSyncTact();
        }
        EXPECT_TRUE(log.TakeContaining(L"Stat.OutSync").empty());
        wall.Advance(kMinute);
        clock->Add(1);
        manager->ManualSyncTact();
        const auto records = log.TakeContaining(L"Stat.OutSync");
        if (!statistics) {
            EXPECT_TRUE(records.empty());
            continue;
        }
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].rfind(L"STATISTICS: Stat.OutSyncWait: steps=5 ", 0), 0u) << records[0];
        EXPECT_EQ(records[1].rfind(L"STATISTICS: Stat.OutSyncDur: steps=6 ", 0), 0u) << records[1];
    }
}

struct Rate
{
    std::uint32_t freq;
    std::uint32_t step;
};

void PrintTo(const Rate& rate, std::ostream* out)
{
    *out << rate.freq << "/" << rate.step;
}

class SyncManagerDrift : public testing::TestWithParam<Rate>
{};

// A microsecond clock, so 44 / 44100 s (997.73 us) is no whole number of its ticks.
TEST_P(SyncManagerDrift, OneSimulatedHourEndsWithinOneStep)
{
    const Rate rate = GetParam();
    auto clock = std::make_shared<TestClock>(1000000, 123456789);
    auto manager = CreateSyncManager({L"Hour"}, false);
    StepChecker checker(rate.step);
    manager->AddTarget(&checker);
    ASSERT_TRUE(manager->SetSyncType(ISyncManager::External));
    ASSERT_TRUE(manager->Init({rate.freq, rate.step, 1, clock}));
    ASSERT_TRUE(manager->Start());
    manager->ManualSyncTact();

    // Passes at uneven times, none later than 15 ms after the one before.
    const std::int64_t hour = 3600LL * 1000000;
    std::uint32_t seed = 12345;
    for (std::int64_t done = 0; done < hour;) {
        seed = seed * 1664525u + 1013904223u;
        const std::int64_t advance = std::min<std::int64_t>(1 + seed % 15000, hour - done);
        clock->Add(advance);
        done += advance;
        manager->ManualSyncTact();
    }
    EXPECT_EQ(checker.broken, 0);
    const std::int64_t ideal = 3600LL * rate.freq;
    EXPECT_LE(std::llabs(checker.last - ideal), static_cast<long long>(rate.step));
    EXPECT_EQ(checker.count, checker.last / rate.step + 1);
}

INSTANTIATE_TEST_SUITE_P(Rates, SyncManagerDrift, testing::Values(Rate{48000, 48}, Rate{44100, 44}),
                         [](const testing::TestParamInfo<Rate>& info) {
                             return "At" + std::to_string(info.param.freq);
                         });

}  // namespace
