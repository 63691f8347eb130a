#pragma once

#include <string>

namespace runtime_impl {

// Path of the running executable from /proc/self/exe; empty when it cannot be read.
std::wstring ExecutablePath();
// Folder of the running executable without a trailing "/".
std::wstring ExecutableFolder();
// File name of the running executable, without its folder.
std::wstring ExecutableName();

}  // namespace runtime_impl
