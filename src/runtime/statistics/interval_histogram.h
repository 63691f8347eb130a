#pragma once

#include "common/time/date_time.h"
#include "runtime/statistics/minute_detector.h"

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// The figures of one period of an interval histogram.
struct Statistics
{
    std::uint64_t unit = 0;
    double E = 0;                       // mean
    double J = 0;                       // mean absolute deviation from E
    double S = 0;                       // standard deviation (population)
    double Min = 0;                     // 2147483647 while there is no value
    double Max = 0;                     // -2147483648 while there is no value
    DateTime::UnpackedValue timeOfMax;  // local time
    std::uint64_t N = 0;

    // Starts a period: no value, time of Max now.
    void Clear();
};

// 0 prints J and S in the line; any other value omits them.
enum class HistogramMode : std::int32_t
{
    Full = 0,
    Brief = 1,
};

// Records time intervals as integers in a chosen unit, one bin per value of a fixed range plus one bin
// below and one above it, and once per print period of N minutes writes one "STATISTICS:" line with
// count, mean, deviations and extremes, then clears itself. Named counters can join the line.
// No lock: each histogram belongs to one thread.
class Histogram
{
public:
    explicit Histogram(const std::wstring& title);

    // Values count 1/unit of the reference unit, which is divisor of the caller's time units.
    // Throws std::invalid_argument, changing nothing, for first >= last, unit 0 or divisor below 1, or a
    // range whose outer bins do not fit 32 bits.
    void Setup(HistogramMode mode, unsigned printMinutes, long divisor, unsigned unit, int first, int last);
    void SetTitle(const std::wstring& title) { _title = title; }

    // Records the interval since the previous call; the first call only arms.
    void BeginTime(long t);
    // Records the interval since the pending begin and leaves none; without a pending begin it does nothing.
    void EndTime(long t);
    void CancelTime() noexcept { _begin = 0; }

    void IncCounter(const std::wstring& name);
    void SetCounter(const std::wstring& name, int value);

    void CalculateStatistics();
    // The figures of the last calculation.
    const Statistics& GetStat() const noexcept { return _lastFigures; }

    void Print();
    void PrintReset();
    // Prints and clears when a new print period has begun.
    void CheckPrint();
    void PrintHistogram(std::wostringstream& out);
    // Ends the period: bins, figures and counter values back to zero; the last figures stay.
    void _Clear();

    bool printSwitch = true;
    bool binsSwitch = false;

private:
    std::int32_t _Convert(std::int64_t difference) const;
    void _Record(std::int32_t value);

    std::wstring _title;
    std::vector<std::uint64_t> _bins;
    std::int64_t _divisor = 0;
    std::uint64_t _unit = 0;
    std::int32_t _lowest = 0;   // first - 1: the value of bin 0
    std::int32_t _highest = 0;  // last + 1: the value of the last bin
    std::int64_t _halfDivisor = 0;
    std::int64_t _begin = 0;  // 0: no pending start
    Statistics _figures;
    Statistics _lastFigures;
    std::map<std::wstring, std::int32_t> _counters;
    HistogramMode _mode = HistogramMode::Full;
    MinuteDetector _printDetector{1};
};
