/*
 * Holds the texts that identify the build and joins them into wide strings for display.
 */
#include "runtime/build_constants.h"

#include "common/build_info.h"
#include "common/text/text_convert.h"

namespace build {

const char* const release_string = kVersion;
// The compiler fills in date and time when it compiles this source, so a build that reuses its
// object file keeps the older stamp.
const char* const build_timestamp = " " __DATE__ " " __TIME__;
const char* const compiler = "g++ " __VERSION__;
const char* const commit_hash_string = kCommit;
const char* const notice_string = "Quillon media service, Velorum family, 2026";

std::wstring wversion_string()
{
    std::string text = binmod_string;
    text += " ";
    text += release_string;
    // No blank is added before it, because the stamp starts with one.
    text += build_timestamp;
    text += " ";
    text += target_os;
    text += " ";
    text += compiler;
    return text::UTF8_UTF16(text);
}

std::wstring wcommit_hash_string()
{
    return text::UTF8_UTF16(commit_hash_string);
}

std::wstring wbinmod_string()
{
    return text::UTF8_UTF16(binmod_string);
}

std::wstring wrelease_string()
{
    return text::UTF8_UTF16(release_string);
}

}  // namespace build
