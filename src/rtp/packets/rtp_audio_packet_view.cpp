/*
 * Works out at construction where a packet's payload lies and how its samples are laid out, for
 * the readers built on top of it. The payload pointer and size are set for any codec, while sample
 * sizes, frame count and byte order are filled in only for PCM formats it accepts. The swap
 * methods and GetPayloadBuffer rely on those fields and work directly on the packet's own memory,
 * so changes are seen by everyone who shares the packet.
 */
#include "rtp/packets/rtp_audio_packet_view.h"

#include "rtp/packets/rtp_header.h"
#include "rtp/packets/rtp_pcm_samples.h"
#include "rtp/rtp_io.h"

#include <limits>

namespace Network {

RtpAudioPacketView::RtpAudioPacketView(RtpPacketView& packet, const RtpTransportContext& context)
    : _packetView(packet), _context(context)
{
    const media::AudioFormat& format = context.format;
    _codecType = IRtpIo::ToIntelByteOrder(format.GetCodecType());
    _formatValid = format.IsValidAudioFormat();
    _channels = format.GetNumberOfChannels();

    Packet* p = packet.packet.get();
    // The comparison is strict, so a packet that holds just the header counts as having no
    // payload.
    if (p != nullptr && p->GetDataPtr() != nullptr && p->GetDataSize() > RtpHeader::Size) {
        _payload = reinterpret_cast<uint8_t*>(p->GetDataPtr()) + RtpHeader::Size;
        _payloadBytes = p->GetDataSize() - RtpHeader::Size;
    }
    if (!_formatValid || !media::IsPcmAudioType(_codecType)) {
        return;
    }
    const media::PcmFormatInfo& info = media::GetPcmFormatInfo(_codecType);
    // Multiplying in 64 bits keeps a huge channel count from wrapping before the range test.
    const uint64_t frameBytes = uint64_t{info.bytesPerSample} * _channels;
    // 64-bit samples have no wire form, and behind the 12-byte header they would lie misaligned.
    if (frameBytes == 0 || frameBytes > std::numeric_limits<uint32_t>::max() || info.bytesPerSample > 4) {
        return;
    }
    _bits = info.bitsPerSample;
    _bytesPerSample = info.bytesPerSample;
    _frameBytes = static_cast<uint32_t>(frameBytes);
    _isFloat = info.isFloat;
    _isPlanar = info.isPlanar;
    // Division drops an incomplete last frame: 1000 bytes of 24-bit stereo, at 6 bytes per frame,
    // give 166 frames and leave 4 bytes unread.
    _frames = static_cast<media::SampleCounter>(_payloadBytes / _frameBytes);
    // IsLegacyPcm24 reads _bytesPerSample and _isPlanar, so this must come after they are set.
    _bigEndianWire =
        IsLegacyPcm24() || (!_isPlanar && _bytesPerSample > 1 && IRtpIo::IsNetworkOrderPcm(context));
}

bool RtpAudioPacketView::IsValidRtpFormat() const
{
    if (_payload == nullptr || !_formatValid) {
        return false;
    }
    return media::IsPcmAudioType(_codecType) ? _frames > 0 : true;
}

bool RtpAudioPacketView::IsLegacyPcm24() const
{
    return _context.payloadProtocolVersion <= 1 && _bytesPerSample == 3 && !_isPlanar;
}

void RtpAudioPacketView::SwapFrames(media::SampleCounter first, media::SampleCounter count)
{
    if (count <= 0) {
        return;
    }
    // The range is not checked here; first and count must stay within _frames.
    rtppcm::SwapSamples(_payload + static_cast<size_t>(first) * _frameBytes,
                        static_cast<size_t>(count) * _channels, _bytesPerSample);
}

// This neither reads nor sets the packet view's pcmInHostOrder flag, and a second call turns the
// bytes back.
void RtpAudioPacketView::SwapPayload()
{
    if (IsPcmPayload() && _bigEndianWire) {
        SwapFrames(0, _frames);
    }
}

void RtpAudioPacketView::SwapBytesForLegacyPcm24()
{
    if (IsPcmPayload() && IsLegacyPcm24()) {
        SwapFrames(0, _frames);
    }
}

media::AudioBufferPtr RtpAudioPacketView::GetPayloadBuffer()
{
    // An empty result is remembered too, so an unusable packet is examined only once.
    if (!_payloadBuffer) {
        media::AudioBufferPtr buffer;
        if (IsValidRtpFormat()) {
            std::shared_ptr<media::AudioFormat> format = _context.format.Clone();
            format->SetCodecType(_codecType);
            const unsigned long bytes = media::IsPcmAudioType(_codecType)
                                            ? static_cast<unsigned long>(_frames) * _frameBytes
                                            : static_cast<unsigned long>(_payloadBytes);
            // The buffer lies over the packet's bytes without copying them, so it must not be used
            // after the packet's memory is gone. For PCM it covers whole frames only.
            buffer = media::AudioBuffer::AllocateAndAttachMemory(
                media::AudioBuffer::FormatPtr(std::move(format)), static_cast<void*>(_payload), bytes, bytes);
        }
        _payloadBuffer = std::move(buffer);
    }
    return *_payloadBuffer;
}

}  // namespace Network
