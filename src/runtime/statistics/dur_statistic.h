#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "runtime/statistics/extremes.h"
#include "runtime/statistics/snapshot_reports.h"

// A snapshot of a DurStatistic, in output units.
struct DurStatData
{
    std::shared_ptr<std::wstring> name;  // may be empty: then the text is empty too
    std::int32_t steps = 0;
    std::int64_t min = -1;
    std::int64_t max = 0;
    std::int64_t avg = 0;
    std::int64_t sum = 0;
    std::int64_t whole = 0;  // the observed span, last end - first
    double ratio = 0;        // sum / whole, unscaled; 0 when whole is 0
    std::chrono::system_clock::time_point maxTime{};

    // Leaves the stream in fixed notation with 6 digits when it wrote a ratio.
    std::wostream& ToStream(std::wostream& out) const;
    std::wstring ToString() const;
    // One plain record in the process log.
    void ToLog() const;
};

std::wostream& operator<<(std::wostream& out, const DurStatData& data);

// Steps on an integer time axis of the caller's (0 means "no value", so the clock must never give 0):
// how many, their extremes with the time of the longest, average, total, the observed span and the share
// of it spent in steps. No lock: callers serialise feeding and snapshots.
class DurStatistic : public statistics::SnapshotReports<DurStatistic>
{
public:
    explicit DurStatistic(const std::wstring& name);

    // Clears everything, the pending begin included, and sets the output conversion: figures are
    // multiplied by scale (when it is not 1.0), then divided by divisor (when it is above 1).
    void Init(int divisor, double scale);
    // Keeps the pending begin and the settings, so a step begun before the clear ends normally after it.
    void Clear();

    void Begin(long t);
    // Counts the step since the last Begin or End, and starts the next one.
    void End(long t);
    void AddStep(long begin, long end);

    DurStatData ReadStatData() const;
    // GetStatData(reset), StatDataToStream, StatDataToString and Log come from SnapshotReports.

private:
    void _CountStep(long begin, long end);

    std::shared_ptr<std::wstring> _name;
    std::int32_t _steps = 0;
    // The minimum is -1 while no step has been counted.
    statistics::Extremes<std::int64_t> _extremes{-1, 0, 0, {}};
    std::int32_t _divisor = 1;
    double _scale = 1.0;
    std::int64_t _lastBegin = 0;
    std::int64_t _first = 0;
    std::int64_t _lastEnd = 0;
};

std::wostream& operator<<(std::wostream& out, DurStatistic& statistic);
