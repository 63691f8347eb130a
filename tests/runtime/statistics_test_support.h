#pragma once

#include "common/debug_log.h"
#include "common/environment.h"
#include "support/pinned_clock.h"

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using quillon_test::PinnedClock;

constexpr std::int64_t kSecond = 1000000000;
constexpr std::int64_t kMinute = 60 * kSecond;
// 2026-12-12 18:30:05.042 UTC: an instant 5.042 s into a minute.
constexpr std::int64_t kSomeInstant = 1797100205042000000;

// The local wall-clock time of an instant in a strftime format, as the texts print it.
inline std::wstring LocalText(std::int64_t utcNs, const wchar_t* format)
{
    const std::time_t seconds = static_cast<std::time_t>(utcNs / kSecond);
    tm local{};
    localtime_r(&seconds, &local);
    wchar_t buffer[64];
    const std::size_t n = wcsftime(buffer, 64, format, &local);
    return std::wstring(buffer, n);
}

// Records what reaches the process log while it lives. The log may write on its own thread, so every
// look at the texts first waits until a marker record, queued behind everything logged so far, arrives.
class LogRecords
{
public:
    LogRecords()
        : _log(Environment()->DebugLog()),
          _sniffer([this](const IDebugLog::LogItem& item) { _Seen(item.text); }),
          _id(_log->AddCallbackSniffer(&_sniffer)), _level(_log->GetLogLevel())
    {}
    ~LogRecords()
    {
        _log->SetLogLevel(_level);
        _log->RemoveCallbackSniffer(_id);
    }
    LogRecords(const LogRecords&) = delete;
    LogRecords& operator=(const LogRecords&) = delete;

    void SetLevel(int level) { _log->SetLogLevel(level); }

    // Everything logged so far; clears the list.
    std::vector<std::wstring> Take()
    {
        _log->LogRecord(kMarker);
        std::unique_lock lock(_mutex);
        const int wanted = ++_markersSent;
        _arrived.wait(lock, [&] { return _markersSeen >= wanted; });
        std::vector<std::wstring> result;
        result.swap(_texts);
        return result;
    }

    // The records that hold the text.
    std::vector<std::wstring> TakeContaining(const std::wstring& text)
    {
        std::vector<std::wstring> result;
        for (auto& record : Take()) {
            if (record.find(text) != std::wstring::npos) {
                result.push_back(std::move(record));
            }
        }
        return result;
    }

private:
    static constexpr const wchar_t* kMarker = L"\x1F-statistics-records-marker";

    void _Seen(const std::wstring& text)
    {
        std::lock_guard lock(_mutex);
        if (text.find(kMarker) != std::wstring::npos) {
            ++_markersSeen;
        } else {
            _texts.push_back(text);
        }
        _arrived.notify_all();
    }

    Environment _env;
    std::shared_ptr<IDebugLog> _log;
    LogToCallbackSniffer _sniffer;
    std::uint64_t _id;
    int _level;
    std::mutex _mutex;
    std::condition_variable _arrived;
    std::vector<std::wstring> _texts;
    int _markersSent = 0;
    int _markersSeen = 0;
};
