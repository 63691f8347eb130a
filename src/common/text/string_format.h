#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>
#include <type_traits>

namespace cmn::impl {

inline constexpr size_t kFormatBufferSize = 2048;
// The print may write this many characters, its terminating NUL included: at most 2046 of text.
inline constexpr size_t kFormatLimit = kFormatBufferSize - 1;

// Goes through a va_list so that a format without arguments is not a format-security warning.
template <typename Char> int VFormatInto(Char* buffer, size_t count, const Char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = 0;
    if constexpr (std::is_same_v<Char, wchar_t>)
        n = std::vswprintf(buffer, count, format, args);
    else
        n = std::vsnprintf(buffer, count, format, args);
    va_end(args);
    return n;
}

// What each argument becomes on its way to the C library: texts as their pointers, enumerations as
// their integer, everything else unchanged. Other types add an overload found by argument lookup.
inline const wchar_t* FormatArg(const std::wstring& s)
{
    return s.c_str();
}
inline const char* FormatArg(const std::string& s)
{
    return s.c_str();
}

template <typename T> auto FormatArg(const T& value)
{
    if constexpr (std::is_enum_v<T>)
        return static_cast<std::underlying_type_t<T>>(value);
    else
        return value;
}

// FormatArg is found by argument lookup too, so other namespaces can add their types.
template <typename Char, typename... Args>
std::basic_string<Char> FormatString(const Char* format, const Args&... args)
{
    Char buffer[kFormatBufferSize];
    const int n = VFormatInto(buffer, kFormatLimit, format, FormatArg(args)...);
    if (n <= 0)
        return {};
    // The wide print fails when the text does not fit; the narrow one cuts it and reports the full length.
    return std::basic_string<Char>(buffer);
}

}  // namespace cmn::impl

// printf-style wide formatting. A result longer than 2046 characters, or a conversion error, gives an
// empty string (never a cut one).
template <typename... Args> std::wstring wstring_format(const std::wstring& format, const Args&... args)
{
    return cmn::impl::FormatString(format.c_str(), args...);
}

// printf-style narrow formatting. A result longer than 2046 bytes is cut to its first 2046 bytes.
template <typename... Args> std::string string_format(const std::string& format, const Args&... args)
{
    return cmn::impl::FormatString(format.c_str(), args...);
}
