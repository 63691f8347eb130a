/*
 * Checks the conversion of RGB and BGR pixels to the packed layouts YUYV, UYVY and YUAYVA and
 * back, and the direct conversion between two YUV colour spaces. Three shared converters supply
 * BT.601 and BT.709 in studio range and BT.601 weights in full range. Known colours pin the
 * arithmetic first; later tests compare layouts, byte orders and packed-integer overloads with
 * rows already converted. A group covers two pixels that share one U and one V, which is why
 * counts must be even.
 */
#include "media/buffers/color_space_conversion.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The arguments are the red and blue luma weights and the full range flag; green is the rest,
// 0.587 here. The static local is built on first use and outlives the tests, so returning a
// reference is fine.
const image::ColorSpaceConverter& Bt601()
{
    static const image::ColorSpaceConverter c(0.299, 0.114, false);
    return c;
}

const image::ColorSpaceConverter& Bt709()
{
    static const image::ColorSpaceConverter c(0.2126, 0.0722, false);
    return c;
}

const image::ColorSpaceConverter& Jpeg()
{
    static const image::ColorSpaceConverter c(0.299, 0.114, true);
    return c;
}

// Two equal RGB pixels of 3 bytes each to one YUYV group.
Bytes YuyvOfPair(const image::ColorSpaceConverter& c, uint8_t r, uint8_t g, uint8_t b)
{
    // With equal pixels the shared U and V do not depend on how the two pixels' chroma is
    // combined, so the expected bytes follow from one colour.
    const Bytes rgb = {r, g, b, r, g, b};
    Bytes out(4);
    EXPECT_TRUE(c.RGB2YUYV(out.data(), rgb.data(), 2, 3));
    return out;
}

Bytes RgbOfGroup(const image::ColorSpaceConverter& c, Bytes yuyv)
{
    Bytes out(6);
    EXPECT_TRUE(c.YUYV2RGB(out.data(), yuyv.data(), 2, 3));
    return out;
}

// Red, for example, has luma 16 + 219 * 0.299 = 81.5, stored as 81, and V at its studio maximum of
// 240. Blue has luma 16 + 219 * 0.114 = 40.97, stored as 41, so results are rounded.
TEST(ColorSpaceConverter, Bt601KnownColoursToYuyv)
{
    const struct
    {
        uint8_t r, g, b;
        Bytes yuyv;
    } cases[] = {
        {255, 255, 255, {235, 128, 235, 128}},
        {0, 0, 0, {16, 128, 16, 128}},
        {255, 0, 0, {81, 90, 81, 240}},
        {0, 0, 255, {41, 240, 41, 110}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(YuyvOfPair(Bt601(), c.r, c.g, c.b), c.yuyv)
            << int(c.r) << "," << int(c.g) << "," << int(c.b);
    }
}

TEST(ColorSpaceConverter, Bt601YuyvToRgbClampsOnlyAtTheOutput)
{
    EXPECT_EQ(RgbOfGroup(Bt601(), {235, 128, 235, 128}), (Bytes{255, 255, 255, 255, 255, 255}));
    EXPECT_EQ(RgbOfGroup(Bt601(), {16, 128, 16, 128}), (Bytes{0, 0, 0, 0, 0, 0}));
    // Luma 0 lies below studio black and gives a negative value, cut to 0. Luma 255 gives (255 -
    // 16) * 255 / 219 = 278, cut to 255.
    EXPECT_EQ(RgbOfGroup(Bt601(), {0, 128, 255, 128}), (Bytes{0, 0, 0, 255, 255, 255}));
}

TEST(ColorSpaceConverter, JpegIsFullRange)
{
    EXPECT_EQ(YuyvOfPair(Jpeg(), 255, 255, 255), (Bytes{255, 128, 255, 128}));
    // Luma passes through unscaled in full range. The factor is 65535 in units of 1/65536, so luma
    // 1 comes to 0.99998 and reaches the expected 1 only by rounding.
    EXPECT_EQ(RgbOfGroup(Jpeg(), {1, 128, 128, 128}), (Bytes{1, 1, 1, 128, 128, 128}));
    // The inverse luma element computes to 0.9999999999999999 and truncates.
    EXPECT_EQ(Jpeg().GetInverseCoefficients()[0], 65535);
}

TEST(ColorSpaceConverter, FullRangeChromaAtTheTopIsClampedNotWrapped)
{
    // Pure blue has U = 128 + 127.5 = 255.5, which rounds to 256 and would become 0 in a byte
    // without the clamp. Pure red does the same to V.
    EXPECT_EQ(YuyvOfPair(Jpeg(), 0, 0, 255)[1], 255);
    EXPECT_EQ(YuyvOfPair(Jpeg(), 255, 0, 0)[3], 255);
}

TEST(ColorSpaceConverter, RowsRefuseOddCountsAndOtherPixelSizes)
{
    const Bytes src(40, 100);
    // Each row breaks one rule: an odd count with a valid pixel size, or an even count with a size
    // other than 3 or 4.
    const struct
    {
        unsigned count;
        int bpp;
    } refused[] = {{3, 3}, {2, 2}, {2, 5}};
    for (const auto& c : refused) {
        Bytes dst(40, 7);
        EXPECT_FALSE(Bt601().RGB2YUYV(dst.data(), src.data(), c.count, c.bpp));
        EXPECT_FALSE(Bt601().BGR2YUAYVA(dst.data(), src.data(), c.count, c.bpp));
        EXPECT_FALSE(Bt601().UYVY2RGB(dst.data(), src.data(), c.count, c.bpp));
        EXPECT_FALSE(Bt601().YUAYVA2BGR(dst.data(), src.data(), c.count, c.bpp));
        // The fill value 7 must survive all four calls, so a refusal has to come before the first
        // write.
        EXPECT_EQ(dst, Bytes(40, 7));
    }
    // Zero is an even count, so an empty row succeeds, and null pointers are accepted with it.
    EXPECT_TRUE(Bt601().RGB2YUYV(nullptr, nullptr, 0, 3));
}

TEST(ColorSpaceConverter, LayoutsPlaceBytesAndCarryAlpha)
{
    // Red then blue, 4 bytes each with distinct alphas.
    const Bytes rgba = {255, 0, 0, 10, 0, 0, 255, 20};
    // The same two colours with red and blue exchanged. Alpha stays in the fourth byte in both
    // orders.
    const Bytes bgra = {0, 0, 255, 10, 255, 0, 0, 20};
    Bytes yuyv(4), uyvy(4), yuayva(6), fromBgr(6);
    ASSERT_TRUE(Bt601().RGB2YUYV(yuyv.data(), rgba.data(), 2, 4));
    ASSERT_TRUE(Bt601().RGB2UYVY(uyvy.data(), rgba.data(), 2, 4));
    ASSERT_TRUE(Bt601().RGB2YUAYVA(yuayva.data(), rgba.data(), 2, 4));
    ASSERT_TRUE(Bt601().BGR2YUAYVA(fromBgr.data(), bgra.data(), 2, 4));
    EXPECT_EQ(yuyv[0], 81);
    EXPECT_EQ(yuyv[2], 41);
    // UYVY is YUYV with the bytes of each pair swapped. YUAYVA inserts each pixel's alpha after
    // its luma and chroma, at bytes 2 and 5.
    EXPECT_EQ(uyvy, (Bytes{yuyv[1], yuyv[0], yuyv[3], yuyv[2]}));
    EXPECT_EQ(yuayva, (Bytes{yuyv[0], yuyv[1], 10, yuyv[2], yuyv[3], 20}));
    EXPECT_EQ(fromBgr, yuayva);

    // 3-byte input gives opaque alpha.
    const Bytes rgb = {255, 0, 0, 0, 0, 255};
    ASSERT_TRUE(Bt601().RGB2YUAYVA(yuayva.data(), rgb.data(), 2, 3));
    EXPECT_EQ(yuayva[2], 255);
    EXPECT_EQ(yuayva[5], 255);

    // 4-byte output: alpha 255 from YUYV and UYVY, the group's own from YUAYVA.
    Bytes out(8);
    ASSERT_TRUE(Bt601().YUYV2RGB(out.data(), yuyv.data(), 2, 4));
    EXPECT_EQ(out[3], 255);
    EXPECT_EQ(out[7], 255);
    ASSERT_TRUE(Bt601().UYVY2RGB(out.data(), uyvy.data(), 2, 4));
    EXPECT_EQ(out[3], 255);
    EXPECT_EQ(out[7], 255);
    // A white pixel with alpha 7 and a black one with alpha 9. Grey colours read the same as RGB
    // and BGR, so both calls expect identical bytes.
    const Bytes withAlpha = {235, 128, 7, 16, 128, 9};
    ASSERT_TRUE(Bt601().YUAYVA2RGB(out.data(), withAlpha.data(), 2, 4));
    EXPECT_EQ(out, (Bytes{255, 255, 255, 7, 0, 0, 0, 9}));
    ASSERT_TRUE(Bt601().YUAYVA2BGR(out.data(), withAlpha.data(), 2, 4));
    EXPECT_EQ(out, (Bytes{255, 255, 255, 7, 0, 0, 0, 9}));
}

TEST(ColorSpaceConverter, RedAndBlueSwapBetweenRgbAndBgr)
{
    // Red and blue pixel pair: BGR of the same bytes reads blue and red.
    const Bytes bytes = {255, 0, 0, 0, 0, 255};
    Bytes rgbOut(4), bgrOut(4);
    ASSERT_TRUE(Bt601().RGB2YUYV(rgbOut.data(), bytes.data(), 2, 3));
    ASSERT_TRUE(Bt601().BGR2YUYV(bgrOut.data(), bytes.data(), 2, 3));
    // Luma belongs to a single pixel, so exchanging red and blue moves 81 and 41 to the other
    // position.
    EXPECT_EQ(rgbOut[0], bgrOut[2]);
    EXPECT_EQ(rgbOut[2], bgrOut[0]);

    Bytes toRgb(8), toBgr(8);
    const Bytes red = {81, 90, 81, 240};
    ASSERT_TRUE(Bt601().YUYV2RGB(toRgb.data(), red.data(), 2, 4));
    EXPECT_EQ(toRgb[0], 255);
    // Blue may come back as 1 instead of 0, because the YUV bytes of red are already rounded.
    EXPECT_LE(toRgb[2], 1);
    // The value holds the bytes 81, 90, 81, 240 of the red group, lowest byte first. In the BGR
    // result blue is the low byte and red the third.
    const auto pair = Bt601().YUYV2BGR(0xF051'5A51u);
    EXPECT_EQ(pair & 0xFF, toRgb[2]);
    EXPECT_EQ((pair >> 16) & 0xFF, toRgb[0]);
}

TEST(ColorSpaceConverter, PackedValueFormsMatchTheRows)
{
    const Bytes rgba = {200, 30, 60, 11, 10, 220, 90, 22};
    const unsigned p0 = 200 | 30 << 8 | 60 << 16 | 11u << 24;
    const unsigned p1 = 10 | 220 << 8 | 90 << 16 | 22u << 24;
    // Builds an integer with the first byte lowest, whatever the byte order of the host. Each byte
    // is widened to 64 bits before the shift, as shifts reach 56 for two 4-byte pixels.
    auto load = [](const Bytes& b, std::size_t n) {
        uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            v |= uint64_t{b[i]} << (8 * i);
        }
        return v;
    };

    // Sized for a YUAYVA group; the YUYV and UYVY forms fill just the first 4 bytes, hence the 4
    // passed to load.
    Bytes row(6);
    ASSERT_TRUE(Bt709().RGB2YUYV(row.data(), rgba.data(), 2, 4));
    EXPECT_EQ(Bt709().RGB2YUYV(p0, p1), load(row, 4));
    ASSERT_TRUE(Bt709().RGB2UYVY(row.data(), rgba.data(), 2, 4));
    EXPECT_EQ(Bt709().RGB2UYVY(p0, p1), load(row, 4));
    ASSERT_TRUE(Bt709().BGR2UYVY(row.data(), rgba.data(), 2, 4));
    EXPECT_EQ(Bt709().BGR2UYVY(p0, p1), load(row, 4));
    ASSERT_TRUE(Bt709().BGR2YUYV(row.data(), rgba.data(), 2, 4));
    EXPECT_EQ(Bt709().BGR2YUYV(p0, p1), load(row, 4));

    ASSERT_TRUE(Bt709().RGB2YUAYVA(row.data(), rgba.data(), 2, 4));
    Bytes group(6);
    Bt709().RGB2YUAYVA(p0, p1, group.data());
    EXPECT_EQ(group, row);
    Bt709().BGR2YUAYVA(p0, p1, group.data());
    ASSERT_TRUE(Bt709().BGR2YUAYVA(row.data(), rgba.data(), 2, 4));
    EXPECT_EQ(group, row);

    Bytes pixels(8);
    ASSERT_TRUE(Bt709().YUAYVA2RGB(pixels.data(), group.data(), 2, 4));
    EXPECT_EQ(Bt709().YUAYVA2RGB(group.data()), load(pixels, 8));
    ASSERT_TRUE(Bt709().YUAYVA2BGR(pixels.data(), group.data(), 2, 4));
    EXPECT_EQ(Bt709().YUAYVA2BGR(group.data()), load(pixels, 8));

    const Bytes yuyv = {100, 90, 200, 170};
    // The same samples as in yuyv, luma 100 and 200, U 90, V 170, so both layouts must decode to
    // the same pixels.
    const Bytes uyvy = {90, 100, 170, 200};
    ASSERT_TRUE(Bt709().YUYV2RGB(pixels.data(), yuyv.data(), 2, 4));
    EXPECT_EQ(Bt709().YUYV2RGB(static_cast<unsigned>(load(yuyv, 4))), load(pixels, 8));
    ASSERT_TRUE(Bt709().UYVY2RGB(pixels.data(), uyvy.data(), 2, 4));
    EXPECT_EQ(Bt709().UYVY2RGB(static_cast<unsigned>(load(uyvy, 4))), load(pixels, 8));
    EXPECT_EQ(Bt709().UYVY2BGR(static_cast<unsigned>(load(uyvy, 4))),
              Bt709().YUYV2BGR(static_cast<unsigned>(load(yuyv, 4))));
}

TEST(BiColorSpaceConverter, SameSpaceIsIdentity)
{
    const image::BiColorSpaceConverter same(Bt601(), Bt601());
    // Coefficients are fixed point with 65536 standing for 1.0, so this is an exact identity
    // matrix.
    EXPECT_EQ(same.GetCoefficients(), (std::array<int32_t, 9>{65536, 0, 0, 0, 65536, 0, 0, 0, 65536}));
    // Three groups for six pixels. Luma stays within 16 to 235 and chroma within 16 to 240, so the
    // output clamp changes nothing.
    const Bytes data = {16, 16, 235, 240, 100, 90, 200, 170, 50, 128, 60, 128};
    Bytes out(data.size());
    ASSERT_TRUE(same.YUYV2YUYV(out.data(), data.data(), 6));
    EXPECT_EQ(out, data);
}

TEST(BiColorSpaceConverter, Bt601ToBt709InPlaceAndInBothLayouts)
{
    // The target space comes first and the source second. Source and destination are one buffer
    // here, so a group must be read completely before it is written. Luma 100 comes to about 95.7
    // and is cut to 95.
    const image::BiColorSpaceConverter conv(Bt709(), Bt601());
    Bytes yuyv = {100, 90, 200, 170};
    ASSERT_TRUE(conv.YUYV2YUYV(yuyv.data(), yuyv.data(), 2));
    EXPECT_EQ(yuyv, (Bytes{95, 94, 195, 168}));

    Bytes uyvy = {90, 100, 170, 200};
    ASSERT_TRUE(conv.UYVY2UYVY(uyvy.data(), uyvy.data(), 2));
    EXPECT_EQ(uyvy, (Bytes{94, 95, 168, 195}));

    Bytes untouched = {1, 2, 3, 4, 5, 6};
    EXPECT_FALSE(conv.YUYV2YUYV(untouched.data(), untouched.data(), 3));
    EXPECT_EQ(untouched, (Bytes{1, 2, 3, 4, 5, 6}));
}

TEST(BiColorSpaceConverter, ClampsToTheOutputRanges)
{
    // Studio input below black and above white, converted into studio range.
    const image::BiColorSpaceConverter conv(Bt709(), Bt601());
    // Luma 0 and 255 with U at 255 and V at 0. The extreme chroma shifts luma by about +12, which
    // still leaves the first below 16 and pushes the second further above 235.
    Bytes data = {0, 255, 255, 0};
    ASSERT_TRUE(conv.YUYV2YUYV(data.data(), data.data(), 2));
    EXPECT_GE(data[0], 16);
    EXPECT_LE(data[2], 235);
    EXPECT_GE(data[1], 16);
    EXPECT_LE(data[1], 240);
    EXPECT_GE(data[3], 16);
    EXPECT_LE(data[3], 240);
}

}  // namespace
