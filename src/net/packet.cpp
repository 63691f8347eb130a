// src/net/packet.cpp
#include "net/packet.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <numeric>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QUILLON_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define QUILLON_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define QUILLON_POISON(address, size) ((void)(address), (void)(size))
#define QUILLON_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace Network {

Packet::Packet(size_t bufSize)
{
    if (bufSize > 0) {
        _heap = std::make_unique_for_overwrite<char[]>(bufSize);
        _data = _heap.get();
        _bufSize = bufSize;
        _capacity = bufSize;
    }
}

Packet::Packet(char* storage, size_t capacity, size_t bufSize) noexcept
    : _data(storage), _bufSize(std::min(bufSize, capacity)), _capacity(capacity)
{}

void Packet::_Reallocate(size_t size)
{
    if (size <= _capacity) {
        _bufSize = size;
        return;
    }
    auto data = std::make_unique_for_overwrite<char[]>(size);
    if (_dataSize > 0) {
        std::memcpy(data.get(), _data, _dataSize);
    }
    _heap = std::move(data);
    _data = _heap.get();
    _bufSize = size;
    _capacity = size;
}

void Packet::_GrowFor(size_t added)
{
    if (_dataSize + added > _bufSize) {
        _Reallocate(_dataSize + std::max(_dataSize, added));
    }
}

void Packet::SetDataSize(size_t size)
{
    if (size <= _dataSize) {
        _dataSize = size;
        return;
    }
    const size_t added = size - _dataSize;
    _GrowFor(added);
    std::memset(_data + _dataSize, 0, added);
    _dataSize = size;
}

void Packet::SetBufSize(size_t size)
{
    if (size > _bufSize) {
        _Reallocate(size);
    }
}

void Packet::Append(const char* source, size_t length)
{
    if (!source || length == 0) {
        return;
    }
    _GrowFor(length);
    std::memcpy(_data + _dataSize, source, length);
    _dataSize += length;
}

void Packet::PopFront(size_t count)
{
    if (count == 0) {
        return;
    }
    if (count >= _dataSize) {
        _dataSize = 0;
        return;
    }
    std::memmove(_data, _data + count, _dataSize - count);
    _dataSize -= count;
}

namespace {

// Blocks of one size class hold a header, the packet object and its storage. A thread keeps a few idle
// blocks of each class for itself and trades batches with a shared list, so that a packet made on one
// thread and dropped on another costs a lock only once per batch.
constexpr size_t kClassBytes[] = {512, 2048, 8192, kPooledPacketMaxBytes};
constexpr size_t kClassCount = std::size(kClassBytes);
constexpr size_t kThreadBlocks = 64;
constexpr size_t kBatch = kThreadBlocks / 2;
// Idle blocks the shared list keeps per class (about 4 MiB each); more are freed.
constexpr size_t kSharedBlocks[kClassCount] = {8192, 2048, 512, 64};

struct alignas(std::max_align_t) BlockHeader
{
    BlockHeader* next = nullptr;
    unsigned sizeClass = 0;
};

size_t ClassOf(size_t bytes)
{
    size_t c = 0;
    while (kClassBytes[c] < bytes) {
        ++c;
    }
    return c;
}

constexpr size_t RoundUp(size_t n)
{
    return (n + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);
}

struct SharedList
{
    std::mutex mutex;
    BlockHeader* head = nullptr;
    size_t count = 0;
};

struct Pool
{
    SharedList lists[kClassCount];
    std::atomic<uint64_t> made{0};
};

// Never destroyed: threads may drop packets while the program's statics go.
Pool& SharedPool()
{
    static Pool* pool = new Pool;
    return *pool;
}

void FreeBlock(BlockHeader* block)
{
    ::operator delete(static_cast<void*>(block));
}

// Hands a chain of count blocks to the shared list, freeing what it cannot keep.
void GiveShared(unsigned sizeClass, BlockHeader* head, BlockHeader* tail, size_t count)
{
    SharedList& list = SharedPool().lists[sizeClass];
    {
        std::lock_guard lock(list.mutex);
        if (list.count + count <= kSharedBlocks[sizeClass]) {
            tail->next = list.head;
            list.head = head;
            list.count += count;
            return;
        }
    }
    while (head) {
        BlockHeader* next = head->next;
        FreeBlock(head);
        head = next;
    }
}

struct ThreadCache
{
    BlockHeader* head[kClassCount] = {};
    size_t count[kClassCount] = {};

    ThreadCache() = default;
    ThreadCache(const ThreadCache&) = delete;
    ThreadCache& operator=(const ThreadCache&) = delete;
    ~ThreadCache()
    {
        for (unsigned c = 0; c < kClassCount; ++c) {
            if (head[c]) {
                BlockHeader* tail = head[c];
                while (tail->next) {
                    tail = tail->next;
                }
                GiveShared(c, head[c], tail, count[c]);
                head[c] = nullptr;
                count[c] = 0;
            }
        }
    }
};

thread_local ThreadCache t_cache;

class PooledPacket final : public Packet
{
public:
    static constexpr size_t kObjectOffset = RoundUp(sizeof(BlockHeader));
    static constexpr size_t StorageOffset() { return kObjectOffset + RoundUp(sizeof(PooledPacket)); }

    static std::unique_ptr<Packet> Make(size_t bufSize)
    {
        const unsigned sizeClass = static_cast<unsigned>(ClassOf(bufSize));
        BlockHeader* block = Take(sizeClass);
        auto* bytes = reinterpret_cast<char*>(block);
        QUILLON_UNPOISON(bytes + kObjectOffset, StorageOffset() - kObjectOffset + kClassBytes[sizeClass]);
        auto* packet = ::new (bytes + kObjectOffset)
            PooledPacket(bytes + StorageOffset(), kClassBytes[sizeClass], bufSize);
        return std::unique_ptr<Packet>(packet);
    }

    // The deleting destructor of every pooled packet ends here: the block goes back to the pool.
    static void operator delete(void* object) noexcept
    {
        auto* block = reinterpret_cast<BlockHeader*>(static_cast<char*>(object) - kObjectOffset);
        const unsigned sizeClass = block->sizeClass;
        QUILLON_POISON(static_cast<char*>(object), StorageOffset() - kObjectOffset + kClassBytes[sizeClass]);
        Give(block);
    }

private:
    PooledPacket(char* storage, size_t capacity, size_t bufSize) noexcept : Packet(storage, capacity, bufSize)
    {}

    static BlockHeader* Take(unsigned sizeClass)
    {
        ThreadCache& cache = t_cache;
        if (!cache.head[sizeClass]) {
            SharedList& list = SharedPool().lists[sizeClass];
            std::lock_guard lock(list.mutex);
            for (size_t i = 0; i < kBatch && list.head; ++i) {
                BlockHeader* block = list.head;
                list.head = block->next;
                --list.count;
                block->next = cache.head[sizeClass];
                cache.head[sizeClass] = block;
                ++cache.count[sizeClass];
            }
        }
        if (BlockHeader* block = cache.head[sizeClass]) {
            cache.head[sizeClass] = block->next;
            --cache.count[sizeClass];
            block->next = nullptr;
            return block;
        }
        void* memory = ::operator new(StorageOffset() + kClassBytes[sizeClass]);
        SharedPool().made.fetch_add(1, std::memory_order_relaxed);
        auto* block = ::new (memory) BlockHeader;
        block->sizeClass = sizeClass;
        return block;
    }

    static void Give(BlockHeader* block)
    {
        ThreadCache& cache = t_cache;
        const unsigned sizeClass = block->sizeClass;
        block->next = cache.head[sizeClass];
        cache.head[sizeClass] = block;
        if (++cache.count[sizeClass] <= kThreadBlocks) {
            return;
        }
        // Half of the thread's blocks go to the shared list in one step.
        BlockHeader* head = cache.head[sizeClass];
        BlockHeader* tail = head;
        for (size_t i = 1; i < kBatch; ++i) {
            tail = tail->next;
        }
        cache.head[sizeClass] = tail->next;
        cache.count[sizeClass] -= kBatch;
        tail->next = nullptr;
        GiveShared(sizeClass, head, tail, kBatch);
    }
};

}  // namespace

std::unique_ptr<Packet> AllocateUdpPacket(size_t bufSize)
{
    if (bufSize == 0 || bufSize > kPooledPacketMaxBytes) {
        return std::make_unique<Packet>(bufSize);
    }
    return PooledPacket::Make(bufSize);
}

PacketPoolStats GetPacketPoolStats()
{
    PacketPoolStats stats;
    Pool& pool = SharedPool();
    stats.blocksMade = pool.made.load(std::memory_order_relaxed);
    for (SharedList& list : pool.lists) {
        std::lock_guard lock(list.mutex);
        stats.blocksIdle += list.count;
    }
    stats.blocksIdle += std::accumulate(std::begin(t_cache.count), std::end(t_cache.count), uint64_t{0});
    return stats;
}

}  // namespace Network
