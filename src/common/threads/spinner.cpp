/*
 * Implements a sleeping lock by swapping an atomic integer between 0 and 1.
 */
#include "common/threads/spinner.h"

#include "common/threads/thread.h"

void sync::spinner::Lock(std::atomic<long>& lock)
{
    long expected = 0;
    while (!lock.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
        // The failed exchange wrote 1 here; unreset, the next try would match a held lock.
        expected = 0;
        os::MyThread::Sleep(1);
    }
}

void sync::spinner::Release(std::atomic<long>& lock)
{
    lock.exchange(0, std::memory_order_release);
}

bool sync::spinner::IsLocked(std::atomic<long>& lock)
{
    return lock.load(std::memory_order_acquire) != 0;
}
