/*
 * Lets a thread sleep until another signals it, using a flag guarded by a mutex and announced
 * through a condition variable. A successful wait clears the flag before releasing the mutex, so a
 * signal sent early is kept for the next wait. The seconds form delegates to the milliseconds one.
 */
#include "common/threads/event_waiter.h"

void EventWaiter::NotifyOne()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _signalled = true;
    _condition.notify_one();
}

void EventWaiter::Wait()
{
    std::unique_lock<std::mutex> lock(_mutex);
    // The predicate returns at once for an earlier signal and goes back to sleep after a spurious
    // wake-up.
    _condition.wait(lock, [this] { return _signalled; });
    _signalled = false;
}

bool EventWaiter::WaitFor(const std::chrono::milliseconds& timeout)
{
    std::unique_lock<std::mutex> lock(_mutex);
    if (!_signalled) {
        if (timeout <= std::chrono::milliseconds::zero()) {
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::time_point::max() - now);
        if (timeout >= room) {
            // A deadline beyond the clock's range: wait without one rather than overflow.
            _condition.wait(lock, [this] { return _signalled; });
        } else if (!_condition.wait_until(lock, now + timeout, [this] { return _signalled; })) {
            return false;
        }
    }
    _signalled = false;
    return true;
}

bool EventWaiter::WaitFor(const std::chrono::seconds& timeout)
{
    // Converting more seconds than this to milliseconds would overflow, so larger values are
    // clamped.
    constexpr auto limit = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::milliseconds::max());
    if (timeout <= std::chrono::seconds::zero()) {
        return WaitFor(std::chrono::milliseconds::zero());
    }
    return WaitFor(timeout >= limit ? std::chrono::milliseconds::max()
                                    : std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
}

void EventWaiter::Reset()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _signalled = false;
}
