/*
 * Manages one block of bytes whose data size never exceeds its capacity, a rule the free-space
 * arithmetic relies on. Requests that fit reuse the present block, even a borrowed one; larger
 * ones go through Regrow, which switches to owned memory and makes earlier pointers stale.
 */
#include "common/memory/memory_buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

MemoryBuffer::~MemoryBuffer()
{
    ReleaseOwned();
}

// Leaves _capacity and _dataSize as they were, so callers must set them afterwards.
void MemoryBuffer::ReleaseOwned()
{
    if (_owned && _data) {
        std::free(_data);
    }
    _data = nullptr;
    _owned = false;
}

void MemoryBuffer::Regrow(size_t newCapacity)
{
    // malloc(0) may return null, which would look like a failure, so at least one byte is
    // requested.
    auto* fresh = static_cast<uint8_t*>(std::malloc(newCapacity == 0 ? 1 : newCapacity));
    if (!fresh) {
        throw std::bad_alloc();
    }
    size_t keep = _dataSize < newCapacity ? _dataSize : newCapacity;
    if (keep && _data) {
        std::memcpy(fresh, _data, keep);
    }
    ReleaseOwned();
    _data = fresh;
    _owned = true;
    _capacity = newCapacity;
    _dataSize = keep;
}

uint8_t* MemoryBuffer::Allocate(size_t size)
{
    // With no data left to keep, Regrow copies nothing.
    _dataSize = 0;
    if (_capacity >= size && (_data || size == 0)) {
        return _data;
    }
    Regrow(size);
    return _data;
}

uint8_t* MemoryBuffer::EnsureFreeSpace(size_t n)
{
    // Subtracting avoids overflow in the test. Capacity 100 with 90 used and n 20 leaves 10 free,
    // so the block regrows to 110.
    if (_capacity - _dataSize < n) {
        if (n > SIZE_MAX - _dataSize) {
            throw std::bad_alloc();
        }
        Regrow(_dataSize + n);
    }
    if (!_data) {
        return nullptr;
    }
    return _data + _dataSize;
}

size_t MemoryBuffer::SetDataSize(size_t size)
{
    if (size > _capacity) {
        Regrow(size);
    }
    _dataSize = size;
    return size;
}

void MemoryBuffer::CopyFrom(const MemoryBuffer& other)
{
    // A self-copy would otherwise lose its size on the next step.
    if (&other == this) {
        return;
    }
    _dataSize = 0;
    if (other._dataSize == 0) {
        return;
    }
    if (_capacity < other._dataSize) {
        Regrow(other._dataSize);
    }
    std::memcpy(_data, other._data, other._dataSize);
    _dataSize = other._dataSize;
}

void MemoryBuffer::Free()
{
    ReleaseOwned();
    _capacity = 0;
    _dataSize = 0;
}

void MemoryBuffer::Attach(uint8_t* data, size_t capacity, size_t dataSize, bool owned)
{
    if (data == _data) {
        // Re-attaching our own memory must not free it first.
        _owned = owned;
    } else {
        ReleaseOwned();
        _data = data;
        _owned = owned;
    }
    _capacity = data ? capacity : 0;
    _dataSize = data ? (dataSize < capacity ? dataSize : capacity) : 0;
}

namespace os {

void* aligned_malloc(size_t size, size_t alignment)
{
    // Checked here rather than left to the allocator, which may abort on a bad alignment.
    const bool powerOfTwo = alignment != 0 && (alignment & (alignment - 1)) == 0;
    // For 24, 24 & 23 is 16, so it is refused; 16 & 15 is 0.
    if (size == 0 || !powerOfTwo || alignment % sizeof(void*) != 0) {
        return nullptr;
    }
    void* p = nullptr;
    if (posix_memalign(&p, alignment, size) != 0) {
        return nullptr;
    }
    return p;
}

void aligned_free(void* p)
{
    std::free(p);
}

}  // namespace os
