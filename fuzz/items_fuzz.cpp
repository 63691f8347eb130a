// libFuzzer target: the readers of stored and received item data. The first byte picks the reader, the rest
// is its input. Text readers must never throw; the JSON readers may throw JSON::Exception only for the
// structural defects they document (a container that is not an object, a zone list that is not an array,
// a metadata property that is not a string).
#include "common/json/json_value.h"
#include "common/text_convert.h"
#include "fuzz_support.h"
#include "items/media_metadata.h"
#include "items/media_zone_info.h"
#include "items/phono_rotator_info.h"
#include "items/rmt_elem.h"
#include "items/user_attribute.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

void RmtText(std::string_view input)
{
    media::RmtList list;
    media::RmtListFromString(std::string(input), list);
    // What was read writes a text that reads back as the same number of elements.
    std::string written;
    media::RmtListToString(list, written);
    media::RmtList again;
    media::RmtListFromString(written, again);
    Check(again.size() == list.size());
}

void Hex(std::string_view input)
{
    const std::wstring text = text::UTF8_UTF16(input);
    const std::string utf8 = text::UTF16_UTF8(text);
    const std::size_t skipped = utf8.rfind("0x", 0) == 0 ? 2 : 0;
    Check(media::RmtElem::HexToBytes(text).size() == (utf8.size() - skipped + 1) / 2);
}

void RmtJson(std::string_view input)
{
    JSON::Value v;
    if (!JSON::Value::Parse(input, v)) {
        return;
    }
    media::RmtList list;
    try {
        if (media::RmtListFromJson(v, list)) {
            JSON::Value out = JSON::Object();
            media::RmtListToJson(out, list);
            media::RmtList again;
            Check(media::RmtListFromJson(out, again) && again.size() == list.size());
        }
    } catch (const JSON::Exception&) {
        const bool notObject = v.Type() != JSON::ObjectType_t::Object;
        Check(notObject || v[L"RMT"].Type() != JSON::ObjectType_t::Object);
    }
}

bool IsObject(const JSON::Value& v)
{
    return v.Type() == JSON::ObjectType_t::Object;
}

void AttributeJson(std::string_view input)
{
    JSON::Value v;
    if (!JSON::Value::Parse(input, v)) {
        return;
    }
    media::UserAttribute attribute;
    try {
        attribute.SetFromJson(v);
    } catch (const JSON::Exception&) {
        Check(!IsObject(v));
        Check(attribute.GetId() == 0 && attribute.GetName().empty() && attribute.GetValues().empty());
        return;
    }
    // What was read writes an object that reads back as the same values.
    JSON::Value out;
    attribute.GetToJson(out);
    media::UserAttribute again;
    again.SetFromJson(out);
    const auto values = attribute.GetValues();
    const auto back = again.GetValues();
    Check(again.GetId() == attribute.GetId() && again.GetName() == attribute.GetName());
    Check(back.size() == values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        Check(back[i]->GetId() == values[i]->GetId() && back[i]->GetName() == values[i]->GetName());
    }
}

void ValueJson(std::string_view input)
{
    JSON::Value v;
    if (!JSON::Value::Parse(input, v)) {
        return;
    }
    auto value = media::CreateUserAttributeValue(v);
    Check(value != nullptr);
    JSON::Value out;
    value->GetToJson(out);
    auto again = media::CreateUserAttributeValue(out);
    Check(again->GetId() == value->GetId() && again->GetName() == value->GetName());
}

void RotatorJson(std::string_view input)
{
    JSON::Value v;
    if (!JSON::Value::Parse(input, v)) {
        return;
    }
    media::PhonoRotatorInfo info;
    Check(info.SetFromJson(v));
    JSON::Value out;
    info.GetToJson(out);
    media::PhonoRotatorInfo again;
    again.SetFromJson(out);
    JSON::Value outAgain;
    again.GetToJson(outAgain);
    Check(out.GetString() == outAgain.GetString());
    Check(again.GetValuesMap() == info.GetValuesMap());
}

void DayRestrictions(std::string_view input)
{
    media::PhonoRotatorInfo info;
    info.UpdateDayRestrictions(text::UTF8_UTF16(input));
    const std::wstring written = info.GetDayRestrictions();
    Check(written.size() % 2 == 0 && written.size() <= 2 * media::PhonoRotatorInfo::dayRestrictionBytes);
    media::PhonoRotatorInfo again;
    again.UpdateDayRestrictions(written);
    Check(again.GetDayRestrictionBlock() == info.GetDayRestrictionBlock());
}

void ZoneJson(std::string_view input)
{
    JSON::Value v;
    if (!JSON::Value::Parse(input, v)) {
        return;
    }
    media::MediaZoneInfo info;
    try {
        Check(info.SetFromJson(v));
    } catch (const JSON::Exception&) {
        Check(!IsObject(v) || v.Find(L"ZoneValue")->Type() != JSON::ObjectType_t::Array);
        return;
    }
    JSON::Value out;
    info.GetToJson(out);
    media::MediaZoneInfo again;
    Check(again.SetFromJson(out));
    Check(again.GetZones().size() == info.GetZones().size());
}

// A container member that is present and not an object.
bool NotObjectMember(const JSON::Value& v, const wchar_t* key)
{
    const JSON::Value* member = v.Find(key);
    return member != nullptr && !IsObject(*member);
}

// The defects for which the metadata reader throws: a non-object item, "ValStorage" or "MediaMetadata",
// or a property that is not a string.
bool MetadataPropertiesUnreadable(const JSON::Value& item)
{
    if (!IsObject(item)) {
        return true;
    }
    const JSON::Value* storage = item.Find(L"ValStorage");
    if (storage == nullptr) {
        return false;
    }
    if (!IsObject(*storage)) {
        return true;
    }
    const JSON::Value* properties = storage->Find(L"MediaMetadata");
    if (properties == nullptr) {
        return false;
    }
    if (!IsObject(*properties)) {
        return true;
    }
    bool strings = true;
    properties->EnumSubObjects([&strings](const std::wstring&, const JSON::Value& value) {
        strings = strings && value.Type() == JSON::ObjectType_t::String;
    });
    return !strings;
}

void MetadataJson(std::string_view input)
{
    JSON::Value v;
    if (!JSON::Value::Parse(input, v)) {
        return;
    }
    media::MediaMetadata meta;
    bool read = false;
    try {
        read = meta.SetFromJson(v);
    } catch (const JSON::Exception&) {
        Check(MetadataPropertiesUnreadable(v));
        return;
    }
    if (!read) {
        const JSON::Value* info = v.Find(L"FONO_INFO");
        Check(info != nullptr && (!IsObject(*info) || NotObjectMember(*info, L"FONO_STRING_INFO")));
        return;
    }
    // What was read writes an item that reads back the same and writes the same text again.
    JSON::Value out;
    out[L"FONO_INFO"].SetTypeObject();
    out[L"ValStorage"].SetTypeObject();
    meta.GetToJson(out);
    const std::wstring text = out.GetString();
    media::MediaMetadata again;
    Check(again.SetFromJson(out));
    Check(again.GetValuesMap() == meta.GetValuesMap());
    Check(again.GetArtist() == meta.GetArtist() && again.GetAuthor() == meta.GetAuthor() &&
          again.GetCategory() == meta.GetCategory());
    JSON::Value outAgain;
    outAgain[L"FONO_INFO"].SetTypeObject();
    outAgain[L"ValStorage"].SetTypeObject();
    again.GetToJson(outAgain);
    Check(outAgain.GetString() == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 16) {
    case 0:
        RmtText(input);
        break;
    case 1:
        Hex(input);
        break;
    case 2:
        RmtJson(input);
        break;
    case 3:
        AttributeJson(input);
        break;
    case 4:
        ValueJson(input);
        break;
    case 5:
        RotatorJson(input);
        break;
    case 6:
        DayRestrictions(input);
        break;
    case 8:
        MetadataJson(input);
        break;
    default:
        ZoneJson(input);
        break;
    }
    return 0;
}
