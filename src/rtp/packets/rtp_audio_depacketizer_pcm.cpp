/*
 * Reads PCM samples out of one RTP packet into an audio buffer, float arrays, a single channel or
 * interleaved floats. The base view supplies the sample layout; each reader checks its request,
 * brings the payload into host order if needed and converts from there. Whether the bytes were
 * already turned is recorded in the shared packet view, not in this object, so several readers
 * over one view turn them once. GetInterleavedFloats can also read big-endian 24-bit samples
 * without changing the payload.
 */
#include "rtp/packets/rtp_audio_depacketizer_pcm.h"

#include "dsp/channels/scatter.h"
#include "dsp/convert/convert_samples.h"
#include "dsp/convert/wire_pcm24.h"
#include "rtp/packets/rtp_header.h"
#include "rtp/packets/rtp_pcm_samples.h"
#include "rtp/rtp_io.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace Network {

using media::SampleCounter;

RtpAudioDepacketizerPcm::RtpAudioDepacketizerPcm(RtpPacketView& packet, const RtpTransportContext& context,
                                                 bool turnNow)
    : RtpAudioPacketView(packet, context)
{
    if (turnNow) {
        _TurnToHostOrder();
    }
}

void RtpAudioDepacketizerPcm::_TurnToHostOrder()
{
    // Swapping twice restores the wire order, so the flag must be tested before and set after the
    // swap. The whole payload is turned, whatever range the reader asked for, because one flag
    // covers all of it.
    if (!_packetView.pcmInHostOrder && IsPcmPayload() && IsBigEndianWire()) {
        SwapFrames(0, _frames);
        _packetView.pcmInHostOrder = true;
    }
}

unsigned RtpAudioDepacketizerPcm::GetNumOfChannels() const
{
    return IsPcmPayload() ? _channels : 0;
}

SampleCounter RtpAudioDepacketizerPcm::GetNumOfSamples() const
{
    return IsPcmPayload() ? _frames : 0;
}

SampleCounter RtpAudioDepacketizerPcm::GetFrameFromRtpPacket(media::AudioBuffer& dst, SampleCounter count,
                                                             SampleCounter srcOffset, SampleCounter dstOffset)
{
    if (!IsPcmPayload()) {
        return 0;
    }
    _TurnToHostOrder();
    // A destination over this very payload would read what it has just written.
    const uint8_t* dstMemory = dst.GetMemoryPtr();
    // Both ranges are half-open: for a payload at addresses 1000 to 1480, a destination that
    // starts at 1480 does not overlap, while one that starts at 1479 does.
    if (dstMemory != nullptr && dstMemory < _payload + _payloadBytes &&
        dstMemory + dst.GetMemorySize() > _payload) {
        return 0;
    }
    return dst.PutAudioToBuffer(_payload, _bits, _isFloat, _frames, _channels, _isPlanar, dstOffset,
                                srcOffset, count);
}

SampleCounter RtpAudioDepacketizerPcm::GetFrameFromRtpPacket(float* const* planes, unsigned channels,
                                                             SampleCounter count, SampleCounter srcOffset,
                                                             SampleCounter dstOffset)
{
    // A count of 0 is refused here, unlike in the read into an AudioBuffer, where it means all
    // remaining frames.
    if (planes == nullptr || channels < _channels || !IsPcmPayload() ||
        !IRtpIo::IsIntelByteOrder(_codecType) || count <= 0 || srcOffset < 0 || srcOffset >= _frames ||
        dstOffset < 0) {
        return 0;
    }
    _TurnToHostOrder();
    // With 480 frames, srcOffset 400 and count 160, n is 80. The checks above keep n at 1 or more
    // and the offsets from being negative, so the unsigned casts below preserve their values.
    const SampleCounter n = std::min(count, _frames - srcOffset);
    const auto dsts = const_cast<float**>(planes);
    const auto frames = static_cast<unsigned long>(n);
    const auto to = static_cast<unsigned long>(dstOffset);
    const auto from = static_cast<unsigned long>(srcOffset);
    if (!_isPlanar) {
        return dsp::ConvertScatterInterleavedChannels<float>(dsts, to, _payload, _bits, _isFloat, from,
                                                             frames, _channels)
                   ? n
                   : 0;
    }
    // Planes lie one after another, each _frames samples long: for 480 frames of 16-bit audio the
    // stride is 960 bytes, so channel 1 starts at byte 960. Each plane is converted as a
    // one-channel source.
    const size_t stride = static_cast<size_t>(_frames) * _bytesPerSample;
    for (unsigned c = 0; c < _channels; ++c) {
        if (!dsp::ConvertScatterPlanarChannels<float>(dsts + c, to, _payload + c * stride, _bits, _isFloat,
                                                      from, frames, 1)) {
            // Arrays of earlier channels may already be written when a later one fails, so 0 does
            // not mean the destination is untouched.
            return 0;
        }
    }
    return n;
}

SampleCounter RtpAudioDepacketizerPcm::GetPcmAudioChannel(float* dst, unsigned channel, unsigned /*step*/,
                                                          SampleCounter frameOffset, SampleCounter count)
{
    // A payload means a packet with a header.
    if (dst == nullptr || !IsInterleavedPcmPayload() || !IsAudioPacket() || channel >= _channels ||
        frameOffset < 0 || frameOffset >= _frames || count < 0) {
        return 0;
    }
    _TurnToHostOrder();
    const SampleCounter rest = _frames - frameOffset;
    // For 480 frames and frameOffset 100, a count of 0 or of 500 gives 380.
    const SampleCounter n = count == 0 || count > rest ? rest : count;
    // Start of the wanted sample: in 16-bit stereo, frame 10 of channel 1 lies at byte 10 * 4 + 1
    // * 2 = 42. The loops then step by a whole frame, which skips the other channels.
    const uint8_t* p =
        _payload + static_cast<size_t>(frameOffset) * _frameBytes + size_t{channel} * _bytesPerSample;
    switch (_bytesPerSample) {
    case 2:
        for (SampleCounter i = 0; i < n; ++i, p += _frameBytes) {
            dst[i] = static_cast<float>(rtppcm::Get16Le(p)) * rtppcm::kPcm16ToFloat;
        }
        break;
    case 3:
        // Host order: a big-endian payload was turned above.
        for (SampleCounter i = 0; i < n; ++i, p += _frameBytes) {
            dst[i] = static_cast<float>(rtppcm::Get24(p, false)) * rtppcm::kPcm24ToFloat;
        }
        break;
    case 4:
        if (_isFloat) {
            for (SampleCounter i = 0; i < n; ++i, p += _frameBytes) {
                // Copying the bytes needs no float alignment in the payload.
                std::memcpy(&dst[i], p, 4);
            }
        } else {
            for (SampleCounter i = 0; i < n; ++i, p += _frameBytes) {
                // A double holds every 32-bit integer exactly, so the only rounding happens in the
                // final cast to float; -2147483648 becomes -1.0.
                dst[i] = static_cast<float>(static_cast<double>(rtppcm::Get32Le(p)) * (1.0 / 2147483648.0));
            }
        }
        break;
    // One-byte samples end up here, as the view accepts no size above 4.
    default:
        return 0;
    }
    return n;
}

SampleCounter RtpAudioDepacketizerPcm::GetInterleavedFloats(float* dst, SampleCounter count,
                                                            SampleCounter srcOffset)
{
    if (dst == nullptr || !IsInterleavedPcmPayload() || count <= 0 || srcOffset < 0 || srcOffset >= _frames) {
        return 0;
    }
    const SampleCounter n = std::min(count, _frames - srcOffset);
    const uint8_t* from = _payload + static_cast<size_t>(srcOffset) * _frameBytes;
    const auto samples = static_cast<size_t>(n) * _channels;
    if (IsBigEndianWire() && !_packetView.pcmInHostOrder) {
        if (_bytesPerSample == 3) {
            // The payload stays in wire order and the flag stays unset, so a later reader that
            // needs host order still turns it.
            dsp::ConvertBigEndian24ToFloat(dst, from, samples);
            return n;
        }
        // The swap works in place, so from still points at the right frame afterwards.
        _TurnToHostOrder();
    }
    return dsp::CopyConvertSamples<float>(dst, from, static_cast<unsigned long>(n), _channels, _bits,
                                          _isFloat)
               ? n
               : 0;
}

bool RtpAudioDepacketizerPcm::IsAudioPacket() const
{
    // Seven bits are compared because the top bit of that header byte is the RTP marker: a
    // configured type of 224 matches payload type 96.
    const RtpHeader* header = GetRtpHeader(*_packetView.packet);
    // A fixed type names the stream's own audio, whatever the table says of its number.
    return header->IsAudioPayload() ||
           (_context.payloadType && header->PayloadType() == (*_context.payloadType & 0x7Fu));
}

media::AudioBufferPtr RtpAudioDepacketizerPcm::CreateInterimBufferFromData(float* data, bool planar) const
{
    if (data == nullptr || !IsPcmPayload()) {
        return {};
    }
    auto format = _context.format.Clone();
    format->SetCodecType(planar ? media::AudioCodecType::PCM32FloatP : media::AudioCodecType::PCM32Float);
    // The caller's memory must hold _frames * _channels floats, 960 for 480 stereo frames, and
    // must outlive the buffer. Only the length and format come from the packet; no samples are
    // converted here.
    return media::AudioBuffer::AllocateAndAttachMemory<float>(std::move(format), data, _frames, _frames);
}

}  // namespace Network
