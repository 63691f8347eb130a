#include "common/single_init.h"

#include "common/spinner.h"
#include "common/thread.h"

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

bool sync::SingleInitAndSingleTerm::TryInitialise(const std::function<void()>& fn)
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

void sync::SingleInitAndSingleTerm::CallOnceFirstTime(const std::function<void()>& fn)
{
    const std::int64_t previous = _users.fetch_add(1);
    if (_initialized) {
        return;
    }
    if (previous == 0) {
        while (!TryInitialise(fn)) {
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
            if (!_initialized && !sync::spinner::IsLocked(_spin) && TryInitialise(fn)) {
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

bool sync::SingleInitAndSingleTerm::CallOnceLastTime(const std::function<void()>& fn)
{
    // Never below zero: an unmatched call would leave the next first user waiting for ever.
    std::int64_t previous = _users.load();
    do {
        if (previous <= 0) {
            return false;
        }
    } while (!_users.compare_exchange_weak(previous, previous - 1));
    if (previous > 1) {
        return false;
    }
    sync::spinner::Lock(_spin);
    SpinRelease release(_spin);
    if (!_initialized) {
        return false;
    }
    fn();
    _initialized = false;
    _terminated = true;
    return true;
}
