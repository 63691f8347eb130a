// src/core/watch_dog.h
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class IDebugLog;

namespace Core {

class BaseBrain;

// Where the watchdog reads the time and how often it looks; tests move the clock by hand.
struct WatchDogClock
{
    // Monotonic clock ticks (hrt::GetClockFreq per second); hrt::GetClock when empty.
    std::function<uint64_t()> now;
    std::chrono::milliseconds checkPeriod{1000};
};

// Aborts the process when the brain thread has reported no activity for more than the timeout plus
// one second: a service whose brain hangs ends instead of running on unresponsive.
class WatchDog
{
public:
    WatchDog(BaseBrain& brain, uint32_t timeout_sec, WatchDogClock clock = {});
    WatchDog(const WatchDog&) = delete;
    WatchDog& operator=(const WatchDog&) = delete;
    virtual ~WatchDog();

    void Start();
    // Wakes the thread at once and joins it.
    void Stop();
    // Called on the brain thread once a second.
    void OnMainThreadActivity();

private:
    void _ThreadFunc();
    [[noreturn]] void _OnActivityTimeout();
    uint64_t _Now() const;

    bool _running = false;  // under _mutex
    BaseBrain& _brain;
    std::shared_ptr<IDebugLog> _log;
    const uint32_t _timeoutSec;
    const uint64_t _timeoutTicks;
    std::atomic<uint64_t> _lastActivity{0};
    std::mutex _mutex;
    std::condition_variable _wake;
    std::mutex _controlMutex;  // one Start or Stop at a time
    std::thread _thread;
    const WatchDogClock _clock;
};

}  // namespace Core
