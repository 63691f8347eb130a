// A fuzz input as a packet of exactly its size, so that a read past the data is a read past the allocation.
#pragma once

#include "net/packet.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

inline std::unique_ptr<Network::Packet> CopyToPacket(const uint8_t* data, size_t size)
{
    auto packet = std::make_unique<Network::Packet>(size);
    packet->SetDataSize(size);
    if (size != 0) {
        std::memcpy(packet->GetDataPtr(), data, size);
    }
    return packet;
}
