/*
 * Writes audio frames into the payload of an RTP packet, converting samples to the payload's width
 * and layout. The PutFrameToRtpPacket overloads append: each starts at the write position, takes
 * no more than the frames left and ends in Advance, which puts legacy 24-bit samples in wire order
 * and moves the position. PutPcmAudioChannel and ZeroPcmAudioChannel instead address one channel
 * of an interleaved payload at a given frame and leave the write position alone. A call returns
 * the frames written, or 0 when its arguments or the payload do not fit.
 */
#include "rtp/rtp_audio_packetizer_pcm.h"

#include "dsp/gather.h"
#include "rtp/rtp_io.h"
#include "rtp/rtp_pcm_samples.h"

#include <algorithm>
#include <cstring>

namespace Network {

using media::SampleCounter;

RtpAudioPacketizerPcm::RtpAudioPacketizerPcm(RtpPacketView& packet, const RtpTransportContext& context)
    : RtpAudioPacketView(packet, context)
{
    // A payload a depacketizer turned to host order goes back to wire order: frames this packetizer does
    // not overwrite must leave as the wire wants them.
    if (packet.pcm24InHostOrder) {
        SwapBytesForLegacyPcm24();
        // The flag must change together with the bytes: left set, it would make a second
        // packetizer over the same view swap them back.
        packet.pcm24InHostOrder = false;
    }
}

bool RtpAudioPacketizerPcm::IsIntelPcmPayload() const
{
    return IsPcmPayload() && IRtpIo::IsIntelByteOrder(_codecType);
}

SampleCounter RtpAudioPacketizerPcm::Advance(SampleCounter written)
{
    if (written <= 0) {
        return 0;
    }
    // The swap covers the frames just written, so it has to run before the position moves: at
    // position 48 with 48 new frames it turns frames 48 to 95, and then the position becomes 96.
    if (IsLegacyPcm24()) {
        SwapFrames(_writePosition, written);
    }
    _writePosition += written;
    return written;
}

SampleCounter RtpAudioPacketizerPcm::PutFrameToRtpPacket(const float* const* planes, unsigned channels,
                                                         SampleCounter count, SampleCounter srcOffset)
{
    if (planes == nullptr || channels != _channels || !IsIntelPcmPayload() || count <= 0 || srcOffset < 0) {
        return 0;
    }
    const SampleCounter n = std::min(count, FramesLeft());
    if (n <= 0) {
        return 0;
    }
    const auto srcs = const_cast<const void**>(reinterpret_cast<const void* const*>(planes));
    const auto frames = static_cast<unsigned long>(n);
    const auto from = static_cast<unsigned long>(srcOffset);
    if (!_isPlanar) {
        if (!dsp::ConvertGatherChannelsToInterleave(_payload, _bits, _isFloat,
                                                    static_cast<unsigned long>(_writePosition), srcs, 32,
                                                    true, from, frames, _channels)) {
            return 0;
        }
    } else {
        // Each plane is as long as the payload's frames.
        const size_t stride = static_cast<size_t>(_frames) * _bytesPerSample;
        // Each channel is a one-channel gather into its own plane: with 48 frames of 3 bytes the
        // stride is 144, so channel 1 starts at byte 144. The position moves once, after all
        // channels, because they share it.
        for (unsigned c = 0; c < _channels; ++c) {
            if (!dsp::ConvertGatherChannelsToPlanar(_payload + c * stride, _bits, _isFloat,
                                                    static_cast<unsigned long>(_writePosition), srcs + c, 32,
                                                    true, from, frames, 1)) {
                return 0;
            }
        }
    }
    return Advance(n);
}

SampleCounter RtpAudioPacketizerPcm::PutFrameToRtpPacket(const media::AudioBuffer& src)
{
    if (!IsPcmPayload() || !src.IsValidAudioBuffer() || src.GetNumChannels() != _channels) {
        return 0;
    }
    const SampleCounter n = std::min(src.GetNumPcmSamples(), FramesLeft());
    if (n <= 0) {
        return 0;
    }
    return Advance(src.GetAudioFromBuffer(_payload, _bits, _isFloat, _frames, _channels, _isPlanar, 0,
                                          _writePosition, n));
}

SampleCounter RtpAudioPacketizerPcm::PutFrameToRtpPacket(const media::AudioBuffer& src, SampleCounter count,
                                                         SampleCounter srcOffset)
{
    if (!IsIntelPcmPayload() || count <= 0 || srcOffset < 0) {
        return 0;
    }
    const SampleCounter n = std::min(count, FramesLeft());
    if (n <= 0) {
        return 0;
    }
    // The source's own length plays no part in n, so the count that comes back decides how far the
    // position moves.
    return Advance(src.GetAudioFromBuffer(_payload, _bits, _isFloat, _frames, _channels, _isPlanar, srcOffset,
                                          _writePosition, n));
}

SampleCounter RtpAudioPacketizerPcm::PutPcmAudioChannel(const float* values, unsigned channel,
                                                        SampleCounter frameOffset, SampleCounter count)
{
    if (values == nullptr || !IsInterleavedPcmPayload() || channel >= _channels || frameOffset < 0 ||
        frameOffset >= _frames || count <= 0) {
        return 0;
    }
    const SampleCounter n = std::min(count, _frames - frameOffset);
    // With 6-byte frames and 3-byte samples, frame 10 of channel 1 lies at byte 10 * 6 + 3 = 63.
    // Each step adds a whole frame and so passes over the other channels' samples.
    uint8_t* p =
        _payload + static_cast<size_t>(frameOffset) * _frameBytes + size_t{channel} * _bytesPerSample;
    // Nothing here goes through Advance, so legacy 24-bit samples must get their big-endian order
    // as they are written.
    const bool bigEndian24 = IsLegacyPcm24();
    switch (_bytesPerSample) {
    case 2:
        for (SampleCounter i = 0; i < n; ++i, p += _frameBytes) {
            rtppcm::Put16Le(p, rtppcm::FloatToPcm16(values[i]));
        }
        break;
    case 3:
        for (SampleCounter i = 0; i < n; ++i, p += _frameBytes) {
            rtppcm::Put24(p, rtppcm::FloatToPcm24(values[i]), bigEndian24);
        }
        break;
    case 4:
        if (_isFloat) {
            for (SampleCounter i = 0; i < n; ++i, p += _frameBytes) {
                const float v = rtppcm::ClipFloat(values[i]);
                std::memcpy(p, &v, 4);
            }
        } else {
            for (SampleCounter i = 0; i < n; ++i, p += _frameBytes) {
                rtppcm::Put32Le(p, rtppcm::FloatToPcm32(values[i]));
            }
        }
        break;
    default:
        return 0;
    }
    return n;
}

SampleCounter RtpAudioPacketizerPcm::ZeroPcmAudioChannel(unsigned channel, SampleCounter frameOffset,
                                                         SampleCounter count)
{
    if (!IsInterleavedPcmPayload() || channel >= _channels || frameOffset < 0 || frameOffset >= _frames ||
        count <= 0 || _bytesPerSample < 2 || _bytesPerSample > 4) {
        return 0;
    }
    const SampleCounter n = std::min(count, _frames - frameOffset);
    uint8_t* p =
        _payload + static_cast<size_t>(frameOffset) * _frameBytes + size_t{channel} * _bytesPerSample;
    for (SampleCounter i = 0; i < n; ++i, p += _frameBytes) {
        // Zero bytes are silence for signed integers in either byte order and for floats, so the
        // sample type needs no case of its own.
        std::memset(p, 0, _bytesPerSample);
    }
    return n;
}

}  // namespace Network
