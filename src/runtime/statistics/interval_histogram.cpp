/*
 * Sorts time intervals into integer bins and periodically writes their figures to the log.
 * BeginTime and EndTime take differences, _Convert brings them to the chosen unit, and _Record
 * updates extremes and bins and then lets CheckPrint end the period. Setup has to come first,
 * because values are dropped while there are no bins. Mean and deviations are computed from the
 * bins when a line is printed or on request, and a copy of them outlives the clearing.
 */
#include "runtime/statistics/interval_histogram.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "runtime/statistics/local_time.h"
#include "runtime/statistics/number_cast.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>

void Statistics::Clear()
{
    unit = 0;
    E = J = S = 0;
    N = 0;
    // The limits are swapped, so the first value recorded replaces them.
    Min = 2147483647.0;
    Max = -2147483648.0;
    timeOfMax = statistics::LocalNow();
}

Histogram::Histogram(const std::wstring& title) : _title(title) {}

void Histogram::Setup(HistogramMode mode, unsigned printMinutes, long divisor, unsigned unit, int first,
                      int last)
{
    // Both checks come before any member is assigned, so a refused setup leaves the histogram as
    // it was.
    if (first >= last || unit == 0 || divisor < 1) {
        throw std::invalid_argument("Histogram setup needs first < last, a unit and a divisor of at least 1");
    }
    if (first == INT_MIN || last == INT_MAX) {
        throw std::invalid_argument("Histogram range leaves no room for its outer bins");
    }
    // A range of 0 to 10 needs 13 bins, for the values -1 to 11. The subtraction is widened
    // because the span of two ints may not fit an int.
    _bins.assign(static_cast<std::size_t>(static_cast<std::int64_t>(last) - first + 3), 0);
    _divisor = divisor;
    _mode = mode;
    _halfDivisor = divisor >> 1;
    _unit = unit;
    _lowest = first - 1;
    _highest = last + 1;
    _printDetector.SetMinuteNum(printMinutes);
    // Needs _unit already set, since it copies it into the figures. It also drops a pending begin
    // and zeroes the counters.
    _Clear();
    _lastFigures = _figures;
}

std::int32_t Histogram::_Convert(std::int64_t difference) const
{
    std::int64_t value = difference;
    // With divisor 1000 and unit 10, a difference of 1234 becomes (12340 + 500) / 1000 = 12; the
    // added half rounds positive values to the nearest. Equal divisor and unit would cancel out,
    // so the difference is used as it is.
    if (static_cast<std::uint64_t>(_divisor) != _unit) {
        std::int64_t scaled = 0;
        if (__builtin_mul_overflow(difference, static_cast<std::int64_t>(_unit), &scaled) ||
            __builtin_add_overflow(scaled, _halfDivisor, &scaled)) {
            // Far beyond 32 bits either way: an outer bin.
            return difference < 0 ? INT32_MIN : INT32_MAX;
        }
        value = scaled / _divisor;
    }
    // Beyond 32 bits the value lands in an outer bin either way; clamping keeps it on the right side.
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

void Histogram::_Record(std::int32_t value)
{
    if (_bins.empty()) {
        return;  // not set up
    }
    const double x = value;
    if (x > _figures.Max) {
        _figures.Max = x;
        _figures.timeOfMax = statistics::LocalNow();
    }
    if (x < _figures.Min) {
        _figures.Min = x;
    }
    // With outer values -1 and 11, a 4 goes to bin 5, a 25 is cut to 11 and goes to bin 12, and a
    // -7 goes to bin 0. Min and Max above keep the uncut value.
    const std::size_t bin =
        value < _lowest
            ? 0
            : static_cast<std::size_t>(static_cast<std::int64_t>(std::min(value, _highest)) - _lowest);
    ++_bins[bin];
    ++_figures.N;
    // Runs after counting, so the value that triggers the print still belongs to the period being
    // printed.
    CheckPrint();
}

void Histogram::BeginTime(long t)
{
    if (_begin == 0) {
        _begin = t;
        return;
    }
    const std::int64_t previous = _begin;
    _begin = 0;
    _Record(_Convert(statistics::WrapSub<std::int64_t>(t, previous)));
    // Set after _Record, because a print in there clears _begin; the chain of intervals thus
    // continues into the new period.
    _begin = t;
}

void Histogram::EndTime(long t)
{
    if (_begin == 0) {
        return;
    }
    const std::int64_t previous = _begin;
    _begin = 0;
    _Record(_Convert(statistics::WrapSub<std::int64_t>(t, previous)));
}

void Histogram::IncCounter(const std::wstring& name)
{
    // An unknown name is created at 0 first.
    auto& counter = _counters[name];
    counter = statistics::WrapAdd(counter, 1);
}

void Histogram::SetCounter(const std::wstring& name, int value)
{
    _counters[name] = value;
}

// Works on bin values, so anything outside the range counts as the outer value next to it. The
// deviations need the finished mean, hence the second pass: 1, 1, 4 give E = 2, J = 4 / 3 and S =
// sqrt(6 / 3).
void Histogram::CalculateStatistics()
{
    const double n = static_cast<double>(_figures.N);
    double e = 0;
    double j = 0;
    double s = 0;
    if (_figures.N != 0) {
        for (std::size_t k = 0; k < _bins.size(); ++k) {
            e += static_cast<double>(_lowest + static_cast<std::int64_t>(k)) * static_cast<double>(_bins[k]);
        }
        e /= n;
        for (std::size_t k = 0; k < _bins.size(); ++k) {
            const double deviation = static_cast<double>(_lowest + static_cast<std::int64_t>(k)) - e;
            j += std::fabs(deviation) * static_cast<double>(_bins[k]);
            s += deviation * deviation * static_cast<double>(_bins[k]);
        }
        j /= n;
        s = std::sqrt(s / n);
    }
    _figures.E = e;
    _figures.J = j;
    _figures.S = s;
    _lastFigures = _figures;
}

void Histogram::Print()
{
    if (!printSwitch) {
        return;
    }
    Environment env;
    const auto log = env->DebugLog();
    // At log level 2 or below nothing is written, yet PrintReset and CheckPrint still clear the
    // period. Known counters are enough for a line even without intervals.
    if (log->GetLogLevel() <= 2 || (_figures.N == 0 && _counters.empty())) {
        return;
    }
    std::wostringstream out;
    out << L"STATISTICS: " << _title << L":";
    for (const auto& [name, value] : _counters) {
        out << L" " << name << L"=" << value;
    }
    if (_figures.N > 0) {
        CalculateStatistics();
        out << L" N=" << _figures.N << L", E=" << _figures.E;
        if (_mode == HistogramMode::Full) {
            out << L", J=" << _figures.J << L", S=" << _figures.S;
        }
        wchar_t time[DateTime::UnpackedValue::kFormatBufferSize];
        _figures.timeOfMax.FormatTime(time, L':');
        out << L", Min=" << _figures.Min << L", Max=" << _figures.Max << L"(" << time << L")";
        out << L", Unit=1/" << _unit;
        PrintHistogram(out);
    }
    log->LogRecord(out.str());
}

void Histogram::PrintReset()
{
    Print();
    _Clear();
}

void Histogram::CheckPrint()
{
    if (_printDetector.CheckMinue()) {
        Print();
        _Clear();
    }
}

void Histogram::PrintHistogram(std::wostringstream& out)
{
    if (!binsSwitch || _figures.N == 0) {
        return;
    }
    out << L" Histogram: ";
    for (std::size_t k = 0; k < _bins.size(); ++k) {
        if (_bins[k] == 0) {
            continue;
        }
        const std::int64_t value = _lowest + static_cast<std::int64_t>(k);
        // Percent of the period's values: 5 of 20 print as 25.
        const double share = static_cast<double>(_bins[k]) / static_cast<double>(_figures.N) * 100.0;
        if (value == _lowest) {
            out << L" least:";
        } else if (value == _highest) {
            out << L" greatest:";
        } else {
            out << L" [" << value << L"]:";
        }
        out << share;
    }
}

void Histogram::_Clear()
{
    std::fill(_bins.begin(), _bins.end(), 0);
    _begin = 0;
    _figures.Clear();
    // Clearing the figures zeroes their unit, so it is restored afterwards.
    _figures.unit = _unit;
    // The names stay, so a counter keeps appearing in later lines, with 0 if nothing changed it.
    for (auto& [name, value] : _counters) {
        value = 0;
    }
}
