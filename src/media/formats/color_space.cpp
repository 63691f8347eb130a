/*
 * Converts colour space names and packs pairs of RGB colours into YUYV through one of four shared
 * converters. init_module_color_space creates the name table and the converters, and
 * term_module_color_space deletes them and resets the pointers to null. The lookups test for null,
 * so they give fallback results outside that span.
 */
#include "media/formats/color_space.h"

#include "media/buffers/color_space_conversion.h"
#include "media/enum_table.h"

namespace media {

// Plain pointers: they must stay valid, and null, whatever order static objects are destroyed in.
cmn::EnumConvert<ColorSpace>* ColorSpaceConvertor = nullptr;
image::ColorSpaceConverter* csc601 = nullptr;
image::ColorSpaceConverter* csc709 = nullptr;
image::ColorSpaceConverter* csc2020 = nullptr;
image::ColorSpaceConverter* cscJPEG = nullptr;

const std::wstring& ColorSpaceToStr(ColorSpace space)
{
    static const std::wstring undefined(L"Undefined");
    return impl::NameOrFallback(ColorSpaceConvertor, space, undefined);
}

ColorSpace StrToColorSpace(const std::wstring& name)
{
    return impl::ValueOrZero(ColorSpaceConvertor, name);
}

unsigned BGR2YUYV(ColorSpace space, unsigned int colour0, unsigned int colour1)
{
    const image::ColorSpaceConverter* converter = nullptr;
    // FCC borrows the BT_601 converter and SMPTE240 the BT_709 one; Undefined, RGB and unknown
    // values keep the null pointer.
    switch (space) {
    case ColorSpace::BT_601:
    case ColorSpace::FCC:
        converter = csc601;
        break;
    case ColorSpace::BT_709:
    case ColorSpace::SMPTE240:
        converter = csc709;
        break;
    case ColorSpace::BT_2020:
        converter = csc2020;
        break;
    case ColorSpace::JPEG:
        converter = cscJPEG;
        break;
    default:
        break;
    }
    // Without the library there is no converter: answer as for a space without one.
    return converter ? converter->BGR2YUYV(colour0, colour1) : 0xFFFFFFFFu;
}

namespace impl {

void init_color_space_name_convertor()
{
    using C = ColorSpace;
    ColorSpaceConvertor = new cmn::EnumConvert<ColorSpace>({
        {C::Undefined, L"Undefined"},
        {C::RGB, L"RGB"},
        {C::BT_601, L"BT_601"},
        {C::BT_709, L"BT_709"},
        {C::BT_2020, L"BT_2020"},
        {C::FCC, L"FCC"},
        {C::SMPTE240, L"SMPTE240"},
        {C::JPEG, L"JPEG"},
    });
}

void init_module_color_space()
{
    init_color_space_name_convertor();
    // The first two numbers are the standard's luma weights for red and blue; green has the rest,
    // 1 - 0.299 - 0.114 = 0.587 for BT.601. cscJPEG has the same weights as csc601 and differs
    // only in the last argument.
    csc601 = new image::ColorSpaceConverter(0.299, 0.114, false);
    csc709 = new image::ColorSpaceConverter(0.2126, 0.0722, false);
    csc2020 = new image::ColorSpaceConverter(0.2627, 0.0593, false);
    cscJPEG = new image::ColorSpaceConverter(0.299, 0.114, true);
}

void term_module_color_space()
{
    // Nulling each pointer makes BGR2YUYV return its no-converter value afterwards and makes a
    // repeated call harmless.
    delete csc601;
    csc601 = nullptr;
    delete csc709;
    csc709 = nullptr;
    delete csc2020;
    csc2020 = nullptr;
    delete cscJPEG;
    cscJPEG = nullptr;
    DeleteTable(ColorSpaceConvertor);
}

}  // namespace impl
}  // namespace media
