#pragma once

#include <string>

namespace fs {

// The warning a loader of a private key logs when users other than the key file's owner may read it:
// "the private key file <path> is readable by group or others (mode 0644)"; empty when only the owner
// may read it, or when the file can not be examined (loading it reports that).
std::wstring KeyFileExposure(const std::string& path);

}  // namespace fs
