/*
 * Converts audio samples into the payload bytes of an RTP packet and leaves them in the byte order
 * the wire carries. The appending writers clamp a request to the frames left, convert at the write
 * position and hand the result to Advance, which reverses bytes for a big-endian wire and moves
 * the position. Float arrays bound for a big-endian 24-bit payload skip that second pass, being
 * packed in wire order at once. The single-channel writers take an explicit frame offset, pick the
 * byte order sample by sample and leave the write position alone.
 */
#include "rtp/packets/rtp_audio_packetizer_pcm.h"

#include "dsp/channels/gather.h"
#include "dsp/convert/element_conversion.h"
#include "rtp/packets/rtp_pcm_samples.h"
#include "rtp/rtp_io.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace Network {

using media::SampleCounter;

namespace {

// One sample by the conversion library's rule, written big-endian.
inline void PutBigEndian24(uint8_t* p, float x)
{
    // The library's sample holds its lowest byte first, so storing bytes 2, 1, 0 puts the highest
    // byte first.
    const dsp::Sample24 v = dsp::detail::ScaledToInt<dsp::Sample24, dsp::NanRule::Strided>(x);
    p[0] = v.bytes[2];
    p[1] = v.bytes[1];
    p[2] = v.bytes[0];
}

#if defined(__x86_64__)
bool HasSsse3()
{
    // The static initializer runs once, on the first call, so later calls cost no CPU query.
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("ssse3") != 0;
    }();
    return has;
}

// Four samples by the library's rule, as 12 big-endian bytes. NaN passes the clamps (MINPS and MAXPS
// return their second operand) and truncates to 0x80000000, whose low 24 bits are the rule's 0.
__attribute__((target("ssse3"))) inline void Store4BigEndian24(uint8_t* p, __m128 x)
{
    // Full scale is 2^23: 0.5 becomes 4194304 and leaves as 40 00 00. 1.0 would become 8388608,
    // one more than 24 bits can hold, so the clamp brings it to 8388607, or 7F FF FF.
    const __m128 scaled = _mm_mul_ps(x, _mm_set1_ps(8388608.0f));
    const __m128 clamped = _mm_max_ps(_mm_set1_ps(-8388608.0f), _mm_min_ps(_mm_set1_ps(8388607.0f), scaled));
    // Takes the low three bytes of each 32-bit lane in reverse and drops the sign byte; the -1
    // entries only zero the unused tail.
    const __m128i bytes = _mm_shuffle_epi8(
        _mm_cvttps_epi32(clamped), _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    // Storing 8 and then 4 bytes keeps the write to exactly 12. A 16-byte store would run past the
    // payload on its last group.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), bytes);
    const int high = _mm_cvtsi128_si32(_mm_srli_si128(bytes, 8));
    std::memcpy(p + 8, &high, 4);
}

// Whole groups of four frames of one or two channels; answers the frames written.
__attribute__((target("ssse3"))) size_t PackBigEndian24Ssse3(uint8_t* dst, const float* const* planes,
                                                             unsigned channels, size_t frames)
{
    size_t f = 0;
    if (channels == 1) {
        // Stops at the last whole group: of 10 frames, 8 are packed here and 2 are left to the
        // caller's scalar loop.
        for (; f + 4 <= frames; f += 4, dst += 12) {
            Store4BigEndian24(dst, _mm_loadu_ps(planes[0] + f));
        }
    } else if (channels == 2) {
        for (; f + 4 <= frames; f += 4, dst += 24) {
            const __m128 left = _mm_loadu_ps(planes[0] + f);
            const __m128 right = _mm_loadu_ps(planes[1] + f);
            // Interleaves by position: the low halves give L0 R0 L1 R1 for the first 12 bytes, the
            // high halves L2 R2 L3 R3 for the next 12.
            Store4BigEndian24(dst, _mm_unpacklo_ps(left, right));
            Store4BigEndian24(dst + 12, _mm_unpackhi_ps(left, right));
        }
    }
    return f;
}
#endif

// Interleaved big-endian 24-bit frames from per-channel float arrays in one pass, with the same samples
// as the conversion library's little-endian ones turned around.
void PackBigEndian24(uint8_t* dst, const float* const* planes, unsigned channels, size_t from, size_t frames)
{
    const float* shifted[2];
    size_t done = 0;
#if defined(__x86_64__)
    // The channel test also guards shifted, which has room for two pointers.
    if (channels <= 2 && HasSsse3()) {
        for (unsigned c = 0; c < channels; ++c) {
            shifted[c] = planes[c] + from;
        }
        done = PackBigEndian24Ssse3(dst, shifted, channels, frames);
    }
#endif
    // Resumes behind the vector part: 8 stereo frames done means 48 bytes in. With no vector part,
    // done is 0 and this loop packs everything.
    uint8_t* p = dst + done * channels * 3;
    for (size_t f = done; f < frames; ++f) {
        for (unsigned c = 0; c < channels; ++c, p += 3) {
            PutBigEndian24(p, planes[c][from + f]);
        }
    }
}

}  // namespace

RtpAudioPacketizerPcm::RtpAudioPacketizerPcm(RtpPacketView& packet, const RtpTransportContext& context)
    : RtpAudioPacketView(packet, context)
{
    // A payload a depacketizer turned to host order goes back to wire order: frames this packetizer does
    // not overwrite must leave as the wire wants them.
    if (packet.pcmInHostOrder) {
        // Runs before any frame is written, while the whole payload is still in host order.
        // Clearing the flag afterwards tells a later view that the samples are in wire order
        // again.
        SwapPayload();
        packet.pcmInHostOrder = false;
    }
}

bool RtpAudioPacketizerPcm::IsIntelPcmPayload() const
{
    return IsPcmPayload() && IRtpIo::IsIntelByteOrder(_codecType);
}

// Expects the frames at the write position in little-endian order. The swap must come before the
// position moves, since it starts there: at position 160 with 80 written it turns frames 160 to
// 239, then the position becomes 240. Nothing written leaves both the bytes and the position as
// they were.
SampleCounter RtpAudioPacketizerPcm::Advance(SampleCounter written)
{
    if (written <= 0) {
        return 0;
    }
    if (IsBigEndianWire()) {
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
    // This branch moves the position itself; going through Advance would reverse the finished
    // bytes a second time.
    if (IsBigEndianWire() && _bytesPerSample == 3) {
        // Straight into wire order, without the library's little-endian pass and a swap after it.
        PackBigEndian24(_payload + static_cast<size_t>(_writePosition) * _frameBytes, planes, _channels, from,
                        frames);
        _writePosition += n;
        return n;
    }
    if (!_isPlanar) {
        // The 32 and true describe the source as 32-bit float. The write position is a frame
        // offset into the payload, from one into the source arrays.
        if (!dsp::ConvertGatherChannelsToInterleave(_payload, _bits, _isFloat,
                                                    static_cast<unsigned long>(_writePosition), srcs, 32,
                                                    true, from, frames, _channels)) {
            return 0;
        }
    } else {
        // Each plane is as long as the payload's frames.
        const size_t stride = static_cast<size_t>(_frames) * _bytesPerSample;
        for (unsigned c = 0; c < _channels; ++c) {
            // Each plane is converted as a one-channel stream of its own. With 480 frames of 2
            // bytes, plane 1 starts at byte 960, and the write position counts from the start of
            // each plane.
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
    // The position moves by the count the buffer reports, which need not be n.
    return Advance(src.GetAudioFromBuffer(_payload, _bits, _isFloat, _frames, _channels, _isPlanar, 0,
                                          _writePosition, n));
}

SampleCounter RtpAudioPacketizerPcm::PutFrameToRtpPacket(const media::AudioBuffer& src, SampleCounter count,
                                                         SampleCounter srcOffset)
{
    if (!IsIntelPcmPayload() || count <= 0 || srcOffset < 0) {
        return 0;
    }
    // Only the room in the payload limits n here; the source's own length is left to
    // GetAudioFromBuffer, whose answer decides how far the position moves.
    const SampleCounter n = std::min(count, FramesLeft());
    if (n <= 0) {
        return 0;
    }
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
    // Subtracting instead of adding offset and count avoids overflow for huge counts. With 480
    // frames, offset 400 and count 200, 80 samples are written, the first from values[0].
    const SampleCounter n = std::min(count, _frames - frameOffset);
    // Byte position of the channel's first sample: frame 10, channel 1 of 16-bit stereo lies at 10
    // * 4 + 2 = 42, and each step of 4 bytes reaches the same channel in the next frame.
    uint8_t* p =
        _payload + static_cast<size_t>(frameOffset) * _frameBytes + size_t{channel} * _bytesPerSample;
    // These samples never pass through Advance, so each Put call must write the final wire order
    // itself.
    const bool bigEndian = IsBigEndianWire();
    switch (_bytesPerSample) {
    case 2:
        for (SampleCounter i = 0; i < n; ++i, p += _frameBytes) {
            rtppcm::Put16(p, rtppcm::FloatToPcm16(values[i]), bigEndian);
        }
        break;
    case 3:
        for (SampleCounter i = 0; i < n; ++i, p += _frameBytes) {
            rtppcm::Put24(p, rtppcm::FloatToPcm24(values[i]), bigEndian);
        }
        break;
    case 4:
        if (_isFloat) {
            for (SampleCounter i = 0; i < n; ++i, p += _frameBytes) {
                const float v = rtppcm::ClipFloat(values[i]);
                rtppcm::Put32(p, &v, bigEndian);
            }
        } else {
            for (SampleCounter i = 0; i < n; ++i, p += _frameBytes) {
                const int32_t v = rtppcm::FloatToPcm32(values[i]);
                rtppcm::Put32(p, &v, bigEndian);
            }
        }
        break;
    // Other sample widths are refused before a byte is written.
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
    // Zero bytes mean silence for integer and float samples alike and read the same in either byte
    // order, so no swap is needed.
    for (SampleCounter i = 0; i < n; ++i, p += _frameBytes) {
        std::memset(p, 0, _bytesPerSample);
    }
    return n;
}

}  // namespace Network
