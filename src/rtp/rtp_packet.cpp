/*
 * Gives access to the header and payload of an RTP datagram in a shared packet, with harmless
 * defaults when the packet or its header is absent.
 */
#include "rtp/rtp_packet.h"

#include "net/packet.h"

#include <cstring>
#include <utility>

namespace Network {

namespace {

const RtpHeader& EmptyHeader()
{
    // A function-local static is built once and lives until the program ends, so GetHeader can
    // return a reference to it.
    static const RtpHeader header = [] {
        RtpHeader h;
        h.Clear(0);
        return h;
    }();
    return header;
}

}  // namespace

bool RtpPacket::HasHeader() const
{
    return _packet && GetRtpHeader(*_packet) != nullptr;
}

const RtpHeader& RtpPacket::GetHeader() const
{
    const RtpHeader* header = _packet ? GetRtpHeader(std::as_const(*_packet)) : nullptr;
    return header ? *header : EmptyHeader();
}

void RtpPacket::SetHeader(const RtpHeader& header)
{
    if (!_packet) {
        return;
    }
    // Growing comes first so that the copy has 12 bytes to write to; a longer packet keeps its
    // size and payload.
    if (_packet->GetDataSize() < RtpHeader::Size) {
        _packet->SetDataSize(RtpHeader::Size);
    }
    std::memcpy(_packet->GetDataPtr(), &header, RtpHeader::Size);
}

uint8_t* RtpPacket::PayloadPtr() const
{
    RtpHeader* header = _packet ? GetRtpHeader(*_packet) : nullptr;
    return header ? header->PayloadPtr() : nullptr;
}

size_t RtpPacket::PayloadSize() const
{
    return HasHeader() ? _packet->GetDataSize() - RtpHeader::Size : 0;
}

size_t RtpPacket::AudioPayloadSmplSize() const
{
    if (!HasHeader()) {
        return 0;
    }
    const RtpHeader& header = GetHeader();
    const size_t frameBytes = size_t{header.AudioPayloadChannels()} * header.AudioPayloadBytePerSample();
    // A partial frame at the end is not counted: 1460 bytes in 6-byte frames give 243.
    return frameBytes == 0 ? 0 : PayloadSize() / frameBytes;
}

bool RtpPacket::SetPayloadSize(Packet& packet, size_t payloadBytes)
{
    // Subtracting on the constant side avoids an overflow for huge sizes. The limit is 1460: that
    // gives 1472 and true, 1461 gives false.
    if (payloadBytes > MaxDatagramSize - RtpHeader::Size) {
        packet.SetDataSize(MaxDatagramSize);
        return false;
    }
    packet.SetDataSize(payloadBytes + RtpHeader::Size);
    return true;
}

}  // namespace Network
