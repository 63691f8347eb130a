#pragma once

#include "media/library_init.h"

#include <cstddef>
#include <memory>
#include <utility>

namespace media {

// A shared pointer to a buffer that also holds a reference on the media library, so the library's
// tables outlive every buffer handle. The reference is taken before the pointer is set and dropped
// after it is released (base order). Otherwise it is the shared pointer it derives from.
template <typename T> class pool_shared_ptr : private impl::LibraryInitTerm, public std::shared_ptr<T>
{
public:
    pool_shared_ptr() = default;
    pool_shared_ptr(std::nullptr_t) {}
    // Takes ownership of a buffer made with new; it is destroyed with delete.
    explicit pool_shared_ptr(T* object) : std::shared_ptr<T>(object) {}
    explicit pool_shared_ptr(std::shared_ptr<T> object) : std::shared_ptr<T>(std::move(object)) {}

    pool_shared_ptr(const pool_shared_ptr&) = default;
    pool_shared_ptr(pool_shared_ptr&& other) noexcept
        : impl::LibraryInitTerm(), std::shared_ptr<T>(std::move(static_cast<std::shared_ptr<T>&>(other)))
    {}
    pool_shared_ptr& operator=(const pool_shared_ptr&) = default;
    pool_shared_ptr& operator=(pool_shared_ptr&& other) noexcept
    {
        static_cast<std::shared_ptr<T>&>(*this) = std::move(static_cast<std::shared_ptr<T>&>(other));
        return *this;
    }
    pool_shared_ptr& operator=(std::nullptr_t)
    {
        this->reset();
        return *this;
    }

    // Exchanges the buffers only: both handles keep their library references, so unlike std::swap's three
    // moves (a temporary with a reference of its own) it costs no reference traffic.
    void swap(pool_shared_ptr& other) noexcept { std::shared_ptr<T>::swap(other); }
    friend void swap(pool_shared_ptr& a, pool_shared_ptr& b) noexcept { a.swap(b); }
};

// The buffer pool object of a buffer class. It keeps and reuses nothing: obtaining makes a new object,
// returning deletes it.
template <typename T> class ObjectPool
{
public:
    virtual ~ObjectPool() = default;

    T* ObtainObjectInstance(unsigned long) { return new T(); }
    void ReturnObjectInstance(T* object) { delete object; }
};

}  // namespace media
