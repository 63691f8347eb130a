/*
 * Translates item kinds and programme categories into their names and back through two tables that
 * exist from the start of the module to its end. The registration at the bottom ties the start and
 * end functions to the module's slot. The start function builds the table of kinds and then calls
 * the builder of the categories. The four lookups hand the current table pointer, null or not, to
 * shared helpers together with their fallback.
 */
#include "items/media_elem_type.h"

#include "common/fs/file_system.h"
#include "media/enum_table.h"

namespace fs {

static FsPointer mediaElemTypeFs;

}  // namespace fs

namespace media {

// Plain pointers: they must stay valid, and null, whatever order static objects are destroyed in.
cmn::EnumConvert<MediaElemType>* MediaElemTypeEnumConvertor = nullptr;
cmn::EnumConvert<PhonoElemType>* PhonoElemTypeEnumConvertor = nullptr;

const std::wstring& MediaElemTypeToName(MediaElemType type)
{
    // Static because the caller gets a reference, which has to outlive this call.
    static const std::wstring fallback(L"Invalid");
    return impl::NameOrFallback(MediaElemTypeEnumConvertor, type, fallback);
}

MediaElemType MediaElemTypeNameToEnum(const std::wstring& name)
{
    // With the table built, "Pause" gives MediaElemType::Pause, which is 3; the result for no
    // table, 0, is MediaElemType::Invalid.
    return impl::ValueOrZero(MediaElemTypeEnumConvertor, name);
}

const std::wstring& PhonoElemTypeToName(PhonoElemType type)
{
    static const std::wstring fallback(L"Undefined");
    return impl::NameOrFallback(PhonoElemTypeEnumConvertor, type, fallback);
}

PhonoElemType PhonoElemTypeNameToEnum(const std::wstring& name)
{
    return impl::ValueOrZero(PhonoElemTypeEnumConvertor, name);
}

namespace impl {

void init_module_media_elem()
{
    MediaElemTypeEnumConvertor = new cmn::EnumConvert<MediaElemType>({
        {MediaElemType::Invalid, L"Invalid"},
        {MediaElemType::Pause, L"Pause"},
        {MediaElemType::Phono, L"Phono"},
        {MediaElemType::Movie, L"Movie"},
    });
    try {
        init_media_phono_type_dictionary();
    } catch (...) {
        // A module that fails to start is not terminated: leave nothing built.
        DeleteTable(MediaElemTypeEnumConvertor);
        throw;
    }
}

void init_media_phono_type_dictionary()
{
    PhonoElemTypeEnumConvertor = new cmn::EnumConvert<PhonoElemType>({
        {PhonoElemType::Undefined, L"Undefined"},
        {PhonoElemType::Commercials, L"Commercials"},
        {PhonoElemType::Jingles, L"Jingles"},
        {PhonoElemType::Music, L"Music"},
        {PhonoElemType::Program, L"Program"},
        {PhonoElemType::News, L"News"},
    });
}

void term_module_media_elem()
{
    DeleteTable(MediaElemTypeEnumConvertor);
    DeleteTable(PhonoElemTypeEnumConvertor);
}

namespace {

const ModuleRegistration mediaElemModule(ModuleSlot::MediaElem, init_module_media_elem,
                                         term_module_media_elem);

}  // namespace
}  // namespace impl
}  // namespace media
