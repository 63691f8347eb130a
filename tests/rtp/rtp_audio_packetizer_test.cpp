/*
 * Drives the PCM packetizer and depacketizer over shared packet memory and compares raw payload
 * bytes, returned frame counts and decoded samples. Both classes are opened on an RtpPacketView
 * and an RtpTransportContext: the view carries the packet and its current byte-order state, the
 * context chooses sample type, channel count and wire order. Whole-frame writes advance a position
 * inside the packetizer, whereas single-channel writes name their start frame and leave that
 * position alone. A reader may turn a big-endian payload in place, and a packetizer opened later
 * on the same view turns it back, so the order in which they are opened matters. Requests larger
 * than the packet are cut to what fits, and refused ones return 0.
 */
#include "media/buffers/audio_buffer.h"
#include "rtp/packets/rtp_audio_depacketizer_pcm.h"
#include "rtp/packets/rtp_audio_packetizer_pcm.h"
#include "rtp/rtp_io.h"
#include "rtp_payload_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace Network {
namespace {

using media::AudioCodecType;
using media::SampleCounter;
using payload_test::Context;
using payload_test::MakePacket;
using payload_test::PayloadBytes;

// 24-bit values as a little-endian interleaved buffer.
media::AudioBufferPtr Pcm24Buffer(const std::vector<int32_t>& values, unsigned channels)
{
    // The buffer is sized in frames, so the number of values must be a multiple of the channel
    // count: 480 values in stereo make 240 frames. With a remainder the loop below would write
    // past the last frame.
    auto buffer =
        media::AudioBuffer::Allocate(media::AudioFormat(AudioCodecType::PCM24Fixed, 48000, channels),
                                     SampleCounter(values.size() / channels));
    uint8_t* p = buffer->GetMemoryPtr();
    for (size_t i = 0; i < values.size(); ++i) {
        // Going through unsigned keeps the two's complement bits while the sign extension drops
        // off: -8388608 becomes 0xFF800000 and is stored as 00 00 80.
        const auto u = static_cast<uint32_t>(values[i]);
        p[3 * i] = static_cast<uint8_t>(u);
        p[3 * i + 1] = static_cast<uint8_t>(u >> 8);
        p[3 * i + 2] = static_cast<uint8_t>(u >> 16);
    }
    return buffer;
}

// Spreads values over the signed 24-bit range. The modulo keeps the product below 2^24 and the
// subtraction centres it, so index 0 gives -8388608 and index 1 gives -8348105. From index 415 the
// ramp has wrapped once and starts again near the bottom, at -8357079.
std::vector<int32_t> Ramp24(size_t count)
{
    std::vector<int32_t> values(count);
    for (size_t i = 0; i < count; ++i) {
        values[i] = static_cast<int32_t>((i * 40503u) % 16777216u) - 8388608;
    }
    return values;
}

TEST(RtpAudioPacketizerPcm, PerChannelWritesClipAndScaleInWireOrder)
{
    const float in[] = {1.5f, -1.0f, 0.5f};
    const struct
    {
        const char* what;
        AudioCodecType type;
        // For 24-bit samples the version decides the wire order: version 1 sends the high byte
        // first and version 2 the low byte first.
        RtpPayloadProtocolVersion version;
        std::vector<uint8_t> bytes;  // the three samples of channel 0 as they go out
    } cases[] = {
        {"16-bit", AudioCodecType::PCM16Fixed, 1, {0xFF, 0x7F, 0x01, 0x80, 0xFF, 0x3F}},
        {"16-bit big-endian format, same wire",
         AudioCodecType::PCM16FixedM,
         0,
         {0xFF, 0x7F, 0x01, 0x80, 0xFF, 0x3F}},
        {"24-bit version 1",
         AudioCodecType::PCM24Fixed,
         1,
         {0x7F, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x3F, 0xFF, 0xFF}},
        {"24-bit version 2",
         AudioCodecType::PCM24Fixed,
         2,
         {0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0x3F}},
        {"32-bit",
         AudioCodecType::PCM32Fixed,
         5,
         {0xFF, 0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0x3F}},
        {"float",
         AudioCodecType::PCM32Float,
         5,
         {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x80, 0xBF, 0x00, 0x00, 0x00, 0x3F}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t width = c.bytes.size() / 3;
        // Room for the 12-byte header and four stereo frames: one frame ahead of the written ones,
        // then the three that are compared.
        RtpPacketView view(MakePacket(12 + 2 * 4 * width, 80));
        const auto context = Context(c.type, 48000, 2, c.version);
        RtpAudioPacketizerPcm packetizer(view, context);
        // Ten frames are requested from frame 1 on, but only frames 1 to 3 exist in the packet.
        // The cut to 3 also keeps the writer inside the three-element input array.
        EXPECT_EQ(packetizer.PutPcmAudioChannel(in, 0, 1, 10), 3);
        // Channel writes must not move the frame position, or filling a second channel or a later
        // whole-frame write would start too far on.
        EXPECT_EQ(packetizer.GetWritePosition(), 0);
        const auto payload = PayloadBytes(view);
        for (size_t s = 0; s < 3; ++s) {
            // Skips frame 0 and then steps by whole stereo frames. For 16-bit samples, s = 0 gives
            // byte 4 and s = 1 gives byte 8; channel 1 of the same frame follows one width later.
            const size_t at = (1 + s) * 2 * width;
            EXPECT_EQ(std::vector<uint8_t>(payload.begin() + at, payload.begin() + at + width),
                      std::vector<uint8_t>(c.bytes.begin() + s * width, c.bytes.begin() + (s + 1) * width))
                << "sample " << s;
            // Channel 1 untouched.
            EXPECT_EQ(payload[at + width], 0);
        }
    }
}

// Writes one sample and reads it back through a separate depacketizer on the same view, so the
// value has to survive in the packet bytes and not in the writer.
TEST(RtpAudioPacketizerPcm, QuarterRoundTripsThroughFloatAndInt32)
{
    for (AudioCodecType type : {AudioCodecType::PCM32Float, AudioCodecType::PCM32Fixed}) {
        SCOPED_TRACE(static_cast<int>(type));
        RtpPacketView view(MakePacket(12 + 4, 80));
        const auto context = Context(type, 48000, 1, 5);
        const float quarter = 0.25f;
        RtpAudioPacketizerPcm(view, context).PutPcmAudioChannel(&quarter, 0, 0, 1);
        if (type == AudioCodecType::PCM32Fixed) {
            int32_t stored;
            std::memcpy(&stored, PayloadBytes(view).data(), 4);
            // 0.25 * 2147483647 is 536870911.75, and the fraction is dropped rather than rounded
            // up.
            EXPECT_EQ(stored, 536870911);
        }
        float back = 0;
        EXPECT_EQ(RtpAudioDepacketizerPcm(view, context).GetPcmAudioChannel(&back, 0, 1, 0, 0), 1);
        // The tolerance is one step of the 32-bit scale, which covers the truncation on the way
        // in.
        EXPECT_NEAR(back, 0.25f, 1.0 / 2147483648.0);
    }
}

// Fills a version 0 24-bit packet in two halves, checking the raw bytes after each call, and then
// reads it back. It guards against a writer that fixes the byte order only at the end, or that
// turns the first half again during the second call.
TEST(RtpAudioPacketizerPcm, LegacyPacketFilledInTwoCallsIsBigEndianThroughout)
{
    const auto values = Ramp24(480);
    const auto source = Pcm24Buffer(values, 2);
    RtpPacketView view(AllocateAudioRtpPacket(static_cast<RtpPayloadType>(72), 240));
    const auto context = Context(AudioCodecType::PCM24Fixed, 48000, 2, 0);

    // Demands big-endian source values in the first `frames` stereo frames and zeros behind them,
    // so it catches wrong order as well as writes past the position. It names the first sample
    // that differs.
    auto bigEndianUpTo = [&](size_t frames) {
        const auto payload = PayloadBytes(view);
        for (size_t i = 0; i < 480; ++i) {
            // The mask removes the sign extension so that a negative value compares with its three
            // wire bytes: -8388608 becomes 0x800000.
            const uint32_t expected = i < 2 * frames ? static_cast<uint32_t>(values[i]) & 0xFFFFFF : 0;
            const uint32_t wire = (payload[3 * i] << 16) | (payload[3 * i + 1] << 8) | payload[3 * i + 2];
            if (wire != expected) {
                return testing::AssertionFailure() << "sample " << i;
            }
        }
        return testing::AssertionSuccess();
    };
    {
        // The packetizer stays alive while the bytes are checked, so wire order may not depend on
        // its destructor. The scope then closes it before the payload is opened for reading.
        RtpAudioPacketizerPcm packetizer(view, context);
        EXPECT_EQ(packetizer.PutFrameToRtpPacket(*source, 120, 0), 120);
        EXPECT_TRUE(bigEndianUpTo(120));
        // The last argument moves only the source, to frame 120. The place in the packet follows
        // from the position the first call left behind.
        EXPECT_EQ(packetizer.PutFrameToRtpPacket(*source, 120, 120), 120);
        EXPECT_TRUE(bigEndianUpTo(240));
        // Full: nothing more, nothing changed.
        EXPECT_EQ(packetizer.PutFrameToRtpPacket(*source, 10, 0), 0);
        EXPECT_EQ(packetizer.PutFrameToRtpPacket(*source), 0);
        EXPECT_TRUE(bigEndianUpTo(240));
    }

    // Received: the same values through both readers.
    RtpAudioDepacketizerPcm depacketizer(view, context);
    ASSERT_EQ(depacketizer.GetNumOfSamples(), 240);
    // No sample count is given here; the read has to leave the buffer describing what it
    // delivered, 240 frames * 2 channels * 3 bytes = 1440.
    auto out = media::AudioBuffer::Allocate(media::AudioFormat(AudioCodecType::PCM24Fixed, 48000, 2));
    EXPECT_EQ(depacketizer.GetFrameFromRtpPacket(*out, 0, 0, 0), 240);
    ASSERT_EQ(out->GetDataSize(), 1440u);
    EXPECT_EQ(std::memcmp(out->GetMemoryPtr(), source->GetMemoryPtr(), 1440), 0);
    std::vector<float> right(240);
    // A count of 0 asks for everything from the start frame to the end of the payload.
    EXPECT_EQ(depacketizer.GetPcmAudioChannel(right.data(), 1, 1, 0, 0), 240);
    for (size_t f = 0; f < 240; ++f) {
        // The factor is 1/8388607 as a float, the inverse of the largest 24-bit value. The
        // comparison is exact, so a reader that scaled in another way could fail through rounding
        // alone.
        ASSERT_EQ(right[f], static_cast<float>(values[2 * f + 1]) * 1.1920930e-07f) << f;
    }
}

// Separates the copying form, which takes a whole buffer, from the forms with a frame count. It
// also fixes that a refused call leaves the position at 0, since the whole-buffer write afterwards
// still finds room for all four frames.
TEST(RtpAudioPacketizerPcm, WholeBufferWritesWhereCountedFormsRefuse)
{
    // 8-bit PCM: only the whole-buffer form writes.
    const auto context = Context(AudioCodecType::PCM8FixedU, 48000, 2, 5);
    RtpPacketView view(MakePacket(12 + 8, 80));
    auto source = media::AudioBuffer::Allocate(media::AudioFormat(AudioCodecType::PCM8FixedU, 48000, 2),
                                               SampleCounter(6));
    std::memset(source->GetMemoryPtr(), 0xA0, 12);
    const float plane[6] = {};
    const float* planes[2] = {plane, plane};
    RtpAudioPacketizerPcm packetizer(view, context);
    EXPECT_EQ(packetizer.PutFrameToRtpPacket(*source, 4, 0), 0);
    EXPECT_EQ(packetizer.PutFrameToRtpPacket(planes, 2, 4, 0), 0);
    // The source holds 6 frames but the 8-byte payload takes only 4 stereo frames of 8-bit
    // samples, so the copy stops there.
    EXPECT_EQ(packetizer.PutFrameToRtpPacket(*source), 4);
    EXPECT_EQ(PayloadBytes(view), std::vector<uint8_t>(8, 0xA0));

    // The whole-buffer form needs the stream's channel count.
    RtpPacketView other(MakePacket(12 + 8, 80));
    const auto mono = media::AudioBuffer::Allocate(media::AudioFormat(AudioCodecType::PCM8FixedU, 48000, 1),
                                                   SampleCounter(4));
    // Four mono frames would fit by size, yet they are refused instead of being spread over two
    // channels.
    EXPECT_EQ(RtpAudioPacketizerPcm(other, context).PutFrameToRtpPacket(*mono), 0);
}

// Writes planes out of order and reads them back at an offset, for interleaved and planar streams
// and for both 24-bit byte orders. Passing one plane for a stereo stream must return 0 on either
// side.
TEST(RtpAudioPacketizerPcm, PlanesRoundTripAndChannelCountMustMatch)
{
    const std::vector<float> left = {0.5f, -0.25f, 0.125f, 0.0f};
    const std::vector<float> right = {-0.5f, 0.75f, -1.0f, 0.25f};
    const float* planes[2] = {left.data(), right.data()};
    for (RtpPayloadProtocolVersion version : {0u, 2u}) {
        for (AudioCodecType type : {AudioCodecType::PCM16Fixed, AudioCodecType::PCM24Fixed,
                                    AudioCodecType::PCM16FixedP, AudioCodecType::PCM32Float}) {
            SCOPED_TRACE(testing::Message() << "version " << version << " type " << static_cast<int>(type));
            const auto context = Context(type, 48000, 2, version);
            const size_t bytes = media::GetPcmFormatInfo(type).bytesPerSample;
            RtpPacketView view(MakePacket(12 + 2 * 4 * bytes, 80));
            {
                RtpAudioPacketizerPcm packetizer(view, context);
                EXPECT_EQ(packetizer.PutFrameToRtpPacket(planes, 1, 4, 0), 0);
                // Frames 1 to 3 of the planes go in first. The next call asks for three frames
                // from source frame 0 but finds room for one, so the left channel ends up as
                // -0.25, 0.125, 0, 0.5.
                EXPECT_EQ(packetizer.PutFrameToRtpPacket(planes, 2, 3, 1), 3);
                EXPECT_EQ(packetizer.PutFrameToRtpPacket(planes, 2, 3, 0), 1);
                EXPECT_EQ(packetizer.GetWritePosition(), 4);
            }
            std::vector<float> outLeft(5, 9.0f), outRight(5, 9.0f);
            float* outs[2] = {outLeft.data(), outRight.data()};
            RtpAudioDepacketizerPcm depacketizer(view, context);
            EXPECT_EQ(depacketizer.GetFrameFromRtpPacket(outs, 1, 4, 0, 0), 0);
            // Ten frames are requested and four exist. They land from output index 1 on, which
            // fills the five-element vectors exactly and leaves index 0 at 9.
            EXPECT_EQ(depacketizer.GetFrameFromRtpPacket(outs, 2, 10, 0, 1), 4);
            const std::vector<float> wantLeft = {9.0f, -0.25f, 0.125f, 0.0f, 0.5f};
            const std::vector<float> wantRight = {9.0f, 0.75f, -1.0f, 0.25f, -0.5f};
            for (size_t i = 0; i < 5; ++i) {
                // One 16-bit step is allowed, because that is the coarsest type in the list: -0.25
                // is stored as -8191 and comes back as about -0.24998.
                EXPECT_NEAR(outLeft[i], wantLeft[i], 1.0 / 32768) << i;
                EXPECT_NEAR(outRight[i], wantRight[i], 1.0 / 32768) << i;
            }
        }
    }
}

// The big-endian writer packs straight into wire order; the little-endian one goes through the conversion
// library. Every channel count and length, filled in two calls from an offset, must give the same samples
// with their bytes turned, and leave the bytes behind the write position alone.
TEST(RtpAudioPacketizerPcm, BigEndian24FromPlanesIsTheLittleEndianWriterTurned)
{
    // Inputs where two conversion paths are likeliest to differ: signed zero, values at and just
    // over full scale, huge and infinite ones, NaN, a denormal and a single 24-bit step. No result
    // is prescribed for them; the two writers only have to agree.
    const float special[] = {0.0f,       -0.0f,       1.0f,           -1.0f,
                             1.0000001f, -1.0000001f, 1e30f,          -1e30f,
                             HUGE_VALF,  -HUGE_VALF,  std::nanf(""),  1e-40f,
                             0.4999999f, -0.4999999f, 1.0f / 8388608, -1.0f / 8388608};
    constexpr size_t kOffset = 3;
    constexpr uint8_t kUntouched = 0xA5;
    for (unsigned channels = 1; channels <= 8; ++channels) {
        // The range holds lengths that divide evenly by 4, 8 and 16 as well as ones that leave a
        // remainder, so block processing and leftover frames are both exercised.
        for (size_t frames = 1; frames <= 21; ++frames) {
            SCOPED_TRACE(testing::Message() << channels << " channels, " << frames << " frames");
            std::vector<std::vector<float>> data(channels, std::vector<float>(kOffset + frames));
            std::vector<const float*> planes;
            for (unsigned c = 0; c < channels; ++c) {
                for (size_t f = 0; f < data[c].size(); ++f) {
                    const size_t i = f * channels + c;
                    // Every third interleaved sample takes the next special value, repeating after
                    // 16 of them. The rest follow a sine scaled to 1.2, so that some ordinary
                    // samples clip too.
                    data[c][f] = i % 3 == 0 ? special[(i / 3) % std::size(special)]
                                            : static_cast<float>(std::sin(0.37 * double(i))) * 1.2f;
                }
                planes.push_back(data[c].data());
            }
            // One frame more than written: it must keep its bytes.
            const size_t payload = (frames + 1) * channels * 3;
            std::vector<uint8_t> wire[2];
            for (RtpPayloadProtocolVersion version : {1u, 2u}) {
                const auto context = Context(AudioCodecType::PCM24Fixed, 48000, channels, version);
                RtpPacketView view(MakePacket(12 + payload, 100, std::vector<uint8_t>(payload, kUntouched)));
                RtpAudioPacketizerPcm packetizer(view, context);
                // Splits the frames unevenly: 21 become 11 and 10. For 1 or 2 frames the first
                // call takes everything, and the second must accept a count of 0 and return 0.
                const auto first = static_cast<SampleCounter>(frames / 2 + 1);
                ASSERT_EQ(packetizer.PutFrameToRtpPacket(planes.data(), channels, first, kOffset), first);
                // The source offset has to be moved on by hand, while the packetizer continues at
                // its own write position.
                ASSERT_EQ(packetizer.PutFrameToRtpPacket(planes.data(), channels,
                                                         static_cast<SampleCounter>(frames) - first,
                                                         kOffset + first),
                          static_cast<SampleCounter>(frames) - first);
                // Index 0 receives the big-endian bytes of version 1 and index 1 the little-endian
                // bytes of version 2.
                wire[version - 1] = PayloadBytes(view);
            }
            ASSERT_EQ(wire[0].size(), payload);
            for (size_t i = frames * channels * 3; i < payload; ++i) {
                EXPECT_EQ(wire[0][i], kUntouched) << "byte " << i;
            }
            for (size_t i = 0; i < frames * channels * 3; i += 3) {
                // Swapping the outer bytes turns a 24-bit sample; the middle one stays. Only
                // written samples are turned, so the comparison below also covers the untouched
                // tail of the little-endian packet.
                std::swap(wire[1][i], wire[1][i + 2]);
            }
            EXPECT_EQ(wire[0], wire[1]);
        }
    }
}

// The bytes of every whole sample of `width` bytes reversed.
std::vector<uint8_t> SamplesReversed(std::vector<uint8_t> bytes, size_t width)
{
    // A trailing piece shorter than one sample keeps its order: with width 3 and 7 bytes, two
    // samples are reversed and the last byte stays. The width must not be 0, or the loop would
    // never advance.
    for (size_t i = 0; i + width <= bytes.size(); i += width) {
        std::reverse(bytes.begin() + static_cast<ptrdiff_t>(i),
                     bytes.begin() + static_cast<ptrdiff_t>(i + width));
    }
    return bytes;
}

// A stream under a fixed payload type other than its format's own (the dynamic type a peer agreed for L16
// or L24) carries every sample big-endian: each writer gives the little-endian stream's bytes turned, each
// reader the same values from them, and a packet read and then filled again leaves in wire order. Under
// its format's own type 80 the stream stays little-endian.
TEST(RtpAudioPacketizerPcm, FixedPayloadTypeStreamIsInNetworkOrderEveryWay)
{
    const std::vector<float> left = {0.5f, -0.25f, 0.125f, -0.75f, 0.3f, -1.0f};
    const std::vector<float> right = {-0.5f, 0.75f, -0.0625f, 0.25f, 0.9f, 1.0f};
    const float* planes[2] = {left.data(), right.data()};
    constexpr SampleCounter kFrames = 6;
    for (AudioCodecType type : {AudioCodecType::PCM16Fixed, AudioCodecType::PCM24Fixed,
                                AudioCodecType::PCM32Fixed, AudioCodecType::PCM32Float}) {
        const size_t width = media::GetPcmFormatInfo(type).bytesPerSample;
        // The block is 32-bit float whatever the stream type, so the writers that take it have to
        // convert as well as order the bytes.
        auto block =
            media::AudioBuffer::Allocate(media::AudioFormat(AudioCodecType::PCM32Float, 48000, 2), kFrames);
        auto* interleaved = reinterpret_cast<float*>(block->GetMemoryPtr());
        for (SampleCounter f = 0; f < kFrames; ++f) {
            interleaved[2 * f] = left[size_t(f)];
            interleaved[2 * f + 1] = right[size_t(f)];
        }
        // Each writer: planes in two calls, the whole block, counted parts of it, one channel at a time.
        const std::function<void(RtpAudioPacketizerPcm&)> writers[] = {
            [&](RtpAudioPacketizerPcm& p) {
                p.PutFrameToRtpPacket(planes, 2, 2, 0);
                p.PutFrameToRtpPacket(planes, 2, kFrames - 2, 2);
            },
            [&](RtpAudioPacketizerPcm& p) { p.PutFrameToRtpPacket(*block); },
            [&](RtpAudioPacketizerPcm& p) {
                p.PutFrameToRtpPacket(*block, 4, 0);
                p.PutFrameToRtpPacket(*block, kFrames - 4, 4);
            },
            [&](RtpAudioPacketizerPcm& p) {
                // Both calls start at frame 0, because a channel write does not consume frames for
                // the other channel.
                p.PutPcmAudioChannel(left.data(), 0, 0, kFrames);
                p.PutPcmAudioChannel(right.data(), 1, 0, kFrames);
            },
        };
        // Gives each run a fresh packet and packetizer, so no position or byte-order state carries
        // over. The bytes are copied while the packetizer is still open.
        const auto write = [&](const RtpTransportContext& context, size_t writer) {
            RtpPacketView view(MakePacket(12 + size_t(kFrames) * 2 * width, 80));
            RtpAudioPacketizerPcm packetizer(view, context);
            writers[writer](packetizer);
            return PayloadBytes(view);
        };
        const auto littleEndian = Context(type, 48000, 2, 5);
        for (const uint16_t fixed : {96, 80}) {
            SCOPED_TRACE(testing::Message() << "type " << static_cast<int>(type) << ", fixed type " << fixed);
            auto context = littleEndian;
            // Only the payload type changes between the two streams; with the same format and
            // version, any difference in the bytes comes from it.
            context.payloadType = fixed;
            EXPECT_EQ(IRtpIo::IsNetworkOrderPcm(context), fixed != 80);
            for (size_t writer = 0; writer < std::size(writers); ++writer) {
                const auto reference = write(littleEndian, writer);
                const auto wire = write(context, writer);
                EXPECT_EQ(wire, fixed == 80 ? reference : SamplesReversed(reference, width))
                    << "writer " << writer;
            }
            const auto reference = write(littleEndian, 1);
            const auto wire = write(context, 1);
            std::vector<float> want(size_t(kFrames) * 2);
            {
                // The expected values come from the little-endian packet through the same reader,
                // so they already contain the rounding of the stream type and can be compared
                // exactly.
                RtpPacketView view(MakePacket(12 + reference.size(), 80, reference));
                RtpAudioDepacketizerPcm(view, littleEndian).GetInterleavedFloats(want.data(), kFrames, 0);
            }
            // Read straight, and through the buffer and the channel reader after the payload was turned.
            RtpPacketView view(MakePacket(12 + wire.size(), fixed, wire));
            std::vector<float> straight(want.size());
            {
                // Passing false makes the reader decode wire order on the fly and leave the
                // payload as it is. The next depacketizer on this view therefore still starts from
                // wire order.
                RtpAudioDepacketizerPcm depacketizer(view, context, false);
                EXPECT_EQ(depacketizer.GetInterleavedFloats(straight.data(), kFrames, 0), kFrames);
            }
            EXPECT_EQ(straight, want);
            auto out = media::AudioBuffer::Allocate(media::AudioFormat(AudioCodecType::PCM32Float, 48000, 2));
            // Opened without the false argument, this one works on the payload turned to host
            // order. The buffer read and the channel read share that state, so a second turn
            // between them would spoil the samples.
            RtpAudioDepacketizerPcm depacketizer(view, context);
            EXPECT_EQ(depacketizer.GetFrameFromRtpPacket(*out, 0, 0, 0), kFrames);
            EXPECT_EQ(std::vector<float>(reinterpret_cast<const float*>(out->GetMemoryPtr()),
                                         reinterpret_cast<const float*>(out->GetMemoryPtr()) + want.size()),
                      want);
            std::vector<float> channel(static_cast<size_t>(kFrames));
            EXPECT_EQ(depacketizer.GetPcmAudioChannel(channel.data(), 1, 1, 0, 0), kFrames);
            for (size_t f = 0; f < channel.size(); ++f) {
                EXPECT_NEAR(channel[f], right[f], 1.0 / 32767) << f;
            }
            // Opening the packetizer is enough to restore wire order; nothing is written before
            // the bytes are compared.
            RtpAudioPacketizerPcm again(view, context);
            EXPECT_EQ(PayloadBytes(view), wire);
        }
    }
}

// An interleaved source must be split into planes: frames (1, 2) and (3, 4) are laid out as 1, 3,
// 2, 4. The single-channel calls return 0 for this layout, in reading as well as in writing and
// clearing.
TEST(RtpAudioPacketizerPcm, PlanarStreamLaysChannelAfterChannelAndRefusesChannelWrites)
{
    const auto context = Context(AudioCodecType::PCM16FixedP, 16000, 2, 5);
    RtpPacketView view(MakePacket(12 + 8, 80));
    auto source = media::AudioBuffer::Allocate(media::AudioFormat(AudioCodecType::PCM16Fixed, 16000, 2),
                                               SampleCounter(2));
    const int16_t samples[] = {1, 2, 3, 4};  // frames (1, 2) and (3, 4)
    std::memcpy(source->GetMemoryPtr(), samples, sizeof samples);
    RtpAudioPacketizerPcm packetizer(view, context);
    EXPECT_EQ(packetizer.PutFrameToRtpPacket(*source), 2);
    EXPECT_EQ(PayloadBytes(view), (std::vector<uint8_t>{1, 0, 3, 0, 2, 0, 4, 0}));
    const float one = 1.0f;
    EXPECT_EQ(packetizer.PutPcmAudioChannel(&one, 0, 0, 1), 0);
    EXPECT_EQ(packetizer.ZeroPcmAudioChannel(0, 0, 1), 0);
    float back = 0;
    EXPECT_EQ(RtpAudioDepacketizerPcm(view, context).GetPcmAudioChannel(&back, 0, 1, 0, 0), 0);
}

// Clears channel 1 in the first 10 of 240 frames. In 16-bit stereo that is bytes 2 and 3 of each
// 4-byte frame; the 0x55 fill shows up a write to channel 0 or beyond frame 9.
TEST(RtpAudioPacketizerPcm, ZeroChannelClearsOnlyThatChannel)
{
    const auto context = Context(AudioCodecType::PCM16Fixed, 48000, 2, 5);
    RtpPacketView view(MakePacket(12 + 960, 95, std::vector<uint8_t>(960, 0x55)));
    RtpAudioPacketizerPcm packetizer(view, context);
    EXPECT_EQ(packetizer.ZeroPcmAudioChannel(1, 0, 10), 10);
    const auto payload = PayloadBytes(view);
    for (size_t f = 0; f < 240; ++f) {
        const uint8_t expected = f < 10 ? 0 : 0x55;
        ASSERT_EQ(payload[4 * f + 0], 0x55) << f;
        ASSERT_EQ(payload[4 * f + 1], 0x55) << f;
        ASSERT_EQ(payload[4 * f + 2], expected) << f;
        ASSERT_EQ(payload[4 * f + 3], expected) << f;
    }
}

TEST(RtpAudioPacketizerPcm, ChannelOutsideStreamAndPartialFrameAreNeverWritten)
{
    // 16-bit stereo with one stray byte: 2 whole frames.
    const auto context = Context(AudioCodecType::PCM16Fixed, 48000, 2, 5);
    RtpPacketView view(MakePacket(12 + 9, 95, std::vector<uint8_t>(9, 0x55)));
    RtpAudioPacketizerPcm packetizer(view, context);
    // 9 bytes / 4 bytes per frame leaves 2 whole frames; the remainder never counts as a frame.
    EXPECT_EQ(packetizer.GetPayloadFrames(), 2);
    const float loud[3] = {0.5f, 0.5f, 0.5f};
    // Valid channels are 0 and 1. Accepting 2 would place samples in the following frame and, at
    // the end, beyond the payload.
    EXPECT_EQ(packetizer.PutPcmAudioChannel(loud, 2, 0, 3), 0);
    EXPECT_EQ(packetizer.ZeroPcmAudioChannel(2, 0, 3), 0);
    // Starting at frame 1 leaves room for one of the three frames. The position is still 0
    // afterwards, which is why the plane write below can store two.
    EXPECT_EQ(packetizer.PutPcmAudioChannel(loud, 1, 1, 3), 1);
    const float* planes[2] = {loud, loud};
    EXPECT_EQ(packetizer.PutFrameToRtpPacket(planes, 2, 3, 0), 2);
    EXPECT_EQ(PayloadBytes(view).back(), 0x55);
}

TEST(RtpAudioPacketView, PacketWithoutPayloadHasNothingToReadOrWrite)
{
    const auto legacy = Context(AudioCodecType::PCM24Fixed, 48000, 2, 0);
    const auto modern = Context(AudioCodecType::PCM16Fixed, 48000, 2, 5);
    // The sizes stand for no packet at all, a packet shorter than the 12-byte header, and a header
    // with nothing behind it.
    for (size_t size : {0u, 5u, 12u}) {
        for (const RtpTransportContext* context : {&legacy, &modern}) {
            SCOPED_TRACE(size);
            RtpPacketView view(size == 0 ? nullptr : MakePacket(size, 72));
            // A copy of the raw packet, header included. The legacy context matters here, since
            // its byte turning must not touch header bytes when there is no payload.
            const std::vector<uint8_t> before =
                size == 0 ? std::vector<uint8_t>{}
                          : std::vector<uint8_t>(view.packet->GetDataPtr(), view.packet->GetDataPtr() + size);
            auto buffer = media::AudioBuffer::Allocate(context->format, SampleCounter(4));
            float f[4] = {};
            float* planes[2] = {f, f};
            {
                RtpAudioDepacketizerPcm depacketizer(view, *context);
                EXPECT_FALSE(depacketizer.IsValidRtpFormat());
                EXPECT_FALSE(depacketizer.GetPayloadBuffer());
                EXPECT_EQ(depacketizer.GetNumOfSamples(), 0);
                // The channel count reported is that of a usable payload, so it is 0 here although
                // the context says stereo.
                EXPECT_EQ(depacketizer.GetNumOfChannels(), 0u);
                EXPECT_EQ(depacketizer.GetFrameFromRtpPacket(*buffer, 0, 0, 0), 0);
                EXPECT_EQ(depacketizer.GetFrameFromRtpPacket(planes, 2, 4, 0, 0), 0);
                EXPECT_EQ(depacketizer.GetPcmAudioChannel(f, 0, 1, 0, 0), 0);
                EXPECT_FALSE(depacketizer.CreateInterimBufferFromData(f, false));
                RtpAudioPacketizerPcm packetizer(view, *context);
                EXPECT_FALSE(packetizer.IsValidRtpFormat());
                EXPECT_EQ(packetizer.PutFrameToRtpPacket(*buffer), 0);
                EXPECT_EQ(packetizer.PutFrameToRtpPacket(*buffer, 4, 0), 0);
                EXPECT_EQ(packetizer.PutPcmAudioChannel(f, 0, 0, 4), 0);
                EXPECT_EQ(packetizer.ZeroPcmAudioChannel(0, 0, 4), 0);
            }
            // The check comes after both objects are destroyed, so their destructors are covered
            // too. With size 0 the view holds no packet to look into.
            if (size != 0) {
                EXPECT_EQ(std::vector<uint8_t>(view.packet->GetDataPtr(), view.packet->GetDataPtr() + size),
                          before);
            }
        }
    }
}

TEST(RtpAudioDepacketizerPcm, ReadsOneChannelFromAnOffset)
{
    std::vector<uint8_t> payload(960);
    for (size_t f = 0; f < 240; ++f) {
        // Gives -12000 in frame 0 and 11900 in frame 239, all within 16 bits. The left channel
        // stays zero, so reading the wrong one cannot match.
        const auto right = static_cast<int16_t>(f * 100 - 12000);
        payload[4 * f + 2] = static_cast<uint8_t>(right);
        payload[4 * f + 3] = static_cast<uint8_t>(static_cast<uint16_t>(right) >> 8);
    }
    RtpPacketView view(MakePacket(12 + 960, 95, payload));
    const auto context = Context(AudioCodecType::PCM16Fixed, 48000, 2, 1);
    RtpAudioDepacketizerPcm depacketizer(view, context);
    EXPECT_EQ(depacketizer.GetNumOfSamples(), 240);
    EXPECT_EQ(depacketizer.GetNumOfChannels(), 2u);
    std::vector<float> out(100, 9.0f);
    // Starts at frame 200 and asks for 100 frames, of which 240 - 200 = 40 exist. The first is 200
    // * 100 - 12000 = 8000, read as 8000 / 32767, about 0.244.
    EXPECT_EQ(depacketizer.GetPcmAudioChannel(out.data(), 1, 1, 200, 100), 40);
    for (size_t i = 0; i < 40; ++i) {
        EXPECT_EQ(out[i], static_cast<float>((200 + static_cast<int>(i)) * 100 - 12000) * 3.0518509e-05f);
    }
    EXPECT_EQ(out[40], 9.0f);
    EXPECT_EQ(depacketizer.GetPcmAudioChannel(out.data(), 2, 1, 0, 1), 0);
    // A start frame equal to the frame count is already past the end and yields nothing.
    EXPECT_EQ(depacketizer.GetPcmAudioChannel(out.data(), 1, 1, 240, 1), 0);

    // Only packets whose payload type is an audio type.
    RtpPacketView other(MakePacket(12 + 960, 73, payload));
    EXPECT_EQ(RtpAudioDepacketizerPcm(other, context).GetPcmAudioChannel(out.data(), 1, 1, 0, 0), 0);
}

// Follows one packet through two readers and a packetizer. The byte-order state has to live in the
// view, because each reader is a temporary that is gone before the next one opens.
TEST(RtpAudioDepacketizerPcm, LegacyPayloadTurnsOnceAndGoesBackForSending)
{
    const auto context = Context(AudioCodecType::PCM24Fixed, 48000, 2, 1);
    const std::vector<uint8_t> wire = {0x12, 0x34, 0x56, 0xAB, 0xCD, 0xEF};
    RtpPacketView view(MakePacket(12 + 6, 100, wire));
    float first = 0;
    RtpAudioDepacketizerPcm(view, context).GetPcmAudioChannel(&first, 0, 1, 0, 0);
    // The first reader leaves the payload in host order, low byte first, in the packet itself.
    EXPECT_EQ(PayloadBytes(view), (std::vector<uint8_t>{0x56, 0x34, 0x12, 0xEF, 0xCD, 0xAB}));
    // A second reader of the same packet reads the same values.
    float again = 0;
    RtpAudioDepacketizerPcm(view, context).GetPcmAudioChannel(&again, 0, 1, 0, 0);
    // Had the second reader turned the bytes again, it would have read 0x563412 instead of
    // 0x123456.
    EXPECT_EQ(again, first);
    EXPECT_EQ(first, static_cast<float>(0x123456) * 1.1920930e-07f);
    // A packetizer on it puts the payload back in wire order.
    RtpAudioPacketizerPcm packetizer(view, context);
    EXPECT_EQ(PayloadBytes(view), wire);
}

// The one-pass reader into interleaved floats gives what the buffer reader gives, for every payload
// the receiver stores that way; a legacy payload is read in wire order and left as it came.
TEST(RtpAudioDepacketizerPcm, InterleavedFloatsMatchTheBufferReaderAndKeepTheWireOrder)
{
    const auto values = Ramp24(2 * 37);
    const struct
    {
        const char* what;
        AudioCodecType type;
        unsigned pt;
        RtpPayloadProtocolVersion version;
        unsigned bytesPerSample;
        bool bigEndian;
    } cases[] = {
        {"legacy 24-bit", AudioCodecType::PCM24Fixed, 100, 1, 3, true},
        {"24-bit little-endian", AudioCodecType::PCM24Fixed, 80, 5, 3, false},
        {"16-bit", AudioCodecType::PCM16Fixed, 80, 5, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> wire;
        for (const int32_t v : values) {
            // The 16-bit case keeps the upper 16 of the 24 bits, so one ramp serves both widths:
            // -8348105 becomes -32610.
            const auto u = static_cast<uint32_t>(c.bytesPerSample == 2 ? v >> 8 : v);
            const uint8_t bytes[3] = {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8),
                                      static_cast<uint8_t>(u >> 16)};
            for (unsigned b = 0; b < c.bytesPerSample; ++b) {
                // Picks bytes from the top down for big-endian payloads. With three bytes per
                // sample the indices run 2, 1, 0.
                wire.push_back(bytes[c.bigEndian ? c.bytesPerSample - 1 - b : b]);
            }
        }
        const auto context = Context(c.type, 48000, 2, c.version);
        RtpPacketView direct(MakePacket(12 + wire.size(), c.pt, wire));
        std::vector<float> got(2 * 40, 9.0f);
        {
            RtpAudioDepacketizerPcm depacketizer(direct, context, false);
            ASSERT_EQ(depacketizer.GetNumOfSamples(), 37);
            // Of 37 frames, 34 remain from frame 3 on, though 40 are requested. Starting at frame
            // 37 in the next call leaves none.
            EXPECT_EQ(depacketizer.GetInterleavedFloats(got.data(), 40, 3), 34);
            EXPECT_EQ(depacketizer.GetInterleavedFloats(got.data(), 1, 37), 0);
        }
        EXPECT_EQ(PayloadBytes(direct), wire);
        EXPECT_FALSE(direct.pcmInHostOrder);

        // The buffer reader gets its own copy of the packet, since it may turn the payload while
        // the first packet must keep its wire bytes.
        RtpPacketView viaBuffer(MakePacket(12 + wire.size(), c.pt, wire));
        auto out = media::AudioBuffer::Allocate(media::AudioFormat(AudioCodecType::PCM32Float, 48000, 2));
        EXPECT_EQ(RtpAudioDepacketizerPcm(viaBuffer, context).GetFrameFromRtpPacket(*out, 0, 3, 0), 34);
        const auto* expected = reinterpret_cast<const float*>(out->GetMemoryPtr());
        for (size_t i = 0; i < 2 * 34; ++i) {
            ASSERT_EQ(got[i], expected[i]) << i;
        }
        // The first slot behind the 34 stereo frames still has its initial value, so the reader
        // stopped at the end of the payload.
        EXPECT_EQ(got[2 * 34], 9.0f);
    }
}

// The payload buffer is a window onto the packet and not a copy: its memory begins right behind
// the 12-byte header. The stream's 16FixedM type is presented as PCM16Fixed, and 7 payload bytes
// make 3 mono samples with one byte left over.
TEST(RtpAudioPacketView, PayloadBufferIsTheIntelVariantOverThePacket)
{
    const auto context = Context(AudioCodecType::PCM16FixedM, 16000, 1, 5);
    RtpPacketView view(MakePacket(12 + 7, 80));
    RtpAudioPacketizerPcm packetizer(view, context);
    EXPECT_EQ(packetizer.GetPayloadCodecType(), AudioCodecType::PCM16Fixed);
    const auto buffer = packetizer.GetPayloadBuffer();
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->GetAudioCodecType(), AudioCodecType::PCM16Fixed);
    EXPECT_EQ(buffer->GetNumPcmSamples(), 3);
    EXPECT_EQ(buffer->GetMemoryPtr(), reinterpret_cast<uint8_t*>(view.packet->GetDataPtr()) + 12);
    // Asking again returns the same buffer object, so callers can compare or reuse it.
    EXPECT_EQ(packetizer.GetPayloadBuffer(), buffer);

    float interim[3] = {};
    RtpAudioDepacketizerPcm depacketizer(view, context);
    // The returned buffer lies directly on the caller's array, which must therefore outlive it. It
    // takes its length, 3 samples, from the payload and is typed as planar float.
    const auto attached = depacketizer.CreateInterimBufferFromData(interim, true);
    ASSERT_TRUE(attached);
    EXPECT_EQ(attached->GetAudioCodecType(), AudioCodecType::PCM32FloatP);
    EXPECT_EQ(attached->GetNumPcmSamples(), 3);
    EXPECT_EQ(attached->GetMemoryPtr(), reinterpret_cast<uint8_t*>(interim));
}

TEST(RtpAudioPacketView, SixtyFourBitSamplesHaveNoWireForm)
{
    // Behind the 12-byte header they would lie misaligned; no payload type names them.
    const auto context = payload_test::Context(media::AudioCodecType::PCM64Float, 48000, 1, 5);
    // The 16 payload bytes would be two whole samples, so the refusals below come from the sample
    // type and not from a lack of room.
    RtpPacketView view(payload_test::MakePacket(12 + 16, 80));
    auto source = media::AudioBuffer::Allocate(context.format, media::SampleCounter(2));
    RtpAudioPacketizerPcm packetizer(view, context);
    EXPECT_FALSE(packetizer.IsValidRtpFormat());
    EXPECT_EQ(packetizer.PutFrameToRtpPacket(*source), 0);
    RtpAudioDepacketizerPcm depacketizer(view, context);
    EXPECT_EQ(depacketizer.GetNumOfSamples(), 0);
    EXPECT_EQ(depacketizer.GetFrameFromRtpPacket(*source, 0, 0, 0), 0);
}

}  // namespace
}  // namespace Network
