/*
 * Checks user attributes, which hold an id, a name and a list of shared value objects, and the
 * dictionary between predefined attribute names and enum values. Values enter an attribute through
 * AddValue, from JSON or from database rows, and these routes append to one list whose order the
 * tests compare. The JSON written depends on the count: no member, one object or an array. Reading
 * is lenient about a single value but throws when the attribute itself is not an object.
 */
#include "items/user_attribute.h"

#include "items/fake_db_loader.h"

#include "media/json_text.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

using media::PhonoElemType;
using media::PredefinedAttribute;
using media::UserAttribute;
using media::UserAttributeValue;

namespace {

// Read while static objects are built, in whatever order the files come.
const std::wstring nameDuringStaticInit = media::PredefinedAttributeToString(PredefinedAttribute::Artists);
// The order in which source files initialise their statics is not fixed, so a table filled by
// another file's constructor could still be empty at this point.
const PredefinedAttribute valueDuringStaticInit = media::StringToPredefinedAttributeString(L"Authors");

using AttributeEntry = std::pair<unsigned, std::wstring>;
using AttributeList = std::vector<AttributeEntry>;

// Gives id and name in list order. The type is left out, so tests that care about it check it
// separately. Entries are dereferenced, so the list must hold no null pointer.
AttributeList Entries(const UserAttribute& attribute)
{
    AttributeList entries;
    for (const auto& value : attribute.GetValues()) {
        entries.emplace_back(value->GetId(), value->GetName());
    }
    return entries;
}

}  // namespace

// Zero stands for "not found": value 0 and the unlisted 4 give an empty name, and an unknown name
// gives 0. Names match whole and exactly, without case folding or trimming.
TEST(PredefinedAttribute, NamesBothWays)
{
    EXPECT_EQ(media::PredefinedAttributeToString(PredefinedAttribute::Categories), L"Categories");
    EXPECT_EQ(media::PredefinedAttributeToString(PredefinedAttribute::Artists), L"Artists");
    EXPECT_EQ(media::PredefinedAttributeToString(PredefinedAttribute::Authors), L"Authors");
    EXPECT_EQ(media::PredefinedAttributeToString(PredefinedAttribute{0}), L"");
    EXPECT_EQ(media::PredefinedAttributeToString(static_cast<PredefinedAttribute>(4)), L"");

    EXPECT_EQ(media::StringToPredefinedAttributeString(L"Authors"), PredefinedAttribute::Authors);
    EXPECT_EQ(media::StringToPredefinedAttributeString(L"Categories"), PredefinedAttribute::Categories);
    for (const wchar_t* name : {L"authors", L"Author", L"Authors ", L""}) {
        EXPECT_EQ(media::StringToPredefinedAttributeString(name), PredefinedAttribute{0}) << name;
    }
    EXPECT_EQ(media::PREFED_ATTR_CONV.ToStr(PredefinedAttribute::Artists), L"Artists");
}

TEST(PredefinedAttribute, WorksWithoutTheLibraryModules)
{
    EXPECT_EQ(nameDuringStaticInit, L"Artists");
    EXPECT_EQ(valueDuringStaticInit, PredefinedAttribute::Authors);

    // The item module down, as before the library is set up: the dictionary does not depend on it.
    media::impl::term_module_media_elem();
    const std::wstring name = media::PredefinedAttributeToString(PredefinedAttribute::Categories);
    const PredefinedAttribute value = media::StringToPredefinedAttributeString(L"Artists");
    // Starts the module again before the comparisons, so that later tests in this process find it
    // running.
    media::impl::init_module_media_elem();
    EXPECT_EQ(name, L"Categories");
    EXPECT_EQ(value, PredefinedAttribute::Artists);
}

// 4294967295 is the largest id that fits; one more, a negative, a fraction or a text reads as 0.
// Even JSON that is no object is accepted and gives an empty value.
TEST(UserAttributeValue, ReadsIdOnlyFromAnUnsigned32BitInteger)
{
    const struct
    {
        const wchar_t* json;
        unsigned id;
        const wchar_t* name;
    } cases[] = {
        {LR"({"ID":7,"Name":"calm"})", 7, L"calm"},
        {LR"({"ID":4294967295,"Name":"max"})", 4294967295u, L"max"},
        {LR"({"ID":-1,"Name":"a"})", 0, L"a"},
        {LR"({"ID":4294967296,"Name":"a"})", 0, L"a"},
        {LR"({"ID":2.5,"Name":"a"})", 0, L"a"},
        {LR"({"ID":"5","Name":"a"})", 0, L"a"},
        {LR"({"ID":5,"Name":12})", 5, L""},
        {LR"({})", 0, L""},
        {LR"([1,2])", 0, L""},
        {LR"("text")", 0, L""},
    };
    for (const auto& c : cases) {
        // The value starts out filled, so the cases show that id and name are overwritten even
        // when the JSON lacks them, while the type stays.
        UserAttributeValue value(99, L"old", PhonoElemType::News);
        EXPECT_TRUE(value.SetFromJson(ParseJson(c.json)));
        EXPECT_EQ(value.GetId(), c.id) << c.json;
        EXPECT_EQ(value.GetName(), c.name) << c.json;
        EXPECT_EQ(value.GetType(), PhonoElemType::News) << c.json;
    }
}

// Members are set inside the given object, so "Other" survives. The type is not written.
TEST(UserAttributeValue, WritesIdAndNameKeepingOtherMembers)
{
    JSON::Value v = ParseJson(LR"({"Other":1})");
    UserAttributeValue(4, L"Ünïcode", PhonoElemType::Music).GetToJson(v);
    EXPECT_EQ(v.GetString(), LR"({"ID":4,"Name":"Ünïcode","Other":1})");
}

// Readers of this output must expect "Values" to be missing, an object or an array. A value added
// by name alone gets id 0.
TEST(UserAttribute, WritesValuesAsObjectForOneAndArrayForMore)
{
    UserAttribute attribute(5, L"Mood");
    JSON::Value none;
    attribute.GetToJson(none);
    EXPECT_EQ(none.GetString(), LR"({"ID":5,"Name":"Mood"})");

    attribute.AddValue(media::CreateUserAttributeValue(3, L"calm"));
    JSON::Value one;
    attribute.GetToJson(one);
    EXPECT_EQ(one.GetString(), LR"({"ID":5,"Name":"Mood","Values":{"ID":3,"Name":"calm"}})");

    attribute.AddValue(L"fast");
    JSON::Value two;
    attribute.GetToJson(two);
    EXPECT_EQ(two.GetString(),
              LR"({"ID":5,"Name":"Mood","Values":[{"ID":3,"Name":"calm"},{"ID":0,"Name":"fast"}]})");

    // What is written reads back as the same list.
    UserAttribute back;
    back.SetFromJson(two);
    EXPECT_EQ(back.GetId(), 5u);
    EXPECT_EQ(back.GetName(), L"Mood");
    EXPECT_EQ(Entries(back), (AttributeList{{3, L"calm"}, {0, L"fast"}}));
}

// One value is written as members of an object, two as elements of an array, and neither converts
// an existing "Values" of the other kind. Writing into a reused JSON value can therefore throw
// once the count has changed.
TEST(UserAttribute, WritingOverAValuesMemberOfAnotherKindThrows)
{
    UserAttribute one(1, L"A");
    one.AddValue(L"x");
    UserAttribute two(1, L"A");
    two.AddValue(L"x");
    two.AddValue(L"y");

    JSON::Value hasArray = ParseJson(LR"({"Values":[1]})");
    // EXPECT_THROW does not compare the message, so the exception is caught by hand and its
    // absence reported explicitly.
    try {
        one.GetToJson(hasArray);
        ADD_FAILURE() << "no exception";
    } catch (const JSON::Exception& e) {
        EXPECT_STREQ(e.what(), "invalid set type attempt; object already has another type");
    }
    JSON::Value hasObject = ParseJson(LR"({"Values":{"ID":1}})");
    EXPECT_THROW(two.GetToJson(hasObject), JSON::Exception);

    // The same kind is written over, keeping what lies beyond.
    JSON::Value longer = ParseJson(LR"({"Values":[{},{},{"Keep":true}]})");
    // Elements 0 and 1 are filled and element 2 remains, so leftovers of a longer list are not
    // removed.
    two.GetToJson(longer);
    EXPECT_EQ(longer[L"Values"].ArraySize(), 3u);
    EXPECT_EQ(static_cast<const std::wstring&>(longer[L"Values"][1][L"Name"]), L"y");
    // With no values the member is left alone.
    JSON::Value untouched = ParseJson(LR"({"Values":7})");
    UserAttribute(2, L"B").GetToJson(untouched);
    EXPECT_EQ(untouched.GetString(), LR"({"ID":2,"Name":"B","Values":7})");
}

// "Value" is split at semicolons. "calm;;fast;" gives calm, an empty name and fast, because
// nothing is added for the empty piece after the last semicolon; so ";" gives one empty name and
// "" gives none. Array elements that are not objects still take a place, with id 0 and an empty
// name.
TEST(UserAttribute, ReadsValuesFromEveryForm)
{
    const struct
    {
        const wchar_t* json;
        AttributeList entries;
    } cases[] = {
        {LR"({"ID":1,"Name":"M","Values":{"ID":3,"Name":"calm"}})", {{3, L"calm"}}},
        {LR"({"Values":[{"ID":1,"Name":"a"},{"ID":2,"Name":"b"}]})", {{1, L"a"}, {2, L"b"}}},
        {LR"({"Values":[{"ID":1,"Name":"a"},5,"x"]})", {{1, L"a"}, {0, L""}, {0, L""}}},
        {LR"({"Values":[]})", {}},
        // "Values" wins over "Value".
        {LR"({"Values":{"ID":1,"Name":"a"},"Value":"b;c"})", {{1, L"a"}}},
        {LR"({"Value":"calm;;fast;"})", {{0, L"calm"}, {0, L""}, {0, L"fast"}}},
        {LR"({"Value":";a"})", {{0, L""}, {0, L"a"}}},
        {LR"({"Value":"solo"})", {{0, L"solo"}}},
        {LR"({"Value":";"})", {{0, L""}}},
        {LR"({"Value":""})", {}},
        {LR"({"Value":3})", {}},
        {LR"({"ID":1})", {}},
    };
    for (const auto& c : cases) {
        UserAttribute attribute;
        EXPECT_TRUE(attribute.SetFromJson(ParseJson(c.json)));
        EXPECT_EQ(Entries(attribute), c.entries) << c.json;
        for (const auto& value : attribute.GetValues()) {
            EXPECT_EQ(value->GetType(), PhonoElemType::Undefined) << c.json;
        }
    }
}

// The second reading replaces id and name but adds to the values. To load afresh, start from a new
// attribute.
TEST(UserAttribute, ReadingAgainAppends)
{
    const JSON::Value first = ParseJson(LR"({"ID":1,"Name":"A","Values":{"ID":1,"Name":"a"}})");
    const JSON::Value second = ParseJson(LR"({"ID":2,"Name":"B","Value":"b;c"})");
    UserAttribute attribute;
    attribute.SetFromJson(first);
    attribute.SetFromJson(second);
    EXPECT_EQ(attribute.GetId(), 2u);
    EXPECT_EQ(attribute.GetName(), L"B");
    EXPECT_EQ(Entries(attribute), (AttributeList{{1, L"a"}, {0, L"b"}, {0, L"c"}}));
}

// AddValue is stricter than UserAttributeValue::SetFromJson, which accepts an array or a text and
// falls back to defaults.
TEST(UserAttribute, NonObjectThrowsAndAppendsNothing)
{
    UserAttribute attribute(4, L"A");
    attribute.AddValue(L"kept");
    for (const wchar_t* json : {L"[1]", L"\"x\"", L"3"}) {
        EXPECT_THROW(attribute.AddValue(ParseJson(json)), JSON::Exception) << json;
    }
    EXPECT_EQ(Entries(attribute), (AttributeList{{0, L"kept"}}));

    try {
        attribute.SetFromJson(ParseJson(L"[]"));
        ADD_FAILURE() << "no exception";
    } catch (const JSON::Exception& e) {
        EXPECT_STREQ(e.what(), "access object{} item for non-object object");
    }
    // These were 4 and "A" before. The failed reading has already reset them, so the attribute
    // does not keep its old state when SetFromJson throws.
    EXPECT_EQ(attribute.GetId(), 0u);
    EXPECT_EQ(attribute.GetName(), L"");
    EXPECT_THROW(media::CreateUserAttribute(ParseJson(L"null")), JSON::Exception);
}

// A null pointer is dropped without an exception; the caller can tell only from the unchanged
// size.
TEST(UserAttribute, RefusesAnEmptyValuePointer)
{
    UserAttribute attribute(1, L"A");
    attribute.AddValue(media::UserAttributeValuePtr());
    attribute.AddValue(L"a");
    attribute.AddValue(media::UserAttributeValuePtr());
    EXPECT_EQ(attribute.GetValues().size(), 1u);
    // Every list user dereferences the entries.
    attribute.RemoveValue(L"b");
    JSON::Value v;
    attribute.GetToJson(v);
    EXPECT_EQ(v.GetString(), LR"({"ID":1,"Name":"A","Values":{"ID":0,"Name":"a"}})");
}

// Removal stops at the first hit: of the two values named a, id 1 goes and id 3 stays. A name that
// is not found changes nothing.
TEST(UserAttribute, RemovesOnlyTheFirstExactMatch)
{
    UserAttribute attribute;
    attribute.AddValue(media::CreateUserAttributeValue(1, L"a"));
    attribute.AddValue(media::CreateUserAttributeValue(2, L"b"));
    attribute.AddValue(media::CreateUserAttributeValue(3, L"a"));
    attribute.RemoveValue(L"A");
    attribute.RemoveValue(L"a ");
    attribute.RemoveValue(L"missing");
    EXPECT_EQ(attribute.GetValues().size(), 3u);
    attribute.RemoveValue(L"a");
    EXPECT_EQ(Entries(attribute), (AttributeList{{2, L"b"}, {3, L"a"}}));
}

// The list stores pointers, not copies, and does not filter duplicates. A rename through one
// holder is seen by the others, so a shared value must not be edited as if it were private.
TEST(UserAttribute, SharesValueObjects)
{
    auto value = media::CreateUserAttributeValue(L"old");
    UserAttribute attribute;
    attribute.AddValue(value);
    attribute.AddValue(value);
    attribute.GetValues().front()->SetName(L"renamed");
    EXPECT_EQ(value->GetName(), L"renamed");
    EXPECT_EQ(Entries(attribute), (AttributeList{{0, L"renamed"}, {0, L"renamed"}}));
    EXPECT_EQ(attribute.GetValues()[0], attribute.GetValues()[1]);
}

// The rows repeat the attribute's id and name and bring one value each, so one SetFromDb call per
// row builds up the list.
TEST(UserAttribute, CollectsOneValuePerRow)
{
    auto loader = std::make_shared<testitems::FakeDbLoader>();
    UserAttribute attribute;
    const char* names[] = {"calm", "fast", "Ünï"};
    for (int i = 0; i < 3; ++i) {
        // The row must be in place before SetFromDb is called. The type column runs through 3, 4
        // and 5, where 3 is Music and 5 is News.
        loader->row = {{"attribs_id", std::int64_t{12}},
                       {"attribs_name", std::string("Mood")},
                       {"attrib_vals_id", std::int64_t{100 + i}},
                       {"attrib_vals_name", std::string(names[i])},
                       {"attrib_vals_type", std::int64_t{i + 3}}};
        attribute.SetFromDb(loader);
    }
    EXPECT_EQ(attribute.GetId(), 12u);
    EXPECT_EQ(attribute.GetName(), L"Mood");
    EXPECT_EQ(Entries(attribute), (AttributeList{{100, L"calm"}, {101, L"fast"}, {102, L"Ünï"}}));
    const auto values = attribute.GetValues();
    EXPECT_EQ(values[0]->GetType(), PhonoElemType::Music);
    EXPECT_EQ(values[2]->GetType(), PhonoElemType::News);

    // A row without the columns gives the defaults.
    loader->row.clear();
    auto category = media::CreateCategoryFromDb(loader);
    EXPECT_EQ(category->GetId(), 0u);
    EXPECT_EQ(category->GetName(), L"");
    EXPECT_EQ(category->GetType(), PhonoElemType::Undefined);
}

// An omitted id becomes 0 and an omitted type Undefined. CreateCategory makes the same kind of
// object from a name and a type.
TEST(UserAttribute, CreationFunctionsFillTheirFields)
{
    const struct
    {
        media::UserAttributeValuePtr value;
        unsigned id;
        const wchar_t* name;
        PhonoElemType type;
    } cases[] = {
        {media::CreateUserAttributeValue(L"n"), 0, L"n", PhonoElemType::Undefined},
        {media::CreateUserAttributeValue(2, L"n"), 2, L"n", PhonoElemType::Undefined},
        {media::CreateUserAttributeValue(L"n", PhonoElemType::Jingles), 0, L"n", PhonoElemType::Jingles},
        {media::CreateUserAttributeValue(3, L"n", PhonoElemType::News), 3, L"n", PhonoElemType::News},
        {media::CreateUserAttributeValue(ParseJson(LR"({"ID":4,"Name":"n"})")), 4, L"n",
         PhonoElemType::Undefined},
        {media::CreateCategory(L"Pop", PhonoElemType::Music), 0, L"Pop", PhonoElemType::Music},
    };
    for (const auto& c : cases) {
        // Stops the test before a null pointer is dereferenced below.
        ASSERT_TRUE(c.value);
        EXPECT_EQ(c.value->GetId(), c.id);
        EXPECT_EQ(c.value->GetName(), c.name);
        EXPECT_EQ(c.value->GetType(), c.type);
    }

    // Creation from JSON takes the same semicolon form of "Value" as SetFromJson, so "a;b" gives
    // two values with id 0.
    auto attribute = media::CreateUserAttribute(ParseJson(LR"({"ID":9,"Name":"X","Value":"a;b"})"));
    ASSERT_TRUE(attribute);
    EXPECT_EQ(attribute->GetId(), 9u);
    EXPECT_EQ(Entries(*attribute), (AttributeList{{0, L"a"}, {0, L"b"}}));
    auto empty = media::CreateUserAttribute(2, L"Artists");
    EXPECT_EQ(empty->GetName(), L"Artists");
    EXPECT_TRUE(empty->GetValues().empty());
}
