/*
 * Reads the wall clock through gettimeofday into either stamp type, so both carry microsecond
 * resolution.
 */
#include "common/time/file_time.h"

#include <sys/time.h>

namespace os {

bool GetSystemTime(TimeVal& out)
{
    timeval now{};
    if (gettimeofday(&now, nullptr) != 0) {
        out = TimeVal();
        return false;
    }
    out.sec = static_cast<std::int32_t>(static_cast<std::uint32_t>(now.tv_sec));
    out.nsec = static_cast<std::uint32_t>(now.tv_usec) * 1000;
    return true;
}

bool GetSystemTime(FileTimeVal& out)
{
    timeval now{};
    if (gettimeofday(&now, nullptr) != 0) {
        out.value = 0;
        return false;
    }
    // The seconds are cut to 32 bits as in the TimeVal overload, keeping both on the same range. 5
    // s and 3 us become 50000030 units.
    const auto seconds = static_cast<std::int32_t>(static_cast<std::uint32_t>(now.tv_sec));
    out.value = static_cast<std::int64_t>(seconds) * 10000000 + static_cast<std::int64_t>(now.tv_usec) * 10;
    return true;
}

}  // namespace os
