/*
 * Manages the memory behind a byte buffer that is either owned or only attached, and offers the
 * logging helper it reports through. Writing methods first secure capacity, mostly through
 * SetMemorySize, and copy bytes only after that has succeeded. Owned blocks come from
 * _AllocateBufferMemory and go back through _FreeBufferMemory, which both account for the guard in
 * front of the data pointer. The attached flag is consulted before memory is freed or replaced, so
 * it has to change together with the pointer. A failure counter shared by all buffers limits how
 * often failed allocations are logged.
 */
#include "media/buffers/aligned_memory_buffer.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/memory/memory_buffer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace media {

// Atomic because buffers on different threads share this one counter.
std::atomic<std::uint64_t> mem_assert_flag{0};

namespace {

// Equal to the alignment, so the address just after the front guard is aligned as well.
constexpr std::size_t kGuard = AlignedMemoryBuffer::kAlignment;

const char kNoData[] = "AlignedMemoryBuffer::PutDataToBuffer(): !pt_data";

void LogAllocationFailure(std::size_t size)
{
    char hex[2 * sizeof(std::size_t) + 1];
    std::size_t v = size;
    int pos = sizeof(hex) - 1;
    hex[pos] = '\0';
    // Fills the digits from the end backwards, which avoids leading zeros: 300 yields C, 2, 1 and
    // reads "12C". The loop runs at least once, so zero prints as "0".
    do {
        hex[--pos] = "0123456789ABCDEF"[v & 0xF];
        v >>= 4;
    } while (v != 0);
    std::string text =
        "AlignedMemoryBuffer::_AllocateBufferMemory - aligned_malloc() has failed to allocate ";
    text += std::to_string(size);
    text += " (0x";
    text += &hex[pos];
    text += ") bytes";
    DoLogging(text.c_str());
}

}  // namespace

void DoLogging(const char* text)
{
    Environment environment;
    if (auto log = environment->DebugLog()) {
        log->LogRecord(std::string_view(text));
    }
}

// The copy owns its memory even if the source is attached, and its capacity follows the source's
// data size, not its capacity. When allocation fails the new buffer is simply empty, so a caller
// can detect this only by comparing data sizes.
AlignedMemoryBuffer::AlignedMemoryBuffer(const AlignedMemoryBuffer& other)
{
    if (other._dataSize == 0) {
        return;
    }
    if (other._data == nullptr) {
        DoLogging(kNoData);
        return;
    }
    std::size_t capacity = 0;
    unsigned char* data = _AllocateBufferMemory(other._dataSize, capacity);
    if (data == nullptr) {
        return;
    }
    std::memcpy(data, other._data, other._dataSize);
    _data = data;
    _memorySize = capacity;
    _dataSize = other._dataSize;
}

AlignedMemoryBuffer& AlignedMemoryBuffer::operator=(const AlignedMemoryBuffer& other)
{
    if (!CopyDataFromAnotherBuffer(other)) {
        throw std::bad_alloc();
    }
    return *this;
}

AlignedMemoryBuffer::~AlignedMemoryBuffer()
{
    if (!_attached) {
        _FreeBufferMemory(_data);
    }
}

bool AlignedMemoryBuffer::CopyDataFromAnotherBuffer(const AlignedMemoryBuffer& other)
{
    if (&other == this) {
        return true;
    }
    // Dropped before anything can fail, so a failed copy leaves no old data visible, while the
    // existing block stays available for reuse.
    _dataSize = 0;
    if (other._dataSize == 0) {
        return true;
    }
    if (other._data == nullptr) {
        DoLogging(kNoData);
        return false;
    }
    if (_memorySize < other._dataSize) {
        // Attached memory may be overwritten when it is large enough, but it cannot be replaced by
        // a larger block.
        if (_attached) {
            return false;
        }
        std::size_t capacity = 0;
        // Allocated before the old block is freed, so a failure keeps the old capacity. The old
        // bytes are not carried over because the copy replaces them.
        unsigned char* data = _AllocateBufferMemory(other._dataSize, capacity);
        if (data == nullptr) {
            return false;
        }
        _FreeBufferMemory(_data);
        _data = data;
        _memorySize = capacity;
    }
    std::memcpy(_data, other._data, other._dataSize);
    _dataSize = other._dataSize;
    return true;
}

bool AlignedMemoryBuffer::MoveDataFromAnotherBuffer(AlignedMemoryBuffer& other)
{
    if (&other == this) {
        return true;
    }
    ReleaseBufferMemory();
    if (other._attached) {
        // Attached memory belongs to someone else and cannot be taken over, so its bytes are
        // copied into an owned block. If that fails, the source keeps its view.
        if (!PutDataToBuffer(0, other._data, other._dataSize)) {
            ReleaseBufferMemory();
            return false;
        }
    } else {
        _data = other._data;
        _memorySize = other._memorySize;
        _dataSize = other._dataSize;
        other._data = nullptr;
    }
    // Frees nothing: the block now belongs to this buffer, or was only attached to the other.
    other._Empty();
    return true;
}

void AlignedMemoryBuffer::SwapBuffersMemory(AlignedMemoryBuffer& other)
{
    std::swap(_data, other._data);
    std::swap(_memorySize, other._memorySize);
    std::swap(_dataSize, other._dataSize);
    // The flag must travel with its pointer; otherwise one buffer would free outside memory and
    // the other would leak its own block.
    std::swap(_attached, other._attached);
}

void AlignedMemoryBuffer::DetachMemoryFromBuffer()
{
    // An owned block is freed here too, not just a view dropped.
    ReleaseBufferMemory();
}

void AlignedMemoryBuffer::ReleaseBufferMemory()
{
    if (!_attached) {
        _FreeBufferMemory(_data);
    }
    _Empty();
}

// Only resets the fields. Callers must already have freed the block or passed it on.
void AlignedMemoryBuffer::_Empty()
{
    _data = nullptr;
    _memorySize = 0;
    _dataSize = 0;
    _attached = false;
}

void AlignedMemoryBuffer::_FreeBufferMemory(unsigned char* data)
{
    if (data != nullptr) {
        // The allocation starts one guard before the data, so data must come from
        // _AllocateBufferMemory and never from attached memory.
        os::aligned_free(data - kGuard);
    }
}

unsigned char* AlignedMemoryBuffer::_AllocateBufferMemory(std::size_t size, std::size_t& capacity)
{
    void* block = nullptr;
    // A size near the top of the range would wrap when rounded up and framed.
    if (size <= std::numeric_limits<std::size_t>::max() - (kAlignment - 1) - 2 * kGuard) {
        // Rounds up to a multiple of 32: a size of 100 gives 131 / 32 = 4 units, or 128 bytes, and
        // a block of 192 with both guards.
        capacity = (size + kAlignment - 1) / kAlignment * kAlignment;
        block = os::aligned_malloc(capacity + 2 * kGuard, kAlignment);
    }
    if (block == nullptr) {
        // fetch_add returns the earlier count, so only the first failure after a success sees 0
        // and is logged.
        if (mem_assert_flag.fetch_add(1) == 0) {
            LogAllocationFailure(size);
        }
        capacity = 0;
        return nullptr;
    }
    mem_assert_flag.store(0);
    auto* bytes = static_cast<unsigned char*>(block);
    std::memset(bytes, 0, kGuard);
    // Only the guards are zeroed; the bytes between them stay uninitialised.
    std::memset(bytes + kGuard + capacity, 0, kGuard);
    return bytes + kGuard;
}

// Expects owned memory; SetMemorySize answers for attached memory before it gets here.
bool AlignedMemoryBuffer::_Reallocate(std::size_t size)
{
    if (size == 0) {
        ReleaseBufferMemory();
        return true;
    }
    std::size_t capacity = 0;
    unsigned char* data = _AllocateBufferMemory(size, capacity);
    if (data == nullptr) {
        return false;
    }
    if (_data != nullptr) {
        // Limited by the rounded capacity, not by size: with 100 bytes of data and a size of 40,
        // the capacity is 64 and 64 bytes are kept.
        const std::size_t keep = std::min(_dataSize, capacity);
        std::memcpy(data, _data, keep);
        _FreeBufferMemory(_data);
        _dataSize = keep;
    } else {
        _dataSize = 0;
    }
    _data = data;
    _memorySize = capacity;
    return true;
}

bool AlignedMemoryBuffer::SetMemorySize(unsigned long size, bool exactFit)
{
    if (_attached) {
        return _memorySize >= size;
    }
    if (!exactFit && _memorySize >= size) {
        return true;
    }
    // The exact fit of an already fitting block would copy the data for nothing.
    if (exactFit && _data != nullptr && size != 0 && size <= _memorySize && _memorySize - size < kAlignment) {
        // With a capacity of 128, a size of 100 keeps the block (28 spare bytes), while 96 would
        // leave 32 spare and is reallocated.
        return true;
    }
    return _Reallocate(size);
}

bool AlignedMemoryBuffer::SetDataSize(unsigned long size)
{
    // A smaller size skips this and keeps the block, so the data can grow again without an
    // allocation.
    if (_memorySize < size && !SetMemorySize(size, false)) {
        return false;
    }
    _dataSize = size;
    return true;
}

unsigned long AlignedMemoryBuffer::GetDataFromBuffer(unsigned long offset, void* destination,
                                                     unsigned long count) const
{
    if (offset >= _dataSize || destination == nullptr) {
        return 0;
    }
    // With 100 bytes of data, offset 90 and count 20 copy 10 bytes. The offset check above keeps
    // the subtraction from wrapping.
    const std::size_t n = std::min<std::size_t>(count, _dataSize - offset);
    std::memcpy(destination, _data + offset, n);
    return n;
}

bool AlignedMemoryBuffer::PutDataToBuffer(unsigned long offset, const void* data, unsigned long count)
{
    if (count > std::numeric_limits<std::size_t>::max() - offset) {
        return false;
    }
    // Runs before the count and the pointer are checked, so a call with count 0 just sets the data
    // size to offset. With 100 bytes held, offset 40 and count 10 leave 50 bytes; if a later step
    // fails, 40 remain.
    if (!SetDataSize(offset)) {
        return false;
    }
    if (count == 0) {
        return true;
    }
    if (data == nullptr) {
        DoLogging(kNoData);
        return false;
    }
    if (!SetDataSize(offset + count)) {
        return false;
    }
    std::memmove(_data + offset, data, count);
    return true;
}

bool AlignedMemoryBuffer::PushBack(const void* data, unsigned long count)
{
    if (count == 0) {
        return true;
    }
    if (data == nullptr) {
        DoLogging("AlignedMemoryBuffer::PushBack() - !buf");
        return false;
    }
    // The overflow test has to come first, so that a wrapped sum never reaches SetMemorySize.
    // Capacity grows only to the next multiple of 32, so reserving it beforehand saves repeated
    // reallocation when many small pieces are pushed.
    if (count > std::numeric_limits<std::size_t>::max() - _dataSize ||
        !SetMemorySize(_dataSize + count, false)) {
        DoLogging("AlignedMemoryBuffer::PushBack() - SetMemorySize has failed");
        return false;
    }
    std::memcpy(_data + _dataSize, data, count);
    _dataSize += count;
    return true;
}

bool AlignedMemoryBuffer::PushFront(const void* data, unsigned long count)
{
    if (count == 0) {
        return true;
    }
    if (data == nullptr) {
        DoLogging("AlignedMemoryBuffer::PushFront() !buf");
        return false;
    }
    if (count > std::numeric_limits<std::size_t>::max() - _dataSize ||
        !SetMemorySize(_dataSize + count, false)) {
        DoLogging("AlignedMemoryBuffer::PushFront() - SetMemorySize has failed");
        return false;
    }
    // The old data must move before the front is written, and the two ranges may overlap: with 100
    // bytes held and count 10, bytes 0 to 99 go to 10 to 109.
    std::memmove(_data + count, _data, _dataSize);
    std::memcpy(_data, data, count);
    _dataSize += count;
    return true;
}

bool AlignedMemoryBuffer::PopFront(unsigned long count)
{
    if (count == 0) {
        return true;
    }
    // Asking for more than is held empties the buffer and returns false; asking for exactly
    // everything empties it and returns true.
    const bool ok = count <= _dataSize;
    if (count < _dataSize) {
        // Each call shifts all remaining bytes to the start, so its cost grows with what is left,
        // not with count.
        std::memmove(_data, _data + count, _dataSize - count);
        _dataSize -= count;
    } else {
        _dataSize = 0;
    }
    return ok;
}

bool AlignedMemoryBuffer::PopBack(unsigned long count)
{
    if (count == 0) {
        return true;
    }
    if (count > _dataSize) {
        DoLogging("AlignedMemoryBuffer::PopBack byte_size > _DataSize");
        _dataSize = 0;
        return false;
    }
    // Only the size changes; the bytes and the capacity stay in place.
    _dataSize -= count;
    return true;
}

}  // namespace media
