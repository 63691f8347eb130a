// src/net/step_clock.h
#pragma once

#include "common/time/clock.h"

#include <cstdint>

namespace Network {

// The last clock reading of the calling thread's packet path, kept so that where one timed step ends and
// the next begins the clock is read once (a reading costs more than a small step on some machines).
// The reactor keeps its wake-up reading and hands each datagram's callback the reading its handling
// began at (Arrival); a callee that reads the clock at its end keeps that reading, and the reactor takes
// it as the callback's end instead of reading again. Only code that runs right after the kept reading
// was taken may start from it: a loop forgets it where untimed work or waiting lies between.
class StepClock
{
public:
    // Around one datagram's callback: the reading its handling begins at, and the end, which is the
    // callee's kept reading or a new one.
    static void BeginCallback(std::uint64_t arrival) noexcept
    {
        t_arrival = arrival;
        t_last = 0;
    }
    static std::uint64_t EndCallback() noexcept
    {
        t_arrival = 0;
        return LastOrRead();
    }
    // Inside a callback: the reading the datagram's handling began at; 0 elsewhere.
    static std::uint64_t Arrival() noexcept { return t_arrival; }

    // Reads the clock and keeps the reading.
    static std::uint64_t Read() noexcept
    {
        const std::uint64_t now = hrt::GetClock();
        t_last = now;
        return now;
    }
    // The kept reading, or 0.
    static std::uint64_t Last() noexcept { return t_last; }
    // The kept reading, or a new one (kept) when there is none.
    static std::uint64_t LastOrRead() noexcept { return t_last != 0 ? t_last : Read(); }
    static void Keep(std::uint64_t reading) noexcept { t_last = reading; }
    static void Forget() noexcept { t_last = 0; }

private:
    __attribute__((tls_model("initial-exec"))) static inline thread_local std::uint64_t t_last = 0;
    __attribute__((tls_model("initial-exec"))) static inline thread_local std::uint64_t t_arrival = 0;
};

}  // namespace Network
