// src/common/threads/lock_guard.h
#pragma once

#include "common/time/clock.h"

#include <cstdint>
#include <mutex>
#include <string>

// A mutex with a name that slow-lock reports print. It is Lockable, so the standard guards work too.
template <class Mutex> class DebugMutex
{
public:
    explicit DebugMutex(std::wstring name = std::wstring()) : _name(std::move(name)) {}
    DebugMutex(const DebugMutex&) = delete;
    DebugMutex& operator=(const DebugMutex&) = delete;

    void lock() { _mutex.lock(); }
    bool try_lock() { return _mutex.try_lock(); }
    void unlock() { _mutex.unlock(); }

    const std::wstring& Name() const { return _name; }
    Mutex& NativeMutex() { return _mutex; }

private:
    Mutex _mutex;
    std::wstring _name;
};

class DbgLockGuardImpl
{
public:
    // The process-wide switch of slow-lock reports.
    static inline const bool LoggingIsOn = true;
    static bool IsLoggingOn() { return LoggingIsOn; }

    // Writes the "LOCK:" record of a span (clock ticks) that reached its threshold; skipped silently
    // when the process has no log.
    static void Report(const std::wstring& mutexName, const wchar_t* label, std::uint64_t requested,
                       std::uint64_t acquired, std::uint64_t before, std::uint64_t after,
                       const char* function, const char* file, int line);
};

// A scoped lock that measures how long the lock was waited for and held, and logs a "LOCK:" line after
// unlocking when the whole span reached the threshold. Costs three clock readings (four when it had to
// wait); nothing is formatted below the threshold.
template <class DebugMutexType> class LockGuard
{
public:
    explicit LockGuard(DebugMutexType& mutex, const wchar_t* label = L"", std::uint32_t thresholdMs = 5,
                       const char* function = nullptr, const char* file = nullptr, int line = 0)
        : _mutex(&mutex), _threshold(thresholdMs), _label(label), _function(function), _file(file),
          _line(line)
    {
        _requested = hrt::GetClock();
        // A free mutex is taken without waiting: one clock reading serves for both times.
        if (_mutex->try_lock()) {
            _acquired = _requested;
        } else {
            _mutex->lock();
            _acquired = hrt::GetClock();
        }
    }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

    ~LockGuard()
    {
        const std::uint64_t before = hrt::GetClock();
        _mutex->unlock();
        const std::uint64_t after = hrt::GetClock();
        if (after - _requested >= hrt::GetClockTicksByMillisecs(_threshold) &&
            DbgLockGuardImpl::IsLoggingOn()) {
            DbgLockGuardImpl::Report(_mutex->Name(), _label, _requested, _acquired, before, after, _function,
                                     _file, _line);
        }
    }

private:
    DebugMutexType* _mutex;
    std::uint64_t _requested = 0;
    std::uint64_t _acquired = 0;
    std::uint32_t _threshold;
    const wchar_t* _label;
    const char* _function;
    const char* _file;
    int _line;
};
