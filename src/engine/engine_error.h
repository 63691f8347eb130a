#pragma once

#include "common/err_info.h"

#include <string>
#include <utility>

namespace quillon {

// A text error of the engine, named after the operation that failed.
inline ErrInfo EngineFailure(const char* method, std::wstring text)
{
    ErrInfo result(method, __FILE__, __LINE__);
    result.StrError(std::move(text));
    return result;
}

}  // namespace quillon
