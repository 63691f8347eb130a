#pragma once

#include <cstddef>
#include <cstdint>

// Growable byte buffer that either owns its memory (C heap) or borrows memory attached from outside.
// Growth is always to the exact size asked; a heap failure throws std::bad_alloc and leaves the buffer as
// it was.
class MemoryBuffer
{
public:
    MemoryBuffer() = default;
    virtual ~MemoryBuffer();

    MemoryBuffer(const MemoryBuffer&) = delete;
    MemoryBuffer& operator=(const MemoryBuffer&) = delete;

    // Data size becomes 0; the old content is lost when new memory is taken.
    uint8_t* Allocate(size_t size);
    // Pointer to the first free byte after the data, or null when the buffer has no memory.
    uint8_t* EnsureFreeSpace(size_t n);
    size_t SetDataSize(size_t size);
    void CopyFrom(const MemoryBuffer& other);
    void Free();
    // With owned true the memory must come from malloc: the buffer frees it later.
    void Attach(uint8_t* data, size_t capacity, size_t dataSize, bool owned);

    uint8_t* GetData() const { return _data; }
    size_t GetCapacity() const { return _capacity; }
    size_t GetDataSize() const { return _dataSize; }
    bool IsOwned() const { return _owned; }

private:
    // Moves the data into exactly newCapacity fresh bytes owned by the buffer.
    void Regrow(size_t newCapacity);
    void ReleaseOwned();

    uint8_t* _data = nullptr;
    uint64_t _capacity = 0;
    uint64_t _dataSize = 0;
    bool _owned = false;
};

namespace os {

// size bytes aligned to alignment (a power of two and a multiple of the pointer size); null when size is
// 0, the alignment is unusable or the heap is exhausted.
void* aligned_malloc(size_t size, size_t alignment);
void aligned_free(void* p);

}  // namespace os
