/*
 * Cuts a block of PCM into frames and codes each into one Opus packet. Setup must succeed first:
 * it creates the opus::Encoder, applies the settings and sets _frameSize last. Encode then calls
 * Preprocess, which checks the block, picks the sample layout and sizes the output's memory for
 * the worst case, and loops over the frames with _consumed as the running offset. The encoder's
 * history runs across calls, so blocks have to arrive in order; ClearProcessingState starts a new
 * stream with the same settings.
 */
#include "codecs/opus/audio_encoder_sync_opus.h"

#include "codecs/opus/opus_error.h"
#include "codecs/opus/opus_library.h"
#include "media/buffers/aligned_memory_buffer.h"
#include "media/codec/audio_format_opus.h"

#include <algorithm>
#include <limits>

namespace media {

const AudioCodecType AudioEncoderSyncOpus::supported_encoded_formats_opus[2] = {AudioCodecType::PCM32Float,
                                                                                AudioCodecType::PCM16Fixed};

namespace {

constexpr int OpusOk = 0;

bool IsDirectLayout(AudioCodecType type)
{
    return type == AudioCodecType::PCM32Float || type == AudioCodecType::PCM16Fixed;
}

}  // namespace

AudioEncoderSyncOpus::AudioEncoderSyncOpus() = default;

AudioEncoderSyncOpus::~AudioEncoderSyncOpus()
{
    _encoder.reset();
    _conversion.reset();
    OnEncodedData = nullptr;
}

void AudioEncoderSyncOpus::Reset()
{
    Cleanup();
    _inputLayout = AudioCodecType::Undefined;
    _consumed = 0;
    _conversion.reset();
}

void AudioEncoderSyncOpus::ClearProcessingState()
{
    ResetEncoderState();
    _consumed = 0;
    _conversion.reset();
}

// A _frameSize of 0 makes Preprocess refuse input until the next successful Setup. The conversion
// buffer is left to Reset.
void AudioEncoderSyncOpus::Cleanup()
{
    _encoder.reset();
    _sampleRate = 0;
    _channels = 0;
    _maxPacketBytes = 0;
    _frameSize = 0;
}

bool AudioEncoderSyncOpus::Setup(const AudioFormat& format)
{
    // These checks come before Cleanup, so a format of another codec leaves a working encoder in
    // place. The codec type has to be settled here because PrepareParameters casts the parameters
    // to the Opus type unchecked.
    if (!format.IsValidAudioFormat() || format.GetCodecType() != AudioCodecType::OPUS ||
        !format.GetCodecSpecificParameters()) {
        return false;
    }
    Cleanup();
    uint32_t frameSize = 0;
    const auto* params = opus::PrepareParameters(format, frameSize);
    if (params == nullptr) {
        return false;
    }
    const uint32_t rate = format.GetSampleFrequency();
    const unsigned int channels = format.GetNumberOfChannels();
    try {
        _encoder = std::make_unique<opus::Encoder>(static_cast<int32_t>(rate), static_cast<int>(channels),
                                                   static_cast<int>(params->Application),
                                                   opus::StreamLayout(*params));
    } catch (const opus::ErrorException&) {
        return false;
    }
    _sampleRate = rate;
    _channels = channels;
    _maxPacketBytes = params->MaxEncodedLength;
    if (!_ApplySettings(*params)) {
        Cleanup();
        return false;
    }
    _frameSize = frameSize;
    return true;
}

bool AudioEncoderSyncOpus::_ApplySettings(const OpusAudioCodecParameters& params)
{
    // In-band FEC follows the expected loss alone; the parameters' FEC flag is only carried.
    _encoder->Set(opus::SetInbandFecRequest, params.PacketsLossPercents > 0 ? 1 : 0);
    _encoder->Set(opus::SetPacketLossPercRequest, params.PacketsLossPercents);
    // DTX is only switched when the library took the matching signal type; a refusal does not fail.
    if (_encoder->Set(opus::SetSignalRequest, params.DTX ? opus::SignalVoice : opus::SignalAuto) == OpusOk) {
        _encoder->Set(opus::SetDtxRequest, params.DTX ? 1 : 0);
    }
    // Unlike the requests above, these must be accepted: one refusal makes Setup fail and drop the
    // encoder.
    if (_encoder->Set(opus::SetComplexityRequest, params.Complexity) != OpusOk ||
        _encoder->Set(opus::SetBitrateRequest, params.Bitrate) != OpusOk ||
        _encoder->Set(opus::SetVbrRequest, params.VBR ? 1 : 0) != OpusOk) {
        return false;
    }
    // The constraint has a meaning only for variable bit rate, so with constant bit rate it is not
    // sent and cannot fail the set-up.
    return !params.VBR ||
           _encoder->Set(opus::SetVbrConstraintRequest, params.VbrConstraint ? 1 : 0) == OpusOk;
}

void AudioEncoderSyncOpus::ResetEncoderState()
{
    if (_encoder) {
        _encoder->ResetState();
    }
}

const AudioCodecType* AudioEncoderSyncOpus::GetSupportedSampleFormatList() const
{
    return supported_encoded_formats_opus;
}

bool AudioEncoderSyncOpus::Preprocess(const std::shared_ptr<AlignedMemoryBuffer>& output,
                                      const AudioBuffer& input, const SampleCounter& position)
{
    // Another channel count would make the library read frames of a width the input does not have.
    if (!output || !_encoder || _frameSize == 0 || position < 0 || !input.IsValidAudioBuffer() ||
        !input.IsPcmAudioBuffer() || input.GetNumChannels() != _channels) {
        return false;
    }
    const SampleCounter held = input.GetNumPcmSamples();
    const auto frameSize = static_cast<SampleCounter>(_frameSize);
    if (held < position || held - position < frameSize) {
        return false;
    }
    const SampleCounter available = held - position;
    // Only whole frames are taken, with nothing padded or kept for the next call: at 960 samples
    // per frame, 2880 available make three packets, while 3000 are refused for the 120 left over.
    if (available % frameSize != 0) {
        return false;
    }
    const AudioCodecType type = input.GetAudioCodecType();
    if (IsDirectLayout(type)) {
        _inputLayout = type;
        // Encode reads from _conversion whenever it exists, so a buffer left from an earlier input
        // has to go; otherwise float samples could reach the 16-bit call.
        _conversion.reset();
    } else {
        _inputLayout = AudioCodecType::PCM32Float;
        if (!_conversion || _conversion->GetNumPcmSamples() != available) {
            auto format = input.GetAudioFormatPtr()->Clone();
            format->SetCodecType(AudioCodecType::PCM32Float);
            _conversion = AudioBuffer::Allocate(AudioBuffer::FormatPtr(std::move(format)), available);
            if (!_conversion) {
                return false;
            }
        }
    }
    // Reserves the limit for every packet, for instance 3 packets * 1500 bytes = 4500, so packets
    // laid back to back fit even if each reaches it. The division keeps the product from wrapping
    // in unsigned long, which has 32 bits on some platforms.
    const uint64_t packets = static_cast<uint64_t>(available / frameSize);
    if (_maxPacketBytes != 0 && packets > std::numeric_limits<unsigned long>::max() / _maxPacketBytes) {
        return false;
    }
    return output->SetMemorySize(static_cast<unsigned long>(packets * _maxPacketBytes), false);
}

std::optional<SampleCounter> AudioEncoderSyncOpus::GetFrameSize() const
{
    return static_cast<SampleCounter>(_frameSize);
}

std::optional<SampleCounter> AudioEncoderSyncOpus::GetLookAhead() const
{
    if (!_encoder) {
        return SampleCounter(0);
    }
    int32_t lookAhead = 0;
    if (_encoder->Get(opus::GetLookaheadRequest, lookAhead) != OpusOk) {
        return SampleCounter(-1);
    }
    return SampleCounter(lookAhead);
}

SampleCounter AudioEncoderSyncOpus::Encode(const std::shared_ptr<AlignedMemoryBuffer>& output,
                                           const AudioBuffer& input, const SampleCounter& position)
{
    if (!Preprocess(output, input, position)) {
        return 0;
    }
    const SampleCounter available = input.GetNumPcmSamples() - position;
    output->SetDataSize(0);
    _consumed = 0;
    if (available <= 0) {
        return 0;
    }
    const auto frameSize = static_cast<SampleCounter>(_frameSize);
    const auto maxBytes =
        static_cast<int32_t>(std::min<uint32_t>(_maxPacketBytes, std::numeric_limits<int32_t>::max()));
    while (_consumed < available) {
        const unsigned char* samples = nullptr;
        if (_conversion) {
            // Converts just the frame about to be coded. The buffer counts from 0 while the input
            // counts from position, hence the two offsets.
            if (_conversion->CopyAudio(input, _consumed, position + _consumed, frameSize) == frameSize) {
                samples = _conversion->GetSampleMemoryPtrByOffset(_consumed);
            }
        } else {
            samples = input.GetSampleMemoryPtrByOffset(position + _consumed);
        }
        // Without a callback the data size is the write offset, which is why it was set to 0
        // above. With one, each packet overwrites the one before, so the receiver must use or copy
        // the bytes before it returns.
        unsigned char* packet = output->GetMemoryPtr() + (OnEncodedData ? 0 : output->GetDataSize());

        int32_t bytes = -1;  // the library's "bad argument" for input it never saw
        if (samples != nullptr) {
            bytes = _inputLayout == AudioCodecType::PCM16Fixed
                        ? _encoder->Encode(reinterpret_cast<const int16_t*>(samples),
                                           static_cast<int>(frameSize), packet, maxBytes)
                        : _encoder->Encode(reinterpret_cast<const float*>(samples),
                                           static_cast<int>(frameSize), packet, maxBytes);
        }
        SampleCounter packetSamples = bytes;
        if (bytes > 0) {
            // Reads the duration back from the packet. A long packet may hold several Opus frames,
            // so count and length are multiplied: two of 60 ms at 48000 Hz give 2 * 2880 = 5760.
            const int frames = opus::PacketFrames(packet, bytes);
            const int perFrame = opus::PacketSamplesPerFrame(packet, static_cast<int32_t>(_sampleRate));
            packetSamples = frames < 0 ? frames : SampleCounter{frames} * perFrame;
        }
        // The library always codes the whole frame; anything else would put the next read off the frames.
        if (bytes <= 0 || packetSamples != frameSize) {
            // The callback learns of a failure through a size of 0, with the library's code or the
            // unexpected sample count as the last argument. The whole call then returns 0,
            // although packets already handed over stay delivered.
            if (OnEncodedData) {
                OnEncodedData(packet, 0, bytes <= 0 ? SampleCounter(bytes) : packetSamples);
            }
            output->SetDataSize(0);
            return 0;
        }
        if (OnEncodedData) {
            output->SetDataSize(static_cast<unsigned long>(bytes));
            OnEncodedData(packet, static_cast<uint64_t>(bytes), packetSamples);
        } else {
            output->SetDataSize(output->GetDataSize() + static_cast<unsigned long>(bytes));
        }
        _consumed += packetSamples;
    }
    return _consumed;
}

int32_t AudioEncoderSyncOpus::SetBitrate(int32_t bitsPerSecond)
{
    // Lasts until the next Setup, which applies the parameters' bit rate again;
    // ClearProcessingState keeps it.
    return _encoder ? _encoder->Set(opus::SetBitrateRequest, bitsPerSecond) : -1;
}

int32_t AudioEncoderSyncOpus::GetCurrentBitrate() const
{
    int32_t bitrate = 0;
    if (!_encoder || _encoder->Get(opus::GetBitrateRequest, bitrate) != OpusOk) {
        return -1;
    }
    return bitrate;
}

uint64_t AudioEncoderSyncOpus::EstimateEncodedLength() const
{
    const int32_t bitrate = GetCurrentBitrate();
    if (bitrate <= 0 || _sampleRate == 0) {
        return 0;
    }
    // The average bytes of one frame, not an upper bound: 64000 bit/s at 48000 Hz with 960 samples
    // gives 8000 * 960 / 48000 = 160. Multiplying comes first because 960 / 48000 alone would be 0
    // in integers.
    return static_cast<uint64_t>(bitrate) / 8 * _frameSize / _sampleRate;
}

}  // namespace media
