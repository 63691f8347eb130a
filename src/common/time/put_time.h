// src/common/time/put_time.h
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <iomanip>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>

namespace DateTime {

// A broken-down time with a std::put_time format and optional milliseconds, written on demand.
// An object without a format is "unset" and writes nothing.
template <typename Ch> struct PutTmTime
{
    tm time{};
    const Ch* format = nullptr;
    std::optional<std::uint64_t> milliseconds;

    bool IsSet() const { return format != nullptr; }

    // Shows a duration in milliseconds as a time of day after the epoch.
    void _Init(std::uint64_t durationMs, const Ch* fmt, bool withMs)
    {
        format = fmt;
        const time_t seconds = static_cast<time_t>(durationMs / 1000);
        gmtime_r(&seconds, &time);
        if (withMs) {
            milliseconds = durationMs % 1000;
        }
    }

    std::basic_ostream<Ch>& ToStream(std::basic_ostream<Ch>& out) const
    {
        if (!IsSet()) {
            return out;
        }
        out << std::put_time(&time, format);
        if (milliseconds) {
            const std::uint64_t ms = *milliseconds % 1000;
            const Ch digits[] = {Ch('.'), static_cast<Ch>('0' + ms / 100),
                                 static_cast<Ch>('0' + ms / 10 % 10), static_cast<Ch>('0' + ms % 10)};
            out.write(digits, 4);
        }
        return out;
    }

    std::basic_string<Ch> ToString() const
    {
        std::basic_ostringstream<Ch> out;
        ToStream(out);
        return out.str();
    }
};

template <typename Ch>
std::basic_ostream<Ch>& operator<<(std::basic_ostream<Ch>& out, const PutTmTime<Ch>& value)
{
    return value.ToStream(out);
}

// PutTmTime built from a clock's time point: a system_clock point is broken down in local time, or in
// UTC when Utc is set; a steady_clock point is an elapsed time, always shown in UTC. A time point
// below one second writes nothing.
template <typename Ch, bool WithMs, bool Utc> struct PutTime : PutTmTime<Ch>
{
    PutTime() = default;

    PutTime(std::chrono::system_clock::time_point point, const Ch* fmt)
    {
        const std::int64_t ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(point.time_since_epoch()).count();
        // Floor so that instants before 1970 keep milliseconds from 0 to 999.
        std::int64_t seconds = ns / 1000000000;
        if (ns % 1000000000 < 0) {
            --seconds;
        }
        if (seconds == 0) {
            return;
        }
        this->format = fmt;
        const time_t t = static_cast<time_t>(seconds);
        if constexpr (Utc) {
            gmtime_r(&t, &this->time);
        } else {
            localtime_r(&t, &this->time);
        }
        if constexpr (WithMs) {
            this->milliseconds = static_cast<std::uint64_t>((ns - seconds * 1000000000) / 1000000);
        }
    }

    PutTime(std::chrono::steady_clock::time_point point, const Ch* fmt)
    {
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(point.time_since_epoch()).count();
        if (ns <= 0) {
            return;
        }
        this->_Init(static_cast<std::uint64_t>(ns) / 1000000, fmt, WithMs);
    }
};

}  // namespace DateTime
