// src/common/time/file_time.h
#pragma once

#include <cstdint>

struct FileTimeVal;

// A file-system time stamp: seconds since 1970-01-01 UTC (the low 32 bits) and nanoseconds.
struct TimeVal
{
    std::int32_t sec = 0;
    std::uint32_t nsec = 0;

    TimeVal() = default;
    TimeVal(std::int32_t seconds, std::uint32_t nanoseconds) : sec(seconds), nsec(nanoseconds) {}
    TimeVal(const FileTimeVal& value) { *this = value; }
    TimeVal& operator=(const FileTimeVal& value);

    friend bool operator==(const TimeVal&, const TimeVal&) = default;
};

// 100-nanosecond units since 1970-01-01 UTC (not the 1601-based file time of DateTime::Time).
struct FileTimeVal
{
    std::int64_t value = 0;

    FileTimeVal() = default;
    explicit FileTimeVal(std::int64_t units) : value(units) {}
    FileTimeVal(const TimeVal& tv) { *this = tv; }
    FileTimeVal& operator=(const TimeVal& tv)
    {
        value = static_cast<std::int64_t>(tv.sec) * 10000000 + tv.nsec / 100;
        return *this;
    }

    friend bool operator==(const FileTimeVal&, const FileTimeVal&) = default;
};

inline TimeVal& TimeVal::operator=(const FileTimeVal& v)
{
    // Floor division keeps the nanoseconds of times before 1970 in range.
    std::int64_t seconds = v.value / 10000000;
    std::int64_t rest = v.value % 10000000;
    if (rest < 0) {
        --seconds;
        rest += 10000000;
    }
    sec = static_cast<std::int32_t>(static_cast<std::uint32_t>(seconds));
    nsec = static_cast<std::uint32_t>(rest * 100);
    return *this;
}

namespace os {

// The wall clock now; on failure the value is zero and the result false.
bool GetSystemTime(TimeVal& out);
bool GetSystemTime(FileTimeVal& out);

}  // namespace os
