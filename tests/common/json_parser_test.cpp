/*
 * Checks the JSON parser through the static Value functions for texts and files, through a Parser
 * given a whole text, and through the interface that takes one character at a time. The parser
 * reports to a builder, which fills a Value; the tests then look at the tree, often written back
 * as text, or at the error code and its message. A parser stays in its error state until Reset,
 * and a Value can be parsed into again. Tables cover refused texts, accepted texts, number limits
 * and rounding, and escapes.
 */
#include "common/json/json_parser.h"
#include "common/json/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

using JSON::ObjectType_t;
using JSON::ParseError_t;
using JSON::Value;

namespace {

// Parses text and gives the error text the builder saw ("" on success).
struct Outcome
{
    bool ok;
    ParseError_t code;
    // Looked up from the parser's last error code, so it reads "no error" when the parse
    // succeeded.
    std::string text;
};

// Keeps the latest error code and passes it on to the base class, so the tree is built as with a
// plain ParsingBuilder.
class RecordingBuilder : public JSON::ParsingBuilder
{
public:
    using ParsingBuilder::ParsingBuilder;
    void SyntaxError(ParseError_t code) override
    {
        error = code;
        ParsingBuilder::SyntaxError(code);
    }
    ParseError_t error = ParseError_t::NoError;
};

Outcome ParseText(std::wstring_view text, Value& out)
{
    // Declared before the parser because the parser holds a pointer to it, and locals are
    // destroyed in reverse order.
    RecordingBuilder builder(&out);
    JSON::Parser parser(&builder);
    const bool ok = parser.Parse(text, true);
    return {ok, parser.GetLastError(), JSON::ParseErrorText(parser.GetLastError())};
}

// The written form is canonical: keys come out sorted, blanks are dropped and a whole double keeps
// its ".0". Comparing it therefore checks structure, values and the kind of number in one step.
std::wstring Written(const Value& v)
{
    return v.GetString();
}

}  // namespace

TEST(JsonParser, ErrorCodesAndTexts)
{
    const struct
    {
        const wchar_t* text;
        // The code depends on what the parser was waiting for, not just on the wrong character. In
        // [1} the brace itself ends the number and is then seen as a mismatch, while in ["a"} the
        // string is already closed and a comma or bracket was due. Running out of text differs in
        // the same way: [1 gives UnclosedBrace, but ["a" gives CommaOrRightSquareBracketExpected.
        // Integer digits must fit int64_t even when a fraction follows, so 99999999999999999999.5
        // is refused. One byte order mark is skipped, a second is not.
        ParseError_t code;
        const char* message;
    } cases[] = {
        {L"", ParseError_t::ValueExpected, "value expected"},
        {L"   ", ParseError_t::ValueExpected, "value expected"},
        {L"x", ParseError_t::ValueExpected, "value expected"},
        {L"[1,]", ParseError_t::ValueExpected, "value expected"},
        {L"[}", ParseError_t::ValueExpected, "value expected"},
        {L"]", ParseError_t::ValueExpected, "value expected"},
        {L"[1}", ParseError_t::SquareBracketsMismatch, "mismatch or unclosed square brackets"},
        {L"[\"a\"}", ParseError_t::CommaOrRightSquareBracketExpected,
         "comma or right square bracket expected"},
        {L"[\"a\"", ParseError_t::CommaOrRightSquareBracketExpected,
         "comma or right square bracket expected"},
        {L"[1 2]", ParseError_t::CommaOrRightSquareBracketExpected, "comma or right square bracket expected"},
        {L"{\"a\":1]", ParseError_t::CurlyBracesMismatch, "mismatch or unclosed curly braces"},
        {L"{\"a\":[1}", ParseError_t::SquareBracketsMismatch, "mismatch or unclosed square brackets"},
        {L"{\"a\":{}]", ParseError_t::CommaOrRightCurlyBraceExpected, "comma or right curly brace expected"},
        {L"{\"a\":1,}", ParseError_t::KeyStringExpected, "key string expected"},
        {L"{1:1}", ParseError_t::KeyStringExpected, "key string expected"},
        {L"{\"a\" 1}", ParseError_t::ColonSeparatorExpected, "colon separator expected"},
        {L"{\"a\":\"b\" \"c\"}", ParseError_t::CommaOrRightCurlyBraceExpected,
         "comma or right curly brace expected"},
        {L"\"a\tb\"", ParseError_t::InvalidStringCharacter, "invalid character in string"},
        {L"\"a\nb\"", ParseError_t::InvalidStringCharacter, "invalid character in string"},
        {L"\"\x01\"", ParseError_t::InvalidStringCharacter, "invalid character in string"},
        {L"\"\\x\"", ParseError_t::InvalidEscapeSequence, "invalid escape sequence in string"},
        {L"\"\\u12g4\"", ParseError_t::InvalidEscapeSequence, "invalid escape sequence in string"},
        {L"1.", ParseError_t::NumberDigitExpected, "number digit expected"},
        {L"1.e5", ParseError_t::NumberDigitExpected, "number digit expected"},
        {L"-", ParseError_t::NumberDigitExpected, "number digit expected"},
        {L"-a", ParseError_t::NumberDigitExpected, "number digit expected"},
        {L"1e", ParseError_t::NumberDigitExpected, "number digit expected"},
        {L"1e+", ParseError_t::NumberDigitExpected, "number digit expected"},
        {L"1e+-3", ParseError_t::NumberDigitExpected, "number digit expected"},
        {L"[1e]", ParseError_t::NumberDigitExpected, "number digit expected"},
        {L"9223372036854775808", ParseError_t::IntegerDigitsOverflow, "integer digits overflow"},
        {L"-9223372036854775809", ParseError_t::IntegerDigitsOverflow, "integer digits overflow"},
        {L"99999999999999999999.5", ParseError_t::IntegerDigitsOverflow, "integer digits overflow"},
        {L"1e9223372036854775808", ParseError_t::ExponentDigitsOverflow, "exponent digits overflow"},
        {L"01", ParseError_t::WrongNumberSyntax, "wrong number syntax"},
        {L"1e5-3", ParseError_t::WrongNumberSyntax, "wrong number syntax"},
        {L"1.5.2", ParseError_t::WrongNumberSyntax, "wrong number syntax"},
        {L"12a", ParseError_t::WrongNumberSyntax, "wrong number syntax"},
        {L"12,", ParseError_t::InvalidComma, "invalid comma character"},
        {L"tru", ParseError_t::WrongLiteralCharacter, "wrong literal character"},
        {L"nul", ParseError_t::WrongLiteralCharacter, "wrong literal character"},
        {L"fals e", ParseError_t::WrongLiteralCharacter, "wrong literal character"},
        {L"1]", ParseError_t::MisplacedExtraBrace, "misplaced extra brace or bracket"},
        {L"1}", ParseError_t::MisplacedExtraBrace, "misplaced extra brace or bracket"},
        {L"\"abc", ParseError_t::UnclosedString, "unclosed string"},
        {L"[1", ParseError_t::UnclosedBrace, "unclosed/missing brace or bracket"},
        {L"{\"a\":1", ParseError_t::UnclosedBrace, "unclosed/missing brace or bracket"},
        {L"\xFEFF\xFEFF{}", ParseError_t::ValueExpected, "value expected"},
    };
    for (const auto& c : cases) {
        // A fresh value for each row keeps a partial tree of one failed text out of the next.
        Value v;
        const Outcome o = ParseText(c.text, v);
        EXPECT_FALSE(o.ok) << testing::PrintToString(std::wstring(c.text));
        EXPECT_EQ(o.code, c.code) << testing::PrintToString(std::wstring(c.text));
        EXPECT_EQ(o.text, c.message) << testing::PrintToString(std::wstring(c.text));
        // The static shortcut gives only a bool, so it is checked for the same verdict on each
        // text.
        EXPECT_FALSE(Value::Parse(c.text, v));
    }
}

TEST(JsonParser, ErrorTable)
{
    // These codes have no row in the table of refused texts, so their messages are looked up
    // directly.
    EXPECT_STREQ(JSON::ParseErrorText(ParseError_t::NoError), "no error");
    EXPECT_STREQ(JSON::ParseErrorText(ParseError_t::FractionalDigitsOverflow), "fractional digits overflow");
    EXPECT_STREQ(JSON::ParseErrorText(ParseError_t::NestingTooDeep), "nesting too deep");
    // A number outside the known codes must give a fallback text, so callers can print the result
    // without checking it.
    EXPECT_STREQ(JSON::ParseErrorText(static_cast<ParseError_t>(22)), "unidentified parser error");
    EXPECT_STREQ(JSON::ParseErrorText(static_cast<ParseError_t>(1000)), "unidentified parser error");
}

TEST(JsonParser, AcceptedTexts)
{
    const struct
    {
        const wchar_t* text;
        // Expected text after a round trip. A whole-text parse stops once its value is complete,
        // so "{} xyz" gives {} and the rest is ignored. A bare number is ended by the character
        // after it: a blank lets "12 34" pass as 12, whereas a comma or bracket there is an error.
        // "-0" is an integer and loses its sign, unlike "-0.0".
        const wchar_t* written;
    } cases[] = {
        {L"{}", L"{}"},
        {L"[]", L"[]"},
        {L"[[]]", L"[[]]"},
        {L"[{}]", L"[{}]"},
        {L"\xFEFF{}", L"{}"},
        {L" \t\r\n{ } ", L"{}"},
        {L"{} xyz", L"{}"},
        {L"12 34", L"12"},
        {L"true", L"true"},
        {L"false", L"false"},
        {L"null", L"null"},
        {L"[true,false,null]", L"[true,false,null]"},
        {L"{\"b\":1,\"a\":[1,2.5,\"x\"],\"c\":{\"d\":null}}",
         L"{\"a\":[1,2.5,\"x\"],\"b\":1,\"c\":{\"d\":null}}"},
        {L"[1 , 2 ]", L"[1,2]"},
        {L"{\"a\" : 1 , \"b\":2}", L"{\"a\":1,\"b\":2}"},
        {L"-0", L"0"},
        {L"0", L"0"},
        {L"[-1,0,1]", L"[-1,0,1]"},
        // The first of a repeated key stays.
        {L"{\"a\":1,\"a\":2}", L"{\"a\":1}"},
        {L"{\"a\":{\"x\":[1]},\"a\":{\"y\":2},\"b\":3}", L"{\"a\":{\"x\":[1]},\"b\":3}"},
        // A key that looks like an internal name is an ordinary key.
        {L"{\"temporary_key\":1,\"b\":2}", L"{\"b\":2,\"temporary_key\":1}"},
        {L"{\"\":1}", L"{\"\":1}"},
    };
    for (const auto& c : cases) {
        Value v;
        EXPECT_TRUE(Value::Parse(c.text, v)) << testing::PrintToString(std::wstring(c.text));
        EXPECT_EQ(Written(v), c.written) << testing::PrintToString(std::wstring(c.text));
    }
}

// A number without fraction or exponent becomes an Integer and must cover the full int64_t range.
TEST(JsonParser, IntegerLimits)
{
    Value v;
    ASSERT_TRUE(Value::Parse(L"9223372036854775807", v));
    EXPECT_EQ(v.Type(), ObjectType_t::Integer);
    // Reading through long keeps the whole value only where long has 64 bits.
    EXPECT_EQ(static_cast<long>(v), std::numeric_limits<int64_t>::max());
    // The magnitude is one more than the largest positive value, so gathering the digits as a
    // positive int64_t and negating at the end would overflow.
    ASSERT_TRUE(Value::Parse(L"-9223372036854775808", v));
    EXPECT_EQ(static_cast<long>(v), std::numeric_limits<int64_t>::min());
    // Here the closing bracket ends the number instead of the end of the text, and the limit must
    // hold on that path as well.
    ASSERT_TRUE(Value::Parse(L"[-9223372036854775808]", v));
    EXPECT_EQ(static_cast<long>(v[0]), std::numeric_limits<int64_t>::min());
}

TEST(JsonParser, DoublesReadAsTheNearestValue)
{
    const struct
    {
        const wchar_t* text;
        // The compiler rounds the same literal to the nearest double, so the comparison below can
        // ask for exact equality. Results out of range are not errors: they become infinity or 0.
        // Digits and exponent are judged together: the 1 in the 22nd decimal place with e330 is
        // 1e308, which still fits, although an exponent of 330 alone would not.
        double value;
    } cases[] = {
        {L"0.3", 0.3},
        {L"0.1", 0.1},
        {L"1.0", 1.0},
        {L"1e2", 100.0},
        {L"1E2", 100.0},
        {L"1e+2", 100.0},
        {L"1e-2", 0.01},
        {L"0e0", 0.0},
        {L"-2.5", -2.5},
        {L"2.2250738585072014e-308", 2.2250738585072014e-308},
        {L"5e-324", 5e-324},
        {L"4.9406564584124654e-324", 4.9406564584124654e-324},
        {L"1.7976931348623157e308", std::numeric_limits<double>::max()},
        {L"-1.7976931348623157e308", -std::numeric_limits<double>::max()},
        {L"0.30000000000000004", 0.30000000000000004},
        // Long fractions are read whole.
        {L"0.333333333333333333333333333333333333333333", 0.333333333333333333333333333333333333333333},
        {L"3.14159265358979323846264338327950288419716939937510",
         3.14159265358979323846264338327950288419716939937510},
        {L"1e-400", 0.0},
        {L"0.000001e-320", 0.0},
        {L"1e400", std::numeric_limits<double>::infinity()},
        {L"-1e400", -std::numeric_limits<double>::infinity()},
        // An exponent at the limit of int64_t must not overflow the magnitude estimate.
        {L"2e9223372036854775807", std::numeric_limits<double>::infinity()},
        {L"-25e9223372036854775807", -std::numeric_limits<double>::infinity()},
        {L"2e-9223372036854775807", 0.0},
        {L"0.0000000000000000000001e330", 1e308},
        // The text written for infinity reads back as infinity.
        {L"1.797693134862316e308", std::numeric_limits<double>::infinity()},
    };
    for (const auto& c : cases) {
        Value v;
        ASSERT_TRUE(Value::Parse(c.text, v)) << testing::PrintToString(std::wstring(c.text));
        // A fraction or an exponent makes the number a Double even when its value is whole, as
        // with 1e2.
        EXPECT_EQ(v.Type(), ObjectType_t::Double);
        EXPECT_EQ(static_cast<double>(v), c.value) << testing::PrintToString(std::wstring(c.text));
    }
    Value negZero;
    ASSERT_TRUE(Value::Parse(L"-0.0", negZero));
    // The sign bit is tested because -0.0 compares equal to 0.0, so an equality check could not
    // see a lost sign.
    EXPECT_TRUE(std::signbit(static_cast<double>(negZero)));
}

// A number has no closing character of its own. The character that ends it must finish the number
// and then still count as the comma, bracket or brace it is.
TEST(JsonParser, NumbersEndAtEveryDelimiter)
{
    Value v;
    ASSERT_TRUE(Value::Parse(L"[1,2.5,3e1]", v));
    // 3e1 is written as 30.0, so reading the text again gives a Double and not an Integer.
    EXPECT_EQ(Written(v), L"[1,2.5,30.0]");
    ASSERT_TRUE(Value::Parse(L"{\"a\":1,\"b\":2.5}", v));
    EXPECT_EQ(Written(v), L"{\"a\":1,\"b\":2.5}");
    // Zero is a case of its own, since another digit after it is refused, as in "01". A bracket,
    // brace or blank must still be able to end it.
    ASSERT_TRUE(Value::Parse(L"[0]", v));
    ASSERT_TRUE(Value::Parse(L"{\"a\":0}", v));
    ASSERT_TRUE(Value::Parse(L"[0 ,1\t]", v));
    EXPECT_EQ(Written(v), L"[0,1]");
    // An escape just before must not disturb the exponent's sign.
    ASSERT_TRUE(Value::Parse(L"[\"\\u0041\",1e-2,true,2E+1]", v));
    EXPECT_EQ(Written(v), L"[\"A\",0.01,true,20.0]");
}

TEST(JsonParser, Escapes)
{
    const struct
    {
        const wchar_t* text;
        std::wstring value;
    } cases[] = {
        {L"\"\\t\"", L"\t"},
        {L"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", L"\"\\/\b\f\n\r\t"},
        {L"\"\\u0041\"", L"A"},
        {L"\"\\u00e9\\u00E9\"", L"\u00e9\u00e9"},
        {L"\"\\u0000\"", std::wstring(1, L'\0')},
        {L"\"\\ud83d\\ude00\"", L"\U0001F600"},
        {L"\"\U0001F600\"", L"\U0001F600"},
        {L"\"\\uD83D\\uDE00x\"", L"\U0001F600x"},
        // Unpaired surrogates stay as they are.
        {L"\"\\ud83dx\"", std::wstring{wchar_t(0xD83D), L'x'}},
        {L"\"\\ude00\"", std::wstring{wchar_t(0xDE00)}},
        {L"\"\\ud83d\"", std::wstring{wchar_t(0xD83D)}},
        {L"\"\\ud83d\\ud83d\\ude00\"", std::wstring{wchar_t(0xD83D), wchar_t(0x1F600)}},
        {L"\"\u00e9\u4e2d\"", L"\u00e9\u4e2d"},
    };
    for (const auto& c : cases) {
        Value v;
        ASSERT_TRUE(Value::Parse(c.text, v)) << testing::PrintToString(std::wstring(c.text));
        // Reads the decoded string itself; GetString would give the JSON form with quotes.
        EXPECT_EQ(static_cast<const std::wstring&>(v), c.value)
            << testing::PrintToString(std::wstring(c.text));
    }
    Value key;
    ASSERT_TRUE(Value::Parse(L"{\"\\ud83d\\ude00\\n\":1}", key));
    // Keys go through the same decoding as string values, so the lookup uses the decoded
    // characters.
    EXPECT_NE(key.Find(L"\U0001F600\n"), nullptr);
}

TEST(JsonParser, RefusesCharacterBeyondUnicode)
{
    Value v;
    // 0x10FFFF is the last code point, so this is the first value beyond it. The quotes around it
    // are well formed, which leaves the character as the only reason to refuse.
    const std::wstring text{L'"', wchar_t(0x110000), L'"'};
    EXPECT_FALSE(Value::Parse(text, v));
}

TEST(JsonParser, NestingDepthIsLimited)
{
    // For a depth of 3 this gives [[[]]].
    const auto nested = [](size_t depth) { return std::wstring(depth, L'[') + std::wstring(depth, L']'); };
    Value v;
    EXPECT_TRUE(Value::Parse(nested(JSON::maxNestingDepth), v));
    // The limit itself is allowed and one level more is refused, with a code of its own.
    const Outcome o = ParseText(nested(JSON::maxNestingDepth + 1), v);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.code, ParseError_t::NestingTooDeep);
    EXPECT_EQ(o.text, "nesting too deep");

    std::wstring objects;
    // Objects count towards the depth like arrays. The braces are never closed, so the text is
    // wrong in any case; the gain is that the call returns at all with 100000 levels and does not
    // use up the stack.
    for (size_t i = 0; i < 100000; ++i) {
        objects += L"{\"a\":";
    }
    EXPECT_FALSE(Value::Parse(objects, v));
}

TEST(JsonParser, StopsAtNulAndKeepsPartialTreeOnError)
{
    Value v;
    // Built from a list so that the NUL and the x are part of the string's length. The NUL acts as
    // the end of the text; were the x read, this would fail like "12a".
    const std::wstring text{L'1', L'2', L'\0', L'x'};
    ASSERT_TRUE(Value::Parse(text, v));
    EXPECT_EQ(static_cast<int>(v), 12);

    // The member finished before the error stays in the tree, so a caller must go by the returned
    // bool and not by the content of the value.
    EXPECT_FALSE(Value::Parse(L"{\"a\":1,\"b\":x}", v));
    EXPECT_EQ(static_cast<int>(v[L"a"]), 1);
}

TEST(JsonParser, PushInterfaceReportsState)
{
    Value v;
    JSON::ParsingBuilder builder(&v);
    auto parser = JSON::CreateParser(&builder);
    ASSERT_NE(parser, nullptr);
    for (wchar_t ch : std::wstring(L"[1,")) {
        // True means that no error has occurred so far, not that the value is complete.
        EXPECT_TRUE(parser->Parse(static_cast<uint32_t>(ch)));
    }
    // The final state is reached only when the outermost value is closed, and here the array is
    // still open.
    EXPECT_FALSE(parser->IsFinalState());
    for (wchar_t ch : std::wstring(L"2]")) {
        EXPECT_TRUE(parser->Parse(static_cast<uint32_t>(ch)));
    }
    EXPECT_TRUE(parser->IsFinalState());
    EXPECT_TRUE(parser->ParseEndStream());
    EXPECT_EQ(Written(v), L"[1,2]");

    // Text after the value is an error for the character-wise interface.
    EXPECT_THROW(parser->Parse('x'), JSON::Exception);
    EXPECT_TRUE(parser->IsError());
    EXPECT_EQ(parser->GetLastError(), ParseError_t::InvalidEndStreamChars);
    // Once in error the parser refuses further input, even a blank that would be harmless
    // elsewhere, and this call returns false without throwing.
    EXPECT_FALSE(parser->Parse(' '));

    // Reset clears the builder's value together with the error state, so a finished tree has to be
    // used or copied first.
    parser->Reset();
    EXPECT_FALSE(parser->IsError());
    EXPECT_EQ(v.Type(), ObjectType_t::Undefined);
    EXPECT_TRUE(parser->Parse('7'));
    // After '7' more digits could follow. Only the end of the stream tells the parser that the
    // number is complete.
    EXPECT_TRUE(parser->ParseEndStream());
    EXPECT_EQ(static_cast<int>(v), 7);
    // The callback stays attached across Reset.
    EXPECT_EQ(parser->GetCallback(), &builder);
}

TEST(JsonParser, ParserWithoutCallbackChecksGrammarOnly)
{
    // With no builder there is no tree, so the return value and the last error code are the only
    // results.
    JSON::Parser parser(nullptr);
    EXPECT_TRUE(parser.Parse(L"{\"a\":[1,2.5,\"s\\u0041\",true]}", true));
    // The parser keeps its state between texts and needs a Reset before the next one.
    parser.Reset();
    EXPECT_FALSE(parser.Parse(L"{\"a\":}", true));
    EXPECT_EQ(parser.GetLastError(), ParseError_t::ValueExpected);
}

TEST(JsonParser, ParsesUtf8TextsAndFiles)
{
    Value v;
    // The narrow overload takes UTF-8: C3 A9 becomes U+00E9 and the four bytes from F0 on become
    // the single character U+1F600.
    ASSERT_TRUE(Value::Parse(std::string_view("{\"k\xC3\xA9\":\"\xF0\x9F\x98\x80\"}"), v));
    EXPECT_EQ(static_cast<const std::wstring&>(v[L"k\u00e9"]), L"\U0001F600");
    ASSERT_TRUE(Value::Parse("[1]", v));
    EXPECT_EQ(v.ArraySize(), 1U);

    const std::string dir = testing::TempDir();
    // Writes the bytes in binary mode, so the byte order mark and line ends arrive unchanged, and
    // returns the path for ParseFile. The name is joined directly, which relies on TempDir ending
    // in a separator. The path is widened byte by byte, which suits ASCII directories only.
    const auto write = [&](const char* name, const std::string& bytes) {
        const std::string path = dir + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return std::wstring(path.begin(), path.end());
    };
    // The UTF-8 byte order mark at the start is skipped, as its wide counterpart is in a text.
    ASSERT_TRUE(Value::ParseFile(write("json_bom.json", "\xEF\xBB\xBF{\"a\":[true]}"), v));
    EXPECT_EQ(v.GetString(), L"{\"a\":[true]}");
    ASSERT_TRUE(Value::ParseFile(write("json_plain.json", "{\"b\":1}  \n"), v));
    EXPECT_EQ(v.GetString(), L"{\"b\":1}");

    // A missing or empty file leaves the target untouched.
    Value kept;
    kept = 5;
    EXPECT_FALSE(Value::ParseFile(write("json_empty.json", ""), kept));
    EXPECT_EQ(static_cast<int>(kept), 5);
    EXPECT_FALSE(Value::ParseFile(std::wstring(dir.begin(), dir.end()) + L"json_missing.json", kept));
    EXPECT_EQ(static_cast<int>(kept), 5);
    // Only the verdict is checked here, as a syntax error may leave a partial tree behind, unlike
    // a missing or empty file.
    EXPECT_FALSE(Value::ParseFile(write("json_bad.json", "{\"a\":"), kept));
}
