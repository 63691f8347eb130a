#pragma once

#include "net/packet.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace Network {

// RTP payload-type numbers. The PCM types have two numberings: the legacy one (payload protocol version 0:
// 72, 74, 84, 86, 88) and the standard one (every later version: 90-125), each legacy type having a
// standard counterpart of the same layout. Unscoped so that a number read off the wire compares and
// converts without casts; every other number is its own value.
enum RtpPayloadType : uint8_t
{
    RtpPtNone = 0,            // no payload type: a format without one
    RtpPtStreamPcm = 80,      // PCM in the format agreed for the stream
    RtpPtOpus = 81,           // Opus frames
    RtpPtCompressedPcm = 82,  // compressed-PCM frames
};

namespace impl {

// One row of the payload-type table, indexed by PT - 72.
struct RtpPayloadTypeRow
{
    uint32_t rate;
    uint8_t channels;
    uint8_t bytesPerSample;
    bool audio;
    bool standard;
};

inline constexpr unsigned kFirstTabledPayloadType = 72;

inline constexpr std::array<RtpPayloadTypeRow, 54> kRtpPayloadTypeRows = {{
    {48000, 2, 3, true, false},   // 72 legacy of 100
    {0, 0, 0, false, false},      // 73
    {44100, 2, 3, true, false},   // 74 legacy of 101
    {0, 0, 0, false, false},      // 75
    {0, 0, 0, false, false},      // 76
    {0, 0, 0, false, false},      // 77
    {0, 0, 0, false, false},      // 78
    {0, 0, 0, false, false},      // 79
    {0, 0, 0, true, true},        // 80 stream-format PCM
    {0, 0, 0, true, true},        // 81 Opus
    {0, 0, 0, false, false},      // 82 compressed PCM
    {0, 0, 0, false, false},      // 83
    {16000, 17, 2, true, false},  // 84 legacy of 106
    {0, 0, 0, false, false},      // 85
    {16000, 1, 2, true, false},   // 86 legacy of 107
    {0, 0, 0, false, false},      // 87
    {48000, 17, 2, true, false},  // 88 legacy of 108
    {0, 0, 0, false, false},      // 89
    {16000, 64, 2, true, true},   // 90
    {48000, 64, 2, true, true},   // 91
    {16000, 128, 2, true, true},  // 92
    {48000, 128, 2, true, true},  // 93
    {16000, 2, 2, true, true},    // 94
    {48000, 2, 2, true, true},    // 95
    {16000, 4, 2, true, true},    // 96
    {48000, 4, 2, true, true},    // 97
    {16000, 6, 2, true, true},    // 98
    {48000, 6, 2, true, true},    // 99
    {48000, 2, 3, true, true},    // 100
    {44100, 2, 3, true, true},    // 101
    {16000, 5, 2, true, true},    // 102
    {16000, 9, 2, true, true},    // 103
    {16000, 13, 2, true, true},   // 104
    {16000, 16, 2, true, true},   // 105
    {16000, 17, 2, true, true},   // 106
    {16000, 1, 2, true, true},    // 107
    {48000, 17, 2, true, true},   // 108
    {48000, 16, 2, true, true},   // 109
    {48000, 1, 2, true, true},    // 110
    {32000, 17, 2, true, true},   // 111
    {32000, 16, 2, true, true},   // 112
    {32000, 1, 2, true, true},    // 113
    {16000, 96, 2, true, true},   // 114
    {32000, 96, 2, true, true},   // 115
    {48000, 96, 2, true, true},   // 116
    {16000, 8, 2, true, true},    // 117
    {32000, 8, 2, true, true},    // 118
    {48000, 8, 2, true, true},    // 119
    {16000, 24, 2, true, true},   // 120
    {32000, 24, 2, true, true},   // 121
    {48000, 24, 2, true, true},   // 122
    {16000, 32, 2, true, true},   // 123
    {32000, 32, 2, true, true},   // 124
    {48000, 32, 2, true, true},   // 125
}};

inline constexpr RtpPayloadTypeRow kNoPayloadTypeRow{0, 0, 0, false, false};

// Only the low 8 bits of a payload-type argument count.
constexpr const RtpPayloadTypeRow& PayloadTypeRow(unsigned pt)
{
    const unsigned index = (pt & 0xFFu) - kFirstTabledPayloadType;  // wraps above the table for pt < 72
    return index < kRtpPayloadTypeRows.size() ? kRtpPayloadTypeRows[index] : kNoPayloadTypeRow;
}

}  // namespace impl

// The 12-byte RTP fixed header (version, padding, extension, CSRC count 0, marker, payload type, sequence
// number, timestamp, SSRC; multi-byte fields big-endian), read and written in place over the first bytes
// of a packet: reach it through GetRtpHeader, which refuses a packet too short to hold one. Its static
// operations are the payload-type numbering of the whole system; a payload type argument counts by its
// low 8 bits, and anything outside the table answers 0 or false.
class RtpHeader
{
public:
    static constexpr size_t Size = 12;
    static constexpr size_t PayloadOffset() { return Size; }

    // All bytes zero, then the version (0-3) in bits 7-6 of byte 0: Clear(2) gives 0x80.
    void Clear(uint8_t version)
    {
        _b = {};
        _b[0] = static_cast<uint8_t>((version & 0x3u) << 6);
    }

    uint8_t Version() const { return _b[0] >> 6; }
    void SetVersion(uint8_t version)
    {
        _b[0] = static_cast<uint8_t>(((version & 0x3u) << 6) | (_b[0] & 0x3Fu));
    }

    bool HasExt() const { return (_b[0] & 0x10u) != 0; }
    void SetExt(bool ext) { _b[0] = static_cast<uint8_t>(ext ? (_b[0] | 0x10u) : (_b[0] & ~0x10u)); }

    uint8_t MarkerBit() const { return _b[1] >> 7; }
    // Bit 0 of marker becomes the marker bit; the payload type stays.
    void SetMarkerBit(uint8_t marker)
    {
        _b[1] = static_cast<uint8_t>(((marker & 0x1u) << 7) | (_b[1] & 0x7Fu));
    }

    RtpPayloadType PayloadType() const { return static_cast<RtpPayloadType>(_b[1] & 0x7Fu); }
    // The low 7 bits of pt; the marker bit stays.
    void SetPayloadType(RtpPayloadType pt) { SetPayloadType(static_cast<uint8_t>(pt)); }
    void SetPayloadType(uint8_t pt) { _b[1] = static_cast<uint8_t>((_b[1] & 0x80u) | (pt & 0x7Fu)); }

    uint16_t SeqNum() const { return static_cast<uint16_t>((_b[2] << 8) | _b[3]); }
    void SetSeqNum(uint16_t seq)
    {
        _b[2] = static_cast<uint8_t>(seq >> 8);
        _b[3] = static_cast<uint8_t>(seq);
    }
    uint32_t Timestamp() const { return Read32(4); }
    void SetTimestamp(uint32_t timestamp) { Write32(4, timestamp); }
    uint32_t SSrc() const { return Read32(8); }
    void SetSSrc(uint32_t ssrc) { Write32(8, ssrc); }

    // The byte behind the header: the payload when the header lies over a packet, also when X is set.
    uint8_t* PayloadPtr() { return _b.data() + Size; }
    const uint8_t* PayloadPtr() const { return _b.data() + Size; }

    bool IsAudioPayload() const { return IsAudioPayloadType(PayloadType()); }
    unsigned AudioPayloadChannels() const { return AudioNumChannelsFromPayloadType(PayloadType()); }
    unsigned AudioPayloadBytePerSample() const { return AudioBytePerSampleFromPayloadType(PayloadType()); }
    bool IsOpusPayload() const { return PayloadType() == RtpPtOpus; }

    // 72, 74, 80, 81, 84, 86, 88 and 90-125.
    static constexpr bool IsAudioPayloadType(unsigned pt) { return impl::PayloadTypeRow(pt).audio; }
    static constexpr unsigned AudioSampleRateFromPayloadType(unsigned pt)
    {
        return impl::PayloadTypeRow(pt).rate;
    }
    static constexpr unsigned AudioNumChannelsFromPayloadType(unsigned pt)
    {
        return impl::PayloadTypeRow(pt).channels;
    }
    // 3 for the 24-bit types, 2 for the 16-bit ones, else 0.
    static constexpr unsigned AudioBytePerSampleFromPayloadType(unsigned pt)
    {
        return impl::PayloadTypeRow(pt).bytesPerSample;
    }
    // 80, 81 and 90-125: neither the legacy five nor 82.
    static constexpr bool IsStandardPayloadType(unsigned pt) { return impl::PayloadTypeRow(pt).standard; }
    static constexpr bool IsLegacyPayloadType(unsigned pt)
    {
        const unsigned v = pt & 0xFFu;
        return v == 72 || v == 74 || v == 84 || v == 86 || v == 88;
    }
    // 72->100, 74->101, 84->106, 86->107, 88->108; anything else unchanged.
    static constexpr RtpPayloadType ConvertToStandard(unsigned pt)
    {
        switch (pt & 0xFFu) {
        case 72:
            return static_cast<RtpPayloadType>(100);
        case 74:
            return static_cast<RtpPayloadType>(101);
        case 84:
            return static_cast<RtpPayloadType>(106);
        case 86:
            return static_cast<RtpPayloadType>(107);
        case 88:
            return static_cast<RtpPayloadType>(108);
        default:
            return static_cast<RtpPayloadType>(pt & 0xFFu);
        }
    }
    // The reverse of ConvertToStandard; anything else unchanged.
    static constexpr RtpPayloadType ConvertToLegacy(unsigned pt)
    {
        switch (pt & 0xFFu) {
        case 100:
            return static_cast<RtpPayloadType>(72);
        case 101:
            return static_cast<RtpPayloadType>(74);
        case 106:
            return static_cast<RtpPayloadType>(84);
        case 107:
            return static_cast<RtpPayloadType>(86);
        case 108:
            return static_cast<RtpPayloadType>(88);
        default:
            return static_cast<RtpPayloadType>(pt & 0xFFu);
        }
    }
    // The standard 16-bit PCM type of a (rate, channels) pair; RtpPtNone for a pair without one (44100 Hz
    // among them, and 5, 9 and 13 channels although 102-104 carry them).
    static RtpPayloadType AudioGetPayloadType(unsigned sampleRate, unsigned channels);
    // The stereo 24-bit types: 101 for 44100 Hz, 100 for 48000 Hz, else RtpPtNone.
    static RtpPayloadType AudioGetDefaultPayloadTypeFromFreq(unsigned sampleRate);
    // 12 + frames x channels x bytes per sample for an audio type (so 12 for 80 and 81); 0 for any other.
    static constexpr uint64_t GetPacketSizeInBytes(unsigned pt, uint32_t frames)
    {
        const impl::RtpPayloadTypeRow& row = impl::PayloadTypeRow(pt);
        return row.audio ? Size + uint64_t{frames} * row.channels * row.bytesPerSample : 0;
    }

private:
    uint32_t Read32(size_t at) const
    {
        return (uint32_t{_b[at]} << 24) | (uint32_t{_b[at + 1]} << 16) | (uint32_t{_b[at + 2]} << 8) |
               uint32_t{_b[at + 3]};
    }
    void Write32(size_t at, uint32_t value)
    {
        _b[at] = static_cast<uint8_t>(value >> 24);
        _b[at + 1] = static_cast<uint8_t>(value >> 16);
        _b[at + 2] = static_cast<uint8_t>(value >> 8);
        _b[at + 3] = static_cast<uint8_t>(value);
    }

    std::array<uint8_t, Size> _b{};
};

static_assert(sizeof(RtpHeader) == RtpHeader::Size && alignof(RtpHeader) == 1);
static_assert(std::is_trivially_copyable_v<RtpHeader>);

// All zero: version 0, payload type 0, no payload type of the system.
inline constexpr RtpHeader kEmptyRtpHeader{};

// The header over the packet's first 12 data bytes; null when the packet holds fewer, so that a short
// datagram is dropped before any field is read.
inline RtpHeader* GetRtpHeader(Packet& packet)
{
    return packet.GetDataPtr() != nullptr && packet.GetDataSize() >= RtpHeader::Size
               ? reinterpret_cast<RtpHeader*>(packet.GetDataPtr())
               : nullptr;
}
inline const RtpHeader* GetRtpHeader(const Packet& packet)
{
    return packet.GetDataPtr() != nullptr && packet.GetDataSize() >= RtpHeader::Size
               ? reinterpret_cast<const RtpHeader*>(packet.GetDataPtr())
               : nullptr;
}

// For the legacy types 72, 74, 84, 86 and 88 byte 1 becomes 0x80 | pt: those streams carry the marker on
// every packet. Any other type is written as it is (low 7 bits) with the marker clear.
void SetLegacyPayloadType(RtpHeader& header, RtpPayloadType pt);

// A new packet of 12 + frames x channels x bytes per sample bytes of the type, the payload digital
// silence, the header version 2 with the type written as SetLegacyPayloadType does; sequence number,
// timestamp and SSRC 0. A type that is not a PCM audio type gives the 12-byte header alone.
std::unique_ptr<Packet> AllocateAudioRtpPacket(RtpPayloadType pt, uint32_t frames);

}  // namespace Network
