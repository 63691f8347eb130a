// src/storage/key_rules.cpp
#include "storage/key_rules.h"

#include <cwchar>

namespace Storage {

namespace {

bool IsControl(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Surrogates are refused because they have no UTF-8 form. A negative wchar_t, once cast to
// char32_t, lands above 0x10FFFF and is refused too.
bool IsCodePoint(char32_t c)
{
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

std::size_t Utf8Length(char32_t c)
{
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

enum class KeyFault
{
    None,
    Control,
    CodePoint,
    TooLong,
};

// Reports the first bad character; the length is judged after the whole scan, so an overlong key
// that also holds a control character gives Control.
KeyFault FindFault(std::wstring_view key)
{
    std::size_t bytes = 0;
    for (wchar_t w : key) {
        const auto c = static_cast<char32_t>(w);
        if (!IsCodePoint(c)) {
            return KeyFault::CodePoint;
        }
        if (IsControl(c)) {
            return KeyFault::Control;
        }
        bytes += Utf8Length(c);
    }
    // The limit counts UTF-8 bytes, not characters: 200 ASCII letters pass, while 67 characters of
    // three bytes make 201 and are refused.
    return bytes > kMaxKeyBytes ? KeyFault::TooLong : KeyFault::None;
}

}  // namespace

bool IsValidKey(std::wstring_view key)
{
    return FindFault(key) == KeyFault::None;
}

ErrInfo CheckKey(std::wstring_view key, const char* method, const char* file, int line)
{
    ErrInfo err(method, file, line);
    switch (FindFault(key)) {
    case KeyFault::None:
        break;
    case KeyFault::Control:
        err.StrError(L"Key refused, it holds a control character: '" + PrintableKey(key) + L"'");
        break;
    case KeyFault::CodePoint:
        err.StrError(L"Key refused, it holds an invalid character: '" + PrintableKey(key) + L"'");
        break;
    case KeyFault::TooLong:
        err.StrError(L"Key refused, it is longer than " + std::to_wstring(kMaxKeyBytes) + L" bytes: '" +
                     PrintableKey(key) + L"'");
        break;
    }
    return err;
}

std::wstring PrintableKey(std::wstring_view key)
{
    constexpr std::size_t kShown = 64;
    std::wstring out;
    std::size_t shown = 0;
    for (wchar_t w : key) {
        // Counts characters of the key, not of the output: a key of exactly 64 is shown whole, and
        // a 65th brings the dots.
        if (shown++ == kShown) {
            out += L"...";
            break;
        }
        const auto c = static_cast<char32_t>(w);
        if (IsCodePoint(c) && !IsControl(c)) {
            out += w;
            continue;
        }
        wchar_t buffer[16];
        const auto code = static_cast<unsigned long>(static_cast<uint32_t>(c));
        std::swprintf(buffer, 16, code <= 0xFF ? L"\\x%02lX" : L"\\u%04lX", code);
        out += buffer;
    }
    return out;
}

}  // namespace Storage
