// src/messaging/json_msg_keys.h
#pragma once

#include "common/json/json_value.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

// Reading message members without exceptions: a peer's malformed message is the common case to refuse,
// not an exceptional one.
namespace Network::JsonKeys {

// The member as a whole number in [lo, hi]; none when it is missing, not integer-typed or out of range.
inline std::optional<int64_t> IntegerIn(const JSON::Value& object, std::wstring_view key, int64_t lo,
                                        int64_t hi)
{
    const JSON::Value* member = object.FindEx(key).second;
    if (member == nullptr || member->Type() != JSON::ObjectType_t::Integer) {
        return std::nullopt;
    }
    const auto v = static_cast<long>(*member);
    if (v < lo || v > hi) {
        return std::nullopt;
    }
    return v;
}

inline std::optional<uint32_t> UInt32(const JSON::Value& object, std::wstring_view key)
{
    const auto v = IntegerIn(object, key, 0, std::numeric_limits<uint32_t>::max());
    return v ? std::optional<uint32_t>(static_cast<uint32_t>(*v)) : std::nullopt;
}

inline std::optional<int32_t> Int32(const JSON::Value& object, std::wstring_view key)
{
    const auto v =
        IntegerIn(object, key, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
    return v ? std::optional<int32_t>(static_cast<int32_t>(*v)) : std::nullopt;
}

}  // namespace Network::JsonKeys
