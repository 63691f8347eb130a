#pragma once

#include "common/debug_log.h"
#include "common/file_fixtures.h"
#include "common/text/text_convert.h"
#include "runtime/log_rate_limit.h"

#include <gtest/gtest.h>

#include <atomic>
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
// before it, behind another marker. A log past its per-minute limit drops the markers too: Items then
// fails the test, saying so, in place of waiting for them for ever.
class Collector
{
public:
    // markerWait: far beyond what a loaded writer thread takes to hand on a record.
    explicit Collector(IDebugLog& log, std::chrono::milliseconds markerWait = std::chrono::seconds(5))
        : _log(log), _markerWait(markerWait),
          _sniffer([this](const IDebugLog::LogItem& item) { _Seen(item); }),
          _id(log.AddCallbackSniffer(&_sniffer))
    {
        _log.LogRecord(std::wstring_view(_marker));
        _sent = 1;
    }
    ~Collector() { _log.RemoveCallbackSniffer(_id); }

    // The records so far (markers left out), after the log has caught up.
    std::vector<IDebugLog::LogItem> Items()
    {
        _log.LogRecord(std::wstring_view(_marker));
        std::unique_lock lock(_mutex);
        const int wanted = ++_sent;
        if (!_arrived.wait_for(lock, _markerWait, [&] { return _seen >= wanted; })) {
            ADD_FAILURE() << _LostMarker(wanted);
            // Wait for the markers sent from here on only.
            _sent = _seen;
        }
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
    // Each collector's own: a marker of one made earlier on the same log may still be on its way (one
    // whose records nobody asked for), and counting it would let Items return before the log caught up.
    static constexpr std::wstring_view kMarkerPrefix = L"\x1F-collector-marker-";
    static std::wstring _NewMarker()
    {
        static std::atomic<uint64_t> made{0};
        return std::wstring(kMarkerPrefix) + std::to_wstring(++made);
    }

    void _Seen(const IDebugLog::LogItem& item)
    {
        std::lock_guard lock(_mutex);
        if (item.text == _marker)
            ++_seen;
        else if (_seen > 0 && !item.text.starts_with(kMarkerPrefix))
            _items.push_back(item);
        if (item.text.starts_with(L"DebugLog: ") &&
            item.text.find(L" records per minute reached") != std::wstring::npos)
            _limitReached = true;
        _arrived.notify_all();
    }

    std::string _LostMarker(int wanted) const
    {
        std::ostringstream text;
        text << "Collector: the log handed on " << _seen << " of the " << wanted
             << " markers written to it in " << _markerWait.count() << " ms";
        const unsigned limit = _log.GetEntriesPerMinLimit();
        if (limit != 0) {
            text << "; it keeps at most " << limit
                 << " records a minute and drops the rest of the minute, markers too"
                 << (_limitReached ? " (it reported that limit reached)" : "")
                 << ": lift the limit while the records are collected (SetEntriesPerMinLimit(0))";
        } else {
            text << " (the log has no per-minute limit: its writer is stuck)";
        }
        return text.str();
    }

    IDebugLog& _log;
    const std::chrono::milliseconds _markerWait;
    const std::wstring _marker = _NewMarker();
    std::mutex _mutex;
    std::condition_variable _arrived;
    std::vector<IDebugLog::LogItem> _items;
    int _sent = 0;
    int _seen = 0;
    bool _limitReached = false;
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
