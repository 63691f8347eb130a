#pragma once

#include <locale>
#include <sstream>
#include <string>
#include <string_view>

// Wide text inside the system is UTF-32 (one wchar_t per code point); bytes outside it are UTF-8 or one
// of two Cyrillic code pages. The "UTF16" in the names means the wide side.
namespace text {

// Empty result when any character is above U+10FFFF. A high and low surrogate pair is joined into the one
// character it stands for; a lone surrogate becomes U+FFFD, so the output is always valid UTF-8.
std::string UTF16_UTF8(std::wstring_view text);

// Invalid UTF-8 anywhere converts the whole input with ASCII_UTF16 instead; a sequence cut off by the end
// of the input is dropped.
std::wstring UTF8_UTF16(std::string_view text);

// Bytes below 0x80 keep their value, every other byte becomes '?'.
std::wstring ASCII_UTF16(std::string_view text);
void ASCII_UTF16(std::string_view text, std::wstring& out);
void ASCII_UTF16(std::string_view text, std::wostringstream& out);

std::string UTF16_W1251(std::wstring_view text);
std::wstring W1251_UTF16(std::string_view text);
std::string UTF16_CP866(std::wstring_view text);
std::wstring CP866_UTF16(std::string_view text);

// The process-wide locale used for case mapping: "C.UTF-8" when the system has it, else the locale
// of the environment.
struct UtfLocale
{
    UtfLocale();

    bool ok = false;
    std::locale locale;
    std::string report;
};

const UtfLocale& GetUtfLocale();
const std::locale& GetStdUtf8Locale();
bool CheckUtf8Locale(std::string* report);

void TransformToLower(std::wstring& text);
void TransformToUpper(std::wstring& text);
std::wstring ToLower(std::wstring_view text);
std::wstring ToUpper(std::wstring_view text);
std::string ToLowerUtf8(std::string_view text);
std::string ToUpperUtf8(std::string_view text);

}  // namespace text
