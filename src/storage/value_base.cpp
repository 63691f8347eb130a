// src/storage/value_base.cpp
#include "storage/value_base.h"

#include "common/json/json_parser.h"
#include "common/text/text_convert.h"
#include "storage/key_rules.h"

#include <exception>

namespace Storage {

const std::wstring empty_string;
// Null is a constant initialiser, set before any constructor of a static object runs, so it cannot
// wipe out a registration made earlier by another source file.
std::map<std::wstring, ValueBuilder>* pt_value_builders = nullptr;

namespace {

// The text of a string member; empty when it is missing, of another kind, or on any exception.
std::wstring MemberText(const JSON::Value& json, const wchar_t* name)
{
    try {
        const JSON::Value* member = json.Find(name);
        // The kind is checked before the conversion below, so a number or object under this name
        // reads as missing.
        if (member == nullptr || member->Type() != JSON::ObjectType_t::String) {
            return {};
        }
        return static_cast<const std::wstring&>(*member);
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

void ValueBase::GetJsonValue(JSON::Value& out, const std::wstring* key) const
{
    // Drops members left from an earlier use, such as a "key" that this call does not write.
    out.Clear();
    out[json_key_type] = GetTypeId();
    if (key != nullptr) {
        out[json_key_key] = *key;
    }
    _GetUserJsonValue(out[json_key_value]);
}

bool ValueBase::SetJsonValue(const JSON::Value& json)
{
    if (json.Type() != JSON::ObjectType_t::Object) {
        return false;
    }
    // A missing or non-string type reads as empty text and so fails this comparison too.
    if (MemberText(json, json_key_type) != GetTypeId()) {
        return false;
    }
    try {
        // The record sees only the content of "value". After a false result it may already be
        // partly changed, so callers should discard it.
        return _SetUserJsonValue(json[json_key_value]);
    } catch (const std::exception&) {
        return false;
    }
}

std::string ValueBase::Serialize(const std::wstring* key) const
{
    std::wstring text;
    try {
        JSON::Value json;
        GetJsonValue(json, key);
        json.GetString(text);
    } catch (const std::exception&) {
        // Drops partial text, so a failure gives an empty result and not a truncated one.
        text.clear();
    }
    return text::UTF16_UTF8(text);
}

bool ValueBase::Deserialize(const std::string& utf8)
{
    // Parsing goes into a local, so text that does not parse leaves this value unchanged.
    JSON::Value json;
    if (!_StringToJsonValue(utf8, json)) {
        return false;
    }
    return SetJsonValue(json);
}

// A second registration of the same type id replaces the first builder.
void ValueBase::_RegisterValueBuilder(const wchar_t* typeId, ValueBuilder builder)
{
    if (pt_value_builders == nullptr) {
        pt_value_builders = new std::map<std::wstring, ValueBuilder>();
    }
    (*pt_value_builders)[typeId] = builder;
}

// Removes by type id alone, whichever builder is registered; the map itself stays, even when
// empty.
void ValueBase::_UnregisterValueBuilder(const wchar_t* typeId)
{
    if (pt_value_builders != nullptr) {
        pt_value_builders->erase(typeId);
    }
}

ValueBase* ValueBase::CreateNewValue(const wchar_t* typeId)
{
    // The null check on typeId comes first because the lookup builds a std::wstring from it.
    if (pt_value_builders == nullptr || typeId == nullptr) {
        return nullptr;
    }
    const auto found = pt_value_builders->find(typeId);
    if (found == pt_value_builders->end() || found->second == nullptr) {
        return nullptr;
    }
    return found->second();
}

ValueBase* ValueBase::CreateNewValueFromJson(const JSON::Value& json, std::wstring* keyOut)
{
    const std::wstring typeId = MemberText(json, json_key_type);
    if (typeId.empty()) {
        return nullptr;
    }
    // Holds the new value so that each early return frees it; ownership passes to the caller only
    // at the final release.
    std::unique_ptr<ValueBase> value(CreateNewValue(typeId.c_str()));
    // SetJsonValue compares the type again, this time with the id the built object reports.
    if (!value || !value->SetJsonValue(json)) {
        return nullptr;
    }
    // Without keyOut the key is not looked at, so a bad one does not matter. With it, keyOut is
    // written only once everything has been accepted.
    if (keyOut != nullptr) {
        std::wstring key = MemberText(json, json_key_key);
        // The key comes from a file or a request: refuse what could not be stored under it.
        if (!CheckKey(key, "CreateNewValueFromJson", __FILE__, __LINE__)) {
            return nullptr;
        }
        *keyOut = std::move(key);
    }
    return value.release();
}

ValueBase* ValueBase::CreateNewValueFromString(const std::string& utf8, std::wstring* keyOut)
{
    JSON::Value json;
    if (!_StringToJsonValue(utf8, json)) {
        return nullptr;
    }
    return CreateNewValueFromJson(json, keyOut);
}

// Writes type and key but no "value", the form for which IsValueEmpty returns true.
void ValueBase::GetEmptyJsonValue(JSON::Value& out, const std::wstring& typeId, const std::wstring& key)
{
    out.Clear();
    out[json_key_type] = typeId;
    out[json_key_key] = key;
}

void ValueBase::ExtractEmptyJsonValue(const JSON::Value& json, std::wstring& typeIdOut, std::wstring& keyOut)
{
    // Both outputs are overwritten; a missing member leaves its output empty.
    typeIdOut = MemberText(json, json_key_type);
    keyOut = MemberText(json, json_key_key);
}

bool ValueBase::IsValueEmpty(const JSON::Value& json)
{
    try {
        // Only the presence of the member counts, not what it holds.
        return json.Find(json_key_value) == nullptr;
    } catch (const std::exception&) {
        return true;
    }
}

bool ValueBase::_StringToJsonValue(const std::string& utf8, JSON::Value& out)
{
    try {
        const std::wstring text = text::UTF8_UTF16(utf8);
        // Cleared only after the conversion succeeded; if that throws, out keeps its old content.
        out.Clear();
        JSON::ParsingBuilder builder(&out);
        JSON::Parser parser(&builder);
        return parser.Parse(text, true);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace Storage
