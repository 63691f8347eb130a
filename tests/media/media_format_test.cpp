/*
 * Checks the names of media types and the part of a format's JSON that the base class handles. The
 * base writes its type into a given object and, when reading, only verifies that the type matches.
 */
#include "media/formats/media_format.h"

#include "common/json/json_value.h"

#include <gtest/gtest.h>

namespace {

class TestFormat : public media::MediaFormat
{
public:
    explicit TestFormat(media::MediaType type) : MediaFormat(type) {}
};

}  // namespace

TEST(MediaType, NamesAndLookupAreExact)
{
    EXPECT_EQ(media::MediaTypeToName(media::MediaType::Video), L"Video");
    EXPECT_EQ(media::MediaTypeToName(static_cast<media::MediaType>(5)), L"");
    EXPECT_EQ(media::MediaTypeByName(L"Audio"), media::MediaType::Audio);
    EXPECT_EQ(media::MediaTypeByName(L"audio"), media::MediaType::Undefined);
}

TEST(MediaFormat, TypeFromJsonFallsBackToUndefined)
{
    JSON::Value noMember;
    noMember.SetTypeObject();
    JSON::Value number;
    // A number is not taken as a type, even where it might equal an enum value; the member must
    // hold a name.
    number[L"MediaType"] = 1;
    JSON::Value array;
    array.SetTypeArray();
    for (const JSON::Value* v : {&noMember, &number, &array}) {
        EXPECT_EQ(media::MediaFormat::TypeFromJson(*v), media::MediaType::Undefined);
    }
}

TEST(MediaFormat, BaseJsonWritesAndChecksTheTypeOnly)
{
    TestFormat audio(media::MediaType::Audio);
    JSON::Value value;
    value[L"Other"] = 7;
    audio.GetToJson(value);
    // Writing adds to the object and leaves its other members in place.
    EXPECT_EQ(value.GetString(), L"{\"MediaType\":\"Audio\",\"Other\":7}");
    EXPECT_TRUE(audio.SetFromJson(value));

    value[L"MediaType"] = L"Video";
    // A mismatch is refused, and the format keeps its own type.
    EXPECT_FALSE(audio.SetFromJson(value));
    EXPECT_EQ(audio.GetMediaType(), media::MediaType::Audio);
    EXPECT_FALSE(audio == TestFormat(media::MediaType::Video));
    EXPECT_EQ(static_cast<media::AudioFormat*>(audio), nullptr);
}
