/*
 * Checks MediaMetadata from the outside: fields reached by name or by accessor, lists of
 * predefined values, JSON reading and writing, database rows, the column map, cloning and
 * creation. Many tests fill an object through Fill, run one operation and compare the result with
 * literal text or with a default object. Values flattens a list to names and types, and Text turns
 * JSON into its text form so that whole documents can be compared. Plain fields, predefined lists
 * and free properties have separate lifetimes, and several tests pin which of them a call resets.
 * The last test takes down library state shared by the whole process and must restore it before it
 * ends.
 */
#include "items/media_metadata.h"

#include "items/fake_db_loader.h"

#include "media/json_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cwchar>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using media::MediaMetadata;
using media::PhonoElemType;
using media::PredefinedAttribute;

namespace {

// A plain copy of a value's name and type. The defaulted comparison lets EXPECT_EQ compare whole
// vectors, so the order of values counts too.
struct Entry
{
    std::wstring name;
    PhonoElemType type;
    bool operator==(const Entry&) const = default;
};

// Returns an empty vector both for a missing attribute and for one without values. Tests that care
// about the difference look at GetPredefinedAttrs itself.
std::vector<Entry> Values(const MediaMetadata& meta, PredefinedAttribute attr)
{
    std::vector<Entry> entries;
    const auto& attrs = meta.GetPredefinedAttrs();
    auto it = attrs.find(static_cast<std::uint32_t>(attr));
    if (it != attrs.end()) {
        for (const auto& value : it->second->GetValues()) {
            entries.push_back({value->GetName(), value->GetType()});
        }
    }
    return entries;
}

// Every field set to a value other than its default, with two artists, one author and one category.
void Fill(MediaMetadata& meta)
{
    // The accented letter takes this field through the JSON text form with a character outside
    // ASCII.
    meta.SetAlbum(L"Album \u00e9");
    meta.SetAlbumArtist(L"AlbumArtist");
    meta.SetTitle(L"Title");
    meta.SetComment(L"Comment");
    meta.SetDbName(L"DbName");
    meta.SetName(L"Name");
    meta.SetGenre(L"Genre");
    // Eight different bytes, so a lost or swapped half would show. As a column it reads
    // 1234605616436508552.
    meta.SetModifyDT(0x1122334455667788ull);
    meta.SetDateCreation(0xFFFFFFFFFFFFFFFFull);
    // The largest 32-bit unsigned number; one more is out of range and reads as 0 from JSON.
    meta.SetYear(4294967295u);
    // The semicolon makes two values. SetArtist adds to what is already there, so Fill expects a
    // fresh object: a second call would leave a1;a2;a1;a2.
    meta.SetArtist(L"a1;a2");
    meta.SetAuthor(L"w");
    meta.SetCategory(L"c");
}

// The result is JSON text, so a string value comes back with its quotes. Expected documents go
// through ParseJson as well, which makes line breaks and spaces in the literals irrelevant.
std::wstring Text(const JSON::Value& v)
{
    return v.GetString();
}

}  // namespace

TEST(MediaMetadata, PropertyNameTableRoutesEachNameToItsAccessors)
{
    MediaMetadata meta;
    const std::wstring* names = meta.GetPropNames();
    ASSERT_NE(names, nullptr);
    // The order is part of the check. The closing empty string is counted in
    // metadataPropNameCount, which is therefore 11 for ten usable names.
    const std::vector<std::wstring> expected = {L"Album",   L"Artist", L"Author", L"Category",
                                                L"Comment", L"DbName", L"Name",   L"AlbumArtist",
                                                L"Title",   L"Genre",  L""};
    EXPECT_EQ(std::vector<std::wstring>(names, names + media::metadataPropNameCount), expected);

    using Getter = std::function<std::wstring(const MediaMetadata&)>;
    // Pairs each name with its typed getter, so a name routed to the wrong field fails even if Set
    // and Get agree with each other.
    const struct
    {
        const wchar_t* name;
        Getter get;
    } cases[] = {
        {L"Album", [](const MediaMetadata& m) { return m.GetAlbum(); }},
        {L"Artist", [](const MediaMetadata& m) { return m.GetArtist(); }},
        {L"Author", [](const MediaMetadata& m) { return m.GetAuthor(); }},
        {L"Category", [](const MediaMetadata& m) { return m.GetCategory(); }},
        {L"Comment", [](const MediaMetadata& m) { return m.GetComment(); }},
        {L"DbName", [](const MediaMetadata& m) { return m.GetDbName(); }},
        {L"Name", [](const MediaMetadata& m) { return m.GetName(); }},
        {L"AlbumArtist", [](const MediaMetadata& m) { return m.GetAlbumArtist(); }},
        {L"Title", [](const MediaMetadata& m) { return m.GetTitle(); }},
        {L"Genre", [](const MediaMetadata& m) { return m.GetGenre(); }},
    };
    for (const auto& c : cases) {
        MediaMetadata m;
        // The name inside the value tells the fields apart. The semicolon matters for the list
        // names: "Artist-x;y" is split into "Artist-x" and "y" and must be joined back to the same
        // text.
        const std::wstring value = std::wstring(c.name) + L"-x;y";
        m.Set(c.name, value);
        EXPECT_EQ(c.get(m), value) << c.name;
        EXPECT_EQ(m.Get(c.name), value) << c.name;
        EXPECT_EQ(m.Get(std::wstring(c.name)), value) << c.name;
        // Routed to the field, not stored as a property as well.
        m.Clear();
        // Clear empties the fields but keeps properties, so a second copy stored as a property
        // would still be found here.
        EXPECT_EQ(m.Get(c.name), L"") << c.name;
    }
}

TEST(MediaMetadata, OtherNamesAreProperties)
{
    MediaMetadata meta;
    // Names are matched with their case, so "album" becomes a property. "Year" has a field but no
    // entry in the name table, so setting it by name leaves the numeric year at 0.
    meta.Set(L"album", L"lower");
    meta.Set(L"Year", L"1999");
    // The empty string that closes the name table must not be taken for a field name; it is an
    // ordinary property key.
    meta.Set(std::wstring(), L"empty name");
    meta.Set(L"Mood", L"first");
    // A repeated property replaces the old value, unlike the predefined lists, which grow.
    meta.Set(L"Mood", L"second");

    EXPECT_EQ(meta.GetAlbum(), L"");
    EXPECT_EQ(meta.Get(L"album"), L"lower");
    EXPECT_EQ(meta.GetYear(), 0u);
    EXPECT_EQ(meta.Get(L"Year"), L"1999");
    EXPECT_EQ(meta.Get(std::wstring()), L"empty name");
    EXPECT_EQ(meta.Get(L"Mood"), L"second");
    EXPECT_EQ(meta.Get(L"Unknown"), L"");

    meta.SetAlbum(L"A");
    meta.Clear();
    EXPECT_EQ(meta.GetAlbum(), L"");
    EXPECT_EQ(meta.Get(L"Mood"), L"second");

    // A null name reads as nothing and writes nothing.
    EXPECT_EQ(meta.Get(static_cast<const wchar_t*>(nullptr)), L"");
    meta.Set(static_cast<const wchar_t*>(nullptr), L"v");
    // Had the null name been treated as an empty one, this would now read "v".
    EXPECT_EQ(meta.Get(std::wstring()), L"empty name");
}

TEST(MediaMetadata, PredefinedValuesFromTextAccumulate)
{
    // The texts of a row are set one after another on the same object. An empty piece between
    // separators counts, so "a;;b" gives three values, but a trailing one is dropped: "a;" gives
    // one value and ";" a single empty one. An empty text adds nothing, and duplicates are kept.
    const struct
    {
        std::vector<const wchar_t*> texts;
        const wchar_t* joined;
        std::size_t count;
    } cases[] = {
        {{L"a;b"}, L"a;b", 2},      {{L"a;b", L"c"}, L"a;b;c", 3},
        {{L"a;b", L""}, L"a;b", 2}, {{L"a;;b"}, L"a;;b", 3},
        {{L"a;"}, L"a", 1},         {{L";"}, L"", 1},
        {{L"a", L"a"}, L"a;a", 2},
    };
    for (const auto& c : cases) {
        MediaMetadata meta;
        for (const wchar_t* text : c.texts) {
            meta.SetArtist(text);
        }
        EXPECT_EQ(meta.GetArtist(), c.joined) << c.joined;
        const auto values = Values(meta, PredefinedAttribute::Artists);
        // The joined text alone is not enough: ";" joins to an empty string although one value
        // exists.
        EXPECT_EQ(values.size(), c.count) << c.joined;
        for (const auto& value : values) {
            EXPECT_EQ(value.type, PhonoElemType::Undefined);
        }
        // One attribute, named after its key.
        ASSERT_EQ(meta.GetPredefinedAttrs().size(), 1u);
        // The size assertion above must come first, since begin() of an empty map may not be
        // dereferenced. The map is keyed by the number of the enum value, 2 for Artists; later
        // tests use 1 for Categories and 3 for Authors.
        const auto& attribute = meta.GetPredefinedAttrs().begin()->second;
        EXPECT_EQ(attribute->GetId(), 2u);
        EXPECT_EQ(attribute->GetName(), L"Artists");
    }

    MediaMetadata meta;
    meta.SetArtist(L"");
    // Empty text does not even create the attribute.
    EXPECT_TRUE(meta.GetPredefinedAttrs().empty());
    meta.Set(L"Author", L"x;y");
    meta.SetCategory(L"news");
    EXPECT_EQ(meta.GetAuthor(), L"x;y");
    EXPECT_EQ(meta.Get(L"Category"), meta.GetCategory());
    EXPECT_EQ(meta.GetCategory(), L"news");
    EXPECT_EQ(meta.GetArtist(), L"");
}

TEST(MediaMetadata, AddsAndClearsPredefinedValues)
{
    MediaMetadata meta;
    meta.SetAuthor(L"x");
    // A value added as an object lands behind those made from text and keeps its own type.
    meta.AddPredefinedAttrValue(PredefinedAttribute::Authors,
                                media::CreateUserAttributeValue(7, L"y", PhonoElemType::News));
    EXPECT_EQ(Values(meta, PredefinedAttribute::Authors),
              (std::vector<Entry>{{L"x", PhonoElemType::Undefined}, {L"y", PhonoElemType::News}}));

    // An empty pointer is refused without creating the attribute.
    meta.AddPredefinedAttrValue(PredefinedAttribute::Categories, nullptr);
    meta.AddPredefinedAttrValue(PredefinedAttribute::Authors, nullptr);
    EXPECT_EQ(meta.GetPredefinedAttrs().count(1), 0u);
    EXPECT_EQ(meta.GetAuthor(), L"x;y");

    // Emptying the map leaves the attribute to whoever still holds it.
    const auto held = meta.GetPredefinedAttrs();
    // The variable above is a copy of the map, because auto drops the reference. The copy shares
    // the attribute objects, so they outlive the clearing; through a reference, at(3) below would
    // throw.
    meta.ClearPredefinedAttrValues();
    EXPECT_TRUE(meta.GetPredefinedAttrs().empty());
    EXPECT_EQ(meta.GetAuthor(), L"");
    EXPECT_EQ(held.at(3)->GetValues().size(), 2u);
}

TEST(MediaMetadataJson, WritesNothingWithoutAnObjectFonoInfo)
{
    MediaMetadata meta;
    Fill(meta);
    meta.Set(L"p", L"v");
    // A missing "FONO_INFO" and one of the wrong kind both make the writer return quietly.
    // "ValStorage" is present in both items to show that the property is held back too.
    for (const wchar_t* text : {L"{\"ValStorage\":{}}", L"{\"FONO_INFO\":\"x\",\"ValStorage\":{}}"}) {
        JSON::Value item = ParseJson(text);
        meta.GetToJson(item);
        EXPECT_EQ(Text(item), Text(ParseJson(text)));
    }
}

TEST(MediaMetadataJson, WritesEveryPlainMemberAndNoEmptyAttribute)
{
    MediaMetadata meta;
    // Adding and then clearing must leave no trace in the output, not even an empty "Artists"
    // member.
    meta.SetArtist(L"gone");
    meta.ClearPredefinedAttrValues();
    JSON::Value item =
        ParseJson(LR"({"FONO_INFO":{"Other":1,"FONO_STRING_INFO":{"Old":2,"Artists":{"ID":1}}}})");
    // "FONO_STRING_INFO" is replaced as a whole, so "Old" and the earlier "Artists" disappear,
    // while "Other" beside it stays.
    meta.GetToJson(item);
    // An unset NextPlayTime is written as 0 here, although the column map shows NULL for it.
    // Headline is a column but not a member of this object.
    EXPECT_EQ(Text(item), Text(ParseJson(LR"({"FONO_INFO":{"Other":1,"FONO_STRING_INFO":{
        "Album":"","Comment":"","DbName":"","Name":"","Genre":"","AlbumArtist":"","Title":"",
        "CreateDT":0,"ModifyDT":0,"Year":0,"EndCode":"","Archive":0,"FirstReportLine":"",
        "LastReportLine":"","NextPlayTime":0}}})")));
}

TEST(MediaMetadataJson, OneValueIsAnObjectTwoAnArrayAndTypesComeFromTheItem)
{
    MediaMetadata meta;
    Fill(meta);
    JSON::Value item = ParseJson(LR"({"Type":3,"FONO_INFO":{}})");
    meta.GetToJson(item);
    const JSON::Value& info = item[L"FONO_INFO"][L"FONO_STRING_INFO"];
    // The value's type is not written. On reading, the values take their type from the item's
    // "Type", where 3 stands for Music.
    EXPECT_EQ(Text(info[L"Authors"]), L"{\"ID\":0,\"Name\":\"w\"}");
    EXPECT_EQ(Text(info[L"Artists"]), L"[{\"ID\":0,\"Name\":\"a1\"},{\"ID\":0,\"Name\":\"a2\"}]");
    // The writer uses the plural name alone; the singular one matters to the reader as a fallback.
    EXPECT_EQ(info.Find(L"Artist"), nullptr);

    // Through the text form, as a stored item travels.
    MediaMetadata back;
    ASSERT_TRUE(back.SetFromJson(ParseJson(Text(item).c_str())));
    EXPECT_EQ(Values(back, PredefinedAttribute::Artists),
              (std::vector<Entry>{{L"a1", PhonoElemType::Music}, {L"a2", PhonoElemType::Music}}));
    EXPECT_EQ(back.GetAuthor(), L"w");
    EXPECT_EQ(back.GetCategory(), L"c");
    EXPECT_EQ(back.GetValuesMap(), meta.GetValuesMap());
    // The column map has neither the database name nor the creation date, so both need checks of
    // their own. The date has all 64 bits set and must survive the text form unchanged.
    EXPECT_EQ(back.GetDbName(), L"DbName");
    EXPECT_EQ(back.GetDateCreation(), meta.GetDateCreation());
    JSON::Value again = ParseJson(LR"({"Type":3,"FONO_INFO":{}})");
    back.GetToJson(again);
    // Writing what was read gives the same document, so a stored item does not change from one
    // round to the next.
    EXPECT_EQ(Text(again), Text(item));

    // A type inside "FONO_INFO" is not the item's.
    JSON::Value inner = item;
    inner.Delete(L"Type");
    inner[L"FONO_INFO"][L"Type"] = 3;
    // The object still holds the values of the first reading. A single "c" afterwards shows that
    // reading replaces the lists instead of adding to them.
    ASSERT_TRUE(back.SetFromJson(inner));
    EXPECT_EQ(Values(back, PredefinedAttribute::Categories),
              (std::vector<Entry>{{L"c", PhonoElemType::Undefined}}));
}

TEST(MediaMetadataJson, SingularListsAreReadOnlyWithoutThePluralMember)
{
    // A plural member wins whenever it exists, even as an empty array, and the singular text is
    // then ignored. Without it the singular string is split at semicolons, and a number or empty
    // text gives no values. In the last row each array element makes a value, but "q" is no object
    // and {"ID":1} has no name, so the names are "p" and two empty ones, joined as "p;;".
    const struct
    {
        const wchar_t* info;
        const wchar_t* artists;
        const wchar_t* categories;
    } cases[] = {
        {LR"({"Artist":"x;y","Category":"c"})", L"x;y", L"c"},
        {LR"({"Artist":"x;y","Artists":{"ID":4,"Name":"z"}})", L"z", L""},
        {LR"({"Artist":"x","Artists":[]})", L"", L""},
        {LR"({"Artist":5,"Category":""})", L"", L""},
        {LR"({"Artists":[{"Name":"p"},"q",{"ID":1}]})", L"p;;", L""},
    };
    for (const auto& c : cases) {
        JSON::Value item;
        // Subscripting the empty value creates the nested objects, so a row needs to hold just the
        // innermost one.
        item[L"FONO_INFO"][L"FONO_STRING_INFO"] = ParseJson(c.info);
        item[L"Type"] = 2;
        MediaMetadata meta;
        ASSERT_TRUE(meta.SetFromJson(item)) << c.info;
        EXPECT_EQ(meta.GetArtist(), c.artists) << c.info;
        EXPECT_EQ(meta.GetCategory(), c.categories) << c.info;
        for (const auto& value : Values(meta, PredefinedAttribute::Artists)) {
            // Type 2 reaches values from either form, singular or plural.
            EXPECT_EQ(value.type, PhonoElemType::Jingles) << c.info;
        }
    }
    // A plural member creates its attribute even when it holds no value; a missing singular does not.
    MediaMetadata meta;
    JSON::Value item = ParseJson(LR"({"FONO_INFO":{"FONO_STRING_INFO":{"Authors":[]}}})");
    ASSERT_TRUE(meta.SetFromJson(item));
    EXPECT_EQ(meta.GetPredefinedAttrs().size(), 1u);
    EXPECT_EQ(meta.GetPredefinedAttrs().count(3), 1u);
}

TEST(MediaMetadataJson, NumbersOfTheWrongKindOrRangeReadAsZero)
{
    // Archive is a flag: 5 gives 1, while -1 and true give 0. Year must be a number that fits 32
    // unsigned bits. ModifyDT accepts -1 and shows it as unsigned, 2^64 - 1, but refuses a
    // fraction. A JSON null keeps NextPlayTime at NULL. Column names can differ from member names,
    // as with "Year" and "SongYear".
    const struct
    {
        const wchar_t* info;
        const wchar_t* column;
        const wchar_t* expected;
    } cases[] = {
        {LR"({"Archive":5})", L"Archive", L"1"},
        {LR"({"Archive":-1})", L"Archive", L"0"},
        {LR"({"Archive":true})", L"Archive", L"0"},
        {LR"({"Year":4294967295})", L"SongYear", L"4294967295"},
        {LR"({"Year":4294967296})", L"SongYear", L"0"},
        {LR"({"Year":-1})", L"SongYear", L"0"},
        {LR"({"Year":"1999"})", L"SongYear", L"0"},
        {LR"({"ModifyDT":1.5})", L"ModifyFT", L"0"},
        {LR"({"ModifyDT":-1})", L"ModifyFT", L"18446744073709551615"},
        {LR"({"NextPlayTime":1234})", L"NextPlayTime", L"1234"},
        {LR"({"NextPlayTime":null})", L"NextPlayTime", L"NULL"},
        {LR"({"Name":7})", L"Name", L""},
    };
    for (const auto& c : cases) {
        JSON::Value item;
        item[L"FONO_INFO"][L"FONO_STRING_INFO"] = ParseJson(c.info);
        MediaMetadata meta;
        ASSERT_TRUE(meta.SetFromJson(item)) << c.info;
        // The map has narrow keys, so each character is narrowed on its own, which is enough for
        // these ASCII names.
        const std::string column(c.column, c.column + std::wcslen(c.column));
        EXPECT_EQ(meta.GetValuesMap().at(column), c.expected) << c.info;
    }

    // Archive 5 is written back as 1.
    MediaMetadata meta;
    ASSERT_TRUE(meta.SetFromJson(ParseJson(LR"({"FONO_INFO":{"FONO_STRING_INFO":{"Archive":5}}})")));
    JSON::Value item = ParseJson(LR"({"FONO_INFO":{}})");
    meta.GetToJson(item);
    EXPECT_EQ(Text(item[L"FONO_INFO"][L"FONO_STRING_INFO"][L"Archive"]), L"1");
}

TEST(MediaMetadataJson, PropertiesTravelInValStorageAndSurviveReadings)
{
    MediaMetadata meta;
    meta.Set(L"Kept", L"before");
    meta.Set(L"B", L"old");
    // Properties are merged, not replaced: "B" takes the new value and "Kept" stays. The next
    // reading adds "C" and does not remove "A" or "B" for being absent.
    ASSERT_TRUE(meta.SetFromJson(ParseJson(
        LR"({"FONO_INFO":{"FONO_STRING_INFO":{}},"ValStorage":{"MediaMetadata":{"A":"1","B":"2"}}})")));
    ASSERT_TRUE(meta.SetFromJson(
        ParseJson(LR"({"FONO_INFO":{"FONO_STRING_INFO":{}},"ValStorage":{"MediaMetadata":{"C":"3"}}})")));
    EXPECT_EQ(meta.Get(L"Kept"), L"before");
    EXPECT_EQ(meta.Get(L"A"), L"1");
    EXPECT_EQ(meta.Get(L"B"), L"2");
    EXPECT_EQ(meta.Get(L"C"), L"3");

    // Writing merges as well, so "Z" inside the container and "Other" beside it remain.
    JSON::Value item = ParseJson(LR"({"FONO_INFO":{},"ValStorage":{"Other":1,"MediaMetadata":{"Z":"z"}}})");
    meta.GetToJson(item);
    EXPECT_EQ(
        Text(item[L"ValStorage"]),
        Text(ParseJson(LR"({"Other":1,"MediaMetadata":{"A":"1","B":"2","C":"3","Kept":"before","Z":"z"}})")));

    // Without "ValStorage" the properties are not written.
    JSON::Value bare = ParseJson(LR"({"FONO_INFO":{}})");
    meta.GetToJson(bare);
    EXPECT_EQ(bare.Find(L"ValStorage"), nullptr);
}

TEST(MediaMetadataJson, NoPropertiesLeaveValStorageWritable)
{
    MediaMetadata meta;
    JSON::Value item = ParseJson(LR"({"FONO_INFO":{},"ValStorage":{}})");
    meta.GetToJson(item);
    EXPECT_EQ(item[L"ValStorage"].Find(L"MediaMetadata"), nullptr);
    // GetString goes through the whole item, so a member left in a state that has no text form
    // would surface here.
    EXPECT_NO_THROW(item.GetString());
}

TEST(MediaMetadataJson, StructuralDefectsFailAfterResettingTheFields)
{
    // Missing members are no error, but a "FONO_INFO" or "FONO_STRING_INFO" of the wrong kind
    // gives false. The last row returns false instead of throwing, since reading stops before it
    // gets to "ValStorage".
    const struct
    {
        const wchar_t* item;
        bool result;
    } answers[] = {
        {LR"({})", true},
        {LR"({"FONO_INFO":{}})", true},
        {LR"({"FONO_INFO":"x"})", false},
        {LR"({"FONO_INFO":{"FONO_STRING_INFO":[]}})", false},
        // Properties are read only past a readable "FONO_STRING_INFO".
        {LR"({"FONO_INFO":"x","ValStorage":7})", false},
    };
    for (const auto& c : answers) {
        MediaMetadata meta;
        Fill(meta);
        EXPECT_EQ(meta.SetFromJson(ParseJson(c.item)), c.result) << c.item;
        // The reset comes before any reading, so a failed call does not leave the old contents in
        // place.
        EXPECT_EQ(meta.GetValuesMap(), MediaMetadata().GetValuesMap()) << c.item;
        EXPECT_TRUE(meta.GetPredefinedAttrs().empty()) << c.item;
        EXPECT_EQ(meta.GetDbName(), L"") << c.item;
    }

    // These defects throw instead of returning false: a root that is not an object, and property
    // containers of the wrong kind. Callers therefore have to handle both kinds of failure.
    const wchar_t* throwing[] = {
        L"[]",
        L"\"item\"",
        LR"({"FONO_INFO":{"FONO_STRING_INFO":{}},"ValStorage":[]})",
        LR"({"FONO_INFO":{"FONO_STRING_INFO":{}},"ValStorage":{"MediaMetadata":"x"}})",
    };
    for (const wchar_t* text : throwing) {
        MediaMetadata meta;
        Fill(meta);
        EXPECT_THROW(meta.SetFromJson(ParseJson(text)), JSON::Exception) << text;
        EXPECT_EQ(meta.GetAlbum(), L"") << text;
    }

    // Members before a non-string one are kept, with the fields already read.
    MediaMetadata meta;
    // There is no rollback. The title is read first, then "a" is stored, 2 is not a string and
    // throws, and "c" is never reached.
    EXPECT_THROW(
        meta.SetFromJson(ParseJson(
            LR"({"FONO_INFO":{"FONO_STRING_INFO":{"Title":"t"}},"ValStorage":{"MediaMetadata":{"a":"1","b":2,"c":"3"}}})")),
        JSON::Exception);
    EXPECT_EQ(meta.GetTitle(), L"t");
    EXPECT_EQ(meta.Get(L"a"), L"1");
    EXPECT_EQ(meta.Get(L"c"), L"");
}

TEST(MediaMetadataJson, WriterRefusesNonObjectContainers)
{
    MediaMetadata meta;
    JSON::Value array = ParseJson(L"[]");
    // A root of the wrong kind throws, whereas a missing "FONO_INFO" inside an object is passed
    // over quietly.
    EXPECT_THROW(meta.GetToJson(array), JSON::Exception);

    // The kind of "ValStorage" is checked even when there is no property to write, so both rounds
    // must throw.
    for (bool withProperty : {false, true}) {
        MediaMetadata m;
        if (withProperty) {
            m.Set(L"p", L"v");
        }
        m.SetTitle(L"t");
        JSON::Value item = ParseJson(LR"({"FONO_INFO":{},"ValStorage":"x"})");
        EXPECT_THROW(m.GetToJson(item), JSON::Exception) << withProperty;
        // The string form was written before the failure.
        EXPECT_EQ(Text(item[L"FONO_INFO"][L"FONO_STRING_INFO"][L"Title"]), L"\"t\"");
    }
}

TEST(MediaMetadataDb, ReadsItsColumnsAndResetsTheOtherFields)
{
    auto loader = std::make_shared<testitems::FakeDbLoader>();
    // A row uses the column names ModifyFT and SongYear; the JSON names ModifyDT and Year are
    // ignored. Text arrives as UTF-8, so the bytes C3 A9 become one wide character, and Archive 9
    // is reduced to 1 as in JSON.
    loader->row = {
        {"Name", std::string("N\xc3\xa9")},
        {"Album", std::string("Al")},
        {"Comment", std::string("Co")},
        {"ModifyFT", std::int64_t{1234567890123}},
        {"Archive", std::int64_t{9}},
        {"SongYear", std::int64_t{1987}},
        {"EndCode", std::string("E")},
        {"FirstReportLine", std::string("F")},
        {"LastReportLine", std::string("L")},
        {"Headline", std::string("H")},
        {"NextPlayTime", std::int64_t{42}},
        // Not read from a row.
        {"Title", std::string("T")},
        {"Genre", std::string("G")},
        {"DbName", std::string("D")},
        {"ModifyDT", std::int64_t{5}},
        {"Year", std::int64_t{5}},
    };
    MediaMetadata meta;
    // Old contents make the reset visible: title and genre end up empty although the row offers
    // values for them.
    Fill(meta);
    meta.Set(L"p", L"v");
    meta.SetFromDb(loader);

    const MediaMetadata::ValuesMap expected = {
        {"Name", L"N\u00e9"},
        {"Genre", L""},
        {"AlbumArtist", L""},
        {"Title", L""},
        {"Album", L"Al"},
        {"Comment", L"Co"},
        {"ModifyFT", L"1234567890123"},
        {"Archive", L"1"},
        {"SongYear", L"1987"},
        {"EndCode", L"E"},
        {"FirstReportLine", L"F"},
        {"LastReportLine", L"L"},
        {"Headline", L"H"},
        {"NextPlayTime", L"42"},
    };
    EXPECT_EQ(meta.GetValuesMap(), expected);
    EXPECT_EQ(meta.GetDbName(), L"");
    EXPECT_EQ(meta.GetDateCreation(), 0u);
    EXPECT_TRUE(meta.GetPredefinedAttrs().empty());
    // Properties belong neither to the row nor to the reset.
    EXPECT_EQ(meta.Get(L"p"), L"v");

    // Missing columns read as their defaults.
    meta.SetFromDb(std::make_shared<testitems::FakeDbLoader>());
    // This includes NextPlayTime, which goes from 42 back to NULL.
    EXPECT_EQ(meta.GetValuesMap(), MediaMetadata().GetValuesMap());
}

TEST(MediaMetadata, ValuesMapHoldsTheColumnsInTheirTextForms)
{
    MediaMetadata meta;
    // The set of columns is fixed. Comparing the whole map also catches an extra key, and an unset
    // NextPlayTime is NULL, not 0.
    EXPECT_EQ(meta.GetValuesMap(), (MediaMetadata::ValuesMap{
                                       {"Name", L""},
                                       {"Genre", L""},
                                       {"AlbumArtist", L""},
                                       {"Title", L""},
                                       {"Album", L""},
                                       {"Comment", L""},
                                       {"ModifyFT", L"0"},
                                       {"Archive", L"0"},
                                       {"SongYear", L"0"},
                                       {"EndCode", L""},
                                       {"FirstReportLine", L""},
                                       {"LastReportLine", L""},
                                       {"Headline", L""},
                                       {"NextPlayTime", L"NULL"},
                                   }));

    Fill(meta);
    meta.Set(L"p", L"v");
    // The property "p", the database name, the creation date and the three lists have no column
    // here.
    EXPECT_EQ(meta.GetValuesMap(), (MediaMetadata::ValuesMap{
                                       {"Name", L"Name"},
                                       {"Genre", L"Genre"},
                                       {"AlbumArtist", L"AlbumArtist"},
                                       {"Title", L"Title"},
                                       {"Album", L"Album \u00e9"},
                                       {"Comment", L"Comment"},
                                       {"ModifyFT", L"1234605616436508552"},
                                       {"Archive", L"0"},
                                       {"SongYear", L"4294967295"},
                                       {"EndCode", L""},
                                       {"FirstReportLine", L""},
                                       {"LastReportLine", L""},
                                       {"Headline", L""},
                                       {"NextPlayTime", L"NULL"},
                                   }));
}

TEST(MediaMetadata, ClonesShareAttributeObjectsButNotTheirMaps)
{
    MediaMetadata source;
    Fill(source);
    source.Set(L"p", L"v");
    std::unique_ptr<media::IMediaMetadata> clone = source.Clone();
    // The clone must keep the concrete type, not just the interface.
    ASSERT_NE(dynamic_cast<MediaMetadata*>(clone.get()), nullptr);
    EXPECT_EQ(clone->GetValuesMap(), source.GetValuesMap());
    EXPECT_EQ(clone->GetDbName(), L"DbName");
    EXPECT_EQ(clone->GetDateCreation(), source.GetDateCreation());
    EXPECT_EQ(clone->Get(L"p"), L"v");

    // Fields and properties are the clone's own.
    clone->SetAlbum(L"other");
    clone->Set(L"p", L"w");
    EXPECT_EQ(source.GetAlbum(), L"Album \u00e9");
    EXPECT_EQ(source.Get(L"p"), L"v");

    // The copied maps point to the same attribute objects, so a value added through either side
    // appears in both: a3 comes from the clone, a4 from the source.
    clone->AddPredefinedAttrValue(PredefinedAttribute::Artists, media::CreateUserAttributeValue(L"a3"));
    source.SetArtist(L"a4");
    EXPECT_EQ(source.GetArtist(), L"a1;a2;a3;a4");
    EXPECT_EQ(clone->GetArtist(), L"a1;a2;a3;a4");

    // Clearing drops the clone's map entries and leaves the shared objects to the source. It also
    // means that SetAuthor below creates a new attribute instead of extending the shared one.
    clone->ClearPredefinedAttrValues();
    EXPECT_EQ(source.GetArtist(), L"a1;a2;a3;a4");
    EXPECT_EQ(source.GetCategory(), L"c");
    // An attribute created after the copy is not shared.
    clone->SetAuthor(L"new");
    EXPECT_EQ(source.GetAuthor(), L"w");
}

TEST(MediaMetadata, CreatorsCheckOnlyTheKindOfTheirValue)
{
    auto created = media::CreateMediaMetadataObject();
    ASSERT_NE(dynamic_cast<MediaMetadata*>(created.get()), nullptr);
    EXPECT_NE(created->GetPropNames(), nullptr);
    EXPECT_EQ(created->GetValuesMap(), MediaMetadata().GetValuesMap());

    const JSON::Value object = ParseJson(LR"({"FONO_INFO":{"FONO_STRING_INFO":{"Title":"t"}}})");
    // The creators look at the kind of the value and do not read it, so the title stays empty
    // until SetFromJson is called.
    auto fromObject = media::CreateMediaMetadataObject(object);
    ASSERT_NE(fromObject, nullptr);
    EXPECT_EQ(fromObject->GetTitle(), L"");
    EXPECT_EQ(media::CreateMediaMetadataObject(ParseJson(L"[]")), nullptr);
    EXPECT_EQ(media::CreateMediaMetadataObject(JSON::Value()), nullptr);

    // A null pointer means no value and is accepted, while a JSON value that is not an object
    // gives a null result.
    EXPECT_NE(MediaMetadata::Create(nullptr), nullptr);
    EXPECT_NE(MediaMetadata::Create(&object), nullptr);
    const JSON::Value text = ParseJson(L"\"x\"");
    EXPECT_EQ(MediaMetadata::Create(&text), nullptr);
    EXPECT_EQ(MediaMetadata(object).GetTitle(), L"");
}

TEST(MediaMetadata, CreatorHoldsTheLibraryWhenNothingElseDoes)
{
    // Release every reference the process holds, so that the library goes down.
    int released = 0;
    // The name table exists as long as the library is held, so a null pointer marks the last
    // release. The count is needed to restore the references at the end, and the limit keeps the
    // loop from running forever.
    while (media::metadata_prop_names_table != nullptr && released < 100000) {
        media::impl::LibraryInitTerm::LibraryTerm();
        ++released;
    }
    ASSERT_EQ(media::metadata_prop_names_table, nullptr);

    {
        // The creator brings the library up and the object keeps it there. The enclosing block
        // destroys the object before the next check.
        auto meta = media::CreateMediaMetadataObject();
        ASSERT_NE(meta, nullptr);
        ASSERT_NE(media::metadata_prop_names_table, nullptr);
        EXPECT_EQ(meta->GetPropNames(), media::metadata_prop_names_table);
        meta->Set(L"Title", L"t");
        EXPECT_EQ(meta->Get(L"Title"), L"t");
        EXPECT_EQ(meta->Get(L"Unknown"), L"");
    }
    // The object held the last reference.
    EXPECT_EQ(media::metadata_prop_names_table, nullptr);
    // And the next call brings it up again.
    EXPECT_NE(media::CreateMediaMetadataObject(), nullptr);
    // The temporary object was destroyed at the end of the previous statement and took the library
    // down with it.
    EXPECT_EQ(media::metadata_prop_names_table, nullptr);

    // Takes back as many references as were released; otherwise later tests in this process would
    // run without the library.
    for (int i = 0; i < released; ++i) {
        media::impl::LibraryInitTerm::LibraryInit();
    }
    EXPECT_NE(media::metadata_prop_names_table, nullptr);
}
