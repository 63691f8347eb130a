/*
 * Sends text to a debug log in two ways: records tagged with an id and a sub-id go to the log the
 * helper holds, and scope durations go to the process log, which is fetched only when a timer ends
 * and has something to write.
 */
#include "runtime/debug_log_helper.h"

#include "common/environment.h"
#include "common/text/string_format.h"
#include "common/time/clock.h"

DebugLogHelper::DebugLogHelper(std::shared_ptr<IDebugLog> log, const wchar_t* id, const wchar_t* subId)
    : _log(std::move(log)), _id(id ? id : L""), _subId(subId ? subId : L"")
{}

void DebugLogHelper::LogRecord(const wchar_t* message)
{
    if (_log)
        _log->LogRecord(_id.c_str(), _subId.c_str(), message ? message : L"");
}

void DebugLogHelper::LogSubId(const wchar_t* subId, const wchar_t* message)
{
    if (_log)
        _log->LogRecord(_id.c_str(), subId ? subId : L"", message ? message : L"");
}

DbgDuration::DbgDuration(const wchar_t* label) : _start(hrt::GetClock()), _label(label) {}

std::wstring DbgDuration::FormatDuration(uint64_t elapsedTicks, const wchar_t* label)
{
    // At 10,000,000 ticks a second, one millisecond is 10,000 ticks, so 49,999 ticks round down to
    // 4 and give an empty text.
    const uint64_t ms = elapsedTicks / (hrt::GetClockFreq() / 1000);
    if (ms < 5)
        return {};
    return wstring_format(L"DURATION: %d ms : %ls", static_cast<int>(ms > INT32_MAX ? INT32_MAX : ms),
                          label ? label : L"");
}

DbgDuration::~DbgDuration()
{
    const uint64_t now = hrt::GetClock();
    // A clock reading behind the start counts as zero, because the unsigned subtraction would
    // otherwise wrap to a huge duration.
    const uint64_t elapsed = now > _start ? now - _start : 0;
    // Short scopes leave here, before a text is built or an Environment handle is taken.
    if (elapsed < _thresholdMs * (hrt::GetClockFreq() / 1000))
        return;
    std::wstring text = FormatDuration(elapsed, _label);
    if (text.empty())
        return;
    Environment environment;
    if (auto log = environment->DebugLog())
        log->LogRecord(std::move(text), 0);
}
