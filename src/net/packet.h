// src/net/packet.h
#pragma once

#include <cstddef>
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

    char* GetDataPtr() { return _data.get(); }
    const char* GetDataPtr() const { return _data.get(); }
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

private:
    void _Reallocate(size_t size);
    // Room for added more bytes: at least twice the old data size.
    void _GrowFor(size_t added);

    std::unique_ptr<char[]> _data;
    size_t _dataSize = 0;
    size_t _bufSize = 0;
};

std::unique_ptr<Packet> AllocateUdpPacket(size_t bufSize);

}  // namespace Network
