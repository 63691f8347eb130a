/*
 * Turns Opus packets into PCM through one opus::Decoder that Setup creates and Decode drives.
 * Decode first lets Preprocess check the output and choose a sample layout, then has the library
 * write either straight into the output or into a float buffer that is copied over afterwards. The
 * codec keeps history between packets, so payloads must come in stream order, and Reset belongs
 * before a jump to another place in the stream. Until a Setup has succeeded, Decode and the
 * queries about the stream answer 0.
 */
#include "codecs/opus/audio_decoder_sync_opus.h"

#include "codecs/opus/opus_error.h"
#include "codecs/opus/opus_library.h"
#include "media/codec/audio_format_opus.h"

#include <algorithm>
#include <limits>

namespace media {

const AudioCodecType supported_decoded_formats_opus[3] = {
    AudioCodecType::PCM32Float, AudioCodecType::PCM16Fixed, AudioCodecType::Undefined};

namespace {

constexpr uint64_t kDecodeFailed = std::numeric_limits<uint64_t>::max();

}  // namespace

AudioDecoderSyncOpus::AudioDecoderSyncOpus() = default;

// Defined here, where opus::Decoder is a complete type: the header only declares it, and the
// unique_ptr member cannot delete an incomplete type.
AudioDecoderSyncOpus::~AudioDecoderSyncOpus() = default;

bool AudioDecoderSyncOpus::Setup(const AudioFormat& format)
{
    if (!format.IsValidAudioFormat() || format.GetCodecType() != AudioCodecType::OPUS) {
        return false;
    }
    uint32_t samplesPerFrame = 0;
    const auto* params = opus::PrepareParameters(format, samplesPerFrame);
    if (params == nullptr) {
        return false;
    }
    const uint32_t rate = format.GetSampleFrequency();
    const unsigned int channels = format.GetNumberOfChannels();
    // The new decoder stays in a local until its constructor has succeeded, so a throw leaves
    // _decoder and the fields that describe it still matching each other.
    std::unique_ptr<opus::Decoder> decoder;
    try {
        decoder = std::make_unique<opus::Decoder>(static_cast<int32_t>(rate), static_cast<int>(channels),
                                                  opus::StreamLayout(*params));
    } catch (const opus::ErrorException&) {
        return false;
    }
    _decoder = std::move(decoder);
    _sampleRate = rate;
    _channels = channels;
    _samplesPerFrame = samplesPerFrame;
    // A conversion buffer of another stream's channels or rate must not be reused.
    _conversion.reset();
    _outputLayout = AudioCodecType::Undefined;
    return true;
}

void AudioDecoderSyncOpus::Reset()
{
    if (_decoder) {
        _decoder->ResetState();
    }
    _conversion.reset();
    _outputLayout = AudioCodecType::Undefined;
}

const AudioCodecType* AudioDecoderSyncOpus::GetSupportedSampleFormatList() const
{
    return supported_decoded_formats_opus;
}

uint64_t AudioDecoderSyncOpus::GetNumEncodedSamples(const uint8_t* data, uint64_t size) const
{
    if (!_decoder) {
        return 0;
    }
    // An empty payload stands for a lost packet, which Decode conceals with one configured frame,
    // so the answer is that frame's length.
    if (size == 0) {
        return _samplesPerFrame;
    }
    if (data == nullptr || size > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        return 0;
    }
    // The packet's own header decides, not the configured frame size: at 48000 Hz a packet of
    // three 20 ms frames gives 3 * 960 = 2880. More than 120 ms, here 5760, is no valid Opus
    // packet and counts as 0.
    const int frames = opus::PacketFrames(data, static_cast<int32_t>(size));
    const int perFrame = opus::PacketSamplesPerFrame(data, static_cast<int32_t>(_sampleRate));
    if (frames <= 0 || perFrame <= 0) {
        return 0;
    }
    const uint64_t samples = static_cast<uint64_t>(frames) * static_cast<uint64_t>(perFrame);
    return samples > _MaxFrames() ? 0 : samples;
}

uint32_t AudioDecoderSyncOpus::GetNumEncodedChannels(const uint8_t* data, uint64_t size) const
{
    if (!_decoder) {
        return 0;
    }
    // Without a first byte there is nothing to read: the stream's channels.
    if (data == nullptr || size == 0 || _decoder->IsMultistream()) {
        return _channels;
    }
    // The first byte tells mono from stereo for this packet alone, so a stereo stream can report 1
    // here while Decode still writes two channels. In a multistream packet it would describe just
    // the first stream, hence the earlier return.
    const int channels = opus::PacketChannels(data);
    return channels > 0 ? static_cast<uint32_t>(channels) : 0;
}

uint32_t AudioDecoderSyncOpus::GetNumSamplesPerFrame() const
{
    return _decoder ? static_cast<uint32_t>(_samplesPerFrame) : 0;
}

bool AudioDecoderSyncOpus::Preprocess(std::shared_ptr<AlignedMemoryBuffer>, AudioBuffer& output,
                                      const SampleCounter& position)
{
    // Another channel count would make the library write frames of a width the output does not have.
    if (!_decoder || !output.IsValidAudioBuffer() || !output.IsPcmAudioBuffer() ||
        output.GetNumChannels() != _channels || position < 0) {
        return false;
    }
    const AudioCodecType type = output.GetAudioCodecType();
    if (type == AudioCodecType::PCM32Float || type == AudioCodecType::PCM16Fixed) {
        _outputLayout = type;
        return true;
    }
    _outputLayout = AudioCodecType::PCM32Float;
    if (!_conversion) {
        // Sized for the largest packet once, so that no later packet allocates.
        auto format = output.GetAudioFormatPtr()->Clone();
        format->SetCodecType(AudioCodecType::PCM32Float);
        _conversion =
            AudioBuffer::Allocate(AudioBuffer::FormatPtr(std::move(format)), SampleCounter(_MaxFrames()));
    }
    return _conversion != nullptr;
}

uint64_t AudioDecoderSyncOpus::Decode(const std::shared_ptr<AlignedMemoryBuffer>& payload,
                                      AudioBuffer& output, const SampleCounter& position)
{
    if (!Preprocess(payload, output, position)) {
        return 0;
    }
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    if (payload && payload->GetDataSize() > 0) {
        data = payload->GetMemoryPtr();
        size = payload->GetDataSize();
        if (size > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
            return kDecodeFailed;
        }
    }

    const AudioCodecType type = output.GetAudioCodecType();
    const bool direct = type == AudioCodecType::PCM32Float || type == AudioCodecType::PCM16Fixed;
    // _conversion exists whenever direct is false, because Preprocess accepts such outputs only
    // with a buffer. It is filled from frame 0 each time; position matters again in the copy to
    // the output.
    AudioBuffer& target = direct ? output : *_conversion;
    const SampleCounter start = direct ? position : 0;
    const SampleCounter held = target.GetNumPcmSamples();
    if (held <= start) {
        return direct ? 0 : kDecodeFailed;
    }
    // The library may write exactly this much: the frames held from the start on, at most 120 ms.
    const int room = static_cast<int>(std::min<SampleCounter>(held - start, _MaxFrames()));
    unsigned char* destination = target.GetSampleMemoryPtrByOffset(start);
    if (destination == nullptr) {
        return 0;
    }

    int frames = 0;
    if (data == nullptr) {
        // For a missing packet the library fills as many frames as it is asked for, so it is asked
        // for one configured frame and not for room: at 48000 Hz with 20 ms frames, 960 instead of
        // up to 5760. A room shorter than the gap is refused.
        if (static_cast<uint64_t>(room) < _samplesPerFrame) {
            return kDecodeFailed;
        }
        const int conceal = static_cast<int>(_samplesPerFrame);
        frames = _outputLayout == AudioCodecType::PCM16Fixed
                     ? _decoder->Decode(nullptr, 0, reinterpret_cast<int16_t*>(destination), conceal)
                     : _decoder->Decode(nullptr, 0, reinterpret_cast<float*>(destination), conceal);
    } else {
        const auto bytes = static_cast<int32_t>(size);
        frames = _outputLayout == AudioCodecType::PCM16Fixed
                     ? _decoder->Decode(data, bytes, reinterpret_cast<int16_t*>(destination), room)
                     : _decoder->Decode(data, bytes, reinterpret_cast<float*>(destination), room);
    }
    if (frames <= 0) {
        return kDecodeFailed;
    }
    if (!direct && output.CopyAudio(*_conversion, position, 0, frames) != frames) {
        return kDecodeFailed;
    }
    // The new sample count ends at the last decoded frame: 960 frames at position 1920 give 2880.
    if (!output.SetPcmSampleSize(position + frames, false)) {
        return kDecodeFailed;
    }
    return static_cast<uint64_t>(frames);
}

}  // namespace media
