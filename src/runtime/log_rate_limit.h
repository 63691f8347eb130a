#pragma once

#include "common/debug_log.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

// Keeps one per-packet warning of a stream to at most one record a second, so that a flood of bad
// packets can not use up the log's per-minute allowance and hide everything else. The next record
// written tells how many were left out: "<text> (N more)". Hold one per warning and stream; it may be
// shared between threads, and a record it leaves out costs no allocation.
class LogRateLimit
{
public:
    using Clock = std::chrono::steady_clock;

    explicit LogRateLimit(Clock::duration interval = std::chrono::seconds(1)) : _interval(interval.count()) {}

    // True when a record may be written now; skipped then holds the count left out since the last one.
    bool Pass(uint64_t& skipped) { return Pass(skipped, Now()); }
    bool Pass(uint64_t& skipped, Clock::time_point now);

    // Writes makeText()'s text (built only when it is written) with the count left out appended.
    template <typename MakeText> void Log(IDebugLog* log, int level, MakeText&& makeText)
    {
        uint64_t skipped = 0;
        if (log == nullptr || !Pass(skipped)) {
            return;
        }
        std::wstring text = std::forward<MakeText>(makeText)();
        AppendSkipped(text, skipped);
        log->LogRecord(std::move(text), level);
    }

    // " (N more)" when skipped is not 0.
    static void AppendSkipped(std::wstring& text, uint64_t skipped);

    // The clock every limit reads. Tests pin it so that a flood's seconds pass without waiting; the service
    // never does.
    static Clock::time_point Now()
    {
        const Clock::rep pinned = _pinned.load(std::memory_order_relaxed);
        return pinned == kNotPinned ? Clock::now() : Clock::time_point(Clock::duration(pinned));
    }
    static void Pin(Clock::time_point now) { _pinned.store(now.time_since_epoch().count()); }
    static void Unpin() { _pinned.store(kNotPinned); }

private:
    static constexpr Clock::rep kNotPinned = std::numeric_limits<Clock::rep>::min();
    static inline std::atomic<Clock::rep> _pinned{kNotPinned};

    const Clock::rep _interval;
    std::atomic<Clock::rep> _next{std::numeric_limits<Clock::rep>::min()};
    std::atomic<uint64_t> _skipped{0};
};
