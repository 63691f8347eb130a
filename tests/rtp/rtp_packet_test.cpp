/*
 * Checks how RtpPacket reads and changes a datagram held in a Packet. MakePacket builds datagrams
 * of an exact size, and tables of cases then ask for header, payload and frame count. The later
 * tests go the other way: they write a header into a packet or size a packet for a payload.
 */
#include "net/packet.h"
#include "rtp/packets/rtp_packet.h"
#include "rtp/rtp_payload_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace Network {
namespace {

using payload_test::MakePacket;

TEST(RtpPacket, DatagramWithoutHeaderHasNoFields)
{
    const struct
    {
        bool present;
        // 11 is one byte short of the 12-byte header, so the accessors must answer null or zero
        // instead of reading past the data.
        size_t size;
    } cases[] = {{false, 0}, {true, 0}, {true, 1}, {true, 11}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        RtpPacket packet(c.present ? MakePacket(c.size, 100) : nullptr);
        EXPECT_FALSE(packet.HasHeader());
        EXPECT_EQ(packet.PayloadPtr(), nullptr);
        EXPECT_EQ(packet.PayloadSize(), 0u);
        EXPECT_EQ(packet.AudioPayloadSmplSize(), 0u);
        EXPECT_EQ(packet.GetHeader().Version(), 0);
        EXPECT_EQ(packet.GetHeader().PayloadType(), 0);
    }
}

TEST(RtpPacket, CountsWholeFramesOfTabledTypes)
{
    const struct
    {
        size_t size;
        uint8_t pt;
        size_t payload;
        // Whole frames in the payload: type 100 takes 6 bytes a frame, so 1440 bytes give 240;
        // type 95 takes 4, so 5 or 6 bytes give 1.
        size_t frames;
    } cases[] = {
        {1452, 100, 1440, 240}, {1452, 80, 1440, 0}, {1452, 81, 1440, 0}, {1452, 73, 1440, 0},
        {12, 100, 0, 0},        {17, 95, 5, 1},      {18, 95, 6, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes, type " << int{c.pt});
        RtpPacket packet(MakePacket(c.size, c.pt));
        ASSERT_TRUE(packet.HasHeader());
        EXPECT_EQ(packet.PayloadSize(), c.payload);
        EXPECT_EQ(packet.PayloadPtr(), reinterpret_cast<uint8_t*>(packet.GetPacket()->GetDataPtr()) + 12);
        EXPECT_EQ(packet.AudioPayloadSmplSize(), c.frames);
    }
}

TEST(RtpPacket, SetHeaderWritesOverThePacketStart)
{
    RtpHeader h;
    h.Clear(2);
    h.SetSeqNum(7);
    h.SetPayloadType(uint8_t{95});

    RtpPacket none;
    none.SetHeader(h);  // nothing to write into
    EXPECT_FALSE(none.HasHeader());

    RtpPacket empty(std::make_shared<Packet>(0));
    empty.SetHeader(h);
    ASSERT_EQ(empty.GetPacket()->GetDataSize(), 12u);
    EXPECT_EQ(empty.GetHeader().SeqNum(), 7);

    RtpPacket full(MakePacket(40, 100));
    // A marker in the last byte, well past the 12 header bytes, shows whether SetHeader disturbs
    // the payload.
    full.GetPacket()->GetDataPtr()[39] = 0x55;
    full.SetHeader(h);
    EXPECT_EQ(full.GetPacket()->GetDataSize(), 40u);
    EXPECT_EQ(full.GetHeader().PayloadType(), 95);
    EXPECT_EQ(full.GetPacket()->GetDataPtr()[39], 0x55);
}

TEST(RtpPacket, PayloadSizeStopsAtTheDatagramLimit)
{
    const struct
    {
        size_t payload;
        // Size after the call, header included: 1460 + 12 = 1472 still fits, and a refused request
        // leaves 1472 too. SIZE_MAX + 12 would wrap to 11 and pass a check made on the sum.
        size_t size;
        bool fits;
    } cases[] = {{0, 12, true}, {1460, 1472, true}, {1461, 1472, false}, {SIZE_MAX, 1472, false}};
    for (const auto& c : cases) {
        Packet packet(0);
        EXPECT_EQ(RtpPacket::SetPayloadSize(packet, c.payload), c.fits) << c.payload;
        EXPECT_EQ(packet.GetDataSize(), c.size) << c.payload;
    }
}

}  // namespace
}  // namespace Network
