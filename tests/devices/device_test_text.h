// Texts and times as the device tests compare them.
#pragma once

#include "common/err_info.h"

#include <chrono>
#include <string>

namespace devices_test {

// A device's wide text as the tests compare it (the device texts are ASCII).
inline std::string Text(const std::wstring& wide)
{
    return std::string(wide.begin(), wide.end());
}

// An expected error's text; the error is silenced so that it is not logged as unhandled.
inline std::string ErrorText(const ErrInfo& err)
{
    err.Silent();
    return Text(err.GetErrorStr());
}

inline double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace devices_test
