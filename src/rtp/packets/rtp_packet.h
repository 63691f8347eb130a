#pragma once

#include "rtp/packets/rtp_header.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace Network {

// One RTP datagram held by a shared packet, which may be absent. A datagram shorter than the 12-byte header
// has no header: every reader asks HasHeader first and drops it, and the accessors below never read outside
// the packet's data.
class RtpPacket
{
public:
    // The largest UDP payload that fits a 1500-byte Ethernet frame.
    static constexpr size_t MaxDatagramSize = 1472;

    RtpPacket() = default;
    explicit RtpPacket(std::shared_ptr<Packet> packet) : _packet(std::move(packet)) {}
    virtual ~RtpPacket() = default;

    const std::shared_ptr<Packet>& GetPacket() const { return _packet; }
    void SetPacket(std::shared_ptr<Packet> packet) { _packet = std::move(packet); }

    bool HasHeader() const { return Header() != nullptr; }
    // The header over the packet's first bytes; an all-zero header (version 0, payload type 0) when there
    // is none.
    const RtpHeader& GetHeader() const
    {
        const RtpHeader* header = Header();
        return header ? *header : kEmptyRtpHeader;
    }
    // Writes the 12 bytes over the packet's first ones, growing a shorter packet to 12 bytes; nothing
    // without a packet.
    void SetHeader(const RtpHeader& header);

    // Behind the header; null without a header.
    uint8_t* PayloadPtr() const
    {
        RtpHeader* header = Header();
        return header ? header->PayloadPtr() : nullptr;
    }
    // Data bytes behind the header; 0 without a header.
    size_t PayloadSize() const { return HasHeader() ? _packet->GetDataSize() - RtpHeader::Size : 0; }
    // Whole frames of a PCM payload whose layout the payload type gives; 0 without a header, for a type
    // that is not audio and for 80 and 81.
    size_t AudioPayloadSmplSize() const
    {
        const RtpHeader* header = Header();
        if (header == nullptr) {
            return 0;
        }
        const size_t frameBytes =
            size_t{header->AudioPayloadChannels()} * header->AudioPayloadBytePerSample();
        return frameBytes == 0 ? 0 : (_packet->GetDataSize() - RtpHeader::Size) / frameBytes;
    }

    // Data size := payloadBytes + 12 when that is at most 1472 (true); else 1472 (false).
    static bool SetPayloadSize(Packet& packet, size_t payloadBytes);

    // ---- Float audio straight in and out of PCM payloads whose layout the payload type gives (72, 74, 84,
    // 86, 88, 90-125): samples interleaved, 16-bit little-endian, 24-bit big-endian, full scale +-1. The
    // payload holds F = (data size - 12) / (channels x bytes per sample) frames; a partial frame at its end
    // is never read or written. Any other type, an absent packet, a channel not below the packet's channel
    // count or an offset at or beyond F reads and writes nothing. The caller's arrays must hold the samples
    // asked for; step is the distance between a channel's consecutive samples in them.

    // F of a packet; 0 without one.
    static size_t AudioPayloadSmplSize(const Packet* packet);

    // Whole payload, all channels, interleaved floats. n frames from frame frameOffset, n = count when it
    // is not 0 and fits, else the frames to the end; answers n. Writing clips beyond +-1 (16-bit: +-32767
    // from +-1.0 on; 24-bit: the product with 8388607 in single precision, so -1.0 gives -8388607).
    static size_t SetAudioPayload(const float* src, Packet* packet, size_t frameOffset, size_t count);
    // 16-bit samples x 1 / 32767 in double; 24-bit ones x 2^-31 as the top three bytes of 32 bits.
    static size_t GetAudioPayload(const Packet* packet, float* dst, size_t frameOffset, size_t count);
    // All frames from frameOffset on of the held packet; answers the frames read.
    size_t GetAudioPayload(float* dst, size_t frameOffset) const;
    // The first `channels` channels into dst interleaved with `channels` channels (16-bit x 1 / 32767,
    // 24-bit x 2^-23, single precision); nothing when the packet has fewer channels. Answers F.
    static size_t GetAudioPayload(const Packet& packet, float* dst, unsigned channels);

    // One channel, min(count, F - frameOffset) samples from src[0], src[step], ... into frames frameOffset
    // on; the other channels stay. Clips at +-1.0: 16-bit +-32767, 24-bit 0x7FFFFF and 0x800000. Answers
    // the samples written.
    static size_t AddAudioPayloadChan(Packet* packet, const float* src, unsigned channel, size_t step,
                                      size_t frameOffset, size_t count);
    size_t AddAudioPayloadChan(const float* src, unsigned channel, size_t step, size_t frameOffset,
                               size_t count);
    // AddAudioPayloadChan over all F frames.
    static size_t SetAudioPayloadChan(Packet* packet, const float* src, unsigned channel, size_t step);
    size_t SetAudioPayloadChan(const float* src, unsigned channel, size_t step);
    // Zero bytes into min(count, F - frameOffset) samples of the channel. The static form answers the
    // samples cleared, and F when it cleared nothing.
    static size_t ClrAudioPayloadChan(Packet* packet, unsigned channel, size_t frameOffset, size_t count);
    void ClrAudioPayloadChan(unsigned channel, size_t frameOffset, size_t count);
    // count samples of the channel from frame frameOffset on (all remaining when count is 0 or more than
    // remain) into dst[0], dst[step], ...: 16-bit x 1 / 32767, 24-bit x 2^-23. Answers the samples read.
    static size_t GetAudioPayloadChan(const Packet* packet, float* dst, unsigned channel, size_t step,
                                      size_t frameOffset, size_t count);
    size_t GetAudioPayloadChan(float* dst, unsigned channel, size_t step, size_t frameOffset,
                               size_t count) const;

private:
    RtpHeader* Header() const { return _packet ? GetRtpHeader(*_packet) : nullptr; }

    std::shared_ptr<Packet> _packet;
};

}  // namespace Network
