/*
 * Turns the four tick values of a slow lock guard into one log line, giving each phase in
 * milliseconds. The guard has already unlocked the mutex when it calls this, so formatting and
 * logging do not lengthen the hold.
 */
#include "common/threads/lock_guard.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/text/string_format.h"
#include "common/text/text_convert.h"

#include <climits>

namespace {

// Clamps to INT_MAX, since the format prints each span with %d.
int WholeMs(std::uint64_t ticks)
{
    const std::uint64_t ms = hrt::GetMillisecsByClockTicks(ticks);
    return ms > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

void DbgLockGuardImpl::Report(const std::wstring& mutexName, const wchar_t* label, std::uint64_t requested,
                              std::uint64_t acquired, std::uint64_t before, std::uint64_t after,
                              const char* function, const char* file, int line)
{
    // Runs in a guard's destructor: nothing may escape.
    try {
        Environment env;
        const std::shared_ptr<IDebugLog> log = env->DebugLog();
        if (!log) {
            return;
        }
        // With readings at 0, 3, 10 and 11 ms the line says Total=11 Waiting=3 Owning=7 Release=1.
        std::wstring text = wstring_format(L"LOCK: %ls %ls: Total=%d Waiting=%d Owning=%d Release=%d",
                                           mutexName, label != nullptr ? label : L"",
                                           WholeMs(after - requested), WholeMs(acquired - requested),
                                           WholeMs(before - acquired), WholeMs(after - before));
        // A guard built with the default arguments has no location, so this part is left out.
        if (function != nullptr && file != nullptr && line > 0) {
            text += wstring_format(L" Method=%ls File=%ls Line=%d", text::UTF8_UTF16(function),
                                   text::UTF8_UTF16(file), line);
        }
        log->LogRecord(std::wstring_view(text));
    } catch (...) {
        // No environment or no log: the report is skipped.
    }
}
