/*
 * Implements an event that resets itself: a notification sets a flag and one wait consumes it. A
 * notification sent before the wait is kept, but several before one wait count once.
 */
#include "common/event_waiter.h"

void EventWaiter::NotifyOne()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _signalled = true;
    _condition.notify_one();
}

void EventWaiter::Wait()
{
    std::unique_lock<std::mutex> lock(_mutex);
    _condition.wait(lock, [this] { return _signalled; });
    _signalled = false;
}

bool EventWaiter::WaitFor(const std::chrono::milliseconds& timeout)
{
    std::unique_lock<std::mutex> lock(_mutex);
    if (!_signalled) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // The fixed deadline keeps spurious wakeups from prolonging the wait; false means the flag
        // was still unset.
        if (!_condition.wait_until(lock, deadline, [this] { return _signalled; })) {
            return false;
        }
    }
    _signalled = false;
    return true;
}

bool EventWaiter::WaitFor(const std::chrono::seconds& timeout)
{
    return WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
}

void EventWaiter::Reset()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _signalled = false;
}
