#pragma once

#include "common/text/enum_convert.h"
#include "media/formats/video_codec_type.h"
#include "media/library_init.h"

#include <cstdint>
#include <string>

namespace media {

enum class ChromaSubsampling : uint32_t
{
    Undefined = 0,
    Chroma444 = 1,
    Chroma422 = 2,
    Chroma420 = 3,
    Chroma411 = 4,
    Chroma410 = 5,
};

// What one plane or one component entry holds.
enum class PixelComponent : uint32_t
{
    Unused = 0,
    A = 1,
    Y = 2,
    Cb = 3,
    Cr = 4,
    CbCr = 5,    // interleaved chroma pair
    YCbCrY = 6,  // packed 4:2:2 group of two luma and two chroma samples
    R = 7,
    G = 8,
    B = 9,
    RGB = 10,  // packed colour pixel, with or without alpha
    RGBA = 11,
};

enum class RasterLayout : uint32_t
{
    Unused = 0,
    Single = 1,  // all components interleaved in one plane
    TwoLines = 2,
    Planar = 3,  // components over two or three planes
};

struct RasterPlaneLayout
{
    PixelComponent component;
    uint32_t bytesPerSampleGroup;
    // Picture pixels one group covers along a line, and picture lines one plane line covers; 0 reads as 1.
    uint32_t horzSubsampling;
    uint32_t vertSubsampling;
    // Above 1, a plane line's byte size is rounded up to a multiple of it.
    uint32_t lineAlignment;
};

struct RasterComponentLayout
{
    PixelComponent component;
    uint32_t plane;
    uint32_t offset;  // in bytes, inside the plane's sample group
    uint32_t size;    // in bytes
};

// How one picture of a raster codec type lies in memory. Entries beyond the counts are zero.
struct RasterImageLayoutInfo
{
    ChromaSubsampling chromaSubsampling;
    RasterLayout rasterLayout;
    uint32_t numPlanes;
    uint32_t numComponents;
    RasterPlaneLayout planes[4];
    RasterComponentLayout components[4];

    // Zeroes every field except the planes' line alignments.
    void Clear();
    // Copies the table record of the type; types above 12 copy the empty record.
    void Set(VideoCodecType type);
};

// The record with its initialisers; used only to build the table.
struct _RasterImageLayoutInfo : RasterImageLayoutInfo
{
    // Clear, then fill for the raster types; other types stay cleared.
    void _Init(VideoCodecType type);

    void _Init_BGR24();
    void _Init_RGB24();
    void _Init_BGRA32();
    void _Init_RGBA32();
    void _Init_YUV444P();
    void _Init_YUYV422();
    void _Init_YUV422P();
    void _Init_YUV420P();
    void _Init_YUV411P();
    void _Init_YUV410P();
    void _Init_YUV420NV12();
    void _Init_YUV420NV21();

private:
    void SetHeader(ChromaSubsampling cs, RasterLayout layout, uint32_t planeCount, uint32_t componentCount);
    void SetPlane(uint32_t i, PixelComponent c, uint32_t bytes, uint32_t horz, uint32_t vert);
    void SetComponent(uint32_t i, PixelComponent c, uint32_t plane, uint32_t offset, uint32_t size);
    void InitPackedRgb(bool bgr, uint32_t bytesPerPixel);
    void InitThreePlanes(ChromaSubsampling cs, uint32_t horz, uint32_t vert);
    void InitSemiPlanar(bool crFirst);
};

// Null while the media library is not initialised.
extern cmn::EnumConvert<ChromaSubsampling>* chroma_subsampling_convertor;
extern cmn::EnumConvert<PixelComponent>* pixel_component_convertor;
extern cmn::EnumConvert<RasterLayout>* raster_layout_convertor;

// Texts of values without an entry are empty; without the tables the texts are "Undefined", "Unused" and
// "Unused", and every text reads as 0.
const std::wstring& ChromaSubsamplingToStr(ChromaSubsampling value);
ChromaSubsampling StrToChromaSubsampling(const std::wstring& text);
const std::wstring& PixelComponentToStr(PixelComponent value);
PixelComponent StrToPixelComponent(const std::wstring& text);
const std::wstring& RasterLayoutToStr(RasterLayout value);
RasterLayout StrToRasterLayout(const std::wstring& text);

// The record of a codec type; every value above 12 gives the all-zero record.
const RasterImageLayoutInfo& GetRasterImageLayoutInfo(VideoCodecType type);

namespace impl {
void init_chroma_subsampling_convertor();
void init_pixel_component_convertor();
void init_raster_layout_convertor();
}  // namespace impl

}  // namespace media
