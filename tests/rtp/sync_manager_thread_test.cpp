#include "common/time/clock.h"
#include "rtp/clock/sync_manager.h"
#include "sync_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

using Network::ISyncManager;
using Network::ISyncSource;
using Network::RtpFactory::CreateSyncManager;
using sync_test::ProcessLog;
using namespace std::chrono_literals;

namespace {

// Notes the time of every tick without a lock, so that the realtime clock thread never waits for the
// test's ordinary thread; the test waits on the atomic count.
class TickTimes : public Network::ISyncTarget
{
public:
    struct Tick
    {
        long position;
        std::uint64_t time;
    };

    explicit TickTimes(size_t capacity = 8000) : _ticks(capacity) {}

    void OnSync(ISyncSource*, long position, int) override
    {
        const std::uint32_t n = _count.load(std::memory_order_relaxed);
        if (n < _ticks.size()) {
            _ticks[n] = {position, hrt::GetClock()};
            _count.store(n + 1, std::memory_order_release);
            _count.notify_all();
        }
    }
    // Waits until the ticks so far satisfy done, or the time is over.
    template <typename Predicate> bool WaitFor(Predicate done, std::chrono::milliseconds timeout = 10s)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const std::uint32_t n = _count.load(std::memory_order_acquire);
            if (done(std::span<const Tick>(_ticks.data(), n))) {
                return true;
            }
            if (std::chrono::steady_clock::now() >= until) {
                return false;
            }
            _count.wait(n, std::memory_order_acquire);
        }
    }
    std::vector<Tick> Ticks() const
    {
        const std::uint32_t n = _count.load(std::memory_order_acquire);
        return std::vector<Tick>(_ticks.begin(), _ticks.begin() + n);
    }

private:
    std::vector<Tick> _ticks;
    std::atomic<std::uint32_t> _count{0};
};

std::unique_ptr<ISyncManager> RunningClock(int freq, int step, Network::ISyncTarget& target)
{
    auto manager = CreateSyncManager({L"Thread"}, true);
    EXPECT_TRUE(manager->SetSyncFreq(freq, step));
    manager->AddTarget(&target);
    EXPECT_TRUE(manager->Start());
    return manager;
}

// One run of 2 s at 48000/48: empty when it met the figures, otherwise what it missed.
std::string TwoSecondsOfTicks()
{
    ProcessLog log;
    TickTimes target;
    const std::uint64_t before = hrt::GetClock();
    auto manager = RunningClock(48000, 48, target);
    if (!target.WaitFor([](const auto& ticks) { return !ticks.empty(); })) {
        return "no first tick";
    }
    const std::uint64_t end = target.Ticks().front().time + hrt::GetClockTicksBySeconds(2);
    if (!target.WaitFor([&](const auto& ticks) { return ticks.back().time >= end; })) {
        return "no tick after 2 s";
    }
    manager->Stop();

    const auto records = log.TakeContaining(L"Thread: Sync");
    EXPECT_GE(records.size(), 2u);
    if (records.size() >= 2) {
        EXPECT_TRUE(records.front().starts_with(
            L"Thread: Sync thread started; Sync freq = 48/48000; service thread ID="))
            << records.front();
        EXPECT_EQ(records.back(), L"Thread: Sync thread ended");
    }
    if (records.size() != 2) {
        return "the machine held the clock thread back by more than 21 ticks";
    }

    const auto ticks = target.Ticks();
    EXPECT_EQ(ticks.front().position, 0);
    size_t inTwoSeconds = 0;
    for (size_t i = 0; i < ticks.size(); ++i) {
        if (ticks[i].time < end) {
            ++inTwoSeconds;
        }
        if (i > 0 && ticks[i].position != ticks[i - 1].position + 48) {
            return "tick " + std::to_string(i) + " out of order";
        }
        // Never early: the time line starts after Start was called, cut to whole positions (21 us).
        if (ticks[i].time + 21000 < before + i * 1000000) {
            return "tick " + std::to_string(i) + " early";
        }
    }
    if (inTwoSeconds < 1998 || inTwoSeconds > 2002) {
        return std::to_string(inTwoSeconds) + " ticks in 2 s";
    }
    return std::string();
}

// A loaded machine can hold even the highest realtime priority back for milliseconds; a few runs
// tell that apart from a clock that is wrong every time.
TEST(SyncManagerThread, TicksAThousandTimesASecondInOrder)
{
    std::string missed;
    for (int run = 0; run < 3; ++run) {
        missed = TwoSecondsOfTicks();
        if (missed.empty()) {
            return;
        }
        std::cerr << "Run " << run + 1 << ": " << missed << "\n";
    }
    FAIL() << missed;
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
    ProcessLog log;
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
    // Each restart after the machine held the thread back too long breaks the order once.
    EXPECT_EQ(order.broken, static_cast<std::int64_t>(log.TakeContaining(L"Internal sync timeout").size()));
}

}  // namespace
