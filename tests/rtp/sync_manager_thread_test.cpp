#include "common/clock.h"
#include "rtp/sync_manager.h"
#include "runtime/statistics_test_support.h"
#include "sync_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using Network::ISyncManager;
using Network::ISyncSource;
using Network::RtpFactory::CreateSyncManager;
using namespace std::chrono_literals;

namespace {

// Notes the time of every tick and lets the test wait for a condition on them.
class TickTimes : public Network::ISyncTarget
{
public:
    struct Tick
    {
        long position;
        std::uint64_t time;
    };

    void OnSync(ISyncSource*, long position, int) override
    {
        const std::uint64_t now = hrt::GetClock();
        std::lock_guard lock(_mutex);
        _ticks.push_back({position, now});
        _changed.notify_all();
    }
    template <typename Predicate> bool WaitFor(Predicate done, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, timeout, [&] { return done(_ticks); });
    }
    std::vector<Tick> Ticks()
    {
        std::lock_guard lock(_mutex);
        return _ticks;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<Tick> _ticks;
};

std::unique_ptr<ISyncManager> RunningClock(int freq, int step, Network::ISyncTarget& target)
{
    auto manager = CreateSyncManager({L"Thread"}, true);
    EXPECT_TRUE(manager->SetSyncFreq(freq, step));
    manager->AddTarget(&target);
    EXPECT_TRUE(manager->Start());
    return manager;
}

TEST(SyncManagerThread, TicksAThousandTimesASecondInOrder)
{
    LogRecords log;
    TickTimes target;
    auto manager = RunningClock(48000, 48, target);
    ASSERT_TRUE(target.WaitFor([](const auto& ticks) { return !ticks.empty(); }));
    const std::uint64_t first = target.Ticks().front().time;
    const std::uint64_t end = first + hrt::GetClockTicksBySeconds(2);
    ASSERT_TRUE(target.WaitFor([&](const auto& ticks) { return ticks.back().time >= end; }));
    ASSERT_TRUE(manager->Stop());

    const auto ticks = target.Ticks();
    size_t inTwoSeconds = 0;
    for (size_t i = 0; i < ticks.size(); ++i) {
        if (ticks[i].time < end) {
            ++inTwoSeconds;
        }
        if (i > 0) {
            ASSERT_EQ(ticks[i].position, ticks[i - 1].position + 48) << i;
        }
    }
    EXPECT_NEAR(static_cast<double>(inTwoSeconds), 2000.0, 2.0);
    EXPECT_EQ(ticks.front().position, 0);

    const auto started = log.TakeContaining(L"Thread: Sync thread");
    ASSERT_EQ(started.size(), 2u);
    EXPECT_TRUE(
        started[0].starts_with(L"Thread: Sync thread started; Sync freq = 48/48000; service thread ID="))
        << started[0];
    EXPECT_EQ(started[1], L"Thread: Sync thread ended");
}

// A one-tick-a-second clock: Stop and a new rate must not wait for the next tick.
TEST(SyncManagerThread, StopAndNewRateCutTheWaitShort)
{
    TickTimes target;
    auto manager = RunningClock(1000, 1000, target);
    ASSERT_TRUE(target.WaitFor([](const auto& ticks) { return ticks.size() == 1; }));

    ASSERT_TRUE(manager->SetSyncFreq(1000, 999));
    EXPECT_TRUE(target.WaitFor([](const auto& ticks) { return ticks.size() == 2; }, 500ms));

    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(manager->Stop());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
    EXPECT_FALSE(manager->IsStarted());

    // A restart ticks at once and continues the count.
    ASSERT_TRUE(manager->Start());
    ASSERT_TRUE(target.WaitFor([](const auto& ticks) { return ticks.size() == 3; }, 500ms));
    EXPECT_EQ(target.Ticks().back().position, 1000 + 999);
}

// A target that must never be called once its removal has returned.
class RemovableTarget : public Network::ISyncTarget
{
public:
    void OnSync(ISyncSource*, long, int) override
    {
        if (!member.load()) {
            ++lateCalls;
        }
        ++calls;
    }

    std::atomic<bool> member{false};
    std::atomic<int> calls{0};
    std::atomic<int> lateCalls{0};
};

TEST(SyncManagerThread, TargetsComeAndGoWhileItTicks)
{
    sync_test::StepChecker order(48);
    auto manager = RunningClock(48000, 48, order);
    RemovableTarget targets[4];
    std::atomic<bool> done{false};

    // An outside source feeds samples meanwhile, as an RTP receiver would on its own thread.
    std::thread outside([&] {
        long position = 1;
        while (!done.load()) {
            manager->OnSync(nullptr, position, 8000);
            position += 8;
            std::this_thread::sleep_for(1ms);
        }
    });
    const auto until = std::chrono::steady_clock::now() + 300ms;
    for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
        RemovableTarget& target = targets[round % 4];
        if (target.member.load()) {
            ASSERT_TRUE(manager->DelTarget(&target));
            target.member = false;
        } else {
            target.member = true;
            manager->AddTarget(&target);
        }
        std::this_thread::sleep_for(300us);
    }
    done = true;
    outside.join();
    ASSERT_TRUE(manager->Stop());

    int calls = 0;
    for (const RemovableTarget& target : targets) {
        EXPECT_EQ(target.lateCalls.load(), 0);
        calls += target.calls.load();
    }
    EXPECT_GT(calls, 0);
    EXPECT_EQ(order.broken, 0);
    EXPECT_GT(order.count, 200);
}

}  // namespace
