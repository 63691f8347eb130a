/*
 * Checks the table that describes how raw picture formats lie in memory: how many planes, how many
 * bytes per group of samples, how far chroma is subsampled and where each component sits. Records
 * are fetched by codec type with GetRasterImageLayoutInfo or filled in with Set and _Init, and a
 * type that is no raster format leads to an empty record. The name lookups depend on module state
 * that the last test takes down and sets up again.
 */
#include "media/formats/raster_image_layout.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using media::ChromaSubsampling;
using media::PixelComponent;
using media::RasterImageLayoutInfo;
using media::RasterLayout;
using media::VideoCodecType;

// Compares the whole record byte by byte, so members that no test names have to be zero too.
bool IsAllZero(const RasterImageLayoutInfo& info)
{
    static const RasterImageLayoutInfo zero{};
    return std::memcmp(&info, &zero, sizeof zero) == 0;
}

TEST(RasterImageLayout, NameTables)
{
    EXPECT_EQ(media::ChromaSubsamplingToStr(ChromaSubsampling::Chroma420), L"4:2:0");
    // A number without a name gives an empty text, while an unknown text gives the enum's neutral
    // value, Undefined or Unused. Matching is exact, so a trailing space or a lower-case letter is
    // enough to miss.
    EXPECT_EQ(media::ChromaSubsamplingToStr(static_cast<ChromaSubsampling>(6)), L"");
    EXPECT_EQ(media::StrToChromaSubsampling(L"4:1:0"), ChromaSubsampling::Chroma410);
    EXPECT_EQ(media::StrToChromaSubsampling(L"4:2:0 "), ChromaSubsampling::Undefined);
    EXPECT_EQ(media::PixelComponentToStr(PixelComponent::YCbCrY), L"YCbCrY");
    EXPECT_EQ(media::PixelComponentToStr(static_cast<PixelComponent>(12)), L"");
    EXPECT_EQ(media::StrToPixelComponent(L"RGBA"), PixelComponent::RGBA);
    EXPECT_EQ(media::RasterLayoutToStr(RasterLayout::TwoLines), L"TwoLines");
    EXPECT_EQ(media::StrToRasterLayout(L"Planar"), RasterLayout::Planar);
    EXPECT_EQ(media::StrToRasterLayout(L"planar"), RasterLayout::Unused);
}

TEST(RasterImageLayout, RecordsOfTheRasterTypes)
{
    // bytes, horz and vert hold one entry per plane. A sample group spans horz by vert pixels:
    // YUYV422 stores 4 bytes for 2 pixels of one line, and the second plane of YUV420NV12 stores 2
    // bytes, one Cb and one Cr, for each block of 2 by 2 pixels. In YUV410P one chroma byte serves
    // 4 by 2 pixels.
    const struct
    {
        VideoCodecType type;
        ChromaSubsampling cs;
        RasterLayout layout;
        uint32_t planes, components;
        uint32_t bytes[3], horz[3], vert[3];
    } cases[] = {
        {VideoCodecType::BGR24, ChromaSubsampling::Undefined, RasterLayout::Single, 1, 3, {3}, {1}, {1}},
        {VideoCodecType::RGBA32, ChromaSubsampling::Undefined, RasterLayout::Single, 1, 4, {4}, {1}, {1}},
        {VideoCodecType::YUV444P,
         ChromaSubsampling::Chroma444,
         RasterLayout::Planar,
         3,
         3,
         {1, 1, 1},
         {1, 1, 1},
         {1, 1, 1}},
        {VideoCodecType::YUYV422, ChromaSubsampling::Chroma422, RasterLayout::Single, 1, 1, {4}, {2}, {1}},
        {VideoCodecType::YUV422P,
         ChromaSubsampling::Chroma422,
         RasterLayout::Planar,
         3,
         3,
         {1, 1, 1},
         {1, 2, 2},
         {1, 1, 1}},
        {VideoCodecType::YUV420P,
         ChromaSubsampling::Chroma420,
         RasterLayout::Planar,
         3,
         3,
         {1, 1, 1},
         {1, 2, 2},
         {1, 2, 2}},
        {VideoCodecType::YUV411P,
         ChromaSubsampling::Chroma411,
         RasterLayout::Planar,
         3,
         3,
         {1, 1, 1},
         {1, 4, 4},
         {1, 1, 1}},
        {VideoCodecType::YUV410P,
         ChromaSubsampling::Chroma410,
         RasterLayout::Planar,
         3,
         3,
         {1, 1, 1},
         {1, 4, 4},
         {1, 2, 2}},
        {VideoCodecType::YUV420NV12,
         ChromaSubsampling::Chroma420,
         RasterLayout::Planar,
         2,
         3,
         {1, 2},
         {1, 2},
         {1, 2}},
    };
    for (const auto& c : cases) {
        const auto& r = media::GetRasterImageLayoutInfo(c.type);
        SCOPED_TRACE(media::VideoCodecTypeToName(c.type));
        EXPECT_EQ(r.chromaSubsampling, c.cs);
        EXPECT_EQ(r.rasterLayout, c.layout);
        EXPECT_EQ(r.numPlanes, c.planes);
        EXPECT_EQ(r.numComponents, c.components);
        // The record has room for four planes but the expected arrays have three entries, so they
        // are read just for indices below c.planes.
        for (uint32_t i = 0; i < 4; ++i) {
            const auto& p = r.planes[i];
            if (i < c.planes) {
                EXPECT_EQ(p.bytesPerSampleGroup, c.bytes[i]) << i;
                EXPECT_EQ(p.horzSubsampling, c.horz[i]) << i;
                EXPECT_EQ(p.vertSubsampling, c.vert[i]) << i;
                EXPECT_EQ(p.lineAlignment, 1u) << i;
            } else {
                // Adding the four unsigned numbers lets one comparison with 0 cover them all for
                // an unused plane.
                EXPECT_EQ(p.bytesPerSampleGroup + p.horzSubsampling + p.vertSubsampling + p.lineAlignment, 0u)
                    << i;
                EXPECT_EQ(p.component, PixelComponent::Unused) << i;
            }
        }
    }
}

TEST(RasterImageLayout, ComponentPlacement)
{
    // Packed RGB: the plane holds RGB in all four; colour bytes at 0 to 2, alpha at 3.
    for (auto type :
         {VideoCodecType::BGR24, VideoCodecType::RGB24, VideoCodecType::BGRA32, VideoCodecType::RGBA32}) {
        // The plane is tagged RGB whatever the byte order; the order has to be taken from the
        // components.
        EXPECT_EQ(media::GetRasterImageLayoutInfo(type).planes[0].component, PixelComponent::RGB);
    }
    const auto& bgra = media::GetRasterImageLayoutInfo(VideoCodecType::BGRA32);
    // components follows the order in memory, so the first entry of BGRA32 is blue and that of
    // RGB24 is red.
    EXPECT_EQ(bgra.components[0].component, PixelComponent::B);
    EXPECT_EQ(bgra.components[2].component, PixelComponent::R);
    EXPECT_EQ(bgra.components[3].component, PixelComponent::A);
    EXPECT_EQ(bgra.components[3].offset, 3u);
    const auto& rgb = media::GetRasterImageLayoutInfo(VideoCodecType::RGB24);
    EXPECT_EQ(rgb.components[0].component, PixelComponent::R);
    // A format with three components leaves the fourth entry marked Unused.
    EXPECT_EQ(rgb.components[3].component, PixelComponent::Unused);

    const auto& nv12 = media::GetRasterImageLayoutInfo(VideoCodecType::YUV420NV12);
    const auto& nv21 = media::GetRasterImageLayoutInfo(VideoCodecType::YUV420NV21);
    // Both chroma components share plane 1 and are told apart by their offset. components[1] is Cb
    // and components[2] is Cr in either format; NV21 swaps the offsets, 1 and 0, and not the
    // entries.
    EXPECT_EQ(nv12.planes[1].component, PixelComponent::CbCr);
    EXPECT_EQ(nv12.components[1].plane, 1u);
    EXPECT_EQ(nv12.components[1].offset, 0u);
    EXPECT_EQ(nv12.components[2].offset, 1u);
    EXPECT_EQ(nv21.components[1].offset, 1u);
    EXPECT_EQ(nv21.components[2].offset, 0u);

    const auto& yuv420 = media::GetRasterImageLayoutInfo(VideoCodecType::YUV420P);
    EXPECT_EQ(yuv420.components[2].component, PixelComponent::Cr);
    EXPECT_EQ(yuv420.components[2].plane, 2u);
    const auto& yuyv = media::GetRasterImageLayoutInfo(VideoCodecType::YUYV422);
    // Packed 4:2:2 is described as a single component of 4 bytes, so code that walks the
    // components does not find luma and chroma separately here.
    EXPECT_EQ(yuyv.components[0].component, PixelComponent::YCbCrY);
    EXPECT_EQ(yuyv.components[0].size, 4u);
}

// A caller gets a reference to a zeroed record instead of an error, so numPlanes == 0 is how an
// unsupported type shows.
TEST(RasterImageLayout, NonRasterTypesGiveTheEmptyRecord)
{
    for (uint32_t v : {0u, 13u, 17u, 100u}) {
        EXPECT_TRUE(IsAllZero(media::GetRasterImageLayoutInfo(static_cast<VideoCodecType>(v)))) << v;
    }
}

TEST(RasterImageLayout, SetAndClear)
{
    RasterImageLayoutInfo info{};
    info.Set(VideoCodecType::RGB24);
    EXPECT_EQ(info.numComponents, 3u);
    // Clear leaves the line alignment as it was. RGB24 had set it to 1 for its one plane, and once
    // that is zeroed by hand the record is entirely empty.
    info.Clear();
    EXPECT_EQ(info.planes[0].lineAlignment, 1u);
    info.planes[0].lineAlignment = 0;
    EXPECT_TRUE(IsAllZero(info));

    info.Set(VideoCodecType::YUV420P);
    // Set with a non-raster type wipes the line alignments as well, unlike Clear, even though the
    // record held three planes before.
    info.Set(VideoCodecType::MPEG2);
    EXPECT_TRUE(IsAllZero(info));

    media::_RasterImageLayoutInfo built{};
    built._Init(VideoCodecType::YUV410P);
    // _Init computes in place the same bytes that the lookup hands out for that type.
    EXPECT_EQ(std::memcmp(&built, &media::GetRasterImageLayoutInfo(VideoCodecType::YUV410P), sizeof built),
              0);
    built._Init(VideoCodecType::H264AVC);
    // Cleared as Clear does: only the line alignments of the three planes stay.
    for (uint32_t i = 0; i < 4; ++i) {
        // YUV410P filled three planes, so three alignments of 1 are left over and the fourth plane
        // never had one.
        EXPECT_EQ(built.planes[i].lineAlignment, i < 3 ? 1u : 0u);
        built.planes[i].lineAlignment = 0;
    }
    EXPECT_TRUE(IsAllZero(built));
}

TEST(RasterImageLayout, WithoutTheModuleTextsFallBack)
{
    // Takes the name tables away for the whole process. The init call below has to be reached, or
    // later lookups in the same run would keep getting fallbacks; the checks in between are
    // non-fatal for that reason to hold.
    media::impl::term_module_raster_image_layout();
    // Without the tables the answer is the name of the neutral value, not the empty text that an
    // unknown number gives while they are loaded.
    EXPECT_EQ(media::PixelComponentToStr(PixelComponent::Y), L"Unused");
    EXPECT_EQ(media::ChromaSubsamplingToStr(ChromaSubsampling::Chroma420), L"Undefined");
    EXPECT_EQ(media::RasterLayoutToStr(RasterLayout::Planar), L"Unused");
    EXPECT_EQ(media::StrToRasterLayout(L"Planar"), RasterLayout::Unused);
    media::impl::init_module_raster_image_layout();
    EXPECT_EQ(media::PixelComponentToStr(PixelComponent::Y), L"Y");
}

}  // namespace
