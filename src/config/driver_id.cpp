#include "config/driver_id.h"

#include "storage/key_rules.h"

namespace quillon {

bool IsPathSafeDriverId(std::wstring_view id)
{
    if (id.empty() || id == L"." || id == L"..") {
        return false;
    }
    if (id.find_first_of(L"/\\") != std::wstring_view::npos) {
        return false;
    }
    // Control characters, invalid code points and the length limit are the storage's key rule.
    return Storage::IsValidKey(id);
}

std::wstring PrintableDriverId(std::wstring_view id)
{
    return Storage::PrintableKey(id);
}

}  // namespace quillon
