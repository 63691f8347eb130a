#pragma once

#include "media/codec/codec_parameters.h"
#include "media/formats/audio_codec_type.h"
#include "media/formats/media_format.h"

#include <cstdint>
#include <memory>
#include <string>

namespace media {

// Describes an audio stream: coding, sample rate, channel count and, for compressed codings, the codec's
// parameters. Copies clone the parameters; the four-value constructor, Setup and SetCodecSpecificPars
// share the object they are given. Treated as immutable once shared between threads.
class AudioFormat : public MediaFormat
{
public:
    AudioFormat() : MediaFormat(MediaType::Audio) {}
    AudioFormat(AudioCodecType type, unsigned int sampleRate, unsigned int channels,
                std::shared_ptr<CodecParameters> params = nullptr);
    AudioFormat(const AudioFormat& other);
    AudioFormat& operator=(const AudioFormat& other);
    ~AudioFormat() override = default;

    std::shared_ptr<AudioFormat> Clone() const { return std::make_shared<AudioFormat>(*this); }

    AudioCodecType GetCodecType() const { return _codecType; }
    unsigned int GetSampleFrequency() const { return _sampleRate; }
    unsigned int GetNumberOfChannels() const { return _channels; }
    const std::shared_ptr<CodecParameters>& GetCodecSpecificParameters() const { return _params; }
    void SetCodecType(AudioCodecType type) { _codecType = type; }
    void SetSampleFrequency(unsigned int sampleRate) { _sampleRate = sampleRate; }
    void SetNumberOfChannels(unsigned int channels) { _channels = channels; }
    void SetCodecSpecificPars(std::shared_ptr<CodecParameters> params) { _params = std::move(params); }
    void Setup(AudioCodecType type, unsigned int sampleRate, unsigned int channels,
               std::shared_ptr<CodecParameters> params = nullptr);

    // A known codec type, a sample rate and channels.
    bool IsValidAudioFormat() const;
    bool IsPcmAudioFormat() const { return IsAudio() && IsPcmAudioType(_codecType); }
    bool IsPcmFixedAudioFormat() const { return IsAudio() && IsPcmFixedAudioType(_codecType); }
    bool IsPcmFloatAudioFormat() const { return IsAudio() && IsPcmFloatAudioType(_codecType); }
    bool IsPcmInterleavedAudioFormat() const { return IsAudio() && IsPcmInterleavedAudioType(_codecType); }
    bool IsPcmPlanarAudioFormat() const { return IsAudio() && IsPcmPlanarAudioType(_codecType); }
    bool IsCompressedAudioFormat() const { return IsAudio() && IsCompressedAudioType(_codecType); }

    // Parameters compare through IsEqualTo; exactly one side with parameters is unequal.
    bool operator==(const AudioFormat& other) const;
    bool operator!=(const AudioFormat& other) const { return !(*this == other); }

    // Bytes of one sample frame; 0 for a coding that is not PCM and when it does not fit 32 bits.
    uint32_t GetPcmFrameSize() const;
    // The frame size for an interleaved layout; 0 for planar and non-PCM codings.
    uint32_t GetPcmFrameAlignment() const;

    // New default parameters of the coding's class; empty for a coding that has none.
    static std::shared_ptr<CodecParameters> CreateCodecParameters(AudioCodecType type);

    // One readable line, e.g. "PCM 16bit fixed LSB-first interleaved 48000Hz stereo".
    std::wstring GetCodecDecriptionString() const;

    // "CodecType", "SampleFreq", "NumChans" and, with parameters, "CodecPars".
    void GetToJson(JSON::Value& value) const override;
    // Takes defaults for missing or mistyped members; the result is the parameters' own when "CodecPars"
    // is read, else true. Nothing is validated. Throws JSON::Exception for a value that is not an object;
    // the exceptions of the parameters' reader pass on (JSON::Exception, and std::invalid_argument or
    // std::out_of_range for an unreadable Opus "Bitrate").
    bool SetFromJson(const JSON::Value& value) override;
    operator AudioFormat*() override { return this; }

private:
    bool IsAudio() const { return GetMediaType() == MediaType::Audio; }

    AudioCodecType _codecType = AudioCodecType::Undefined;
    unsigned int _sampleRate = 0;
    unsigned int _channels = 0;
    std::shared_ptr<CodecParameters> _params;
};

// Frames in a length of milliseconds at the rate, rounded down; the product is taken in 64 bits, so no
// length wraps round to a short one.
constexpr uint64_t FramesFromMilliseconds(uint32_t milliseconds, uint32_t rate)
{
    return uint64_t{milliseconds} * rate / 1000;
}

// Bytes of the given duration of a PCM format, truncated; 0 for other codings and when the size does not
// fit 64 bits.
uint64_t ByteSizeFromMilliseconds(const AudioFormat& format, unsigned long milliseconds);
// Bytes left over after whole frames; 0 means whole frames. A format without a frame size has no whole
// frames, so every byte is left over.
uint64_t CheckDataSizeForPcmFormat(const AudioFormat& format, unsigned long byteCount);

}  // namespace media
