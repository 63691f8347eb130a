/*
 * Holds the description of an audio stream, compares it, prints it, moves it to and from JSON, and
 * does the byte arithmetic for PCM data. Sizes come from the layout that GetPcmFormatInfo finds
 * for the codec type; its zero bytes per sample for other codings is what turns their sizes into
 * 0. Codec parameters are optional throughout, so each use tests the pointer first. When reading
 * JSON, the codec type must be known before the parameters, because it decides which parameter
 * class is created.
 */
#include "media/formats/audio_format.h"

#include "common/json/json_value.h"
#include "media/codec/audio_format_compressed_pcm.h"
#include "media/codec/audio_format_g726.h"
#include "media/codec/audio_format_opus.h"
#include "media/codec/mpeg1_audio_parameters.h"

#include <sstream>

namespace media {

AudioFormat::AudioFormat(AudioCodecType type, unsigned int sampleRate, unsigned int channels,
                         std::shared_ptr<CodecParameters> params)
    : MediaFormat(MediaType::Audio), _codecType(type), _sampleRate(sampleRate), _channels(channels),
      _params(std::move(params))
{}

// The clone keeps a later change to one format's parameters from showing in the other. As the copy
// operations are declared, there are no implicit moves, so std::move on a format clones as well.
AudioFormat::AudioFormat(const AudioFormat& other)
    : MediaFormat(other), _codecType(other._codecType), _sampleRate(other._sampleRate),
      _channels(other._channels), _params(other._params ? other._params->Clone() : nullptr)
{}

AudioFormat& AudioFormat::operator=(const AudioFormat& other)
{
    // Without this test a self-assignment would replace the parameters with a clone and cut the
    // link to others who share the object.
    if (this != &other) {
        MediaFormat::operator=(other);
        _codecType = other._codecType;
        _sampleRate = other._sampleRate;
        _channels = other._channels;
        _params = other._params ? other._params->Clone() : nullptr;
    }
    return *this;
}

void AudioFormat::Setup(AudioCodecType type, unsigned int sampleRate, unsigned int channels,
                        std::shared_ptr<CodecParameters> params)
{
    _codecType = type;
    _sampleRate = sampleRate;
    _channels = channels;
    _params = std::move(params);
}

bool AudioFormat::IsValidAudioFormat() const
{
    return IsAudio() && IsValidAudioType(_codecType) && _sampleRate != 0 && _channels != 0;
}

bool AudioFormat::operator==(const AudioFormat& other) const
{
    if (!MediaFormat::operator==(other) || _codecType != other._codecType ||
        _sampleRate != other._sampleRate || _channels != other._channels) {
        return false;
    }
    // With a pointer missing on either side, the formats are equal only if both are missing; past
    // this point both can be dereferenced.
    if (!_params || !other._params) {
        return !_params && !other._params;
    }
    return _params->IsEqualTo(*other._params);
}

uint32_t AudioFormat::GetPcmFrameSize() const
{
    // A channel count so large that the frame size wraps would give a wrong size; report none instead.
    uint32_t size = 0;
    // PCM16Fixed in stereo gives 2 * 2 = 4. With 4-byte samples, 2^30 channels would need 2^32,
    // which overflows and yields 0. The size counts all channels, for planar layouts too.
    return __builtin_mul_overflow(GetPcmFormatInfo(_codecType).bytesPerSample, _channels, &size) ? 0 : size;
}

uint32_t AudioFormat::GetPcmFrameAlignment() const
{
    return IsPcmInterleavedAudioType(_codecType) ? GetPcmFrameSize() : 0;
}

std::shared_ptr<CodecParameters> AudioFormat::CreateCodecParameters(AudioCodecType type)
{
    // AAC, AC3 and AC_OTHER have no parameter class here and get null, like the PCM types.
    switch (type) {
    case AudioCodecType::MP2:
        return std::make_shared<Mp2AudioCodecParameters>();
    case AudioCodecType::MP3:
        return std::make_shared<Mp3AudioCodecParameters>();
    case AudioCodecType::OPUS:
        return std::make_shared<OpusAudioCodecParameters>();
    case AudioCodecType::CompressedPCM:
        return std::make_shared<CompressedPcmAudioCodecParameters>();
    case AudioCodecType::G726:
        return std::make_shared<G726AudioCodecParameters>();
    default:
        return nullptr;
    }
}

std::wstring AudioFormat::GetCodecDecriptionString() const
{
    if (!IsValidAudioType(_codecType)) {
        return {};
    }
    std::wostringstream text;
    if (IsPcmAudioType(_codecType)) {
        const auto& info = GetPcmFormatInfo(_codecType);
        text << L"PCM " << info.bitsPerSample << L"bit " << (info.isFloat ? L"float" : L"fixed") << L" "
             << (info.isMsbFirst ? L"MSB-first" : L"LSB-first") << L" "
             << (info.isPlanar ? L"planar" : L"interleaved");
    } else {
        text << AudioCodecTypeToName(_codecType) << L" ";
    }
    text << L" " << _sampleRate << L"Hz ";
    if (_channels == 1) {
        text << L"mono";
    } else if (_channels == 2) {
        text << L"stereo";
    } else {
        text << _channels << L" chans";
    }
    if (_params) {
        const std::wstring params = _params->GetCodecParamsDecriptionString();
        if (!params.empty()) {
            text << L": " << params;
        }
    }
    return text.str();
}

void AudioFormat::GetToJson(JSON::Value& value) const
{
    // The "MediaType" member of the base is not written here, nor does SetFromJson look for it.
    value[L"CodecType"] = AudioCodecTypeToName(_codecType);
    value[L"SampleFreq"] = _sampleRate;
    value[L"NumChans"] = _channels;
    if (_params) {
        _params->GetToJson(value[L"CodecPars"]);
    }
}

bool AudioFormat::SetFromJson(const JSON::Value& value)
{
    _codecType = AudioCodecNameToType(value.TryGet<std::wstring>(L"CodecType", L"Undefined"));
    _sampleRate = value.TryGet<unsigned int>(L"SampleFreq", 0);
    _channels = value.TryGet<unsigned int>(L"NumChans", 0);
    // Dropped before the lookup so that parameters of the former coding cannot survive when
    // "CodecPars" is missing.
    _params.reset();
    const JSON::Value* params = value.Find(L"CodecPars");
    if (params != nullptr) {
        // For a coding without a parameter class this is null, and "CodecPars" is then ignored
        // with a result of true. If the parameters' reader fails or throws, the fields above
        // already hold the new values.
        _params = CreateCodecParameters(_codecType);
        if (_params) {
            return _params->SetFromJson(*params);
        }
    }
    return true;
}

uint64_t ByteSizeFromMilliseconds(const AudioFormat& format, unsigned long milliseconds)
{
    const AudioCodecType type = format.GetCodecType();
    if (!IsPcmAudioType(type)) {
        return 0;
    }
    // Counts samples of all channels per second; two 32-bit factors always fit the 64-bit product.
    const uint64_t perSecondFrames = uint64_t(format.GetSampleFrequency()) * format.GetNumberOfChannels();
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(perSecondFrames, uint64_t(milliseconds), &bytes) ||
        __builtin_mul_overflow(bytes, uint64_t(GetPcmFormatInfo(type).bytesPerSample), &bytes)) {
        return 0;
    }
    // Dividing last keeps the fractions until the end. For 48000 Hz stereo PCM16Fixed, 20 ms give
    // 96000 * 20 * 2 / 1000 = 3840 bytes. The cut is to whole bytes, not frames: 3 ms at 44100 Hz
    // give 529, one byte more than 132 frames.
    return bytes / 1000;
}

uint64_t CheckDataSizeForPcmFormat(const AudioFormat& format, unsigned long byteCount)
{
    // Widened to 64 bits, so unlike GetPcmFrameSize this needs no overflow result.
    const uint64_t frameBytes =
        uint64_t(format.GetNumberOfChannels()) * GetPcmFormatInfo(format.GetCodecType()).bytesPerSample;
    // The zero test also guards the modulo. With 4-byte frames, 1001 bytes leave 1.
    return frameBytes == 0 ? byteCount : byteCount % frameBytes;
}

}  // namespace media
