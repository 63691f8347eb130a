// The clock a logger test sets and the reports the logger made, handed to the logger as its seams.
#pragma once

#include "processors/audio_logger.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace logger_test {

struct LoggerClock
{
    std::mutex mutex;
    DateTime::UnpackedValue now;
    std::vector<std::wstring> reports;
    // What the logger told of its health, in order: failing, and the failure it told with it.
    std::vector<std::pair<bool, std::wstring>> health;

    media::AudioLoggerSeams Seams()
    {
        media::AudioLoggerSeams seams;
        seams.clock = [this](bool) {
            std::lock_guard<std::mutex> lock(mutex);
            return now;
        };
        seams.report = [this](const std::wstring& text) {
            std::lock_guard<std::mutex> lock(mutex);
            reports.push_back(text);
        };
        seams.health = [this](bool failing, const std::wstring& failure) {
            std::lock_guard<std::mutex> lock(mutex);
            health.emplace_back(failing, failure);
        };
        return seams;
    }
};

}  // namespace logger_test
