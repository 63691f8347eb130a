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
// In AddressSanitizer builds the body of an idle block is poisoned, so touching a packet after its
// block went back to the pool is reported although the memory was never freed.
#define QUILLON_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define QUILLON_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define QUILLON_POISON(address, size) ((void)(address), (void)(size))
#define QUILLON_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace Network {

// The storage is left uninitialised; only bytes below the data size hold meaningful content, and
// that starts at 0.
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

// Changes the buffer size and keeps only the first _dataSize bytes. Bytes written through
// GetDataPtr() but not yet counted by SetWrittenSize() are lost when the storage moves.
void Packet::_Reallocate(size_t size)
{
    // Pooled storage is often larger than the size asked for: a 100-byte packet sits in a 512-byte
    // class and can grow to 512 here without allocating.
    if (size <= _capacity) {
        _bufSize = size;
        return;
    }
    auto data = std::make_unique_for_overwrite<char[]>(size);
    if (_dataSize > 0) {
        std::memcpy(data.get(), _data, _dataSize);
    }
    // The old heap storage is freed here, so the copy has to come first. A pooled packet's
    // built-in storage just goes unused until its block is returned.
    _heap = std::move(data);
    _data = _heap.get();
    _bufSize = size;
    _capacity = size;
}

void Packet::_GrowFor(size_t added)
{
    if (_dataSize + added > _bufSize) {
        // Adding 20 bytes to a full 100-byte packet gives a buffer of 200, adding 300 gives 400.
        // Doubling keeps the copying cost of many small appends low.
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

// The source must not point into this packet's own buffer, because growing may free that buffer
// before the copy reads it.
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
    // Taking this branch first also keeps the subtraction below from wrapping around.
    if (count >= _dataSize) {
        _dataSize = 0;
        return;
    }
    // The remaining bytes slide to the start, so the ranges can overlap and memcpy would not do.
    // The cost grows with what remains, not with what is dropped.
    std::memmove(_data, _data + count, _dataSize - count);
    _dataSize -= count;
}

namespace {

// Blocks of one size class hold a header, the packet object and its storage. A thread keeps a few idle
// blocks of each class for itself and trades batches with a shared list, so that a packet made on one
// thread and dropped on another costs a lock only once per batch.
constexpr size_t kClassBytes[] = {64, 512, 2048, 8192, kPooledPacketMaxBytes};
constexpr size_t kClassCount = std::size(kClassBytes);
constexpr size_t kThreadBlocks = 64;
constexpr size_t kBatch = kThreadBlocks / 2;
// Idle blocks the shared list keeps per class (at most about 4 MiB each); more are freed.
constexpr size_t kSharedBlocks[kClassCount] = {16384, 8192, 2048, 512, 64};

// The alignment lets the body that follows the header hold any ordinary object. The header stays
// valid while the block is in use, since sizeClass is what tells GiveBlock where the block
// belongs.
struct alignas(std::max_align_t) BlockHeader
{
    BlockHeader* next = nullptr;
    unsigned sizeClass = 0;
};

// Gives the smallest class that fits: 512 bytes is class 1, 513 is class 2. The loop has no end
// check, so bytes must not exceed kPooledPacketMaxBytes.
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
    // The chain is kept whole or freed whole. With 40 idle blocks in the largest class, whose
    // limit is 64, a batch of 32 would make 72, so all 32 are freed.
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
    // Runs after the lock is released, so other threads don't wait on the heap. It relies on the
    // chain ending in null.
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
    // Passes the ending thread's idle blocks on to the shared list; without this they would be
    // lost with the thread.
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

constexpr size_t kHeaderBytes = RoundUp(sizeof(BlockHeader));
constexpr size_t kPacketObjectBytes = RoundUp(sizeof(Packet));

// What a block holds behind its header: a packet object and its storage, or one raw allocation.
constexpr size_t BodyBytes(unsigned sizeClass)
{
    return kPacketObjectBytes + kClassBytes[sizeClass];
}

// Looks in the thread's own list first, then refills it with up to kBatch blocks under one lock,
// and asks the heap only when both are empty.
BlockHeader* TakeBlock(unsigned sizeClass)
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
    BlockHeader* block = cache.head[sizeClass];
    if (block) {
        cache.head[sizeClass] = block->next;
        --cache.count[sizeClass];
        block->next = nullptr;
    } else {
        void* memory = ::operator new(kHeaderBytes + BodyBytes(sizeClass));
        // Relaxed order is enough because the count is only a statistic and guards no other data.
        SharedPool().made.fetch_add(1, std::memory_order_relaxed);
        block = ::new (memory) BlockHeader;
        block->sizeClass = sizeClass;
    }
    // Needed for recycled blocks, whose bodies GiveBlock poisoned; the header was never poisoned
    // because the lists link through it.
    QUILLON_UNPOISON(reinterpret_cast<char*>(block) + kHeaderBytes, BodyBytes(sizeClass));
    return block;
}

void GiveBlock(BlockHeader* block)
{
    ThreadCache& cache = t_cache;
    const unsigned sizeClass = block->sizeClass;
    QUILLON_POISON(reinterpret_cast<char*>(block) + kHeaderBytes, BodyBytes(sizeClass));
    block->next = cache.head[sizeClass];
    cache.head[sizeClass] = block;
    // The 65th idle block triggers the hand-over: 32 go and 33 stay, so a thread that alternates
    // between taking and giving does not reach for the lock each time.
    if (++cache.count[sizeClass] <= kThreadBlocks) {
        return;
    }
    // Half of the thread's blocks go to the shared list in one step.
    BlockHeader* head = cache.head[sizeClass];
    // Walks 31 links from the newest block, so head to tail spans exactly kBatch blocks.
    BlockHeader* tail = head;
    for (size_t i = 1; i < kBatch; ++i) {
        tail = tail->next;
    }
    cache.head[sizeClass] = tail->next;
    cache.count[sizeClass] -= kBatch;
    tail->next = nullptr;
    GiveShared(sizeClass, head, tail, kBatch);
}

BlockHeader* HeaderOf(void* body)
{
    return reinterpret_cast<BlockHeader*>(static_cast<char*>(body) - kHeaderBytes);
}

// Lives inside a pool block laid out as header, packet object, storage. Its class-level operator
// delete lets an ordinary std::unique_ptr<Packet> return the block, since the virtual destructor
// selects it.
class PooledPacket final : public Packet
{
public:
    static std::unique_ptr<Packet> Make(size_t bufSize)
    {
        const auto sizeClass = static_cast<unsigned>(ClassOf(bufSize));
        auto* body = reinterpret_cast<char*>(TakeBlock(sizeClass)) + kHeaderBytes;
        auto* packet = ::new (body) PooledPacket(body + kPacketObjectBytes, kClassBytes[sizeClass], bufSize);
        return std::unique_ptr<Packet>(packet);
    }

    // The deleting destructor of every pooled packet ends here: the block goes back to the pool.
    static void operator delete(void* object) noexcept { GiveBlock(HeaderOf(object)); }

private:
    PooledPacket(char* storage, size_t capacity, size_t bufSize) noexcept : Packet(storage, capacity, bufSize)
    {}
};
// The storage begins kPacketObjectBytes into the body, a distance computed from Packet. A field
// added to this subclass could otherwise overlap the storage.
static_assert(sizeof(PooledPacket) <= kPacketObjectBytes);

// Hands the shared count's block of a shared packet out of the pool.
template <typename T> struct PoolAllocator
{
    using value_type = T;

    PoolAllocator() = default;
    // std::shared_ptr rebinds the allocator to its own internal count type, which needs this
    // conversion.
    template <typename U> PoolAllocator(const PoolAllocator<U>&) noexcept {}

    T* allocate(size_t n)
    {
        const size_t bytes = n * sizeof(T);
        // Also guarantees that the class search below stops inside the table.
        if (bytes > BodyBytes(kClassCount - 1)) {
            throw std::bad_alloc();
        }
        size_t sizeClass = 0;
        while (BodyBytes(static_cast<unsigned>(sizeClass)) < bytes) {
            ++sizeClass;
        }
        return reinterpret_cast<T*>(reinterpret_cast<char*>(TakeBlock(static_cast<unsigned>(sizeClass))) +
                                    kHeaderBytes);
    }
    // The element count can be ignored, as the block's header records its class.
    void deallocate(T* p, size_t) noexcept { GiveBlock(HeaderOf(p)); }

    // The allocator holds no state, so memory taken through one instance can be returned through
    // another.
    template <typename U> bool operator==(const PoolAllocator<U>&) const noexcept { return true; }
    template <typename U> bool operator!=(const PoolAllocator<U>&) const noexcept { return false; }
};

}  // namespace

std::unique_ptr<Packet> AllocateUdpPacket(size_t bufSize)
{
    // Empty and oversized packets are plain heap objects. Callers need not tell them apart,
    // because destruction picks the matching operator delete.
    if (bufSize == 0 || bufSize > kPooledPacketMaxBytes) {
        return std::make_unique<Packet>(bufSize);
    }
    return PooledPacket::Make(bufSize);
}

std::shared_ptr<Packet> SharePacket(std::unique_ptr<Packet> packet)
{
    if (!packet) {
        return nullptr;
    }
    // Should the count block fail, the constructor deletes the packet: nothing leaks.
    return std::shared_ptr<Packet>(packet.release(), std::default_delete<Packet>(), PoolAllocator<Packet>());
}

// The lists are locked one after another, so the idle total is not a snapshot while other threads
// work. Blocks idle in other threads' caches are not counted, and blocksMade does not drop when
// blocks are freed.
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
