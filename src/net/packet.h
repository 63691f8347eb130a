// src/net/packet.h
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Network {

// A growable byte buffer carrying one datagram, one chunk of a stream or one frame. Handed on by
// unique ownership where one consumer takes it and shared (read-only) on send queues and broadcasts.
class Packet
{
public:
    // Exactly that capacity; nothing is allocated for 0.
    explicit Packet(size_t bufSize);
    virtual ~Packet() = default;
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;

    char* GetDataPtr() { return _data; }
    const char* GetDataPtr() const { return _data; }
    size_t GetDataSize() const { return _dataSize; }
    size_t GetBufSize() const { return _bufSize; }

    // Shrinking keeps the buffer; growing appends zero bytes.
    void SetDataSize(size_t size);
    // The first size bytes of the buffer (at most its size) hold what the caller wrote through
    // GetDataPtr(), as a receive call does: nothing is cleared.
    void SetWrittenSize(size_t size) { _dataSize = size < _bufSize ? size : _bufSize; }
    // Grows the buffer to exactly that size, keeping the data; never shrinks.
    void SetBufSize(size_t size);
    void Append(const char* source, size_t length);
    // Drops leading bytes; a count at or above the data size empties the packet.
    void PopFront(size_t count);

protected:
    // Over storage of capacity bytes that the subclass owns; bufSize (at most capacity) is the size asked
    // for. The packet grows within the storage, and onto the heap beyond it.
    Packet(char* storage, size_t capacity, size_t bufSize) noexcept;

private:
    void _Reallocate(size_t size);
    // Room for added more bytes: at least twice the old data size.
    void _GrowFor(size_t added);

    char* _data = nullptr;
    // The heap storage _data points into, when it is not the subclass's.
    std::unique_ptr<char[]> _heap;
    size_t _dataSize = 0;
    size_t _bufSize = 0;
    // Bytes _data can hold without a new allocation.
    size_t _capacity = 0;
};

// A packet of bufSize bytes. Up to kPooledPacketMaxBytes the object and its storage come from a pool of
// recycled blocks that a destroyed packet returns to, from whichever thread: after warm-up, making and
// dropping datagrams allocates nothing.
std::unique_ptr<Packet> AllocateUdpPacket(size_t bufSize);

inline constexpr size_t kPooledPacketMaxBytes = 65536;

// Shared ownership of a packet, for a datagram handed to several sockets: the shared count's block comes
// from the pool too, so sharing allocates nothing after warm-up either.
std::shared_ptr<Packet> SharePacket(std::unique_ptr<Packet> packet);

// The pool's counts, for tests and benchmarks: blocks made so far, and blocks idle in the shared lists
// and the calling thread's own.
struct PacketPoolStats
{
    uint64_t blocksMade = 0;
    uint64_t blocksIdle = 0;
};
PacketPoolStats GetPacketPoolStats();

}  // namespace Network
