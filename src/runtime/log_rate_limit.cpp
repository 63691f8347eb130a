#include "runtime/log_rate_limit.h"

bool LogRateLimit::Pass(uint64_t& skipped, Clock::time_point now)
{
    const Clock::rep at = now.time_since_epoch().count();
    Clock::rep next = _next.load(std::memory_order_relaxed);
    // Of threads that race for the same second, one writes and the others count as left out.
    if (at < next || !_next.compare_exchange_strong(next, at + _interval, std::memory_order_relaxed)) {
        _skipped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    skipped = _skipped.exchange(0, std::memory_order_relaxed);
    return true;
}

void LogRateLimit::AppendSkipped(std::wstring& text, uint64_t skipped)
{
    if (skipped != 0) {
        text += L" (" + std::to_wstring(skipped) + L" more)";
    }
}
