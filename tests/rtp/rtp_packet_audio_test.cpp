/*
 * Pins down how audio samples are written into, read from and cleared in RTP packets, to the exact
 * byte and float. Each test builds a packet from a size, a payload type and sometimes payload
 * bytes; the type fixes channel count and sample width, and with the size the number of frames.
 * The calls under test go through an RtpPacket or straight to a Packet, and two helpers cut out
 * raw payload bytes, so that writers are judged without relying on the readers. 16-bit samples lie
 * low byte first, 24-bit ones high byte first. Many output buffers start at 9.0, which exposes a
 * write past the expected end.
 */
#include "net/packet.h"
#include "rtp/packets/rtp_packet.h"
#include "rtp_payload_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace Network {
namespace {

using payload_test::MakePacket;

// Copies the bytes behind the RTP header, so a result stays valid as a snapshot when the packet
// changes later. The packet must hold at least a full header, or the range would run backwards.
std::vector<uint8_t> Payload(const Packet& packet)
{
    const auto* p = reinterpret_cast<const uint8_t*>(packet.GetDataPtr());
    return std::vector<uint8_t>(p + RtpHeader::Size, p + packet.GetDataSize());
}

// Returns one sample's bytes in payload order. Frames are interleaved: frame 1, channel 1 of
// 24-bit stereo starts at byte (1 * 2 + 1) * 3 = 9. Nothing checks the range, so frame and channel
// must lie inside the payload.
std::vector<uint8_t> Sample(const Packet& packet, size_t frame, unsigned channel, unsigned channels,
                            unsigned width)
{
    const auto payload = Payload(packet);
    const size_t at = (frame * channels + channel) * width;
    return std::vector<uint8_t>(payload.begin() + at, payload.begin() + at + width);
}

// 640 bytes of 16-bit mono make 320 frames. 0.5 * 32767 = 16383.5 is cut to 16383 = 0x3FFF, stored
// as FF 3F; rounding up would give 00 40 and fail.
TEST(RtpPacketAudio, MonoHalfScaleIsFf3fPerSample)
{
    RtpPacket packet(std::shared_ptr<Packet>(MakePacket(12 + 640, 107)));
    EXPECT_EQ(packet.AudioPayloadSmplSize(), 320u);
    const std::vector<float> half(320, 0.5f);
    EXPECT_EQ(packet.SetAudioPayloadChan(half.data(), 0, 1), 320u);
    for (size_t f = 0; f < 320; ++f) {
        ASSERT_EQ(Sample(*packet.GetPacket(), f, 0, 1, 2), (std::vector<uint8_t>{0xFF, 0x3F})) << f;
    }
}

// The writers differ at the negative end. In 16 bits both turn -1.0 and -1.5 into -32767 (01 80).
// In 24 bits -1.5 becomes 0x800000 in both, but -1.0 becomes 0x800001 through the whole-payload
// writer and 0x800000 through the one-channel writer, so swapping one for the other changes bytes.
TEST(RtpPacketAudio, WritersClipAsEachOneDoes)
{
    const float in[] = {1.5f, -1.0f, 0.5f, -1.5f};
    const struct
    {
        const char* what;
        unsigned pt;
        bool whole;  // SetAudioPayload, else AddAudioPayloadChan
        std::vector<std::vector<uint8_t>> samples;
    } cases[] = {
        {"16-bit, whole payload", 107, true, {{0xFF, 0x7F}, {0x01, 0x80}, {0xFF, 0x3F}, {0x01, 0x80}}},
        {"16-bit, one channel", 107, false, {{0xFF, 0x7F}, {0x01, 0x80}, {0xFF, 0x3F}, {0x01, 0x80}}},
        {"24-bit, whole payload",
         100,
         true,
         {{0x7F, 0xFF, 0xFF}, {0x80, 0x00, 0x01}, {0x3F, 0xFF, 0xFF}, {0x80, 0x00, 0x00}}},
        {"24-bit, one channel",
         100,
         false,
         {{0x7F, 0xFF, 0xFF}, {0x80, 0x00, 0x00}, {0x3F, 0xFF, 0xFF}, {0x80, 0x00, 0x00}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const unsigned channels = RtpHeader::AudioNumChannelsFromPayloadType(c.pt);
        const unsigned width = RtpHeader::AudioBytePerSampleFromPayloadType(c.pt);
        // Room for exactly four frames, one for each input value, whatever the type's channel
        // count.
        auto packet = MakePacket(12 + 4 * channels * width, c.pt);
        if (c.whole) {
            // Channel 0 of each frame gets the value under test.
            std::vector<float> frames(4 * channels, 0.0f);
            for (size_t f = 0; f < 4; ++f) {
                frames[f * channels] = in[f];
            }
            EXPECT_EQ(RtpPacket::SetAudioPayload(frames.data(), packet.get(), 0, 0), 4u);
        } else {
            EXPECT_EQ(RtpPacket::AddAudioPayloadChan(packet.get(), in, 0, 1, 0, 4), 4u);
        }
        for (size_t f = 0; f < 4; ++f) {
            EXPECT_EQ(Sample(*packet, f, 0, channels, width), c.samples[f]) << f;
        }
    }
}

// 1440 bytes of 24-bit stereo are 1440 / (2 * 3) = 240 frames. The 0x11 fill makes a stray write
// to channel 0 visible.
TEST(RtpPacketAudio, OneChannelLeavesTheOthers)
{
    RtpPacket packet(std::shared_ptr<Packet>(MakePacket(12 + 1440, 100, std::vector<uint8_t>(1440, 0x11))));
    EXPECT_EQ(packet.AudioPayloadSmplSize(), 240u);
    const std::vector<float> minus(480, -1.0f);
    // The count of 1000 is cut to the 240 frames present. With a step of 2 the source needs 480
    // floats, though only every second one is used.
    EXPECT_EQ(packet.AddAudioPayloadChan(minus.data(), 1, 2, 0, 1000), 240u);
    for (size_t f = 0; f < 240; ++f) {
        ASSERT_EQ(Sample(*packet.GetPacket(), f, 1, 2, 3), (std::vector<uint8_t>{0x80, 0x00, 0x00})) << f;
        ASSERT_EQ(Sample(*packet.GetPacket(), f, 0, 2, 3), (std::vector<uint8_t>{0x11, 0x11, 0x11})) << f;
    }

    std::vector<float> out(20, 9.0f);
    // For this reader a count of 0 means up to the end: 240 - 230 = 10 frames, landing at the even
    // indexes 0 to 18.
    EXPECT_EQ(packet.GetAudioPayloadChan(out.data(), 0, 2, 230, 0), 10u);
    EXPECT_EQ(out[0], static_cast<float>(0x111111) * 1.1920930e-07f);
    EXPECT_EQ(out[1], 9.0f);  // step 2
    EXPECT_EQ(out[18], out[0]);
    EXPECT_EQ(packet.GetAudioPayloadChan(out.data(), 0, 1, 240, 0), 0u);
    // Unlike the reader, this writer takes a count of 0 literally and writes nothing.
    EXPECT_EQ(packet.AddAudioPayloadChan(minus.data(), 0, 1, 5, 0), 0u);

    // Five frames from 238 are cut to the last two, 238 and 239; frame 237 and channel 1 must keep
    // their bytes.
    packet.ClrAudioPayloadChan(0, 238, 5);
    EXPECT_EQ(Sample(*packet.GetPacket(), 237, 0, 2, 3), (std::vector<uint8_t>{0x11, 0x11, 0x11}));
    EXPECT_EQ(Sample(*packet.GetPacket(), 238, 0, 2, 3), (std::vector<uint8_t>{0, 0, 0}));
    EXPECT_EQ(Sample(*packet.GetPacket(), 239, 1, 2, 3), (std::vector<uint8_t>{0x80, 0x00, 0x00}));
    EXPECT_EQ(RtpPacket::ClrAudioPayloadChan(packet.GetPacket().get(), 0, 100, 3), 3u);
    // The static clear returns the full 240 frames when the count is 0 or the offset is at the
    // end, not the 140 or 0 frames left from there.
    EXPECT_EQ(RtpPacket::ClrAudioPayloadChan(packet.GetPacket().get(), 0, 100, 0), 240u);
    EXPECT_EQ(RtpPacket::ClrAudioPayloadChan(packet.GetPacket().get(), 0, 240, 3), 240u);
}

// Floats are compared exactly, so the constants and the precision of each multiplication matter.
// The whole-payload reader scales 16-bit samples in double before narrowing, and 24-bit samples as
// if shifted up to 32 bits; the other readers multiply the plain integer by a float constant. In
// 16 bits, -32768 comes out slightly below -1.0, at about -1.00003.
TEST(RtpPacketAudio, ReadersScaleAsEachOneDoes)
{
    // 16-bit stereo (PT 95): 16384, -32768; 24-bit stereo (PT 100): 0x400000, -0x800000.
    auto pcm16 = MakePacket(12 + 4, 95, {0x00, 0x40, 0x00, 0x80});
    auto pcm24 = MakePacket(12 + 6, 100, {0x40, 0x00, 0x00, 0x80, 0x00, 0x00});
    const struct
    {
        const char* what;
        const Packet* packet;
        float whole[2];    // GetAudioPayload on a packet pointer
        float channel[2];  // GetAudioPayload on a reference and GetAudioPayloadChan
    } cases[] = {
        {"16-bit",
         pcm16.get(),
         {static_cast<float>(16384 * 3.0518509447574615e-05),
          static_cast<float>(-32768 * 3.0518509447574615e-05)},
         {16384 * 3.0518509e-05f, -32768 * 3.0518509e-05f}},
        {"24-bit",
         pcm24.get(),
         {static_cast<float>(0x40000000) * 4.6566134e-10f, -2147483648.0f * 4.6566134e-10f},
         {0x400000 * 1.1920930e-07f, -8388608 * 1.1920930e-07f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        float whole[2] = {};
        EXPECT_EQ(RtpPacket::GetAudioPayload(c.packet, whole, 0, 0), 1u);
        EXPECT_EQ(whole[0], c.whole[0]);
        EXPECT_EQ(whole[1], c.whole[1]);
        float interleaved[2] = {};
        // The unsigned argument is the number of channels per output frame, not an offset or
        // count.
        EXPECT_EQ(RtpPacket::GetAudioPayload(*c.packet, interleaved, 2u), 1u);
        EXPECT_EQ(interleaved[0], c.channel[0]);
        EXPECT_EQ(interleaved[1], c.channel[1]);
        float one = 0;
        EXPECT_EQ(RtpPacket::GetAudioPayloadChan(c.packet, &one, 1, 1, 0, 0), 1u);
        EXPECT_EQ(one, c.channel[1]);
    }
}

TEST(RtpPacketAudio, WholePayloadFramesFromAnOffset)
{
    // PT 94: 16-bit stereo, 4 frames.
    auto packet = MakePacket(12 + 16, 94);
    const std::vector<float> src(8, 0.5f);
    const struct
    {
        // Frames handled are the smaller of the count and what remains after the offset, with a
        // count of 0 meaning all that remain: offset 1 with count 4 gives 3, offset 3 with count 0
        // gives 1. The first case fills the whole payload, which the read after the loop relies
        // on.
        size_t offset, count, frames;
    } cases[] = {{0, 0, 4}, {1, 2, 2}, {1, 3, 3}, {1, 4, 3}, {3, 0, 1}, {4, 1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.count);
        EXPECT_EQ(RtpPacket::SetAudioPayload(src.data(), packet.get(), c.offset, c.count), c.frames);
        std::vector<float> out(8);
        EXPECT_EQ(RtpPacket::GetAudioPayload(packet.get(), out.data(), c.offset, c.count), c.frames);
    }
    // Ownership moves here, so the packet is reachable only through held from now on.
    RtpPacket held(std::shared_ptr<Packet>(std::move(packet)));
    std::vector<float> out(8, 9.0f);
    EXPECT_EQ(held.GetAudioPayload(out.data(), 2), 2u);
    EXPECT_EQ(out[3], static_cast<float>(16383 * 3.0518509447574615e-05));
    EXPECT_EQ(out[4], 9.0f);
}

// Asking for two of four channels takes the first two of each frame and skips the rest, so the
// second output frame starts at 5000, not 3000. Asking for five returns 0 and leaves the buffer
// alone.
TEST(RtpPacketAudio, InterleavesFewerChannelsButNeverMore)
{
    // PT 96: 16-bit, 4 channels, 2 frames; sample value = 1000 x (frame x 4 + channel + 1).
    std::vector<uint8_t> payload;
    for (int i = 1; i <= 8; ++i) {
        const auto v = static_cast<uint16_t>(1000 * i);
        payload.push_back(static_cast<uint8_t>(v));
        payload.push_back(static_cast<uint8_t>(v >> 8));
    }
    auto packet = MakePacket(12 + 16, 96, payload);
    std::vector<float> out(6, 9.0f);
    EXPECT_EQ(RtpPacket::GetAudioPayload(*packet, out.data(), 2u), 2u);
    EXPECT_EQ(out[0], 1000 * 3.0518509e-05f);
    EXPECT_EQ(out[1], 2000 * 3.0518509e-05f);
    EXPECT_EQ(out[2], 5000 * 3.0518509e-05f);
    EXPECT_EQ(out[3], 6000 * 3.0518509e-05f);
    EXPECT_EQ(out[4], 9.0f);

    // Sized for 2 frames of 5 channels, so even a wrong write would stay in bounds and be caught
    // by the comparison.
    std::vector<float> wide(10, 9.0f);
    EXPECT_EQ(RtpPacket::GetAudioPayload(*packet, wide.data(), 5u), 0u);
    EXPECT_EQ(wide, std::vector<float>(10, 9.0f));
}

// Stereo has channels 0 and 1, so 2 is the first one outside. Writers and reader return 0, but the
// clear still returns its 2 frames while changing no byte.
TEST(RtpPacketAudio, NothingForChannelsOutsideTheType)
{
    const auto before = std::vector<uint8_t>(8, 0x22);
    auto packet = MakePacket(12 + 8, 94, before);
    const float v[2] = {0.5f, 0.5f};
    float out[2] = {9.0f, 9.0f};
    EXPECT_EQ(RtpPacket::AddAudioPayloadChan(packet.get(), v, 2, 1, 0, 2), 0u);
    EXPECT_EQ(RtpPacket::SetAudioPayloadChan(packet.get(), v, 7, 1), 0u);
    EXPECT_EQ(RtpPacket::ClrAudioPayloadChan(packet.get(), 2, 0, 2), 2u);
    EXPECT_EQ(RtpPacket::GetAudioPayloadChan(packet.get(), out, 2, 1, 0, 0), 0u);
    EXPECT_EQ(Payload(*packet), before);
    EXPECT_EQ(out[0], 9.0f);
}

// 7 / 6 gives one whole frame, so counts of 2 are cut to 1 and the seventh byte keeps its 0x33.
TEST(RtpPacketAudio, PartialFrameAtTheEndIsNeverTouched)
{
    // PT 100 with 7 payload bytes: one 6-byte frame and a stray byte.
    auto packet = MakePacket(12 + 7, 100, std::vector<uint8_t>(7, 0x33));
    EXPECT_EQ(RtpPacket::AudioPayloadSmplSize(packet.get()), 1u);
    const std::vector<float> src(4, -0.5f);
    EXPECT_EQ(RtpPacket::SetAudioPayload(src.data(), packet.get(), 0, 2), 1u);
    EXPECT_EQ(RtpPacket::AddAudioPayloadChan(packet.get(), src.data(), 1, 1, 0, 2), 1u);
    EXPECT_EQ(RtpPacket::ClrAudioPayloadChan(packet.get(), 1, 0, 2), 1u);
    EXPECT_EQ(Payload(*packet).back(), 0x33);
}

// Sizes 11 and 0 are too short for the 12-byte header; the 112-byte packets have 100 payload
// bytes, but their types give no frame size. Both kinds must yield zero frames from each call and
// leave payload and output as they were.
TEST(RtpPacketAudio, TypesWithoutFixedLayoutAndShortPacketsHaveNoFrames)
{
    const float v[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    for (const auto& [size, pt] :
         {std::pair<size_t, unsigned>{112, 80}, {112, 81}, {112, 73}, {11, 100}, {0, 100}}) {
        SCOPED_TRACE(testing::Message() << size << " bytes, PT " << pt);
        std::shared_ptr<Packet> p(MakePacket(size, pt, std::vector<uint8_t>(100, 0x44)));
        RtpPacket packet(p);
        float out[4] = {9.0f, 9.0f, 9.0f, 9.0f};
        EXPECT_EQ(packet.AudioPayloadSmplSize(), 0u);
        EXPECT_EQ(RtpPacket::AudioPayloadSmplSize(p.get()), 0u);
        EXPECT_EQ(RtpPacket::SetAudioPayload(v, p.get(), 0, 0), 0u);
        EXPECT_EQ(RtpPacket::GetAudioPayload(p.get(), out, 0, 0), 0u);
        EXPECT_EQ(RtpPacket::GetAudioPayload(*p, out, 1u), 0u);
        EXPECT_EQ(packet.SetAudioPayloadChan(v, 0, 1), 0u);
        EXPECT_EQ(packet.GetAudioPayloadChan(out, 0, 1, 0, 0), 0u);
        EXPECT_EQ(packet.GetAudioPayload(out, 0), 0u);
        packet.ClrAudioPayloadChan(0, 0, 4);
        EXPECT_EQ(out[0], 9.0f);
        // Payload needs a complete header, so the short packets skip this check.
        if (size > 12) {
            EXPECT_EQ(Payload(*p), std::vector<uint8_t>(100, 0x44));
        }
    }
    // An RtpPacket holding no packet, and a null packet pointer, also give 0 frames instead of
    // being dereferenced.
    RtpPacket empty;
    float out = 9.0f;
    EXPECT_EQ(empty.GetAudioPayloadChan(&out, 0, 1, 0, 0), 0u);
    EXPECT_EQ(RtpPacket::SetAudioPayload(v, nullptr, 0, 0), 0u);
    EXPECT_EQ(out, 9.0f);
}

}  // namespace
}  // namespace Network
