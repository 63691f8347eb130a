#pragma once

#include "common/cpu_relax.h"

#include <atomic>
#include <thread>

namespace metrics::detail {

// A lock for the few additions and comparisons of a statistic's update: a waiter spins, backing off, and
// yields only after a while, where a mutex would sleep in the kernel. For sections that never block or
// allocate.
class SpinMutex
{
public:
    void lock() noexcept
    {
        // A waiter backs off longer after each failed turn, so the holder's cache line is left alone and
        // a thread that holds it may take the lock several times in a row.
        unsigned backoff = 1;
        while (_locked.exchange(true, std::memory_order_acquire)) {
            do {
                if (backoff <= kMaxBackoff) {
                    for (unsigned i = 0; i < backoff; ++i) {
                        CpuRelax();
                    }
                    backoff *= 2;
                } else {
                    std::this_thread::yield();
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

    std::atomic<bool> _locked{false};
};

}  // namespace metrics::detail
