#include "config/logging_folder.h"

#include "common/fs/paths.h"

namespace quillon {

namespace {

constexpr size_t kShownPathValueLength = 64;

bool IsControlCharacter(wchar_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Why the value cannot be one component of a path, or null when it can.
const wchar_t* PathPartFault(const std::wstring& value)
{
    if (value == L"." || value == L"..") {
        return L"is a relative folder";
    }
    for (const wchar_t c : value) {
        if (c == L'/') {
            return L"holds \"/\"";
        }
        if (c == L'\\') {
            return L"holds \"\\\"";
        }
        if (c == 0) {
            return L"holds a NUL character";
        }
        if (IsControlCharacter(c)) {
            return L"holds a control character";
        }
    }
    return nullptr;
}

}  // namespace

std::wstring LoggingRecordFolder(const LoggingDriverInfo& info)
{
    if (info.WriteToRootFolder) {
        return info.ParentPath;
    }
    return fs::JoinPaths(info.ParentPath, info.AbonentDir.empty() ? info.ConsumerId : info.AbonentDir);
}

std::wstring ShownPathValue(const std::wstring& value)
{
    std::wstring out;
    for (const wchar_t c : value) {
        if (out.size() == kShownPathValueLength) {
            out += L"...";
            break;
        }
        out += IsControlCharacter(c) ? L'?' : c;
    }
    return out;
}

LoggingPathFault FindLoggingPathFault(const LoggingDriverInfo& info)
{
    struct Part
    {
        const wchar_t* name;
        const std::wstring& value;
        bool used;
    };
    const Part parts[] = {
        {L"ConsumerId", info.ConsumerId, !info.WriteToRootFolder && info.AbonentDir.empty()},
        {L"AbonentDir", info.AbonentDir, !info.WriteToRootFolder},
        {L"FilePrefix", info.FilePrefix, info.WriteToRootFolder},
    };
    for (const Part& part : parts) {
        if (!part.used || part.value.empty()) {
            continue;
        }
        if (const wchar_t* fault = PathPartFault(part.value)) {
            return {part.name, L"\"" + ShownPathValue(part.value) + L"\" " + fault +
                                   L" and cannot name a file or folder"};
        }
    }
    return {};
}

}  // namespace quillon
