/*
 * Checks the description of a video stream: codec type, frame period, picture size and colour
 * space, with the plane layout derived from them. Setup, the single setters, cloning and JSON
 * reading must all end in the same derived geometry, in which the size is rounded up to what the
 * layout can store and gives line sizes, plane sizes, offsets and the total. Compressed types and
 * sizes out of range have no planes and a total of 0. The other tests cover equality, the
 * descriptive text, the JSON form and the state left behind by a failed read.
 */
#include "media/formats/video_format.h"

#include "common/json/json_value.h"

#include <gtest/gtest.h>

#include <exception>

namespace {

using media::ColorSpace;
using media::VideoCodecType;
using media::VideoFormat;
using ratio::NaturalRatio32;

TEST(VideoFormat, NewFormatIsEmpty)
{
    VideoFormat f;
    EXPECT_EQ(f.GetMediaType(), media::MediaType::Video);
    EXPECT_FALSE(f.IsValidVideoFormat());
    EXPECT_EQ(f.GetCodecDecriptionString(), L"");
    EXPECT_EQ(f.GetNumberOfPlanes(), 0u);
    // Size queries answer 0 for a missing plane, while offset and plane info throw. An offset of 0
    // would look like a real first plane.
    EXPECT_EQ(f.GetRequiredPlaneSize(0), 0u);
    EXPECT_THROW(f.GetPlaneOffset(0), std::exception);
    EXPECT_THROW(f.GetRasterPlaneInfo(0), std::exception);
    // The cast goes through a conversion operator of the object, which has to yield its own
    // address.
    EXPECT_EQ(static_cast<media::VideoFormat*>(f), &f);
}

TEST(VideoFormat, GeometryOfTheLayouts)
{
    // A group is the smallest unit stored on a line: one pixel in RGB24, two pixels in YUYV422,
    // one U and V pair in the second plane of YUV420NV12. The plane size is the line size times
    // the lines.
    struct Plane
    {
        uint32_t groups, lines;
        uint64_t lineSize, size;
    };
    // For YUV420P, 5x3 is stored as 6x4, so the planes take 24 + 6 + 6 = 36 bytes and start at 0,
    // 24 and 30. For YUYV422, a width of 5 becomes 6, which is 3 groups of 4 bytes, or 12 bytes on
    // each of 4 lines. YUV411P rounds the width 6 up to 8 and leaves the height 2 alone.
    const struct
    {
        VideoCodecType type;
        uint32_t w, h, storedW, storedH;
        std::vector<Plane> planes;
        uint64_t total;
        std::vector<uint64_t> offsets;
    } cases[] = {
        {VideoCodecType::RGB24, 4, 2, 4, 2, {{4, 2, 12, 24}}, 24, {0}},
        {VideoCodecType::BGRA32, 3, 2, 3, 2, {{3, 2, 12, 24}}, 24, {0}},
        {VideoCodecType::YUYV422, 5, 4, 6, 4, {{3, 4, 12, 48}}, 48, {0}},
        {VideoCodecType::YUV420P, 5, 3, 6, 4, {{6, 4, 6, 24}, {3, 2, 3, 6}, {3, 2, 3, 6}}, 36, {0, 24, 30}},
        {VideoCodecType::YUV411P, 6, 2, 8, 2, {{8, 2, 8, 16}, {2, 2, 2, 4}, {2, 2, 2, 4}}, 24, {0, 16, 20}},
        {VideoCodecType::YUV410P, 5, 3, 8, 4, {{8, 4, 8, 32}, {2, 2, 2, 4}, {2, 2, 2, 4}}, 40, {0, 32, 36}},
        {VideoCodecType::YUV420NV12, 4, 2, 4, 2, {{4, 2, 4, 8}, {2, 1, 4, 4}}, 12, {0, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(media::VideoCodecTypeToName(c.type));
        VideoFormat f;
        f.Setup(c.type, {1, 25}, c.w, c.h, ColorSpace::BT_601);
        // The getters return the rounded size. The size that was passed in is not kept.
        EXPECT_EQ(f.GetPixelWidth(), c.storedW);
        EXPECT_EQ(f.GetPixelHeight(), c.storedH);
        ASSERT_EQ(f.GetNumberOfPlanes(), c.planes.size());
        for (unsigned i = 0; i < c.planes.size(); ++i) {
            const auto info = f.GetRasterPlaneInfo(i);
            EXPECT_EQ(info.groupsPerLine, c.planes[i].groups) << i;
            EXPECT_EQ(info.lines, c.planes[i].lines) << i;
            EXPECT_EQ(info.lineSize, c.planes[i].lineSize) << i;
            EXPECT_EQ(info.planeSize, c.planes[i].size) << i;
            EXPECT_EQ(f.GetRequiredPlaneLineSize(i), c.planes[i].lineSize) << i;
            EXPECT_EQ(f.GetPlaneOffset(i), c.offsets[i]) << i;
        }
        EXPECT_EQ(f.GetRequiredBufferSize(), c.total);
        // Index 3 lies beyond each layout in the table, since none has more than three planes.
        EXPECT_EQ(f.GetRequiredPlaneLineSize(3), 0u);
        EXPECT_THROW(f.GetPlaneOffset(static_cast<unsigned>(c.planes.size())), std::exception);
        EXPECT_TRUE(f.IsValidVideoFormat());
        EXPECT_TRUE(f.IsRasterVideoFormat());
    }
}

TEST(VideoFormat, GeometryFollowsEachSetter)
{
    VideoFormat f;
    f.SetCodecType(VideoCodecType::YUV420P);
    f.SetWidth(641);
    // With the height still missing there is no geometry, so the width is not rounded yet.
    EXPECT_EQ(f.GetPixelWidth(), 641u);
    EXPECT_EQ(f.GetNumberOfPlanes(), 0u);
    f.SetHeight(481);
    // Setting the height completes the size, and now both values are rounded to even numbers: 641
    // to 642 and 481 to 482.
    EXPECT_EQ(f.GetPixelSize().width, 642u);
    EXPECT_EQ(f.GetPixelSize().height, 482u);
    EXPECT_EQ(f.GetNumberOfPlanes(), 3u);
    EXPECT_EQ(f.GetRequiredBufferSize(), 642u * 482 * 3 / 2);

    f.SetCodecType(VideoCodecType::H264AVC);
    EXPECT_EQ(f.GetNumberOfPlanes(), 0u);
    EXPECT_EQ(f.GetRequiredBufferSize(), 0u);
    // Switching to a compressed type drops the planes, but the size stays as rounded and does not
    // return to 641.
    EXPECT_EQ(f.GetPixelWidth(), 642u);
    EXPECT_TRUE(f.IsCompressedVideoFormat());
    EXPECT_FALSE(f.IsRasterVideoFormat());

    f.SetCodecType(VideoCodecType::YUV410P);
    f.SetImageSize({5, 3});
    EXPECT_EQ(f.GetRequiredBufferSize(), 40u);
}

TEST(VideoFormat, SizesBeyondTheRangeHaveNoGeometry)
{
    VideoFormat f;
    // Rounding up to 4 would leave 32 bits.
    f.Setup(VideoCodecType::YUV410P, {1, 25}, 0xFFFFFFFEu, 2, ColorSpace::BT_601);
    // 0xFFFFFFFE rounded up to a multiple of 4 is 2^32, which would wrap to 0. The format then has
    // no planes at all, so no size that is too small can reach an allocation.
    EXPECT_EQ(f.GetNumberOfPlanes(), 0u);
    EXPECT_EQ(f.GetRequiredBufferSize(), 0u);
    // A picture of more than 2^64 bytes.
    f.Setup(VideoCodecType::BGRA32, {1, 25}, 0xFFFFFFFFu, 0xFFFFFFFFu, ColorSpace::RGB);
    // About 2^64 pixels of 4 bytes each come close to 2^66 bytes, beyond what the 64-bit total can
    // hold.
    EXPECT_EQ(f.GetNumberOfPlanes(), 0u);
    EXPECT_EQ(f.GetRequiredBufferSize(), 0u);
}

TEST(VideoFormat, Equality)
{
    VideoFormat a;
    a.Setup(VideoCodecType::RGB24, {1, 25}, 4, 2, ColorSpace::RGB);
    VideoFormat b;
    b.Setup(VideoCodecType::RGB24, {2, 50}, 4, 2, ColorSpace::BT_709);
    // 1/25 and 2/50 are the same period, and the colour space takes no part in the comparison.
    // Code that depends on the colour space has to compare it separately.
    EXPECT_TRUE(a == b);
    b.SetHeight(3);
    EXPECT_FALSE(a == b);
    // Each difference is undone before the next one is made, so every failed comparison has a
    // single cause.
    b.SetHeight(2);
    b.SetFrameRate({1, 30});
    EXPECT_FALSE(a == b);
    b.SetFrameRate({1, 25});
    b.SetCodecType(VideoCodecType::BGR24);
    EXPECT_FALSE(a == b);
}

TEST(VideoFormat, CloneCopiesFields)
{
    VideoFormat a;
    a.Setup(VideoCodecType::YUV420P, {1001, 30000}, 5, 3, ColorSpace::BT_709);
    const auto c = a.Clone();
    EXPECT_TRUE(*c == a);
    // Checked on its own because the equality above would not notice a lost colour space.
    EXPECT_EQ(c->GetColorSpace(), ColorSpace::BT_709);
    EXPECT_EQ(c->GetRequiredBufferSize(), 36u);
    // The derived geometry is there in the clone too: the third plane starts at 24 + 6 = 30.
    EXPECT_EQ(c->GetPlaneOffset(2), 30u);
    EXPECT_EQ(VideoFormat::CreateCodecParameters(VideoCodecType::H264AVC), nullptr);
}

TEST(VideoFormat, DescriptionText)
{
    // The rate is stored as seconds per frame and printed inverted. Whole results appear as they
    // are (25Hz), others with two significant digits: 30000/1001 = 29.97 becomes "30.", 1/2
    // becomes "0.50" and 1000/3 becomes "3.3e+02". A numerator of 0 has no inverse and is shown as
    // invalid.
    const struct
    {
        VideoCodecType type;
        NaturalRatio32 rate;
        uint32_t w, h;
        ColorSpace cs;
        // Compressed formats end after the rate, and raster formats add the pixel family, layout
        // and counts. The trailing space is part of the text. A type without a name gives empty
        // text, whatever the other fields hold.
        const wchar_t* text;
    } cases[] = {
        {VideoCodecType::RGB24,
         {1, 25},
         1920,
         1080,
         ColorSpace::RGB,
         L"RGB24 1920x1080 25Hz RGB raster 1planes 3components "},
        {VideoCodecType::YUV420P,
         {1001, 30000},
         1280,
         720,
         ColorSpace::BT_709,
         L"YUV420P 1280x720 30.Hz YUV raster 4:2:0 BT_709 Planar 3planes 3components "},
        {VideoCodecType::H264AVC,
         {0, 0},
         1920,
         1080,
         ColorSpace::Undefined,
         L"H264AVC 1920x1080 *invalid* FPS "},
        {VideoCodecType::MPEG2, {0, 25}, 1, 1, ColorSpace::Undefined, L"MPEG2 1x1 *invalid* FPS "},
        {VideoCodecType::MPEG2, {2, 25}, 1, 1, ColorSpace::Undefined, L"MPEG2 1x1 12.Hz "},
        {VideoCodecType::MPEG2, {1, 50}, 1, 1, ColorSpace::Undefined, L"MPEG2 1x1 50Hz "},
        {VideoCodecType::MPEG2, {2, 1}, 1, 1, ColorSpace::Undefined, L"MPEG2 1x1 0.50Hz "},
        {VideoCodecType::MPEG2, {3, 1000}, 1, 1, ColorSpace::Undefined, L"MPEG2 1x1 3.3e+02Hz "},
        // The counts come from the layout, also without a size.
        {VideoCodecType::YUYV422,
         {1, 25},
         0,
         0,
         ColorSpace::JPEG,
         L"YUYV422 0x0 25Hz YUV raster 4:2:2 JPEG Single 1planes 1components "},
        {static_cast<VideoCodecType>(18), {1, 25}, 1, 1, ColorSpace::Undefined, L""},
    };
    for (const auto& c : cases) {
        VideoFormat f;
        f.Setup(c.type, c.rate, c.w, c.h, c.cs);
        EXPECT_EQ(f.GetCodecDecriptionString(), c.text);
    }
}

TEST(VideoFormat, JsonRoundTrip)
{
    VideoFormat a;
    // 5x3 is rounded to 6x4 on setup, and the JSON text carries the rounded size.
    a.Setup(VideoCodecType::YUV420P, {1, 25}, 5, 3, ColorSpace::BT_709);
    JSON::Value json;
    a.GetToJson(json);
    EXPECT_EQ(
        json.GetString(),
        L"{\"CodecType\":\"YUV420P\",\"ColorsSp\":\"BT_709\",\"FrameRate\":[1,25],\"Height\":4,\"Width\":6}");
    VideoFormat b;
    EXPECT_TRUE(b.SetFromJson(json));
    EXPECT_TRUE(b == a);
    EXPECT_EQ(b.GetColorSpace(), ColorSpace::BT_709);
    // Plane sizes are not part of the JSON text, so the reader has to derive them again from type
    // and size.
    EXPECT_EQ(b.GetRequiredBufferSize(), 36u);
}

TEST(VideoFormat, JsonReadingTakesDefaults)
{
    VideoFormat f;
    // Every field starts with a value, so one left over from before would show up below.
    f.Setup(VideoCodecType::RGB24, {1, 25}, 4, 2, ColorSpace::BT_601);
    JSON::Value json;
    ASSERT_TRUE(JSON::Value::Parse(L"{\"CodecType\":\"YUV420P\",\"Width\":641,\"Height\":481}", json));
    EXPECT_TRUE(f.SetFromJson(json));
    // Keys absent from the object reset their fields instead of keeping them: the rate goes from
    // 1/25 to 0/0 and the colour space from BT_601 to Undefined.
    EXPECT_EQ(f.GetFrameRate().numerator, 0u);
    EXPECT_EQ(f.GetFrameRate().denominator, 0u);
    EXPECT_EQ(f.GetColorSpace(), ColorSpace::Undefined);
    EXPECT_EQ(f.GetPixelWidth(), 642u);
    EXPECT_EQ(f.GetPixelHeight(), 482u);

    // Each value is unusable in its own way: a number for a name, a fraction for a width, a
    // negative height, three numbers for a rate, and a name in the wrong case. Each falls back to
    // its default, and reading still reports success.
    ASSERT_TRUE(JSON::Value::Parse(
        L"{\"CodecType\":7,\"Width\":1920.0,\"Height\":-4,\"FrameRate\":[1,25,3],\"ColorsSp\":\"bt_601\"}",
        json));
    EXPECT_TRUE(f.SetFromJson(json));
    EXPECT_EQ(f.GetCodecType(), VideoCodecType::Undefined);
    EXPECT_EQ(f.GetPixelWidth(), 0u);
    EXPECT_EQ(f.GetPixelHeight(), 0u);
    EXPECT_EQ(f.GetFrameRate().denominator, 0u);
    EXPECT_EQ(f.GetNumberOfPlanes(), 0u);
}

TEST(VideoFormat, JsonFailuresThrowAndLeaveAConsistentFormat)
{
    VideoFormat f;
    f.Setup(VideoCodecType::RGB24, {1, 25}, 4, 2, ColorSpace::BT_601);
    JSON::Value notObject;
    ASSERT_TRUE(JSON::Value::Parse(L"[1,2]", notObject));
    EXPECT_THROW(f.SetFromJson(notObject), JSON::Exception);
    // The type is already reset when the exception leaves, and the planes go with it. A caller
    // that catches the exception does not find the old RGB24 geometry.
    EXPECT_EQ(f.GetCodecType(), VideoCodecType::Undefined);
    EXPECT_EQ(f.GetNumberOfPlanes(), 0u);
    EXPECT_EQ(f.GetRequiredBufferSize(), 0u);

    // A rate of the right shape with a negative part throws, unlike the list of three numbers
    // above, which falls back to the default.
    JSON::Value badRate;
    ASSERT_TRUE(JSON::Value::Parse(
        L"{\"CodecType\":\"BGRA32\",\"Width\":8,\"Height\":2,\"FrameRate\":[1,-25]}", badRate));
    f.Setup(VideoCodecType::YUV420P, {1, 25}, 4, 2, ColorSpace::BT_601);
    EXPECT_THROW(f.SetFromJson(badRate), JSON::Exception);
    // The codec type is taken over before the rate fails, while the width of 8 from the text is
    // not applied.
    EXPECT_EQ(f.GetCodecType(), VideoCodecType::BGRA32);
    // Geometry of the codec type just read, over the size held before.
    EXPECT_EQ(f.GetRequiredBufferSize(), 4u * 2 * 4);
}

}  // namespace
