#include "common/single_init.h"

#include "common/spinner.h"
#include "common/thread.h"

void sync::SingleInitAndSingleTerm::CallOnceFirstTime(const std::function<void()>& fn)
{
    const std::int64_t previous = _users.fetch_add(1);
    if (_initialized) {
        return;
    }
    if (previous == 0) {
        sync::spinner::Lock(_spin);
        fn();
        _initialized = true;
        sync::spinner::Release(_spin);
        while (_waiters != 0) {
            os::MyThread::Sleep(1);
        }
        return;
    }
    ++_waiters;
    while (!_initialized || sync::spinner::IsLocked(_spin)) {
        os::MyThread::Sleep(1);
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
    bool result = false;
    if (_initialized) {
        fn();
        _initialized = false;
        _terminated = true;
        result = true;
    }
    sync::spinner::Release(_spin);
    return result;
}
