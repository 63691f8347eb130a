/*
 * Implements the media type names and the JSON part common to audio and video formats. Reading
 * goes from the "MediaType" member through the name table to the enum, and depends on that table
 * being set up.
 */
#include "media/formats/media_format.h"

#include "common/json/json_value.h"
#include "media/enum_table.h"

namespace media {

cmn::EnumConvert<MediaType>* MediaTypeStringConvertor = nullptr;

const std::wstring& MediaTypeToName(MediaType type)
{
    static const std::wstring undefined(L"Undefined");
    return impl::NameOrFallback(MediaTypeStringConvertor, type, undefined);
}

MediaType MediaTypeByName(const std::wstring& name)
{
    return impl::ValueOrZero(MediaTypeStringConvertor, name);
}

void MediaFormat::GetToJson(JSON::Value& value) const
{
    value[L"MediaType"] = MediaTypeToName(_mediaType);
}

bool MediaFormat::SetFromJson(const JSON::Value& value)
{
    // For an audio or video format a missing or unknown "MediaType" reads as Undefined and so
    // gives false.
    return TypeFromJson(value) == _mediaType;
}

MediaType MediaFormat::TypeFromJson(const JSON::Value& value)
{
    // The default text maps to 0, the same value an unknown name yields.
    return MediaTypeByName(value.TryGet<std::wstring>(L"MediaType", L"Undefined"));
}

namespace impl {

void init_module_media_format()
{
    MediaTypeStringConvertor = new cmn::EnumConvert<MediaType>({
        {MediaType::Undefined, L"Undefined"},
        {MediaType::Audio, L"Audio"},
        {MediaType::Video, L"Video"},
    });
}

void term_module_media_format()
{
    DeleteTable(MediaTypeStringConvertor);
}

}  // namespace impl
}  // namespace media
