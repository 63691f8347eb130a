/*
 * Maps video codec types to their text names and back through one heap-allocated table. The init
 * function builds the table and the term function hands it to DeleteTable; in between, both
 * lookups read it through the global pointer. Outside that span the pointer is null and the
 * lookups pass it on as it is.
 */
#include "media/formats/video_codec_type.h"

#include "media/enum_table.h"

namespace media {

// A plain pointer: it must stay valid, and null, whatever order static objects are destroyed in.
cmn::EnumConvert<VideoCodecType>* VideoCodecTypeConvertor = nullptr;

const std::wstring& VideoCodecTypeToName(VideoCodecType type)
{
    // The result is a reference, so the fallback text needs static storage to outlive the call.
    static const std::wstring undefined(L"Undefined");
    return impl::NameOrFallback(VideoCodecTypeConvertor, type, undefined);
}

VideoCodecType VideoCodecNameToType(const std::wstring& name)
{
    return impl::ValueOrZero(VideoCodecTypeConvertor, name);
}

namespace impl {

void init_video_codec_type_convertor()
{
    using T = VideoCodecType;
    // VideoFormat writes these texts to JSON and reads them back, so renaming one makes data
    // stored under the old name load as Undefined.
    VideoCodecTypeConvertor = new cmn::EnumConvert<VideoCodecType>({
        {T::Undefined, L"Undefined"},
        {T::BGR24, L"BGR24"},
        {T::RGB24, L"RGB24"},
        {T::BGRA32, L"BGRA32"},
        {T::RGBA32, L"RGBA32"},
        {T::YUV444P, L"YUV444P"},
        {T::YUYV422, L"YUYV422"},
        {T::YUV422P, L"YUV422P"},
        {T::YUV420P, L"YUV420P"},
        {T::YUV411P, L"YUV411P"},
        {T::YUV410P, L"YUV410P"},
        {T::YUV420NV12, L"YUV420NV12"},
        {T::YUV420NV21, L"YUV420NV21"},
        {T::MPEG2, L"MPEG2"},
        {T::MPEG4P2, L"MPEG4P2"},
        {T::H264AVC, L"H264AVC"},
        {T::H265HEVC, L"H265HEVC"},
        {T::VC_OTHER, L"VC_OTHER"},
    });
}

void init_module_video_codec_type()
{
    init_video_codec_type_convertor();
}

void term_module_video_codec_type()
{
    DeleteTable(VideoCodecTypeConvertor);
}

}  // namespace impl
}  // namespace media
