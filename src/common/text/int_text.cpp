// src/common/text/int_text.cpp
#include "common/text/int_text.h"

#include <type_traits>

namespace cmn {
namespace {

// Output is upper case, while HexValue reads both cases.
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Zero counts as one digit, matching the single '0' that WriteDigits writes for it.
template <typename U> int DecimalDigitCount(U value)
{
    int n = 1;
    // Ten steps at a time are rare; most values written are short.
    while (value >= 10) {
        value /= 10;
        ++n;
    }
    return n;
}

// Remainders yield the lowest digit first, so the digits are counted beforehand and filled in from
// the end, with no reversing. 305 sets end to out + 3 and stores 5, 0, 3 backwards. Writes no NUL
// and returns the position where one belongs.
template <typename C, typename U> C* WriteDigits(U value, C* out)
{
    C* const end = out + DecimalDigitCount(value);
    C* p = end;
    // Tests after the first digit so that zero still produces '0'.
    do {
        *--p = static_cast<C>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    return end;
}

template <typename C, typename S> C* WriteSigned(S value, C* out)
{
    using U = std::make_unsigned_t<S>;
    // Negate in unsigned arithmetic so that the smallest value keeps its magnitude.
    U magnitude = static_cast<U>(value);
    if (value < 0) {
        *out++ = static_cast<C>('-');
        // -5 as a 32-bit unsigned number is 4294967291, and subtracting that from 0 wraps to 5.
        magnitude = static_cast<U>(U{0} - magnitude);
    }
    C* end = WriteDigits(magnitude, out);
    *end = C{};
    return end;
}

// Fixed width with leading zeros: two digits per byte of U, so an 8-bit 10 gives "0A". out needs
// room for those digits and the NUL.
template <typename C, typename U> C* WriteHex(U value, C* out)
{
    constexpr int digits = static_cast<int>(sizeof(U) * 2);
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = static_cast<C>(kHexDigits[value & 0xF]);
        value = static_cast<U>(value >> 4);
    }
    out[digits] = C{};
    return out;
}

// Writes two digits per byte in memory order. An outSize of 0 means no limit. With null data out
// is returned unchanged, without even a NUL.
template <typename C> C* WriteBytesHex(const void* data, std::size_t length, C* out, std::size_t outSize)
{
    if (out == nullptr) {
        return nullptr;
    }
    if (data == nullptr) {
        return out;
    }
    std::size_t n = length;
    // Keeps one character for the NUL and never splits a byte: outSize 6 leaves (6 - 1) / 2 = 2
    // bytes, and 1 or 2 leaves only the NUL.
    if (outSize != 0 && (outSize - 1) / 2 < n) {
        n = (outSize - 1) / 2;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    C* p = out;
    for (std::size_t i = 0; i < n; ++i) {
        *p++ = static_cast<C>(kHexDigits[bytes[i] >> 4]);
        *p++ = static_cast<C>(kHexDigits[bytes[i] & 0xF]);
    }
    *p = C{};
    return out;
}

// Value of a hexadecimal digit, or -1. Compares instead of indexing so that any wide character is safe.
template <typename C> int HexValue(C c)
{
    if (c >= C('0') && c <= C('9')) {
        return static_cast<int>(c - C('0'));
    }
    if (c >= C('A') && c <= C('F')) {
        return static_cast<int>(c - C('A')) + 10;
    }
    if (c >= C('a') && c <= C('f')) {
        return static_cast<int>(c - C('a')) + 10;
    }
    return -1;
}

// Parses decimal digits up to the NUL into value. On failure value holds the digits before the
// offending character. The value stays local until the end: stores through a caller's reference
// inside the loop would force the text to be re-read after every digit.
template <typename C> bool ParseDecimal(const C* text, unsigned& value)
{
    unsigned v = 0;
    // Nine digits always fit; only longer texts need the overflow check.
    for (int i = 0; i < 9; ++i, ++text) {
        // Anything outside '0'..'9', wide characters and the NUL included, wraps to a large value.
        const unsigned digit = static_cast<unsigned>(*text) - static_cast<unsigned>('0');
        if (digit > 9) {
            value = v;
            // The text is valid only if the character that stopped the loop is the NUL. An empty
            // text therefore succeeds with 0.
            return *text == C{};
        }
        v = v * 10 + digit;
    }
    for (; *text != C{}; ++text) {
        const unsigned digit = static_cast<unsigned>(*text) - static_cast<unsigned>('0');
        // 429496729 * 10 + 5 is the 32-bit maximum, 4294967295. "4294967296" fails at its last
        // digit and leaves 429496729 in value.
        if (digit > 9 || v > 429496729u || (v == 429496729u && digit > 5)) {
            value = v;
            return false;
        }
        v = v * 10 + digit;
    }
    value = v;
    return true;
}

// Accepts bare digits without a prefix. With non-null text, result is written even on failure and
// then holds the digits before the offending one: "12G" returns false with 0x12. For a signed R
// the bit pattern is kept, so "FFFFFFFF" becomes -1.
template <typename C, typename R> bool ParseHex(R& result, const C* text)
{
    if (text == nullptr) {
        return false;
    }
    unsigned value = 0;
    bool ok = true;
    for (; *text != C{}; ++text) {
        const int digit = HexValue(*text);
        // A set top nibble would be shifted out by another digit. Leading zeros do not count
        // against the limit of eight digits.
        if (digit < 0 || (value >> 28) != 0) {
            ok = false;
            break;
        }
        value = (value << 4) | static_cast<unsigned>(digit);
    }
    result = static_cast<R>(value);
    return ok;
}

// Null leaves result untouched; any other failure stores the digits read so far.
template <typename C> bool ParseUnsigned(unsigned& result, const C* text)
{
    return text != nullptr && ParseDecimal(text, result);
}

// Takes one optional sign, then decimal digits. It parses into a local, so result changes only on
// success, unlike in ParseUnsigned and ParseHex.
template <typename C> bool ParseSigned(int& result, const C* text)
{
    if (text == nullptr) {
        return false;
    }
    bool negative = false;
    if (*text == C('+') || *text == C('-')) {
        negative = *text == C('-');
        ++text;
    }
    unsigned value = 0;
    if (!ParseDecimal(text, value)) {
        return false;
    }
    if (negative) {
        // The negative side reaches one further: "-2147483648" is accepted, "2147483648" is not.
        if (value > 2147483648u) {
            return false;
        }
        // The negation is done unsigned because 2147483648 has no positive int to negate; it wraps
        // to itself and converts to the smallest int.
        result = static_cast<int>(0u - value);
    } else {
        if (value > 2147483647u) {
            return false;
        }
        result = static_cast<int>(value);
    }
    return true;
}

template <typename C> bool HasHexPrefix(const C* text)
{
    // text[1] is read only after text[0] proved to be '0', so an empty text is not read past its
    // NUL.
    return text != nullptr && text[0] == C('0') && (text[1] == C('x') || text[1] == C('X'));
}

template <typename C> bool ParseAnyUnsigned(unsigned& result, const C* text)
{
    // "0x1F" gives 31, while "010" is decimal 10: a leading zero does not mean octal. Null has no
    // prefix and is refused by ParseUnsigned.
    return HasHexPrefix(text) ? ParseHex(result, text + 2) : ParseUnsigned(result, text);
}

template <typename C> bool ParseAnySigned(int& result, const C* text)
{
    // The prefix must come first: "-0x10" goes to ParseSigned and fails at the x. "0xFFFFFFFF"
    // gives -1.
    return HasHexPrefix(text) ? ParseHex(result, text + 2) : ParseSigned(result, text);
}

// Value of the pair at text[0], text[1]; sets atEnd when the text ends within the pair.
template <typename C> unsigned ParseHexPair(const C* text, bool& atEnd)
{
    // Checked first because text[1] may not be read when text[0] is the NUL.
    atEnd = text[0] == C{};
    if (atEnd) {
        return 0;
    }
    const int high = HexValue(text[0]);
    // Set before the digit is judged, so the caller's loop also stops when the last character is
    // not a hexadecimal digit.
    atEnd = text[1] == C{};
    if (high < 0) {
        return 0;
    }
    const int low = atEnd ? -1 : HexValue(text[1]);
    // A good first digit counts alone when the second is missing or bad: "7G" gives 7, not 0x70.
    if (low < 0) {
        return static_cast<unsigned>(high);
    }
    return static_cast<unsigned>(high * 16 + low);
}

// Reads only the first pair and ignores what follows. Bad input gives 0, which cannot be told from
// a real zero.
template <typename C> std::uint8_t ParseHexByte(const C* text)
{
    if (text == nullptr) {
        return 0;
    }
    bool atEnd = false;
    return static_cast<std::uint8_t>(ParseHexPair(text, atEnd));
}

// The first pair becomes the lowest byte: "01020304" gives 0x04030201, and the shorter "0102"
// gives 0x0201. A bad pair does not stop the reading.
template <typename C> std::uint32_t ParseHexByte4(const C* text)
{
    if (text == nullptr) {
        return 0;
    }
    std::uint32_t value = 0;
    bool atEnd = false;
    // The atEnd test keeps later pairs from being read beyond the NUL.
    for (int pair = 0; pair < 4 && !atEnd; ++pair) {
        value |= ParseHexPair(text + 2 * pair, atEnd) << (8 * pair);
    }
    return value;
}

}  // namespace

// Returns the start of the text, whereas the 64-bit overloads return its end; changing the
// argument's width changes what the result means. Needs up to 11 characters with the NUL.
char* uint2ch(std::uint32_t value, char* out)
{
    *WriteDigits(value, out) = '\0';
    return out;
}

wchar_t* uint2ch(std::uint32_t value, wchar_t* out)
{
    *WriteDigits(value, out) = L'\0';
    return out;
}

// Drops the end that WriteSigned returns and gives back the start. "-2147483648" needs 12
// characters with the NUL.
char* int2ch(std::int32_t value, char* out)
{
    WriteSigned(value, out);
    return out;
}

wchar_t* int2ch(std::int32_t value, wchar_t* out)
{
    WriteSigned(value, out);
    return out;
}

// Returns the position of the NUL, so callers can append there or subtract to get the length.
// Needs up to 21 characters.
char* uint2ch(std::uint64_t value, char* out)
{
    char* end = WriteDigits(value, out);
    *end = '\0';
    return end;
}

wchar_t* uint2ch(std::uint64_t value, wchar_t* out)
{
    wchar_t* end = WriteDigits(value, out);
    *end = L'\0';
    return end;
}

// Returns the end, like the unsigned 64-bit overload; 21 characters suffice for the smallest value
// too.
char* int2ch(std::int64_t value, char* out)
{
    return WriteSigned(value, out);
}
wchar_t* int2ch(std::int64_t value, wchar_t* out)
{
    return WriteSigned(value, out);
}

// Adds no NUL, so digits can be placed inside a longer text; the caller continues or terminates at
// the returned position.
char* recurse_digit(std::uint32_t value, char* out)
{
    return WriteDigits(value, out);
}
wchar_t* recurse_digit(std::uint32_t value, wchar_t* out)
{
    return WriteDigits(value, out);
}
char* recurse_digit(std::uint64_t value, char* out)
{
    return WriteDigits(value, out);
}
wchar_t* recurse_digit(std::uint64_t value, wchar_t* out)
{
    return WriteDigits(value, out);
}

// The parameter's type sets the width: this family writes 2, 4 or 8 digits and a NUL, and returns
// the start.
char* byte2hex(std::uint8_t value, char* out)
{
    return WriteHex(value, out);
}
wchar_t* byte2hex(std::uint8_t value, wchar_t* out)
{
    return WriteHex(value, out);
}
char* short2hex(std::uint16_t value, char* out)
{
    return WriteHex(value, out);
}
wchar_t* short2hex(std::uint16_t value, wchar_t* out)
{
    return WriteHex(value, out);
}
char* int2hex(std::uint32_t value, char* out)
{
    return WriteHex(value, out);
}
wchar_t* int2hex(std::uint32_t value, wchar_t* out)
{
    return WriteHex(value, out);
}

char* bytes2hex(const void* data, std::size_t length, char* out, std::size_t outSize)
{
    return WriteBytesHex(data, length, out, outSize);
}

wchar_t* bytes2hex(const void* data, std::size_t length, wchar_t* out, std::size_t outSize)
{
    return WriteBytesHex(data, length, out, outSize);
}

// Decimal only: a sign or a 0x prefix makes it fail.
bool ch2uint(unsigned& result, const char* text)
{
    return ParseUnsigned(result, text);
}
bool ch2uint(unsigned& result, const wchar_t* text)
{
    return ParseUnsigned(result, text);
}
bool ch2int(int& result, const char* text)
{
    return ParseSigned(result, text);
}
bool ch2int(int& result, const wchar_t* text)
{
    return ParseSigned(result, text);
}
bool hex2uint(unsigned& result, const char* text)
{
    return ParseHex(result, text);
}
bool hex2uint(unsigned& result, const wchar_t* text)
{
    return ParseHex(result, text);
}
// Takes no minus sign; negative numbers come from the bit pattern.
bool hex2int(int& result, const char* text)
{
    return ParseHex(result, text);
}
bool hex2int(int& result, const wchar_t* text)
{
    return ParseHex(result, text);
}
bool str2uint(unsigned& result, const char* text)
{
    return ParseAnyUnsigned(result, text);
}
bool str2uint(unsigned& result, const wchar_t* text)
{
    return ParseAnyUnsigned(result, text);
}
bool str2int(int& result, const char* text)
{
    return ParseAnySigned(result, text);
}
bool str2int(int& result, const wchar_t* text)
{
    return ParseAnySigned(result, text);
}

std::uint8_t hex2byte(const char* text)
{
    return ParseHexByte(text);
}
std::uint8_t hex2byte(const wchar_t* text)
{
    return ParseHexByte(text);
}
// Null gives 0, the same as a text without hexadecimal digits.
std::uint32_t hex2byte4(const char* text)
{
    return ParseHexByte4(text);
}
std::uint32_t hex2byte4(const wchar_t* text)
{
    return ParseHexByte4(text);
}

}  // namespace cmn
