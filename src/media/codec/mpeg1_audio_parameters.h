#pragma once

#include "common/text/enum_convert.h"
#include "media/codec/codec_parameters.h"

#include <cstdint>
#include <string>

namespace media {

enum class Mpeg1AudioVersion : uint8_t
{
    Undefined = 0,
    V1 = 1,
    V2 = 2,   // lower sampling frequencies
    V25 = 3,  // MPEG 2.5
};

// The value is the layer number.
enum class Mpeg1AudioLayer : uint8_t
{
    Undefined = 0,
    MP1 = 1,
    MP2 = 2,
    MP3 = 3,
};

// As in the frame header.
enum class Mpeg1AudioMode : uint8_t
{
    Stereo = 0,
    JointStereo = 1,
    DualChannel = 2,
    SingleChannel = 3,
};

// As in the frame header.
enum class Mpeg1AudioEmphasis : uint8_t
{
    None = 0,
    Ms50_15 = 1,
    Reserved_2 = 2,
    CCITT_J17 = 3,
};

// Bits of the format flags.
constexpr unsigned short Mpeg1AudioFlagCopyright = 1;
constexpr unsigned short Mpeg1AudioFlagOriginal = 2;
constexpr unsigned short Mpeg1AudioFlagCrcProtected = 4;
constexpr unsigned short Mpeg1AudioFlagPrivate = 8;

// Built by the library's initialisation; null before it and after its termination.
extern cmn::EnumConvert<Mpeg1AudioVersion>* Mpeg1AudioVersionEnumConvertor;
extern cmn::EnumConvert<Mpeg1AudioLayer>* Mpeg1AudioLayerEnumConvertor;
extern cmn::EnumConvert<Mpeg1AudioMode>* Mpeg1AudioModeEnumConvertor;
extern cmn::EnumConvert<Mpeg1AudioEmphasis>* Mpeg1AudioEmphasisEnumConvertor;
extern cmn::EnumConvert<unsigned short>* Mpeg1AudioFmtFlagsEnumConvertor;

// While a table is not set up, texts fall back to the value 0's text (the empty text for the flags) and
// every text gives 0.
const std::wstring& Mpeg1AudioVersionToName(Mpeg1AudioVersion value);
Mpeg1AudioVersion Mpeg1AudioVersionNameToValue(const std::wstring& name);
const std::wstring& Mpeg1AudioLayerToName(Mpeg1AudioLayer value);
Mpeg1AudioLayer Mpeg1AudioLayerNameToValue(const std::wstring& name);
const std::wstring& Mpeg1AudioModeToName(Mpeg1AudioMode value);
Mpeg1AudioMode Mpeg1AudioModeNameToValue(const std::wstring& name);
const std::wstring& Mpeg1AudioEmphasisToName(Mpeg1AudioEmphasis value);
Mpeg1AudioEmphasis Mpeg1AudioEmphasisNameToValue(const std::wstring& name);
const std::wstring& Mpeg1AudioFmtFlagToName(unsigned short flag);
unsigned short Mpeg1AudioFmtFlagNameToValue(const std::wstring& name);

// Samples per channel in one frame; 0 for an unknown layer.
unsigned int GetMpeg1AudioFrameSize(Mpeg1AudioLayer layer, unsigned int sampleRate);

// The settings of an MPEG audio layer I, II or III stream.
struct Mpeg1AudioCodecParameters
{
    void DefaultSetup() { *this = Mpeg1AudioCodecParameters(); }

    void GetToJson(JSON::Value& value) const;
    // Reads every member it finds; false when "Layer" does not name this layer or "Flags" is not an
    // array of flag names. The layer itself never changes.
    bool SetFromJson(const JSON::Value& value);
    std::wstring GetDecriptionString() const;

    uint32_t bitRate = 0;  // kbit/s
    uint16_t paddingBytes = 0;
    uint16_t formatFlags = 0;
    Mpeg1AudioVersion version = Mpeg1AudioVersion::Undefined;
    Mpeg1AudioLayer layer = Mpeg1AudioLayer::Undefined;
    Mpeg1AudioMode mode = Mpeg1AudioMode::Stereo;
    Mpeg1AudioEmphasis emphasis = Mpeg1AudioEmphasis::None;
};

// The parameter class of one layer; Self is the concrete class. Compared by class only, like every
// parameter class that keeps the base's IsEqualTo.
template <class Self, Mpeg1AudioLayer Layer>
class Mpeg1LayerCodecParameters : public CodecParameters, public Mpeg1AudioCodecParameters
{
public:
    Mpeg1LayerCodecParameters() { layer = Layer; }

    std::shared_ptr<CodecParameters> Clone() const override
    {
        return std::make_shared<Self>(static_cast<const Self&>(*this));
    }
    void GetToJson(JSON::Value& value) const override { Mpeg1AudioCodecParameters::GetToJson(value); }
    bool SetFromJson(const JSON::Value& value) override
    {
        return Mpeg1AudioCodecParameters::SetFromJson(value);
    }
    std::wstring GetCodecParamsDecriptionString() const override { return GetDecriptionString(); }
};

// Parameters of codec type "MP2".
class Mp2AudioCodecParameters
    : public Mpeg1LayerCodecParameters<Mp2AudioCodecParameters, Mpeg1AudioLayer::MP2>
{
public:
    operator Mp2AudioCodecParameters*() override { return this; }
};

// Parameters of codec type "MP3".
class Mp3AudioCodecParameters
    : public Mpeg1LayerCodecParameters<Mp3AudioCodecParameters, Mpeg1AudioLayer::MP3>
{
public:
    operator Mp3AudioCodecParameters*() override { return this; }
};

namespace impl {
void init_mpeg1_audio_version_table();
}

}  // namespace media
