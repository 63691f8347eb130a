#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace media {

// The byte store under audio buffers and codec byte queues: a growable block whose start is aligned to
// 32 bytes and framed by 32 zero bytes on each side, with the bytes in use (data size) kept apart from
// the capacity. It may instead wrap memory attached from outside, which it never frees, grows or moves.
// Failures are reported by results; only the copy assignment throws.
class AlignedMemoryBuffer
{
public:
    static constexpr std::size_t kAlignment = 32;

    AlignedMemoryBuffer() = default;
    AlignedMemoryBuffer(const AlignedMemoryBuffer& other);
    // Throws std::bad_alloc when the copy cannot be made; the data size is then 0.
    AlignedMemoryBuffer& operator=(const AlignedMemoryBuffer& other);
    virtual ~AlignedMemoryBuffer();

    bool CopyDataFromAnotherBuffer(const AlignedMemoryBuffer& other);
    // Takes the source's memory (or copies attached memory); the source ends empty.
    bool MoveDataFromAnotherBuffer(AlignedMemoryBuffer& other);
    void SwapBuffersMemory(AlignedMemoryBuffer& other);

    // Wraps caller memory without owning it. A data size above the memory size, or a null memory with a
    // non-zero size, is refused: the buffer is left empty and the result is false.
    bool AttachMemoryToBuffer(void* memory, unsigned long memorySize, unsigned long dataSize);
    void DetachMemoryFromBuffer();
    void ReleaseBufferMemory();

    unsigned char* GetMemoryPtr() const { return _data; }
    std::size_t GetDataSize() const { return _dataSize; }
    std::size_t GetMemorySize() const { return _memorySize; }
    bool IsMemoryAttached() const { return _attached; }

    // exactFit false only grows; true fits owned memory to size (shrinking too) and, for attached
    // memory, tells whether its capacity suffices.
    bool SetMemorySize(unsigned long size, bool exactFit);
    // Bytes beyond the old data size are not initialised.
    bool SetDataSize(unsigned long size);

    unsigned long GetDataFromBuffer(unsigned long offset, void* destination, unsigned long count) const;
    // Cuts or extends the data to offset, then writes count bytes there.
    bool PutDataToBuffer(unsigned long offset, const void* data, unsigned long count);
    bool PushBack(const void* data, unsigned long count);
    bool PushFront(const void* data, unsigned long count);
    bool PopFront(unsigned long count);
    bool PopBack(unsigned long count);

protected:
    void _FreeBufferMemory(unsigned char* data);

private:
    // Owned memory for at least size bytes; capacity receives the rounded size. Null on failure.
    static unsigned char* _AllocateBufferMemory(std::size_t size, std::size_t& capacity);
    // Moves the data into fresh owned memory of size bytes (0 frees); the old memory stays on failure.
    bool _Reallocate(std::size_t size);
    void _Empty();

    unsigned char* _data = nullptr;
    std::size_t _memorySize = 0;
    std::size_t _dataSize = 0;
    bool _attached = false;
};

// Inline: views of other memory are attached once per frame on delivery paths.
[[gnu::always_inline]] inline bool
AlignedMemoryBuffer::AttachMemoryToBuffer(void* memory, unsigned long memorySize, unsigned long dataSize)
{
    if (!_attached) {
        ReleaseBufferMemory();
    }
    // Sizes the caller cannot back would let later writes run outside its memory.
    if (dataSize > memorySize || (memory == nullptr && memorySize != 0)) {
        _data = nullptr;
        _memorySize = 0;
        _dataSize = 0;
        _attached = false;
        return false;
    }
    _data = static_cast<unsigned char*>(memory);
    _memorySize = memorySize;
    _dataSize = dataSize;
    _attached = true;
    return true;
}

// Allocation failures since the last successful allocation; only the first of a run is logged.
extern std::atomic<std::uint64_t> mem_assert_flag;

// Writes one plain record to the process log, when there is one.
void DoLogging(const char* text);

}  // namespace media
