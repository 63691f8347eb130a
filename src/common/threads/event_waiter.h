// src/common/threads/event_waiter.h
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// An auto-reset event for one consumer: each NotifyOne is consumed by one return from Wait or WaitFor;
// notifications before a wait collapse into one. Time-outs run on the monotonic clock.
class EventWaiter
{
public:
    EventWaiter() = default;
    EventWaiter(const EventWaiter&) = delete;
    EventWaiter& operator=(const EventWaiter&) = delete;
    virtual ~EventWaiter() = default;

    void NotifyOne();
    void Wait();
    // True when the event was or became signalled within the time; the signal is then consumed.
    bool WaitFor(const std::chrono::milliseconds& timeout);
    bool WaitFor(const std::chrono::seconds& timeout);
    void Reset();

private:
    bool _signalled = false;
    std::mutex _mutex;
    std::condition_variable _condition;
};
