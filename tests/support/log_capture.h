// Collects the records of the process log from its creation until its destruction, for tests that look
// for what was logged.
#pragma once

#include "common/debug_log.h"
#include "common/environment.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillon_test {

class LogCapture
{
public:
    LogCapture()
        : _sniffer([this](const IDebugLog::LogItem& item) {
              std::lock_guard lock(_mutex);
              _texts.push_back(item.text);
              _levels.push_back(item.level);
              _arrived.notify_all();
          })
    {
        _log = Environment()->DebugLog();
        if (_log) {
            _id = _log->AddCallbackSniffer(&_sniffer);
        }
    }
    ~LogCapture()
    {
        if (_log) {
            _log->RemoveCallbackSniffer(_id);
        }
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Records containing part; waits up to a few seconds for at least atLeast of them, and without
    // atLeast until every record written before the call has arrived (the log hands them on from its
    // own thread).
    std::size_t Count(const std::wstring& part, std::size_t atLeast = 0)
    {
        if (atLeast == 0) {
            Settle();
        }
        std::unique_lock lock(_mutex);
        std::size_t n = 0;
        _arrived.wait_for(lock, std::chrono::seconds(atLeast ? 5 : 0), [&] {
            n = 0;
            for (const auto& text : _texts) {
                n += text.find(part) != std::wstring::npos;
            }
            return n >= atLeast;
        });
        return n;
    }

    // The record containing part after skip earlier ones, waiting up to a few seconds for it; empty
    // when none came.
    std::wstring WaitFor(const std::wstring& part, std::size_t skip = 0)
    {
        std::unique_lock lock(_mutex);
        std::wstring found;
        _arrived.wait_for(lock, std::chrono::seconds(10), [&] {
            std::size_t seen = 0;
            for (const auto& text : _texts) {
                if (text.find(part) != std::wstring::npos && seen++ == skip) {
                    found = text;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // The levels of the records containing part written so far, in order.
    std::vector<int> Levels(const std::wstring& part)
    {
        Settle();
        std::lock_guard lock(_mutex);
        std::vector<int> levels;
        for (std::size_t i = 0; i < _texts.size(); ++i) {
            if (_texts[i].find(part) != std::wstring::npos) {
                levels.push_back(_levels[i]);
            }
        }
        return levels;
    }

    // Lets records written so far arrive: one marker record passes the log's writing thread.
    void Settle()
    {
        static std::atomic<int> counter{0};
        const std::wstring marker = L"test-log-settle-" + std::to_wstring(counter++);
        if (_log) {
            _log->LogRecord(std::wstring(marker));
            Count(marker, 1);
        }
    }

private:
    std::shared_ptr<IDebugLog> _log;
    std::uint64_t _id = 0;
    std::mutex _mutex;
    std::condition_variable _arrived;
    std::vector<std::wstring> _texts;
    std::vector<int> _levels;
    LogToCallbackSniffer _sniffer;
};

}  // namespace quillon_test
