#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>

// The wall clock that the statistics and the metrics read for times of maxima, time stamps and
// minute slots. Tests pin it to a fixed instant so that their lines are exact; the service never does.
class StatisticsClock
{
public:
    // Nanoseconds since 1970-01-01 UTC.
    static std::int64_t NowNs() noexcept
    {
        const std::int64_t pinned = _pinned.load(std::memory_order_relaxed);
        if (pinned != kNotPinned) {
            return pinned;
        }
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    static std::chrono::system_clock::time_point Now() noexcept { return ToTimePoint(NowNs()); }

    // Whole seconds since 1970, as the C library's time() gives them.
    static std::time_t Seconds() noexcept
    {
        const std::int64_t pinned = _pinned.load(std::memory_order_relaxed);
        if (pinned == kNotPinned) {
            return std::time(nullptr);
        }
        std::int64_t seconds = pinned / 1000000000;
        if (pinned % 1000000000 < 0) {
            --seconds;
        }
        return static_cast<std::time_t>(seconds);
    }

    static std::chrono::system_clock::time_point ToTimePoint(std::int64_t ns) noexcept
    {
        return std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
    }

    static void Pin(std::int64_t utcNs) noexcept
    {
        _pinned.store(utcNs == kNotPinned ? utcNs + 1 : utcNs, std::memory_order_relaxed);
    }
    static void Unpin() noexcept { _pinned.store(kNotPinned, std::memory_order_relaxed); }

private:
    static constexpr std::int64_t kNotPinned = std::numeric_limits<std::int64_t>::min();
    static inline std::atomic<std::int64_t> _pinned{kNotPinned};
};
