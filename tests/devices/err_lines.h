#pragma once

#include "common/err_info.h"

#include <string>
#include <vector>

namespace devices_test {

// The lines of an error's text, without the indentation of the log's line break.
inline std::vector<std::wstring> Lines(const ErrInfo& err)
{
    std::vector<std::wstring> lines;
    const std::wstring& text = err.GetErrorStr();
    for (size_t begin = 0; begin < text.size();) {
        size_t end = text.find(L"\r\n", begin);
        end = end == std::wstring::npos ? text.size() : end;
        const size_t first = text.find_first_not_of(L' ', begin);
        lines.push_back(text.substr(first, end - first));
        begin = end == text.size() ? end : end + 2;
    }
    return lines;
}

}  // namespace devices_test
