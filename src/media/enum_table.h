#pragma once

#include "common/text/enum_convert.h"

#include <string>

namespace media::impl {

// Lookups in a module's name table, which exists only while the media library is set up: without it
// a value has the fallback text and every text the value 0.
template <typename E>
const std::wstring& NameOrFallback(const cmn::EnumConvert<E>* table, E value, const std::wstring& fallback)
{
    return table ? table->ToStr(value) : fallback;
}

template <typename E> E ValueOrZero(const cmn::EnumConvert<E>* table, const std::wstring& name)
{
    return table ? table->FromStr(name) : E{};
}

// For a module's terminator.
template <typename E> void DeleteTable(cmn::EnumConvert<E>*& table)
{
    delete table;
    table = nullptr;
}

}  // namespace media::impl
