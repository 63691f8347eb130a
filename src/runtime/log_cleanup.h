#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace runtime_impl {

// True when fileName is a segment of the log named logName: the name (any case), then
// "(-[0-9]+)+ ([0-9]{2}_)+[0-9]{2}\.[0-9]{3}\.log". The name is taken literally, whatever it holds.
bool IsLogSegmentName(std::wstring_view fileName, std::wstring_view logName);

// Day number (days since 1970-01-01) of the date "YYYY-MM-DD" that starts 27 characters before the end
// of a segment path; -1 when there is none there.
int64_t SegmentDayNumber(std::wstring_view path);

// Today's local date as a day number.
int64_t TodayLocalDayNumber();

struct LogCleanupSettings
{
    std::wstring folder;
    std::wstring logName;
    std::wstring currentFile;  // the open segment, never deleted
    bool useFilesFilter = true;
    uint64_t totalBytesLimit = 0;
    uint32_t maxDaysKeepAlive = 0;
    unsigned pauseMs = 100;  // after each deletion, to spread the disk load
};

// One clean-up pass over a log folder: deletes the oldest segments while the listed files exceed the
// size limit, then segments older than the age limit, always keeping the newest one. Only this log's
// segments are ever deleted; with the filter off every file of the folder still counts toward the total.
// Returns the paths it deleted. Stops early when stop becomes true.
std::vector<std::wstring> LogCleanupPass(const LogCleanupSettings& settings, const std::atomic<bool>& stop,
                                         int64_t today);

}  // namespace runtime_impl
