// src/core/watch_dog.cpp
#include "core/watch_dog.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/text/string_format.h"
#include "common/time/clock.h"

#include <pthread.h>

#include <cstdlib>

namespace Core {

// Widening timeout_sec to 64 bits before adding one keeps the largest value from wrapping to zero.
// A timeout of 30 becomes 31 seconds' worth of ticks.
WatchDog::WatchDog(BaseBrain& brain, uint32_t timeout_sec, WatchDogClock clock)
    : _brain(brain), _log(Environment()->DebugLog()), _timeoutSec(timeout_sec),
      _timeoutTicks((static_cast<uint64_t>(timeout_sec) + 1) * hrt::GetClockFreq()), _clock(std::move(clock))
{}

WatchDog::~WatchDog()
{
    Stop();
}

void WatchDog::Start()
{
    std::lock_guard control(_controlMutex);
    {
        std::lock_guard lock(_mutex);
        if (_running) {
            return;
        }
        _running = true;
    }
    // Set before the thread exists, so its first check does not compare against zero or a time
    // left from an earlier run.
    _lastActivity.store(_Now());
    _thread = std::thread(&WatchDog::_ThreadFunc, this);
}

void WatchDog::Stop()
{
    std::lock_guard control(_controlMutex);
    {
        // The flag changes under the mutex the thread waits with, so the wake-up cannot fall
        // between its check and its sleep. The block ends before the join because the thread needs
        // the same mutex to leave.
        std::lock_guard lock(_mutex);
        if (!_running) {
            return;
        }
        _running = false;
    }
    _wake.notify_all();
    _thread.join();
}

void WatchDog::OnMainThreadActivity()
{
    _lastActivity.store(_Now());
}

uint64_t WatchDog::_Now() const
{
    return _clock.now ? _clock.now() : hrt::GetClock();
}

void WatchDog::_ThreadFunc()
{
    pthread_setname_np(pthread_self(), "CoreWatchDog");
    if (_log) {
        _log->LogRecord(
            wstring_format(L"CoreWatchDog: Started. TimeoutSec = %d", static_cast<int>(_timeoutSec)), 1);
    }
    std::unique_lock lock(_mutex);
    while (_running) {
        const auto deadline = std::chrono::steady_clock::now() + _clock.checkPeriod;
        // The predicate sends a spurious wake-up back to sleep until the same deadline.
        _wake.wait_until(lock, deadline, [&] { return !_running; });
        if (!_running) {
            break;
        }
        // Strictly less: with a timeout of 30, exactly 31 seconds of silence still passes.
        if (_lastActivity.load() + _timeoutTicks < _Now()) {
            _OnActivityTimeout();
        }
    }
    if (_log) {
        _log->LogRecord(L"CoreWatchDog: Stopped", 1);
    }
}

void WatchDog::_OnActivityTimeout()
{
    // Straight to the file: the log's writer thread would not get to it before abort().
    if (_log) {
        _log->LogRecordDirect("CoreWatchDog: Main thread activity timeout detected. abort()");
    }
    std::abort();
}

}  // namespace Core
