// src/common/single_init.h
#pragma once

#include "common/sync.h"

#include <atomic>
#include <cstdint>
#include <functional>

// Runs an initialisation once for the first of its users and a termination once for the last; after
// a termination the next user initialises again. Every user returns from CallOnceFirstTime only after
// the initialisation has finished. When the initialisation throws, the lock is released, the throwing user
// is not counted and the exception passes on; a waiting or later user tries the initialisation again.
class sync::SingleInitAndSingleTerm
{
public:
    SingleInitAndSingleTerm() = default;
    SingleInitAndSingleTerm(const SingleInitAndSingleTerm&) = delete;
    SingleInitAndSingleTerm& operator=(const SingleInitAndSingleTerm&) = delete;

    void CallOnceFirstTime(const std::function<void()>& fn);
    // True when this call ran the termination.
    bool CallOnceLastTime(const std::function<void()>& fn);

private:
    // Runs fn under the lock unless another user has done it; false when the lock was taken.
    bool TryInitialise(const std::function<void()>& fn);

    std::atomic<std::int64_t> _users{0};
    std::atomic<long> _spin{0};
    std::atomic<std::int64_t> _waiters{0};
    std::atomic<bool> _initialized{false};
    std::atomic<bool> _terminated{false};
};
