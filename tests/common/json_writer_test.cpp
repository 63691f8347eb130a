/*
 * Checks the text that JSON::Value writes, both against fixed strings and by reading it back.
 * TreeGenerator fills a random tree from a seed; the tree is written, parsed by Value::Parse,
 * compared by SameTree and written again, and both texts must match. Fixed cases cover escaping,
 * non-finite doubles, undefined values and very deep nesting.
 */
#include "common/json/json_parser.h"
#include "common/json/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

using JSON::LiteralValue_t;
using JSON::ObjectType_t;
using JSON::Value;

namespace {

// The output string belongs to the caller, so text written before the exception can still be
// examined afterwards.
std::string ThrownText(const Value& v, std::wstring& out)
{
    try {
        v.GetString(out);
    } catch (const JSON::Exception& e) {
        return e.what();
    }
    return "<no exception>";
}

// Structural equality, doubles compared bit for bit.
bool SameTree(const Value& a, const Value& b)
{
    // An integer 5 and a double 5.0 count as different. The conversions below also need both sides
    // to be of one kind, since they throw on a wrong one.
    if (a.Type() != b.Type()) {
        return false;
    }
    switch (a.Type()) {
    case ObjectType_t::Undefined:
        return true;
    case ObjectType_t::Literal:
        return a.Literal() == b.Literal();
    case ObjectType_t::Integer:
        return static_cast<long>(a) == static_cast<long>(b);
    case ObjectType_t::Double: {
        const double x = a;
        const double y = b;
        // Comparing bytes tells 0.0 from -0.0, which the == operator would call equal.
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case ObjectType_t::String:
        return static_cast<const std::wstring&>(a) == static_cast<const std::wstring&>(b);
    case ObjectType_t::Array:
        if (a.ArraySize() != b.ArraySize()) {
            return false;
        }
        for (size_t i = 0; i < a.ArraySize(); ++i) {
            if (!SameTree(a[i], b[i])) {
                return false;
            }
        }
        return true;
    case ObjectType_t::Object: {
        // With equal sizes, finding each key of a in b is enough to prove that the key sets match.
        if (a.ObjectSize() != b.ObjectSize()) {
            return false;
        }
        bool same = true;
        a.EnumSubObjects([&](const std::wstring& key, const Value& member) {
            const Value* other = b.Find(key);
            // The enumeration is not stopped early, so the flag stays false once a member differs.
            // The null test must come before the dereference.
            same = same && other != nullptr && SameTree(member, *other);
        });
        return same;
    }
    }
    return false;
}

// All randomness comes from one engine, so the seed printed by a failing test rebuilds the same
// tree. Adding or reordering a draw changes the tree that a seed stands for.
class TreeGenerator
{
public:
    explicit TreeGenerator(uint32_t seed) : _rng(seed) {}

    // Expects a fresh, undefined v, because setting a container type throws on a value of another
    // kind. The depth counts the levels still allowed: at 0 only kinds 0 to 5, the scalars, can be
    // drawn, which ends the recursion.
    void Fill(Value& v, int depth)
    {
        const int kind = Pick(depth > 0 ? 9 : 6);
        switch (kind) {
        case 0:
            v = LiteralValue_t::Null;
            break;
        case 1:
            v = Pick(2) == 0;
            break;
        case 2:
            v = Integer();
            break;
        case 3:
            v = Double();
            break;
        case 4:
        case 5:
            v = Text();
            break;
        case 6:
        case 7: {
            const int n = Pick(5);
            v.SetTypeObject();
            for (int i = 0; i < n; ++i) {
                Value member;
                Fill(member, depth - 1);
                // Keys may repeat, and a later member then replaces the earlier one, so the object
                // can end up with fewer than n members.
                v[Text()] = std::move(member);
            }
            break;
        }
        default: {
            const int n = Pick(5);
            v.SetTypeArray();
            for (int i = 0; i < n; ++i) {
                // Each index grows the array by one element, which is filled at once. No undefined
                // gap remains, which the writer would refuse.
                Fill(v[i], depth - 1);
            }
            break;
        }
        }
    }

private:
    // Returns 0 to n - 1, as the distribution includes both bounds; n must be at least 1.
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(_rng); }

    int64_t Integer()
    {
        switch (Pick(4)) {
        case 0:
            return std::numeric_limits<int64_t>::min();
        case 1:
            return std::numeric_limits<int64_t>::max();
        case 2:
            // Gives -1000 to 1000.
            return Pick(2001) - 1000;
        default:
            return static_cast<int64_t>(_rng());
        }
    }

    double Double()
    {
        switch (Pick(6)) {
        case 0: {
            // Any finite bit pattern, subnormals included.
            for (;;) {
                const uint64_t bits = _rng();
                double d;
                std::memcpy(&d, &bits, sizeof d);
                // Infinities and NaN are drawn again. NaN in particular is written as null and
                // could not come back as a double.
                if (std::isfinite(d)) {
                    return d;
                }
            }
        }
        case 1:
            return std::uniform_real_distribution<double>(-1e6, 1e6)(_rng);
        case 2:
            return static_cast<double>(Pick(100000)) / 1000.0;
        case 3:
            return Pick(2) == 0 ? 0.0 : -0.0;
        case 4:
            // The exponent runs from -1074 to 1023, from the smallest subnormal to the largest
            // power of two a double can hold.
            return std::ldexp(1.0, Pick(2098) - 1074);
        default:
            return Pick(2) == 0 ? std::numeric_limits<double>::max()
                                : std::numeric_limits<double>::denorm_min();
        }
    }

    std::wstring Text()
    {
        static const wchar_t special[] = {L'"',  L'\\', L'/', L'\b', L'\f', L'\n',
                                          L'\r', L'\t', 0x01, 0x1F,  0x7F,  0xE9};
        std::wstring s;
        // Zero to seven characters, so empty strings and empty keys occur too.
        const int n = Pick(8);
        for (int i = 0; i < n; ++i) {
            switch (Pick(5)) {
            case 0:
                s.push_back(special[Pick(sizeof(special) / sizeof(special[0]))]);
                break;
            case 1:
                // Covers 0x80 to 0xD7FF and stops just before the surrogates.
                s.push_back(static_cast<wchar_t>(0x80 + Pick(0xD800 - 0x80)));
                break;
            case 2:
                // Covers 0x10000 to 0x10FFFF in one character, which needs a wchar_t of 32 bits.
                s.push_back(static_cast<wchar_t>(0x10000 + Pick(0x100000)));
                break;
            case 3:
                s.push_back(static_cast<wchar_t>(Pick(0x20)));
                break;
            default:
                // Covers the printable ASCII range, 0x20 to 0x7E.
                s.push_back(static_cast<wchar_t>(0x20 + Pick(0x5F)));
                break;
            }
        }
        return s;
    }

    std::mt19937_64 _rng;
};

}  // namespace

TEST(JsonWriter, ScalarsAndContainers)
{
    const auto text = [](auto assign) {
        Value v;
        assign(v);
        return v.GetString();
    };
    EXPECT_EQ(text([](Value& v) { v = -5; }), L"-5");
    // A whole double keeps its .0, so that it is read back as a double and not as an integer.
    EXPECT_EQ(text([](Value& v) { v = 5.0; }), L"5.0");
    EXPECT_EQ(text([](Value& v) { v = 0.0; }), L"0.0");
    EXPECT_EQ(text([](Value& v) { v = 0.3; }), L"0.3");
    EXPECT_EQ(text([](Value& v) { v = std::numeric_limits<int64_t>::min(); }), L"-9223372036854775808");
    EXPECT_EQ(text([](Value& v) { v = LiteralValue_t::Null; }), L"null");
    EXPECT_EQ(text([](Value& v) { v = true; }), L"true");
    EXPECT_EQ(text([](Value& v) { v = false; }), L"false");
    EXPECT_EQ(text([](Value& v) { v.SetTypeObject(); }), L"{}");
    EXPECT_EQ(text([](Value& v) { v.SetTypeArray(); }), L"[]");
    EXPECT_EQ(text([](Value& v) {
                  v[L"b"] = 1;
                  v[L"a"] = 2;
                  // Element 1 is set before element 0, yet the text follows the index, just as
                  // members follow their keys.
                  v[L"ab"][1] = L"x";
                  v[L"ab"][0].SetTypeObject();
              }),
              L"{\"a\":2,\"ab\":[{},\"x\"],\"b\":1}");
}

TEST(JsonWriter, NonFiniteDoubles)
{
    Value v;
    v = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(v.GetString(), L"null");
    v = std::numeric_limits<double>::infinity();
    // The spelling of infinity is left open here; it only has to parse back to the same value.
    const std::wstring inf = v.GetString();
    Value back;
    ASSERT_TRUE(Value::Parse(inf, back));
    EXPECT_EQ(static_cast<double>(back), std::numeric_limits<double>::infinity());
    v = -std::numeric_limits<double>::infinity();
    ASSERT_TRUE(Value::Parse(v.GetString(), back));
    EXPECT_EQ(static_cast<double>(back), -std::numeric_limits<double>::infinity());
}

TEST(JsonWriter, Escaping)
{
    const struct
    {
        std::wstring text;
        const wchar_t* written;
    } cases[] = {
        {L"\"/\t", L"\"\\\"\\/\\t\""},
        {L"\\\b\f\n\r", L"\"\\\\\\b\\f\\n\\r\""},
        {std::wstring{wchar_t(0x01), wchar_t(0x1B), wchar_t(0x1F)}, L"\"\\u0001\\u001B\\u001F\""},
        {std::wstring(1, L'\0'), L"\"\\u0000\""},
        {L"\x7F\xE9 plain", L"\"\x7F\xE9 plain\""},
        {std::wstring{wchar_t(0xD800)}, L"\"\xD800\""},
        {L"\U0001F600", L"\"\U0001F600\""},
        {L"", L"\"\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JSON::PutJsonString(c.text), c.written);
        // This overload appends, so the x must remain in front of the quoted text.
        std::wstring out = L"x";
        EXPECT_EQ(JSON::PutJsonString(out, c.text), std::wstring(L"x") + c.written);
    }
}

TEST(JsonWriter, UndefinedValueThrowsAndKeepsTextSoFar)
{
    Value v;
    std::wstring out;
    EXPECT_EQ(ThrownText(v, out), "JSON value undefined: cannot generate text representation");
    // Naming the key is enough to create an undefined member.
    v[L"a"];
    out.clear();
    EXPECT_EQ(ThrownText(v, out), "JSON value undefined: cannot generate text representation");
    // The key and colon are written before the undefined value is reached, and they stay in the
    // string.
    EXPECT_EQ(out, L"{\"a\":");
    Value arr;
    arr[0] = 1;
    // Leaves element 1 undefined, so writing fails after the first element and its comma.
    arr[2] = 2;
    out.clear();
    EXPECT_EQ(ThrownText(arr, out), "JSON value undefined: cannot generate text representation");
    EXPECT_EQ(out, L"[1,");
}

TEST(JsonWriter, DeepTreeIsWrittenWithoutRecursion)
{
    constexpr int depth = 100000;
    Value root;
    Value* v = &root;
    for (int i = 0; i < depth; ++i) {
        v = &(*v)[L"k"];
    }
    *v = 1;
    const std::wstring text = root.GetString();
    // Each level adds five characters in front, {"k":, and one closing brace, with the single
    // digit in the middle: 500000 + 1 + 100000 = 600001.
    EXPECT_EQ(text.size(), depth * 5 + 1 + depth);
}

TEST(JsonWriter, RandomTreesRoundTripExactly)
{
    for (uint32_t seed = 1; seed <= 2000; ++seed) {
        TreeGenerator generator(seed);
        Value tree;
        generator.Fill(tree, 4);
        const std::wstring text = tree.GetString();
        Value back;
        ASSERT_TRUE(Value::Parse(text, back)) << "seed " << seed << " " << testing::PrintToString(text);
        ASSERT_TRUE(SameTree(tree, back)) << "seed " << seed;
        // Writing the parsed tree again must give the same text, not just an equal tree.
        ASSERT_EQ(back.GetString(), text) << "seed " << seed;
    }
}
