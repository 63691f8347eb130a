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

inline int VFormatInto(wchar_t* buffer, size_t count, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = std::vswprintf(buffer, count, format, args);
    va_end(args);
    return n;
}

inline int VFormatInto(char* buffer, size_t count, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, count, format, args);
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

}  // namespace cmn::impl

// printf-style wide formatting. A result longer than 2046 characters, or a conversion error, gives an
// empty string (never a cut one).
template <typename... Args> std::wstring wstring_format(const std::wstring& format, const Args&... args)
{
    using cmn::impl::FormatArg;
    wchar_t buffer[cmn::impl::kFormatBufferSize];
    const int n = cmn::impl::VFormatInto(buffer, cmn::impl::kFormatLimit, format.c_str(), FormatArg(args)...);
    if (n <= 0)
        return {};
    return std::wstring(buffer);
}

// printf-style narrow formatting. A result longer than 2046 bytes is cut to its first 2046 bytes.
template <typename... Args> std::string string_format(const std::string& format, const Args&... args)
{
    using cmn::impl::FormatArg;
    char buffer[cmn::impl::kFormatBufferSize];
    const int n = cmn::impl::VFormatInto(buffer, cmn::impl::kFormatLimit, format.c_str(), FormatArg(args)...);
    if (n <= 0)
        return {};
    return std::string(buffer);
}
