/*
 * Checks printf-style formatting that accepts string objects and enum values directly as
 * arguments. Both forms hold up to 2046 characters, but beyond that the wide form gives an empty
 * string while the narrow one keeps the first 2046 bytes.
 */
#include "common/text/string_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {
enum class Color : int32_t
{
    Red = 7,
};
}

TEST(StringFormat, FormatsMixedArguments)
{
    const std::wstring name = L"drv";
    // In a wide format %ls takes wide text and %s narrow text, so both kinds appear here.
    EXPECT_EQ(wstring_format(L"%ls=%u/%lld %s", name, 5u, static_cast<long long>(-3), "n"), L"drv=5/-3 n");
    EXPECT_EQ(wstring_format(L"%d", Color::Red), L"7");
    // 2.25 is exact in binary and lies halfway, so rounding to even gives 2.2, not 2.3.
    EXPECT_EQ(string_format("%s %llu %.1f", std::string("x"), 18446744073709551615ull, 2.25),
              "x 18446744073709551615 2.2");
}

TEST(StringFormat, WideResultBeyond2046CharactersIsEmpty)
{
    const std::wstring exact(2046, L'a');
    EXPECT_EQ(wstring_format(L"%ls", exact), exact);
    const std::wstring tooLong(2047, L'a');
    EXPECT_EQ(wstring_format(L"%ls", tooLong), L"");
}

TEST(StringFormat, NarrowResultBeyond2046BytesIsCut)
{
    const std::string exact(2046, 'b');
    EXPECT_EQ(string_format("%s", exact), exact);
    const std::string three(3000, 'b');
    EXPECT_EQ(string_format("%s", three), std::string(2046, 'b'));
}

TEST(StringFormat, EmptyOutputIsEmpty)
{
    EXPECT_EQ(wstring_format(L""), L"");
    EXPECT_EQ(string_format(""), "");
    EXPECT_EQ(wstring_format(L"%ls", std::wstring()), L"");
    // A narrow text the C locale cannot convert fails the whole wide result.
    EXPECT_EQ(wstring_format(L"%s", "caf\xC3\xA9"), L"");
}
