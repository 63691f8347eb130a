// Helpers of the receive-path tests: RTP datagrams built field by field, and their fields read back.
#pragma once

#include "net/packet.h"
#include "rtp/packets/rtp_header.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace rtp_test {

using Bytes = std::vector<uint8_t>;

// Version 2, the given fields, then the payload bytes.
inline std::unique_ptr<Network::Packet> MakeRtp(uint16_t seq, uint32_t timestamp = 0,
                                                const Bytes& payload = {}, uint8_t payloadType = 96)
{
    auto packet = Network::AllocateUdpPacket(Network::RtpHeader::Size + payload.size());
    packet->SetDataSize(Network::RtpHeader::Size + payload.size());
    Network::RtpHeader* header = Network::GetRtpHeader(*packet);
    header->Clear(2);
    header->SetPayloadType(payloadType);
    header->SetSeqNum(seq);
    header->SetTimestamp(timestamp);
    if (!payload.empty()) {
        std::memcpy(packet->GetDataPtr() + Network::RtpHeader::Size, payload.data(), payload.size());
    }
    return packet;
}

// A fragment as the sender lays it out: X set, the block (profile 1, length 0, index, count), the piece.
inline std::unique_ptr<Network::Packet> MakeFragment(uint16_t seq, uint32_t timestamp, uint16_t index,
                                                     uint16_t count, const Bytes& piece)
{
    Bytes payload = {0x00,
                     0x01,
                     0x00,
                     0x00,
                     static_cast<uint8_t>(index >> 8),
                     static_cast<uint8_t>(index),
                     static_cast<uint8_t>(count >> 8),
                     static_cast<uint8_t>(count)};
    payload.insert(payload.end(), piece.begin(), piece.end());
    auto packet = MakeRtp(seq, timestamp, payload);
    Network::GetRtpHeader(*packet)->SetExt(true);
    return packet;
}

inline Bytes BytesOf(const Network::Packet& packet)
{
    const auto* data = reinterpret_cast<const uint8_t*>(packet.GetDataPtr());
    return Bytes(data, data + packet.GetDataSize());
}

inline Bytes PayloadOf(const Network::Packet& packet)
{
    Bytes all = BytesOf(packet);
    return all.size() <= Network::RtpHeader::Size ? Bytes{}
                                                  : Bytes(all.begin() + Network::RtpHeader::Size, all.end());
}

// n bytes counting up from first, so that joined pieces show their order.
inline Bytes Counting(size_t n, uint8_t first = 0)
{
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<uint8_t>(first + i);
    }
    return bytes;
}

}  // namespace rtp_test
