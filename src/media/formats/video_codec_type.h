#pragma once

#include "common/text/enum_convert.h"
#include "media/library_init.h"

#include <cstdint>
#include <string>

namespace media {

// What a video frame holds: a raster pixel layout (1 to 12) or a compressed coding (13 to 17). Range tests
// treat the value as unsigned.
enum class VideoCodecType : uint32_t
{
    Undefined = 0,
    BGR24 = 1,
    RGB24 = 2,
    BGRA32 = 3,
    RGBA32 = 4,
    YUV444P = 5,
    YUYV422 = 6,
    YUV422P = 7,
    YUV420P = 8,
    YUV411P = 9,
    YUV410P = 10,
    YUV420NV12 = 11,
    YUV420NV21 = 12,
    MPEG2 = 13,
    MPEG4P2 = 14,
    H264AVC = 15,
    H265HEVC = 16,
    VC_OTHER = 17,
};

// Null while the media library is not initialised.
extern cmn::EnumConvert<VideoCodecType>* VideoCodecTypeConvertor;

// The empty text for a value without a name; "Undefined" while the library is not initialised.
const std::wstring& VideoCodecTypeToName(VideoCodecType type);
// Exact, case-sensitive match; Undefined for any other text.
VideoCodecType VideoCodecNameToType(const std::wstring& name);

namespace impl {
constexpr bool InRange(VideoCodecType type, uint32_t low, uint32_t high)
{
    const auto v = static_cast<uint32_t>(type);
    return v >= low && v <= high;
}
}  // namespace impl

// Plain range tests: they need no table and work at any time.
inline bool IsValidVideoType(VideoCodecType type)
{
    return impl::InRange(type, 1, 17);
}

inline bool IsRasterVideoType(VideoCodecType type)
{
    return impl::InRange(type, 1, 12);
}

inline bool IsRgbPixelVideoType(VideoCodecType type)
{
    return impl::InRange(type, 1, 4);
}

inline bool IsYuvPixelVideoType(VideoCodecType type)
{
    return impl::InRange(type, 5, 12);
}

inline bool IsCompressedVideoType(VideoCodecType type)
{
    return impl::InRange(type, 13, 17);
}

namespace impl {
void init_video_codec_type_convertor();
}  // namespace impl

}  // namespace media
