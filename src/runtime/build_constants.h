#pragma once

#include <string>

// Texts fixed when the program is built: the title lines, the usage text and the log header use them.
namespace build {

inline constexpr const char* binmod_string = "quillon_main";
inline constexpr const char* target_os = "Linux";
extern const char* const release_string;
// A blank, the compiler's build date ("Mmm dd yyyy"), a blank, the build time ("hh:mm:ss").
extern const char* const build_timestamp;
extern const char* const compiler;
extern const char* const commit_hash_string;
// Notice at the start of the first title line; it ends with the year.
extern const char* const notice_string;

// Executable name, release, build date and time, target system and compiler.
std::wstring wversion_string();
std::wstring wcommit_hash_string();
std::wstring wbinmod_string();
std::wstring wrelease_string();

}  // namespace build
