// libFuzzer target: the readers of stored and received item data. The first byte picks the reader, the rest
// is its input. Text readers must never throw; the JSON readers may throw JSON::Exception only for the
// structural defects they document (a container that is not an object, a zone list that is not an array,
// within a marking a malformed "GAIN_LIST", a metadata property that is not a string, an item's time stamp
// that is not an integer, a block's "CmdArr" or "RMT" that is not an object, a gain list in an item row's
// "nc_root" with an entry that is not a text).
#include "common/json/json_value.h"
#include "common/text/text_convert.h"
#include "fuzz_support.h"
#include "items/media_elem.h"
#include "items/media_elem_marking.h"
#include "items/media_elems_block.h"
#include "items/media_metadata.h"
#include "items/media_zone_info.h"
#include "items/phono_rotator_info.h"
#include "items/rmt_elem.h"
#include "items/rubber_gain_list.h"
#include "items/user_attribute.h"

#include <cstdint>
#include <map>
#include <memory>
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

void MarkingJson(std::string_view input)
{
    JSON::Value v;
    if (!JSON::Value::Parse(input, v)) {
        return;
    }
    media::MediaElemMarking marking;
    bool read = false;
    try {
        read = marking.SetFromJson(v);
    } catch (const JSON::Exception&) {
        Check(!IsObject(v) || v.Find(L"GAIN_LIST") != nullptr);
        return;
    }
    if (read && marking.GetFreq() != 0) {
        // What was read writes a form that reads back with the same rate and envelope.
        JSON::Value out = JSON::Object();
        marking.GetToJson(out);
        media::MediaElemMarking again;
        Check(again.SetFromJson(out) && again.GetFreq() == marking.GetFreq());
        const auto list = marking.GetRubberGainList();
        const auto listAgain = again.GetRubberGainList();
        Check((list == nullptr) == (listAgain == nullptr));
        Check(list == nullptr || list->GetNumPoints() == listAgain->GetNumPoints());
    }
    // Mark operations on whatever was read keep the marks inside the source.
    const double duration = marking.GetSourceDuration();
    for (std::uint32_t i = 0; i < media::MediaElemMarking::markCount; ++i) {
        const auto id = static_cast<media::MediaElemMarkingId>(i);
        marking.SetMarkDuration(id, marking.GetMarkDuration(id) / 2);
        const double at = marking.GetMarkFromStart(id);
        if (duration > 0 && id != media::MediaElemMarkingId::StartThis &&
            id != media::MediaElemMarkingId::StartNext) {
            Check(at >= 0 && at <= duration);
        }
    }
    JSON::Value out = JSON::Object();
    marking.GetToJson(out);
}

void GainListCompact(std::string_view input)
{
    if (input.empty()) {
        return;
    }
    static const std::uint32_t rates[] = {0, 1, 8000, 44100, 48000, 4294967295u};
    const std::uint32_t rate = rates[static_cast<unsigned char>(input[0]) % 6];
    JSON::Value v;
    if (!JSON::Value::Parse(input.substr(1), v)) {
        return;
    }
    media::RubberGainList list;
    bool read = false;
    try {
        read = list.SetFromJson(v, rate);
    } catch (const JSON::Exception&) {
        const JSON::Value* points = IsObject(v) ? v.Find(L"ge") : nullptr;
        Check(points == nullptr || points->Type() == JSON::ObjectType_t::Array);
        return;
    }
    Check(rate != 0 || !read);
    if (read) {
        // Written, read and written again, the compact form stays the same.
        JSON::Value out;
        list.GetToJson(out, rate);
        media::RubberGainList again;
        Check(again.SetFromJson(out, rate));
        JSON::Value outAgain;
        again.GetToJson(outAgain, rate);
        Check(outAgain.GetString() == out.GetString());
    }
}

void GainListLong(std::string_view input)
{
    JSON::Value v;
    if (!JSON::Value::Parse(input, v)) {
        return;
    }
    media::RubberGainList list;
    try {
        if (!list.SetFromJson(v)) {
            return;
        }
    } catch (const JSON::Exception&) {
        Check(!IsObject(v));
        return;
    }
    for (std::uint64_t i = 1; i < list.GetNumPoints(); ++i) {
        Check(!(list.GetPoint(i).Position < list.GetPoint(i - 1).Position));
    }
    JSON::Value out;
    list.GetToJson(out, 48000);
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

// The defects for which the item reader throws: those of its part readers and a time stamp that is not an
// integer. Wider than the exact set (a "GAIN_LIST" may also be well formed): it only has to hold every case.
bool ItemMayThrow(const JSON::Value& item)
{
    if (!IsObject(item) || MetadataPropertiesUnreadable(item) || item.Find(L"GAIN_LIST") != nullptr) {
        return true;
    }
    for (const wchar_t* key : {L"LastAirStartTime", L"DB_ModifyDT", L"MaxTmStamp"}) {
        const JSON::Value* stamp = item.Find(key);
        if (stamp != nullptr && stamp->Type() != JSON::ObjectType_t::Integer) {
            return true;
        }
    }
    if (NotObjectMember(item, L"RMT")) {
        return true;
    }
    const JSON::Value* info = item.Find(L"FONO_INFO");
    const JSON::Value* zones = info != nullptr && IsObject(*info) ? info->Find(L"CN_ZoneInfo2") : nullptr;
    if (zones != nullptr && IsObject(*zones)) {
        const JSON::Value* list = zones->Find(L"ZoneValue");
        return list != nullptr && list->Type() != JSON::ObjectType_t::Array;
    }
    return false;
}

// The written text without the marking's gain, which passes through decibels and may move in its last bit.
std::wstring ItemText(const media::MediaElem& item)
{
    JSON::Value out;
    item.GetToJson(out);
    out[L"FONO_INFO"].Delete(L"Gain");
    return out.GetString();
}

// Reads the item's written text into a new item: false when the read fails; throws only for the defects
// the reader documents.
bool ReadBack(const media::MediaElem& item, media::MediaElem& again)
{
    JSON::Value out;
    item.GetToJson(out);
    JSON::Value parsed;
    Check(JSON::Value::Parse(out.GetString(), parsed));
    try {
        return again.SetFromJson(parsed);
    } catch (const JSON::Exception&) {
        Check(ItemMayThrow(parsed));
        return false;
    }
}

void ItemJson(std::string_view input)
{
    JSON::Value v;
    if (!JSON::Value::Parse(input, v)) {
        return;
    }
    media::MediaElem item;
    bool read = false;
    try {
        read = item.SetFromJson(v);
    } catch (const JSON::Exception&) {
        Check(ItemMayThrow(v));
        return;
    }
    // Whatever was read writes an object. A good item reads back from its text; from then on it writes the
    // same text again (the first pass may still settle values, such as a fade kind of None, that the
    // written form holds differently).
    JSON::Value out;
    item.GetToJson(out);
    if (!read) {
        return;
    }
    media::MediaElem again;
    if (!ReadBack(item, again)) {
        return;
    }
    media::MediaElem third;
    Check(ReadBack(again, third));
    Check(ItemText(third) == ItemText(again));
}

void ItemContainer(std::string_view input)
{
    if (input.empty()) {
        return;
    }
    const std::uint64_t index = static_cast<unsigned char>(input[0]) % 4;
    JSON::Value v;
    if (!JSON::Value::Parse(input.substr(1), v)) {
        return;
    }
    media::MediaElemPtr item;
    try {
        item = media::CreateMediaElemObject(v, index);
    } catch (const JSON::Exception&) {
        const JSON::Value* elem = v.Find(L"ELEM");
        Check(elem != nullptr);
        Check(elem->Type() != JSON::ObjectType_t::Array ||
              ItemMayThrow((*elem)[static_cast<unsigned long>(index)]));
        Check(elem->Type() == JSON::ObjectType_t::Array || ItemMayThrow(*elem));
        return;
    }
    if (item == nullptr) {
        return;
    }
    Check(IsObject(v));
    const JSON::Value* elem = v.Find(L"ELEM");
    Check(elem != nullptr || item->GetElemType() == media::MediaElemType::Invalid);
    JSON::Value out;
    item->GetToJson(out);
}

// The defects for which the block reader throws: a "CmdArr" or "RMT" that is not an object, or an item entry
// for which the item reader throws.
bool BlockMayThrow(const JSON::Value& v)
{
    if (!IsObject(v)) {
        return false;
    }
    if (NotObjectMember(v, L"CmdArr") || NotObjectMember(v, L"RMT")) {
        return true;
    }
    const JSON::Value* elem = v.Find(L"ELEM");
    if (elem == nullptr) {
        return false;
    }
    if (IsObject(*elem)) {
        return ItemMayThrow(*elem);
    }
    if (elem->Type() == JSON::ObjectType_t::Array) {
        for (std::size_t i = 0; i < elem->ArraySize(); ++i) {
            const JSON::Value& entry = (*elem)[static_cast<unsigned long>(i)];
            if (IsObject(entry) && ItemMayThrow(entry)) {
                return true;
            }
        }
    }
    return false;
}

std::size_t FilledItems(const media::MediaElemsBlock& block)
{
    std::size_t n = 0;
    for (std::uint64_t i = 0; i < block.GetMediaElemsSize(); ++i) {
        n += block.GetMediaElem(i) ? 1 : 0;
    }
    return n;
}

// The written block without its items, whose own texts may still settle on the first pass.
std::wstring BlockText(const media::MediaElemsBlock& block)
{
    JSON::Value out;
    block.GetToJson(out);
    out.Delete(L"ELEM");
    return out.GetString();
}

// Reads the block's written text into again; throws only for the defects the reader documents.
bool ReadBlockBack(const media::MediaElemsBlock& block, media::MediaElemsBlock& again)
{
    JSON::Value out;
    block.GetToJson(out);
    JSON::Value parsed;
    Check(JSON::Value::Parse(out.GetString(), parsed));
    try {
        return again.SetFromJson(parsed);
    } catch (const JSON::Exception&) {
        Check(BlockMayThrow(parsed));
        return false;
    }
}

void BlockJson(std::string_view input)
{
    JSON::Value v;
    if (!JSON::Value::Parse(input, v)) {
        return;
    }
    media::MediaElemsBlock block;
    bool read = false;
    try {
        read = block.SetFromJson(v);
    } catch (const JSON::Exception&) {
        Check(BlockMayThrow(v));
    }
    // Whatever was read, empty item places included, survives the search, the clone and the writer.
    for (std::uint64_t i = 0; i <= block.GetMediaElemsSize(); ++i) {
        const media::MediaElemPtr elem = block.GetMediaElem(i);
        const media::MediaElemInBlock found = block.FindMediaElemByInBlockId(elem ? elem->GetInBlockId() : 0);
        Check(found.Position <= block.GetMediaElemsSize());
        Check(elem == nullptr || found.Elem != nullptr);
    }
    std::unique_ptr<media::MediaElemsBlock> clone(block.Clone());
    Check(clone->GetMediaElemsSize() == block.GetMediaElemsSize());
    Check(BlockText(*clone) == BlockText(block));
    if (!read) {
        return;
    }
    // A good block reads back from its text with the same items; from then on its text stays the same.
    media::MediaElemsBlock again;
    const bool readAgain = ReadBlockBack(block, again);
    if (!readAgain) {
        return;
    }
    Check(FilledItems(again) == FilledItems(block));
    media::MediaElemsBlock third;
    Check(ReadBlockBack(again, third));
    Check(FilledItems(third) == FilledItems(again));
    Check(BlockText(third) == BlockText(again));
}

// One item row: the input is the "nc_root" text and the "RmtList" text, at a rate the first byte picks.
class RowLoader : public media::IDbMediaElemLoader
{
public:
    std::map<std::string, std::string> texts;
    std::int32_t freq = 0;

    std::int32_t GetInt(const std::string& column, const std::int32_t& defaultValue) override
    {
        return column == "Freq" ? freq : defaultValue;
    }
    std::uint64_t GetUInt64(const std::string&, const std::uint64_t& defaultValue) override
    {
        return defaultValue;
    }
    double GetDouble(const std::string&, const double& defaultValue) override { return defaultValue; }
    std::string GetString(const std::string& column, const std::string& defaultValue) override
    {
        const auto found = texts.find(column);
        return found == texts.end() ? defaultValue : found->second;
    }
};

// The one defect for which the row reader throws: a gain list in "nc_root" whose "ge" holds a non-text.
bool RowMayThrow(const std::string& ncRoot, std::int32_t freq)
{
    JSON::Value document;
    if (freq == 0 || !JSON::Value::Parse(text::UTF8_UTF16(ncRoot), document)) {
        return false;
    }
    const JSON::Value* root = document.FindEx(L"root").second;
    const JSON::Value* gains = root != nullptr ? root->FindEx(L"GainList").second : nullptr;
    if (gains == nullptr || !IsObject(*gains)) {
        return false;
    }
    const JSON::Value* points = gains->Find(L"ge");
    if (points == nullptr || points->Type() != JSON::ObjectType_t::Array) {
        return false;
    }
    for (std::size_t i = 0; i < points->ArraySize(); ++i) {
        if ((*points)[static_cast<unsigned long>(i)].Type() != JSON::ObjectType_t::String) {
            return true;
        }
    }
    return false;
}

void ItemRow(std::string_view input)
{
    if (input.empty()) {
        return;
    }
    static const std::int32_t rates[] = {0, 1, 44100, 48000, -1};
    auto loader = std::make_shared<RowLoader>();
    loader->freq = rates[static_cast<unsigned char>(input[0]) % 5];
    const std::string text(input.substr(1));
    loader->texts = {{"nc_root", text}, {"RmtList", text}, {"FileName", text}};
    media::MediaElem item;
    try {
        item.SetFromDb(loader);
    } catch (const JSON::Exception&) {
        Check(RowMayThrow(text, loader->freq));
        return;
    }
    // The values map holds a document that parses and its digest.
    auto values = item.GetValuesMap();
    JSON::Value document;
    Check(JSON::Value::Parse(values["nc_root"], document));
    Check(values["nc_root_md5"].size() == 32);
    // Read back from the map's own document, the row gives the same document again.
    auto again = std::make_shared<RowLoader>();
    again->freq = static_cast<std::int32_t>(item.GetMarking()->GetFreq());
    again->texts = {{"nc_root", text::UTF16_UTF8(values["nc_root"])}};
    media::MediaElem second;
    second.SetFromDb(again);
    Check(second.GetValuesMap()["nc_root"] == values["nc_root"]);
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
    case 7:
        ZoneJson(input);
        break;
    case 8:
        MarkingJson(input);
        break;
    case 9:
        GainListCompact(input);
        break;
    case 11:
        MetadataJson(input);
        break;
    case 12:
        ItemJson(input);
        break;
    case 13:
        ItemContainer(input);
        break;
    case 14:
        BlockJson(input);
        break;
    case 15:
        ItemRow(input);
        break;
    default:
        GainListLong(input);
        break;
    }
    return 0;
}
