/*
 * Feeds MPEG audio bytes to MPEG::Decoder and writes its samples into the blocks of the stream
 * decoder base. _AddBytesToDecoder only queues bytes; _AddSamplesToBuffer pulls samples out of
 * them in the block's format, so bytes have to be added before samples can come. A bad frame
 * reported without samples is replaced by silence of the same length, and what does not fit into
 * the block is carried to the next call in _pendingSilence.
 */
#include "codecs/mpeg/audio_decoder_mpeg1.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace MPEG {
namespace {
// The decoding library's tables are ready before the first element is made.
const DecoderLibraryInitTerm _MPEG_DECODER_LIBRARY_InitTerm_;
}  // namespace
}  // namespace MPEG

namespace media {

namespace {

// Each entry needs its case in the switch of _AddSamplesToBuffer, which throws for other formats.
const AudioCodecType supported_decoded_formats[] = {
    AudioCodecType::PCM64Float, AudioCodecType::PCM32Float, AudioCodecType::PCM32Fixed,
    AudioCodecType::PCM16Fixed, AudioCodecType::Undefined,
};

// One decode call into samples of type T. Two-channel blocks take every stream as two channels (a mono
// stream in both), so that a stream changing to mono inside the file still fills whole frames.
template <typename T>
unsigned DecodeInto(MPEG::Decoder& decoder, void* out, unsigned frames, unsigned channels, unsigned& written)
{
    // The decode calls pass no new bytes, because _AddBytesToDecoder has queued them already.
    // Integer types use the overloads that also report clipping; that count is dropped here.
    auto* samples = static_cast<T*>(out);
    unsigned clipped = 0;
    unsigned code = 0;
    if (channels == 2) {
        if constexpr (std::is_floating_point_v<T>) {
            code = decoder.Decode2(nullptr, 0, samples, frames, written);
        } else {
            code = decoder.Decode2(nullptr, 0, samples, frames, written, clipped);
        }
        return code;  // written counts frames
    }
    if constexpr (std::is_floating_point_v<T>) {
        code = decoder.Decode(nullptr, 0, samples, frames * channels, written);
    } else {
        code = decoder.Decode(nullptr, 0, samples, frames * channels, written, clipped);
    }
    // Decode counts single samples, so the result is divided to give frames as the two-channel
    // path does.
    written /= channels;
    return code;
}

}  // namespace

std::shared_ptr<IAudioStreamDecoder> CreateAudioStreamDecoder(AudioCodecType type)
{
    if (type != AudioCodecType::MP2 && type != AudioCodecType::MP3) {
        return nullptr;
    }
    return std::make_shared<AudioDecoderMpeg1>();
}

AudioDecoderMpeg1::AudioDecoderMpeg1() : AudioDecoderMpeg1(MPEG::Decoder::Create()) {}

AudioDecoderMpeg1::AudioDecoderMpeg1(std::unique_ptr<MPEG::Decoder> decoder) : _decoder(std::move(decoder)) {}

AudioDecoderMpeg1::~AudioDecoderMpeg1()
{
    // The decoder goes while _libraryReference is still alive, so the library's tables outlast it.
    _decoder.reset();
}

void AudioDecoderMpeg1::_ResetDecoder()
{
    // Silence still owed belongs to the stream before the reset and would shift the new one.
    _pendingSilence = 0;
    if (_decoder) {
        _decoder->ResetDecoder(false);
    }
}

const AudioCodecType* AudioDecoderMpeg1::_GetSupportedSampleFormatList()
{
    return supported_decoded_formats;
}

void AudioDecoderMpeg1::_AddBytesToDecoder(const AudioBuffer& buffer)
{
    const unsigned char* data = buffer.GetMemoryPtr();
    if (!_decoder || data == nullptr) {
        return;
    }
    for (std::size_t left = buffer.GetDataSize(); left > 0;) {
        // Append takes an unsigned size, so a buffer larger than UINT_MAX bytes is passed in
        // several pieces.
        const auto n = static_cast<unsigned>(std::min<std::size_t>(left, UINT_MAX));
        _decoder->Append(data, n);
        data += n;
        left -= n;
    }
}

SampleCounter AudioDecoderMpeg1::_AddSamplesToBuffer(AudioBuffer& block, const SampleCounter& offset,
                                                     const SampleCounter& count, AudioCodecType format)
{
    const unsigned channels = block.GetNumChannels();
    if (!_decoder || channels == 0 || count <= 0) {
        return 0;
    }
    const std::size_t frameBytes =
        block.GetAudioFormatPtr() ? block.GetAudioFormatPtr()->GetPcmFrameSize() : 0;
    // The space is for count frames from the offset on; the result of this method is the number of
    // frames really filled, which may be smaller.
    auto [out, bytes] = block.GetBufferSpaceForWriting(offset, count);
    if (out == nullptr || bytes == 0 || frameBytes == 0) {
        return 0;
    }
    // Every sample count handed to the library fits its unsigned arguments.
    const auto room = static_cast<unsigned>(std::min<SampleCounter>(count, UINT_MAX / channels));

    unsigned done = 0;
    // Owed silence comes before new samples, since its frame came first in the stream. Zero bytes
    // are silence in all four formats, integer and floating point.
    if (_pendingSilence > 0) {
        done = static_cast<unsigned>(std::min<SampleCounter>(_pendingSilence, room));
        std::memset(out, 0, done * frameBytes);
        _pendingSilence -= done;
        if (done == room) {
            return done;
        }
        out += done * frameBytes;
    }
    unsigned written = 0;
    unsigned code = 0;
    switch (format) {
    case AudioCodecType::PCM16Fixed:
        code = DecodeInto<short>(*_decoder, out, room - done, channels, written);
        break;
    case AudioCodecType::PCM32Fixed:
        code = DecodeInto<int>(*_decoder, out, room - done, channels, written);
        break;
    case AudioCodecType::PCM32Float:
        code = DecodeInto<float>(*_decoder, out, room - done, channels, written);
        break;
    case AudioCodecType::PCM64Float:
        code = DecodeInto<double>(*_decoder, out, room - done, channels, written);
        break;
    default:
        throw std::invalid_argument("AudioDecoderMpeg1: no decoding into this sample format");
    }
    if (code == MPEG::DecodeFailed) {
        return done;
    }
    if (code == MPEG::DecodeBadFrame && written == 0) {
        // The frame is gone but its time stays: it becomes a frame of silence.
        const MPEG::StreamInfo* info = _decoder->GetInfo();
        const SampleCounter silence = info != nullptr ? std::max<SampleCounter>(info->SamplesPerFrame, 0) : 0;
        const auto now = static_cast<unsigned>(std::min<SampleCounter>(silence, room - done));
        // A bad frame of 1152 samples with 500 frames of room writes 500 now and leaves 652 owed.
        // Plain assignment to _pendingSilence is enough, because decoding is reached only once the
        // earlier debt has been paid in full.
        std::memset(out, 0, now * frameBytes);
        _pendingSilence = silence - now;
        return done + now;
    }
    return done + written;
}

}  // namespace media
