#pragma once

#include "common/text/enum_convert.h"
#include "media/library_init.h"

#include <cstdint>
#include <string>

namespace media {

// What kind of playlist block a block is. The values are stored: keep the gaps.
enum class MediaElemBlockType : std::uint32_t
{
    Invalid = 0,
    Advert = 1,
    News = 2,
    Program = 4,
    Music = 16,
    Regular = 0x40000000,
};

// How a block is played.
enum class MediaElemBlockBehaviour : std::int32_t
{
    Unknown = -1,
    BroadCast = 0,
    Retranslation = 1,
    Repeat = 2,
};

// Flag masks of a block and of its retransmission: no bit has a name here, callers pass whole masks.
using MediaElemBlockFlags = std::uint32_t;
using BlockRetrFlags = std::uint32_t;

// The name tables; they exist while the media library is set up and are null otherwise.
extern cmn::EnumConvert<MediaElemBlockType>* MediaElemBlockTypeEnumConvertor;
extern cmn::EnumConvert<MediaElemBlockBehaviour>* MediaElemBlockBehaviourEnumConvertor;

// While the library is set up an unlisted value has the empty name, names match exactly and an unknown name
// reads as 0 ("Invalid", "BroadCast"). Before and after, every type is named "Invalid" and reads as
// "Regular", every behaviour is named "Unknown" and reads as "Unknown".
const std::wstring& MediaElemBlockTypeToName(MediaElemBlockType type);
MediaElemBlockType MediaElemBlockTypeNameToEnum(const std::wstring& name);
const std::wstring& MediaElemBlockBehaviourToName(MediaElemBlockBehaviour behaviour);
MediaElemBlockBehaviour MediaElemBlockBehaviourNameToEnum(const std::wstring& name);

namespace impl {

void init_module_media_elem_block();
void init_media_elem_block_type_dictionary();
void term_module_media_elem_block();

}  // namespace impl
}  // namespace media
