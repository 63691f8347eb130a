// src/common/threads/let_go.h
#pragma once

#include <atomic>
#include <memory>

// Orders the other holders' last use of a shared object before the caller's, once a read of its shared
// count (use_count, a relaxed load) has shown that they let go: their decrements released it.
template <typename T> inline void AcquireLetGo([[maybe_unused]] const std::shared_ptr<T>& held) noexcept
{
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not model fences: an acquiring increment of the same count gives it the order.
    const std::shared_ptr<T> touch = held;
#else
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
}
