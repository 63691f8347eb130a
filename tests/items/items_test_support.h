// Helpers the media item tests share.
#pragma once

#include "common/json/json_value.h"

#include <string>

namespace items_test {

// The JSON text an item or a block writes of itself.
template <class Item> std::wstring Written(const Item& item)
{
    JSON::Value out;
    item.GetToJson(out);
    return out.GetString();
}

}  // namespace items_test
