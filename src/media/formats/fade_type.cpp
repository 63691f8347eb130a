#include "media/formats/fade_type.h"

#include "media/enum_table.h"

namespace media {

// A plain pointer: it must stay valid, and null, whatever order static objects are destroyed in.
cmn::EnumConvert<FadeType>* FadeTypeEnumConvertor = nullptr;

const std::wstring& FadeTypeToName(FadeType type)
{
    static const std::wstring none(L"None");
    return impl::NameOrFallback(FadeTypeEnumConvertor, type, none);
}

FadeType FadeTypeNameToEnum(const std::wstring& name)
{
    return impl::ValueOrZero(FadeTypeEnumConvertor, name);
}

namespace impl {

void init_module_gain_type()
{
    FadeTypeEnumConvertor = new cmn::EnumConvert<FadeType>({
        {FadeType::None, L"None"},
        {FadeType::Linear, L"Linear"},
        {FadeType::DBLinear, L"DBLinear"},
    });
}

void term_module_gain_type()
{
    DeleteTable(FadeTypeEnumConvertor);
}

}  // namespace impl
}  // namespace media
