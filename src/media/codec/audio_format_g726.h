#pragma once

#include "common/text/bimap.h"
#include "common/text/enum_convert.h"
#include "media/codec/codec_parameters.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace g726 {

// How the 2- to 5-bit codes fill the bytes of a payload.
enum class PackingType : int32_t
{
    Undefined = 0,  // one code per byte, in the low bits
    Left = 1,       // first code in the most significant bits
    Right = 2,      // first code in the least significant bits
};

// The samples handed to and returned by the codec.
enum class EncodingType : int32_t
{
    Undefined = 0,
    Linear = 1,  // 16-bit linear PCM
    Ulaw = 2,    // one G.711 byte per sample
    Alow = 3,
};

// The value is the number of bits per code; there is no 1.
enum class BitrateType : int32_t
{
    Undefined = 0,
    Kbps16 = 2,
    Kbps24 = 3,
    Kbps32 = 4,
    Kbps40 = 5,
};

// Text tables, built before main. The conversion functions below never depend on that order.
extern const cmn::EnumConvert<PackingType>& G726_PACKING_TYPE_CONV;
extern const cmn::EnumConvert<EncodingType>& G726_ENCODING_TYPE_CONV;
extern const cmn::EnumConvert<BitrateType>& G726_BITRATE_TYPE_CONV;
// Bit rate type and bits per second; 0 for a lookup that fails in either direction.
extern const cmn::StrictBimap<BitrateType, unsigned int>& BitrateTypeConv;

// The empty text for a value without one; 0 for a text that is not exactly a table's.
std::wstring PackingTypeToStr(PackingType value);
std::wstring EncodingTypeToStr(EncodingType value);
std::wstring BitrateTypeToStr(BitrateType value);
PackingType StrToPackingType(std::wstring_view text);
EncodingType StrToEncodingType(std::wstring_view text);
BitrateType StrToBitrateType(std::wstring_view text);

}  // namespace g726

namespace media {

// The settings of a G.726 stream (8000 Hz mono): bit rate, packing, sample coding and frame length.
class G726AudioCodecParametersData
{
public:
    void DefaultSetup() { *this = G726AudioCodecParametersData(); }

    g726::BitrateType GetBitrateType() const { return _bitrateType; }
    // Bits per second; 0 for a type without a rate.
    unsigned int GetBitrate() const;
    void SetBitrate(g726::BitrateType type) { _bitrateType = type; }
    // 16000, 24000, 32000 or 40000; any other rate throws std::invalid_argument and changes nothing.
    void SetBitrate(unsigned int bitsPerSecond);
    g726::PackingType GetPacking() const { return _packing; }
    void SetPacking(g726::PackingType packing) { _packing = packing; }
    g726::EncodingType GetEncoding() const { return _encoding; }
    void SetEncoding(g726::EncodingType encoding) { _encoding = encoding; }
    unsigned int GetFrameSizeSamples() const { return _frameSizeSamples; }
    // True when a frame of that many samples fills whole bytes at the current bit rate.
    bool IsValidFrameSize(unsigned int frames) const;
    // Refuses (false, keeping the old size) a size that IsValidFrameSize refuses.
    bool SetFrameSizeSamples(unsigned int frames);

    void GetToJson(JSON::Value& value) const;
    // Validates nothing: unknown texts become 0 and a missing "FrameSizeSamples" reads as 0, which
    // stored configurations rely on.
    bool SetFromJson(const JSON::Value& value);
    // The first member of an object that SetFromJson would not take as written, a value of another type
    // or a text the tables lack, with what is wrong with its value ("is not a G.726 bit rate; the rates are
    // ..."); an empty member when there is none. A missing member takes its default.
    static std::pair<std::wstring, std::wstring> FirstUnreadMember(const JSON::Value& value);
    // e.g. "G726/24Kbps/Left (MSB)/Linear/Frame=342ms".
    std::wstring GetDecriptionString() const;

private:
    g726::BitrateType _bitrateType = g726::BitrateType::Kbps24;
    g726::PackingType _packing = g726::PackingType::Left;
    g726::EncodingType _encoding = g726::EncodingType::Linear;
    unsigned int _frameSizeSamples = 2736;  // 342 ms at 8000 Hz
};

// The parameters of codec type G726. Like the base, two of them compare equal whatever their values and
// every object is valid: the codec's set-up judges them.
class G726AudioCodecParameters : public CodecParameters, public G726AudioCodecParametersData
{
public:
    G726AudioCodecParameters() = default;
    G726AudioCodecParameters(const G726AudioCodecParameters&) = default;

    std::shared_ptr<CodecParameters> Clone() const override;
    void GetToJson(JSON::Value& value) const override { G726AudioCodecParametersData::GetToJson(value); }
    bool SetFromJson(const JSON::Value& value) override
    {
        return G726AudioCodecParametersData::SetFromJson(value);
    }
    std::wstring GetCodecParamsDecriptionString() const override { return GetDecriptionString(); }
    operator G726AudioCodecParameters*() override { return this; }
};

}  // namespace media
