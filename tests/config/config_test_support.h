#pragma once

#include "common/json/json_value.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace config_test {

inline JSON::Value Parse(const std::wstring& text)
{
    JSON::Value value;
    EXPECT_TRUE(JSON::Value::Parse(text, value)) << text;
    return value;
}

// The compact JSON text of what a record writes into a fresh value.
template <typename R> std::wstring Written(const R& record)
{
    JSON::Value json;
    record.GetToJson(json);
    return json.GetString();
}

// The text of the JSON::Exception that reading raises; empty when it raises none.
inline std::string ReadThrows(const std::function<void()>& read)
{
    try {
        read();
    } catch (const JSON::Exception& e) {
        return e.what();
    }
    return {};
}

// An id of the given prefix, "#" and 8 upper-case hexadecimal digits.
inline bool IsNewId(const std::wstring& id, const std::wstring& prefix)
{
    if (id.size() != prefix.size() + 9 || id.compare(0, prefix.size(), prefix) != 0 ||
        id[prefix.size()] != L'#') {
        return false;
    }
    for (size_t i = prefix.size() + 1; i < id.size(); ++i) {
        if (!((id[i] >= L'0' && id[i] <= L'9') || (id[i] >= L'A' && id[i] <= L'F'))) {
            return false;
        }
    }
    return true;
}

}  // namespace config_test
