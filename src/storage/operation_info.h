// src/storage/operation_info.h
#pragma once

#include <memory>
#include <string>

namespace Storage {

// Who made a change and why. One is made per change or batch and travels with every notification of
// it; it is not changed once the storage has it.
struct OperationInfo
{
    // A fresh UUID text of 35 characters.
    std::wstring id;
    std::wstring userName;
    std::wstring operationName;
    std::wstring description;

    OperationInfo();

    static std::shared_ptr<OperationInfo> Create();
    // userName "System" and the given operation name.
    static std::shared_ptr<OperationInfo> CreateSystem(const std::wstring& operationName);
    static const std::wstring& GetSystemUserName();
};

}  // namespace Storage
