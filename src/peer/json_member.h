#pragma once

#include "common/json/json_value.h"

#include <optional>
#include <string_view>

namespace Velorum::Core {

// The member converted to T; none when in is no object, the member is absent or it does not convert.
template <typename T> std::optional<T> ReadOptionalMember(const JSON::Value& in, std::wstring_view key)
{
    const JSON::Value* member = in.FindEx(key).second;
    if (member == nullptr) {
        return std::nullopt;
    }
    try {
        return static_cast<T>(*member);
    } catch (const JSON::Exception&) {
        return std::nullopt;
    }
}

// The member's text when it is a string; none otherwise.
inline std::optional<std::wstring> ReadOptionalText(const JSON::Value& in, std::wstring_view key)
{
    const JSON::Value* member = in.FindEx(key).second;
    if (member == nullptr || member->Type() != JSON::ObjectType_t::String) {
        return std::nullopt;
    }
    return static_cast<const std::wstring&>(*member);
}

}  // namespace Velorum::Core
