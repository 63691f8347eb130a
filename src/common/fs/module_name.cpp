/*
 * Finds out the program's own name, the host name and the login name from the system. The
 * executable's path is read in a single overload, the one that fills a std::string; the other
 * overloads go through it and convert to wide text where needed. The cutting of folder and
 * extension works on the path string alone.
 */
#include "common/fs/module_name.h"

#include "common/fs/paths.h"
#include "common/text/text_convert.h"

#include <unistd.h>

namespace fs {

std::string ModuleNameFromPath(const std::string& target, bool withPath, bool withExtension)
{
    const size_t dot = target.rfind('.');
    const size_t slash = target.rfind('/');
    size_t end = target.size();
    // A dot counts only after the last slash: "/opt/app.d/server" stays whole, while
    // "/usr/bin/tool.bin" is cut to "/usr/bin/tool".
    if (!withExtension && dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        end = dot;
    }
    size_t begin = (withPath || slash == std::string::npos) ? 0 : slash + 1;
    std::string result = target.substr(begin, end - begin);
    if (withPath) {
        EnsureNormalizedFilePath(result);
    }
    return result;
}

std::string& GetRunningModuleName(std::string& out, bool withPath, bool withExtension, uint64_t)
{
    out.clear();
    char buffer[4096];
    ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (length <= 0) {
        return out;
    }
    // readlink adds no NUL, so the string is built from the returned length.
    out = ModuleNameFromPath(std::string(buffer, static_cast<size_t>(length)), withPath, withExtension);
    return out;
}

std::string GetRunningModuleName(bool withPath, bool withExtension, uint64_t unused)
{
    std::string name;
    return GetRunningModuleName(name, withPath, withExtension, unused);
}

std::wstring& GetRunningModuleName(std::wstring& out, bool withPath, bool withExtension, uint64_t unused)
{
    out = text::UTF8_UTF16(GetRunningModuleName(withPath, withExtension, unused));
    return out;
}

std::wstring GetRunningModuleNameW(bool withPath, bool withExtension, uint64_t unused)
{
    std::wstring name;
    return GetRunningModuleName(name, withPath, withExtension, unused);
}

}  // namespace fs

namespace os {

std::wstring GetMyComputerName()
{
    // Zero-filled and passed one byte short, so a NUL remains even when the name fills the space.
    char buffer[64] = {};
    if (::gethostname(buffer, sizeof(buffer) - 1) != 0) {
        return {};
    }
    return text::UTF8_UTF16(buffer);
}

std::wstring GetMyUserName()
{
    char buffer[256] = {};
    if (::getlogin_r(buffer, sizeof(buffer) - 1) != 0) {
        return {};
    }
    return text::UTF8_UTF16(buffer);
}

std::wstring GetMyUserAtComputerName()
{
    return GetMyUserName() + L"@" + GetMyComputerName();
}

}  // namespace os
