// src/common/threads/timer.h
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace cmn {

class SimpleTimerManager;

// A one-shot timer: armed with a delay in milliseconds, it calls Expired() once on the process's timer
// thread. Re-arm inside Expired() for periodic work. Resolution is coarse (the thread sleeps at least
// 10 ms while an expiry is ahead). Subclasses call SyncDestroy() in their own destructor, before the
// members that Expired() uses go away; Expired() must not call SyncDestroy() on its own timer.
class SimpleTimer
{
public:
    enum State : std::uint8_t
    {
        Destroyed = 0,
        Idle = 1,
        Armed = 2,
        Firing = 3,
    };

    SimpleTimer() = default;
    SimpleTimer(const SimpleTimer&) = delete;
    SimpleTimer& operator=(const SimpleTimer&) = delete;
    virtual ~SimpleTimer();

    virtual void Expired() = 0;

    // Arms or re-arms the timer; false once it is destroyed.
    bool StartTimer(unsigned ms);
    // True when an armed timer was disarmed.
    bool CancelTimer();
    // Disarms for good and waits until a running Expired() has returned.
    void SyncDestroy();
    State TimerState() const;

private:
    friend class SimpleTimerManager;

    std::uint64_t _expiry = 0;  // hrt::GetClock ticks
    std::uint8_t _state = Idle;
    bool _firing = false;
};

// A timer whose expiry calls a function.
class SimpleTimerCb : public SimpleTimer
{
public:
    SimpleTimerCb() = default;
    explicit SimpleTimerCb(std::function<void()> expired) : _expired(std::move(expired)) {}
    ~SimpleTimerCb() override;

    void Expired() override;

private:
    std::function<void()> _expired;
};

// The one timer service of the process: a list of armed timers sorted by expiry and one thread,
// started by the first arming, that waits on the monotonic clock and calls Expired() without the
// mutex held.
class SimpleTimerManager
{
public:
    SimpleTimerManager() = default;
    SimpleTimerManager(const SimpleTimerManager&) = delete;
    SimpleTimerManager& operator=(const SimpleTimerManager&) = delete;
    ~SimpleTimerManager();

    // Arms a timer whose expiry is already set.
    bool StartTimer(SimpleTimer& timer);
    bool CancelTimer(SimpleTimer& timer);
    // One attempt to destroy the timer, without waiting; true when it is destroyed.
    bool CheckDestroyTimer(SimpleTimer& timer);
    SimpleTimer::State TimerState(const SimpleTimer& timer);

private:
    friend class SimpleTimer;

    bool _StartTimer(SimpleTimer& timer, std::uint64_t expiry);
    bool _StartLocked(SimpleTimer& timer, std::uint64_t expiry);
    bool _RemoveTimer(SimpleTimer& timer);
    void _CheckThreadId() {}
    void _TimerThreadBody();
    void _Insert(SimpleTimer& timer);

    const std::uint32_t _minWaitMs = 10;
    const std::uint32_t _maxWaitMs = 1000;
    std::mutex _mutex;
    std::condition_variable _condition;
    std::list<SimpleTimer*> _timers;
    std::thread _thread;
    bool _threadStarted = false;
    bool _stop = false;
    const SimpleTimer* _current = nullptr;  // the timer whose Expired() runs now
};

extern SimpleTimerManager TimerManager;

}  // namespace cmn
