/*
 * Exercises PhonoRotatorInfo through its three outside forms: JSON, a database row and a map of
 * column values. The day restrictions are a fixed-size byte block filled from hexadecimal text,
 * and Used trims that block so it can be compared with short expected byte lists. The forms differ
 * in what they carry and in how they treat absent data: JSON holds the rotation dates and keeps
 * old numbers it cannot replace, while the row and the column map leave the dates out.
 */
#include "items/phono_rotator_info.h"

#include "items/fake_db_loader.h"

#include "media/json_text.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

using media::PhonoRotatorInfo;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The block up to its last byte that is not 0.
Bytes Used(const PhonoRotatorInfo& info)
{
    // The block has a fixed size and zero padding, so trailing zero bytes cannot be told from
    // unused space. Leading zeros stay: 00 00 0a gives three bytes, while ab 00 gives one.
    const auto& block = info.GetDayRestrictionBlock();
    std::size_t end = block.size();
    while (end > 0 && block[end - 1] == 0) {
        --end;
    }
    return Bytes(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace

TEST(PhonoRotatorInfo, NewRecordWritesAnEmptyObject)
{
    // The numeric getters of a new record return 3, yet nothing is written for them, so an
    // untouched record gives an empty object. The stale member shows that the old content is
    // replaced.
    JSON::Value v = ParseJson(LR"({"Stale":1})");
    PhonoRotatorInfo().GetToJson(v);
    EXPECT_EQ(v.GetString(), L"{}");
}

TEST(PhonoRotatorInfo, ReadsDayRestrictionText)
{
    // 200 pairs, enough to fill the block; digits beyond its size are ignored.
    std::wstring digits400;
    for (int i = 0; i < 200; ++i) {
        digits400 += L"a5";
    }
    // Only a lowercase "0x" is taken off as a prefix. In "0X01" the pair "0X" is itself converted
    // and gives 00, followed by 01. A lone last digit forms its own byte, so "123" gives 12 03.
    // Within a pair, a leading space or sign is accepted: " f" is 0f and "-1" wraps to ff. A pair
    // without hexadecimal digits gives 00, which is why "AbzZ" ends up as ab alone.
    const struct
    {
        std::wstring text;
        Bytes bytes;
        // Null skips the text comparison; the overlong case is compared separately after the loop.
        const wchar_t* written;
    } cases[] = {
        {L"0x01ff", {0x01, 0xff}, L"01ff"},
        {L"01ff", {0x01, 0xff}, L"01ff"},
        {L"0X01", {0x00, 0x01}, L"0001"},
        {L"123", {0x12, 0x03}, L"1203"},
        {L"0x", {}, L""},
        {L"", {}, L""},
        {L"00000a", {0x00, 0x00, 0x0a}, L"00000a"},
        {L"AbzZ", {0xab}, L"ab"},
        {L" f-1+2", {0x0f, 0xff, 0x02}, L"0fff02"},
        // Pairs of UTF-8 bytes, not of characters.
        {L"\u00e91f", {0x00, 0x1f}, L"001f"},
        {digits400, Bytes(PhonoRotatorInfo::dayRestrictionBytes, 0xa5), nullptr},
    };
    for (const auto& c : cases) {
        PhonoRotatorInfo info;
        // Filling the block first proves that a shorter or empty text leaves none of the earlier
        // bytes behind.
        info.UpdateDayRestrictions(L"ffff");
        info.UpdateDayRestrictions(c.text);
        EXPECT_EQ(Used(info), c.bytes) << c.text;
        if (c.written != nullptr) {
            EXPECT_EQ(info.GetDayRestrictions(), c.written) << c.text;
        }
    }
    PhonoRotatorInfo full;
    full.UpdateDayRestrictions(digits400);
    // Two digits per byte, so the text that comes back is cut at twice the block size.
    EXPECT_EQ(full.GetDayRestrictions(), digits400.substr(0, 2 * PhonoRotatorInfo::dayRestrictionBytes));
}

TEST(PhonoRotatorInfo, WritesEverySetMemberAndReadsItBack)
{
    PhonoRotatorInfo info;
    info.SetMood(1);
    // Zero is a real value here and must be written; it counts towards the ten members expected
    // below.
    info.SetEnergy(0);
    info.SetTempoStart(2);
    info.SetTempoEnd(5);
    info.SetTextureStart(4);
    info.SetTextureEnd(4294967295u);
    info.SetRotationDateAllow(1700000000000ull);
    // This value is above the signed 64-bit maximum, so it only survives if the whole path through
    // JSON stays unsigned.
    info.SetRotationDateDisable(0xfedcba9876543210ull);
    info.SetRotationDateUseYear(true);
    info.UpdateDayRestrictions(L"01ff");
    JSON::Value v;
    info.GetToJson(v);
    // JSON carries the "0x" prefix, while GetDayRestrictions returns the bare digits. The reader
    // accepts both.
    EXPECT_EQ(static_cast<const std::wstring&>(v[L"DayRestrictions"]), L"0x01ff");
    // The flag is written as the number 1, not as a JSON boolean.
    EXPECT_EQ(static_cast<int>(v[L"RotationDateUseYear"]), 1);
    EXPECT_EQ(v.ObjectSize(), 10u);

    PhonoRotatorInfo back;
    ASSERT_TRUE(back.SetFromJson(JSON::Value(v)));
    EXPECT_EQ(back.GetMood(), 1u);
    EXPECT_EQ(back.GetEnergy(), 0u);
    EXPECT_EQ(back.GetTempoStart(), 2u);
    EXPECT_EQ(back.GetTempoEnd(), 5u);
    EXPECT_EQ(back.GetTextureStart(), 4u);
    EXPECT_EQ(back.GetTextureEnd(), 4294967295u);
    EXPECT_EQ(back.GetRotationDateAllow(), 1700000000000ull);
    EXPECT_EQ(back.GetRotationDateDisable(), 0xfedcba9876543210ull);
    EXPECT_TRUE(back.GetRotationDateUseYear());
    EXPECT_EQ(back.GetDayRestrictions(), L"01ff");
}

TEST(PhonoRotatorInfo, JsonReaderKeepsFieldsItCannotRead)
{
    PhonoRotatorInfo info;
    info.SetMood(7);
    info.SetEnergy(8);
    info.SetRotationDateAllow(5);
    info.SetRotationDateUseYear(true);
    info.UpdateDayRestrictions(L"0x01ff");
    // Numbers are not coerced: a negative, a fraction or a numeric string leaves the field as it
    // was. TempoStart and TempoEnd were not set beforehand, so they still show their initial 3.
    EXPECT_TRUE(info.SetFromJson(ParseJson(
        LR"({"Energy":-1,"TempoStart":"2","TempoEnd":2.5,"RotationDateAllow":"x","RotationDateUseYear":null})")));
    // No "DayRestrictions": cleared. Everything else unreadable or absent: kept.
    EXPECT_EQ(info.GetDayRestrictions(), L"");
    EXPECT_EQ(info.GetMood(), 7u);
    EXPECT_EQ(info.GetEnergy(), 8u);
    EXPECT_EQ(info.GetTempoStart(), 3u);
    EXPECT_EQ(info.GetTempoEnd(), 3u);
    EXPECT_EQ(info.GetRotationDateAllow(), 5u);
    EXPECT_TRUE(info.GetRotationDateUseYear());

    // Both booleans and numbers are accepted for the flag. Any non-zero number turns it on, and
    // 0.5 shows that the value is not cut to an integer first. The string "1" does not turn it on.
    const struct
    {
        const wchar_t* json;
        bool useYear;
    } flags[] = {{LR"({"RotationDateUseYear":false})", false}, {LR"({"RotationDateUseYear":true})", true},
                 {LR"({"RotationDateUseYear":0})", false},     {LR"({"RotationDateUseYear":2})", true},
                 {LR"({"RotationDateUseYear":0.5})", true},    {LR"({"RotationDateUseYear":"1"})", false}};
    for (const auto& f : flags) {
        PhonoRotatorInfo flag;
        flag.SetFromJson(ParseJson(f.json));
        EXPECT_EQ(flag.GetRotationDateUseYear(), f.useYear) << f.json;
    }

    // Not even a non-object throws.
    for (const wchar_t* json : {L"[]", L"null", L"\"01\"", LR"({"DayRestrictions":12})"}) {
        // A wrong root type behaves like an object without members: the call returns true, the day
        // restrictions are cleared and the numbers stay. A "DayRestrictions" that is a number
        // rather than text clears the block too.
        PhonoRotatorInfo other;
        other.UpdateDayRestrictions(L"01");
        EXPECT_TRUE(other.SetFromJson(ParseJson(json))) << json;
        EXPECT_EQ(other.GetDayRestrictions(), L"") << json;
        EXPECT_EQ(other.GetMood(), 3u) << json;
    }
}

TEST(PhonoRotatorInfo, ReadsItsRowColumns)
{
    auto loader = std::make_shared<testitems::FakeDbLoader>();
    // The start values come from the plain column names, "Tempo" and "Texture"; only the end
    // values have a suffix.
    loader->row = {{"Mood", std::int64_t{1}},
                   {"Energy", std::int64_t{2}},
                   {"Tempo", std::int64_t{4}},
                   {"Tempo_End", std::int64_t{5}},
                   {"Texture", std::int64_t{6}},
                   {"Texture_End", std::int64_t{7}},
                   {"DayRestrictions", std::string("0x00ff")}};
    PhonoRotatorInfo info;
    info.SetRotationDateAllow(9);
    info.SetFromDb(loader);
    EXPECT_EQ(info.GetMood(), 1u);
    EXPECT_EQ(info.GetEnergy(), 2u);
    EXPECT_EQ(info.GetTempoStart(), 4u);
    EXPECT_EQ(info.GetTempoEnd(), 5u);
    EXPECT_EQ(info.GetTextureStart(), 6u);
    EXPECT_EQ(info.GetTextureEnd(), 7u);
    EXPECT_EQ(info.GetDayRestrictions(), L"00ff");
    // The row supplies no rotation date, so the value set before the load stays.
    EXPECT_EQ(info.GetRotationDateAllow(), 9u);

    // With the columns gone, the numbers become 0. They neither keep the previous row's values nor
    // return to the initial 3, unlike a JSON read with absent members.
    loader->row.clear();
    info.SetFromDb(loader);
    EXPECT_EQ(info.GetMood(), 0u);
    EXPECT_EQ(info.GetTextureEnd(), 0u);
    EXPECT_EQ(info.GetDayRestrictions(), L"");
}

TEST(PhonoRotatorInfo, GivesItsColumnValues)
{
    // Unlike the JSON writer, the column map includes the initial values of 3. An empty
    // restriction block becomes the bare word NULL, not an empty string.
    const std::map<std::string, std::wstring> fresh = {
        {"Mood", L"3"},
        {"Energy", L"3"},
        {"Tempo", L"3"},
        {"Tempo_End", L"3"},
        {"Texture", L"3"},
        {"Texture_End", L"3"},
        {"DayRestrictions", L"NULL"},
    };
    EXPECT_EQ(PhonoRotatorInfo().GetValuesMap(), fresh);

    PhonoRotatorInfo info;
    info.SetMood(0);
    info.SetEnergy(4294967295u);
    info.SetTempoStart(10);
    info.SetTempoEnd(11);
    info.SetTextureStart(12);
    info.SetTextureEnd(13);
    // The whole map is compared, so this date also proves that no rotation column is emitted.
    info.SetRotationDateAllow(77);
    info.UpdateDayRestrictions(L"0001");
    const std::map<std::string, std::wstring> full = {
        {"Mood", L"0"},
        {"Energy", L"4294967295"},
        {"Tempo", L"10"},
        {"Tempo_End", L"11"},
        {"Texture", L"12"},
        {"Texture_End", L"13"},
        {"DayRestrictions", L"0x0001"},
    };
    EXPECT_EQ(info.GetValuesMap(), full);
}
