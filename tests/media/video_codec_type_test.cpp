/*
 * Checks how codec types and colour spaces are named and classified, and how two RGB pixels are
 * packed into one YUYV word for a given colour space. Names and converters come from tables that
 * each module builds in its init function and drops in its term function. Two tests take those
 * tables down to see the fallbacks, and a guard object builds them again, since the other tests
 * need them.
 */
#include "media/formats/color_space.h"
#include "media/formats/video_codec_type.h"

#include <gtest/gtest.h>

namespace {

using media::ColorSpace;
using media::VideoCodecType;

// Builds enum values from plain numbers, so that tests can reach values with no named constant,
// such as 18.
VideoCodecType Type(uint32_t v)
{
    return static_cast<VideoCodecType>(v);
}

ColorSpace Space(uint32_t v)
{
    return static_cast<ColorSpace>(v);
}

// Takes a module's tables down for the test's duration, as before the library starts.
class ModuleDown
{
public:
    // The tables go down at once, and just the init function is kept for the destructor. The two
    // functions must belong to the same module, or the wrong tables would be rebuilt.
    ModuleDown(void (*init)(), void (*term)()) : _init(init) { term(); }
    // Runs on every way out of the test, including an early return from a fatal assertion, so
    // later tests find the tables in place.
    ~ModuleDown() { _init(); }

private:
    void (*_init)();
};

TEST(VideoCodecType, NamesBothWays)
{
    EXPECT_EQ(media::VideoCodecTypeToName(VideoCodecType::Undefined), L"Undefined");
    EXPECT_EQ(media::VideoCodecTypeToName(VideoCodecType::YUV420NV21), L"YUV420NV21");
    // 17 is the last value with a name. From 18 on the text is empty, which differs from the
    // "Undefined" of value 0.
    EXPECT_EQ(media::VideoCodecTypeToName(Type(17)), L"VC_OTHER");
    EXPECT_EQ(media::VideoCodecTypeToName(Type(18)), L"");
    // The round trip over 0 to 17 also proves the names distinct, because two types with one name
    // could not both come back.
    for (uint32_t v = 0; v <= 17; ++v) {
        EXPECT_EQ(media::VideoCodecNameToType(media::VideoCodecTypeToName(Type(v))), Type(v)) << v;
    }
    EXPECT_EQ(media::VideoCodecNameToType(L"H264AVC"), VideoCodecType::H264AVC);
    for (const wchar_t* text : {L"h264avc", L"", L"H264", L"H264AVC "}) {
        // Matching is exact in case and length. An unknown name gives Undefined, the same result
        // as the name "Undefined" itself, so callers cannot tell the two apart by the type alone.
        EXPECT_EQ(media::VideoCodecNameToType(text), VideoCodecType::Undefined) << text;
    }
}

TEST(VideoCodecType, WithoutTheLibraryNamesFallBack)
{
    ModuleDown down(media::impl::init_module_video_codec_type, media::impl::term_module_video_codec_type);
    // A missing table gives "Undefined", unlike the empty text for a number out of range.
    EXPECT_EQ(media::VideoCodecTypeToName(VideoCodecType::RGB24), L"Undefined");
    EXPECT_EQ(media::VideoCodecNameToType(L"RGB24"), VideoCodecType::Undefined);
    // The classification does not depend on the table, so it works before the library starts.
    EXPECT_TRUE(media::IsRasterVideoType(VideoCodecType::RGB24));
}

TEST(VideoCodecType, Predicates)
{
    // The rows sit on the edges of the value ranges: 1 and 4 are RGB, 5 and 12 YUV, 13 and 17
    // compressed. Raster holds where RGB or YUV holds, and valid where raster or compressed does.
    // The largest 32-bit value shows that the upper bound is checked too.
    const struct
    {
        uint32_t value;
        bool valid, raster, rgb, yuv, compressed;
    } cases[] = {
        {0, false, false, false, false, false},
        {1, true, true, true, false, false},
        {4, true, true, true, false, false},
        {5, true, true, false, true, false},
        {12, true, true, false, true, false},
        {13, true, false, false, false, true},
        {17, true, false, false, false, true},
        {18, false, false, false, false, false},
        {0xFFFFFFFF, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        const auto t = Type(c.value);
        EXPECT_EQ(media::IsValidVideoType(t), c.valid) << c.value;
        EXPECT_EQ(media::IsRasterVideoType(t), c.raster) << c.value;
        EXPECT_EQ(media::IsRgbPixelVideoType(t), c.rgb) << c.value;
        EXPECT_EQ(media::IsYuvPixelVideoType(t), c.yuv) << c.value;
        EXPECT_EQ(media::IsCompressedVideoType(t), c.compressed) << c.value;
    }
}

TEST(ColorSpace, NamesAndPredicates)
{
    EXPECT_EQ(media::ColorSpaceToStr(ColorSpace::JPEG), L"JPEG");
    EXPECT_EQ(media::ColorSpaceToStr(Space(8)), L"");
    EXPECT_EQ(media::StrToColorSpace(L"SMPTE240"), ColorSpace::SMPTE240);
    EXPECT_EQ(media::StrToColorSpace(L"bt_709"), ColorSpace::Undefined);

    // Here 0 is a valid value, whereas the codec type 0 is not. It also counts as RGB.
    EXPECT_TRUE(media::IsValidColorSpace(Space(0)));
    EXPECT_TRUE(media::IsValidColorSpace(Space(7)));
    EXPECT_FALSE(media::IsValidColorSpace(Space(8)));
    EXPECT_TRUE(media::IsRgbColorSpace(Space(0)));
    EXPECT_TRUE(media::IsRgbColorSpace(Space(1)));
    EXPECT_FALSE(media::IsRgbColorSpace(Space(2)));
    EXPECT_FALSE(media::IsYuvColorSpace(Space(0)));
    EXPECT_FALSE(media::IsYuvColorSpace(Space(1)));
    EXPECT_TRUE(media::IsYuvColorSpace(Space(7)));
    EXPECT_FALSE(media::IsYuvColorSpace(Space(8)));
}

TEST(ColorSpace, Bgr2YuyvPicksTheConverterBySpace)
{
    const unsigned white = 0xFFFFFF;
    const unsigned red = 0xFF0000;  // red lies in bits 16 to 23
    // From the highest byte down the word holds V, second Y, U, first Y. Black in BT_601 is luma
    // 0x10 with chroma 0x80, and JPEG lowers the luma to 0.
    EXPECT_EQ(media::BGR2YUYV(ColorSpace::BT_601, 0, 0), 0x80108010u);
    EXPECT_EQ(media::BGR2YUYV(ColorSpace::JPEG, 0, 0), 0x80008000u);
    EXPECT_EQ(media::BGR2YUYV(ColorSpace::BT_601, white, white), 0x80EB80EBu);
    // Luma 0x51 = 81, U 0x5A = 90 and V 0xF0 = 240.
    EXPECT_EQ(media::BGR2YUYV(ColorSpace::BT_601, red, red), 0xF0515A51u);
    // Luma of each colour, chroma of their average.
    EXPECT_EQ(media::BGR2YUYV(ColorSpace::BT_601, 0, white) & 0x00FF00FF, 0x00EB0010u);

    for (const unsigned colour : {0u, white, red, 0x123456u}) {
        EXPECT_EQ(media::BGR2YUYV(ColorSpace::FCC, colour, colour),
                  media::BGR2YUYV(ColorSpace::BT_601, colour, colour));
        EXPECT_EQ(media::BGR2YUYV(ColorSpace::SMPTE240, colour, colour),
                  media::BGR2YUYV(ColorSpace::BT_709, colour, colour));
    }
    // A saturated colour is needed to tell the spaces apart, because black and white convert alike
    // in BT_601 and BT_709.
    EXPECT_NE(media::BGR2YUYV(ColorSpace::BT_709, red, red), media::BGR2YUYV(ColorSpace::BT_601, red, red));
    EXPECT_NE(media::BGR2YUYV(ColorSpace::BT_2020, red, red), media::BGR2YUYV(ColorSpace::BT_709, red, red));
    for (const uint32_t space : {0u, 1u, 8u}) {
        // 0 and 1 are RGB spaces and 8 is out of range, so none has a converter. All bits set
        // marks the invalid result.
        EXPECT_EQ(media::BGR2YUYV(Space(space), 0, 0), 0xFFFFFFFFu) << space;
    }
}

TEST(ColorSpace, Bgr2YuyvWithoutTheLibraryIsInvalidNotACrash)
{
    ModuleDown down(media::impl::init_module_color_space, media::impl::term_module_color_space);
    // With the tables in place the same call gives 0x80108010.
    EXPECT_EQ(media::BGR2YUYV(ColorSpace::BT_601, 0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(media::ColorSpaceToStr(ColorSpace::JPEG), L"Undefined");
    EXPECT_EQ(media::StrToColorSpace(L"JPEG"), ColorSpace::Undefined);
}

}  // namespace
