/*
 * Looks up payload-type numbers for PCM formats and builds new RTP packets that carry them.
 * AllocateAudioRtpPacket takes the size from the payload-type table, clears the header and passes
 * it to SetLegacyPayloadType, which fills byte 1 with type and marker. The lookups keep no state
 * and answer RtpPtNone for a format without a number.
 */
#include "rtp/packets/rtp_header.h"

#include <algorithm>

namespace Network {

RtpPayloadType RtpHeader::AudioGetPayloadType(unsigned sampleRate, unsigned channels)
{
    // Columns 16000, 32000 and 48000 Hz; 0 where the table has no type.
    struct Row
    {
        unsigned channels;
        uint8_t types[3];
    };
    static constexpr Row rows[] = {
        {1, {107, 113, 110}},  {2, {94, 0, 95}},      {4, {96, 0, 97}},      {6, {98, 0, 99}},
        {8, {117, 118, 119}},  {16, {105, 112, 109}}, {17, {106, 111, 108}}, {24, {120, 121, 122}},
        {32, {123, 124, 125}}, {64, {90, 0, 91}},     {96, {114, 115, 116}}, {128, {92, 0, 93}},
    };
    unsigned column = 0;
    switch (sampleRate) {
    case 16000:
        column = 0;
        break;
    case 32000:
        column = 1;
        break;
    case 48000:
        column = 2;
        break;
    default:
        return RtpPtNone;
    }
    for (const Row& row : rows) {
        if (row.channels == channels) {
            // 32000 Hz with 2 channels meets row {2, {94, 0, 95}} in column 1, and that 0 goes
            // back as RtpPtNone.
            return static_cast<RtpPayloadType>(row.types[column]);
        }
    }
    return RtpPtNone;
}

RtpPayloadType RtpHeader::AudioGetDefaultPayloadTypeFromFreq(unsigned sampleRate)
{
    switch (sampleRate) {
    case 44100:
        return static_cast<RtpPayloadType>(101);
    case 48000:
        return static_cast<RtpPayloadType>(100);
    default:
        return RtpPtNone;
    }
}

void SetLegacyPayloadType(RtpHeader& header, RtpPayloadType pt)
{
    header.SetPayloadType(pt);
    header.SetMarkerBit(RtpHeader::IsLegacyPayloadType(pt) ? 1 : 0);
}

std::unique_ptr<Packet> AllocateAudioRtpPacket(RtpPayloadType pt, uint32_t frames)
{
    // A type that is not audio sizes to 0: the header alone.
    const uint64_t size = std::max<uint64_t>(RtpHeader::GetPacketSizeInBytes(pt, frames), RtpHeader::Size);
    std::unique_ptr<Packet> packet = AllocateUdpPacket(size);
    packet->SetDataSize(size);
    RtpHeader* header = GetRtpHeader(*packet);
    // Clear zeroes all 12 bytes, so it must run before the type is written; type 72 then leaves
    // 0xC8 in byte 1.
    header->Clear(2);
    SetLegacyPayloadType(*header, pt);
    return packet;
}

}  // namespace Network
