/*
 * Decodes MPEG audio frame headers and ID3v2 tag headers into the sizes that tell how far to read
 * or skip. ParseFrameHeader fills a FrameHeader from four bytes through the tables here; the size
 * methods and ReadMainDataBegin then work from its layer, version and channels. Nothing is kept
 * between calls.
 */
#include "codecs/mpeg_frame_header.h"

namespace MPEG {

namespace {

// kbit/s by [MPEG-1 or not][layer - 1][index]; index 0 (free format) and 15 are refused before use.
constexpr unsigned kBitRates[2][3][16] = {
    {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
    },
    {
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
    },
};

constexpr unsigned kSampleRates[9] = {44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000};

}  // namespace

unsigned FrameHeader::SideInfoBytes() const
{
    if (Layer != 3) {
        return 0;
    }
    if (Version == 1) {
        return Channels == 1 ? 17 : 32;
    }
    return Channels == 1 ? 9 : 17;
}

unsigned FrameHeader::MainDataBytes() const
{
    const unsigned used = HeaderBytes() + SideInfoBytes();
    // Gives 0 instead of wrapping around when header and side information fill the frame.
    return FrameBytes > used ? FrameBytes - used : 0;
}

// Reads four bytes unchecked, so the caller must hold that many. On failure h stays untouched,
// which FrameReader's reuse of parsed slots relies on.
bool ParseFrameHeader(const std::uint8_t* p, FrameHeader& h)
{
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) {
        return false;
    }
    const unsigned versionBits = (p[1] >> 3) & 3;
    const unsigned layerBits = (p[1] >> 1) & 3;
    const unsigned bitRateIndex = p[2] >> 4;
    const unsigned sampleRateBits = (p[2] >> 2) & 3;
    const unsigned emphasis = p[3] & 3;
    // These refusals also guard the tables: layer bits 0 would give layer 4, and rate bits 3 in
    // MPEG-2.5 index 9, both past the end.
    if (versionBits == 1 || layerBits == 0 || bitRateIndex == 0 || bitRateIndex == 15 ||
        sampleRateBits == 3 || emphasis == 2) {
        return false;
    }
    h.Word = static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
             static_cast<std::uint32_t>(p[2]) << 8 | p[3];
    h.Version = versionBits == 3 ? 1 : versionBits == 2 ? 2 : 3;
    h.Layer = 4 - layerBits;
    h.Crc = (p[1] & 1) == 0;
    h.BitRateIndex = bitRateIndex;
    h.BitRate = kBitRates[h.Version == 1 ? 0 : 1][h.Layer - 1][bitRateIndex];
    // MPEG-2 with rate bits 1 gives 1 * 3 + 1 = 4, so 24000 Hz.
    h.SampleRateIndex = (h.Version - 1) * 3 + sampleRateBits;
    h.SampleRate = kSampleRates[h.SampleRateIndex];
    h.PaddingBit = (p[2] >> 1) & 1;
    h.Private = p[2] & 1;
    h.Mode = p[3] >> 6;
    h.ModeExtension = (p[3] >> 4) & 3;
    h.Copyright = (p[3] & 0x08) != 0;
    h.Original = (p[3] & 0x04) != 0;
    h.Emphasis = emphasis;
    h.Channels = h.Mode == 3 ? 1 : 2;
    const unsigned bitsPerSecond = h.BitRate * 1000;
    if (h.Layer == 1) {
        h.SamplesPerFrame = 384;
        h.FrameBytes = (12 * bitsPerSecond / h.SampleRate + h.PaddingBit) * 4;
    } else if (h.Layer == 2 || h.Version == 1) {
        h.SamplesPerFrame = 1152;
        // 128 kbit/s at 44100 Hz gives 417 bytes, or 418 with padding.
        h.FrameBytes = 144 * bitsPerSecond / h.SampleRate + h.PaddingBit;
    } else {
        h.SamplesPerFrame = 576;
        h.FrameBytes = 72 * bitsPerSecond / h.SampleRate + h.PaddingBit;
    }
    return true;
}

// Bit rate and padding may change between frames of one stream, so they are not compared; stereo
// and joint stereo match through Channels.
bool SameStream(const FrameHeader& a, const FrameHeader& b)
{
    return a.Version == b.Version && a.Layer == b.Layer && a.SampleRateIndex == b.SampleRateIndex &&
           a.Channels == b.Channels;
}

int ReadMainDataBegin(const std::uint8_t* frame, std::size_t size, const FrameHeader& header)
{
    if (header.Layer != 3) {
        return 0;
    }
    const unsigned at = header.HeaderBytes();
    if (size < at + 2u) {
        return -1;
    }
    // Nine bits in MPEG-1, eight in MPEG-2 and 2.5.
    if (header.Version == 1) {
        return static_cast<int>(frame[at]) << 1 | frame[at + 1] >> 7;
    }
    return frame[at];
}

// Needs ten readable bytes once "ID3" matches. The result includes the tag's header, so 0 can only
// mean no valid tag.
std::uint64_t Id3v2TagBytes(const std::uint8_t* p)
{
    if (p[0] != 'I' || p[1] != 'D' || p[2] != '3') {
        return 0;
    }
    // Major versions 2 to 4; the size is four 7-bit bytes.
    if (p[3] < 2 || p[3] > 4 || p[4] == 0xFF || (p[6] | p[7] | p[8] | p[9]) & 0x80) {
        return 0;
    }
    // Size bytes 0, 0, 2, 1 give 2 * 128 + 1 = 257.
    const std::uint64_t body = static_cast<std::uint64_t>(p[6]) << 21 |
                               static_cast<std::uint64_t>(p[7]) << 14 |
                               static_cast<std::uint64_t>(p[8]) << 7 | p[9];
    // The size field leaves out the footer, which exists from version 4 on.
    const bool footer = p[3] == 4 && (p[5] & 0x10) != 0;
    return kId3v2HeaderBytes + body + (footer ? kId3v2HeaderBytes : 0);
}

}  // namespace MPEG
