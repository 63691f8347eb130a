#include "config/driver_id.h"

#include "config/driver_config.h"
#include "config/driver_debug_params.h"
#include "config/driver_state.h"
#include "storage/key_rules.h"
#include "storage/storage_file_names.h"

namespace quillon {

namespace {

// A key the storage takes and whose file name the folder can hold: otherwise the value would live in
// memory only and be gone, or refused, at the next start.
bool IsStorableKey(const wchar_t* typeId, const std::wstring& key)
{
    if (!Storage::IsValidKey(key)) {
        return false;
    }
    ErrInfo named = Storage::CheckValueFileName(Storage::MakeValueFileName(typeId, key));
    named.Silent();
    return named.IsOk();
}

}  // namespace

bool IsPathSafeDriverId(std::wstring_view id)
{
    if (id.empty() || id == L"." || id == L"..") {
        return false;
    }
    if (id.find_first_of(L"/\\") != std::wstring_view::npos) {
        return false;
    }
    // Control characters, invalid code points and the length limit are the storage's key rule.
    if (!Storage::IsValidKey(id)) {
        return false;
    }
    const std::wstring driverId(id);
    return IsStorableKey(DriverConfigTypeId, driverId) &&
           IsStorableKey(DriverStateTypeId, DriverState::GetStorageKey(driverId)) &&
           IsStorableKey(DriverDebugParamsTypeId, DriverDebugParams::GetStorageKey(driverId));
}

std::wstring PrintableDriverId(std::wstring_view id)
{
    return Storage::PrintableKey(id);
}

}  // namespace quillon
