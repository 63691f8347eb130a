// The media item's JSON object: written, read back and written again, the per-key conversions, the read
// failures and the reader of one entry of an "ELEM" list.
#include "items/media_elem.h"

#include "items/items_test_support.h"
#include "media/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using media::MediaElem;

// Every field set, with the parts of every other writer: metadata with artists and a property, a marking
// with linear fades and a gain list, rotation, zones, two user attributes and two commands.
constexpr const wchar_t* fullItem = LR"({
    "PhonoType": 4, "Cmd": 17, "Cmd2": 256, "Size": 183500, "ID": 12,
    "SourceFile": "/src/song.wav", "SourceComp": "studio-2", "BeatPerMinute": "120", "Runtime": 2147483647,
    "PlanStartTime": 3600, "StartTime": 3700, "StopTime": 3900, "State": 2, "AvailableMeasure": "4/4",
    "LastAirStartTime": 1734000000123, "DB_ModifyDT": 1734000000456, "JnglBtn": -3, "OwnerName": "Anna",
    "PrimaryCat": 5, "CDId": "CD-77", "CDTrackId": 9, "LcCode": "LC 0815", "Publisher": "Label",
    "Rds": "Now: Song", "MaxTmStamp": 99887766554433,
    "Freq": 44100, "SmplRealSize": 8820000,
    "GAIN_LIST": {"GainType": 0, "DbMin": -18, "DbMax": 6,
                  "ge": ["0x80bb0000004000000040000001000000", "0x40190100002000000020000000000000"]},
    "FONO_INFO": {
        "Type": 3, "RuntimePriority": 2, "FileName": "/music/song.wav", "dbID": 4321, "ID_Number": "N-1",
        "Version": 3, "VersionIsNull": 1, "DecroId": "D-9", "RadioID": -2, "RemoteCmd": 7, "KeyFrame": -8,
        "ProtyagFirst": 11, "ProtyagLast": 12, "LeftRightCh": -1, "CasseteStartFPS": 25,
        "CasseteLengthFPS": 30,
        "FONO_ROTATOR_INFO": {"Mood": 1, "Energy": 2, "TempoStart": 0, "TempoEnd": 1, "TextureStart": 2,
                              "TextureEnd": 0, "DayRestrictions": "0x01ff", "RotationDateAllow": 1700000000},
        "CN_ZoneInfo2": {"ZoneValue": [{"ZoneIndex": 1, "ZoneBegin": 0.5, "ZoneEnd": 2.5},
                                       {"ZoneIndex": 2, "ZoneBegin": 3, "ZoneEnd": 4.25}]},
        "FadeIn": 22050, "FadeOut": 44100, "FadeInType": 0, "FadeOutType": 0, "Gain": -6,
        "RollIn": 44100, "RollOut": 88200, "Intro": 132300, "StartNext": 44100,
        "FONO_STRING_INFO": {"Artists": [{"ID": 1, "Name": "A1"}, {"ID": 2, "Name": "A2"}],
                             "Title": "Song", "Name": "song", "Album": "Album", "Year": 1999}
    },
    "RMT": {"ELEM": [{"AtStart": 1, "Preroll": 40, "Cmd": "0x0102ff", "ExtStr": "x", "Name": "Start",
                      "ShName": "S"},
                     {"AtStart": 0, "Preroll": 0, "Cmd": "0x09", "ExtStr": "", "Name": "Stop", "ShName": "T"}]},
    "AudioFormat": {"CodecType": 1, "SampleFreq": 44100, "NumChans": 2},
    "VideoFormat": {"Width": 720},
    "AudioQualityResults": {"Peak": -1.5},
    "ValStorage": {"MediaMetadata": {"Mood": "calm"}, "Other": "kept"},
    "ExtendedFields": {"Ext": [1, 2]},
    "UserAttribs": {"ELEM": [
        {"ID": 5, "Name": "Era", "Values": [{"ID": 1, "Name": "80s"}, {"ID": 2, "Name": "90s"}]},
        {"ID": 6, "Name": "Lang", "Values": {"ID": 3, "Name": "en"}}]}
})";

using items_test::Written;

// Every member of expected is in actual with the same value; numbers compare as numbers.
void ExpectContains(const JSON::Value& actual, const JSON::Value& expected, const std::wstring& path)
{
    using JSON::ObjectType_t;
    // Integer and Double count as one kind here, so a zone bound given as 3 still matches if it is
    // written back as a Double. The plain type comparison further down would reject that pair.
    const auto numeric = [](ObjectType_t t) {
        return t == ObjectType_t::Integer || t == ObjectType_t::Double;
    };
    if (numeric(expected.Type()) && numeric(actual.Type())) {
        // Two integers must match exactly, which matters for long stamps such as 1734000000456. As
        // soon as one side is a Double, both are compared as doubles with a tolerance of 1e-9.
        if (expected.Type() == ObjectType_t::Integer && actual.Type() == ObjectType_t::Integer) {
            EXPECT_EQ(static_cast<long>(actual), static_cast<long>(expected)) << path;
        } else {
            EXPECT_NEAR(static_cast<double>(actual), static_cast<double>(expected), 1e-9) << path;
        }
        return;
    }
    // A failed ASSERT returns from this call alone, so the mismatch ends the descent into this
    // value while the callers go on with its siblings. The branches below can then take both sides
    // to be of the same type.
    ASSERT_EQ(actual.Type(), expected.Type()) << path;
    if (expected.Type() == ObjectType_t::Object) {
        // The walk goes over the members of expected, so members that exist only in actual pass
        // unnoticed. That is what lets a writer add members of its own without failing the
        // comparison.
        expected.EnumSubObjects([&](const std::wstring& key, const JSON::Value& member) {
            const JSON::Value* found = actual.Find(key);
            // Inside the callback the ASSERT leaves just the callback, which keeps the null
            // pointer from being dereferenced for this key.
            ASSERT_NE(found, nullptr) << path << "/" << key;
            ExpectContains(*found, member, path + L"/" + key);
        });
    } else if (expected.Type() == ObjectType_t::Array) {
        // Arrays are stricter than objects: an extra element fails as well. The check has to come
        // before the loop, which indexes actual with the bounds of expected.
        ASSERT_EQ(actual.ArraySize(), expected.ArraySize()) << path;
        for (unsigned long i = 0; i < expected.ArraySize(); ++i) {
            ExpectContains(actual[i], expected[i], path + L"[" + std::to_wstring(i) + L"]");
        }
    } else {
        // What is left, such as texts, compares by its JSON text.
        EXPECT_EQ(actual.GetString(), expected.GetString()) << path;
    }
}

// Takes the full text through three steps: the getters after the first read, containment of the
// input in the written object, then a second read from the written text whose own output must be
// identical.
TEST(MediaElemJson, FullItemReadsWritesAndReadsBackUnchanged)
{
    const JSON::Value in = ParseJson(fullItem);
    MediaElem item;
    ASSERT_TRUE(item.SetFromJson(in));

    EXPECT_EQ(item.GetElemType(), media::MediaElemType::Phono);
    EXPECT_EQ(static_cast<std::uint32_t>(item.GetCmd()), 17u);
    EXPECT_TRUE(item.IsRetrElem());
    EXPECT_EQ(item.GetSize(), 183500u);
    // The expected duration equals "Size" (183500). It is neither "Runtime" (2147483647) nor
    // "StopTime" minus "StartTime" (3900 - 3700 = 200).
    EXPECT_EQ(item.GetPlanDuration(), 183500u);
    EXPECT_EQ(item.GetInBlockId(), 12u);
    EXPECT_EQ(item.GetSourceFilePath(), L"/src/song.wav");
    EXPECT_EQ(item.GetMaxTmStamp(), 99887766554433u);
    EXPECT_EQ(item.GetDbModifyDt(), 1734000000456u);
    EXPECT_EQ(item.GetFilePath(), L"/music/song.wav");
    EXPECT_EQ(item.GetPhonoType(), media::PhonoElemType::Music);
    EXPECT_EQ(item.GetDbId(), 4321u);
    ASSERT_TRUE(item.GetMetadata());
    // The two entries of "Artists" come back as one text joined with a semicolon.
    EXPECT_EQ(item.GetMetadata()->GetArtist(), L"A1;A2");
    EXPECT_EQ(item.GetMetadata()->GetTitle(), L"Song");
    // This property comes from "MediaMetadata" inside "ValStorage". The rotation block has a
    // "Mood" too, but there it is the number 1, so the two must not be mixed up.
    EXPECT_EQ(item.GetMetadata()->Get(L"Mood"), L"calm");
    const auto marking = item.GetMarking();
    ASSERT_TRUE(marking);
    EXPECT_EQ(marking->GetFreq(), 44100u);
    EXPECT_EQ(marking->GetFadeInType(), media::FadeType::Linear);
    EXPECT_EQ(marking->GetFadeOutType(), media::FadeType::Linear);
    ASSERT_TRUE(marking->GetRubberGainList());
    // One point for each entry of "ge".
    EXPECT_EQ(marking->GetRubberGainList()->GetNumPoints(), 2u);
    ASSERT_TRUE(item.GetPhonoRotator());
    EXPECT_EQ(item.GetPhonoRotator()->GetEnergy(), 2u);
    ASSERT_EQ(item.GetUserAttributes().size(), 2u);
    EXPECT_EQ(item.GetUserAttributes().at(L"Era")->GetValues().size(), 2u);
    ASSERT_TRUE(item.GetValStorage());
    // The storage keeps members that the metadata has no use for, next to the "MediaMetadata"
    // block it reads.
    EXPECT_EQ(static_cast<const std::wstring&>((*item.GetValStorage())[L"Other"]), L"kept");

    // Every member of the text comes back out, the two writers of "FONO_INFO" side by side.
    JSON::Value out;
    item.GetToJson(out);
    ExpectContains(out, in, L"");

    // Through the text, as a stored item travels.
    JSON::Value parsed;
    ASSERT_TRUE(JSON::Value::Parse(out.GetString(), parsed));
    MediaElem again;
    ASSERT_TRUE(again.SetFromJson(parsed));
    // Comparing whole texts is stricter than ExpectContains: a member that appears, disappears or
    // changes between the first and the second writing fails here.
    EXPECT_EQ(Written(again), out.GetString());
    EXPECT_EQ(again.GetMetadata()->Get(L"Mood"), L"calm");
    // "RollIn" is 44100 in the text and "Freq" is 44100, so the getter gives 44100 / 44100 = 1.0.
    EXPECT_EQ(again.GetMarking()->GetRollIn(), 1.0);
}

TEST(MediaElemJson, DefaultItemWritesItsAlwaysMembersAndDoesNotReadBack)
{
    const MediaElem item;
    JSON::Value out;
    item.GetToJson(out);
    // The expected text is parsed and written again, so its line breaks and indentation drop out.
    // Comparing the full text also proves that optional members such as "OwnerName" or "RMT" are
    // left out while they hold their defaults.
    EXPECT_EQ(out.GetString(), ParseJson(LR"({"PhonoType":0,"Cmd":0,"Cmd2":0,"Size":0,"ID":0,"SourceFile":"",
        "SourceComp":"","BeatPerMinute":"","Runtime":0,"PlanStartTime":0,"StartTime":0,"StopTime":0,"State":0,
        "AvailableMeasure":"","LastAirStartTime":0,"MaxTmStamp":0,
        "FONO_INFO":{"Type":0,"RuntimePriority":0}})")
                                   .GetString());
    // Item type 0 fails the read after every field was taken; the metadata it gained writes its own block.
    MediaElem back;
    EXPECT_FALSE(back.SetFromJson(out));
    // The metadata exists although "FONO_INFO" had no "FONO_STRING_INFO", whereas the marking is
    // absent because the text has no "Freq".
    ASSERT_TRUE(back.GetMetadata());
    EXPECT_FALSE(back.GetMarking());
    JSON::Value again;
    back.GetToJson(again);
    // Delete must report success, which proves that the block was written. With it removed, the
    // rest has to equal the first output, so the failed read changed nothing else that is written.
    EXPECT_TRUE(again[L"FONO_INFO"].Delete(L"FONO_STRING_INFO"));
    EXPECT_EQ(again.GetString(), out.GetString());
}

// Reads {"PhonoType":4,"FONO_INFO":{}} with one member added at its place and gives the written member.
std::wstring WrittenMember(const wchar_t* key, bool inInfo, const wchar_t* valueText)
{
    // The empty "FONO_INFO" is needed even for keys outside it: without that block the read stops
    // before it reaches members such as "Size".
    JSON::Value in = ParseJson(LR"({"PhonoType":4,"FONO_INFO":{}})");
    (inInfo ? in[L"FONO_INFO"] : in)[key] = ParseJson(valueText);
    MediaElem item;
    // The result is not checked; a case is judged by the written member alone.
    item.SetFromJson(in);
    JSON::Value out;
    item.GetToJson(out);
    // Find leaves a missing member missing, so a field the writer omitted can be told apart from
    // one written as 0.
    const JSON::Value* member = (inInfo ? out[L"FONO_INFO"] : out).Find(key);
    return member ? member->GetString() : L"(none)";
}

// A refused value falls back to the default of its field. It then shows as 0 or an empty text for
// members that are written in any case, and as "(none)" for those left out at their default.
TEST(MediaElemJson, EachKeyReadsWithItsConversion)
{
    // The signedness of the conversion decides what a negative number does. "Cmd" is read as
    // unsigned, so -1 is out of range and gives 0. "ID" is read as signed and then held unsigned,
    // so -1 is accepted and is written as 4294967295.
    const struct
    {
        const wchar_t* key;
        // True places the key inside "FONO_INFO", false at the top level of the item.
        bool inInfo;
        const wchar_t* in;
        // The JSON text of the written member, so an expected string carries its quotes.
        const wchar_t* out;
    } cases[] = {
        // Unsigned 32-bit.
        {L"Cmd", false, L"4294967295", L"4294967295"},
        {L"Cmd", false, L"4294967296", L"0"},
        {L"Cmd", false, L"-1", L"0"},
        {L"Cmd2", false, L"2.0", L"0"},
        {L"PrimaryCat", false, L"\"5\"", L"(none)"},
        {L"CDTrackId", false, L"4294967295", L"4294967295"},
        {L"Version", true, L"true", L"(none)"},
        {L"ProtyagLast", true, L"-3", L"(none)"},
        {L"CasseteLengthFPS", true, L"4294967295", L"4294967295"},
        // Signed 32-bit, held in unsigned fields: a value above 2^31 - 1 reads as 0.
        {L"Runtime", false, L"3000000000", L"0"},
        {L"Size", false, L"2147483647", L"2147483647"},
        {L"Size", false, L"2147483648", L"0"},
        {L"ID", false, L"-1", L"4294967295"},
        {L"State", false, L"null", L"0"},
        {L"Type", true, L"2147483648", L"0"},
        {L"dbID", true, L"[1]", L"(none)"},
        {L"RuntimePriority", true, L"7", L"7"},
        // Signed 32-bit fields.
        {L"JnglBtn", false, L"-2147483648", L"-2147483648"},
        {L"JnglBtn", false, L"-2147483649", L"(none)"},
        {L"RadioID", true, L"1.5", L"(none)"},
        {L"LeftRightCh", true, L"-4", L"-4"},
        // The flag: any non-zero integer sets it, and it is written as 1.
        {L"VersionIsNull", true, L"-7", L"1"},
        {L"VersionIsNull", true, L"0", L"(none)"},
        {L"VersionIsNull", true, L"true", L"(none)"},
        // Texts.
        {L"SourceFile", false, L"5", L"\"\""},
        {L"OwnerName", false, L"{}", L"(none)"},
        {L"DecroId", true, L"\"d\"", L"\"d\""},
        // The 64-bit stamps take any integer.
        {L"LastAirStartTime", false, L"-1", L"-1"},
        {L"MaxTmStamp", false, L"9223372036854775807", L"9223372036854775807"},
    };
    // Each row gets a fresh item inside WrittenMember, so rows cannot influence one another and
    // may be added in any order. The key and input in the message identify the failing row.
    for (const auto& c : cases) {
        EXPECT_EQ(WrittenMember(c.key, c.inInfo, c.in), c.out) << c.key << " " << c.in;
    }
}

// Shows how far a read got before it failed. "FONO_INFO" and its texts are dealt with before the
// item's own members, so a failure there leaves the old size. A bad block such as "ExtendedFields"
// or a zero item type leaves both the new size and the storage in the item.
TEST(MediaElemJson, FailuresKeepTheFieldsReadBeforeThem)
{
    enum Outcome
    {
        // SetFromJson returns false.
        False,
        // SetFromJson lets a JSON::Exception out instead of returning.
        Throws,
    };
    const struct
    {
        const wchar_t* json;
        Outcome outcome;
        // The size read (9) or the one held before (7).
        std::uint32_t size;
        // Whether "ValStorage" was taken.
        bool storage;
    } cases[] = {
        // Before the item's own members.
        {LR"({"PhonoType":4,"Size":9,"FONO_INFO":{"FONO_STRING_INFO":1}})", False, 7, false},
        {LR"({"PhonoType":4,"Size":9,"FONO_INFO":2})", False, 7, false},
        {LR"({"PhonoType":4,"Size":9})", False, 7, false},
        // Metadata with texts looks into "ValStorage" for its properties and refuses one it cannot read.
        {LR"({"PhonoType":4,"Size":9,"FONO_INFO":{"FONO_STRING_INFO":{}},"ValStorage":[]})", Throws, 7,
         false},
        {LR"({"PhonoType":4,"Size":9,"FONO_INFO":{},"ValStorage":[]})", False, 9, false},
        {LR"({"PhonoType":4,"Size":9,"FONO_INFO":{},"ValStorage":{},"ExtendedFields":1})", False, 9, true},
        {LR"({"PhonoType":4,"Size":9,"FONO_INFO":{},"ValStorage":{},"AudioFormat":"x"})", False, 9, true},
        {LR"({"PhonoType":4,"Size":9,"FONO_INFO":{},"ValStorage":{},"VideoFormat":[]})", False, 9, true},
        {LR"({"PhonoType":4,"Size":9,"FONO_INFO":{},"ValStorage":{},"AudioQualityResults":0})", False, 9,
         true},
        {LR"({"PhonoType":4,"Size":9,"FONO_INFO":{},"ValStorage":{},"UserAttribs":[]})", False, 9, true},
        {LR"({"PhonoType":4,"Size":9,"FONO_INFO":{"FONO_ROTATOR_INFO":1},"ValStorage":{}})", False, 9, true},
        {LR"({"PhonoType":4,"Size":9,"FONO_INFO":{"CN_ZoneInfo2":"z"},"ValStorage":{}})", False, 9, true},
        {LR"({"PhonoType":0,"Size":9,"FONO_INFO":{},"ValStorage":{}})", False, 9, true},
        // A stamp that is not an integer leaves the reader; "LastAirStartTime" is read after "Size".
        {LR"({"PhonoType":4,"Size":9,"FONO_INFO":{},"LastAirStartTime":"1"})", Throws, 9, false},
        {LR"({"PhonoType":4,"Size":9,"FONO_INFO":{},"DB_ModifyDT":1.5})", Throws, 9, false},
        {LR"({"PhonoType":4,"Size":9,"FONO_INFO":{},"MaxTmStamp":null})", Throws, 9, false},
    };
    for (const auto& c : cases) {
        const JSON::Value in = ParseJson(c.json);
        MediaElem item;
        // 7 differs from both the 9 in the texts and the default 0, so the final size tells "not
        // reached" from "read" and from "reset". Rows expecting 7 also show that reading an item
        // object does not clear the item first.
        item.SetSize(7);
        if (c.outcome == Throws) {
            EXPECT_THROW(item.SetFromJson(in), JSON::Exception) << c.json;
            // The factory lets it through as well, releasing its item.
            JSON::Value container;
            // A single object under "ELEM" stands for a list of one, so index 0 reaches the same
            // text as the direct call.
            container[L"ELEM"] = in;
            EXPECT_THROW(media::CreateMediaElemObject(container, 0), JSON::Exception) << c.json;
        } else {
            EXPECT_FALSE(item.SetFromJson(in)) << c.json;
        }
        EXPECT_EQ(item.GetSize(), c.size) << c.json;
        // The item is new for each row, so a storage can only come from this read.
        EXPECT_EQ(item.GetValStorage() != nullptr, c.storage) << c.json;
    }
}

// Reads the full item and then a minimal one into the same object. Blocks absent from the second
// text survive, while plain members absent from it are reset, so a second read neither replaces
// the item entirely nor merges it entirely.
TEST(MediaElemJson, MissingBlocksAndPartsKeepWhatTheItemHolds)
{
    MediaElem item;
    ASSERT_TRUE(item.SetFromJson(ParseJson(fullItem)));
    // Keeping the pointers lets the checks below require the very same objects, not equal copies.
    const auto storage = item.GetValStorage();
    const auto rotator = item.GetPhonoRotator();
    ASSERT_TRUE(item.SetFromJson(ParseJson(LR"({"PhonoType":3,"FONO_INFO":{}})")));
    EXPECT_EQ(item.GetValStorage(), storage);
    EXPECT_EQ(item.GetPhonoRotator(), rotator);
    EXPECT_EQ(item.GetUserAttributes().size(), 2u);
    // Members without a block of their own go back to their defaults; a marking needs its rate.
    EXPECT_EQ(item.GetSize(), 0u);
    EXPECT_EQ(item.GetFilePath(), L"");
    EXPECT_FALSE(item.GetMarking());
    JSON::Value out;
    item.GetToJson(out);
    // Find is used because the check must not depend on a lookup that could add the block itself.
    ASSERT_NE(out[L"FONO_INFO"].Find(L"CN_ZoneInfo2"), nullptr);
    // Still the two commands of the first read: the second text has no "RMT", so nothing was added
    // or dropped.
    EXPECT_EQ(out[L"RMT"][L"ELEM"].ArraySize(), 2u);
    EXPECT_NE(out.Find(L"AudioQualityResults"), nullptr);
}

// Attributes are matched by name, but their values are appended, and so are commands. Code that
// reads into an item already filled from the same text ends up with duplicates.
TEST(MediaElemJson, ReadingAnItemObjectTwiceAddsValuesAndCommandsAgain)
{
    const JSON::Value in = ParseJson(fullItem);
    MediaElem item;
    ASSERT_TRUE(item.SetFromJson(in));
    ASSERT_TRUE(item.SetFromJson(in));
    // Two values from each read, 2 + 2 = 4.
    EXPECT_EQ(item.GetUserAttributes().at(L"Era")->GetValues().size(), 4u);
    // "Values" is a single object here and counts as one value per read, 1 + 1 = 2.
    EXPECT_EQ(item.GetUserAttributes().at(L"Lang")->GetValues().size(), 2u);
    JSON::Value out;
    item.GetToJson(out);
    EXPECT_EQ(out[L"RMT"][L"ELEM"].ArraySize(), 4u);
}

// A lone attribute is written as a plain object and several as an array, so the reader has to
// accept both shapes.
TEST(MediaElemJson, UserAttributesOneAsObjectMoreAsArrayByName)
{
    MediaElem item;
    item.AddUserAttribute(media::CreateUserAttribute(2, L"b"));
    JSON::Value out;
    item.GetToJson(out);
    EXPECT_EQ(out[L"UserAttribs"].GetString(), LR"({"ELEM":{"ID":2,"Name":"b"}})");

    item.AddUserAttribute(media::CreateUserAttribute(1, L"a"));
    // The same output object is used again. The block is replaced, not extended: the array holds
    // two entries, with the attribute added last in front.
    item.GetToJson(out);
    EXPECT_EQ(out[L"UserAttribs"].GetString(), LR"({"ELEM":[{"ID":1,"Name":"a"},{"ID":2,"Name":"b"}]})");

    // The item has type 0, which would make the read fail, so a valid type is put in first.
    out[L"PhonoType"] = 4;
    MediaElem back;
    ASSERT_TRUE(back.SetFromJson(out));
    ASSERT_EQ(back.GetUserAttributes().size(), 2u);
    EXPECT_EQ(back.GetUserAttributes().at(L"a")->GetId(), 1u);

    // Entries without a name, or that are no objects, are passed over.
    JSON::Value odd = ParseJson(LR"({"PhonoType":4,"FONO_INFO":{},"UserAttribs":{"ELEM":[1,{"ID":3},
        {"Name":"c","Value":"x;y"}]}})");
    MediaElem third;
    ASSERT_TRUE(third.SetFromJson(odd));
    ASSERT_EQ(third.GetUserAttributes().size(), 1u);
    // A "Value" text is split at the semicolon, so "x;y" gives two values.
    EXPECT_EQ(third.GetUserAttributes().at(L"c")->GetValues().size(), 2u);
}

// Covers the reader that takes a container and an index, and the factory built on it. Unlike
// reading an item object directly, this route clears the item before it looks at the container.
TEST(MediaElemJson, ContainerEntries)
{
    const std::wstring one = LR"({"PhonoType":4,"Size":1,"FONO_INFO":{}})";
    const std::wstring two = LR"({"PhonoType":3,"Size":2,"FONO_INFO":{}})";
    const auto container = [](const std::wstring& text) { return ParseJson(text.c_str()); };

    MediaElem item;
    // A non-zero start value makes the clearing visible as 0.
    item.SetSize(7);
    // Without "ELEM" the item is cleared and the read succeeds.
    EXPECT_TRUE(item.SetFromJson(container(L"{}"), 3));
    EXPECT_EQ(item.GetSize(), 0u);
    const auto empty = media::CreateMediaElemObject(container(LR"({"Other":1})"), 0);
    ASSERT_TRUE(empty);
    // The factory gives an empty item of type Invalid here, not a null pointer, so callers cannot
    // take a non-null result as proof that an entry was found.
    EXPECT_EQ(empty->GetElemType(), media::MediaElemType::Invalid);

    // A single object ignores the index.
    EXPECT_TRUE(item.SetFromJson(container(L"{\"ELEM\":" + one + L"}"), 5));
    EXPECT_EQ(item.GetSize(), 1u);

    const JSON::Value list = container(L"{\"ELEM\":[" + one + L"," + two + L"]}");
    // The index counts from 0, so 1 selects the entry with size 2.
    const auto second = media::CreateMediaElemObject(list, 1);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->GetSize(), 2u);
    EXPECT_EQ(second->GetElemType(), media::MediaElemType::Pause);
    // With two entries the last valid index is 1, so 2 is the first one past the end.
    EXPECT_FALSE(media::CreateMediaElemObject(list, 2));
    // The largest index guards the bounds check against overflow: adding 1 to it would wrap to 0
    // and look valid.
    EXPECT_FALSE(media::CreateMediaElemObject(list, UINT64_MAX));

    item.SetSize(7);
    EXPECT_FALSE(item.SetFromJson(container(L"[]"), 0));
    // The container is an array, so the read fails, yet the size has already gone from 7 to 0. A
    // failed read through this route does not preserve the old item.
    EXPECT_EQ(item.GetSize(), 0u);
    // The entry exists but is no object, which fails just like an "ELEM" that is neither object
    // nor array.
    EXPECT_FALSE(item.SetFromJson(container(LR"({"ELEM":[1]})"), 0));
    EXPECT_FALSE(item.SetFromJson(container(LR"({"ELEM":"x"})"), 0));
    // An entry that fails to read gives no item.
    EXPECT_FALSE(media::CreateMediaElemObject(container(LR"({"ELEM":{"PhonoType":0,"FONO_INFO":{}}})"), 0));
}

// The first key wins when both are present, and the second is a fallback.
TEST(MediaElemJson, FindPrefersTheKeyAndNeverCreates)
{
    const JSON::Value v = ParseJson(LR"({"a":1,"b":2})");
    ASSERT_NE(media::Find(v, L"a", L"b"), nullptr);
    EXPECT_EQ(static_cast<int>(*media::Find(v, L"a", L"b")), 1);
    EXPECT_EQ(static_cast<int>(*media::Find(v, L"x", L"b")), 2);
    EXPECT_EQ(media::Find(v, L"x", L"y"), nullptr);
    // The lookups of "x" and "y" above missed, and the object still has its two members.
    EXPECT_EQ(v.ObjectSize(), 2u);
    // A value that is no object gives a null pointer instead of an exception. The parsed temporary
    // lives until the end of this statement, which is long enough for the comparison.
    EXPECT_EQ(media::Find(ParseJson(L"[1]"), L"a", L"b"), nullptr);
}

}  // namespace
