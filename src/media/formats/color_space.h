#pragma once

#include "common/text/enum_convert.h"
#include "media/library_init.h"

#include <cstdint>
#include <string>

namespace image {
class ColorSpaceConverter;
}

namespace media {

// The YCbCr matrix and range of a YUV picture. Undefined counts as an RGB space.
enum class ColorSpace : uint32_t
{
    Undefined = 0,
    RGB = 1,
    BT_601 = 2,
    BT_709 = 3,
    BT_2020 = 4,
    FCC = 5,
    SMPTE240 = 6,
    JPEG = 7,
};

// Null while the media library is not initialised.
extern cmn::EnumConvert<ColorSpace>* ColorSpaceConvertor;
extern image::ColorSpaceConverter* csc601;
extern image::ColorSpaceConverter* csc709;
extern image::ColorSpaceConverter* csc2020;
extern image::ColorSpaceConverter* cscJPEG;

// The empty text for a value without a name; "Undefined" while the library is not initialised.
const std::wstring& ColorSpaceToStr(ColorSpace space);
// Exact, case-sensitive match; Undefined for any other text.
ColorSpace StrToColorSpace(const std::wstring& name);

inline bool IsValidColorSpace(ColorSpace space)
{
    return static_cast<uint32_t>(space) <= 7;
}

inline bool IsYuvColorSpace(ColorSpace space)
{
    const auto v = static_cast<uint32_t>(space);
    return v >= 2 && v <= 7;
}

inline bool IsRgbColorSpace(ColorSpace space)
{
    return static_cast<uint32_t>(space) <= 1;
}

// Two colours (blue in bits 0-7, green 8-15, red 16-23) to one packed YUYV pair: Y0 in bits 0-7, U 8-15, Y1
// 16-23, V 24-31, the chroma from the average of the two. 0xFFFFFFFF for a space without a YUV matrix, and
// while the library is not initialised.
unsigned BGR2YUYV(ColorSpace space, unsigned int colour0, unsigned int colour1);

namespace impl {
void init_color_space_name_convertor();
}  // namespace impl

}  // namespace media
