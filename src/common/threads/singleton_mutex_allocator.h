#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

// Reference count and lazily allocated mutex behind a process singleton. Each handle of the singleton
// registers with EnsureAllocatedMutex and leaves with ReleaseMutex; the first registration also takes a
// permanent reference that only the singleton's explicit finalisation drops. Meant for static storage.
class SingletonMutexAllocator
{
public:
    constexpr SingletonMutexAllocator() = default;
    SingletonMutexAllocator(const SingletonMutexAllocator&) = delete;
    SingletonMutexAllocator& operator=(const SingletonMutexAllocator&) = delete;

    // On return the mutex exists until this user's ReleaseMutex.
    void EnsureAllocatedMutex(bool permanent);

    using DetachFn = void (*)(void* context);

    // True when this was the last reference and the mutex was freed: the caller then destroys the
    // singleton. onLast, when given, runs with context before the mutex is freed, while no new user
    // can register, so the caller can detach its object there and destroy it after the call.
    bool ReleaseMutex(DetachFn onLast = nullptr, void* context = nullptr);

    // Drops the permanent reference if one is held (a second call does nothing); same result as
    // ReleaseMutex.
    bool ReleasePermanent(DetachFn onLast = nullptr, void* context = nullptr);

    std::mutex* GetMutex() const { return _mutex.load(std::memory_order_acquire); }
    int64_t GetUserCount() const { return _userCount.load(std::memory_order_acquire); }

private:
    bool _ReleaseLocked(DetachFn onLast, void* context);

    // Guards allocation and release; constant-initialised, so it is usable from any static context.
    std::mutex _guard;
    std::atomic<std::mutex*> _mutex{nullptr};
    std::atomic<int64_t> _userCount{0};
    bool _permanentHeld = false;
};
