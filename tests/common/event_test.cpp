/*
 * Checks two kinds of event between threads: the EventWaiter class, and the Win32-style functions
 * with the neosmart calls. An auto-reset event keeps a signal until one wait consumes it, and
 * repeated signals don't add up; a manual-reset event stays signalled until it is reset.
 * EventWaiter behaves like the first kind. The C-style waits return 0 on success or an errno value
 * such as ETIMEDOUT, not the Win32 wait codes.
 */
#include "common/threads/event_waiter.h"
#include "common/threads/win32_event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

TEST(EventWaiter, ZeroWaitConsumesASignal)
{
    EventWaiter event;
    // A zero timeout polls: it returns at once, but still consumes a signal that is present.
    EXPECT_FALSE(event.WaitFor(0ms));
    event.NotifyOne();
    EXPECT_TRUE(event.WaitFor(0ms));
    EXPECT_FALSE(event.WaitFor(0ms));
}

TEST(EventWaiter, NotificationsBeforeAWaitCollapse)
{
    EventWaiter event;
    // The signal is a flag and not a counter, so two notifications satisfy just one wait.
    event.NotifyOne();
    event.NotifyOne();
    EXPECT_TRUE(event.WaitFor(10ms));
    EXPECT_FALSE(event.WaitFor(10ms));
}

TEST(EventWaiter, ResetDropsTheSignal)
{
    EventWaiter event;
    event.NotifyOne();
    event.Reset();
    EXPECT_FALSE(event.WaitFor(10ms));
    event.NotifyOne();
    // Has no timeout and returns only because the signal is already set. It consumes that signal,
    // so the poll below fails.
    event.Wait();
    EXPECT_FALSE(event.WaitFor(std::chrono::seconds(0)));
}

TEST(EventWaiter, EachNotificationWakesOneWaiter)
{
    EventWaiter event;
    std::atomic<int> woken{0};
    EventWaiter wokeOne;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            ASSERT_TRUE(event.WaitFor(30s));
            // Counted before notifying, so that the main thread sees the new value once wokeOne
            // lets it go on.
            ++woken;
            wokeOne.NotifyOne();
        });
    }
    for (int i = 1; i <= 3; ++i) {
        event.NotifyOne();
        // The next notification is held back until one waiter has confirmed. Without this step two
        // signals could collapse into one and leave a waiter hanging until its timeout.
        ASSERT_TRUE(wokeOne.WaitFor(30s));
        EXPECT_EQ(woken, i);
    }
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_FALSE(event.WaitFor(0ms));
}

TEST(EventWaiter, WaitForReturnsWhenSignalledFromAnotherThread)
{
    EventWaiter event;
    // launch::async forces a separate thread. Either order of events passes, since a signal sent
    // before the wait begins is kept for it.
    auto waiter = std::async(std::launch::async, [&] { return event.WaitFor(std::chrono::seconds(30)); });
    event.NotifyOne();
    EXPECT_TRUE(waiter.get());
}

TEST(EventWaiter, ExtremeTimeoutsNeitherOverflowNorWait)
{
    EventWaiter event;
    // Negative timeouts act like a poll. Converting seconds::min() to a finer unit would overflow,
    // so such values need handling before any arithmetic.
    EXPECT_FALSE(event.WaitFor(std::chrono::milliseconds::min()));
    EXPECT_FALSE(event.WaitFor(std::chrono::seconds::min()));
    // A maximal timeout added to the current time must not wrap into the past, and a negative one
    // must still pick up a signal that is already set.
    for (auto timeout : {std::chrono::milliseconds::max(), std::chrono::milliseconds(-1)}) {
        event.NotifyOne();
        EXPECT_TRUE(event.WaitFor(timeout));
    }
    auto waiter = std::async(std::launch::async, [&] { return event.WaitFor(std::chrono::seconds::max()); });
    event.NotifyOne();
    EXPECT_TRUE(waiter.get());
}

TEST(Win32Event, ZeroWaitOnAnUnsignalledEventTimesOut)
{
    // The second argument selects manual reset and the third the initial state; both are 0 here,
    // so the event resets itself and starts unsignalled.
    void* handle = CreateEvent(nullptr, 0, 0, nullptr);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(WaitForSingleObject(handle, 0), ETIMEDOUT);
    EXPECT_EQ(WaitForSingleObject(handle, 10), ETIMEDOUT);
    EXPECT_EQ(CloseHandle(handle), 0);
}

TEST(Win32Event, AutoResetLetsOneWaitSucceedPerSignal)
{
    void* handle = CreateEvent(nullptr, 0, 0, nullptr);
    EXPECT_EQ(SetEvent(handle), 0);
    EXPECT_EQ(WaitForSingleObject(handle, 0), 0);
    EXPECT_EQ(WaitForSingleObject(handle, 0), ETIMEDOUT);
    EXPECT_EQ(SetEvent(handle), 0);
    EXPECT_EQ(ResetEvent(handle), 0);
    EXPECT_EQ(WaitForSingleObject(handle, 0), ETIMEDOUT);
    CloseHandle(handle);
}

TEST(Win32Event, ManualResetStaysSignalledUntilReset)
{
    void* handle = CreateEvent(nullptr, 1, 0, nullptr);
    SetEvent(handle);
    // Repeated waits succeed because none of them consumes a manual-reset signal.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(WaitForSingleObject(handle, 0), 0);
    }
    ResetEvent(handle);
    EXPECT_EQ(WaitForSingleObject(handle, 0), ETIMEDOUT);
    CloseHandle(handle);
}

TEST(Win32Event, InitialStateSignalsTheFirstWait)
{
    void* handle = CreateEvent(nullptr, 0, 1, nullptr);
    EXPECT_EQ(WaitForSingleObject(handle, 0), 0);
    EXPECT_EQ(WaitForSingleObject(handle, 0), ETIMEDOUT);
    CloseHandle(handle);
    // A null handle is reported as EINVAL instead of being waited on.
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), EINVAL);
}

TEST(Win32Event, AutoResetReleasesOneOfSeveralWaitersPerSignal)
{
    neosmart::neosmart_event_t event = neosmart::CreateEvent(false, false);
    neosmart::neosmart_event_t woke = neosmart::CreateEvent(false, false);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            EXPECT_EQ(neosmart::WaitForEvent(event, neosmart::WaitInfinite), 0);
            // As in the EventWaiter test, the count is raised before the signal back, and the main
            // thread waits for that signal before it sets the event again.
            ++woken;
            neosmart::SetEvent(woke);
        });
    }
    for (int i = 1; i <= 3; ++i) {
        neosmart::SetEvent(event);
        ASSERT_EQ(neosmart::WaitForEvent(woke, 30000), 0);
        EXPECT_EQ(woken, i);
    }
    for (auto& t : waiters) {
        t.join();
    }
    // Every signal was consumed by exactly one waiter.
    EXPECT_EQ(neosmart::WaitForEvent(event, 0), ETIMEDOUT);
    // Destroyed only after the waiters have been joined, so no thread is still using either event.
    neosmart::DestroyEvent(woke);
    neosmart::DestroyEvent(event);
}

TEST(Win32Event, ManualResetReleasesEveryWaiter)
{
    neosmart::neosmart_event_t event = neosmart::CreateEvent(true, false);
    std::vector<std::future<int>> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(
            std::async(std::launch::async, [&] { return neosmart::WaitForEvent(event, 30000); }));
    }
    // The order doesn't matter: a waiter that starts late finds the event still set.
    neosmart::SetEvent(event);
    for (auto& w : waiters) {
        // get() waits for each thread to finish, which must happen before the event is destroyed
        // below.
        EXPECT_EQ(w.get(), 0);
    }
    neosmart::DestroyEvent(event);
}
