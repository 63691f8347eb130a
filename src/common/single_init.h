// src/common/single_init.h
#pragma once

#include "common/sync.h"

#include <atomic>
#include <cstdint>
#include <functional>

// Runs an initialisation once for the first of its users and a termination once for the last; after
// a termination the next user initialises again. Every user returns from CallOnceFirstTime only after
// the initialisation has finished. The functions must not throw.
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
    std::atomic<std::int64_t> _users{0};
    std::atomic<long> _spin{0};
    std::atomic<std::int64_t> _waiters{0};
    std::atomic<bool> _initialized{false};
    std::atomic<bool> _terminated{false};
};
