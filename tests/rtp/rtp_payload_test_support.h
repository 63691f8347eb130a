// Packets and stream contexts for the payload tests.
#pragma once

#include "media/formats/audio_format.h"
#include "net/packet.h"
#include "rtp/packets/rtp_audio_packet_view.h"
#include "rtp/packets/rtp_header.h"
#include "rtp/rtp_transport.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace Network::payload_test {

// A packet of exactly `size` bytes (a read past the data is a read past the allocation), version 2 header
// with the payload type when it has room for one, payload bytes as given or zero.
inline std::unique_ptr<Packet> MakePacket(size_t size, unsigned pt, const std::vector<uint8_t>& payload = {})
{
    auto packet = std::make_unique<Packet>(size);
    packet->SetDataSize(size);
    if (RtpHeader* h = GetRtpHeader(*packet)) {
        h->Clear(2);
        h->SetPayloadType(static_cast<uint8_t>(pt));
        if (!payload.empty()) {
            std::memcpy(h->PayloadPtr(), payload.data(), std::min(payload.size(), size - RtpHeader::Size));
        }
    }
    return packet;
}

inline RtpTransportContext Context(media::AudioCodecType type, unsigned rate, unsigned channels,
                                   RtpPayloadProtocolVersion version)
{
    RtpTransportContext context;
    context.payloadProtocolVersion = version;
    context.format.Setup(type, rate, channels);
    return context;
}

inline std::vector<uint8_t> PayloadBytes(const RtpPacketView& view)
{
    const auto* p = reinterpret_cast<const uint8_t*>(view.packet->GetDataPtr());
    return std::vector<uint8_t>(p + RtpHeader::Size, p + view.packet->GetDataSize());
}

}  // namespace Network::payload_test
