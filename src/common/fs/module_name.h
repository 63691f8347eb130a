#pragma once

#include <cstdint>
#include <string>

namespace fs {

// The running executable's name from "/proc/self/exe": with its folder or not, with its extension or not.
// Empty when the link cannot be read. The last argument is not used.
std::string& GetRunningModuleName(std::string& out, bool withPath, bool withExtension, uint64_t unused = 0);
std::string GetRunningModuleName(bool withPath, bool withExtension, uint64_t unused = 0);
std::wstring& GetRunningModuleName(std::wstring& out, bool withPath, bool withExtension, uint64_t unused = 0);
std::wstring GetRunningModuleNameW(bool withPath, bool withExtension, uint64_t unused = 0);

// The part of an executable's path that GetRunningModuleName gives.
std::string ModuleNameFromPath(const std::string& target, bool withPath, bool withExtension);

}  // namespace fs

namespace os {

// Empty when the name cannot be read (a daemon often has no login name).
std::wstring GetMyComputerName();
std::wstring GetMyUserName();
// User name, "@", computer name.
std::wstring GetMyUserAtComputerName();

}  // namespace os
