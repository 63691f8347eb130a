// Counts the heap allocations of the whole program by replacing the global allocator: include it from
// exactly one source file of a benchmark program. The replacement pair is malloc and free; once inlined,
// g++ takes that for a mismatch.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

inline std::atomic<long> g_allocations{0};
// The calling thread's share: the process's own background threads allocate at any time.
inline thread_local long t_allocations = 0;

// An executable of several programs (bench_entry.h) defines it in one of its sources.
#ifndef QUILLON_BENCH_ALLOCATOR_ELSEWHERE
void* operator new(std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    ++t_allocations;
    if (void* p = std::malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
#endif
