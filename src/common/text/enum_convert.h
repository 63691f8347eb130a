#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace cmn {

// Two-way table between an enumeration's values and their texts. Built once from a
// value-to-text map; read-only afterwards, so any thread may use it without locking.
template <typename E> class EnumConvert
{
public:
    explicit EnumConvert(std::map<E, std::wstring> values) : _forward(std::move(values))
    {
        // In ascending value order, so a text shared by several values names the lowest.
        for (const auto& [value, text] : _forward) {
            _reverse.try_emplace(std::wstring_view(text), value);
        }
    }

    // The reverse table views the forward table's texts.
    EnumConvert(const EnumConvert&) = delete;
    EnumConvert& operator=(const EnumConvert&) = delete;

    // The value's text, or the empty text for a value without one.
    const std::wstring& ToStr(E value) const
    {
        auto it = _forward.find(value);
        return it == _forward.end() ? _empty : it->second;
    }

    // Exact, case-sensitive match of the whole text; the value 0 for an unknown text.
    E FromStr(std::wstring_view text) const
    {
        auto it = _reverse.find(text);
        return it == _reverse.end() ? E{} : it->second;
    }

private:
    std::map<E, std::wstring> _forward;
    std::map<std::wstring_view, E, std::less<>> _reverse;
    const std::wstring _empty;
};

}  // namespace cmn
