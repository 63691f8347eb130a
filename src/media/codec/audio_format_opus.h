#pragma once

#include "common/text/enum_convert.h"
#include "media/codec/codec_parameters.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace opus {

// The numeric values are the Opus library's own constants and are handed to it unchanged.
enum class AppType : int32_t
{
    Voip = 2048,
    Audio = 2049,
    RestrictedDelay = 2051,
};

enum class SignalType : int32_t
{
    Auto = 0,
    Voice = 1,
    Music = 2,
};

// Frame durations; Default has none.
enum class FrameSize : int32_t
{
    Default = 5000,
    Ms2_5 = 5001,
    Ms5 = 5002,
    Ms10 = 5003,
    Ms20 = 5004,
    Ms40 = 5005,
    Ms60 = 5006,
    Ms80 = 5007,
    Ms100 = 5008,
    Ms120 = 5009,
};

enum class Bandwidth : int32_t
{
    Narrow = 1101,
    Medium = 1102,
    Wide = 1103,
    Super = 1104,
    Full = 1105,
};

// Bit rates in bits per second, or one of these two.
constexpr int32_t BitrateAuto = -1000;  // the codec chooses
constexpr int32_t BitrateMax = -1;

// Text tables, built before main. The conversion functions below never depend on that order; prefer
// them from code that may run during static initialisation.
extern const cmn::EnumConvert<AppType>& OPUS_APP_TYPE_CONV;
extern const cmn::EnumConvert<SignalType>& OPUS_SIGNAL_TYPE_CONV;
extern const cmn::EnumConvert<FrameSize>& OPUS_FRAME_SIZE_CONV;
extern const cmn::EnumConvert<Bandwidth>& OPUS_BANDWIDTH_CONV;

// The empty text for a value without one; the value 0 for a text that is not exactly a table's.
const std::wstring& AppTypeToName(AppType value);
const std::wstring& SignalTypeToName(SignalType value);
const std::wstring& FrameSizeToName(FrameSize value);
std::wstring BandwithTypeToName(Bandwidth value);
AppType AppTypeNameToValue(std::wstring_view name);
SignalType SignalTypeNameToValue(std::wstring_view name);
FrameSize FrameSizeNameToValue(std::wstring_view name);
Bandwidth BandwithNameToValue(std::wstring_view name);

// "Auto", "Max" or the decimal number.
std::wstring BitrateToString(int bitrate);
// The reverse; a text without leading digits throws std::invalid_argument and a number outside 32 bits
// std::out_of_range, both with the text "stoi". Leading white space and trailing characters are allowed.
int StringToBitrate(const std::wstring& text);

// Microseconds of one frame; all bits set for a value without a duration (Default among them).
uint32_t GetFrameSizeMks(FrameSize value);
// The widest bandwidth a sample rate carries.
Bandwidth OpusMaxBandwidth(unsigned int sampleRate);
unsigned int CalculateDefaultBitrate(unsigned int sampleRate, unsigned int channels);
// A given rate clamped to 6000..510000; without one, the default for the rate and channels.
unsigned int CalculateBitrate(unsigned int sampleRate, unsigned int channels,
                              std::optional<unsigned int> bitrate);

}  // namespace opus

namespace media {

// Frame durations in milliseconds that the codec offers (2.5 ms is not among them).
inline constexpr std::array<unsigned int, 8> supported_frame_sizes{5, 10, 20, 40, 60, 80, 100, 120};

// Every setting of the Opus frame codec, as stored in an audio format's "CodecPars".
class OpusAudioCodecParametersData
{
public:
    virtual ~OpusAudioCodecParametersData() = default;

    bool operator==(const OpusAudioCodecParametersData&) const = default;

    // Every field to its default except MaxEncodedLength; above two channels one uncoupled stream per
    // channel, mapped in order.
    void DefaultSetup(unsigned int channels);
    std::vector<unsigned int> GetSupportedFrameSizes() const;
    uint32_t GetFrameSizeMks() const { return opus::GetFrameSizeMks(FrameSize); }

    void GetToJson(JSON::Value& value) const;
    // Stored configurations rely on the odd defaults of this reader (see the .cpp). Throws the error of
    // opus::StringToBitrate for an unreadable "Bitrate" and JSON::Exception without a "Multistream"
    // object; the fields read before keep their new values.
    bool SetFromJson(const JSON::Value& value);
    // e.g. "App=Voip, BandW=Full, Frame=10ms, Loss=0%, Dtx=Off, Bitrate=Auto, Buffer=1472, Complexity=9".
    std::wstring GetDecriptionString() const;

    opus::AppType Application = opus::AppType::Voip;
    int32_t Complexity = 9;  // 0..10
    // Multistream layout: for each channel of the format the coded channel it carries, 255 for silence.
    uint32_t Streams = 0;
    uint32_t CoupledStreams = 0;
    std::vector<uint8_t> ChannelMapping;
    int32_t PacketsLossPercents = 0;
    bool FEC = false;
    bool DTX = false;
    opus::FrameSize FrameSize = opus::FrameSize::Ms10;
    int32_t Bitrate = opus::BitrateAuto;
    opus::Bandwidth Bandwidth = opus::Bandwidth::Full;
    bool VBR = true;
    bool VbrConstraint = false;
    uint32_t MaxEncodedLength = 1472;  // bytes of the largest packet
};

// The parameters of codec type OPUS.
class OpusAudioCodecParameters : public CodecParameters, public OpusAudioCodecParametersData
{
public:
    OpusAudioCodecParameters() = default;
    OpusAudioCodecParameters(const OpusAudioCodecParameters&) = default;

    bool IsEqualTo(const CodecParameters& other) const override;
    bool IsValid(const AudioFormat& format) const override;
    std::shared_ptr<CodecParameters> Clone() const override;
    void GetToJson(JSON::Value& value) const override { OpusAudioCodecParametersData::GetToJson(value); }
    bool SetFromJson(const JSON::Value& value) override
    {
        return OpusAudioCodecParametersData::SetFromJson(value);
    }
    std::wstring GetCodecParamsDecriptionString() const override { return GetDecriptionString(); }
    operator OpusAudioCodecParameters*() override { return this; }

    // Bit rate and complexity in range and, above two channels, a multistream layout the codec can build.
    bool Validate(unsigned int channels) const;
};

}  // namespace media
