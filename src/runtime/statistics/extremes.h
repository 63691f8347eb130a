#pragma once

#include "common/time/put_time.h"
#include "runtime/statistics/number_cast.h"
#include "runtime/statistics/stat_clock.h"

#include <chrono>
#include <ostream>

namespace statistics {

// Minimum, maximum with the time it was reached, and the wrapping sum of a series of values: what the
// value and the duration statistics both keep. No lock.
template <typename T> struct Extremes
{
    T min = 0;
    T max = 0;
    T sum = 0;
    std::chrono::system_clock::time_point maxTime{};

    // The first value of a series is both extremes and the sum.
    void Start(T value)
    {
        min = max = sum = value;
        maxTime = StatisticsClock::Now();
    }
    void Add(T value)
    {
        if (value < min) {
            min = value;
        }
        if (max < value) {
            max = value;
            maxTime = StatisticsClock::Now();
        }
        sum = WrapAdd(sum, value);
    }
};

// " max=<max> at HH:MM:SS avg=<avg> min=<min>", the part every statistics line shares; the time is left out
// when it is less than one second after 1970. Numbers take the stream's current notation.
template <typename T, typename Avg>
std::wostream& PutExtremes(std::wostream& out, T max, std::chrono::system_clock::time_point maxTime, Avg avg,
                           T min)
{
    out << L" max=" << max << DateTime::PutTime<wchar_t, false, false>(maxTime, L" at %T");
    return out << L" avg=" << avg << L" min=" << min;
}

}  // namespace statistics
