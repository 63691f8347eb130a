#pragma once

#include "media/library_init.h"

#include <cstdint>
#include <string>

namespace media {

// What kind of item a media item is. The values are stored: keep the gaps.
enum class MediaElemType : std::uint32_t
{
    Invalid = 0,
    Pause = 3,
    Phono = 4,
    Movie = 16,
};

// The programme category of a sound item.
enum class PhonoElemType : std::uint32_t
{
    Undefined = 0,
    Commercials = 1,
    Jingles = 2,
    Music = 3,
    Program = 4,
    News = 5,
};

// The names live while the media library is set up: before and after, every value is named "Invalid"
// (or "Undefined") and every name reads as 0. An unlisted value has the empty name; names match exactly.
const std::wstring& MediaElemTypeToName(MediaElemType type);
MediaElemType MediaElemTypeNameToEnum(const std::wstring& name);
const std::wstring& PhonoElemTypeToName(PhonoElemType type);
PhonoElemType PhonoElemTypeNameToEnum(const std::wstring& name);

namespace impl {

void init_module_media_elem();
void init_media_phono_type_dictionary();
void term_module_media_elem();

}  // namespace impl
}  // namespace media
