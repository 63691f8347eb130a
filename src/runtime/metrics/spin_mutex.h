#pragma once

#include "common/threads/cpu_relax.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace metrics::detail {

// A lock for the few additions and comparisons of a statistic's update: a waiter spins, backing off, then
// yields, and sleeps only after a while, where a mutex would sleep in the kernel at once. For sections that
// never block or allocate. The sleep matters on one core shared by realtime threads: a holder preempted
// inside its section by a waiter of higher priority runs again only while that waiter sleeps (a yield
// gives the core to no thread of lower priority).
class SpinMutex
{
public:
    void lock() noexcept
    {
        // A waiter backs off longer after each failed turn, so the holder's cache line is left alone and
        // a thread that holds it may take the lock several times in a row.
        unsigned backoff = 1;
        unsigned yields = 0;
        while (_locked.exchange(true, std::memory_order_acquire)) {
            do {
                if (backoff <= kMaxBackoff) {
                    for (unsigned i = 0; i < backoff; ++i) {
                        CpuRelax();
                    }
                    backoff *= 2;
                } else if (yields < kMaxYields) {
                    ++yields;
                    std::this_thread::yield();
                } else {
                    std::this_thread::sleep_for(std::chrono::microseconds(kSleepMicroseconds));
                }
            } while (_locked.load(std::memory_order_relaxed));
        }
    }

    bool try_lock() noexcept
    {
        return !_locked.load(std::memory_order_relaxed) && !_locked.exchange(true, std::memory_order_acquire);
    }

    void unlock() noexcept { _locked.store(false, std::memory_order_release); }

private:
    static constexpr unsigned kMaxBackoff = 256;
    static constexpr unsigned kMaxYields = 8;
    static constexpr unsigned kSleepMicroseconds = 20;

    std::atomic<bool> _locked{false};
};

}  // namespace metrics::detail
