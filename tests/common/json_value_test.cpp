/*
 * Pins down how JSON::Value behaves: type tracking, checked numeric conversions, container access,
 * key paths, deep copies, moves and very deep trees. Failures are checked by their exact message:
 * ThrownText runs a callable and hands back the text of the JSON::Exception it threw, so a
 * reworded message breaks a test. Integer makes a temporary of the integer kind, which many tests
 * use as the value of the wrong type. The tests build their own values and share no state, so they
 * can run in any order.
 */
#include "common/json/json_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using JSON::LiteralValue_t;
using JSON::ObjectType_t;
using JSON::Value;

namespace {

// Only JSON::Exception is caught; any other exception escapes and makes GoogleTest fail the test.
// A callable that returns normally yields the marker text, which equals none of the expected
// messages, so a missing throw fails the comparison too.
template <typename Fn> std::string ThrownText(Fn&& fn)
{
    try {
        fn();
    } catch (const JSON::Exception& e) {
        return e.what();
    }
    return "<no exception>";
}

// Assigns a full 64-bit integer, so limits such as 2147483648LL reach the value without being
// narrowed first.
Value Integer(int64_t v)
{
    Value value;
    value = v;
    return value;
}

}  // namespace

TEST(JsonValue, NewValueIsUndefinedAndHasNoBool)
{
    Value v;
    EXPECT_EQ(v.Type(), ObjectType_t::Undefined);
    // The cast to void drops the result; the conversion runs only for what it throws.
    EXPECT_EQ(ThrownText([&] { (void)static_cast<bool>(v); }),
              "access numeric value for object with another type");
}

TEST(JsonValue, BoolConversion)
{
    Value v;
    // Null is a literal that reads as false, while an undefined value throws.
    v = LiteralValue_t::Null;
    EXPECT_FALSE(static_cast<bool>(v));
    v = true;
    EXPECT_TRUE(static_cast<bool>(v));
    EXPECT_EQ(v.Literal(), LiteralValue_t::True);
    v = 0;
    EXPECT_FALSE(static_cast<bool>(v));
    v = 0.5;
    EXPECT_TRUE(static_cast<bool>(v));
    // NaN reads as true, as in C++ itself, because it does not compare equal to zero.
    v = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(static_cast<bool>(v));
    v = L"text";
    EXPECT_EQ(ThrownText([&] { (void)static_cast<bool>(v); }),
              "access numeric value for object with another type");
}

TEST(JsonValue, IntegerConversionsCheckRange)
{
    EXPECT_EQ(ThrownText([] { (void)static_cast<unsigned int>(Integer(-1)); }), "overflow 'uint32_t' value");
    // The 64-bit unsigned conversion has no range check: -1 comes back as 2^64 - 1, the same bits.
    // The narrower unsigned conversion above rejects it.
    EXPECT_EQ(static_cast<unsigned long>(Integer(-1)), 18446744073709551615UL);
    // 32768 is one past the largest int16_t, and -32768 below is the smallest that still fits. The
    // other widths are probed at their edges in the same way.
    EXPECT_EQ(ThrownText([] { (void)static_cast<short>(Integer(32768)); }), "overflow 'int16_t' value");
    EXPECT_EQ(static_cast<short>(Integer(-32768)), -32768);
    EXPECT_EQ(ThrownText([] { (void)static_cast<int>(Integer(2147483648LL)); }), "overflow 'int32_t' value");
    EXPECT_EQ(static_cast<int>(Integer(-2147483648LL)), std::numeric_limits<int>::min());
    EXPECT_EQ(ThrownText([] { (void)static_cast<unsigned short>(Integer(65536)); }),
              "overflow 'uint16_t' value");
    EXPECT_EQ(static_cast<unsigned short>(Integer(65535)), 65535);
    EXPECT_EQ(static_cast<unsigned int>(Integer(4294967295LL)), 4294967295U);
    EXPECT_EQ(static_cast<long>(Integer(std::numeric_limits<int64_t>::min())),
              std::numeric_limits<long>::min());

    Value big;
    big = 18446744073709551615UL;  // keeps its bits
    EXPECT_EQ(static_cast<long>(big), -1);
}

TEST(JsonValue, WrongKindTexts)
{
    Value s;
    s = L"x";
    // The message texts are collected while the array is initialised, and the loop below only
    // compares them. Narrow types report under a wider name: short as 'int', unsigned short as
    // 'unsigned int', float as 'double'.
    const struct
    {
        std::string text;
        std::string expected;
    } cases[] = {
        {ThrownText([&] { (void)static_cast<short>(s); }), "access 'int' value for object with another type"},
        {ThrownText([&] { (void)static_cast<int>(s); }), "access 'int' value for object with another type"},
        {ThrownText([&] { (void)static_cast<long>(s); }),
         "access 'int64_t' value for object with another type"},
        {ThrownText([&] { (void)static_cast<unsigned short>(s); }),
         "access 'unsigned int' value for object with another type"},
        {ThrownText([&] { (void)static_cast<unsigned int>(s); }),
         "access 'unsigned int' value for object with another type"},
        {ThrownText([&] { (void)static_cast<unsigned long>(s); }),
         "access 'uint64_t' value for object with another type"},
        {ThrownText([&] { (void)static_cast<double>(s); }),
         "access 'double' value for object with another type"},
        {ThrownText([&] { (void)static_cast<float>(s); }),
         "access 'double' value for object with another type"},
        {ThrownText([] { (void)static_cast<const std::wstring&>(Integer(1)); }),
         "access 'wstring' value for non-string object"},
        {ThrownText([] { (void)static_cast<int>(Value(JSON::Object())); }),
         "access 'int' value for object with another type"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, c.expected);
    }
    // Reading an integer as a floating-point number is allowed, so only truly different kinds fail
    // above.
    EXPECT_EQ(static_cast<double>(Integer(3)), 3.0);
    EXPECT_EQ(static_cast<float>(Integer(3)), 3.0F);
    EXPECT_EQ(static_cast<std::wstring_view>(s), L"x");
}

TEST(JsonValue, AssignmentDropsOtherKindsContent)
{
    Value v;
    // Indexing an undefined value by key turns it into an object.
    v[L"a"] = 1;
    v[L"b"] = L"x";
    v = 5;
    EXPECT_EQ(v.Type(), ObjectType_t::Integer);
    EXPECT_EQ(ThrownText([&] { (void)v.ObjectSize(); }), "access object{} size for non-object object");
    // Clear has to come first, because the value is still an integer. The size of zero afterwards
    // shows that members a and b did not survive the assignment of 5.
    v.Clear();
    v.SetTypeObject();
    EXPECT_EQ(v.ObjectSize(), 0U);

    Value s;
    s = std::wstring(L"abc");
    // Assigning text over text replaces it, so the result is d and not abcd.
    s = L"d";
    EXPECT_EQ(static_cast<const std::wstring&>(s), L"d");
}

TEST(JsonValue, CopiesAreDeepAndSelfAssignmentIsHarmless)
{
    Value a;
    // Index 2 on an undefined member creates a three-element array whose first two elements stay
    // undefined.
    a[L"list"][2] = 7;
    a[L"name"] = L"n";
    Value b(a);
    // Writes through the copy; a must still hold 7, or the two would be sharing the list.
    b[L"list"][2] = 8;
    EXPECT_EQ(static_cast<int>(a[L"list"][2]), 7);
    EXPECT_EQ(static_cast<int>(b[L"list"][2]), 8);
    EXPECT_EQ(b[L"list"].ArraySize(), 3U);

    // The alias makes source and target one object. An assignment that cleared its target before
    // reading the source would lose the list here.
    Value& self = a;
    a = self;
    EXPECT_EQ(static_cast<int>(a[L"list"][2]), 7);

    // Assigning a member to its own container must copy before dropping.
    a = a[L"list"];
    // The former object, with its name member, has been replaced by a copy of its own list.
    EXPECT_EQ(a.Type(), ObjectType_t::Array);
    EXPECT_EQ(static_cast<int>(a[2]), 7);
}

TEST(JsonValue, MovesTakeEveryKindAndLeaveTheSourceUndefined)
{
    Value tree;
    tree[L"o"][L"k"] = L"text that needs its own memory";
    tree[L"a"][0] = 2.5;
    tree[L"a"][1] = L"element";
    tree[L"i"] = -7;
    tree[L"l"] = true;
    // Taken before any move and compared again at the end, to show that moving out of copies
    // leaves the tree itself untouched.
    const std::wstring written = tree.GetString();
    for (const wchar_t* key : {L"o", L"a", L"i", L"l"}) {
        // This is a copy, so the move below empties the copy and not the tree member.
        Value member(tree[key]);
        const std::wstring text = member.GetString();
        Value moved(std::move(member));
        // Reading the moved-from value is intended: a move must leave it Undefined, not just in
        // some valid state.
        EXPECT_EQ(member.Type(), ObjectType_t::Undefined);
        EXPECT_EQ(moved.GetString(), text);
        // Move-assigning over every other kind replaces it whole.
        for (const wchar_t* other : {L"o", L"a", L"i", L"l"}) {
            Value target(tree[other]);
            // A new copy is needed in each round because the move empties it. The two loops give 4
            // x 4 = 16 pairings, including a kind moved over itself.
            Value source(moved);
            target = std::move(source);
            EXPECT_EQ(source.Type(), ObjectType_t::Undefined);
            EXPECT_EQ(target.GetString(), text);
        }
    }
    EXPECT_EQ(tree.GetString(), written);
}

TEST(JsonValue, SetTypeFamily)
{
    Value obj(JSON::Object{});
    EXPECT_EQ(ThrownText([&] { obj.SetTypeArray(); }),
              "invalid set type attempt; object already has another type");
    Value arr;
    arr.SetTypeArray();
    arr[0] = 1;
    // Repeating SetTypeArray on an array is accepted and keeps the element already there.
    arr.SetTypeArray();
    EXPECT_EQ(arr.ArraySize(), 1U);

    arr.ClearArray();
    EXPECT_EQ(arr.ArraySize(), 0U);
    Value undefined;
    // ClearArray also accepts an undefined value and turns it into an empty array, but throws for
    // an object.
    undefined.ClearArray();
    EXPECT_EQ(undefined.Type(), ObjectType_t::Array);
    EXPECT_EQ(ThrownText([&] { obj.ClearArray(); }), "invalid clear array attempt; object is not an array");

    Value s;
    s = L"abc";
    // DeleteAll empties the content and keeps the kind: the value still reads as a string. A
    // number has no content to empty, so it throws.
    s.DeleteAll();
    EXPECT_EQ(static_cast<const std::wstring&>(s), L"");
    EXPECT_EQ(ThrownText([] { Integer(1).DeleteAll(); }),
              "attempt to delete all content; must be object/array/string");
}

TEST(JsonValue, ArrayGrowthFollowsSteps)
{
    Value v;
    // Writing past the end grows the array to the index plus one, here 6, and fills the gap with
    // undefined elements.
    v[5] = 1;
    EXPECT_EQ(v.ArraySize(), 6U);
    EXPECT_EQ(v[0].Type(), ObjectType_t::Undefined);
    Value w;
    w[16] = 1;
    EXPECT_EQ(w.ArraySize(), 17U);

    Value sized;
    // The second argument gives the new elements their kind, so they are empty objects at once
    // instead of undefined.
    sized.SetArraySize(3, ObjectType_t::Object);
    EXPECT_EQ(sized.ArraySize(), 3U);
    EXPECT_EQ(sized[2].Type(), ObjectType_t::Object);
    EXPECT_EQ(sized[2].ObjectSize(), 0U);
    sized[1][L"k"] = 1;
    EXPECT_EQ(sized[1].ObjectSize(), 1U);
    Value texts;
    texts.SetArraySize(2, ObjectType_t::String);
    EXPECT_EQ(static_cast<const std::wstring&>(texts[1]), L"");
    // Shrinks the array from three elements to one.
    sized.SetArraySize(1);
    EXPECT_EQ(sized.ArraySize(), 1U);
    EXPECT_EQ(ThrownText([] { Integer(1).SetArraySize(2); }),
              "invalid set type attempt; object already has another type");
}

TEST(JsonValue, ArrayAccessErrors)
{
    Value arr;
    arr[1] = 2;
    // The const reference selects the const operator[], which throws for a bad index where the
    // non-const one would grow the array.
    const Value& c = arr;
    // Binding to a const reference keeps the temporary alive until the test ends.
    const Value& number = Value(Integer(1));
    EXPECT_EQ(ThrownText([&] { (void)c[-1]; }), "access array[] element with negative index");
    // The index is checked before the kind: a negative index on a number reports the index, while
    // index 0 reports the kind.
    EXPECT_EQ(ThrownText([&] { (void)number[-1]; }), "access array[] element with negative index");
    EXPECT_EQ(ThrownText([&] { (void)number[0]; }), "access array[] element for non-array object");
    // The array has two elements, so 2 is the first index out of bounds.
    EXPECT_EQ(ThrownText([&] { (void)c[2U]; }), "index out of array bounds in array[] element access");
    EXPECT_EQ(ThrownText([&] { (void)arr[static_cast<short>(-1)]; }),
              "access array[] element with negative index");
    EXPECT_EQ(ThrownText([&] { Integer(1)[0] = 1; }), "access array[] element for non-array object");
    EXPECT_EQ(ThrownText([&] { arr.Delete(5U); }), "index out of array bounds in array delete element");
    EXPECT_EQ(ThrownText([&] { Integer(1).Delete(0U); }),
              "attempt to delete array element for non-array value");
    EXPECT_EQ(ThrownText([&] { (void)number.ArraySize(); }), "access array[] size for non-array object");

    // The array is now undefined, 2, 3. Deleting element 0 moves the others down, so 2 ends up at
    // index 0 and 3 at index 1, and c sees the same change.
    arr[2] = 3;
    arr.Delete(0U);
    EXPECT_EQ(arr.ArraySize(), 2U);
    EXPECT_EQ(static_cast<int>(arr[0]), 2);
    EXPECT_EQ(static_cast<int>(c[1L]), 3);
}

TEST(JsonValue, ObjectAccess)
{
    Value v;
    // Non-const access by key inserts the missing member as undefined, so the object has size 1
    // before anything is assigned.
    Value& a = v[L"a"];
    EXPECT_EQ(v.Type(), ObjectType_t::Object);
    EXPECT_EQ(a.Type(), ObjectType_t::Undefined);
    EXPECT_EQ(v.ObjectSize(), 1U);
    EXPECT_EQ(ThrownText([] { Integer(1)[L"a"] = 1; }), "access object{} item for non-object object");

    const Value empty = JSON::Object();
    const Value& cv = v;
    EXPECT_EQ(ThrownText([&] { (void)Integer(1).Find(L"a"); }), "access object{} item for non-object object");
    // An empty object and a missing key in a filled one give different messages.
    EXPECT_EQ(ThrownText([&] { (void)empty[L"a"]; }), "access item in empty object{}");
    EXPECT_EQ(ThrownText([&] { (void)cv[L"b"]; }), "key not found in object{} for item access");
    const Value number = Integer(1);
    EXPECT_EQ(ThrownText([&] { (void)number[L"a"]; }), "access object{} item for non-object object");

    v[std::wstring(L"moved")] = 3;
    EXPECT_NE(v.Find(L"moved"), nullptr);
    // On an object, Find answers a missing key with null; it throws only when the value is no
    // object.
    EXPECT_EQ(v.Find(L"zzz"), nullptr);
    auto [key, member] = cv.FindEx(L"moved");
    EXPECT_EQ(key, L"moved");
    // Stops the test here on null, since the next line dereferences the pointer.
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(static_cast<int>(*member), 3);
    // Unlike Find, FindEx does not throw for a value that is no object, but returns a null
    // pointer.
    EXPECT_EQ(number.FindEx(L"a").second, nullptr);
    EXPECT_EQ(cv.FindEx(L"none").second, nullptr);
    EXPECT_TRUE(cv.FindEx(L"none").first.empty());
}

TEST(JsonValue, DeleteByKey)
{
    Value v;
    // Deleting from an undefined value returns false, yet still turns the value into an empty
    // object.
    EXPECT_FALSE(v.Delete(L"a"));
    EXPECT_EQ(v.Type(), ObjectType_t::Object);
    EXPECT_EQ(v.ObjectSize(), 0U);
    v[L"a"] = 1;
    EXPECT_TRUE(v.Delete(L"a"));
    EXPECT_FALSE(v.Delete(L"a"));
    EXPECT_EQ(ThrownText([] { Integer(1).Delete(L"a"); }), "attempt to delete subobject{} for non-object");
}

TEST(JsonValue, KeyPaths)
{
    Value v;
    EXPECT_EQ(ThrownText([&] { (void)v.FindMultiKey(L"a", L'/'); }),
              "access object{} item for non-object object");
    v.SetTypeObject();
    // The first part is missing, so the walk ends with null instead of an error.
    EXPECT_EQ(v.FindMultiKey(L"a/b", L'/'), nullptr);
    EXPECT_EQ(ThrownText([&] { (void)v.FindMultiKey(L"", L'/'); }), "invalid key");
    // Part a must exist for the next check, so that the path with the trailing separator is not
    // cut short by a missing first part.
    v[L"a"].SetTypeObject();
    EXPECT_EQ(ThrownText([&] { (void)v.FindMultiKey(L"a/", L'/'); }), "invalid key");
    v[L"n"] = 1;
    // Member n is an integer, so the path cannot go on below it. That is an error, unlike a part
    // that is merely missing.
    EXPECT_EQ(ThrownText([&] { (void)v.FindMultiKey(L"n/x", L'/'); }),
              "access object{} item for non-object object");

    Value w;
    // At creates what is missing along the path: a becomes an object, and the last part b stays
    // undefined until something is assigned.
    w.At(L"a/b", L'/');
    ASSERT_EQ(w.Type(), ObjectType_t::Object);
    ASSERT_EQ(w[L"a"].Type(), ObjectType_t::Object);
    EXPECT_EQ(w[L"a"].ObjectSize(), 1U);
    EXPECT_EQ(w[L"a"][L"b"].Type(), ObjectType_t::Undefined);
    w.At(L"a/b", L'/') = 4;
    const Value* found = w.FindMultiKey(L"a/b", L'/');
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(static_cast<int>(*found), 4);
    // At accepts an empty part, which FindMultiKey rejects: x gets a member whose key is empty.
    w.At(L"x//y", L'/') = 1;
    EXPECT_NE(w[L"x"].Find(L""), nullptr);

    EXPECT_FALSE(w.DeleteMultiKey(L"q/b", L'/'));
    // Here b is the integer 4. With c and d both still to go, the call just returns false; with c
    // as the last part, the delete is aimed at b itself and throws.
    EXPECT_FALSE(w.DeleteMultiKey(L"a/b/c/d", L'/'));
    EXPECT_EQ(ThrownText([&] { w.DeleteMultiKey(L"a/b/c", L'/'); }),
              "attempt to delete subobject{} for non-object");
    EXPECT_TRUE(w.DeleteMultiKey(L"a/b", L'/'));
    // Only the last part is removed; its parent stays behind as an empty object.
    EXPECT_EQ(w[L"a"].ObjectSize(), 0U);
}

TEST(JsonValue, EnumSubObjectsVisitsInKeyOrder)
{
    Value v;
    v[L"b"] = 1;
    v[L"a"] = 2;
    v[L"ab"] = 3;
    std::vector<std::wstring> keys;
    v.EnumSubObjects([&](const std::wstring& key, const Value&) { keys.push_back(key); });
    // Members come in key order, not in the order of insertion, and a key precedes longer keys
    // that begin with it: a, ab, b.
    EXPECT_EQ(keys, (std::vector<std::wstring>{L"a", L"ab", L"b"}));
    EXPECT_EQ(v.GetMap().size(), 3U);
    EXPECT_EQ(ThrownText([] { Integer(1).EnumSubObjects([](const std::wstring&, const Value&) {}); }),
              "enumerate object{} items for non-object object");
    EXPECT_EQ(ThrownText([] { (void)Integer(1).GetMap(); }), "map access for a non-map object");
}

TEST(JsonValue, TryGetGivesDefaultOnAnyFailure)
{
    Value v;
    v[L"s"] = L"text";
    v[L"i"] = 7;
    v[L"big"] = 5000000000LL;
    v[L"d"] = 2.5;
    EXPECT_EQ(v.TryGet<int>(L"s", -1), -1);
    EXPECT_EQ(v.TryGet<int>(L"missing", -1), -1);
    EXPECT_EQ(v.TryGet<int>(L"i", -1), 7);
    // 5000000000 is above 4294967295, so the range error ends in the default value as well.
    EXPECT_EQ(v.TryGet<unsigned int>(L"big", 9U), 9U);
    EXPECT_EQ(v.TryGet<double>(L"i", 0.0), 7.0);
    EXPECT_EQ(v.TryGet<float>(L"d", 0.0F), 2.5F);
    EXPECT_EQ(v.TryGet<std::wstring>(L"s", L"default"), L"text");
    // An integer is not turned into text, so the default comes back.
    EXPECT_EQ(v.TryGet<std::wstring>(L"i", L"default"), L"default");
    Value arr;
    arr[0] = 1;
    EXPECT_EQ(arr.TryGet<int>(L"i", -1), -1);
}

TEST(JsonValue, TryGetArray)
{
    Value v;
    v[L"list"][0] = 1;
    v[L"list"][1] = 2;
    v[L"list"][2] = L"three";
    auto toInt = [](const Value& e) { return static_cast<int>(e); };
    // The leftover 9 shows that the call discards what the vector held before.
    std::vector<int> out{9};
    // The third element makes toInt throw. The call then returns false, but the 1 and 2 converted
    // before it stay in the vector.
    EXPECT_FALSE(v.TryGetArray(L"list", out, toInt));
    EXPECT_EQ(out, (std::vector<int>{1, 2}));
    // A missing key also empties the vector.
    EXPECT_FALSE(v.TryGetArray(L"none", out, toInt));
    EXPECT_TRUE(out.empty());
    v[L"list"].Delete(2U);
    EXPECT_TRUE(v[L"list"].TryGetArray(out, toInt));
    EXPECT_EQ(out, (std::vector<int>{1, 2}));
    // Without a key the value itself must be the array, and v is an object.
    EXPECT_FALSE(v.TryGetArray(out, toInt));
}

TEST(JsonValue, ExceptionTextIsCut)
{
    const std::string longText(400, 'x');
    JSON::Exception e(longText.c_str());
    // Of the 400 characters, the first 255 are kept.
    EXPECT_EQ(std::string(e.what()), longText.substr(0, 255));
}

TEST(JsonValue, DeepTreesCopyAndDestroyWithoutRecursion)
{
    // Far deeper than any stack could follow recursively.
    constexpr int depth = 200000;
    Value root;
    Value* v = &root;
    for (int i = 0; i < depth; ++i) {
        // Levels whose number divides by 100 are arrays and the rest objects, so the chain mixes
        // 2000 arrays with 198000 objects.
        v = (i % 100 != 0) ? &(*v)[L"k"] : &(*v)[0];
    }
    *v = 1;
    Value copy(root);
    const Value* c = &copy;
    for (int i = 0; i < depth; ++i) {
        // Has to repeat the choice made while building. Const access throws if the copy lacks a
        // level, where non-const access would quietly create it.
        c = (i % 100 != 0) ? &(*c)[L"k"] : &(*c)[0];
    }
    EXPECT_EQ(static_cast<int>(*c), 1);
    // The two trees are released in different ways, one by Clear and the other by assigning a
    // number over it.
    root.Clear();
    copy = 5;
    EXPECT_EQ(static_cast<int>(copy), 5);
}
