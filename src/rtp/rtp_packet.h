#pragma once

#include "rtp/rtp_header.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace Network {

// One RTP datagram held by a shared packet, which may be absent. A datagram shorter than the 12-byte header
// has no header: every reader asks HasHeader first and drops it, and the accessors below never read outside
// the packet's data.
class RtpPacket
{
public:
    // The largest UDP payload that fits a 1500-byte Ethernet frame.
    static constexpr size_t MaxDatagramSize = 1472;

    RtpPacket() = default;
    explicit RtpPacket(std::shared_ptr<Packet> packet) : _packet(std::move(packet)) {}
    virtual ~RtpPacket() = default;

    const std::shared_ptr<Packet>& GetPacket() const { return _packet; }
    void SetPacket(std::shared_ptr<Packet> packet) { _packet = std::move(packet); }

    bool HasHeader() const { return Header() != nullptr; }
    // The header over the packet's first bytes; an all-zero header (version 0, payload type 0) when there
    // is none.
    const RtpHeader& GetHeader() const
    {
        const RtpHeader* header = Header();
        return header ? *header : kEmptyRtpHeader;
    }
    // Writes the 12 bytes over the packet's first ones, growing a shorter packet to 12 bytes; nothing
    // without a packet.
    void SetHeader(const RtpHeader& header);

    // Behind the header; null without a header.
    uint8_t* PayloadPtr() const
    {
        RtpHeader* header = Header();
        return header ? header->PayloadPtr() : nullptr;
    }
    // Data bytes behind the header; 0 without a header.
    size_t PayloadSize() const { return HasHeader() ? _packet->GetDataSize() - RtpHeader::Size : 0; }
    // Whole frames of a PCM payload whose layout the payload type gives; 0 without a header, for a type
    // that is not audio and for 80 and 81.
    size_t AudioPayloadSmplSize() const
    {
        const RtpHeader* header = Header();
        if (header == nullptr) {
            return 0;
        }
        const size_t frameBytes =
            size_t{header->AudioPayloadChannels()} * header->AudioPayloadBytePerSample();
        return frameBytes == 0 ? 0 : (_packet->GetDataSize() - RtpHeader::Size) / frameBytes;
    }

    // Data size := payloadBytes + 12 when that is at most 1472 (true); else 1472 (false).
    static bool SetPayloadSize(Packet& packet, size_t payloadBytes);

private:
    RtpHeader* Header() const { return _packet ? GetRtpHeader(*_packet) : nullptr; }

    std::shared_ptr<Packet> _packet;
};

}  // namespace Network
