/*
 * Checks the 12-byte RTP header byte for byte, the payload-type lookups and the packets allocated
 * from them. Setters are compared with the raw memory, since the fields are bit-packed or
 * big-endian there. The lookups run against a hand-written table for all 256 byte values. The
 * packet sizes they lead to are also what allocation must produce, except that a type without a
 * layout still gets a packet with a bare header. The tests share no state apart from that constant
 * table.
 */
#include "net/packet.h"
#include "rtp/packets/rtp_header.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <vector>

namespace Network {
namespace {

std::vector<uint8_t> Bytes(const RtpHeader& header)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&header);
    return {p, p + RtpHeader::Size};
}

// The caller must pass a count that lies within the packet's buffer; it is not checked here.
std::vector<uint8_t> Bytes(const Packet& packet, size_t count)
{
    const auto* p = reinterpret_cast<const uint8_t*>(packet.GetDataPtr());
    return {p, p + count};
}

TEST(RtpHeader, WritesFieldsByteExact)
{
    RtpHeader h;
    h.Clear(2);
    EXPECT_EQ(Bytes(h), (std::vector<uint8_t>{0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    h.SetMarkerBit(1);
    h.SetPayloadType(uint8_t{0xFF});
    EXPECT_EQ(Bytes(h)[1], 0xFF) << "the type keeps its low 7 bits and the marker stays";
    EXPECT_EQ(h.PayloadType(), 0x7F);

    h.Clear(2);
    // 100 is 0x64; with the marker's 0x80 the byte becomes 0xE4.
    h.SetPayloadType(static_cast<RtpPayloadType>(100));
    h.SetMarkerBit(1);
    EXPECT_EQ(Bytes(h)[1], 0xE4);
    h.SetMarkerBit(0xFE);  // only bit 0 counts
    EXPECT_EQ(Bytes(h)[1], 0x64);

    h.SetSeqNum(0x1234);
    h.SetTimestamp(1);
    h.SetSSrc(0xA1B2C3D4);
    h.SetExt(true);
    EXPECT_EQ(Bytes(h), (std::vector<uint8_t>{0x90, 0x64, 0x12, 0x34, 0, 0, 0, 1, 0xA1, 0xB2, 0xC3, 0xD4}));
    EXPECT_EQ(h.SeqNum(), 0x1234);
    EXPECT_EQ(h.Timestamp(), 1u);
    EXPECT_EQ(h.SSrc(), 0xA1B2C3D4u);
    EXPECT_TRUE(h.HasExt());

    h.SetTimestamp(0xFEDCBA98);
    EXPECT_EQ(h.Timestamp(), 0xFEDCBA98u);
    // The byte is 0x90 here: its low six bits give 0x10, and version 1 in the top two adds 0x40,
    // which makes 0x50.
    h.SetVersion(1);  // keeps bits 5-0
    EXPECT_EQ(Bytes(h)[0], 0x50);
    EXPECT_EQ(h.Version(), 1);
    h.SetExt(false);
    EXPECT_EQ(Bytes(h)[0], 0x40);
    EXPECT_EQ(h.PayloadPtr(), reinterpret_cast<uint8_t*>(&h) + 12);
}

// The payload-type table as published for peers: rate, channels, bytes per sample, standard numbering.
struct Row
{
    unsigned rate, channels, bytes;
    bool standard;
};

const std::map<unsigned, Row>& PublishedTable()
{
    // Types 80 and 81 are listed with zeros: they count as audio but fix no rate, channels or
    // sample size. The five rows marked false are legacy numbers, each with a standard twin of the
    // same layout, such as 84 and 106.
    static const std::map<unsigned, Row> table = {
        {72, {48000, 2, 3, false}},  {74, {44100, 2, 3, false}},  {80, {0, 0, 0, true}},
        {81, {0, 0, 0, true}},       {84, {16000, 17, 2, false}}, {86, {16000, 1, 2, false}},
        {88, {48000, 17, 2, false}}, {90, {16000, 64, 2, true}},  {91, {48000, 64, 2, true}},
        {92, {16000, 128, 2, true}}, {93, {48000, 128, 2, true}}, {94, {16000, 2, 2, true}},
        {95, {48000, 2, 2, true}},   {96, {16000, 4, 2, true}},   {97, {48000, 4, 2, true}},
        {98, {16000, 6, 2, true}},   {99, {48000, 6, 2, true}},   {100, {48000, 2, 3, true}},
        {101, {44100, 2, 3, true}},  {102, {16000, 5, 2, true}},  {103, {16000, 9, 2, true}},
        {104, {16000, 13, 2, true}}, {105, {16000, 16, 2, true}}, {106, {16000, 17, 2, true}},
        {107, {16000, 1, 2, true}},  {108, {48000, 17, 2, true}}, {109, {48000, 16, 2, true}},
        {110, {48000, 1, 2, true}},  {111, {32000, 17, 2, true}}, {112, {32000, 16, 2, true}},
        {113, {32000, 1, 2, true}},  {114, {16000, 96, 2, true}}, {115, {32000, 96, 2, true}},
        {116, {48000, 96, 2, true}}, {117, {16000, 8, 2, true}},  {118, {32000, 8, 2, true}},
        {119, {48000, 8, 2, true}},  {120, {16000, 24, 2, true}}, {121, {32000, 24, 2, true}},
        {122, {48000, 24, 2, true}}, {123, {16000, 32, 2, true}}, {124, {32000, 32, 2, true}},
        {125, {48000, 32, 2, true}},
    };
    return table;
}

TEST(RtpHeader, PayloadTypeLookupsCoverEveryByteValue)
{
    const std::map<unsigned, unsigned> legacy = {{72, 100}, {74, 101}, {84, 106}, {86, 107}, {88, 108}};
    for (unsigned pt = 0; pt < 256; ++pt) {
        SCOPED_TRACE(pt);
        const auto it = PublishedTable().find(pt);
        const bool known = it != PublishedTable().end();
        const Row row = known ? it->second : Row{0, 0, 0, false};
        EXPECT_EQ(RtpHeader::IsAudioPayloadType(pt), known);
        EXPECT_EQ(RtpHeader::IsStandardPayloadType(pt), row.standard);
        EXPECT_EQ(RtpHeader::AudioSampleRateFromPayloadType(pt), row.rate);
        EXPECT_EQ(RtpHeader::AudioNumChannelsFromPayloadType(pt), row.channels);
        EXPECT_EQ(RtpHeader::AudioBytePerSampleFromPayloadType(pt), row.bytes);
        // A known type gives header plus samples, so 72 with 10 frames is 12 + 10 * 2 * 3 = 72 and
        // 80 is just 12; an unknown type gives 0, not even the header.
        EXPECT_EQ(RtpHeader::GetPacketSizeInBytes(pt, 10), known ? 12 + 10 * row.channels * row.bytes : 0);
        // Only the low 8 bits of an argument count.
        EXPECT_EQ(RtpHeader::AudioNumChannelsFromPayloadType(pt + 256), row.channels);

        const auto toStd = legacy.find(pt);
        const unsigned standard = toStd != legacy.end() ? toStd->second : pt;
        EXPECT_EQ(RtpHeader::ConvertToStandard(pt), standard);
        // The reverse search leaves pt alone unless it is the standard side of a pair: 106 goes
        // back to 84, 95 stays 95.
        unsigned back = pt;
        for (const auto& [l, s] : legacy) {
            if (s == pt) {
                back = l;
            }
        }
        EXPECT_EQ(RtpHeader::ConvertToLegacy(pt), back);
        if (toStd != legacy.end()) {
            // Same layout under both numberings, and the round trip comes home.
            EXPECT_EQ(RtpHeader::AudioSampleRateFromPayloadType(standard), row.rate);
            EXPECT_EQ(RtpHeader::AudioNumChannelsFromPayloadType(standard), row.channels);
            EXPECT_EQ(RtpHeader::AudioBytePerSampleFromPayloadType(standard), row.bytes);
            EXPECT_EQ(RtpHeader::ConvertToLegacy(RtpHeader::ConvertToStandard(pt)), pt);
        }
        // The header field holds 7 bits, so 200 is stored as 72 and counts as audio there,
        // although the static lookup denies it for 200.
        RtpHeader h;
        h.Clear(2);
        h.SetPayloadType(static_cast<uint8_t>(pt));
        EXPECT_EQ(h.IsAudioPayload(), RtpHeader::IsAudioPayloadType(pt & 0x7F));
        EXPECT_EQ(h.IsOpusPayload(), (pt & 0x7F) == 81);
    }
}

TEST(RtpHeader, PayloadTypeOfRateAndChannels)
{
    // Channels -> types at 16000, 32000 and 48000 Hz; every pair not listed answers 0.
    const std::map<unsigned, std::array<unsigned, 3>> matrix = {
        {1, {107, 113, 110}},  {2, {94, 0, 95}},      {4, {96, 0, 97}},      {6, {98, 0, 99}},
        {8, {117, 118, 119}},  {16, {105, 112, 109}}, {17, {106, 111, 108}}, {24, {120, 121, 122}},
        {32, {123, 124, 125}}, {64, {90, 0, 91}},     {96, {114, 115, 116}}, {128, {92, 0, 93}},
    };
    const unsigned rates[] = {0, 8000, 16000, 22050, 32000, 44100, 48000, 96000};
    for (unsigned rate : rates) {
        // Going past 255 catches a lookup that cuts the channel count to 8 bits, where 257 would
        // pass for 1.
        for (unsigned channels = 0; channels <= 260; ++channels) {
            unsigned expected = 0;
            const auto it = matrix.find(channels);
            if (it != matrix.end()) {
                // The array order is 16000, 32000, 48000; any other rate, 44100 included, has no
                // type by this lookup.
                expected = rate == 16000   ? it->second[0]
                           : rate == 32000 ? it->second[1]
                           : rate == 48000 ? it->second[2]
                                           : 0;
            }
            ASSERT_EQ(RtpHeader::AudioGetPayloadType(rate, channels), expected) << rate << " Hz " << channels;
        }
    }
    // 102-104 carry 5, 9 and 13 channels at 16 kHz, but no pair leads to them.
    EXPECT_EQ(RtpHeader::AudioGetPayloadType(16000, 5), 0);

    // By rate alone the answer is the 24-bit stereo type, so 48000 gives 100, whereas 48000 with 2
    // channels gives the 16-bit type 95 above.
    EXPECT_EQ(RtpHeader::AudioGetDefaultPayloadTypeFromFreq(44100), 101);
    EXPECT_EQ(RtpHeader::AudioGetDefaultPayloadTypeFromFreq(48000), 100);
    EXPECT_EQ(RtpHeader::AudioGetDefaultPayloadTypeFromFreq(16000), 0);
}

TEST(RtpHeader, PacketSizes)
{
    EXPECT_EQ(RtpHeader::GetPacketSizeInBytes(72, 240), 1452u);
    EXPECT_EQ(RtpHeader::GetPacketSizeInBytes(81, 960), 12u);
    EXPECT_EQ(RtpHeader::GetPacketSizeInBytes(73, 10), 0u);
    // 128 channels of 2 bytes are 256 per frame, which comes to 1,099,511,627,532 bytes with the
    // header; a product formed in 32 bits would wrap.
    EXPECT_EQ(RtpHeader::GetPacketSizeInBytes(93, UINT32_MAX), 12 + uint64_t{UINT32_MAX} * 256);
}

TEST(RtpHeader, AllocatesAudioPackets)
{
    // byte1 is the payload type, plus 0x80 for a legacy one: 72 is 0x48 and becomes 0xC8. Types
    // 73, 82 and 127 have no row in the table; they get 12 bytes here, where GetPacketSizeInBytes
    // gives 0.
    const struct
    {
        unsigned pt;
        uint32_t frames;
        size_t size;
        uint8_t byte1;
    } cases[] = {
        {72, 240, 1452, 0xC8},                     // legacy: marker on every packet
        {88, 1, 46, 0xD8},     {95, 0, 12, 0x5F},  // standard: marker clear
        {100, 10, 72, 0x64},   {80, 100, 12, 0x50},
        {81, 960, 12, 0x51},   {82, 100, 12, 0x52},  // not audio: the header alone
        {73, 5, 12, 0x49},     {127, 5, 12, 0x7F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pt);
        const auto packet = AllocateAudioRtpPacket(static_cast<RtpPayloadType>(c.pt), c.frames);
        ASSERT_EQ(packet->GetDataSize(), c.size);
        // The buffer must hold every byte compared below, so a failure has to end the test here.
        ASSERT_GE(packet->GetBufSize(), c.size);
        std::vector<uint8_t> expected(c.size, 0);
        expected[0] = 0x80;
        expected[1] = c.byte1;
        EXPECT_EQ(Bytes(*packet, c.size), expected) << "zeroed header and silent payload";
    }
}

TEST(RtpHeader, LegacyPayloadTypeCarriesTheMarker)
{
    RtpHeader h;
    h.Clear(2);
    // 86 is 0x56, and the marker's 0x80 on top gives 0xD6.
    SetLegacyPayloadType(h, static_cast<RtpPayloadType>(86));
    EXPECT_EQ(Bytes(h)[1], 0xD6);
    SetLegacyPayloadType(h, static_cast<RtpPayloadType>(107));
    EXPECT_EQ(Bytes(h)[1], 0x6B) << "a standard type clears the marker";
}

TEST(RtpHeader, RefusesPacketsShorterThanTheHeader)
{
    // 11 is the largest size still too short; the const and non-const overloads must both refuse
    // it.
    for (size_t size : {0, 1, 11}) {
        Packet packet(size);
        packet.SetDataSize(size);
        EXPECT_EQ(GetRtpHeader(packet), nullptr) << size;
        EXPECT_EQ(GetRtpHeader(static_cast<const Packet&>(packet)), nullptr) << size;
    }
    Packet packet(12);
    packet.SetDataSize(12);
    // At exactly 12 bytes the result is a view of the packet's own memory, not a copy, so writing
    // through it changes the packet.
    EXPECT_EQ(reinterpret_cast<char*>(GetRtpHeader(packet)), packet.GetDataPtr());
}

}  // namespace
}  // namespace Network
