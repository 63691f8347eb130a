#pragma once

#include <string>
#include <string_view>

namespace quillon {

// Driver ids name folders (the audio logs) and storage keys, and some come from outside (REST, stored
// files). An id is usable when it is not empty, not "." or "..", holds no "/" or "\", no control
// character and no invalid code point, and every key made from it (the configuration's, "State#" + id
// and id + "#Debug") is a valid storage key whose file name, escaping included, the folder can hold.
bool IsPathSafeDriverId(std::wstring_view id);

// The id made safe for one log line.
std::wstring PrintableDriverId(std::wstring_view id);

}  // namespace quillon
