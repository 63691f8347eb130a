#pragma once

#include "common/json/json_value.h"

#include <string>
#include <string_view>

namespace JSON {

// Appends text as a quoted JSON string to out and returns out.
std::wstring& PutJsonString(std::wstring& out, std::wstring_view text);
std::wstring PutJsonString(std::wstring_view text);

}  // namespace JSON
