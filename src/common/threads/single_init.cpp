#include "common/threads/single_init.h"

#include "common/threads/spinner.h"
#include "common/threads/thread.h"

namespace {

// Releases the spin lock however the guarded section ends: a throwing initialiser must not leave every
// later user sleeping on it.
class SpinRelease
{
public:
    explicit SpinRelease(std::atomic<long>& lock) : _lock(lock) {}
    SpinRelease(const SpinRelease&) = delete;
    SpinRelease& operator=(const SpinRelease&) = delete;
    ~SpinRelease() { sync::spinner::Release(_lock); }

private:
    std::atomic<long>& _lock;
};

}  // namespace

bool sync::SingleInitAndSingleTerm::_TryInitialise(const std::function<void()>& fn)
{
    long expected = 0;
    if (!_spin.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
        return false;
    }
    SpinRelease release(_spin);
    // Another user may have finished it between our test and the lock.
    if (!_initialized) {
        try {
            fn();
        } catch (...) {
            // This user is not counted: the failed call holds nothing the last user must undo.
            --_users;
            throw;
        }
        _initialized = true;
    }
    return true;
}

void sync::SingleInitAndSingleTerm::_FirstTimeSlow(std::int64_t previous, const std::function<void()>& fn)
{
    if (previous == 0) {
        while (!_TryInitialise(fn)) {
            os::MyThread::Sleep(1);
        }
        while (_waiters != 0) {
            os::MyThread::Sleep(1);
        }
        return;
    }
    ++_waiters;
    try {
        // When the initialising user gave up on an exception, the lock is free without the flag: the next
        // waiter that finds it so tries the initialisation itself.
        while (!_initialized || sync::spinner::IsLocked(_spin)) {
            if (!_initialized && !sync::spinner::IsLocked(_spin) && _TryInitialise(fn)) {
                continue;
            }
            os::MyThread::Sleep(1);
        }
    } catch (...) {
        --_waiters;
        throw;
    }
    --_waiters;
}

bool sync::SingleInitAndSingleTerm::_LastTimeSlow(const std::function<void()>& fn)
{
    sync::spinner::Lock(_spin);
    SpinRelease release(_spin);
    if (!_initialized) {
        return false;
    }
    // The flag goes down before the count is looked at again: a user arriving now either is seen here
    // and keeps the resource, or sees the flag down and waits on the lock for the termination to finish
    // before it initialises again. Never does one return on a resource being torn down.
    _initialized = false;
    if (_users.load() != 0) {
        _initialized = true;
        return false;
    }
    fn();
    _terminated = true;
    return true;
}
