/*
 * Covers RmtElem in its two stored forms, a compact text with length-prefixed fields and a JSON
 * object, together with the list functions built on them. Rec supplies the sample element that
 * many tests write, read back or alter. The two forms are not equivalent: destinations exist only
 * in the text, the extension string only in JSON, and the text changes larger preroll values when
 * read. Malformed text is reported by a return value of 0, whereas JSON of the wrong shape either
 * returns false or throws.
 */
#include "items/rmt_elem.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using media::RmtElem;
using media::RmtList;
using Bytes = std::vector<std::uint8_t>;

namespace {

RmtElem Rec()
{
    RmtElem e;
    e.SetName(L"Rec");
    e.SetShName(L"R");
    e.SetCmd({0x01, 0xab});
    e.SetAtStart(true);
    // In the text form 5 is written as the binary digits 00000101, a value that exposes the
    // difference between writing and reading; 0 or 1 would hide it.
    e.SetPreroll(5);
    return e;
}

JSON::Value Parse(const char* text)
{
    JSON::Value v;
    // EXPECT is needed because the ASSERT macros return without a value and so cannot be used in a
    // function that returns one. After a failed parse the caller still gets v.
    EXPECT_TRUE(JSON::Value::Parse(text, v)) << text;
    return v;
}

}  // namespace

TEST(RmtElemHex, ConvertsBothWays)
{
    EXPECT_EQ(RmtElem::BytesToHex({0x0a, 0xff}, true), L"0x0aff");
    EXPECT_EQ(RmtElem::BytesToHex({0x0a, 0xff}, false), L"0aff");
    // No bytes means no prefix either, even when one is asked for.
    EXPECT_EQ(RmtElem::BytesToHex({}, true), L"");
    EXPECT_EQ(RmtElem::BytesToHex({}, false), L"");

    // The prefix counts only at the start and in lowercase, so the "0x" inside "0a0x" is an
    // ordinary pair that gives 00. An odd last digit becomes a byte of its own: "abc" gives ab 0c.
    // Nothing is trimmed, so "zz" still yields one zero byte.
    const struct
    {
        const wchar_t* text;
        Bytes bytes;
    } cases[] = {
        {L"0x0aff", {0x0a, 0xff}},
        {L"abc", {0xab, 0x0c}},
        {L"0x", {}},
        {L"", {}},
        {L"0X1f", {0x00, 0x1f}},
        {L"zz", {0x00}},
        {L"1z", {0x01}},
        {L" f", {0x0f}},
        {L"-1", {0xff}},
        {L"+a", {0x0a}},
        {L"0a0x", {0x0a, 0x00}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RmtElem::HexToBytes(c.text), c.bytes) << c.text;
    }
}

TEST(RmtElemText, WritesAndReadsTheStoredForm)
{
    const std::string text = Rec().GetToString();
    // The layout is name length and name, short name length and text, command length and
    // hexadecimal digits, one flag digit, then eight preroll digits. Lengths are three decimal
    // digits. The command length counts bytes, so 002 is followed by four digits. In total
    // 3+3+3+1+3+4+1+8 gives the 26 characters consumed below.
    EXPECT_EQ(text, "003Rec001R00201ab100000101");

    RmtElem back;
    // Set beforehand to show that reading text leaves the extension string alone.
    back.SetExtStr(L"kept");
    ASSERT_EQ(back.SetFromString(text), 26u);
    EXPECT_EQ(back.GetName(), L"Rec");
    EXPECT_EQ(back.GetShName(), L"R");
    EXPECT_EQ(back.GetCmd(), (Bytes{0x01, 0xab}));
    EXPECT_TRUE(back.GetAtStart());
    // Binary digits read back as hexadecimal.
    EXPECT_EQ(back.GetPreroll(), 0x101u);
    EXPECT_EQ(back.GetExtStr(), L"kept");
    EXPECT_TRUE(back.GetDestinations().empty());
}

TEST(RmtElemText, CarriesDestinationsInTheNameField)
{
    RmtElem e = Rec();
    e.AddDestination(L"A");
    e.AddDestination(L"B");
    const std::string text = e.GetToString();
    // The length covers the name and its suffix: 3 for "Rec" plus 9 for "{DST=A,B}" is 12.
    EXPECT_EQ(text.substr(0, 15), "012Rec{DST=A,B}");

    RmtElem back;
    ASSERT_EQ(back.SetFromString(text), text.size());
    EXPECT_EQ(back.GetName(), L"Rec");
    EXPECT_EQ(back.GetDestinations(), (std::list<std::wstring>{L"A", L"B"}));

    // The name ends at the opening brace even if the suffix is not usable. Empty entries count, so
    // "{DST=}" yields one empty destination and "a,,b" yields three. Without the closing brace no
    // destinations are taken.
    const struct
    {
        const char* field;
        const wchar_t* name;
        std::list<std::wstring> destinations;
    } cases[] = {
        {"X{DST=}", L"X", {L""}}, {"X{}", L"X", {}}, {"X{DST=a,,b}", L"X", {L"a", L"", L"b"}},
        {"X{DST=a", L"X", {}},    {"X", L"X", {}},
    };
    for (const auto& c : cases) {
        const std::string field(c.field);
        char length[4];
        std::snprintf(length, sizeof(length), "%03zu", field.size());
        RmtElem r;
        // The 15 zeros complete the element: two empty fields with three-digit lengths, the flag,
        // and eight preroll digits.
        const std::string text = length + field + "000000000000000";
        EXPECT_EQ(r.SetFromString(text), text.size()) << c.field;
        EXPECT_EQ(r.GetName(), c.name) << c.field;
        EXPECT_EQ(r.GetDestinations(), c.destinations) << c.field;
    }
}

// The inputs fail at successive fields: a missing, negative or too large length, a command cut in
// mid-byte, an absent flag, and a preroll that is absent, not numeric or only six characters long.
TEST(RmtElemText, RefusesBadLengthsAndKeepsWhatWasRead)
{
    for (const char* text :
         {"", "-01abc", "abc", "00", "003Re", "003Rec-01R", "003Rec001R0020", "003Rec001R000",
          "003Rec001R0001", "003Rec001R0001zzzzzzzz", "003Rec001R0001000000"}) {
        RmtElem e;
        EXPECT_EQ(e.SetFromString(text), 0u) << text;
    }
    // The short name was read before the command length failed.
    RmtElem e;
    EXPECT_EQ(e.SetFromString("003Rec001Rxyz"), 0u);
    EXPECT_EQ(e.GetName(), L"Rec");
    EXPECT_EQ(e.GetShName(), L"R");
}

TEST(RmtElemText, ReadsPaddedAndSignedLengthsWithinTheirField)
{
    // The next field starts where the lengths say, however many characters the number used.
    RmtElem e;
    // The lengths are "  3", "+01" and " 02". The command pair " 1" gives 01, and the preroll "
    // 000101" still occupies eight characters, so the total remains 26.
    EXPECT_EQ(e.SetFromString("  3Rec+01R 02 1ab1  000101"), 26u);
    EXPECT_EQ(e.GetName(), L"Rec");
    EXPECT_EQ(e.GetCmd(), (Bytes{0x01, 0xab}));
    EXPECT_EQ(e.GetPreroll(), 0x101u);
}

TEST(RmtElemText, ListStopsAtTheFirstMalformedElement)
{
    // Prerolls of 0 and 1 survive the text form unchanged.
    RmtElem first = Rec();
    first.SetPreroll(1);
    RmtElem second = Rec();
    second.SetName(L"Play");
    second.SetAtStart(false);
    second.SetPreroll(0);
    const std::string two = first.GetToString() + second.GetToString();

    RmtList list;
    // The incomplete tail announces three characters and has two. It ends the reading, but the two
    // elements before it are kept.
    media::RmtListFromString(two + "003Re", list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.back()->GetName(), L"Play");
    EXPECT_FALSE(list.back()->GetAtStart());

    std::string written;
    media::RmtListToString(list, written);
    EXPECT_EQ(written, two);
}

TEST(RmtElemText, EveryCutOfAValidListReadsNothingPastIt)
{
    RmtElem e = Rec();
    e.AddDestination(L"Studio");
    const std::string text = e.GetToString();
    // The preroll comes last and needs all eight characters, so no shorter prefix can be a
    // complete element and each cut must return 0.
    for (std::size_t n = 0; n < text.size(); ++n) {
        // A copy of exactly n bytes, so reading past it is caught under the address sanitizer.
        const auto cut = std::make_unique<char[]>(n + 1);
        text.copy(cut.get(), n);
        RmtElem r;
        EXPECT_EQ(r.SetFromString(std::string_view(cut.get(), n)), 0u) << n;
    }
}

TEST(RmtElemText, CutsOverlongFieldsSoTheListStaysReadable)
{
    RmtElem big;
    // Two-byte characters: 1000 bytes, cut to 998 so no character is split.
    big.SetName(std::wstring(500, L'\u00e9'));
    big.SetShName(std::wstring(1200, L's'));
    big.SetCmd(Bytes(1500, 0x7f));
    RmtElem withDestinations;
    // 990 characters plus "{DST=ab}" make 998, which fits. Adding ",toolong" would give 1006, so
    // that destination is dropped whole instead of being shortened.
    withDestinations.SetName(std::wstring(990, L'n'));
    withDestinations.AddDestination(L"ab");
    withDestinations.AddDestination(L"toolong");

    // The ordinary element comes last because it can only be read if the lengths written for the
    // two cut elements match their content.
    RmtList list{std::make_shared<RmtElem>(big), std::make_shared<RmtElem>(withDestinations),
                 std::make_shared<RmtElem>(Rec())};
    std::string text;
    media::RmtListToString(list, text);

    RmtList back;
    media::RmtListFromString(text, back);
    ASSERT_EQ(back.size(), 3u);
    auto it = back.begin();
    EXPECT_EQ((*it)->GetName(), std::wstring(499, L'\u00e9'));
    EXPECT_EQ((*it)->GetShName().size(), 999u);
    EXPECT_EQ((*it)->GetCmd().size(), 999u);
    ++it;
    EXPECT_EQ((*it)->GetName(), std::wstring(990, L'n'));
    EXPECT_EQ((*it)->GetDestinations(), (std::list<std::wstring>{L"ab"}));
    EXPECT_EQ((*++it)->GetName(), L"Rec");
}

TEST(RmtElemJson, WritesOneElementAsAnObjectAndMoreAsAnArray)
{
    RmtElem e = Rec();
    e.SetExtStr(L"ext");
    e.AddDestination(L"A");
    // The target must already be an object, since the list is stored under its "RMT" member.
    JSON::Value v = JSON::Object();
    media::RmtListToJson(v, {std::make_shared<RmtElem>(e)});
    EXPECT_EQ(v.GetString(),
              L"{\"RMT\":{\"ELEM\":{\"AtStart\":1,\"Cmd\":\"0x01ab\",\"ExtStr\":\"ext\",\"Name\":"
              L"\"Rec\",\"Preroll\":5,\"ShName\":\"R\"}}}");

    RmtList one;
    ASSERT_TRUE(media::RmtListFromJson(v, one));
    ASSERT_EQ(one.size(), 1u);
    // JSON stores the preroll as a number, so 5 comes back as 5, not as 0x101.
    EXPECT_EQ(one.front()->GetPreroll(), 5u);
    EXPECT_EQ(one.front()->GetExtStr(), L"ext");
    EXPECT_EQ(one.front()->GetCmd(), (Bytes{0x01, 0xab}));
    // Destinations travel only in the text form, the extension text only in JSON.
    EXPECT_TRUE(one.front()->GetDestinations().empty());
    RmtElem fromText;
    fromText.SetFromString(e.GetToString());
    EXPECT_EQ(fromText.GetExtStr(), L"");

    // The null entry is skipped, leaving two elements. The same v is reused, so the earlier "RMT"
    // content is replaced.
    media::RmtListToJson(v, {std::make_shared<RmtElem>(e), nullptr, std::make_shared<RmtElem>(Rec())});
    EXPECT_EQ(v[L"RMT"][L"ELEM"].Type(), JSON::ObjectType_t::Array);
    RmtList two;
    ASSERT_TRUE(media::RmtListFromJson(v, two));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two.back()->GetExtStr(), L"");

    // Only a list of exactly one is written as an object; an empty one gives an empty array.
    media::RmtListToJson(v, {});
    EXPECT_EQ(v[L"RMT"].GetString(), L"{\"ELEM\":[]}");
}

TEST(RmtElemJson, ReadsWhatItCanAndPassesOverTheRest)
{
    RmtList list;
    // The 7 is passed over because it is not an object, while the object after it is kept despite
    // its bad members: a negative preroll reads as 0 and a numeric name as empty text. Any
    // non-zero number, here 2, sets the flag.
    ASSERT_TRUE(media::RmtListFromJson(
        Parse(R"({"RMT":{"ELEM":[7,{"AtStart":2,"Preroll":-1,"Cmd":"0x0aff","Name":3}]}})"), list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list.front()->GetAtStart());
    EXPECT_EQ(list.front()->GetPreroll(), 0u);
    EXPECT_EQ(list.front()->GetCmd(), (Bytes{0x0a, 0xff}));
    EXPECT_EQ(list.front()->GetName(), L"");

    RmtElem e;
    EXPECT_TRUE(e.SetFromJson(Parse(R"({"AtStart":true,"Preroll":4294967295})")));
    // The flag is read from numbers only, so a JSON true leaves it off.
    EXPECT_FALSE(e.GetAtStart());
    EXPECT_EQ(e.GetPreroll(), 4294967295u);

    // An absent "RMT" or "ELEM" returns false, but a root or "RMT" that is an array throws. In
    // none of these cases is the element already in the list lost.
    EXPECT_FALSE(media::RmtListFromJson(Parse(R"({"X":1})"), list));
    EXPECT_FALSE(media::RmtListFromJson(Parse(R"({"RMT":{}})"), list));
    EXPECT_THROW(media::RmtListFromJson(Parse("[1]"), list), JSON::Exception);
    EXPECT_THROW(media::RmtListFromJson(Parse(R"({"RMT":[]})"), list), JSON::Exception);
    EXPECT_EQ(list.size(), 1u);
}

TEST(RmtElemJson, EnumeratorWalksArraysAndSingleValues)
{
    int calls = 0;
    const auto count = [&calls](const JSON::Value&) { ++calls; };
    media::ComplexJsonEnumerator(Parse("[]"), count);
    EXPECT_EQ(calls, 0);
    media::ComplexJsonEnumerator(Parse("[1,{},\"x\"]"), count);
    EXPECT_EQ(calls, 3);
    std::wstring seen;
    media::ComplexJsonEnumerator(Parse("\"s\""), [&seen](const JSON::Value& v) { seen = v.GetString(); });
    EXPECT_EQ(seen, L"\"s\"");
    // An object counts as a single value even when it has no members, so the callback is invoked
    // once; being an empty std::function, it throws.
    EXPECT_THROW(media::ComplexJsonEnumerator(Parse("{}"), {}), std::bad_function_call);
}

TEST(RmtElem, CloneAndClearCoverEveryMember)
{
    RmtElem e = Rec();
    e.SetExtStr(L"x");
    e.AddDestination(L"D");
    // Clone returns a raw pointer that the caller owns, so it is wrapped at once.
    std::unique_ptr<RmtElem> copy(e.Clone());
    EXPECT_EQ(copy->GetToString(), e.GetToString());
    // The text form omits the extension string, so equal texts do not prove that it was copied.
    EXPECT_EQ(copy->GetExtStr(), L"x");
    copy->Clear();
    // Three empty lengths, the flag and eight preroll digits make 9+1+8, or 18 zeros.
    EXPECT_EQ(copy->GetToString(), "000000000000000000");
    EXPECT_EQ(copy->GetExtStr(), L"");
    EXPECT_TRUE(copy->GetDestinations().empty());
}
