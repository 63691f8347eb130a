/*
 * Writes a header into the held packet and sets packet sizes from payload lengths.
 */
#include "rtp/packets/rtp_packet.h"

#include <cstring>

namespace Network {

void RtpPacket::SetHeader(const RtpHeader& header)
{
    if (!_packet) {
        return;
    }
    if (_packet->GetDataSize() < RtpHeader::Size) {
        _packet->SetDataSize(RtpHeader::Size);
    }
    std::memcpy(_packet->GetDataPtr(), &header, RtpHeader::Size);
}

bool RtpPacket::SetPayloadSize(Packet& packet, size_t payloadBytes)
{
    // Comparing with 1472 - 12 = 1460 avoids a sum that could wrap for a huge payloadBytes.
    if (payloadBytes > MaxDatagramSize - RtpHeader::Size) {
        packet.SetDataSize(MaxDatagramSize);
        return false;
    }
    packet.SetDataSize(payloadBytes + RtpHeader::Size);
    return true;
}

}  // namespace Network
