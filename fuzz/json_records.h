// What the fuzz programs of JSON records share: the input as JSON, a record's written text, the value of a
// text that a record wrote (which must parse), and the check that such a text reads back to the same.
#pragma once

#include "common/json/json_value.h"
#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzzsupport {

// False for input that is not JSON.
inline bool ParseInput(const std::uint8_t* data, std::size_t size, JSON::Value& json)
{
    return JSON::Value::Parse(std::string_view(reinterpret_cast<const char*>(data), size), json);
}

template <typename R> std::wstring Written(const R& record)
{
    JSON::Value json;
    record.GetToJson(json);
    return json.GetString();
}

inline JSON::Value Parsed(const std::wstring& text)
{
    JSON::Value json;
    if (!JSON::Value::Parse(text, json)) {
        std::abort();
    }
    return json;
}

// What the record writes is taken by read(R&, const JSON::Value&) and writes the same text again; returns
// that text.
template <typename R, typename Read> std::wstring CheckRewritesSame(const R& record, Read read)
{
    const std::wstring written = Written(record);
    R again;
    Check(read(again, Parsed(written)));
    Check(Written(again) == written);
    return written;
}

}  // namespace fuzzsupport
