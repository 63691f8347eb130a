// Counts the heap bytes the calling thread holds, through every allocation function (operator new, the
// aligned buffers and the C libraries' malloc alike), so that a test can weigh what one object costs
// while other threads of the program allocate as they please. Include it from exactly one source file of
// a test program. Under the sanitizers it rides on their allocator hooks; otherwise it replaces glibc's
// allocation functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillon_test {

inline thread_local int64_t t_heapBytes = 0;

// Bytes the calling thread has allocated and not freed itself.
inline int64_t HeapBytesOfThisThread()
{
    return t_heapBytes;
}

}  // namespace quillon_test

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

// The sanitizer runtime's allocator interface (its header does not come with g++).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, std::size_t),
                                              void (*onFree)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}

namespace quillon_test {

inline void OnMalloc(const volatile void*, std::size_t size)
{
    t_heapBytes += int64_t(size);
}

inline void OnFree(const volatile void* p)
{
    t_heapBytes -= int64_t(__sanitizer_get_allocated_size(p));
}

inline const bool hooksInstalled = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;

}  // namespace quillon_test

#else

#include <cerrno>
#include <malloc.h>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

namespace {
void* Counted(void* p)
{
    if (p) {
        quillon_test::t_heapBytes += int64_t(malloc_usable_size(p));
    }
    return p;
}
}  // namespace

void* malloc(std::size_t size)
{
    return Counted(__libc_malloc(size));
}
void* calloc(std::size_t count, std::size_t size)
{
    return Counted(__libc_calloc(count, size));
}
void* realloc(void* p, std::size_t size)
{
    const int64_t before = p ? int64_t(malloc_usable_size(p)) : 0;
    void* q = __libc_realloc(p, size);
    if (q || size == 0) {
        quillon_test::t_heapBytes -= before;
    }
    return Counted(q);
}
void free(void* p)
{
    if (p) {
        quillon_test::t_heapBytes -= int64_t(malloc_usable_size(p));
    }
    __libc_free(p);
}
void* memalign(std::size_t alignment, std::size_t size)
{
    return Counted(__libc_memalign(alignment, size));
}
void* aligned_alloc(std::size_t alignment, std::size_t size)
{
    return Counted(__libc_memalign(alignment, size));
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size)
{
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) {
        return EINVAL;
    }
    void* p = Counted(__libc_memalign(alignment, size));
    if (!p) {
        return ENOMEM;
    }
    *out = p;
    return 0;
}
}

#endif
