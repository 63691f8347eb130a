// src/net/packet.cpp
#include "net/packet.h"

#include <algorithm>
#include <cstring>

namespace Network {

Packet::Packet(size_t bufSize)
{
    if (bufSize > 0) {
        _data = std::make_unique_for_overwrite<char[]>(bufSize);
        _bufSize = bufSize;
    }
}

void Packet::_Reallocate(size_t size)
{
    auto data = std::make_unique_for_overwrite<char[]>(size);
    if (_dataSize > 0) {
        std::memcpy(data.get(), _data.get(), _dataSize);
    }
    _data = std::move(data);
    _bufSize = size;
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
    std::memset(_data.get() + _dataSize, 0, added);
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
    std::memcpy(_data.get() + _dataSize, source, length);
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
    std::memmove(_data.get(), _data.get() + count, _dataSize - count);
    _dataSize -= count;
}

std::unique_ptr<Packet> AllocateUdpPacket(size_t bufSize)
{
    return std::make_unique<Packet>(bufSize);
}

}  // namespace Network
