/*
 * Keeps one-shot timers in a list sorted by expiry and fires them from a single service thread.
 * The timer methods forward to the global manager, whose mutex guards the list and the timers'
 * state, expiry and firing flag. Arming inserts a timer and wakes the thread when it becomes the
 * earliest; the thread moves due timers into a batch and calls them with the mutex released.
 * Destruction from another thread polls until a running callback has returned.
 */
#include "common/threads/timer.h"

#include "common/threads/thread.h"
#include "common/time/clock.h"

#include <pthread.h>

#include <chrono>
#include <system_error>
#include <vector>

namespace cmn {

SimpleTimerManager TimerManager;

namespace {

// An exception leaving Expired() would end the process and every timer with it: log it instead.
void CallExpired(SimpleTimer& timer)
{
    try {
        timer.Expired();
    } catch (...) {
        os::LogCurrentException(L"SimpleTimer: exception in Expired(): ");
    }
}

}  // namespace

SimpleTimer::~SimpleTimer()
{
    SyncDestroy();
}

bool SimpleTimer::StartTimer(unsigned ms)
{
    return TimerManager._StartTimer(*this, hrt::GetClock() + hrt::GetClockTicksByMillisecs(ms));
}

bool SimpleTimer::CancelTimer()
{
    return TimerManager.CancelTimer(*this);
}

void SimpleTimer::SyncDestroy()
{
    // Each attempt releases the mutex, which the service thread needs to finish the callback. Once
    // the timer is destroyed a repeated call returns at once, so a subclass and the base
    // destructor can both make it.
    while (!TimerManager.CheckDestroyTimer(*this)) {
        os::MyThread::Sleep(1);
    }
}

SimpleTimer::State SimpleTimer::TimerState() const
{
    return TimerManager.TimerState(*this);
}

SimpleTimerCb::~SimpleTimerCb()
{
    SyncDestroy();
}

void SimpleTimerCb::Expired()
{
    if (_expired) {
        _expired();
    }
}

SimpleTimerManager::~SimpleTimerManager()
{
    {
        // Set under the mutex, so the notification cannot fall between the thread's test of _stop
        // and its wait. The lock ends before the join because the thread needs the mutex to leave.
        std::lock_guard<std::mutex> lock(_mutex);
        _stop = true;
    }
    _condition.notify_all();
    if (_thread.joinable()) {
        _thread.join();
    }
    _timers.clear();
}

bool SimpleTimerManager::StartTimer(SimpleTimer& timer)
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _StartLocked(timer, timer._expiry);
}

bool SimpleTimerManager::_StartTimer(SimpleTimer& timer, std::uint64_t expiry)
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _StartLocked(timer, expiry);
}

bool SimpleTimerManager::_StartLocked(SimpleTimer& timer, std::uint64_t expiry)
{
    _CheckThreadId();
    // Taken out first, so a re-armed timer is listed once and at its new place.
    if (timer._state == SimpleTimer::Armed) {
        _RemoveTimer(timer);
        timer._state = SimpleTimer::Idle;
    }
    if (timer._state != SimpleTimer::Idle) {
        return false;
    }
    if (!_threadStarted) {
        try {
            _thread = std::thread(&SimpleTimerManager::_TimerThreadBody, this);
        } catch (const std::system_error&) {
            return false;
        }
        _threadStarted = true;
    }
    // The expiry is written under the mutex: the service thread reads it there.
    timer._expiry = expiry;
    timer._state = SimpleTimer::Armed;
    _Insert(timer);
    return true;
}

void SimpleTimerManager::_Insert(SimpleTimer& timer)
{
    if (_timers.empty()) {
        _timers.push_back(&timer);
        _condition.notify_one();
        return;
    }
    if (timer._expiry >= _timers.back()->_expiry) {
        _timers.push_back(&timer);
        return;
    }
    // Equal expiries keep their arming order: adding 200 to 100, 200, 300 skips two entries and
    // lands before 300. The loop needs no end test, as the last entry is known to be later.
    auto it = _timers.begin();
    while ((*it)->_expiry <= timer._expiry) {
        ++it;
    }
    const bool first = it == _timers.begin();
    _timers.insert(it, &timer);
    if (first) {
        _condition.notify_one();
    }
}

bool SimpleTimerManager::CancelTimer(SimpleTimer& timer)
{
    std::lock_guard<std::mutex> lock(_mutex);
    // A timer already taken for firing is not stopped; only its re-arming can be cancelled.
    if (timer._state != SimpleTimer::Armed || !_RemoveTimer(timer)) {
        return false;
    }
    timer._state = SimpleTimer::Idle;
    return true;
}

bool SimpleTimerManager::CheckDestroyTimer(SimpleTimer& timer)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (timer._firing && &timer != _current && _thread.get_id() == std::this_thread::get_id()) {
        // Destroyed by the Expired() of a timer that fell due with it: drop it from the batch, since
        // waiting here would wait for this very thread.
        timer._firing = false;
    }
    if (!timer._firing) {
        // Expired() may have re-armed it, and the list must not keep a pointer to a destroyed
        // timer.
        if (timer._state == SimpleTimer::Armed) {
            _RemoveTimer(timer);
        }
        timer._state = SimpleTimer::Destroyed;
    }
    return timer._state == SimpleTimer::Destroyed;
}

SimpleTimer::State SimpleTimerManager::TimerState(const SimpleTimer& timer)
{
    std::lock_guard<std::mutex> lock(_mutex);
    // During firing _state already reads Idle, or Armed after a re-arm, so the flag takes
    // precedence.
    return timer._firing ? SimpleTimer::Firing : static_cast<SimpleTimer::State>(timer._state);
}

bool SimpleTimerManager::_RemoveTimer(SimpleTimer& timer)
{
    for (auto it = _timers.begin(); it != _timers.end(); ++it) {
        if (*it == &timer) {
            _timers.erase(it);
            return true;
        }
    }
    return false;
}

void SimpleTimerManager::_TimerThreadBody()
{
    pthread_setname_np(pthread_self(), "SimpleTimer");
    std::vector<SimpleTimer*> due;
    due.reserve(10);
    std::unique_lock<std::mutex> lock(_mutex);
    while (!_stop) {
        std::uint64_t waitMs = _maxWaitMs;
        if (!_timers.empty()) {
            const std::uint64_t now = hrt::GetClock();
            const std::uint64_t expiry = _timers.front()->_expiry;
            if (expiry <= now) {
                waitMs = 0;
            } else {
                waitMs = hrt::GetMillisecsByClockTicks(expiry - now);
                // A wait of 3 ms is raised to 10 and one of 5000 ms is cut to 1000; after a cut
                // the loop works out the rest again.
                waitMs = waitMs < _minWaitMs ? _minWaitMs : (waitMs > _maxWaitMs ? _maxWaitMs : waitMs);
            }
        }
        if (waitMs > 0) {
            // steady_clock: a wall-clock step neither stalls nor cuts short the wait.
            _condition.wait_for(lock, std::chrono::milliseconds(waitMs));
        }
        if (_stop) {
            break;
        }
        const std::uint64_t now = hrt::GetClock();
        while (!_timers.empty() && _timers.front()->_expiry <= now) {
            SimpleTimer* timer = _timers.front();
            _timers.pop_front();
            // Marked for the whole batch before the first callback, so another thread destroying a
            // later member waits for its turn to pass.
            timer->_firing = true;
            timer->_state = SimpleTimer::Idle;  // so that Expired() may re-arm it
            due.push_back(timer);
        }
        for (SimpleTimer* timer : due) {
            if (!timer->_firing) {
                continue;  // destroyed by an earlier Expired() of this batch
            }
            _current = timer;
            // Expired() may start or cancel timers, which locks this same non-recursive mutex.
            lock.unlock();
            CallExpired(*timer);
            lock.lock();
            timer->_firing = false;
            _current = nullptr;
        }
        due.clear();
    }
}

}  // namespace cmn
