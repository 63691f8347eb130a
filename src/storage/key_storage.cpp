// src/storage/key_storage.cpp
#include "storage/key_storage.h"

namespace Storage {

bool IKeyStorage::GetValuesByTypeId(std::vector<SetValuesArgItem>& out, const std::wstring& typeId) const
{
    ForEachWithType(typeId, [&out](const std::wstring& key, const std::shared_ptr<const ValueBase>& value) {
        if (value) {
            out.push_back({key, value});
        }
        return true;
    });
    return !out.empty();
}

}  // namespace Storage
