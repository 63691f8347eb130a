/*
 * Decodes the payload of one RTP packet through a frame decoder handed in by the caller. The base
 * view locates the payload at construction, and nothing is decoded until frames are read. The read
 * into an AudioBuffer does the decoding; the read into float arrays calls it with a temporary
 * buffer and then scatters the requested range. No decoded audio is kept between calls, so each
 * successful read runs the decoder again.
 */
#include "rtp/packets/rtp_audio_depacketizer_compressed.h"

#include "media/buffers/aligned_memory_buffer.h"
#include "media/formats/audio_format.h"

#include <utility>

namespace Network {

using media::SampleCounter;

namespace {

// The payload as the decoder takes it: a memory block attached to the packet, detached again when the
// decode is over. Each thread reuses one block while nobody else holds it, so decoding a packet allocates
// nothing.
class AttachedPayload
{
public:
    AttachedPayload(uint8_t* data, size_t size)
    {
        thread_local std::shared_ptr<media::AlignedMemoryBuffer> spare;
        // A count of 1 means that only this thread's spare refers to the block. If someone else
        // still holds it, such as an earlier user that kept the pointer, a new block takes its
        // place, so attaching the next packet cannot change memory under that holder.
        if (!spare || spare.use_count() != 1) {
            spare = std::make_shared<media::AlignedMemoryBuffer>();
        }
        _block = spare;
        _block->AttachMemoryToBuffer(data, static_cast<unsigned long>(size),
                                     static_cast<unsigned long>(size));
    }
    // The block lives on in the thread's spare after this object is gone, so it has to let go of
    // the packet's memory here or it would keep pointing into a packet that may no longer exist.
    ~AttachedPayload() { _block->DetachMemoryFromBuffer(); }
    // A copy would share the block and detach it a second time.
    AttachedPayload(const AttachedPayload&) = delete;
    AttachedPayload& operator=(const AttachedPayload&) = delete;

    const std::shared_ptr<media::AlignedMemoryBuffer>& Get() const { return _block; }

private:
    std::shared_ptr<media::AlignedMemoryBuffer> _block;
};

}  // namespace

RtpAudioDepacketizerCompressed::RtpAudioDepacketizerCompressed(
    RtpPacketView& packet, const RtpTransportContext& context,
    std::shared_ptr<media::IAudioStreamDecoderSync> decoder)
    : RtpAudioPacketView(packet, context), _decoder(std::move(decoder))
{}

bool RtpAudioDepacketizerCompressed::IsCompressedPayload() const
{
    return HasPayload() && _formatValid && media::IsCompressedAudioType(_codecType);
}

unsigned RtpAudioDepacketizerCompressed::GetNumOfChannels() const
{
    if (!_decoder) {
        return 0;
    }
    return _decoder->GetNumEncodedChannels(_payload, _payloadBytes);
}

// The count has to come from the decoder: the view fills in its own frame count for PCM only.
SampleCounter RtpAudioDepacketizerCompressed::GetNumOfSamples() const
{
    if (!_decoder) {
        return 0;
    }
    return static_cast<SampleCounter>(_decoder->GetNumEncodedSamples(_payload, _payloadBytes));
}

SampleCounter RtpAudioDepacketizerCompressed::GetFrameFromRtpPacket(media::AudioBuffer& dst,
                                                                    SampleCounter /*count*/,
                                                                    SampleCounter /*srcOffset*/,
                                                                    SampleCounter dstOffset)
{
    if (!_decoder || dstOffset < 0) {
        return 0;
    }
    const bool opus = _context.format.GetCodecType() == media::AudioCodecType::OPUS;
    if (!HasPayload()) {
        // A header-only packet stands for a lost frame.
        return opus ? static_cast<SampleCounter>(_decoder->Decode(nullptr, dst, dstOffset)) : 0;
    }
    // The stream's format fixes the channel count, so a mono payload in a stereo stream is refused
    // before the decoder runs.
    if (!IsCompressedPayload() || _decoder->GetNumEncodedChannels(_payload, _payloadBytes) != _channels) {
        return 0;
    }
    const uint64_t samples = _decoder->GetNumEncodedSamples(_payload, _payloadBytes);
    // With a decoder frame of 960 samples, an Opus packet that encodes 480 is refused here, before
    // it can reach the decoder.
    if (samples == 0 || (opus && samples != _decoder->GetNumSamplesPerFrame())) {
        return 0;
    }
    const AttachedPayload block(_payload, _payloadBytes);
    // A short decode answers 0 even though dst may already hold part of the audio, so a caller
    // must not use dst after a 0.
    return _decoder->Decode(block.Get(), dst, dstOffset) == samples ? static_cast<SampleCounter>(samples) : 0;
}

SampleCounter RtpAudioDepacketizerCompressed::GetFrameFromRtpPacket(float* const* planes, unsigned channels,
                                                                    SampleCounter count,
                                                                    SampleCounter srcOffset,
                                                                    SampleCounter dstOffset)
{
    // A packet without payload ends here with 0; concealment is reached only through the read into
    // an AudioBuffer.
    if (planes == nullptr || channels < _channels || !_decoder || !IsCompressedPayload()) {
        return 0;
    }
    const SampleCounter frames = GetNumOfSamples();
    if (frames <= 0) {
        return 0;
    }
    const media::AudioFormat format(media::AudioCodecType::PCM32Float, _context.format.GetSampleFrequency(),
                                    _channels);
    const media::AudioBufferPtr decoded = media::AudioBuffer::Allocate(format, frames);
    // The zeros for count and srcOffset are ignored, since the payload is decoded whole. Reading
    // one packet in two halves through this method therefore decodes it twice.
    if (!decoded || GetFrameFromRtpPacket(*decoded, 0, 0, 0) == 0) {
        return 0;
    }
    // Offset and count apply only now, to decoded frames: with 960 frames, srcOffset 480 and count
    // 480 deliver the second half. The 32 and true describe the target arrays as 32-bit float.
    return decoded->ScatterAudioFromBuffer(reinterpret_cast<void**>(const_cast<float**>(planes)), 32, true,
                                           dstOffset, count, srcOffset);
}

SampleCounter RtpAudioDepacketizerCompressed::GetPcmAudioChannel(float* /*dst*/, unsigned /*channel*/,
                                                                 unsigned /*step*/,
                                                                 SampleCounter /*frameOffset*/,
                                                                 SampleCounter /*count*/)
{
    return 0;
}

}  // namespace Network
