/*
 * Builds a table that describes how each raw picture type lies in memory: its planes, the pixels
 * each plane's byte group covers, and where the components sit. At set-up, _Init picks a builder
 * for each type from 1 to 12, and the builders share a few helpers for packed RGB, three-plane and
 * semi-planar pictures. The finished records are copied into raster_image_layout_data, from which
 * GetRasterImageLayoutInfo and Set read. Three name tables for the enums live beside it and follow
 * the library's set-up and termination.
 */
#include "media/formats/raster_image_layout.h"

#include "media/enum_table.h"

namespace media {

// Static storage, zero until the module is initialised; record 0 (Undefined) stays zero.
RasterImageLayoutInfo raster_image_layout_data[13];

// Plain pointers: they must stay valid, and null, whatever order static objects are destroyed in.
cmn::EnumConvert<ChromaSubsampling>* chroma_subsampling_convertor = nullptr;
cmn::EnumConvert<PixelComponent>* pixel_component_convertor = nullptr;
cmn::EnumConvert<RasterLayout>* raster_layout_convertor = nullptr;

const std::wstring& ChromaSubsamplingToStr(ChromaSubsampling value)
{
    static const std::wstring undefined(L"Undefined");
    return impl::NameOrFallback(chroma_subsampling_convertor, value, undefined);
}

ChromaSubsampling StrToChromaSubsampling(const std::wstring& text)
{
    return impl::ValueOrZero(chroma_subsampling_convertor, text);
}

const std::wstring& PixelComponentToStr(PixelComponent value)
{
    // The fallback equals the table's name for the value 0, here "Unused" rather than "Undefined".
    static const std::wstring unused(L"Unused");
    return impl::NameOrFallback(pixel_component_convertor, value, unused);
}

PixelComponent StrToPixelComponent(const std::wstring& text)
{
    return impl::ValueOrZero(pixel_component_convertor, text);
}

const std::wstring& RasterLayoutToStr(RasterLayout value)
{
    static const std::wstring unused(L"Unused");
    return impl::NameOrFallback(raster_layout_convertor, value, unused);
}

RasterLayout StrToRasterLayout(const std::wstring& text)
{
    return impl::ValueOrZero(raster_layout_convertor, text);
}

const RasterImageLayoutInfo& GetRasterImageLayoutInfo(VideoCodecType type)
{
    const auto index = static_cast<uint32_t>(type);
    // A type above 12 gets record 0, which describes no planes and no components.
    return raster_image_layout_data[index <= 12 ? index : 0];
}

void RasterImageLayoutInfo::Clear()
{
    chromaSubsampling = ChromaSubsampling::Undefined;
    rasterLayout = RasterLayout::Unused;
    numPlanes = 0;
    numComponents = 0;
    for (auto& plane : planes) {
        // Resets everything but the line alignment, which is carried over from the old plane.
        plane = RasterPlaneLayout{PixelComponent::Unused, 0, 0, 0, plane.lineAlignment};
    }
    for (auto& component : components) {
        component = RasterComponentLayout{};
    }
}

// Copies the whole record, so unlike Clear it replaces the line alignments too. A type without a
// layout leaves the zero record.
void RasterImageLayoutInfo::Set(VideoCodecType type)
{
    *this = GetRasterImageLayoutInfo(type);
}

void _RasterImageLayoutInfo::SetHeader(ChromaSubsampling cs, RasterLayout layout, uint32_t planeCount,
                                       uint32_t componentCount)
{
    chromaSubsampling = cs;
    rasterLayout = layout;
    numPlanes = planeCount;
    numComponents = componentCount;
}

// A group of the given bytes covers horz by vert pixels: 3 bytes for 1 by 1 in RGB24, 4 bytes for
// 2 by 1 in YUYV422. The line alignment starts at 1, meaning no padding. The index is not checked
// against the array.
void _RasterImageLayoutInfo::SetPlane(uint32_t i, PixelComponent c, uint32_t bytes, uint32_t horz,
                                      uint32_t vert)
{
    planes[i] = RasterPlaneLayout{c, bytes, horz, vert, 1};
}

// The offset and size are bytes within one group of the plane, not within the whole picture.
void _RasterImageLayoutInfo::SetComponent(uint32_t i, PixelComponent c, uint32_t plane, uint32_t offset,
                                          uint32_t size)
{
    components[i] = RasterComponentLayout{c, plane, offset, size};
}

void _RasterImageLayoutInfo::InitPackedRgb(bool bgr, uint32_t bytesPerPixel)
{
    using P = PixelComponent;
    // Each component takes one byte, so the byte count doubles as the component count; the helper
    // is meant for 3 or 4 only.
    SetHeader(ChromaSubsampling::Undefined, RasterLayout::Single, 1, bytesPerPixel);
    SetPlane(0, P::RGB, bytesPerPixel, 1, 1);
    // Only red and blue trade places: offsets 0, 1, 2 hold B, G, R or R, G, B. Green stays in the
    // middle, and alpha, if present, comes last.
    SetComponent(0, bgr ? P::B : P::R, 0, 0, 1);
    SetComponent(1, P::G, 0, 1, 1);
    SetComponent(2, bgr ? P::R : P::B, 0, 2, 1);
    if (bytesPerPixel == 4) {
        SetComponent(3, P::A, 0, 3, 1);
    }
}

// The two numbers are the pixels one chroma sample spans across and down. With 2 and 2, a 640 by
// 480 picture has chroma planes of 320 by 240.
void _RasterImageLayoutInfo::InitThreePlanes(ChromaSubsampling cs, uint32_t horz, uint32_t vert)
{
    using P = PixelComponent;
    SetHeader(cs, RasterLayout::Planar, 3, 3);
    SetPlane(0, P::Y, 1, 1, 1);
    SetPlane(1, P::Cb, 1, horz, vert);
    SetPlane(2, P::Cr, 1, horz, vert);
    SetComponent(0, P::Y, 0, 0, 1);
    SetComponent(1, P::Cb, 1, 0, 1);
    SetComponent(2, P::Cr, 2, 0, 1);
}

void _RasterImageLayoutInfo::InitSemiPlanar(bool crFirst)
{
    using P = PixelComponent;
    SetHeader(ChromaSubsampling::Chroma420, RasterLayout::Planar, 2, 3);
    SetPlane(0, P::Y, 1, 1, 1);
    // One Cb and Cr pair of 2 bytes serves 2 by 2 pixels, so a picture 640 wide has chroma lines
    // of 640 bytes, but half as many lines as luma.
    SetPlane(1, P::CbCr, 2, 2, 2);
    SetComponent(0, P::Y, 0, 0, 1);
    // NV12 stores Cb at offset 0 and Cr at 1; NV21 swaps them. The component order in the record
    // stays Y, Cb, Cr either way.
    SetComponent(1, P::Cb, 1, crFirst ? 1 : 0, 1);
    SetComponent(2, P::Cr, 1, crFirst ? 0 : 1, 1);
}

void _RasterImageLayoutInfo::_Init_BGR24()
{
    InitPackedRgb(true, 3);
}

void _RasterImageLayoutInfo::_Init_RGB24()
{
    InitPackedRgb(false, 3);
}

void _RasterImageLayoutInfo::_Init_BGRA32()
{
    InitPackedRgb(true, 4);
}

void _RasterImageLayoutInfo::_Init_RGBA32()
{
    InitPackedRgb(false, 4);
}

void _RasterImageLayoutInfo::_Init_YUV444P()
{
    InitThreePlanes(ChromaSubsampling::Chroma444, 1, 1);
}

void _RasterImageLayoutInfo::_Init_YUYV422()
{
    SetHeader(ChromaSubsampling::Chroma422, RasterLayout::Single, 1, 1);
    // Two neighbouring pixels share one chroma pair, so the 4 bytes are kept as a single
    // component, because Y occurs twice in the group. That makes 16 bits per pixel.
    SetPlane(0, PixelComponent::YCbCrY, 4, 2, 1);
    SetComponent(0, PixelComponent::YCbCrY, 0, 0, 4);
}

void _RasterImageLayoutInfo::_Init_YUV422P()
{
    InitThreePlanes(ChromaSubsampling::Chroma422, 2, 1);
}

void _RasterImageLayoutInfo::_Init_YUV420P()
{
    InitThreePlanes(ChromaSubsampling::Chroma420, 2, 2);
}

void _RasterImageLayoutInfo::_Init_YUV411P()
{
    // One chroma sample serves 4 pixels of a line, which gives 8 + 2 * 8 / 4 = 12 bits per pixel.
    InitThreePlanes(ChromaSubsampling::Chroma411, 4, 1);
}

void _RasterImageLayoutInfo::_Init_YUV410P()
{
    // Here a chroma sample serves 4 by 2 pixels, which gives 8 + 2 * 8 / 8 = 10 bits per pixel.
    InitThreePlanes(ChromaSubsampling::Chroma410, 4, 2);
}

void _RasterImageLayoutInfo::_Init_YUV420NV12()
{
    InitSemiPlanar(false);
}

void _RasterImageLayoutInfo::_Init_YUV420NV21()
{
    InitSemiPlanar(true);
}

void _RasterImageLayoutInfo::_Init(VideoCodecType type)
{
    // The builders write only the planes and components they use, so the rest must be emptied
    // first. An unknown type keeps this emptied record.
    Clear();
    using T = VideoCodecType;
    switch (type) {
    case T::BGR24:
        return _Init_BGR24();
    case T::RGB24:
        return _Init_RGB24();
    case T::BGRA32:
        return _Init_BGRA32();
    case T::RGBA32:
        return _Init_RGBA32();
    case T::YUV444P:
        return _Init_YUV444P();
    case T::YUYV422:
        return _Init_YUYV422();
    case T::YUV422P:
        return _Init_YUV422P();
    case T::YUV420P:
        return _Init_YUV420P();
    case T::YUV411P:
        return _Init_YUV411P();
    case T::YUV410P:
        return _Init_YUV410P();
    case T::YUV420NV12:
        return _Init_YUV420NV12();
    case T::YUV420NV21:
        return _Init_YUV420NV21();
    default:
        return;
    }
}

namespace impl {

void init_chroma_subsampling_convertor()
{
    using C = ChromaSubsampling;
    // StrToChromaSubsampling matches these texts, so the colons belong to the name.
    chroma_subsampling_convertor = new cmn::EnumConvert<ChromaSubsampling>({
        {C::Undefined, L"Undefined"},
        {C::Chroma444, L"4:4:4"},
        {C::Chroma422, L"4:2:2"},
        {C::Chroma420, L"4:2:0"},
        {C::Chroma411, L"4:1:1"},
        {C::Chroma410, L"4:1:0"},
    });
}

void init_pixel_component_convertor()
{
    using P = PixelComponent;
    pixel_component_convertor = new cmn::EnumConvert<PixelComponent>({
        {P::Unused, L"Unused"},
        {P::A, L"A"},
        {P::Y, L"Y"},
        {P::Cb, L"Cb"},
        {P::Cr, L"Cr"},
        {P::CbCr, L"CbCr"},
        {P::YCbCrY, L"YCbCrY"},
        {P::R, L"R"},
        {P::G, L"G"},
        {P::B, L"B"},
        {P::RGB, L"RGB"},
        {P::RGBA, L"RGBA"},
    });
}

void init_raster_layout_convertor()
{
    using R = RasterLayout;
    raster_layout_convertor = new cmn::EnumConvert<RasterLayout>({
        {R::Unused, L"Unused"},
        {R::Single, L"Single"},
        {R::TwoLines, L"TwoLines"},
        {R::Planar, L"Planar"},
    });
}

void init_module_raster_image_layout()
{
    init_chroma_subsampling_convertor();
    init_pixel_component_convertor();
    init_raster_layout_convertor();
    // Gives a repeated set-up the same blank start as the first, record 0 included.
    for (auto& record : raster_image_layout_data) {
        record = RasterImageLayoutInfo{};
    }
    for (uint32_t type = 1; type <= 12; ++type) {
        // A new record for each type matters because Clear keeps line alignments: a reused one
        // would pass the alignment of a three-plane type on to the unused planes of the next.
        _RasterImageLayoutInfo record{};
        record._Init(static_cast<VideoCodecType>(type));
        raster_image_layout_data[type] = record;
    }
}

void term_module_raster_image_layout()
{
    // The layout records are left in place, so GetRasterImageLayoutInfo still answers after
    // termination, while the name lookups fall back.
    DeleteTable(raster_layout_convertor);
    DeleteTable(pixel_component_convertor);
    DeleteTable(chroma_subsampling_convertor);
}

}  // namespace impl
}  // namespace media
