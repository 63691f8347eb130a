// src/messaging/json_msg_builtin.cpp
#include "messaging/json_msg_builtin.h"

#include "messaging/json_msg_keys.h"

#include <chrono>
#include <exception>

namespace Network {

using namespace std::string_view_literals;

namespace {

// Reads and writes the keys that segment, error and metrics messages add to the envelope. Each
// Serialize and Deserialize runs the base version first and returns its error if that fails;
// otherwise the same ErrInfo goes on to report the message's own keys. A failed Deserialize may
// leave some fields already changed, so the object should be dropped, as JsonMsg::Create does.
constexpr const wchar_t* kBadMetrics = L"JsonMsgMetrics::Deserialize - can't deserialize metrics";

// Returns the err it was given, so that a caller can set the error and return it in one statement.
// The range in the text is the one JsonKeys::UInt32 accepts.
ErrInfo& BadUInt32(ErrInfo& err, const wchar_t* className, std::wstring_view key)
{
    return err.StrError(std::wstring(className) + L": \"" + std::wstring(key) +
                        L"\" is missing or not an integer from 0 to 4294967295");
}

}  // namespace

ErrInfo JsonMsgAtt::Serialize(JSON::Value& value) const
{
    ErrInfo err = JsonMsg::Serialize(value);
    if (err.IsOk()) {
        // All three are written even when 0, because Deserialize refuses a message that lacks one.
        value[L"leader_id"] = _leaderId;
        value[L"seg_count"] = _segCount;
        value[L"seg_number"] = _segNumber;
    }
    return err;
}

ErrInfo JsonMsgAtt::Deserialize(const JSON::Value& value)
{
    ErrInfo err = JsonMsg::Deserialize(value);
    if (!err.IsOk()) {
        return err;
    }
    // Pairs each key with a reference to its field, so one loop checks and assigns them in order.
    // If "seg_count" is bad, _leaderId has already been replaced.
    const struct
    {
        std::wstring_view key;
        uint32_t& field;
    } fields[] = {{L"leader_id"sv, _leaderId}, {L"seg_count"sv, _segCount}, {L"seg_number"sv, _segNumber}};
    for (const auto& f : fields) {
        const auto v = JsonKeys::UInt32(value, f.key);
        if (!v) {
            return BadUInt32(err, L"JsonMsgAtt", f.key);
        }
        f.field = *v;
    }
    return err;
}

ErrInfo JsonMsgError::Serialize(JSON::Value& value) const
{
    ErrInfo err = JsonMsg::Serialize(value);
    if (err.IsOk()) {
        value[L"code"] = _code;
        value[L"txt"] = _text;
    }
    return err;
}

ErrInfo JsonMsgError::Deserialize(const JSON::Value& value)
{
    ErrInfo err = JsonMsg::Deserialize(value);
    if (!err.IsOk()) {
        return err;
    }
    const auto code = JsonKeys::UInt32(value, L"code"sv);
    if (!code) {
        return BadUInt32(err, L"JsonMsgError", L"code"sv);
    }
    // Checked before either field is assigned, so a bad "txt" leaves the old code and text
    // together. An empty string is accepted.
    const JSON::Value* text = value.FindEx(L"txt"sv).second;
    if (text == nullptr || text->Type() != JSON::ObjectType_t::String) {
        return err.StrError(L"JsonMsgError: \"txt\" is missing or not a string");
    }
    _code = *code;
    _text = static_cast<const std::wstring&>(*text);
    return err;
}

// A local message is stamped with its construction time; Deserialize overwrites the stamp.
JsonMsgMetrics::JsonMsgMetrics() : JsonMsg(NameString), _clientTime(GetMksSinceTheEpoche()) {}

int64_t JsonMsgMetrics::GetMksSinceTheEpoche()
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // Integer division drops the remainder: 1999 ns gives 1 microsecond.
    return static_cast<int64_t>(ns.count() / 1000);
}

ErrInfo JsonMsgMetrics::Serialize(JSON::Value& value) const
{
    ErrInfo err = JsonMsg::Serialize(value);
    if (!err.IsOk()) {
        return err;
    }
    value[L"ClientTime"] = _clientTime;
    JSON::Value& list = value[L"Metrics"];
    list.SetTypeArray();
    // The elements are created as objects first, so that each family fills its own slot. No
    // families gives an empty array, which Deserialize accepts, unlike a missing one.
    list.SetArraySize(_families.size(), JSON::ObjectType_t::Object);
    for (size_t i = 0; i < _families.size(); ++i) {
        _families[i].GetToJson(list[i]);
    }
    return err;
}

ErrInfo JsonMsgMetrics::Deserialize(const JSON::Value& value)
{
    ErrInfo err = JsonMsg::Deserialize(value);
    if (!err.IsOk()) {
        return err;
    }
    const JSON::Value* time = value.FindEx(L"ClientTime"sv).second;
    // The time is optional: a missing or non-integer value becomes 0 and does not refuse the
    // message.
    _clientTime =
        time != nullptr && time->Type() == JSON::ObjectType_t::Integer ? static_cast<long>(*time) : 0;
    // Cleared before the list is checked, so that old families never mix with those being read.
    _families.clear();
    const JSON::Value* list = value.FindEx(L"Metrics"sv).second;
    if (list == nullptr || list->Type() != JSON::ObjectType_t::Array) {
        return err.StrError(kBadMetrics);
    }
    try {
        const size_t n = list->ArraySize();
        for (size_t i = 0; i < n; ++i) {
            // Added first and filled in place, so after a refusal at index 2 the vector holds
            // three entries, the last one being the refused family.
            _families.emplace_back();
            if (!_families.back().SetFromJson((*list)[i])) {
                return err.StrError(kBadMetrics);
            }
        }
    } catch (const std::exception&) {
        // An exception while reading the list gives the same fixed text as a malformed one; its
        // own text is dropped.
        return err.StrError(kBadMetrics);
    }
    return err;
}

}  // namespace Network
