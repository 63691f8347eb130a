#pragma once

#include "media/buffers/audio_buffer.h"
#include "media/media_position.h"
#include "rtp/rtp_transport.h"

namespace Network {

// Reads the audio of one received RTP packet. Frame counts and offsets are frames; a refused request reads
// nothing and answers 0. The payload comes from the network: no request reads outside it.
class IRtpAudioDepacketizer
{
public:
    virtual ~IRtpAudioDepacketizer() = default;

    virtual const RtpTransportContext& GetTransportContext() const = 0;
    // Channels and frames the payload carries; 0 without payload.
    virtual unsigned GetNumOfChannels() const = 0;
    virtual media::SampleCounter GetNumOfSamples() const = 0;
    // Frames from frame srcOffset of the payload into dst from frame dstOffset, converted to dst's format.
    virtual media::SampleCounter GetFrameFromRtpPacket(media::AudioBuffer& dst, media::SampleCounter count,
                                                       media::SampleCounter srcOffset,
                                                       media::SampleCounter dstOffset) = 0;
    // Up to count frames into the per-channel float arrays planes[c][dstOffset ...]; channels is the
    // number of arrays, at least the payload's channel count.
    virtual media::SampleCounter GetFrameFromRtpPacket(float* const* planes, unsigned channels,
                                                       media::SampleCounter count,
                                                       media::SampleCounter srcOffset,
                                                       media::SampleCounter dstOffset) = 0;
    // One channel into consecutive floats of dst (step is not used); answers the samples read.
    virtual media::SampleCounter GetPcmAudioChannel(float* dst, unsigned channel, unsigned step,
                                                    media::SampleCounter frameOffset,
                                                    media::SampleCounter count) = 0;
    // Up to count frames from frame srcOffset as interleaved floats of the payload's channel count, in one
    // pass from the payload into dst; 0 when this reader has no such pass for the packet (the caller then
    // takes another way).
    virtual media::SampleCounter GetInterleavedFloats(float* /*dst*/, media::SampleCounter /*count*/,
                                                      media::SampleCounter /*srcOffset*/)
    {
        return 0;
    }
};

}  // namespace Network
