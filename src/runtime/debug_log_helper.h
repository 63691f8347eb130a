#pragma once

#include "common/debug_log.h"

#include <cstdint>
#include <memory>
#include <string>

// Writes plain records tagged with an id and a sub-id ("ID=... SUB_ID=... MSG=...").
class DebugLogHelper
{
public:
    // id must not be null; a null subId is an empty one. An empty log makes every record a no-op.
    DebugLogHelper(std::shared_ptr<IDebugLog> log, const wchar_t* id, const wchar_t* subId);

    const std::shared_ptr<IDebugLog>& GetLog() const { return _log; }
    void Release() { _log.reset(); }

    void LogRecord(const wchar_t* message);
    void LogRecord(const std::wstring& message) { LogRecord(message.c_str()); }
    void LogSubId(const wchar_t* subId, const wchar_t* message);
    void LogSubId(const wchar_t* subId, const std::wstring& message) { LogSubId(subId, message.c_str()); }

private:
    std::shared_ptr<IDebugLog> _log;
    std::wstring _id;
    std::wstring _subId;
};

// Scoped timer: a scope that took 5 ms or longer writes "DURATION: <ms> ms : <label>" at level 0 to the
// process log. The label must outlive the object.
class DbgDuration
{
public:
    explicit DbgDuration(const wchar_t* label);
    ~DbgDuration();
    DbgDuration(const DbgDuration&) = delete;
    DbgDuration& operator=(const DbgDuration&) = delete;

    // The record text for an elapsed time in clock ticks; empty below the threshold.
    static std::wstring FormatDuration(uint64_t elapsedTicks, const wchar_t* label);

private:
    uint64_t _start;
    uint32_t _thresholdMs = 5;
    const wchar_t* _label;
};
