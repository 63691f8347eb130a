// src/common/threads/spinner.h
#pragma once

#include "common/threads/sync.h"

#include <atomic>

// A lock on one atomic integer (0 free, 1 locked) that sleeps 1 ms between attempts: for rare, short
// sections where a mutex would have to be allocated first.
struct sync::spinner
{
    static void Lock(std::atomic<long>& lock);
    static void Release(std::atomic<long>& lock);
    static bool IsLocked(std::atomic<long>& lock);
};
