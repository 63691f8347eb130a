// src/common/threads/single_init.h
#pragma once

#include "common/threads/sync.h"

#include <atomic>
#include <cstdint>
#include <functional>

// Runs an initialisation once for the first of its users and a termination once for the last; after
// a termination the next user initialises again. Every user returns from CallOnceFirstTime only after
// the initialisation has finished. When the initialisation throws, the lock is released, the throwing user
// is not counted and the exception passes on; a waiting or later user tries the initialisation again.
// A user that arrives while the last one is on its way to the termination keeps the resource: the
// termination is skipped, or finishes before the newcomer initialises again.
//
// Users that come and go while others hold the resource only count (inline, one atomic operation each);
// the callables are turned into std::function only on the rare paths that run them.
class sync::SingleInitAndSingleTerm
{
public:
    SingleInitAndSingleTerm() = default;
    SingleInitAndSingleTerm(const SingleInitAndSingleTerm&) = delete;
    SingleInitAndSingleTerm& operator=(const SingleInitAndSingleTerm&) = delete;

    template <typename F> void CallOnceFirstTime(F&& fn)
    {
        const std::int64_t previous = _users.fetch_add(1);
        if (_initialized) {
            return;
        }
        _FirstTimeSlow(previous, std::function<void()>(std::forward<F>(fn)));
    }

    // True when this call ran the termination.
    template <typename F> bool CallOnceLastTime(F&& fn)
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
        return _LastTimeSlow(std::function<void()>(std::forward<F>(fn)));
    }

    // The users counted now: for tests that check references are neither lost nor doubled.
    std::int64_t Users() const { return _users.load(); }

private:
    void _FirstTimeSlow(std::int64_t previous, const std::function<void()>& fn);
    bool _LastTimeSlow(const std::function<void()>& fn);
    // Runs fn under the lock unless another user has done it; false when the lock was taken.
    bool _TryInitialise(const std::function<void()>& fn);

    std::atomic<std::int64_t> _users{0};
    std::atomic<long> _spin{0};
    std::atomic<std::int64_t> _waiters{0};
    std::atomic<bool> _initialized{false};
    std::atomic<bool> _terminated{false};
};
