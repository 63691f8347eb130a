/*
 * Checks the stream parser, which takes UTF-8 bytes in pieces of any size and hands out one tree
 * for each valid text ended by a NUL. Input goes in with SetUtf8Stream, and GetValue is then
 * called until it returns null; an unfinished text waits inside the parser for the next piece. A
 * broken text is reported through the caller's ErrInfo and skipped, so one call can give both an
 * error and a tree. An optional encoder transforms each text before it is parsed.
 */
#include "common/json/json_stream_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using JSON::Value;

namespace {

// Closes each text with the NUL that the stream parser takes as its end: "[1]" and "2" become six
// bytes. An empty text is therefore a lone NUL.
std::string Bytes(std::initializer_list<std::string_view> texts)
{
    std::string out;
    for (auto t : texts) {
        out.append(t);
        out.push_back('\0');
    }
    return out;
}

// Every tree the parser hands out for the input, written back as text.
std::vector<std::wstring> Drain(JSON::IStreamParser& parser, ErrInfo& err)
{
    std::vector<std::wstring> out;
    while (const Value* v = parser.GetValue(err)) {
        // The tree is turned into text before the next GetValue call, so nothing here depends on
        // an earlier pointer staying valid.
        out.push_back(v->GetString());
    }
    return out;
}

// Strips a leading "enc:" and refuses anything else.
class PrefixEncoder : public Network::INetworkEncoder
{
public:
    ErrInfo Transform(std::string_view input, std::string& output) override
    {
        ErrInfo err(__func__, __FILE__, __LINE__);
        // For an input shorter than four characters substr gives what there is, so the comparison
        // fails without throwing.
        if (input.substr(0, 4) != "enc:") {
            err.StrError(L"not encoded");
            err.Silent();
            return err;
        }
        // The prefix was checked above, so position 4 is within the input or at its end. The
        // output is set only on success.
        output.assign(input.substr(4));
        return err;
    }
};

}  // namespace

TEST(JsonStreamParser, TextSplitOverTwoCalls)
{
    auto parser = JSON::Factory::CreateStreamParser(nullptr);
    ASSERT_NE(parser, nullptr);
    ErrInfo err(__func__, __FILE__, __LINE__);
    // There is no NUL yet, so the parser cannot give a tree and must not report an error either.
    const std::string first = "{\"a\":";
    EXPECT_TRUE(parser->SetUtf8Stream(first.data(), first.size()).IsOk());
    EXPECT_EQ(parser->GetValue(err), nullptr);
    EXPECT_TRUE(err.IsOkAndEmpty() || err.IsOk());
    const std::string second = Bytes({"1}"});
    parser->SetUtf8Stream(second.data(), second.size());
    const Value* v = parser->GetValue(err);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->GetString(), L"{\"a\":1}");
    EXPECT_TRUE(err.IsOk());
    EXPECT_EQ(parser->GetValue(err), nullptr);
}

TEST(JsonStreamParser, SeveralTextsAndErrors)
{
    const struct
    {
        std::string input;
        std::vector<std::wstring> trees;
        // An error does not stop the stream: in the second row "[1" fails and the object after it
        // still comes out. An empty text counts as a failed one.
        bool error;
    } cases[] = {
        {Bytes({"[1]", "{\"b\":true}"}), {L"[1]", L"{\"b\":true}"}, false},
        {Bytes({"[1", "{\"b\":2}"}), {L"{\"b\":2}"}, true},
        {Bytes({"{} xyz", "2"}), {L"{}", L"2"}, false},
        {Bytes({""}), {}, true},
        {Bytes({"", "", "3"}), {L"3"}, true},
        {Bytes({"\"\xC3\xA9\xF0\x9F\x98\x80\""}), {L"\"\u00e9\U0001F600\""}, false},
        // Bytes that are not UTF-8 fall back to '?' for each high byte.
        {Bytes({"\"\xFF\""}), {L"\"?\""}, false},
    };
    for (const auto& c : cases) {
        JSON::StreamParser parser(nullptr);
        ErrInfo err(__func__, __FILE__, __LINE__);
        parser.SetUtf8Stream(c.input.data(), c.input.size());
        EXPECT_EQ(Drain(parser, err), c.trees) << testing::PrintToString(c.input);
        EXPECT_EQ(!err.IsOk(), c.error) << testing::PrintToString(c.input);
        if (c.error) {
            EXPECT_EQ(err.GetErrorStr(), L"Parse error");
        }
        err.Silent();
    }
}

TEST(JsonStreamParser, BrokenTextThenGoodOneInOneCall)
{
    JSON::StreamParser parser(nullptr);
    ErrInfo err(__func__, __FILE__, __LINE__);
    const std::string input = Bytes({"{\"a\":", "[true]"});
    parser.SetUtf8Stream(input.data(), input.size());
    // One call skips the broken text and goes on to the next good one, so the pointer is valid
    // although err holds an error.
    const Value* v = parser.GetValue(err);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->GetString(), L"[true]");
    EXPECT_FALSE(err.IsOk());
    EXPECT_EQ(err.GetErrorStr(), L"Parse error");
    err.Silent();
}

TEST(JsonStreamParser, InputSplitAtEveryBytePosition)
{
    const std::string input =
        Bytes({"{\"k\xC3\xA9y\":[1,2.5,\"\\u00e9\xE2\x82\xAC\"]}", "bad", "-7", "\"\xF0\x9F\x98\x80\""});
    const std::vector<std::wstring> expected = {L"{\"k\u00e9y\":[1,2.5,\"\u00e9\u20ac\"]}", L"-7",
                                                L"\"\U0001F600\""};
    for (size_t cut = 0; cut <= input.size(); ++cut) {
        JSON::StreamParser parser(nullptr);
        ErrInfo err(__func__, __FILE__, __LINE__);
        std::vector<std::wstring> got;
        // The caller's buffer is overwritten after each call: nothing may point into it.
        std::string buffer = input.substr(0, cut);
        parser.SetUtf8Stream(buffer.data(), buffer.size());
        buffer.assign(buffer.size(), 'x');
        for (auto t : Drain(parser, err)) {
            got.push_back(t);
        }
        buffer = input.substr(cut);
        parser.SetUtf8Stream(buffer.data(), buffer.size());
        buffer.assign(buffer.size(), 'x');
        for (auto t : Drain(parser, err)) {
            got.push_back(t);
        }
        EXPECT_EQ(got, expected) << "cut at " << cut;
        EXPECT_EQ(err.GetErrorStr(), L"Parse error");
        err.Silent();
    }
}

TEST(JsonStreamParser, UnreadInputSurvivesTheNextCall)
{
    JSON::StreamParser parser(nullptr);
    ErrInfo err(__func__, __FILE__, __LINE__);
    const std::string first = Bytes({"1", "2"});
    parser.SetUtf8Stream(first.data(), first.size());
    const Value* v = parser.GetValue(err);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(static_cast<int>(*v), 1);
    const std::string second = Bytes({"3"});
    // Called while "2" is still unread. New bytes are added behind the waiting ones, so the order
    // stays 2, 3.
    parser.SetUtf8Stream(second.data(), second.size());
    EXPECT_EQ(Drain(parser, err), (std::vector<std::wstring>{L"2", L"3"}));
    EXPECT_TRUE(err.IsOk());
}

TEST(JsonStreamParser, EncoderTransformsOrSkipsTexts)
{
    // Declared before the parser, which is given only its address.
    PrefixEncoder encoder;
    JSON::StreamParser parser(&encoder);
    ErrInfo err(__func__, __FILE__, __LINE__);
    // The encoder refuses the middle text, so it is skipped with the encoder's own message, and
    // the text after it is still read.
    const std::string input = Bytes({"enc:[1]", "plain", "enc:{}"});
    parser.SetUtf8Stream(input.data(), input.size());
    EXPECT_EQ(Drain(parser, err), (std::vector<std::wstring>{L"[1]", L"{}"}));
    EXPECT_EQ(err.GetErrorStr(), L"not encoded");
    err.Silent();
}

TEST(JsonStreamParser, ProcessTextParsesOneWholeText)
{
    JSON::StreamParser parser(nullptr);
    // The end of the argument ends the text, so no NUL is appended, and characters after a
    // complete value are ignored.
    EXPECT_TRUE(parser.ProcessText(L"{\"a\":[]} trailing").IsOk());
    for (const wchar_t* bad : {L"{", L"", L"[1,]"}) {
        ErrInfo err = parser.ProcessText(bad);
        EXPECT_EQ(err.GetErrorStr(), L"Parse error");
        err.Silent();
    }
}

TEST(JsonStreamParser, ProcessCharacterReportsProgress)
{
    JSON::StreamParser parser(nullptr);
    // The result is 0 while more input is needed, 2 when a value is complete and 1 after an error,
    // which persists for later characters.
    EXPECT_EQ(parser.ProcessCharacter('['), 0);
    EXPECT_EQ(parser.ProcessCharacter('1'), 0);
    EXPECT_EQ(parser.ProcessCharacter(']'), 2);
    JSON::StreamParser broken(nullptr);
    EXPECT_EQ(broken.ProcessCharacter('}'), 1);
    EXPECT_EQ(broken.ProcessCharacter('1'), 1);
}

TEST(JsonStreamParser, OverlongTextIsDroppedUpToItsEnd)
{
    // The limit of 8 counts the text without its NUL: "12345678" passes and "123456789" does not.
    JSON::StreamParser parser(nullptr, 8);
    ErrInfo err(__func__, __FILE__, __LINE__);
    // Seven bytes are still within the limit. The next piece brings the text to 11, so it is
    // dropped up to its NUL and reading goes on with [6].
    const std::string head = "[1,2,3,";
    parser.SetUtf8Stream(head.data(), head.size());
    EXPECT_EQ(parser.GetValue(err), nullptr);
    EXPECT_TRUE(err.IsOk());
    const std::string rest = Bytes({"4,5]", "[6]", "12345678", "123456789"});
    parser.SetUtf8Stream(rest.data(), rest.size());
    EXPECT_EQ(Drain(parser, err), (std::vector<std::wstring>{L"[6]", L"12345678"}));
    EXPECT_EQ(err.GetErrorStr(), L"JSON text too long");
    err.Silent();
}
