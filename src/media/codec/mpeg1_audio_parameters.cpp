/*
 * Gives MPEG audio settings their texts, their JSON form and a one-line description, and tells how
 * many samples a frame holds. The name functions read tables behind global pointers, which are
 * null until init_module_audio_format_mpeg1 allocates them and which
 * term_module_audio_format_mpeg1 releases. Run the first before converting names and the second
 * after the last use. GetToJson and SetFromJson share those names, so the table texts are also the
 * stored format.
 */
#include "media/codec/mpeg1_audio_parameters.h"

#include "common/json/json_value.h"
#include "media/enum_table.h"

#include <sstream>

namespace media {

// Null is a constant initialiser, so these pointers have a defined value before any constructor
// runs. They own their tables from the init call to the term call.
cmn::EnumConvert<Mpeg1AudioVersion>* Mpeg1AudioVersionEnumConvertor = nullptr;
cmn::EnumConvert<Mpeg1AudioLayer>* Mpeg1AudioLayerEnumConvertor = nullptr;
cmn::EnumConvert<Mpeg1AudioMode>* Mpeg1AudioModeEnumConvertor = nullptr;
cmn::EnumConvert<Mpeg1AudioEmphasis>* Mpeg1AudioEmphasisEnumConvertor = nullptr;
cmn::EnumConvert<unsigned short>* Mpeg1AudioFmtFlagsEnumConvertor = nullptr;

namespace {

// This order is also the order of the names in the JSON list and in the description.
constexpr unsigned short knownFlags[] = {Mpeg1AudioFlagCopyright, Mpeg1AudioFlagOriginal,
                                         Mpeg1AudioFlagCrcProtected, Mpeg1AudioFlagPrivate};

std::wstring TextMember(const JSON::Value& value, const wchar_t* key)
{
    return value.TryGet<std::wstring>(key, std::wstring());
}

}  // namespace

const std::wstring& Mpeg1AudioVersionToName(Mpeg1AudioVersion value)
{
    // Static because the function returns a reference: a local string would be gone when the
    // caller reads it. The same holds for the other fallbacks below.
    static const std::wstring fallback(L"Undefined");
    return impl::NameOrFallback(Mpeg1AudioVersionEnumConvertor, value, fallback);
}

Mpeg1AudioVersion Mpeg1AudioVersionNameToValue(const std::wstring& name)
{
    return impl::ValueOrZero(Mpeg1AudioVersionEnumConvertor, name);
}

const std::wstring& Mpeg1AudioLayerToName(Mpeg1AudioLayer value)
{
    static const std::wstring fallback(L"Undefined");
    return impl::NameOrFallback(Mpeg1AudioLayerEnumConvertor, value, fallback);
}

Mpeg1AudioLayer Mpeg1AudioLayerNameToValue(const std::wstring& name)
{
    return impl::ValueOrZero(Mpeg1AudioLayerEnumConvertor, name);
}

const std::wstring& Mpeg1AudioModeToName(Mpeg1AudioMode value)
{
    // This fallback is itself a name in the table, so a reader takes it for an ordinary stereo
    // mode.
    static const std::wstring fallback(L"Stereo");
    return impl::NameOrFallback(Mpeg1AudioModeEnumConvertor, value, fallback);
}

Mpeg1AudioMode Mpeg1AudioModeNameToValue(const std::wstring& name)
{
    return impl::ValueOrZero(Mpeg1AudioModeEnumConvertor, name);
}

const std::wstring& Mpeg1AudioEmphasisToName(Mpeg1AudioEmphasis value)
{
    static const std::wstring fallback(L"None");
    return impl::NameOrFallback(Mpeg1AudioEmphasisEnumConvertor, value, fallback);
}

Mpeg1AudioEmphasis Mpeg1AudioEmphasisNameToValue(const std::wstring& name)
{
    return impl::ValueOrZero(Mpeg1AudioEmphasisEnumConvertor, name);
}

const std::wstring& Mpeg1AudioFmtFlagToName(unsigned short flag)
{
    static const std::wstring fallback;
    return impl::NameOrFallback(Mpeg1AudioFmtFlagsEnumConvertor, flag, fallback);
}

unsigned short Mpeg1AudioFmtFlagNameToValue(const std::wstring& name)
{
    return impl::ValueOrZero(Mpeg1AudioFmtFlagsEnumConvertor, name);
}

// Samples per channel in one frame. The sample rate matters for MP3 alone: 44100 gives 1152 and
// 22050 gives 576. An unknown layer gives 0, so check the result before dividing by it.
unsigned int GetMpeg1AudioFrameSize(Mpeg1AudioLayer layer, unsigned int sampleRate)
{
    switch (layer) {
    case Mpeg1AudioLayer::MP1:
        return 384;
    case Mpeg1AudioLayer::MP2:
        return 1152;
    case Mpeg1AudioLayer::MP3:
        // MPEG-2 and 2.5 rates carry half as many granules.
        return sampleRate < 32000 ? 576 : 1152;
    default:
        return 0;
    }
}

void Mpeg1AudioCodecParameters::GetToJson(JSON::Value& value) const
{
    value[L"BitRate"] = bitRate;
    value[L"PaddingBytes"] = paddingBytes;
    value[L"Version"] = Mpeg1AudioVersionToName(version);
    value[L"Layer"] = Mpeg1AudioLayerToName(layer);
    value[L"Mode"] = Mpeg1AudioModeToName(mode);
    value[L"Emphasis"] = Mpeg1AudioEmphasisToName(emphasis);
    // A stale list from an earlier write must not survive.
    value.Delete(L"Flags");
    // Without flags the member stays absent, which SetFromJson reads back as no flags.
    if ((formatFlags & 0x0F) != 0) {
        JSON::Value& flags = value[L"Flags"];
        flags.SetTypeArray();
        unsigned int index = 0;
        for (unsigned short flag : knownFlags) {
            if (formatFlags & flag) {
                flags[index++] = Mpeg1AudioFmtFlagToName(flag);
            }
        }
    }
}

bool Mpeg1AudioCodecParameters::SetFromJson(const JSON::Value& value)
{
    // The layer is compared, never assigned: the text must name the layer this object already has.
    // A mismatch, or a missing member compared as an empty text, makes the result false, but the
    // remaining fields are still read.
    bool result = TextMember(value, L"Layer") == Mpeg1AudioLayerToName(layer);
    bitRate = value.TryGet<unsigned int>(L"BitRate", 0);
    // Only the low 16 bits are kept, so 65537 is stored as 1.
    paddingBytes = static_cast<uint16_t>(value.TryGet<unsigned int>(L"PaddingBytes", 0) & 0xFFFF);
    // An unknown version, mode or emphasis does not affect the result; apart from the layer, only
    // the flags can make it false.
    version = Mpeg1AudioVersionNameToValue(TextMember(value, L"Version"));
    mode = Mpeg1AudioModeNameToValue(TextMember(value, L"Mode"));
    emphasis = Mpeg1AudioEmphasisNameToValue(TextMember(value, L"Emphasis"));
    // Cleared first because the loop below only adds bits; a missing list therefore means no
    // flags.
    formatFlags = 0;
    // Throws for a value that is not an object, as the format's own reader does.
    const JSON::Value* flags = value.Find(L"Flags");
    if (flags != nullptr) {
        if (flags->Type() != JSON::ObjectType_t::Array) {
            // Every other field has its new value by now, so false does not mean that the object
            // is unchanged.
            return false;
        }
        for (size_t i = 0; i < flags->ArraySize(); ++i) {
            const unsigned short flag =
                Mpeg1AudioFmtFlagNameToValue(static_cast<const std::wstring&>((*flags)[i]));
            if (flag != 0) {
                formatFlags |= flag;
            } else {
                // An unknown name is noted and the loop goes on, so the valid flags around it are
                // still taken.
                result = false;
            }
        }
    }
    return result;
}

std::wstring Mpeg1AudioCodecParameters::GetDecriptionString() const
{
    std::wostringstream text;
    // The layer appears as its number, not its table name, and needs the cast because a scoped
    // enum has no stream output. The bit rate is printed as stored, so the text takes the field to
    // be in kilobits per second.
    text << L"MPEG " << Mpeg1AudioVersionToName(version) << L" Layer" << unsigned(layer) << L" " << bitRate
         << L"Kbps" << L" " << Mpeg1AudioModeToName(mode);
    if (paddingBytes == 0) {
        text << L" no padding";
    } else {
        text << L" padding " << paddingBytes;
    }
    if (emphasis == Mpeg1AudioEmphasis::None) {
        text << L" no emphasis";
    } else {
        text << L" emphasis " << Mpeg1AudioEmphasisToName(emphasis);
    }
    if ((formatFlags & 0x0F) != 0) {
        text << L" flags[ ";
        for (unsigned short flag : knownFlags) {
            if (formatFlags & flag) {
                text << Mpeg1AudioFmtFlagToName(flag) << L" ";
            }
        }
        text << L"]";
    }
    return text.str();
}

namespace impl {

void init_mpeg1_audio_version_table()
{
    Mpeg1AudioVersionEnumConvertor = new cmn::EnumConvert<Mpeg1AudioVersion>({
        {Mpeg1AudioVersion::Undefined, L"Undefined"},
        {Mpeg1AudioVersion::V1, L"V1"},
        {Mpeg1AudioVersion::V2, L"V2"},
        {Mpeg1AudioVersion::V25, L"V25"},
    });
}

// Call once before each matching term call: the pointers are overwritten without deleting a table
// they already hold. The version table has its own function, and the same rule applies to it.
void init_module_audio_format_mpeg1()
{
    init_mpeg1_audio_version_table();
    Mpeg1AudioLayerEnumConvertor = new cmn::EnumConvert<Mpeg1AudioLayer>({
        {Mpeg1AudioLayer::Undefined, L"Undefined"},
        {Mpeg1AudioLayer::MP1, L"MP1"},
        {Mpeg1AudioLayer::MP2, L"MP2"},
        {Mpeg1AudioLayer::MP3, L"MP3"},
    });
    Mpeg1AudioModeEnumConvertor = new cmn::EnumConvert<Mpeg1AudioMode>({
        {Mpeg1AudioMode::Stereo, L"Stereo"},
        {Mpeg1AudioMode::JointStereo, L"JointStereo"},
        {Mpeg1AudioMode::DualChannel, L"DualChannel"},
        {Mpeg1AudioMode::SingleChannel, L"SingleChannel"},
    });
    Mpeg1AudioFmtFlagsEnumConvertor = new cmn::EnumConvert<unsigned short>({
        {Mpeg1AudioFlagCopyright, L"Copyright"},
        {Mpeg1AudioFlagOriginal, L"Original"},
        {Mpeg1AudioFlagCrcProtected, L"CrcProtected"},
        {Mpeg1AudioFlagPrivate, L"Private"},
    });
    // These spellings, slash and dot included, are what stored JSON contains. Changing one makes
    // configurations written earlier unreadable for that value.
    Mpeg1AudioEmphasisEnumConvertor = new cmn::EnumConvert<Mpeg1AudioEmphasis>({
        {Mpeg1AudioEmphasis::None, L"None"},
        {Mpeg1AudioEmphasis::Ms50_15, L"50/15_ms"},
        {Mpeg1AudioEmphasis::Reserved_2, L"Reserved_2"},
        {Mpeg1AudioEmphasis::CCITT_J17, L"CCITT_J.17"},
    });
}

// The name functions return references that may point into these tables, so keep none of them
// beyond this call.
void term_module_audio_format_mpeg1()
{
    DeleteTable(Mpeg1AudioVersionEnumConvertor);
    DeleteTable(Mpeg1AudioLayerEnumConvertor);
    DeleteTable(Mpeg1AudioModeEnumConvertor);
    DeleteTable(Mpeg1AudioFmtFlagsEnumConvertor);
    DeleteTable(Mpeg1AudioEmphasisEnumConvertor);
}

}  // namespace impl
}  // namespace media
