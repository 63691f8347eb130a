#pragma once

#include "media/buffers/audio_buffer.h"
#include "media/formats/audio_codec_type.h"
#include "media/media_position.h"
#include "net/packet.h"
#include "rtp/rtp_transport.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace Network {

// One RTP packet (header first) that a sender fills or a receiver reads, kept by its owner while packet
// views refer to it and handed on afterwards.
struct RtpPacketView
{
    RtpPacketView() = default;
    explicit RtpPacketView(std::unique_ptr<Packet> p) : packet(std::move(p)) {}

    std::unique_ptr<Packet> packet;
    // Set while the big-endian samples of the payload (legacy 24-bit, or a stream in network order) are in
    // host (little-endian) order, as a depacketizer leaves them; a second packet view then does not turn
    // them again.
    bool pcmInHostOrder = false;
};

// Lays the audio format of a stream over the payload of one RTP packet, in place: the format is the
// context's with its codec type in Intel (LSB-first) order, the frames are the whole frames the payload
// holds (a partial frame at its end is never read or written). Nothing here copies the payload or
// allocates; GetPayloadBuffer makes an audio buffer over the payload only when asked.
//
// Wire order of PCM samples: 16-bit, 32-bit and float little-endian in every payload protocol version;
// 24-bit big-endian in versions 0 and 1, little-endian from version 2 on. An interleaved stream under a
// fixed payload type other than its format's own (IRtpIo::IsNetworkOrderPcm) carries every sample
// big-endian, as RTP's L16 and L24 do. 64-bit samples have no wire form: such a stream has no valid
// payload. The packet view and the context belong to the caller and must outlive the view.
class RtpAudioPacketView
{
public:
    RtpAudioPacketView(RtpPacketView& packet, const RtpTransportContext& context);
    virtual ~RtpAudioPacketView() = default;
    RtpAudioPacketView(const RtpAudioPacketView&) = delete;
    RtpAudioPacketView& operator=(const RtpAudioPacketView&) = delete;

    // A payload in a valid audio format (for PCM, at least one whole frame).
    virtual bool IsValidRtpFormat() const;

    // Versions 0 and 1 with interleaved 3-byte samples: exchanges the first and third byte of every whole
    // sample of the payload, turning big-endian samples into little-endian ones and back.
    void SwapBytesForLegacyPcm24();

    // The payload as an audio buffer attached to the packet's memory (whole frames only), made on the first
    // call; empty without a valid payload. The per-packet paths never need it.
    media::AudioBufferPtr GetPayloadBuffer();

    RtpPacketView& GetPacketView() const { return _packetView; }
    // The payload's codec type: the context's, in Intel order.
    media::AudioCodecType GetPayloadCodecType() const { return _codecType; }
    // Whole frames of a PCM payload; 0 without payload and for other formats.
    media::SampleCounter GetPayloadFrames() const { return _frames; }

protected:
    bool HasPayload() const { return _payload != nullptr; }
    bool IsPcmPayload() const { return _payload != nullptr && _frames > 0; }
    bool IsInterleavedPcmPayload() const { return IsPcmPayload() && !_isPlanar; }
    // Interleaved 3-byte samples of a stream whose wire carries them big-endian.
    bool IsLegacyPcm24() const;
    // Interleaved samples the wire carries big-endian: legacy 24-bit ones, or a stream in network order.
    bool IsBigEndianWire() const { return _bigEndianWire; }
    // Reverses the bytes of every sample of frames [first, first + count).
    void SwapFrames(media::SampleCounter first, media::SampleCounter count);
    // A big-endian wire: turns every whole sample of the payload between wire and host order.
    void SwapPayload();

    RtpPacketView& _packetView;
    const RtpTransportContext& _context;
    uint8_t* _payload = nullptr;  // null when the packet holds no byte behind its header
    size_t _payloadBytes = 0;
    media::AudioCodecType _codecType = media::AudioCodecType::Undefined;
    bool _formatValid = false;
    // PCM layout; all zero for other formats.
    uint32_t _bits = 0;
    uint32_t _bytesPerSample = 0;
    uint32_t _channels = 0;
    uint32_t _frameBytes = 0;
    bool _isFloat = false;
    bool _isPlanar = false;
    bool _bigEndianWire = false;
    media::SampleCounter _frames = 0;

private:
    std::optional<media::AudioBufferPtr> _payloadBuffer;
};

}  // namespace Network
