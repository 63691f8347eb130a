#include "codecs/mpeg/mpeg_frame_header.h"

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

// Unpadded frame lengths by [sample-rate index][layer - 1][bit-rate index], so that no header costs a
// division.
struct FrameLengths
{
    std::uint16_t bytes[9][3][16] = {};
};

constexpr FrameLengths MakeFrameLengths()
{
    FrameLengths t;
    for (unsigned rate = 0; rate < 9; ++rate) {
        const unsigned version = rate / 3 + 1;
        for (unsigned layer = 1; layer <= 3; ++layer) {
            for (unsigned index = 1; index < 15; ++index) {
                const unsigned bitsPerSecond = kBitRates[version == 1 ? 0 : 1][layer - 1][index] * 1000;
                const unsigned sampleRate = kSampleRates[rate];
                unsigned bytes = 0;
                if (layer == 1) {
                    bytes = 12 * bitsPerSecond / sampleRate * 4;
                } else if (layer == 2 || version == 1) {
                    bytes = 144 * bitsPerSecond / sampleRate;
                } else {
                    bytes = 72 * bitsPerSecond / sampleRate;
                }
                t.bytes[rate][layer - 1][index] = static_cast<std::uint16_t>(bytes);
            }
        }
    }
    return t;
}

constexpr FrameLengths kFrameLengths = MakeFrameLengths();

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
    return FrameBytes > used ? FrameBytes - used : 0;
}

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
    if (versionBits == 1 || layerBits == 0 || bitRateIndex == 0 || bitRateIndex == 15 ||
        sampleRateBits == 3 || emphasis == 2) {
        return false;
    }
    h.Word = HeaderWord(p);
    h.Version = versionBits == 3 ? 1 : versionBits == 2 ? 2 : 3;
    h.Layer = 4 - layerBits;
    h.Crc = (p[1] & 1) == 0;
    h.BitRateIndex = bitRateIndex;
    h.BitRate = kBitRates[h.Version == 1 ? 0 : 1][h.Layer - 1][bitRateIndex];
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
    // Layer I pads by a four-byte slot.
    h.FrameBytes = kFrameLengths.bytes[h.SampleRateIndex][h.Layer - 1][bitRateIndex] +
                   (h.Layer == 1 ? h.PaddingBit * 4 : h.PaddingBit);
    h.SamplesPerFrame = h.Layer == 1 ? 384 : h.Layer == 2 || h.Version == 1 ? 1152 : 576;
    return true;
}

bool SameStream(const FrameHeader& a, const FrameHeader& b)
{
    return a.Version == b.Version && a.Layer == b.Layer && a.SampleRateIndex == b.SampleRateIndex &&
           a.Channels == b.Channels;
}

std::uint64_t Id3v2TagBytes(const std::uint8_t* p)
{
    if (p[0] != 'I' || p[1] != 'D' || p[2] != '3') {
        return 0;
    }
    // Major versions 2 to 4; the size is four 7-bit bytes.
    if (p[3] < 2 || p[3] > 4 || p[4] == 0xFF || (p[6] | p[7] | p[8] | p[9]) & 0x80) {
        return 0;
    }
    const std::uint64_t body = static_cast<std::uint64_t>(p[6]) << 21 |
                               static_cast<std::uint64_t>(p[7]) << 14 |
                               static_cast<std::uint64_t>(p[8]) << 7 | p[9];
    const bool footer = p[3] == 4 && (p[5] & 0x10) != 0;
    return kId3v2HeaderBytes + body + (footer ? kId3v2HeaderBytes : 0);
}

}  // namespace MPEG
