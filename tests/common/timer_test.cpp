/*
 * Arms timers whose callbacks run on a shared service thread and checks when, in which order and
 * how often they fire. A timer goes from Idle to Armed to Firing, and SyncDestroy ends it for
 * good. Elapsed times are mainly checked from below, since a busy machine may fire late, and the
 * waits of 10 or 20 seconds only keep a failure from hanging the run. Objects used by a callback
 * are mostly declared before its timer, so they outlive it.
 */
#include "common/threads/timer.h"
#include "common/time/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

using namespace std::chrono_literals;

namespace {

std::uint64_t MsSince(std::uint64_t start)
{
    return hrt::GetMillisecsByClockTicks(hrt::GetClock() - start);
}

}  // namespace

TEST(SimpleTimer, FiresOnceAfterItsDelay)
{
    std::promise<std::uint64_t> fired;
    const std::uint64_t start = hrt::GetClock();
    // The callback reads the clock itself, so the time the test needs to wake up is not measured.
    cmn::SimpleTimerCb timer([&] { fired.set_value(hrt::GetClock()); });
    EXPECT_EQ(timer.TimerState(), cmn::SimpleTimer::Idle);
    ASSERT_TRUE(timer.StartTimer(3));
    auto when = fired.get_future();
    ASSERT_EQ(when.wait_for(10s), std::future_status::ready);
    EXPECT_GE(hrt::GetMillisecsByClockTicks(when.get() - start), 3u);
    timer.SyncDestroy();
    EXPECT_EQ(timer.TimerState(), cmn::SimpleTimer::Destroyed);
}

TEST(SimpleTimer, LongDelaysSpanSeveralWaits)
{
    std::promise<void> fired;
    const std::uint64_t start = hrt::GetClock();
    cmn::SimpleTimerCb timer([&] { fired.set_value(); });
    ASSERT_TRUE(timer.StartTimer(1200));
    ASSERT_EQ(fired.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_GE(MsSince(start), 1200u);
}

TEST(SimpleTimer, RearmingMovesTheExpiry)
{
    std::atomic<int> count{0};
    std::promise<std::uint64_t> fired;
    cmn::SimpleTimerCb timer([&] {
        // A second set_value on the promise would throw, so a surplus expiry only raises count and
        // shows up in the last check.
        if (++count == 1) {
            fired.set_value(hrt::GetClock());
        }
    });
    const std::uint64_t start = hrt::GetClock();
    ASSERT_TRUE(timer.StartTimer(5000));
    // Replaces the pending 5000 ms expiry. An elapsed time between 80 and 5000 shows that the new
    // delay counts and the old one does not.
    ASSERT_TRUE(timer.StartTimer(80));
    auto when = fired.get_future();
    ASSERT_EQ(when.wait_for(10s), std::future_status::ready);
    const std::uint64_t elapsed = hrt::GetMillisecsByClockTicks(when.get() - start);
    EXPECT_GE(elapsed, 80u);
    EXPECT_LT(elapsed, 5000u);
    // The first expiry is gone: nothing is left armed.
    EXPECT_NE(timer.TimerState(), cmn::SimpleTimer::Armed);
    // Waits for a callback in progress, after which count can no longer change.
    timer.SyncDestroy();
    EXPECT_EQ(count, 1);
}

TEST(SimpleTimer, TimersWithOneDelayFireInArmingOrder)
{
    std::mutex mutex;
    std::vector<int> order;
    std::promise<void> done;
    std::vector<std::unique_ptr<cmn::SimpleTimerCb>> timers;
    for (int i = 0; i < 5; ++i) {
        // i is captured by value, as each callback must keep its own number after the loop has
        // moved on.
        timers.push_back(std::make_unique<cmn::SimpleTimerCb>([&, i] {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(i);
            if (order.size() == 5) {
                done.set_value();
            }
        }));
    }
    for (auto& t : timers) {
        ASSERT_TRUE(t->StartTimer(30));
    }
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    // The last callback sets the promise while it holds the mutex, so this also waits for it to
    // leave. Declared last, the lock is released before the timers are destroyed.
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(SimpleTimer, CancelDisarms)
{
    std::atomic<int> count{0};
    cmn::SimpleTimerCb timer([&] { ++count; });
    // Cancelling reports whether there was an armed expiry to remove: false when idle, true once
    // armed, and false again afterwards.
    EXPECT_FALSE(timer.CancelTimer());
    ASSERT_TRUE(timer.StartTimer(1000));
    EXPECT_EQ(timer.TimerState(), cmn::SimpleTimer::Armed);
    EXPECT_TRUE(timer.CancelTimer());
    EXPECT_EQ(timer.TimerState(), cmn::SimpleTimer::Idle);
    EXPECT_FALSE(timer.CancelTimer());
    // A later timer fires; the cancelled one has not.
    std::promise<void> other;
    cmn::SimpleTimerCb probe([&] { other.set_value(); });
    ASSERT_TRUE(probe.StartTimer(0));
    ASSERT_EQ(other.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(count, 0);
}

TEST(SimpleTimer, SyncDestroyWaitsForARunningExpiry)
{
    std::promise<void> entered;
    std::atomic<bool> release{false};
    std::atomic<bool> returned{false};
    cmn::SimpleTimerCb timer([&] {
        entered.set_value();
        while (!release) {
            std::this_thread::sleep_for(1ms);
        }
        returned = true;
    });
    ASSERT_TRUE(timer.StartTimer(0));
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    // entered was set from inside the callback, which cannot return before release, so the state
    // is certain here.
    EXPECT_EQ(timer.TimerState(), cmn::SimpleTimer::Firing);
    // SyncDestroy blocks while the callback runs, so it gets its own thread. The 30 ms timeout
    // shows that it is waiting, and only then is the callback let go.
    auto destroyer = std::async(std::launch::async, [&] { timer.SyncDestroy(); });
    EXPECT_EQ(destroyer.wait_for(30ms), std::future_status::timeout);
    release = true;
    destroyer.get();
    EXPECT_TRUE(returned);
    EXPECT_EQ(timer.TimerState(), cmn::SimpleTimer::Destroyed);
    // Destroyed is final, so a new start is refused.
    EXPECT_FALSE(timer.StartTimer(0));
}

TEST(SimpleTimer, ExpiredMayRearmItsOwnTimer)
{
    std::atomic<int> count{0};
    std::promise<void> third;
    cmn::SimpleTimerCb* self = nullptr;
    cmn::SimpleTimerCb timer([&] {
        if (++count == 3) {
            third.set_value();
        } else {
            // Arms the timer again from within its own expiry. The third run does not, which ends
            // the chain after three delays of 20 ms, at least 60 in all.
            self->StartTimer(20);
        }
    });
    self = &timer;
    const std::uint64_t start = hrt::GetClock();
    ASSERT_TRUE(timer.StartTimer(20));
    ASSERT_EQ(third.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_GE(MsSince(start), 60u);
}

TEST(SimpleTimer, ExpiredMayDestroyATimerDueWithIt)
{
    // Hold the service thread so that two timers fall due in one batch.
    std::promise<void> holding;
    std::promise<void> proceed;
    auto go = proceed.get_future().share();
    cmn::SimpleTimerCb gate([&] {
        holding.set_value();
        go.wait();
    });
    std::atomic<int> victimRuns{0};
    cmn::SimpleTimerCb victim([&] { ++victimRuns; });
    std::promise<void> destroyed;
    cmn::SimpleTimerCb killer([&] {
        victim.SyncDestroy();
        destroyed.set_value();
    });
    ASSERT_TRUE(gate.StartTimer(0));
    ASSERT_EQ(holding.get_future().wait_for(10s), std::future_status::ready);
    // Timers with the same delay fire in arming order, so killer has to be armed before victim.
    // Both are due by the time the gate lets the service thread continue.
    ASSERT_TRUE(killer.StartTimer(0));
    ASSERT_TRUE(victim.StartTimer(0));
    // SyncDestroy now runs on the service thread itself, against a timer that is due but has not
    // begun. It must return without waiting and keep victim's callback from running.
    proceed.set_value();
    ASSERT_EQ(destroyed.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(victim.TimerState(), cmn::SimpleTimer::Destroyed);
    killer.SyncDestroy();
    EXPECT_EQ(victimRuns, 0);
}

TEST(SimpleTimer, AnExceptionFromExpiredLeavesTheServiceRunning)
{
    cmn::SimpleTimerCb thrower([] { throw std::runtime_error("timer body failed"); });
    ASSERT_TRUE(thrower.StartTimer(0));
    std::promise<void> fired;
    cmn::SimpleTimerCb next([&] { fired.set_value(); });
    // This timer depends on the same service thread and is due after the throwing one, so its
    // expiry shows that the thread outlived the exception.
    ASSERT_TRUE(next.StartTimer(5));
    EXPECT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
}
