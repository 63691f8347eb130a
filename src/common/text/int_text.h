// src/common/text/int_text.h
#pragma once

#include <cstddef>
#include <cstdint>

// Decimal and hexadecimal integer text for the hot paths (log records, JSON integers, digests):
// no allocation, no locale, no C library formatting. Narrow and wide forms behave identically.
namespace cmn {

// Decimal writers: the caller's buffer holds at least 12 characters for 32-bit values and 21 for
// 64-bit values. The 32-bit forms return the buffer's start, the 64-bit forms the terminating NUL.
char* uint2ch(std::uint32_t value, char* out);
wchar_t* uint2ch(std::uint32_t value, wchar_t* out);
char* int2ch(std::int32_t value, char* out);
wchar_t* int2ch(std::int32_t value, wchar_t* out);
char* uint2ch(std::uint64_t value, char* out);
wchar_t* uint2ch(std::uint64_t value, wchar_t* out);
char* int2ch(std::int64_t value, char* out);
wchar_t* int2ch(std::int64_t value, wchar_t* out);

// `long long` is a distinct type from std::int64_t on this platform; route it to the 64-bit forms
// instead of leaving such calls ambiguous.
inline char* uint2ch(unsigned long long value, char* out)
{
    return uint2ch(std::uint64_t{value}, out);
}
inline wchar_t* uint2ch(unsigned long long value, wchar_t* out)
{
    return uint2ch(std::uint64_t{value}, out);
}
inline char* int2ch(long long value, char* out)
{
    return int2ch(std::int64_t{value}, out);
}
inline wchar_t* int2ch(long long value, wchar_t* out)
{
    return int2ch(std::int64_t{value}, out);
}

// Writes the decimal digits of value without a NUL; returns the position after the last digit.
char* recurse_digit(std::uint32_t value, char* out);
wchar_t* recurse_digit(std::uint32_t value, wchar_t* out);
char* recurse_digit(std::uint64_t value, char* out);
wchar_t* recurse_digit(std::uint64_t value, wchar_t* out);

// Fixed-width upper-case hexadecimal with leading zeros and a NUL; each returns the buffer's start.
char* byte2hex(std::uint8_t value, char* out);
wchar_t* byte2hex(std::uint8_t value, wchar_t* out);
char* short2hex(std::uint16_t value, char* out);
wchar_t* short2hex(std::uint16_t value, wchar_t* out);
char* int2hex(std::uint32_t value, char* out);
wchar_t* int2hex(std::uint32_t value, wchar_t* out);

// Two digits per byte in memory order, then a NUL. Writes at most (outSize - 1) / 2 bytes when
// outSize is not 0 (0 means the caller vouches for the room). Returns out; nullptr without out.
char* bytes2hex(const void* data, std::size_t length, char* out, std::size_t outSize);
wchar_t* bytes2hex(const void* data, std::size_t length, wchar_t* out, std::size_t outSize);

// Strict parsers of a whole NUL-terminated text: no blanks, nothing left over, no overflow.
// The unsigned decimal and the hexadecimal parsers leave the value of the digits before the
// offending character in result on failure; the signed decimal ones leave result untouched.
// A null text fails and leaves result untouched.
bool ch2uint(unsigned& result, const char* text);
bool ch2uint(unsigned& result, const wchar_t* text);
bool ch2int(int& result, const char* text);
bool ch2int(int& result, const wchar_t* text);
bool hex2uint(unsigned& result, const char* text);
bool hex2uint(unsigned& result, const wchar_t* text);
// The bits are taken as they are: "FFFFFFFF" gives -1.
bool hex2int(int& result, const char* text);
bool hex2int(int& result, const wchar_t* text);
// "0x" or "0X" selects hexadecimal, anything else decimal.
bool str2uint(unsigned& result, const char* text);
bool str2uint(unsigned& result, const wchar_t* text);
bool str2int(int& result, const char* text);
bool str2int(int& result, const wchar_t* text);

// Lenient byte parsers that never read past the text's end: a missing or non-hexadecimal first
// digit gives 0, a missing or non-hexadecimal second digit leaves the first digit's value.
std::uint8_t hex2byte(const char* text);
std::uint8_t hex2byte(const wchar_t* text);
// Up to four such pairs, the first pair being the lowest byte (the inverse of bytes2hex over a
// little-endian 32-bit value).
std::uint32_t hex2byte4(const char* text);
std::uint32_t hex2byte4(const wchar_t* text);

}  // namespace cmn
