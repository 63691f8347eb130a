#pragma once

#include "media/codec/codec_parameters.h"
#include "media/formats/audio_codec_type.h"

#include <cstdint>
#include <string>

namespace media {

// One channel's noise gate of the compressed-PCM encoder: a channel is sent while its level is above the
// threshold and for the delay after it dropped below.
struct NoiseGateParams
{
    bool operator==(const NoiseGateParams&) const = default;

    void ToJson(JSON::Value& value) const;
    // Reads each number it finds; a missing or non-numeric member, or a value that is not an object,
    // leaves the field as it is.
    bool FromJson(const JSON::Value& value);

    float ThresholdDb = -60.0f;  // dB full scale
    float DelayMs = 2000.0f;
};

// The settings of a compressed-PCM stream, as stored in an audio format's "CodecPars".
class CompressedPcmAudioCodecParametersData
{
public:
    virtual ~CompressedPcmAudioCodecParametersData() = default;

    // The gate values compare as numbers: a NaN equals nothing.
    bool operator==(const CompressedPcmAudioCodecParametersData&) const = default;

    void GetToJson(JSON::Value& value) const;
    // Missing or mistyped members take their reading defaults, among them a "MaxEncodedLength" of 1472
    // (not the 1432 of a new object), which stored configurations rely on. Throws JSON::Exception when
    // "NoiseGateParams" is missing, after the other three fields have been set.
    bool SetFromJson(const JSON::Value& value);
    // e.g. "Codec=PCM16Fixed, Frame=1ms, Buffer=1432".
    std::wstring GetDecriptionString() const;

    AudioCodecType PcmCodecType = AudioCodecType::PCM16Fixed;  // on the wire: 3, 7, 11 or 15
    uint32_t FrameLengthMs = 1;                                // longest packet in milliseconds of audio
    uint32_t MaxEncodedLength = 1432;                          // largest packet payload in bytes
    media::NoiseGateParams NoiseGateParams;
};

// The parameters of codec type CompressedPCM.
class CompressedPcmAudioCodecParameters : public CodecParameters, public CompressedPcmAudioCodecParametersData
{
public:
    CompressedPcmAudioCodecParameters() = default;
    CompressedPcmAudioCodecParameters(const CompressedPcmAudioCodecParameters&) = default;

    bool IsEqualTo(const CodecParameters& other) const override;
    // Judges the parameters attached to the format, not this object: 16000 or 48000 Hz, at most 255
    // channels, a wire format of 3, 7, 11 or 15, and room for one whole frame plus the packet header.
    bool IsValid(const AudioFormat& format) const override;
    std::shared_ptr<CodecParameters> Clone() const override;
    void GetToJson(JSON::Value& value) const override
    {
        CompressedPcmAudioCodecParametersData::GetToJson(value);
    }
    bool SetFromJson(const JSON::Value& value) override
    {
        return CompressedPcmAudioCodecParametersData::SetFromJson(value);
    }
    std::wstring GetCodecParamsDecriptionString() const override { return GetDecriptionString(); }
    operator CompressedPcmAudioCodecParameters*() override { return this; }
};

}  // namespace media
