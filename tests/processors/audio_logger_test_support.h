// The clock a logger test sets and the reports the logger made, handed to the logger as its seams.
#pragma once

#include "processors/audio_logger.h"

#include <mutex>
#include <string>
#include <vector>

namespace logger_test {

struct LoggerClock
{
    std::mutex mutex;
    DateTime::UnpackedValue now;
    std::vector<std::wstring> reports;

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
        return seams;
    }
};

}  // namespace logger_test
