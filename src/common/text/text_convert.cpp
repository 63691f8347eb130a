/*
 * Converts between wide text and UTF-8, ASCII or two single-byte Cyrillic code pages, and changes
 * letter case through a shared locale. Both UTF-8 directions try a block of sixteen ASCII
 * characters first and drop to one character at a time when the block holds anything else. The
 * code-page functions share two loops that take the mapping as a parameter. Case mapping works on
 * wide text, so the UTF-8 forms decode, map and encode again, and the locale is set up on first
 * use.
 */
#include "common/text/text_convert.h"

#include <algorithm>
#include <clocale>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace text {

namespace {

// Writes c (below U+110000) as one to four bytes at d; returns how many.
size_t EncodeUtf8(char* d, char32_t c)
{
    if (c < 0x80) {
        d[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        d[0] = static_cast<char>(0xC0 | (c >> 6));
        d[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        // U+20AC, for instance, gives E2 82 AC: the top four bits go into the lead byte and six
        // into each byte after it.
        d[0] = static_cast<char>(0xE0 | (c >> 12));
        d[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        d[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    d[0] = static_cast<char>(0xF0 | (c >> 18));
    d[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    d[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    d[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

bool IsHighSurrogate(char32_t c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(char32_t c)
{
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Input that merely ends inside a sequence still counts as Ok; Invalid makes UTF8_UTF16 start over
// with ASCII_UTF16.
enum class Decode
{
    Ok,
    Invalid,
};

// Width of the blocks the ASCII fast paths convert at once.
constexpr size_t asciiBlock = 16;
// The decoder stores a whole code point in one wchar_t, and the vector code treats four of them as
// one 128-bit register; a 16-bit wchar_t would break both.
static_assert(sizeof(wchar_t) == 4, "wide text is one 32-bit unit per character");

// Both write a whole block at d, and tell whether it was all ASCII; callers keep room for it.
bool WidenAsciiBlock(const unsigned char* s, wchar_t* d) noexcept
{
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    // The mask gathers the top bit of each byte, so nonzero means a byte of 0x80 or more. Nothing
    // has been stored yet here, whereas the portable branch has already written d, so callers must
    // ignore d after false.
    if (_mm_movemask_epi8(v) != 0)
        return false;
    // Interleaving with zeros twice widens 8 bits to 16 and then to 32: byte 41 becomes 41 00,
    // then 41 00 00 00, which is L'A' in little-endian order.
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_unpacklo_epi8(v, zero);
    const __m128i hi = _mm_unpackhi_epi8(v, zero);
    auto* out = reinterpret_cast<__m128i*>(d);
    _mm_storeu_si128(out, _mm_unpacklo_epi16(lo, zero));
    _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(lo, zero));
    _mm_storeu_si128(out + 2, _mm_unpacklo_epi16(hi, zero));
    _mm_storeu_si128(out + 3, _mm_unpackhi_epi16(hi, zero));
    return true;
#else
    unsigned char bits = 0;
    for (size_t k = 0; k < asciiBlock; ++k) {
        bits |= s[k];
        d[k] = static_cast<wchar_t>(s[k]);
    }
    return bits < 0x80;
#endif
}

bool NarrowAsciiBlock(const wchar_t* s, char* d) noexcept
{
#if defined(__SSE2__)
    const auto* in = reinterpret_cast<const __m128i*>(s);
    const __m128i a = _mm_loadu_si128(in);
    const __m128i b = _mm_loadu_si128(in + 1);
    const __m128i c = _mm_loadu_si128(in + 2);
    const __m128i e = _mm_loadu_si128(in + 3);
    // A lane ends up zero when its four characters have no bit above 0x7F; the comparison turns
    // such lanes into all ones, hence the test against 0xFFFF.
    const __m128i high =
        _mm_and_si128(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, e)), _mm_set1_epi32(~0x7F));
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(high, _mm_setzero_si128())) != 0xFFFF)
        return false;
    // These packs saturate instead of truncating, which is harmless after the check above, as
    // values up to 0x7F pass through unchanged and in order.
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, e));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), packed);
    return true;
#else
    uint32_t bits = 0;
    for (size_t k = 0; k < asciiBlock; ++k) {
        bits |= static_cast<uint32_t>(s[k]);
        d[k] = static_cast<char>(s[k]);
    }
    return bits < 0x80;
#endif
}

// Decodes strictly (RFC 3629): no overlong forms, no encoded surrogates, nothing above U+10FFFF.
// Every sequence yields one character, so the output never outgrows the input; runs of ASCII are
// widened a block at a time.
Decode DecodeUtf8(std::string_view in, std::wstring& out)
{
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const size_t n = in.size();
    out.resize(n);
    wchar_t* const first = out.data();
    wchar_t* d = first;
    size_t i = 0;
    while (i < n) {
        // The output never outgrows the input, so a block always fits at d.
        if (n - i >= asciiBlock && WidenAsciiBlock(p + i, d)) {
            d += asciiBlock;
            i += asciiBlock;
            continue;
        }
        // A mixed block advances by one character, then the block test runs again at the new
        // position, so the fast path resumes once sixteen ASCII bytes follow.
        const unsigned char b = p[i];
        if (b < 0x80) {
            *d++ = static_cast<wchar_t>(b);
            ++i;
            continue;
        }
        size_t len = 0;
        char32_t c = 0;
        // Allowed range of the second byte; the later ones are always 0x80..0xBF.
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        // C0 and C1 could encode nothing but values below 0x80, so two-byte leads start at C2.
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
            c = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            c = b & 0x0F;
            // E0 9F BF would be an overlong U+07FF, and ED A0 80 would be the surrogate U+D800;
            // narrowing the second byte excludes both.
            if (b == 0xE0)
                lo = 0xA0;
            else if (b == 0xED)
                hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            c = b & 0x07;
            // F0 8F BF BF would be an overlong U+FFFF, and F4 90 80 80 would be U+110000, just
            // past the limit.
            if (b == 0xF0)
                lo = 0x90;
            else if (b == 0xF4)
                hi = 0x8F;
        } else {
            // On this return out still has the input's length and is partly filled, so the caller
            // has to replace it.
            return Decode::Invalid;
        }
        for (size_t k = 1; k < len; ++k) {
            // Bytes that are present get checked before the end is noticed: a final E2 82 is
            // dropped, but a final E2 28 is Invalid.
            if (i + k >= n) {
                // cut off by the end of the input: dropped
                out.resize(static_cast<size_t>(d - first));
                return Decode::Ok;
            }
            const unsigned char cb = p[i + k];
            const unsigned char min = k == 1 ? lo : 0x80;
            const unsigned char max = k == 1 ? hi : 0xBF;
            if (cb < min || cb > max)
                return Decode::Invalid;
            // For D0 96 the lead leaves 0x10, and (0x10 << 6) | 0x16 gives U+0416.
            c = (c << 6) | (cb & 0x3F);
        }
        *d++ = static_cast<wchar_t>(c);
        i += len;
    }
    out.resize(static_cast<size_t>(d - first));
    return Decode::Ok;
}

template <typename Map> std::string EncodeTable(std::wstring_view in, Map map)
{
    std::string out;
    out.reserve(in.size());
    for (const wchar_t wc : in)
        out.push_back(static_cast<char>(map(static_cast<char32_t>(wc))));
    return out;
}

template <typename Map> std::wstring DecodeTable(std::string_view in, Map map)
{
    std::wstring out;
    out.reserve(in.size());
    for (const char ch : in)
        out.push_back(static_cast<wchar_t>(map(static_cast<unsigned char>(ch))));
    return out;
}

unsigned char ToW1251(char32_t c)
{
    if (c >= 0x20 && c <= 0x7F)
        return static_cast<unsigned char>(c);
    // The letters U+0410 to U+044F are contiguous in both sets, landing on 0xC0 to 0xFF.
    // Characters outside the cases handled here, control characters included, become '?'.
    if (c >= 0x410 && c <= 0x44F)
        return static_cast<unsigned char>(c - 0x350);
    switch (c) {
    case 0xA7:
        return 0xA7;
    case 0x401:
        return 0xA8;
    case 0x451:
        return 0xB8;
    case 0x2116:
        return 0xB9;
    default:
        return '?';
    }
}

// Reverses ToW1251 for the bytes it can produce; a '?' that replaced a character stays '?'.
char32_t FromW1251(unsigned char b)
{
    if (b >= 0x20 && b <= 0x7F)
        return b;
    if (b >= 0xC0)
        return b + 0x350;
    switch (b) {
    case 0xA7:
        return 0xA7;
    case 0xA8:
        return 0x401;
    case 0xB8:
        return 0x451;
    case 0xB9:
        return 0x2116;
    default:
        return '?';
    }
}

unsigned char ToCP866(char32_t c)
{
    if (c >= 0x20 && c <= 0x7F)
        return static_cast<unsigned char>(c);
    // This code page splits the alphabet: U+0410 to U+043F go to 0x80 to 0xAF, and U+0440 to
    // U+044F continue at 0xE0 to 0xEF.
    if (c >= 0x410 && c <= 0x43F)
        return static_cast<unsigned char>(c - 0x390);
    if (c >= 0x440 && c <= 0x44F)
        return static_cast<unsigned char>(c - 0x360);
    return '?';
}

char32_t FromCP866(unsigned char b)
{
    if (b >= 0x20 && b <= 0x7F)
        return b;
    if (b >= 0x80 && b <= 0xAF)
        return b + 0x390;
    if (b >= 0xE0 && b <= 0xEF)
        return b + 0x360;
    return '?';
}

}  // namespace

// The output starts at one byte per character and grows only when a multi-byte character would not
// fit beside the bytes that the rest of the input needs at the least.
std::string UTF16_UTF8(std::wstring_view in)
{
    const size_t n = in.size();
    std::string out(n, '\0');
    size_t pos = 0;
    size_t i = 0;
    while (i < n) {
        // Throughout the loop out has room for at least pos + (n - i) bytes, so neither this block
        // write nor the single-byte one below needs a check.
        if (n - i >= asciiBlock && NarrowAsciiBlock(in.data() + i, out.data() + pos)) {
            pos += asciiBlock;
            i += asciiBlock;
            continue;
        }
        const auto c = static_cast<char32_t>(in[i]);
        if (c < 0x80) {
            out[pos++] = static_cast<char>(c);
            ++i;
            continue;
        }
        // A negative wchar_t turns into a huge unsigned value and is rejected here too.
        if (c > 0x10FFFF)
            return {};
        // Reserves the four-byte maximum plus one byte per remaining character. Three U+20AC start
        // with 3 bytes, grow to 6, 9 and 13, and are trimmed to 9 at the end.
        const size_t need = pos + 4 + (n - i - 1);
        if (need > out.size())
            out.resize(std::max(need, out.size() + out.size() / 2));
        char32_t code = c;
        if (IsHighSurrogate(c) && i + 1 < n && IsLowSurrogate(static_cast<char32_t>(in[i + 1]))) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600; the extra increment skips
            // the low half.
            code = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(in[i + 1]) - 0xDC00);
            ++i;
        } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
            code = 0xFFFD;
        }
        pos += EncodeUtf8(out.data() + pos, code);
        ++i;
    }
    out.resize(pos);
    return out;
}

std::wstring UTF8_UTF16(std::string_view in)
{
    std::wstring out;
    if (DecodeUtf8(in, out) == Decode::Invalid)
        return ASCII_UTF16(in);
    return out;
}

std::wstring ASCII_UTF16(std::string_view in)
{
    std::wstring out;
    ASCII_UTF16(in, out);
    return out;
}

void ASCII_UTF16(std::string_view in, std::wstring& out)
{
    // Appends to what out already holds.
    out.reserve(out.size() + in.size());
    for (const char ch : in) {
        // Where plain char is signed, a byte such as 0xD0 would be negative and pass the test
        // below without this cast.
        const auto b = static_cast<unsigned char>(ch);
        out.push_back(b < 0x80 ? static_cast<wchar_t>(b) : L'?');
    }
}

void ASCII_UTF16(std::string_view in, std::wostringstream& out)
{
    for (const char ch : in) {
        const auto b = static_cast<unsigned char>(ch);
        out.put(b < 0x80 ? static_cast<wchar_t>(b) : L'?');
    }
}

std::string UTF16_W1251(std::wstring_view in)
{
    return EncodeTable(in, ToW1251);
}
std::wstring W1251_UTF16(std::string_view in)
{
    return DecodeTable(in, FromW1251);
}
std::string UTF16_CP866(std::wstring_view in)
{
    return EncodeTable(in, ToCP866);
}
std::wstring CP866_UTF16(std::string_view in)
{
    return DecodeTable(in, FromCP866);
}

UtfLocale::UtfLocale() : locale(std::locale())
{
    try {
        locale = std::locale("C.UTF-8");
        ok = true;
        report = "Init UTF-8 locale OK :";
    } catch (const std::exception&) {
        std::string text = " 'C.UTF-8' locale not found.";
        // This switches the C library's locale for the whole process, not just this object. It
        // returns null when the environment names a locale that is unavailable.
        const char* name = std::setlocale(LC_ALL, "");
        try {
            locale = std::locale(name ? name : "C");
        } catch (const std::exception&) {
            locale = std::locale::classic();
        }
        report = "Init UTF-8 locale FAIL :" + text + " Select current locale.";
    }
    report += " Selected Locale: " + locale.name();
}

const UtfLocale& GetUtfLocale()
{
    // Built once, by the first caller, even when several threads arrive together; later changes of
    // the global locale have no effect on it.
    static const UtfLocale instance;
    return instance;
}

const std::locale& GetStdUtf8Locale()
{
    return GetUtfLocale().locale;
}

bool CheckUtf8Locale(std::string* report)
{
    const UtfLocale& l = GetUtfLocale();
    if (report)
        *report = l.report;
    return l.ok;
}

namespace {

template <typename Fn> void Transform(std::wstring& s, Fn fn)
{
    const std::locale& loc = GetStdUtf8Locale();
    // use_facet would throw without the facet; the text is left as it is instead.
    if (!std::has_facet<std::ctype<wchar_t>>(loc))
        return;
    const auto& facet = std::use_facet<std::ctype<wchar_t>>(loc);
    // Each character maps to exactly one, so the length never changes and mappings that need two
    // characters cannot be expressed.
    for (wchar_t& c : s)
        c = fn(facet, c);
}

}  // namespace

void TransformToLower(std::wstring& s)
{
    Transform(s, [](const std::ctype<wchar_t>& f, wchar_t c) { return f.tolower(c); });
}

void TransformToUpper(std::wstring& s)
{
    Transform(s, [](const std::ctype<wchar_t>& f, wchar_t c) { return f.toupper(c); });
}

std::wstring ToLower(std::wstring_view s)
{
    std::wstring out(s);
    TransformToLower(out);
    return out;
}

std::wstring ToUpper(std::wstring_view s)
{
    std::wstring out(s);
    TransformToUpper(out);
    return out;
}

std::string ToLowerUtf8(std::string_view s)
{
    // Invalid UTF-8 comes back with '?' for each non-ASCII byte, because the decoding step falls
    // back to ASCII.
    return UTF16_UTF8(ToLower(UTF8_UTF16(s)));
}
std::string ToUpperUtf8(std::string_view s)
{
    return UTF16_UTF8(ToUpper(UTF8_UTF16(s)));
}

}  // namespace text
