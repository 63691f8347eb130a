/*
 * Converts text between wide strings and UTF-8, Windows-1251 and CP866, and maps case through a
 * UTF-8 locale. One wide character holds a whole code point here, so text that came in as
 * surrogate pairs returns shorter. Faults are treated in different ways: a lone surrogate is
 * replaced, a value beyond Unicode empties the result, a sequence cut off by the end is dropped,
 * and other invalid bytes turn the whole text into a byte-by-byte fallback.
 */
#include "common/text/text_convert.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

TEST(TextConvert, EncodesEveryLengthOfUtf8)
{
    // The cases climb through the encoded lengths: U+0041 takes one byte, U+00E9 two, U+20AC three
    // and U+1F600 four. U+10FFFF is the last code point there is.
    const struct
    {
        std::wstring wide;
        std::string utf8;
    } cases[] = {
        {L"", ""},
        {L"A", "A"},
        {L"\u00e9", "\xC3\xA9"},
        {L"\u20ac", "\xE2\x82\xAC"},
        {std::wstring(1, static_cast<wchar_t>(0x1F600)), "\xF0\x9F\x98\x80"},
        {std::wstring(1, static_cast<wchar_t>(0x10FFFF)), "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::UTF16_UTF8(c.wide), c.utf8);
        EXPECT_EQ(text::UTF8_UTF16(c.utf8), c.wide);
    }
}

TEST(TextConvert, JoinsSurrogatePairsIntoOneCharacter)
{
    // The pair stands for 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    const std::wstring pair = {L'x', static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00), L'y'};
    const std::string utf8 = text::UTF16_UTF8(pair);
    EXPECT_EQ(utf8, "x\xF0\x9F\x98\x80y");
    const std::wstring back = text::UTF8_UTF16(utf8);
    // Four wide characters went in and three come back, because decoding does not split the
    // character into a pair again.
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[1], static_cast<wchar_t>(0x1F600));

    // A lone surrogate cannot be encoded; it becomes the replacement character, still valid UTF-8.
    const std::wstring lone = {static_cast<wchar_t>(0xDC00), L'a', static_cast<wchar_t>(0xD800)};
    EXPECT_EQ(text::UTF16_UTF8(lone), "\xEF\xBF\xBD"
                                      "a\xEF\xBF\xBD");
}

TEST(TextConvert, CharacterBeyondUnicodeEmptiesTheResult)
{
    // 0x110000 is one past the last code point. Unlike a lone surrogate it also costs the valid
    // 'a' before it.
    const std::wstring bad = {L'a', static_cast<wchar_t>(0x110000)};
    EXPECT_EQ(text::UTF16_UTF8(bad), "");
}

TEST(TextConvert, DecodingDropsCutSequenceAndFallsBackOnInvalid)
{
    // Two outcomes are told apart. A sequence that merely stops at the end is left out and the
    // text before it kept. Any other fault discards the decoding and maps byte by byte, ASCII as
    // itself and each high byte to '?', so C3 A9 FF gives three marks although its first two bytes
    // are a valid character.
    const struct
    {
        std::string utf8;
        std::wstring wide;
    } cases[] = {
        {"A\xC3", L"A"},          // cut off by the end
        {"A\xF0\x9F\x98", L"A"},  // cut off by the end
        {"A\xFF"
         "B",
         L"A?B"},                  // invalid lead byte
        {"\xC3\xA9\xFF", L"???"},  // nothing of the decoding survives
        {"\xEF\xBB\xBF"
         "A",
         L"\uFEFF"
         L"A"},                         // the byte-order mark is kept
        {"\xC0\x80", L"??"},            // overlong two-byte form
        {"\xE0\x80\x80", L"???"},       // overlong three-byte form
        {"\xF0\x80\x80\x80", L"????"},  // overlong four-byte form
        {"\xED\xA0\x80", L"???"},       // encoded surrogate
        {"\xF4\x90\x80\x80", L"????"},  // above U+10FFFF
        {"\x80", L"?"},                 // continuation without lead
        {"\xC3"
         "A",
         L"?A"},  // missing continuation
    };
    for (const auto& c : cases)
        EXPECT_EQ(text::UTF8_UTF16(c.utf8), c.wide) << c.utf8;
}

// ASCII runs are converted a block at a time; a character of every length at every position of two
// blocks must still come out exactly, and so must texts made only of long characters.
TEST(TextConvert, ConvertsCharactersAtEveryPositionOfAsciiBlocks)
{
    const struct
    {
        wchar_t wide;
        const char* utf8;
    } chars[] = {
        {L'\u00e9', "\xC3\xA9"},
        {L'\u20ac', "\xE2\x82\xAC"},
        {static_cast<wchar_t>(0x1F600), "\xF0\x9F\x98\x80"},
    };
    const size_t length = 40;
    for (const auto& c : chars) {
        for (size_t at = 0; at < length; ++at) {
            std::wstring wide(length, L'a');
            wide[at] = c.wide;
            std::string utf8(at, 'a');
            // The encoded character takes the place of one 'a', so the UTF-8 text has 39 letters
            // plus two to four bytes, while the wide text stays at 40 characters.
            utf8 += c.utf8;
            utf8.append(length - at - 1, 'a');
            EXPECT_EQ(text::UTF16_UTF8(wide), utf8) << at;
            EXPECT_EQ(text::UTF8_UTF16(utf8), wide) << at;
        }
        const std::wstring onlyLong(length, c.wide);
        std::string utf8;
        for (size_t i = 0; i < length; ++i)
            utf8 += c.utf8;
        EXPECT_EQ(text::UTF16_UTF8(onlyLong), utf8);
        EXPECT_EQ(text::UTF8_UTF16(utf8), onlyLong);
    }
}

TEST(TextConvert, FaultsAfterAsciiRunsStillRuleTheWholeText)
{
    const size_t length = 40;
    for (size_t at = 0; at < length; ++at) {
        std::string invalid(length, 'a');
        invalid[at] = '\xFF';
        std::wstring fallback(length, L'a');
        fallback[at] = L'?';
        EXPECT_EQ(text::UTF8_UTF16("\xC3\xA9" + invalid), L"??" + fallback) << at;

        std::wstring beyond(length, L'a');
        beyond[at] = static_cast<wchar_t>(0x110000);
        EXPECT_EQ(text::UTF16_UTF8(beyond), "") << at;
        // Where wchar_t is signed, -1 lies below 0x10FFFF, so a check of the upper bound alone
        // would let it pass.
        beyond[at] = static_cast<wchar_t>(-1);
        EXPECT_EQ(text::UTF16_UTF8(beyond), "") << at;

        std::wstring lone(length, L'a');
        lone[at] = static_cast<wchar_t>(0xDC00);
        std::string replaced(at, 'a');
        // The replacement character takes three bytes, which makes the result 42 bytes for 40 wide
        // characters.
        replaced += "\xEF\xBF\xBD";
        replaced.append(length - at - 1, 'a');
        EXPECT_EQ(text::UTF16_UTF8(lone), replaced) << at;
    }
    // A sequence cut off by the end after a long run is dropped, the run kept.
    std::string cut(length, 'b');
    cut += "\xF0\x9F\x98";
    EXPECT_EQ(text::UTF8_UTF16(cut), std::wstring(length, L'b'));
    // NUL bytes are ordinary characters inside a block.
    const std::string withNul("0123456789\0abcdefghij", 21);
    EXPECT_EQ(text::UTF8_UTF16(withNul), std::wstring(L"0123456789\0abcdefghij", 21));
    EXPECT_EQ(text::UTF16_UTF8(std::wstring(L"0123456789\0abcdefghij", 21)), withNul);
}

TEST(TextConvert, AsciiWideningReplacesHighBytes)
{
    EXPECT_EQ(text::ASCII_UTF16("a\x80z"), L"a?z");
    std::wstring out = L">";
    // This overload appends, so the text already in out stays in front.
    text::ASCII_UTF16("b\xFF", out);
    EXPECT_EQ(out, L">b?");
    std::wostringstream stream;
    text::ASCII_UTF16("c\xC3", stream);
    EXPECT_EQ(stream.str(), L"c?");
}

TEST(TextConvert, CodePagesMapTheirTables)
{
    // The newline comes out as '?' in both directions, as does byte 98 when decoding.
    EXPECT_EQ(text::UTF16_W1251(L"\u0401\u2116\u00a7\u0410\u044f\u0451 z\n"), "\xA8\xB9\xA7\xC0\xFF\xB8 z?");
    EXPECT_EQ(text::W1251_UTF16("\xA8\xB9\xA7\xC0\xFF\xB8 z\n\x98"),
              L"\u0401\u2116\u00a7\u0410\u044f\u0451 z??");
    // CP866 keeps the small Russian letters in two separate ranges, hence the neighbours U+043F
    // and U+0440 at AF and E0. U+0451 and byte F1 both give '?'.
    EXPECT_EQ(text::UTF16_CP866(L"\u0410\u043f\u0440\u044f\u0451 z\n"), "\x80\xAF\xE0\xEF? z?");
    EXPECT_EQ(text::CP866_UTF16("\x80\xAF\xE0\xEF\xF1 z\n"), L"\u0410\u043f\u0440\u044f? z?");
}

TEST(TextConvert, CaseMappingUsesTheUtf8Locale)
{
    std::string report;
    const bool ok = text::CheckUtf8Locale(&report);
    // The report is checked before the skip, so its failure wording is tested on machines without
    // the locale. There only the start is compared, as what follows may vary.
    if (ok)
        EXPECT_EQ(report, "Init UTF-8 locale OK : Selected Locale: C.UTF-8");
    else
        EXPECT_EQ(
            report.rfind("Init UTF-8 locale FAIL : 'C.UTF-8' locale not found. Select current locale.", 0),
            0u);
    if (!ok)
        GTEST_SKIP() << "no C.UTF-8 locale on this machine";
    EXPECT_EQ(text::ToUpper(L"abc \u00e9\u0436"), L"ABC \u00c9\u0416");
    EXPECT_EQ(text::ToLower(L"ABC \u00c9\u0416"), L"abc \u00e9\u0436");
    EXPECT_EQ(text::ToUpperUtf8("caf\xC3\xA9"), "CAF\xC3\x89");
    EXPECT_EQ(text::ToLowerUtf8("CAF\xC3\x89"), "caf\xC3\xA9");
}
