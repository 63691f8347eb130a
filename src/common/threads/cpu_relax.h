// src/common/threads/cpu_relax.h
#pragma once

// Tells the processor that the calling thread spins waiting for another: it eases the core for a sibling
// thread and leaves the watched cache line alone for a moment.
inline void CpuRelax() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}
