/*
 * Turns G.726 settings into and out of enum values, texts, bit rates and JSON. Function-local
 * static tables hold the pairs, and both the exported references and the conversion functions
 * reach them through the functions that own them. The parameter class keeps the bit rate as its
 * type and looks up bits per second when asked. SetFromJson takes what it finds without judging
 * it; FirstUnreadMember is the separate check that names the first member it would misread.
 */
#include "media/codec/audio_format_g726.h"

#include "common/json/json_value.h"

#include <stdexcept>

namespace g726 {

namespace {

// Built on first use, so that a caller during static initialisation finds them too.
const cmn::EnumConvert<PackingType>& PackingTable()
{
    static const cmn::EnumConvert<PackingType> table({
        {PackingType::Undefined, L"Undefined"},
        {PackingType::Left, L"Left (MSB)"},
        {PackingType::Right, L"Right"},
    });
    return table;
}

const cmn::EnumConvert<EncodingType>& EncodingTable()
{
    static const cmn::EnumConvert<EncodingType> table({
        {EncodingType::Undefined, L"Undefined"},
        {EncodingType::Linear, L"Linear"},
        {EncodingType::Ulaw, L"Ulaw"},
        {EncodingType::Alow, L"Alow"},
    });
    return table;
}

// Undefined has no row here, unlike in the two tables above. A 0 from StrToBitrateType therefore
// means that the text named no rate, and FirstUnreadMember relies on that.
const cmn::EnumConvert<BitrateType>& BitrateTable()
{
    static const cmn::EnumConvert<BitrateType> table({
        {BitrateType::Kbps16, L"16Kbit_s"},
        {BitrateType::Kbps24, L"24Kbit_s"},
        {BitrateType::Kbps32, L"32Kbit_s"},
        {BitrateType::Kbps40, L"40Kbit_s"},
    });
    return table;
}

const cmn::StrictBimap<BitrateType, unsigned int>& RateTable()
{
    // The last two arguments are the results of a failed lookup. They equal the first row, so an
    // unlisted rate such as 48000 gives Undefined, just as 0 does.
    static const cmn::StrictBimap<BitrateType, unsigned int> table(
        {
            {BitrateType::Undefined, 0},
            {BitrateType::Kbps16, 16000},
            {BitrateType::Kbps24, 24000},
            {BitrateType::Kbps32, 32000},
            {BitrateType::Kbps40, 40000},
        },
        BitrateType::Undefined, 0);
    return table;
}

}  // namespace

// These references are bound during dynamic initialisation, so code in another source file that
// runs earlier may find them unbound. The functions below call the table functions instead.
const cmn::EnumConvert<PackingType>& G726_PACKING_TYPE_CONV = PackingTable();
const cmn::EnumConvert<EncodingType>& G726_ENCODING_TYPE_CONV = EncodingTable();
const cmn::EnumConvert<BitrateType>& G726_BITRATE_TYPE_CONV = BitrateTable();
const cmn::StrictBimap<BitrateType, unsigned int>& BitrateTypeConv = RateTable();

std::wstring PackingTypeToStr(PackingType value)
{
    return PackingTable().ToStr(value);
}

std::wstring EncodingTypeToStr(EncodingType value)
{
    return EncodingTable().ToStr(value);
}

std::wstring BitrateTypeToStr(BitrateType value)
{
    return BitrateTable().ToStr(value);
}

PackingType StrToPackingType(std::wstring_view text)
{
    return PackingTable().FromStr(text);
}

EncodingType StrToEncodingType(std::wstring_view text)
{
    return EncodingTable().FromStr(text);
}

BitrateType StrToBitrateType(std::wstring_view text)
{
    return BitrateTable().FromStr(text);
}

}  // namespace g726

namespace media {

unsigned int G726AudioCodecParametersData::GetBitrate() const
{
    return g726::RateTable().GetValue(_bitrateType);
}

void G726AudioCodecParametersData::SetBitrate(unsigned int bitsPerSecond)
{
    // Both checks stand before the assignment, so a throw leaves the old rate in place.
    if (bitsPerSecond != 16000 && bitsPerSecond != 24000 && bitsPerSecond != 32000 &&
        bitsPerSecond != 40000) {
        throw std::invalid_argument("Invalid bitrate value.");
    }
    const g726::BitrateType type = g726::RateTable().GetKey(bitsPerSecond);
    if (type == g726::BitrateType::Undefined) {
        throw std::invalid_argument("Bitrate is not supported.");
    }
    _bitrateType = type;
}

bool G726AudioCodecParametersData::IsValidFrameSize(unsigned int frames) const
{
    // Bits per sample times samples must come to whole bytes.
    const uint64_t bitsPerSample = GetBitrate() / 8000;
    // At 24000 a sample takes 3 bits: 2736 samples make 8208 bits, exactly 1026 bytes, while 2735
    // make 8205 and are refused. An Undefined rate gives 0 bits and refuses every size; with a
    // defined rate, 0 samples pass.
    return bitsPerSample != 0 && (uint64_t(frames) * bitsPerSample) % 8 == 0;
}

// The check uses the bit rate of the moment, and SetBitrate does not repeat it, so set the rate
// first. Two samples fill a byte at 32000 but only 6 bits at 24000.
bool G726AudioCodecParametersData::SetFrameSizeSamples(unsigned int frames)
{
    if (!IsValidFrameSize(frames)) {
        return false;
    }
    _frameSizeSamples = frames;
    return true;
}

void G726AudioCodecParametersData::GetToJson(JSON::Value& value) const
{
    value[L"Packing"] = g726::PackingTypeToStr(_packing);
    value[L"Encoding"] = g726::EncodingTypeToStr(_encoding);
    value[L"Bitrate"] = g726::BitrateTypeToStr(_bitrateType);
    value[L"FrameSizeSamples"] = _frameSizeSamples;
}

bool G726AudioCodecParametersData::SetFromJson(const JSON::Value& value)
{
    _packing = g726::StrToPackingType(value.TryGet<std::wstring>(L"Packing", L"Left (MSB)"));
    _encoding = g726::StrToEncodingType(value.TryGet<std::wstring>(L"Encoding", L"Linear"));
    _bitrateType = g726::StrToBitrateType(value.TryGet<std::wstring>(L"Bitrate", L"24Kbit_s"));
    // Stored directly, not through SetFrameSizeSamples, so even a size that does not fill whole
    // bytes is kept.
    _frameSizeSamples = value.TryGet<unsigned int>(L"FrameSizeSamples", 0);
    return true;
}

std::pair<std::wstring, std::wstring>
G726AudioCodecParametersData::FirstUnreadMember(const JSON::Value& value)
{
    if (!value.IsObject()) {
        return {};
    }
    // One row per text member: its name, a test that the text is known, and the message for a
    // failure. The order of the rows decides which fault is reported first.
    const struct
    {
        const wchar_t* member;
        bool (*known)(const std::wstring&);
        const wchar_t* what;
    } names[] = {
        {L"Packing",
         [](const std::wstring& text) {
             // The text "Undefined" and an unknown text both convert to Undefined, so the
             // legitimate one has to be recognised by its spelling.
             return text == g726::PackingTypeToStr(g726::PackingType::Undefined) ||
                    g726::StrToPackingType(text) != g726::PackingType::Undefined;
         },
         L"is not a G.726 packing; the packings are \"Left (MSB)\", \"Right\" and \"Undefined\" (one code "
         L"a byte)"},
        {L"Encoding",
         [](const std::wstring& text) {
             return text == g726::EncodingTypeToStr(g726::EncodingType::Undefined) ||
                    g726::StrToEncodingType(text) != g726::EncodingType::Undefined;
         },
         L"is not a sample coding; the codings are Linear, Ulaw and Alow"},
        {L"Bitrate",
         [](const std::wstring& text) {
             return g726::StrToBitrateType(text) != g726::BitrateType::Undefined;
         },
         L"is not a G.726 bit rate; the rates are 16Kbit_s, 24Kbit_s, 32Kbit_s and 40Kbit_s"},
    };
    for (const auto& name : names) {
        const JSON::Value* member = value.FindEx(name.member).second;
        if (member == nullptr) {
            continue;
        }
        // The type test must come first: it keeps the string cast from being applied to a number
        // or an object.
        if (member->Type() != JSON::ObjectType_t::String ||
            !name.known(static_cast<const std::wstring&>(*member))) {
            return {name.member, name.what};
        }
    }
    if (const JSON::Value* frame = value.FindEx(L"FrameSizeSamples").second; frame != nullptr) {
        try {
            (void)static_cast<unsigned int>(*frame);
        } catch (const std::exception&) {
            return {L"FrameSizeSamples", L"is not an integer from 0 to 4294967295"};
        }
    }
    return {};
}

std::wstring G726AudioCodecParametersData::GetDecriptionString() const
{
    // The codec runs at 8000 Hz, so 8 samples last one millisecond: 2736 / 8 gives 342. The
    // division drops fractions, so 100 samples show as 12ms.
    return L"G726/" + std::to_wstring(GetBitrate() / 1000) + L"Kbps/" + g726::PackingTypeToStr(_packing) +
           L"/" + g726::EncodingTypeToStr(_encoding) + L"/Frame=" + std::to_wstring(_frameSizeSamples / 8) +
           L"ms";
}

std::shared_ptr<CodecParameters> G726AudioCodecParameters::Clone() const
{
    return std::make_shared<G726AudioCodecParameters>(*this);
}

}  // namespace media
