/*
 * Translates block types and behaviours to names and back through two heap-allocated tables. The
 * module's start function builds both and its end function deletes them, and the registration at
 * the bottom ties the two functions to the media library's setup. The conversions go through the
 * global pointers and have a fixed answer for when no table exists.
 */
#include "items/media_elem_block_type.h"

#include "common/fs/file_system.h"
#include "media/enum_table.h"

namespace fs {

static FsPointer mediaElemBlockTypeFs;

}  // namespace fs

namespace media {

// Plain pointers: they must stay valid, and null, whatever order static objects are destroyed in.
cmn::EnumConvert<MediaElemBlockType>* MediaElemBlockTypeEnumConvertor = nullptr;
cmn::EnumConvert<MediaElemBlockBehaviour>* MediaElemBlockBehaviourEnumConvertor = nullptr;

const std::wstring& MediaElemBlockTypeToName(MediaElemBlockType type)
{
    // Static because the function returns a reference, which must outlive the call.
    static const std::wstring fallback(L"Invalid");
    return impl::NameOrFallback(MediaElemBlockTypeEnumConvertor, type, fallback);
}

MediaElemBlockType MediaElemBlockTypeNameToEnum(const std::wstring& name)
{
    if (MediaElemBlockTypeEnumConvertor == nullptr) {
        return MediaElemBlockType::Regular;
    }
    return MediaElemBlockTypeEnumConvertor->FromStr(name);
}

const std::wstring& MediaElemBlockBehaviourToName(MediaElemBlockBehaviour behaviour)
{
    static const std::wstring fallback(L"Unknown");
    return impl::NameOrFallback(MediaElemBlockBehaviourEnumConvertor, behaviour, fallback);
}

MediaElemBlockBehaviour MediaElemBlockBehaviourNameToEnum(const std::wstring& name)
{
    if (MediaElemBlockBehaviourEnumConvertor == nullptr) {
        // Differs from a failed lookup in a built table, which gives 0, that is BroadCast; Unknown
        // is -1.
        return MediaElemBlockBehaviour::Unknown;
    }
    return MediaElemBlockBehaviourEnumConvertor->FromStr(name);
}

namespace impl {

void init_module_media_elem_block()
{
    // Stays outside the try block: if it throws, its pointer has not been assigned yet and there
    // is nothing to undo.
    init_media_elem_block_type_dictionary();
    try {
        MediaElemBlockBehaviourEnumConvertor = new cmn::EnumConvert<MediaElemBlockBehaviour>({
            {MediaElemBlockBehaviour::Unknown, L"Unknown"},
            {MediaElemBlockBehaviour::BroadCast, L"BroadCast"},
            {MediaElemBlockBehaviour::Retranslation, L"Retranslation"},
            {MediaElemBlockBehaviour::Repeat, L"Repeat"},
        });
    } catch (...) {
        // A module that fails to start is not terminated: leave nothing built.
        DeleteTable(MediaElemBlockTypeEnumConvertor);
        throw;
    }
}

// Call it only while the pointer is null, since the assignment does not free an earlier table.
void init_media_elem_block_type_dictionary()
{
    MediaElemBlockTypeEnumConvertor = new cmn::EnumConvert<MediaElemBlockType>({
        {MediaElemBlockType::Invalid, L"Invalid"},
        {MediaElemBlockType::Advert, L"Advert"},
        {MediaElemBlockType::News, L"News"},
        {MediaElemBlockType::Program, L"Program"},
        {MediaElemBlockType::Music, L"Music"},
        {MediaElemBlockType::Regular, L"Regular"},
    });
}

void term_module_media_elem_block()
{
    DeleteTable(MediaElemBlockTypeEnumConvertor);
    DeleteTable(MediaElemBlockBehaviourEnumConvertor);
}

namespace {

const ModuleRegistration mediaElemBlockModule(ModuleSlot::MediaElemBlock, init_module_media_elem_block,
                                              term_module_media_elem_block);

}  // namespace
}  // namespace impl
}  // namespace media
