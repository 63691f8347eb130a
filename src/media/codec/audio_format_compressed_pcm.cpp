/*
 * Stores the settings of a compressed-PCM stream as JSON, reads them back, and describes,
 * compares, copies and validates them. Writer and reader share the same keys, and the noise gate
 * sits in a nested object of its own. Reading does no range checks; whether the values suit a
 * stream is decided by IsValid, which looks at the parameters attached to a format.
 */
#include "media/codec/audio_format_compressed_pcm.h"

#include "common/json/json_value.h"
#include "media/formats/audio_format.h"

namespace media {

void NoiseGateParams::ToJson(JSON::Value& value) const
{
    value[L"ThresholdDb"] = static_cast<double>(ThresholdDb);
    value[L"DelayMs"] = static_cast<double>(DelayMs);
}

bool NoiseGateParams::FromJson(const JSON::Value& value)
{
    ThresholdDb = value.TryGet<float>(L"ThresholdDb", ThresholdDb);
    DelayMs = value.TryGet<float>(L"DelayMs", DelayMs);
    // No input counts as a failure here, so SetFromJson, which passes this result on, either
    // returns true or throws.
    return true;
}

void CompressedPcmAudioCodecParametersData::GetToJson(JSON::Value& value) const
{
    // Stored by name, which SetFromJson maps back through AudioCodecNameToType.
    value[L"PcmCodecType"] = AudioCodecTypeToName(PcmCodecType);
    value[L"FrameLengthMs"] = FrameLengthMs;
    value[L"MaxEncodedLength"] = MaxEncodedLength;
    NoiseGateParams.ToJson(value[L"NoiseGateParams"]);
}

bool CompressedPcmAudioCodecParametersData::SetFromJson(const JSON::Value& value)
{
    // An unknown name gives 0, which IsValid refuses.
    PcmCodecType = AudioCodecNameToType(
        value.TryGet<std::wstring>(L"PcmCodecType", AudioCodecTypeToName(AudioCodecType::PCM16Fixed)));
    // Signed 32-bit integers stored unsigned, as they always were.
    FrameLengthMs = static_cast<uint32_t>(value.TryGet<int>(L"FrameLengthMs", 1));
    MaxEncodedLength = static_cast<uint32_t>(value.TryGet<int>(L"MaxEncodedLength", 1472));
    return NoiseGateParams.FromJson(value[L"NoiseGateParams"]);
}

std::wstring CompressedPcmAudioCodecParametersData::GetDecriptionString() const
{
    // The gate settings are left out, so two unequal parameter sets can give the same text.
    return L"Codec=" + AudioCodecTypeToName(PcmCodecType) + L", Frame=" + std::to_wstring(FrameLengthMs) +
           L"ms, Buffer=" + std::to_wstring(MaxEncodedLength);
}

bool CompressedPcmAudioCodecParameters::IsEqualTo(const CodecParameters& other) const
{
    // The downcast is valid only for an object of this class, so the base comparison must stay
    // first: when it fails, && skips the cast.
    return CodecParameters::IsEqualTo(other) &&
           static_cast<const CompressedPcmAudioCodecParametersData&>(*this) ==
               static_cast<const CompressedPcmAudioCodecParametersData&>(
                   static_cast<const CompressedPcmAudioCodecParameters&>(other));
}

bool CompressedPcmAudioCodecParameters::IsValid(const AudioFormat& format) const
{
    if (!format.IsValidAudioFormat() || format.GetCodecType() != AudioCodecType::CompressedPCM) {
        return false;
    }
    const unsigned int rate = format.GetSampleFrequency();
    const unsigned int channels = format.GetNumberOfChannels();
    if ((rate != 16000 && rate != 48000) || channels > 255) {
        return false;
    }
    const auto& attached = format.GetCodecSpecificParameters();
    const auto* params = attached ? static_cast<CompressedPcmAudioCodecParameters*>(*attached) : nullptr;
    if (params == nullptr) {
        return false;
    }
    // Runs before the size calculation, so GetPcmFormatInfo is asked only about these four
    // layouts.
    switch (params->PcmCodecType) {
    case AudioCodecType::PCM16Fixed:
    case AudioCodecType::PCM24Fixed:
    case AudioCodecType::PCM32Fixed:
    case AudioCodecType::PCM32Float:
        break;
    default:
        return false;
    }
    // One native frame and the two header bytes fit.
    const uint64_t frameBytes =
        uint64_t(channels) * GetPcmFormatInfo(params->PcmCodecType).bytesPerSample + 2;
    // Two channels of 16-bit samples need 2 * 2 + 2 = 6 bytes, so 6 passes and 5 fails. 255
    // channels of 32-bit samples need 1022, which the default of 1432 still holds.
    return params->MaxEncodedLength >= frameBytes;
}

std::shared_ptr<CodecParameters> CompressedPcmAudioCodecParameters::Clone() const
{
    return std::make_shared<CompressedPcmAudioCodecParameters>(*this);
}

}  // namespace media
