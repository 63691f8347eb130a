/*
 * Checks how a list of zones moves between MediaZoneInfo and JSON. Parsed text goes into
 * SetFromJson, the stored zones are compared through ExpectZone, and GetToJson writes them out
 * again. A zone member that is absent or unreadable takes a default and the read still succeeds,
 * whereas a root or list of the wrong JSON type throws.
 */
#include "items/media_zone_info.h"

#include "media/json_text.h"

#include <gtest/gtest.h>

#include <string>

using media::MediaZoneInfo;
using media::ZoneValue;

namespace {

void ExpectZone(const ZoneValue& zone, std::int32_t index, double begin, double end)
{
    EXPECT_EQ(zone.ZoneIndex, index);
    EXPECT_EQ(zone.ZoneBegin, begin);
    EXPECT_EQ(zone.ZoneEnd, end);
}

}  // namespace

TEST(MediaZoneInfo, ReadsZonesAndWritesThemBackWithTheirDefaults)
{
    MediaZoneInfo info;
    ASSERT_TRUE(info.SetFromJson(ParseJson(LR"({"ZoneValue":[{"ZoneIndex":2,"ZoneBegin":1.5}]})")));
    ASSERT_EQ(info.GetZones().size(), 1u);
    ExpectZone(info.GetZones()[0], 2, 1.5, -1.0);

    // The member already in the target must vanish, because GetToJson replaces the value's content
    // instead of adding to it; hence the size of 1 below.
    JSON::Value v = ParseJson(LR"({"Stale":1})");
    info.GetToJson(v);
    EXPECT_EQ(v.ObjectSize(), 1u);
    const JSON::Value& zone = v[L"ZoneValue"][0];
    EXPECT_EQ(zone[L"ZoneIndex"].Type(), JSON::ObjectType_t::Integer);
    EXPECT_EQ(static_cast<int>(zone[L"ZoneIndex"]), 2);
    EXPECT_EQ(static_cast<double>(zone[L"ZoneBegin"]), 1.5);
    EXPECT_EQ(zone[L"ZoneEnd"].Type(), JSON::ObjectType_t::Double);
    EXPECT_EQ(static_cast<double>(zone[L"ZoneEnd"]), -1.0);

    // With no zones the "ZoneValue" key is left out altogether, not written as an empty array.
    JSON::Value empty;
    MediaZoneInfo().GetToJson(empty);
    EXPECT_EQ(empty.GetString(), L"{}");
}

TEST(MediaZoneInfo, UnreadableMembersTakeTheirDefaultsInOrder)
{
    MediaZoneInfo info;
    // This zone must be gone after the read: the four parsed entries replace the list, they are
    // not appended to it.
    info.SetZones({{9, 9.0, 9.0}});
    // The bare 5 is not skipped but becomes a zone of defaults, so list positions still match the
    // array. The indexes -4 and 0.5 both fall back to 0.
    ASSERT_TRUE(info.SetFromJson(ParseJson(
        LR"({"ZoneValue":[{"ZoneIndex":1,"ZoneBegin":0,"ZoneEnd":3},5,{"ZoneIndex":-4,"ZoneBegin":"x"},{"ZoneIndex":0.5,"ZoneEnd":2}]})")));
    ASSERT_EQ(info.GetZones().size(), 4u);
    ExpectZone(info.GetZones()[0], 1, 0.0, 3.0);
    ExpectZone(info.GetZones()[1], 0, -1.0, -1.0);
    ExpectZone(info.GetZones()[2], 0, -1.0, -1.0);
    ExpectZone(info.GetZones()[3], 0, -1.0, 2.0);

    // No "ZoneValue": an empty list.
    ASSERT_TRUE(info.SetFromJson(ParseJson(L"{}")));
    EXPECT_TRUE(info.GetZones().empty());
}

TEST(MediaZoneInfo, LargeIndexIsWrittenNegativeAndReadsBackAsZero)
{
    // Indexes above the signed 32-bit maximum are accepted and wrap: 2147483648 becomes
    // -2147483648 and 4294967295 becomes -1. Since negative indexes read as 0, such a zone does
    // not survive being written and read again.
    MediaZoneInfo info;
    ASSERT_TRUE(
        info.SetFromJson(ParseJson(LR"({"ZoneValue":[{"ZoneIndex":2147483648},{"ZoneIndex":4294967295}]})")));
    ASSERT_EQ(info.GetZones().size(), 2u);
    EXPECT_EQ(info.GetZones()[0].ZoneIndex, -2147483647 - 1);
    EXPECT_EQ(info.GetZones()[1].ZoneIndex, -1);

    JSON::Value v;
    info.GetToJson(v);
    EXPECT_EQ(static_cast<long>(v[L"ZoneValue"][0][L"ZoneIndex"]), -2147483648L);
    MediaZoneInfo back;
    ASSERT_TRUE(back.SetFromJson(v));
    EXPECT_EQ(back.GetZones()[0].ZoneIndex, 0);
    EXPECT_EQ(back.GetZones()[1].ZoneIndex, 0);
}

TEST(MediaZoneInfo, ThrowsForANonObjectOrANonArrayList)
{
    for (const wchar_t* json :
         {L"[]", L"null", LR"({"ZoneValue":{"ZoneIndex":1}})", LR"({"ZoneValue":"1"})"}) {
        MediaZoneInfo info;
        info.SetZones({{1, 0.0, 1.0}});
        EXPECT_THROW(info.SetFromJson(ParseJson(json)), JSON::Exception) << json;
        // The old zones are dropped even though the read throws, so a caller that catches the
        // exception is left with an empty list.
        EXPECT_TRUE(info.GetZones().empty()) << json;
    }
}
