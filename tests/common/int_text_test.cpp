/*
 * Checks the conversions between integers and text in cmn, in their char and wchar_t forms:
 * decimal and hex writers, strict parsers that return a bool, and lenient hex byte readers that
 * return only a value. Parser tables go through ExpectParses, which sends each row to both
 * overloads so the two must agree. Result variables start from a sentinel, which tells parsers
 * that store partial digits from parsers that leave the target alone on failure. Writer tests also
 * check the returned pointer, because the 32-bit and 64-bit forms return different positions.
 */
#include "common/text/int_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

namespace {

// Copies one char to one wchar_t without decoding, so it is right for ASCII only. The case tables
// here hold nothing else.
std::wstring Widen(const std::string& s)
{
    return std::wstring(s.begin(), s.end());
}

// Sentinel that shows whether a failing parse touched the result.
constexpr int kUntouched = 777;

// One row for ExpectParses. The result is compared after failures too, so a failing row states
// either the digits stored before the error or kUntouched.
template <typename T> struct ParseCase
{
    const char* text;
    bool ok;
    T result;
};

// Runs each case through the narrow and the wide form of one parser.
template <typename T, std::size_t N>
void ExpectParses(const ParseCase<T> (&cases)[N], bool (*narrow)(T&, const char*),
                  bool (*wide)(T&, const wchar_t*))
{
    for (const auto& c : cases) {
        // Starting from the sentinel makes an expected 0 meaningful: for "" the parser must really
        // have stored 0, not skipped the write.
        T n = static_cast<T>(kUntouched);
        T w = static_cast<T>(kUntouched);
        EXPECT_EQ(narrow(n, c.text), c.ok) << c.text;
        EXPECT_EQ(n, c.result) << c.text;
        EXPECT_EQ(wide(w, Widen(c.text).c_str()), c.ok) << c.text;
        EXPECT_EQ(w, c.result) << c.text;
    }
}

}  // namespace

TEST(IntText, WritesDecimal32AndReturnsStart)
{
    const struct
    {
        // 64 bits wide so that one column can hold both 4294967295 and -2147483648. The flag then
        // picks the signed or unsigned writer.
        std::int64_t value;
        bool isSigned;
        const char* text;
    } cases[] = {
        {0, false, "0"},
        {7, false, "7"},
        {10, false, "10"},
        {4294967295, false, "4294967295"},
        {0, true, "0"},
        {-1, true, "-1"},
        {2147483647, true, "2147483647"},
        {-2147483648LL, true, "-2147483648"},
    };
    for (const auto& c : cases) {
        // The longest text, "-2147483648", takes 11 characters plus the NUL.
        char narrow[12];
        wchar_t wide[12];
        // Leftover bytes must not pass for the terminator, so the writer has to store the NUL
        // itself.
        std::memset(narrow, 'x', sizeof narrow);
        if (c.isSigned) {
            // The casts matter: they select the 32-bit overload, which returns the start of the
            // buffer, while the 64-bit one returns the address of the NUL.
            EXPECT_EQ(cmn::int2ch(static_cast<std::int32_t>(c.value), narrow), narrow);
            EXPECT_EQ(cmn::int2ch(static_cast<std::int32_t>(c.value), wide), wide);
        } else {
            EXPECT_EQ(cmn::uint2ch(static_cast<std::uint32_t>(c.value), narrow), narrow);
            EXPECT_EQ(cmn::uint2ch(static_cast<std::uint32_t>(c.value), wide), wide);
        }
        EXPECT_STREQ(narrow, c.text);
        EXPECT_EQ(std::wstring(wide), Widen(c.text));
    }
}

TEST(IntText, WritesDecimal64AndReturnsNul)
{
    // Both extreme values are 20 characters long, one through its sign and the other through its
    // twentieth digit, so 21 is the exact size with the NUL.
    char narrow[21];
    wchar_t wide[21];
    // The minimum has no positive counterpart in int64_t, so a writer that simply negated it would
    // overflow.
    char* end = cmn::int2ch(std::numeric_limits<std::int64_t>::min(), narrow);
    EXPECT_STREQ(narrow, "-9223372036854775808");
    EXPECT_EQ(end, narrow + 20);
    EXPECT_EQ(*end, '\0');

    wchar_t* wend = cmn::int2ch(std::numeric_limits<std::int64_t>::min(), wide);
    EXPECT_EQ(std::wstring(wide), L"-9223372036854775808");
    EXPECT_EQ(wend, wide + 20);

    end = cmn::uint2ch(std::numeric_limits<std::uint64_t>::max(), narrow);
    EXPECT_STREQ(narrow, "18446744073709551615");
    EXPECT_EQ(end, narrow + 20);

    // Zero still needs one digit. The returned pointer makes the length available by subtraction,
    // here 1.
    EXPECT_EQ(cmn::uint2ch(std::uint64_t{0}, narrow), narrow + 1);
    EXPECT_STREQ(narrow, "0");
    EXPECT_EQ(cmn::int2ch(std::int64_t{-42}, wide), wide + 3);
    EXPECT_EQ(std::wstring(wide), L"-42");
    // long long goes to the 64-bit forms.
    EXPECT_EQ(cmn::int2ch(-1234567890123LL, narrow), narrow + 14);
    EXPECT_STREQ(narrow, "-1234567890123");
}

// recurse_digit returns the position after its last digit and leaves termination to the caller.
TEST(IntText, RecurseDigitWritesNoNul)
{
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(cmn::recurse_digit(std::uint32_t{905}, buf), buf + 3);
    // The explicit length is needed because there is no NUL to stop at. The fourth character is
    // still the fill byte, so nothing was written after 905.
    EXPECT_EQ(std::string(buf, 4), "905x");
    EXPECT_EQ(cmn::recurse_digit(std::uint64_t{0}, buf), buf + 1);
    EXPECT_EQ(buf[0], '0');
}

// The width follows the function and not the value: 8, 4 or 2 digits, padded with zeros on the
// left.
TEST(IntText, WritesFixedWidthUpperCaseHex)
{
    // Room for eight digits and the NUL. The shorter writers reuse it, so their NUL must cut off
    // old digits: after DEADBEEF, writing FF leaves DBEEF behind the terminator.
    char buf[9];
    wchar_t wide[9];
    EXPECT_EQ(cmn::int2hex(10, buf), buf);
    EXPECT_STREQ(buf, "0000000A");
    EXPECT_STREQ(cmn::int2hex(0xDEADBEEF, buf), "DEADBEEF");
    EXPECT_STREQ(cmn::byte2hex(255, buf), "FF");
    EXPECT_STREQ(cmn::byte2hex(0x0c, buf), "0C");
    EXPECT_STREQ(cmn::short2hex(0xA0, buf), "00A0");
    EXPECT_EQ(std::wstring(cmn::int2hex(0x1234abcd, wide)), L"1234ABCD");
    EXPECT_EQ(std::wstring(cmn::short2hex(0xffff, wide)), L"FFFF");
}

TEST(IntText, BytesToHexHonoursOutputSize)
{
    const unsigned char data[] = {0x01, 0xAB, 0x7F, 0x00, 0xFE};
    const struct
    {
        std::size_t length;
        // Counts characters including the NUL, with 0 meaning no limit. Five bytes need 11, since
        // (11 - 1) / 2 = 5, and a size of 1 leaves room for the NUL alone.
        std::size_t outSize;
        const char* text;
    } cases[] = {
        {5, 0, "01AB7F00FE"},  // caller vouches for the room
        {5, 8, "01AB7F"},      // (8 - 1) / 2 = 3 bytes
        {5, 11, "01AB7F00FE"}, {5, 100, "01AB7F00FE"}, {2, 0, "01AB"}, {0, 0, ""}, {5, 1, ""},
    };
    for (const auto& c : cases) {
        char out[16];
        wchar_t wide[16];
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(cmn::bytes2hex(data, c.length, out, c.outSize), out);
        EXPECT_STREQ(out, c.text) << c.length << "/" << c.outSize;
        EXPECT_EQ(cmn::bytes2hex(data, c.length, wide, c.outSize), wide);
        EXPECT_EQ(std::wstring(wide), Widen(c.text));
    }
    char out[4] = "abc";
    // With null data not even a NUL is stored, so the caller keeps whatever the buffer held
    // before.
    EXPECT_EQ(cmn::bytes2hex(nullptr, 3, out, 0), out);
    EXPECT_STREQ(out, "abc");  // no data: nothing written
    // The cast selects the char overload, as a bare nullptr would fit both pointer types.
    EXPECT_EQ(cmn::bytes2hex(data, 3, static_cast<char*>(nullptr), 0), nullptr);
}

TEST(IntText, ParsesUnsignedDecimal)
{
    // Digits are stored as they are read, so a failure leaves the value reached so far. For
    // 42949672950 the first ten digits just fit and the eleventh overflows. Signs and blanks are
    // refused, but an empty text counts as 0.
    const ParseCase<unsigned> cases[] = {
        {"", true, 0},
        {"0", true, 0},
        {"007", true, 7},
        {"4294967295", true, 4294967295u},
        {"4294967296", false, 429496729u},  // result holds the digits before the one that overflowed
        {"42949672950", false, 4294967295u},
        {"12a", false, 12},
        {"+1", false, 0},
        {"-1", false, 0},
        {" 1", false, 0},
        {"1 ", false, 1},
    };
    ExpectParses(cases, cmn::ch2uint, cmn::ch2uint);
}

TEST(IntText, ParsesSignedDecimalAndLeavesResultOnFailure)
{
    // Unlike the unsigned parser, this one stores nothing until the whole text is accepted. One
    // sign is allowed, even without digits after it. The range is checked before narrowing:
    // 4294967296 would otherwise wrap to 0 in 32 bits.
    const ParseCase<int> cases[] = {
        {"", true, 0},
        {"-", true, 0},
        {"+", true, 0},
        {"+5", true, 5},
        {"-0", true, 0},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, std::numeric_limits<int>::min()},
        {"2147483648", false, kUntouched},
        {"-2147483649", false, kUntouched},
        {"4294967296", false, kUntouched},
        {"12a", false, kUntouched},
        {"--1", false, kUntouched},
        {"+-1", false, kUntouched},
        {"1-", false, kUntouched},
    };
    ExpectParses(cases, cmn::ch2int, cmn::ch2int);
}

TEST(IntText, ParsesHexadecimal)
{
    // No prefix is accepted here: "0x1" reads the 0 and stops at the x. A ninth significant digit
    // fails and leaves the first eight in the result.
    const ParseCase<unsigned> cases[] = {
        {"", true, 0},
        {"1f", true, 31},
        {"aBcD", true, 0xABCD},
        {"FFFFFFFF", true, 0xFFFFFFFF},
        {"000000001", true, 1},  // leading zeros do not count towards the eight digits
        {"123456789", false, 0x12345678},
        {"12G", false, 0x12},
        {"0x1", false, 0},
    };
    ExpectParses(cases, cmn::hex2uint, cmn::hex2uint);

    // The signed form takes the same 32 bits as two's complement, so FFFFFFFF is -1. It also keeps
    // partial digits on failure, which ch2int does not.
    const ParseCase<int> signedCases[] = {
        {"FFFFFFFF", true, -1},
        {"80000000", true, std::numeric_limits<int>::min()},
        {"7g", false, 7},
        {"", true, 0},
    };
    ExpectParses(signedCases, cmn::hex2int, cmn::hex2int);
}

TEST(IntText, ParsesWithOptionalHexPrefix)
{
    // The prefix alone selects hexadecimal. A plain leading zero does not mean octal, so "010" is
    // ten.
    const ParseCase<unsigned> unsignedCases[] = {
        {"0x1f", true, 31},       {"0X1F", true, 31}, {"0x", true, 0},   {"0x123456789", false, 0x12345678},
        {"0x000000001", true, 1}, {"-1", false, 0},   {"010", true, 10}, {"4294967295", true, 4294967295u},
        {"0", true, 0},           {"x1", false, 0},
    };
    ExpectParses(unsignedCases, cmn::str2uint, cmn::str2uint);

    // A sign and a prefix cannot be combined: "-0x1" fails and leaves the target alone.
    const ParseCase<int> signedCases[] = {
        {"0xFFFFFFFF", true, -1},    {"0x7fffffff", true, 2147483647},
        {"-0x1", false, kUntouched}, {"010", true, 10},
        {"-12", true, -12},          {"0x", true, 0},
    };
    ExpectParses(signedCases, cmn::str2int, cmn::str2int);
}

// Null differs from an empty text, which succeeds and stores 0.
TEST(IntText, RefusesNullTextWithoutTouchingResult)
{
    unsigned u = kUntouched;
    int i = kUntouched;
    EXPECT_FALSE(cmn::ch2uint(u, static_cast<const char*>(nullptr)));
    EXPECT_FALSE(cmn::hex2uint(u, static_cast<const wchar_t*>(nullptr)));
    EXPECT_FALSE(cmn::str2uint(u, static_cast<const char*>(nullptr)));
    EXPECT_EQ(u, unsigned{kUntouched});
    EXPECT_FALSE(cmn::ch2int(i, static_cast<const char*>(nullptr)));
    EXPECT_FALSE(cmn::str2int(i, static_cast<const wchar_t*>(nullptr)));
    EXPECT_EQ(i, kUntouched);
}

// The low byte of 0x131 is 0x31, the code of '1', so narrowing before the check would read this
// text as 11.
TEST(IntText, WideParsersRefuseCharactersBeyondAscii)
{
    // A wide character whose low byte is a digit must not pass as that digit.
    const wchar_t text[] = {L'1', static_cast<wchar_t>(0x131), L'\0'};
    unsigned u = 0;
    EXPECT_FALSE(cmn::ch2uint(u, text));
    EXPECT_FALSE(cmn::hex2uint(u, text));
    EXPECT_EQ(cmn::hex2byte(text), 1);
}

TEST(IntText, ParsesHexBytesLeniently)
{
    // Text is read in pairs: hex2byte takes the first, hex2byte4 up to four with the first pair
    // lowest. Thus "000001" is 1 shifted by 16, or 65536. A bad second digit ends the pair with
    // its first digit's value, while a bad first digit makes the pair 0.
    const struct
    {
        const char* text;
        unsigned byte;
        std::uint32_t byte4;
    } cases[] = {
        {"", 0, 0},
        {"A", 10, 10},
        {"7", 7, 7},
        {"7G", 7, 7},
        {"G7", 0, 0},
        {"ff", 255, 255},
        {"0100", 1, 1},
        {"000001", 0, 65536},
        {"78563412", 0x78, 0x12345678},
        {"785634129A", 0x78, 0x12345678},  // only four pairs are read
        {"GG01", 0, 0x100},                // a bad pair is 0, the next pair still counts
        {"1G2", 1, 0x201},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cmn::hex2byte(c.text), c.byte) << c.text;
        EXPECT_EQ(cmn::hex2byte(Widen(c.text).c_str()), c.byte) << c.text;
        EXPECT_EQ(cmn::hex2byte4(c.text), c.byte4) << c.text;
        EXPECT_EQ(cmn::hex2byte4(Widen(c.text).c_str()), c.byte4) << c.text;
    }
    // There is no success flag, so null gives the same 0 as a text of zeros.
    EXPECT_EQ(cmn::hex2byte(static_cast<const char*>(nullptr)), 0);
    EXPECT_EQ(cmn::hex2byte4(static_cast<const wchar_t*>(nullptr)), 0u);
}

TEST(IntText, HexBytesStopAtTheEndOfAnOddText)
{
    // Exactly the text's characters and its NUL are readable: anything past it would be an
    // out-of-bounds read that the sanitizer build reports.
    const char* odd[] = {"G", "1", "123", "12G"};
    for (const char* text : odd) {
        const std::size_t n = std::strlen(text) + 1;
        auto exact = std::make_unique<char[]>(n);
        std::memcpy(exact.get(), text, n);
        (void)cmn::hex2byte4(exact.get());
        (void)cmn::hex2byte(exact.get());
    }
    // The pair 12 gives 0x12, and the lone 3 becomes the second byte, 0x03 shifted by 8, which
    // adds up to 0x312.
    EXPECT_EQ(cmn::hex2byte4("123"), 0x312u);
}

TEST(IntText, HexRoundTripsThroughBytes)
{
    const std::uint32_t value = 0xA1B2C3D4;
    char text[9];
    // A size of 9 gives (9 - 1) / 2 = 4 bytes, exactly the whole value. hex2byte4 takes the first
    // pair as the lowest byte, so the round trip holds on little-endian machines.
    cmn::bytes2hex(&value, sizeof value, text, sizeof text);
    EXPECT_STREQ(text, "D4C3B2A1");  // little-endian memory order
    EXPECT_EQ(cmn::hex2byte4(text), value);
}
