#pragma once

#include <cstddef>
#include <cstdint>

namespace MPEG {

// One MPEG audio frame header (MPEG-1, MPEG-2 and MPEG-2.5, layers I to III) with the values derived
// from it. Only headers whose every field is usable parse: no free-format bit rate (its frame length is
// not in the header), no reserved version, layer, bit rate, sample rate or emphasis.
struct FrameHeader
{
    std::uint32_t Word = 0;        // the four header bytes, first byte highest
    unsigned Version = 0;          // 1 MPEG-1, 2 MPEG-2, 3 MPEG-2.5
    unsigned Layer = 0;            // 1 to 3
    bool Crc = false;              // a 16-bit CRC follows the header
    unsigned BitRateIndex = 0;     // 1 to 14
    unsigned BitRate = 0;          // kbit/s
    unsigned SampleRateIndex = 0;  // 0 to 8 over 44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000
    unsigned SampleRate = 0;       // Hz
    unsigned PaddingBit = 0;
    unsigned Private = 0;
    unsigned Mode = 0;  // 0 stereo, 1 joint stereo, 2 dual channel, 3 mono
    unsigned ModeExtension = 0;
    bool Copyright = false;
    bool Original = false;
    unsigned Emphasis = 0;
    unsigned Channels = 0;
    unsigned FrameBytes = 0;  // the whole frame, header included
    unsigned SamplesPerFrame = 0;

    // Bytes of padding: the padding bit, a four-byte slot in layer I.
    unsigned PaddingBytes() const { return Layer == 1 ? PaddingBit * 4 : PaddingBit; }
    // The frame's length had its padding bit been `bit`.
    unsigned FrameBytesWithPadding(unsigned bit) const
    {
        return FrameBytes - PaddingBytes() + (Layer == 1 ? bit * 4 : bit);
    }
    // Header and CRC.
    unsigned HeaderBytes() const { return Crc ? 6 : 4; }
    // Layer III side information after header and CRC; 0 for the other layers.
    unsigned SideInfoBytes() const;
    // Layer III bytes of the frame left for main data (the frame less header, CRC and side information).
    unsigned MainDataBytes() const;
};

inline constexpr unsigned kHeaderBytes = 4;
// The four header bytes at p as one big-endian word, as FrameHeader::Word holds them.
inline std::uint32_t HeaderWord(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
// The padding bit in a header's Word.
inline constexpr std::uint32_t kHeaderPaddingBit = 0x200;
// The longest frame a parsed header can state (layer II, 160 kbit/s at 8000 Hz, padded).
inline constexpr unsigned kMaxFrameBytes = 2881;

// Parses the four bytes at p (which must hold at least 4 bytes). False when they are no usable header.
bool ParseFrameHeader(const std::uint8_t* p, FrameHeader& header);

// True when two headers belong to one stream: same version, layer, sample rate and mono or not.
bool SameStream(const FrameHeader& a, const FrameHeader& b);

// Layer III main_data_begin: how many bytes before this frame's header its main data starts. The frame
// must hold header, CRC and the first side-information bytes (HeaderBytes() + 2); -1 otherwise.
inline int ReadMainDataBegin(const std::uint8_t* frame, std::size_t size, const FrameHeader& header)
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

// The length of an ID3v2 tag (header, body and footer) that starts at p, which must hold 10 bytes; 0 when
// the bytes are no ID3v2 tag header.
std::uint64_t Id3v2TagBytes(const std::uint8_t* p);
inline constexpr std::size_t kId3v2HeaderBytes = 10;

}  // namespace MPEG
