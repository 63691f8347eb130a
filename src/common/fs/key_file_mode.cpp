/*
 * Turns the permission bits of a key file into a warning text; an empty string means no warning.
 */
#include "common/fs/key_file_mode.h"

#include "common/text/text_convert.h"

#include <sys/stat.h>

#include <cstdio>

namespace fs {

std::wstring KeyFileExposure(const std::string& path)
{
    struct stat status
    {};
    // stat follows symbolic links, so the mode tested is the target's.
    if (::stat(path.c_str(), &status) != 0 || (status.st_mode & (S_IRGRP | S_IROTH)) == 0) {
        return {};
    }
    char mode[8] = {};
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(status.st_mode & 07777));
    return L"the private key file " + text::UTF8_UTF16(path) + L" is readable by group or others (mode " +
           text::UTF8_UTF16(mode) + L")";
}

}  // namespace fs
