// src/storage/operation_info.cpp
#include "storage/operation_info.h"

#include "common/numbers/random.h"

namespace Storage {

OperationInfo::OperationInfo()
{
    Random::UUIDdata uuid;
    uuid.Generate();
    // The buffer lives only for this call; id keeps its own copy of the text.
    wchar_t text[Random::UUIDdata::GetFormattedGuidSize() + 1];
    id = uuid.FormatGUID(text);
}

std::shared_ptr<OperationInfo> OperationInfo::Create()
{
    return std::make_shared<OperationInfo>();
}

std::shared_ptr<OperationInfo> OperationInfo::CreateSystem(const std::wstring& operationName)
{
    // The constructor has already filled id, so only the names are set here and description stays
    // empty.
    auto info = std::make_shared<OperationInfo>();
    info->userName = GetSystemUserName();
    info->operationName = operationName;
    return info;
}

const std::wstring& OperationInfo::GetSystemUserName()
{
    // Built on the first call and kept until exit, so callers may hold the reference.
    static const std::wstring name = L"System";
    return name;
}

}  // namespace Storage
