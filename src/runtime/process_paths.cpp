/*
 * Finds the running executable through /proc/self/exe and splits that path at its last slash.
 */
#include "runtime/process_paths.h"

#include "common/text_convert.h"

#include <limits.h>
#include <unistd.h>

namespace runtime_impl {

std::wstring ExecutablePath()
{
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink adds no terminator and cuts silently, so a full buffer counts as failure.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer)
        return {};
    return text::UTF8_UTF16(std::string_view(buffer, static_cast<size_t>(n)));
}

std::wstring ExecutableFolder()
{
    const std::wstring path = ExecutablePath();
    const size_t slash = path.rfind(L'/');
    if (slash == std::wstring::npos)
        return {};
    return path.substr(0, slash);
}

// "/opt/app/run" gives "run"; an unreadable path gives an empty name.
std::wstring ExecutableName()
{
    const std::wstring path = ExecutablePath();
    const size_t slash = path.rfind(L'/');
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

}  // namespace runtime_impl
