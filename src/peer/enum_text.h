#pragma once

#include "common/text/enum_convert.h"

#include <optional>
#include <string>
#include <string_view>

namespace Velorum::Core {

// The value a table holds for text, or none: the table itself answers 0 for an unknown text, so only a
// text that reads back as itself names a value.
template <typename E>
std::optional<E> FindEnumByText(const cmn::EnumConvert<E>& table, std::wstring_view text)
{
    const E value = table.FromStr(text);
    if (table.ToStr(value) != text) {
        return std::nullopt;
    }
    return value;
}

template <typename E>
std::optional<E> FindEnumByText(const cmn::EnumConvert<E>& table, const std::optional<std::wstring>& text)
{
    return text ? FindEnumByText(table, std::wstring_view(*text)) : std::nullopt;
}

}  // namespace Velorum::Core
