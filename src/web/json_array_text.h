// src/web/json_array_text.h
#pragma once

#include "common/json/json_value.h"

#include <string>

namespace quillon {

// The compact JSON text of an array with one element per item; `write` fills an element from its item
// (records differ in which of their writers a reply uses).
template <typename List, typename Write> std::wstring JsonArrayText(const List& items, Write write)
{
    JSON::Value json;
    json.SetTypeArray();
    json.SetArraySize(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        write(items[i], json[static_cast<unsigned long>(i)]);
    }
    return json.GetString();
}

}  // namespace quillon
