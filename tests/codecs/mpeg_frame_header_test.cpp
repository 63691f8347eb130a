#include "codecs/mpeg/mpeg_frame_header.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Frame lengths of headers across versions, layers and padding, against values worked out by hand from
// bit rate, sample rate and samples per frame.
TEST(MpegFrameHeader, FrameLengthsOfEveryVersionAndLayer)
{
    struct Case
    {
        const char* name;
        std::uint8_t bytes[4];
        unsigned frameBytes;
        unsigned samplesPerFrame;
    };
    const Case cases[] = {
        {"MPEG-1 III 128k 44100", {0xFF, 0xFB, 0x90, 0x00}, 417, 1152},
        {"MPEG-1 III 128k 44100 padded", {0xFF, 0xFB, 0x92, 0x00}, 418, 1152},
        {"MPEG-1 II 192k 48000", {0xFF, 0xFD, 0xA4, 0x00}, 576, 1152},
        {"MPEG-1 I 32k 32000", {0xFF, 0xFF, 0x18, 0x00}, 48, 384},
        {"MPEG-1 I 32k 32000 padded", {0xFF, 0xFF, 0x1A, 0x00}, 52, 384},
        {"MPEG-2 I 256k 16000", {0xFF, 0xF7, 0xE8, 0x00}, 768, 384},
        {"MPEG-2 III 8k 22050", {0xFF, 0xF3, 0x10, 0x00}, 26, 576},
        {"MPEG-2.5 III 8k 8000", {0xFF, 0xE3, 0x18, 0xC0}, 72, 576},
        {"MPEG-2.5 II 160k 8000 padded: the longest", {0xFF, 0xE5, 0xEA, 0x00}, 2881, 1152},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MPEG::FrameHeader header;
        ASSERT_TRUE(MPEG::ParseFrameHeader(c.bytes, header));
        EXPECT_EQ(c.frameBytes, header.FrameBytes);
        EXPECT_EQ(c.samplesPerFrame, header.SamplesPerFrame);
        // The length with either padding is the one the header with that padding bit states.
        for (const unsigned bit : {0u, 1u}) {
            const std::uint8_t other[4] = {
                c.bytes[0], c.bytes[1], static_cast<std::uint8_t>((c.bytes[2] & ~2) | bit << 1), c.bytes[3]};
            MPEG::FrameHeader padded;
            ASSERT_TRUE(MPEG::ParseFrameHeader(other, padded));
            EXPECT_EQ(padded.FrameBytes, header.FrameBytesWithPadding(bit)) << bit;
            EXPECT_EQ(header.Word ^ padded.Word, header.PaddingBit != bit ? MPEG::kHeaderPaddingBit : 0u);
        }
    }
    EXPECT_EQ(MPEG::kMaxFrameBytes, 2881u);
}

}  // namespace
