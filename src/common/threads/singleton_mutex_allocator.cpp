/*
 * Counts the users of a mutex that the first registration allocates and the last release frees,
 * with one fixed guard serialising both.
 */
#include "common/threads/singleton_mutex_allocator.h"

void SingletonMutexAllocator::EnsureAllocatedMutex(bool permanent)
{
    std::lock_guard lock(_guard);
    _userCount.fetch_add(1, std::memory_order_acq_rel);
    // Only the registration that allocates may add the permanent reference: it leaves the count at
    // 2, so its own release brings 1 and the mutex stays.
    if (_mutex.load(std::memory_order_acquire))
        return;
    _mutex.store(new std::mutex, std::memory_order_release);
    if (permanent) {
        _userCount.fetch_add(1, std::memory_order_acq_rel);
        _permanentHeld = true;
    }
}

bool SingletonMutexAllocator::ReleaseMutex(DetachFn onLast, void* context)
{
    std::lock_guard lock(_guard);
    return _ReleaseLocked(onLast, context);
}

bool SingletonMutexAllocator::ReleasePermanent(DetachFn onLast, void* context)
{
    std::lock_guard lock(_guard);
    if (!_permanentHeld)
        return false;
    _permanentHeld = false;
    return _ReleaseLocked(onLast, context);
}

bool SingletonMutexAllocator::_ReleaseLocked(DetachFn onLast, void* context)
{
    // An unbalanced release must not drive the count below zero and free a mutex others still use.
    if (_userCount.load(std::memory_order_acquire) <= 0)
        return false;
    if (_userCount.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return false;
    // Runs with _guard held, so onLast must not call back into a method here that locks it.
    if (onLast)
        onLast(context);
    delete _mutex.exchange(nullptr, std::memory_order_acq_rel);
    _permanentHeld = false;
    return true;
}
