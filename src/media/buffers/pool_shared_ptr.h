#pragma once

#include "media/library_init.h"

#include <cstddef>
#include <memory>
#include <utility>

namespace media {

// A shared pointer to a buffer. The buffer classes hold a media library reference of their own, taken
// before the buffer is built and dropped after it is destroyed, so the library's tables outlive every buffer
// and every handle that holds one; the handle itself takes none, which keeps copies and moves of handles
// (several per frame on the playback road) down to the shared pointer's own count. Otherwise it is the
// shared pointer it derives from.
template <typename T> class pool_shared_ptr : public std::shared_ptr<T>
{
public:
    pool_shared_ptr() = default;
    pool_shared_ptr(std::nullptr_t) {}
    // Takes ownership of a buffer made with new; it is destroyed with delete.
    explicit pool_shared_ptr(T* object) : std::shared_ptr<T>(object) {}
    explicit pool_shared_ptr(std::shared_ptr<T> object) : std::shared_ptr<T>(std::move(object)) {}

    pool_shared_ptr& operator=(std::nullptr_t)
    {
        this->reset();
        return *this;
    }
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
