#pragma once

#include "common/debug_log.h"
#include "common/file_fixtures.h"
#include "common/text/text_convert.h"
#include "runtime/log_rate_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

namespace stdfs = std::filesystem;

using file_fixtures::ReadFile;
using file_fixtures::TempFolder;
using file_fixtures::WriteFile;

// Same length as shape, '#' standing for any digit.
inline bool HasShape(const std::string& text, const std::string& shape)
{
    if (text.size() != shape.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == '#' ? !digit : text[i] != shape[i])
            return false;
    }
    return true;
}

// Collects what a log shows its callback sniffers of the records written after the collector was made
// (the log hands records on from its own thread, so one written earlier may still be on its way: a
// marker queued behind it tells them apart); Items waits until the log has handled everything written
// before it, behind another marker.
class Collector
{
public:
    explicit Collector(IDebugLog& log)
        : _log(log), _sniffer([this](const IDebugLog::LogItem& item) { _Seen(item); }),
          _id(log.AddCallbackSniffer(&_sniffer))
    {
        _log.LogRecord(kMarker);
        _sent = 1;
    }
    ~Collector() { _log.RemoveCallbackSniffer(_id); }

    // The records so far (markers left out), after the log has caught up.
    std::vector<IDebugLog::LogItem> Items()
    {
        _log.LogRecord(kMarker);
        std::unique_lock lock(_mutex);
        const int wanted = ++_sent;
        _arrived.wait(lock, [&] { return _seen >= wanted; });
        return _items;
    }
    std::vector<std::wstring> Texts()
    {
        std::vector<std::wstring> texts;
        for (const auto& item : Items())
            texts.push_back(item.text);
        return texts;
    }

private:
    static constexpr const wchar_t* kMarker = L"\x1F-collector-marker";

    void _Seen(const IDebugLog::LogItem& item)
    {
        std::lock_guard lock(_mutex);
        if (item.text == kMarker)
            ++_seen;
        else if (_seen > 0)
            _items.push_back(item);
        _arrived.notify_all();
    }

    IDebugLog& _log;
    std::mutex _mutex;
    std::condition_variable _arrived;
    std::vector<IDebugLog::LogItem> _items;
    int _sent = 0;
    int _seen = 0;
    LogToCallbackSniffer _sniffer;
    uint64_t _id;
};

// A synchronous log that keeps nothing on disk and drops nothing: its records reach only the sniffers.
inline std::shared_ptr<IDebugLog> MemoryLog()
{
    IDebugLog::CreateParameters p;
    p.writeToDisk = false;
    p.synchronous = true;
    p.entriesPerMinute = 0;
    return IDebugLog::Create(p, nullptr);
}

// Pins the clock of the log's rate limits while it lives; each Advance moves it on, by default far enough
// for every limited record to pass again.
class PinnedLogClock
{
public:
    PinnedLogClock() { LogRateLimit::Pin(_now); }
    ~PinnedLogClock() { LogRateLimit::Unpin(); }
    PinnedLogClock(const PinnedLogClock&) = delete;
    PinnedLogClock& operator=(const PinnedLogClock&) = delete;

    void Advance(std::chrono::milliseconds by = std::chrono::seconds(1))
    {
        _now += by;
        LogRateLimit::Pin(_now);
    }

private:
    LogRateLimit::Clock::time_point _now{std::chrono::hours(1000)};
};

inline size_t CountOf(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size()))
        ++n;
    return n;
}

}  // namespace testing_support
