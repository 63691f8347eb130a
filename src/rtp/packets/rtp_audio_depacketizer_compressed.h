#pragma once

#include "media/buffers/audio_buffer.h"
#include "media/codec/audio_decoder_sync.h"
#include "media/media_position.h"
#include "rtp/packets/rtp_audio_depacketizer.h"
#include "rtp/packets/rtp_audio_packet_view.h"
#include "rtp/rtp_transport.h"

#include <memory>

namespace Network {

// Reads a compressed payload (Opus, G.726, compressed PCM: the stream's format) through the stream's frame
// decoder, which the receiver shares and serialises. A packet without payload is a lost Opus frame: the
// decoder's concealment fills in for it. Compressed payloads are read by whole frames only.
class RtpAudioDepacketizerCompressed : public RtpAudioPacketView, public IRtpAudioDepacketizer
{
public:
    RtpAudioDepacketizerCompressed(RtpPacketView& packet, const RtpTransportContext& context,
                                   std::shared_ptr<media::IAudioStreamDecoderSync> decoder);

    const RtpTransportContext& GetTransportContext() const override { return _context; }
    // The decoder's reading of the payload.
    unsigned GetNumOfChannels() const override;
    media::SampleCounter GetNumOfSamples() const override;
    // Decodes the whole payload into dst from frame dstOffset (count and srcOffset are not used): the
    // encoded channels must be the stream's and, for Opus, the encoded frames the decoder's frame size.
    // Answers the encoded frames when the decoder produced all of them, else 0.
    media::SampleCounter GetFrameFromRtpPacket(media::AudioBuffer& dst, media::SampleCounter count,
                                               media::SampleCounter srcOffset,
                                               media::SampleCounter dstOffset) override;
    // Decodes into a temporary float buffer, then up to count frames from srcOffset into the arrays.
    media::SampleCounter GetFrameFromRtpPacket(float* const* planes, unsigned channels,
                                               media::SampleCounter count, media::SampleCounter srcOffset,
                                               media::SampleCounter dstOffset) override;
    // Nothing: compressed payloads are read by frames.
    media::SampleCounter GetPcmAudioChannel(float* dst, unsigned channel, unsigned step,
                                            media::SampleCounter frameOffset,
                                            media::SampleCounter count) override;

private:
    bool IsCompressedPayload() const;

    std::shared_ptr<media::IAudioStreamDecoderSync> _decoder;
};

}  // namespace Network
