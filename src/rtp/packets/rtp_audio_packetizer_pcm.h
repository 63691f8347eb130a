#pragma once

#include "media/buffers/audio_buffer.h"
#include "media/media_position.h"
#include "rtp/packets/rtp_audio_packet_view.h"
#include "rtp/rtp_transport.h"

namespace Network {

// Writes audio into the payload of an outgoing RTP packet. Frame counts and offsets are frames; a refused
// request writes nothing and answers 0.
class IRtpAudioPacketizer
{
public:
    virtual const RtpTransportContext& GetTransportContext() const = 0;
    // From the per-channel float arrays (planes[c][srcOffset ...]) at the write position.
    virtual media::SampleCounter PutFrameToRtpPacket(const float* const* planes, unsigned channels,
                                                     media::SampleCounter count,
                                                     media::SampleCounter srcOffset) = 0;
    // The buffer's frames from its start at the write position.
    virtual media::SampleCounter PutFrameToRtpPacket(const media::AudioBuffer& src) = 0;
    // count frames of the buffer from frame srcOffset at the write position.
    virtual media::SampleCounter PutFrameToRtpPacket(const media::AudioBuffer& src,
                                                     media::SampleCounter count,
                                                     media::SampleCounter srcOffset) = 0;

protected:
    ~IRtpAudioPacketizer() = default;
};

// Fills the PCM payload of one outgoing packet (allocated for a whole packet of frames, header prepared)
// through one or more PutFrameToRtpPacket calls, each appending at the write position, which starts at 0.
// Every call leaves all frames of the payload in wire order, so the packet can go out after any of them.
// Conversions from audio buffers and arrays are those of the sample-conversion library; the per-channel
// writers scale by 32767, 8388607 and 2147483647 and clip to +-1.
class RtpAudioPacketizerPcm : public RtpAudioPacketView, public IRtpAudioPacketizer
{
public:
    RtpAudioPacketizerPcm(RtpPacketView& packet, const RtpTransportContext& context);

    const RtpTransportContext& GetTransportContext() const override { return _context; }
    // channels must equal the stream's; the payload must be PCM in Intel order (not 8-bit). At most the
    // frames left.
    media::SampleCounter PutFrameToRtpPacket(const float* const* planes, unsigned channels,
                                             media::SampleCounter count,
                                             media::SampleCounter srcOffset) override;
    // src must be a valid audio buffer with the stream's channel count; at most the frames left.
    media::SampleCounter PutFrameToRtpPacket(const media::AudioBuffer& src) override;
    // The payload must be PCM in Intel order (not 8-bit); the channel count adapts by position. At most the
    // frames left; count 0 writes nothing.
    media::SampleCounter PutFrameToRtpPacket(const media::AudioBuffer& src, media::SampleCounter count,
                                             media::SampleCounter srcOffset) override;

    // min(count, frames - frameOffset) samples of one channel, straight into the payload in wire order
    // (16, 24 or 32-bit integer or 32-bit float, interleaved). The write position stays. Answers the
    // samples written.
    media::SampleCounter PutPcmAudioChannel(const float* values, unsigned channel,
                                            media::SampleCounter frameOffset, media::SampleCounter count);
    // Zero bytes into min(count, frames - frameOffset) samples of one channel (2, 3 or 4-byte interleaved
    // samples). The write position stays. Answers the samples cleared.
    media::SampleCounter ZeroPcmAudioChannel(unsigned channel, media::SampleCounter frameOffset,
                                             media::SampleCounter count);

    // Frames written so far by PutFrameToRtpPacket.
    media::SampleCounter GetWritePosition() const { return _writePosition; }

private:
    bool IsIntelPcmPayload() const;
    media::SampleCounter FramesLeft() const { return _frames - _writePosition; }
    // After frames were written at the write position: wire order, then advance.
    media::SampleCounter Advance(media::SampleCounter written);

    media::SampleCounter _writePosition = 0;
};

}  // namespace Network
