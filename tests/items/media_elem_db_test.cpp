// The media item's database row: reading a row through the fake loader, and the column values of a row.
#include "common/file_fixtures.h"
#include "common/text/text_convert.h"
#include "fake_db_loader.h"
#include "items/media_elem.h"
#include "items/media_metadata.h"
#include "media/json_text.h"
#include "media/wave_test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <memory>
#include <string>

namespace {

using media::MediaElem;
using testitems::FakeDbLoader;
using ValuesMap = std::map<std::string, std::wstring>;

// Lets a test look at the item's fields through their JSON keys, for instance "Cmd" or
// "OwnerName".
JSON::Value WrittenJson(const MediaElem& item)
{
    JSON::Value out;
    item.GetToJson(out);
    return out;
}

// An item with every field its JSON object carries, parts and blocks included.
std::unique_ptr<MediaElem> JsonItem()
{
    // The values differ from zero and empty, so after a later SetFromDb a test can tell a field
    // that was reset from one that was left alone.
    auto item = std::make_unique<MediaElem>();
    EXPECT_TRUE(item->SetFromJson(ParseJson(LR"({"PhonoType":4,"Cmd":5,"Cmd2":6,"Size":1500,"ID":3,
        "SourceFile":"/src.wav","SourceComp":"comp","Runtime":11,"State":12,"OwnerName":"o","CDId":"cd",
        "CDTrackId":4,"LcCode":"lc","Publisher":"p","Rds":"r","MaxTmStamp":77,"DB_ModifyDT":78,
        "Freq":48000,"SmplRealSize":480000,
        "FONO_INFO":{"Type":3,"FileName":"/a/b.wav","dbID":9,"ID_Number":"n","Version":2,"DecroId":"d",
                     "RadioID":-1,"RemoteCmd":-2,"KeyFrame":-3,"ProtyagFirst":13,"ProtyagLast":14,
                     "LeftRightCh":-4,"CasseteStartFPS":15,"CasseteLengthFPS":16,
                     "FONO_ROTATOR_INFO":{"Mood":1},
                     "CN_ZoneInfo2":{"ZoneValue":[{"ZoneIndex":1,"ZoneBegin":0,"ZoneEnd":1}]},
                     "RollIn":48000,"FONO_STRING_INFO":{"Title":"t"}},
        "RMT":{"ELEM":{"Name":"go","Cmd":"0x01"}},
        "AudioFormat":{"a":1},"VideoFormat":{"v":1},"AudioQualityResults":{"q":1},
        "ValStorage":{"s":1},"ExtendedFields":{"e":1},
        "UserAttribs":{"ELEM":{"ID":1,"Name":"Era","Value":"80s"}}})")));
    return item;
}

// Without cells the loader answers each lookup with the default the caller passed in.
std::shared_ptr<FakeDbLoader> Row(std::map<std::string, FakeDbLoader::Cell> cells = {})
{
    auto loader = std::make_shared<FakeDbLoader>();
    loader->row = std::move(cells);
    return loader;
}

// Every column the item's own reader reads, with values that differ from their defaults.
std::map<std::string, FakeDbLoader::Cell> FullRow()
{
    // Text cells are UTF-8 bytes and must arrive in the item as wide characters. The negative
    // numbers check the signed columns, while -1 in "CRC32" must come back as 4294967295, the same
    // bits read as an unsigned 32-bit number.
    return {
        {"ID", std::int64_t{41}},
        {"Type", std::int64_t{5}},
        {"Duration", std::int64_t{2500}},
        {"FileName", std::string("/m\xc3\xbcsik/\xd0\xb0.wav")},
        {"Cmd", std::int64_t{7}},
        {"ID_Number", std::string("IDN")},
        {"ModifyDate", std::int64_t{1000}},
        {"CDId", std::string("CD-1")},
        {"CDTrackId", std::int64_t{12}},
        {"LcCode", std::string("LC")},
        {"Version", std::int64_t{7}},
        {"RadioID", std::int64_t{-5}},
        {"RemoteCmd", std::int64_t{-6}},
        {"LastPlayTime", std::int64_t{2000}},
        {"Deleted", std::int64_t{1}},
        {"Publisher", std::string("Pub")},
        {"Rds", std::string("RDS")},
        {"Cmd2", std::int64_t{256}},
        {"OwnerName", std::string("Owner")},
        {"DecroId", std::string("Decro")},
        {"KFB_Owner", std::string("kfb")},
        {"KFB_ID", std::int64_t{8}},
        {"KfbTmStamp", std::int64_t{-1}},  // the loader's 64-bit cell holds 2^64 - 1
        {"CRC32", std::int64_t{-1}},
        {"TextSizeMs", std::int64_t{300}},
        {"PhonoType", std::int64_t{4}},
        {"KeyFrame", std::int64_t{-9}},
        {"ProtyagFirst", std::int64_t{21}},
        {"ProtyagLast", std::int64_t{22}},
        {"LeftRightCh", std::int64_t{-2}},
        {"CasseteStartFPS", std::int64_t{23}},
        {"CasseteLengthFPS", std::int64_t{24}},
        {"BackupTapeName", std::string("Tape")},
        {"BackupTimeCode", std::int64_t{25}},
        {"BackupLength", std::int64_t{26}},
        {"tmstamp", std::int64_t{3000}},
    };
}

// The item's own columns of a values map, as the column table gives them for FullRow.
ValuesMap FullRowColumns()
{
    // The two sets of columns differ. "ID" is written back as "DbId", and columns such as
    // "ModifyDate", "Deleted" or "tmstamp" are read but not written by the item. "RmtList" and
    // "SubjText" are empty because FullRow gives no cells for them.
    return {
        {"DbId", L"41"},
        {"Type", L"5"},
        {"Duration", L"2500"},
        {"FileName", L"/m\u00fcsik/\u0430.wav"},
        {"Cmd", L"7"},
        {"RadioID", L"-5"},
        {"RemoteCmd", L"-6"},
        {"CDId", L"CD-1"},
        {"CDTrackId", L"12"},
        {"ID_Number", L"IDN"},
        {"RmtList", L""},
        {"Version", L"7"},
        {"CRC32", L"4294967295"},
        {"SubjText", L""},
        {"CasseteStartFPS", L"23"},
        {"CasseteLengthFPS", L"24"},
        {"BackupTapeName", L"Tape"},
        {"BackupTimeCode", L"25"},
        {"KeyFrame", L"-9"},
        {"LcCode", L"LC"},
        {"Publisher", L"Pub"},
        {"Rds", L"RDS"},
        {"Cmd2", L"256"},
        {"TextSizeMs", L"300"},
        {"PhonoType", L"4"},
        {"OwnerName", L"Owner"},
        {"KfbTmStamp", L"18446744073709551615"},
        {"DecroId", L"Decro"},
    };
}

// md5sum of the text as UTF-32LE bytes, in upper case.
std::wstring Md5sumOfUtf32(const std::wstring& text)
{
    // Runs the external md5sum tool, so the expected digest does not come from the code under
    // test. One wchar_t is taken as one UTF-32 unit, which holds where wchar_t has 32 bits, as on
    // Linux.
    file_fixtures::TempFolder folder;
    std::string bytes;
    for (wchar_t c : text) {
        const auto u = static_cast<std::uint32_t>(c);
        // Puts out the low byte first whatever the byte order of the machine: the character '{',
        // 0x7B, becomes the bytes 7B 00 00 00.
        for (int shift = 0; shift < 32; shift += 8) {
            bytes.push_back(static_cast<char>((u >> shift) & 0xFF));
        }
    }
    file_fixtures::WriteFile(folder / "text", bytes);
    // md5sum prints the 32 hex digits first and the file name after them, so the cut keeps the
    // digest alone.
    std::string digest = wave_test::RunCommand("md5sum " + (folder / "text").string()).substr(0, 32);
    for (char& c : digest) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text::UTF8_UTF16(digest);
}

// Column by column, so that a failure names the column.
void ExpectSameMap(const ValuesMap& actual, const ValuesMap& expected)
{
    // Finds columns that are missing or hold another value. The second loop is needed for columns
    // that are present but not expected. Neither loop stops at a failure, so one run lists all
    // differences.
    for (const auto& [column, value] : expected) {
        const auto found = actual.find(column);
        if (found == actual.end()) {
            ADD_FAILURE() << "missing column " << column;
        } else {
            EXPECT_EQ(found->second, value) << column;
        }
    }
    for (const auto& [column, value] : actual) {
        EXPECT_EQ(expected.count(column), 1u) << "unexpected column " << column;
    }
}

TEST(MediaElemDb, LoaderWithoutColumnsGivesNewPartsAndEmptyColumnFields)
{
    auto item = JsonItem();
    // Taken before the read to compare identity afterwards: metadata, marking and rotator must be
    // other objects then, while the user attributes must be the same one.
    const auto metadata = item->GetMetadata();
    const auto marking = item->GetMarking();
    const auto rotator = item->GetPhonoRotator();
    const auto attributes = item->GetUserAttributes();
    const JSON::Value before = WrittenJson(*item);

    // With no cells in the row, each column field receives the default that the item's reader
    // passes. The checks below show that this default is zero or empty and not the value the item
    // held before.
    item->SetFromDb(Row());

    ASSERT_NE(item->GetMetadata(), nullptr);
    EXPECT_NE(item->GetMetadata(), metadata);
    EXPECT_TRUE(item->GetMetadata()->GetTitle().empty());
    ASSERT_NE(item->GetMarking(), nullptr);
    EXPECT_NE(item->GetMarking(), marking);
    // JsonItem set "Freq" to 48000, so 0 shows that nothing was carried over from the old marking.
    EXPECT_EQ(item->GetMarking()->GetFreq(), 0u);
    ASSERT_NE(item->GetPhonoRotator(), nullptr);
    EXPECT_NE(item->GetPhonoRotator(), rotator);
    EXPECT_EQ(item->GetPhonoRotator()->GetMood(), 0u);

    // Every field with a column is 0 or empty.
    EXPECT_EQ(item->GetDbId(), 0u);
    EXPECT_EQ(item->GetPhonoType(), media::PhonoElemType::Undefined);
    EXPECT_EQ(item->GetElemType(), media::MediaElemType::Invalid);
    EXPECT_EQ(item->GetSize(), 0u);
    EXPECT_TRUE(item->GetFilePath().empty());
    EXPECT_EQ(item->GetMaxTmStamp(), 0u);
    EXPECT_EQ(item->GetDbModifyDt(), 0u);
    const JSON::Value after = WrittenJson(*item);
    // These three keys are written even when the value is 0, so the number itself is checked.
    for (const wchar_t* key : {L"Cmd", L"Cmd2", L"Size"}) {
        EXPECT_EQ(static_cast<long>(after[key]), 0) << key;
    }
    // These keys are left out of the JSON when the value is 0 or empty, so a reset shows as a
    // missing key.
    for (const wchar_t* key : {L"OwnerName", L"CDId", L"CDTrackId", L"LcCode", L"Publisher", L"Rds"}) {
        EXPECT_EQ(after.Find(key), nullptr) << key;
    }
    const JSON::Value& info = after[L"FONO_INFO"];
    // JsonItem gave each of these keys a value. They are also left out once reset, so finding none
    // of them proves that the row's defaults replaced the old values.
    for (const wchar_t* key :
         {L"FileName", L"dbID", L"ID_Number", L"Version", L"DecroId", L"RadioID", L"RemoteCmd", L"KeyFrame",
          L"ProtyagFirst", L"ProtyagLast", L"LeftRightCh", L"CasseteStartFPS", L"CasseteLengthFPS"}) {
        EXPECT_EQ(info.Find(key), nullptr) << key;
    }
    // The commands are appended to: an empty "RmtList" adds none, the one read from JSON stays.
    EXPECT_EQ(after[L"RMT"].GetString(), before[L"RMT"].GetString());

    // Fields without a column keep their values.
    EXPECT_EQ(item->GetInBlockId(), 3u);
    EXPECT_EQ(item->GetSourceFilePath(), L"/src.wav");
    EXPECT_EQ(item->GetUserAttributes(), attributes);
    for (const wchar_t* key : {L"SourceComp", L"Runtime", L"State", L"AudioFormat", L"VideoFormat",
                               L"AudioQualityResults", L"ValStorage", L"ExtendedFields"}) {
        EXPECT_EQ(after[key].GetString(), before[key].GetString()) << key;
    }
    // The zones sit inside "FONO_INFO" beside fields that were reset, yet they must survive, as no
    // column feeds them.
    EXPECT_EQ(info[L"CN_ZoneInfo2"].GetString(), before[L"FONO_INFO"][L"CN_ZoneInfo2"].GetString());
}

TEST(MediaElemDb, ReadsEveryColumnAndWritesItBack)
{
    MediaElem item;
    item.SetFromDb(Row(FullRow()));

    EXPECT_EQ(item.GetDbId(), 41u);
    EXPECT_EQ(item.GetFilePath(), L"/m\u00fcsik/\u0430.wav");
    // The size is filled from the "Duration" column.
    EXPECT_EQ(item.GetSize(), 2500u);
    EXPECT_EQ(item.GetDbModifyDt(), 1000u);
    EXPECT_EQ(item.GetMaxTmStamp(), 3000u);
    EXPECT_TRUE(item.IsRetrElem());
    const JSON::Value written = WrittenJson(item);
    // "ProtyagFirst" and "LeftRightCh" are not among the item's written columns, so they are
    // checked through the JSON object.
    EXPECT_EQ(static_cast<long>(written[L"FONO_INFO"][L"ProtyagFirst"]), 21);
    EXPECT_EQ(static_cast<long>(written[L"FONO_INFO"][L"LeftRightCh"]), -2);

    ValuesMap values = item.GetValuesMap();
    // Compares the item's own columns only. The map holds others too, such as "nc_root", and the
    // exact set is checked by ValuesMapOfAFullItem.
    for (const auto& [column, value] : FullRowColumns()) {
        EXPECT_EQ(values[column], value) << column;
    }
}

TEST(MediaElemDb, NcRootBlocksAndGainList)
{
    media::RubberGainList gains;
    gains.AddPoint(1.0, 0.5, media::FadeType::Linear);
    gains.AddPoint(2.0, 0.25, media::FadeType::Linear);
    JSON::Value gainsJson;
    // Written with the rate 48000, the same as the "Freq" of the row that is read below, so a
    // point at 2.0 comes back at 2.0.
    gains.GetToJson(gainsJson, 48000);
    const std::string gainText = text::UTF16_UTF8(gainsJson.GetString());

    // A block is replaced only if the text parses to an object whose "root" is an object that
    // holds an object under the block's name. An empty object counts, so {} replaces {"a":1}, but
    // the number 5 does not. Text that is cut short, an array at the top or an empty string leaves
    // the blocks as JsonItem set them.
    const struct
    {
        const char* ncRoot;
        // Goes into the "Freq" column. The third case shows that blocks are read even when it is
        // 0.
        std::int64_t freq;
        const wchar_t* audioFormat;  // the block afterwards
        const wchar_t* valStorage;
        bool gainList;
    } cases[] = {
        {R"({"root":{"AudioFormat":5}})", 48000, LR"({"a":1})", LR"({"s":1})", false},
        {R"({"root":{"AudioFormat":{},"ValStorage":{"x":[1,2]}}})", 48000, L"{}", LR"({"x":[1,2]})", false},
        {R"({"root":{"AudioFormat":{"b":2}}, "other":1})", 0, LR"({"b":2})", LR"({"s":1})", false},
        {R"({"root":5})", 48000, LR"({"a":1})", LR"({"s":1})", false},
        {R"({"noroot":{"AudioFormat":{}}})", 48000, LR"({"a":1})", LR"({"s":1})", false},
        {R"([{"root":{"AudioFormat":{}}}])", 48000, LR"({"a":1})", LR"({"s":1})", false},
        {R"({"root":{"AudioFormat":{})", 48000, LR"({"a":1})", LR"({"s":1})", false},
        {"", 48000, LR"({"a":1})", LR"({"s":1})", false},
        {"", 0, LR"({"a":1})", LR"({"s":1})", false},
    };
    for (const auto& c : cases) {
        // A new item for each case, because a replaced block would otherwise carry over into the
        // next one.
        auto item = JsonItem();
        item->SetFromDb(Row({{"nc_root", std::string(c.ncRoot)}, {"Freq", c.freq}}));
        const JSON::Value written = WrittenJson(*item);
        EXPECT_EQ(written[L"AudioFormat"].GetString(), c.audioFormat) << c.ncRoot;
        EXPECT_EQ(written[L"ValStorage"].GetString(), c.valStorage) << c.ncRoot;
        // None of the cases names this block, so it must stay as it was in each of them.
        EXPECT_EQ(written[L"VideoFormat"].GetString(), LR"({"v":1})") << c.ncRoot;
    }

    // A gain list needs a rate: at 0 the marking keeps what its own reader gave it (none).
    for (const std::int64_t freq : {std::int64_t{0}, std::int64_t{48000}}) {
        MediaElem item;
        item.SetFromDb(Row({{"nc_root", R"({"root":{"GainList":)" + gainText + "}}"}, {"Freq", freq}}));
        // SetFromDb gives the item a marking even if it had none, so the pointer can be followed
        // here.
        const auto list = item.GetMarking()->GetRubberGainList();
        if (freq == 0) {
            EXPECT_EQ(list, nullptr);
            continue;
        }
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->GetNumPoints(), 2u);
        EXPECT_DOUBLE_EQ(list->GetPoint(1).Position, 2.0);
        // And it travels back out in "nc_root" unchanged.
        EXPECT_EQ(item.GetValuesMap()["nc_root"], LR"({"root":{"GainList":)" + gainsJson.GetString() + L"}}");
    }
    // A gain list that is no object is not read.
    MediaElem item;
    // The rate is valid here, so the missing list can only be due to the array.
    item.SetFromDb(
        Row({{"nc_root", std::string(R"({"root":{"GainList":[1]}})")}, {"Freq", std::int64_t{48000}}}));
    EXPECT_EQ(item.GetMarking()->GetRubberGainList(), nullptr);
}

TEST(MediaElemDb, RmtListIsAppendedToTheCommands)
{
    // The stored text is produced by RmtListToString rather than typed in, so the test does not
    // depend on the details of that format.
    media::RmtList list;
    for (const wchar_t* name : {L"start", L"stop"}) {
        auto element = std::make_shared<media::RmtElem>();
        element->SetName(name);
        element->SetCmd({1, 2});
        list.push_back(element);
    }
    std::string stored;
    media::RmtListToString(list, stored);

    MediaElem item;
    item.SetFromDb(Row({{"RmtList", stored}}));
    const JSON::Value written = WrittenJson(item);
    ASSERT_EQ(written[L"RMT"][L"ELEM"].ArraySize(), 2u);
    EXPECT_EQ(static_cast<const std::wstring&>(written[L"RMT"][L"ELEM"][1][L"Name"]), L"stop");
    // The item started without commands, so appending yields exactly the stored list and the same
    // text comes back. With commands already present the text would be longer.
    EXPECT_EQ(item.GetValuesMap()["RmtList"], text::UTF8_UTF16(stored));
}

// Metadata whose values map claims columns of the item and of the marking.
class ClaimingMetadata : public media::MediaMetadata
{
public:
    ValuesMap GetValuesMap() const override
    {
        // The two claims are set last, so they win over anything the base class wrote. "DbId" is a
        // column of the item and "Freq" one of the marking, which makes the order of merging
        // visible from both sides.
        ValuesMap values = media::MediaMetadata::GetValuesMap();
        values["DbId"] = L"from metadata";
        values["Freq"] = L"from metadata";
        return values;
    }
};

TEST(MediaElemDb, ValuesMapOfAFullItem)
{
    auto item = JsonItem();
    // The row has neither "RmtList" nor "nc_root", so the command and the blocks read from JSON
    // stay in the item and must appear in the result.
    item->SetFromDb(Row(FullRow()));

    auto metadata = std::make_shared<ClaimingMetadata>();
    metadata->SetTitle(L"Title");
    metadata->SetYear(1999);
    // Metadata, marking and rotator have to be set after SetFromDb, which puts new objects in
    // their place.
    item->SetMetadata(metadata);

    auto marking = media::CreateMediaElemMarkingObject();
    marking->SetFreq(48000);
    marking->SetSourceDuration(10.0);
    marking->SetRollIn(1.0);
    marking->SetRollOut(2.0);
    marking->SetFadeIn(0.5);
    marking->SetFadeOut(0.25);
    marking->SetFadeInType(media::FadeType::Linear);
    marking->SetFadeOutType(media::FadeType::DBLinear);
    marking->SetStartThis(0.1);
    marking->SetStartNext(0.2);
    auto gains = std::make_shared<media::RubberGainList>();
    gains->AddPoint(1.5, 0.5, media::FadeType::Linear);
    marking->SetRubberGainList(gains);
    item->SetMarking(marking);

    auto rotator = std::make_shared<media::PhonoRotatorInfo>();
    rotator->SetMood(1);
    rotator->SetTempoEnd(2);
    item->SetPhonoRotator(rotator);

    // Built in the order in which the item merges its parts: own columns, metadata, marking,
    // rotator. A later assignment overwrites an earlier one, so moving one of these loops changes
    // the expected result.
    ValuesMap expected = FullRowColumns();
    // The command read from the item's JSON object, in its stored text.
    expected["RmtList"] = L"002go00000101000000000";
    // The part's own map serves as the reference. What is tested here is how the item merges it,
    // not which columns metadata has.
    for (const auto& [column, value] : metadata->GetValuesMap()) {
        expected[column] = value;
    }
    // Times in seconds become sample counts at 48000 per second: a fade-out of 0.25 gives 12000, a
    // "StartThis" of 0.1 gives 4800 and the source duration of 10.0 gives 480000 in
    // "SmplRealSize". Fade types are written as numbers, Linear as 0 and DBLinear as 1, and gains
    // with six decimals.
    const ValuesMap markingColumns = {
        {"Freq", L"48000"},      {"SmplRealSize", L"480000"},
        {"FadeIn", L"24000"},    {"FadeInType", L"0"},
        {"FadeOut", L"12000"},   {"FadeOutType", L"1"},
        {"Gain", L"0.000000"},   {"Intro", L"0"},
        {"Intro2", L"0"},        {"Intro3", L"0"},
        {"Outro", L"0"},         {"Loudness", L"0.000000"},
        {"MaxLvl", L"0.000000"}, {"MaxLvlOk", L"0"},
        {"RollIn", L"48000"},    {"RollOut", L"96000"},
        {"StartThis", L"4800"},  {"StartNext", L"9600"},
    };
    for (const auto& [column, value] : markingColumns) {
        expected[column] = value;
    }
    for (const auto& [column, value] : rotator->GetValuesMap()) {
        expected[column] = value;
    }
    JSON::Value gainsJson;
    // Uses the marking's rate, since the positions inside "nc_root" have to match those the item
    // writes.
    gains->GetToJson(gainsJson, 48000);
    // The blocks and the gain list in ascending key order.
    const std::wstring ncRoot = LR"({"root":{"AudioFormat":{"a":1},"AudioQualityResults":{"q":1},)"
                                LR"("ExtendedFields":{"e":1},"GainList":)" +
                                gainsJson.GetString() + LR"(,"ValStorage":{"s":1},"VideoFormat":{"v":1}}})";
    expected["nc_root"] = ncRoot;
    // The digest covers the exact text of "nc_root", so a different key order or one added space
    // changes both columns.
    expected["nc_root_md5"] = Md5sumOfUtf32(ncRoot);
    // The metadata replaced the item's "DbId"; the marking, coming later, took "Freq" back.
    EXPECT_EQ(expected["DbId"], L"from metadata");

    ExpectSameMap(item->GetValuesMap(), expected);
}

TEST(MediaElemDb, ValuesMapOfABareItem)
{
    MediaElem item;
    const ValuesMap values = item.GetValuesMap();
    const char* own[] = {"DbId",
                         "Type",
                         "Duration",
                         "FileName",
                         "Cmd",
                         "RadioID",
                         "RemoteCmd",
                         "CDId",
                         "CDTrackId",
                         "ID_Number",
                         "RmtList",
                         "Version",
                         "CRC32",
                         "SubjText",
                         "CasseteStartFPS",
                         "CasseteLengthFPS",
                         "BackupTapeName",
                         "BackupTimeCode",
                         "KeyFrame",
                         "LcCode",
                         "Publisher",
                         "Rds",
                         "Cmd2",
                         "TextSizeMs",
                         "PhonoType",
                         "OwnerName",
                         "KfbTmStamp",
                         "DecroId"};
    // The two extra columns are "nc_root" and "nc_root_md5". Metadata, marking and rotator add
    // none while they are not set.
    EXPECT_EQ(values.size(), std::size(own) + 2);
    for (const char* column : own) {
        EXPECT_EQ(values.count(column), 1u) << column;
    }
    // An item that was never given a version writes the text NULL, whereas an id that was never
    // set is written as 0.
    EXPECT_EQ(values.at("Version"), L"NULL");
    EXPECT_EQ(values.at("DbId"), L"0");
    // Both columns are present even with nothing to store: the document is an empty root, and its
    // digest is computed as usual.
    EXPECT_EQ(values.at("nc_root"), LR"({"root":{}})");
    EXPECT_EQ(values.at("nc_root_md5"), Md5sumOfUtf32(LR"({"root":{}})"));

    // With metadata and a marking but no block or gain list the document is still empty.
    item.SetMetadata(media::CreateMediaMetadataObject());
    item.SetMarking(media::CreateMediaElemMarkingObject());
    EXPECT_EQ(item.GetValuesMap().at("nc_root"), LR"({"root":{}})");
}

TEST(MediaElemDb, LoaderExceptionsPassThrough)
{
    // Fails on a single column and serves the others from the row, so the error strikes in the
    // middle of SetFromDb. The throw is reached because the item reads "ModifyDate" through
    // GetUInt64.
    class ThrowingLoader : public FakeDbLoader
    {
    public:
        std::uint64_t GetUInt64(const std::string& column, const std::uint64_t& defaultValue) override
        {
            if (column == "ModifyDate") {
                throw std::runtime_error("connection lost");
            }
            return FakeDbLoader::GetUInt64(column, defaultValue);
        }
    };
    auto loader = std::make_shared<ThrowingLoader>();
    loader->row = {{"ID", std::int64_t{5}}, {"CDId", std::string("cd")}};
    MediaElem item;
    // SetFromDb neither swallows the exception nor turns it into another type.
    EXPECT_THROW(item.SetFromDb(loader), std::runtime_error);
    // What was read before the failing column stays.
    EXPECT_EQ(item.GetDbId(), 5u);
    // The row does hold "CDId", but it is read after "ModifyDate", so the exception came first and
    // the field is still empty.
    EXPECT_EQ(item.GetValuesMap()["CDId"], L"");
}

}  // namespace
