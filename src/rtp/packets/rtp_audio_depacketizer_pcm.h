#pragma once

#include "media/buffers/audio_buffer.h"
#include "media/media_position.h"
#include "rtp/packets/rtp_audio_depacketizer.h"
#include "rtp/packets/rtp_audio_packet_view.h"
#include "rtp/rtp_transport.h"

namespace Network {

// Reads the PCM payload of one received packet in the stream's format. Where the wire carries the samples
// big-endian (legacy 24-bit, or a stream in network order, see RtpAudioPacketView) the constructor turns
// them into host order in place (once per packet, see RtpPacketView), so the packet's payload is
// little-endian afterwards. Made with turnNow false it leaves them as they came until a reader needs host
// order: GetInterleavedFloats reads big-endian 24-bit samples straight and turns the others.
class RtpAudioDepacketizerPcm : public RtpAudioPacketView, public IRtpAudioDepacketizer
{
public:
    RtpAudioDepacketizerPcm(RtpPacketView& packet, const RtpTransportContext& context, bool turnNow = true);

    const RtpTransportContext& GetTransportContext() const override { return _context; }
    unsigned GetNumOfChannels() const override;
    media::SampleCounter GetNumOfSamples() const override;
    // count 0 reads every frame from srcOffset on; dst grows when it can.
    media::SampleCounter GetFrameFromRtpPacket(media::AudioBuffer& dst, media::SampleCounter count,
                                               media::SampleCounter srcOffset,
                                               media::SampleCounter dstOffset) override;
    // The payload must be PCM in Intel order (not 8-bit).
    media::SampleCounter GetFrameFromRtpPacket(float* const* planes, unsigned channels,
                                               media::SampleCounter count, media::SampleCounter srcOffset,
                                               media::SampleCounter dstOffset) override;
    // Interleaved 16, 24 or 32-bit integer or 32-bit float payloads of a packet whose payload type is an
    // audio type or the stream's fixed one; count 0 (or more than remain) reads to the end. 16-bit samples
    // scale by 1 / 32767, 24-bit ones by 2^-23, 32-bit ones by 2^-31.
    media::SampleCounter GetPcmAudioChannel(float* dst, unsigned channel, unsigned step,
                                            media::SampleCounter frameOffset,
                                            media::SampleCounter count) override;
    // Interleaved payloads, with the sample-conversion library's kernels (big-endian 24-bit included).
    media::SampleCounter GetInterleavedFloats(float* dst, media::SampleCounter count,
                                              media::SampleCounter srcOffset) override;

    // A new buffer over the caller's float memory (neither copied nor freed) in the stream's rate and
    // channels, interleaved or planar, as long as the payload's frames; empty without payload.
    media::AudioBufferPtr CreateInterimBufferFromData(float* data, bool planar) const;

private:
    // Turns a big-endian payload into host order unless that was done.
    void _TurnToHostOrder();
    // The packet's payload type is an audio type of the table, or the stream's fixed one.
    bool IsAudioPacket() const;
};

}  // namespace Network
