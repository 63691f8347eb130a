/*
 * Turns begin and end times into counted steps and reports them as a snapshot. Begin only arms,
 * while End and AddStep pass a begin and end pair to _CountStep and move the observed span. Raw
 * caller units are kept until ReadStatData, which derives average, span and ratio and then
 * converts the figures for output.
 */
#include "runtime/statistics/dur_statistic.h"

#include "runtime/statistics/extremes.h"
#include "runtime/statistics/number_cast.h"

#include <iomanip>
#include <sstream>

namespace {

// The factor is applied before the integer division, which drops the remainder: 1500 with scale
// 1.0 and divisor 1000 gives 1.
std::int64_t Scaled(std::int64_t value, double scale, std::int32_t divisor)
{
    if (scale != 1.0) {
        value = statistics::TruncateToInt<std::int64_t>(static_cast<double>(value) * scale);
    }
    if (divisor > 1) {
        value /= divisor;
    }
    return value;
}

}  // namespace

std::wostream& DurStatData::ToStream(std::wostream& out) const
{
    if (!name) {
        return out;
    }
    // Without steps the line ends after the count, because min is still the placeholder -1.
    out << *name << L": steps=" << steps;
    if (steps == 0) {
        return out;
    }
    statistics::PutExtremes(out, max, maxTime, avg, min);
    return out << L" ratio=" << std::fixed << std::setprecision(6) << ratio;
}

std::wstring DurStatData::ToString() const
{
    return statistics::SnapshotText(*this);
}

void DurStatData::ToLog() const
{
    statistics::LogPlainRecord(ToString());
}

std::wostream& operator<<(std::wostream& out, const DurStatData& data)
{
    return data.ToStream(out);
}

DurStatistic::DurStatistic(const std::wstring& name) : _name(std::make_shared<std::wstring>(name)) {}

void DurStatistic::Init(int divisor, double scale)
{
    Clear();
    // Clear leaves the pending begin alone, so a full restart has to drop it here.
    _lastBegin = 0;
    _divisor = divisor;
    _scale = scale;
}

void DurStatistic::Clear()
{
    _steps = 0;
    _extremes = {};
    _extremes.min = -1;
    _extremes.maxTime = StatisticsClock::Now();
    _first = 0;
    _lastEnd = 0;
}

void DurStatistic::_CountStep(long begin, long end)
{
    if (_steps < INT32_MAX) {
        ++_steps;
    }
    const std::int64_t d = statistics::WrapSub<std::int64_t>(end, begin);
    // A negative minimum means none yet; the maximum starts at 0, so steps of length 0 set no time.
    if (_extremes.min < 0) {
        // Add only lowers the minimum, so the first duration must replace -1 beforehand.
        _extremes.min = d;
    }
    _extremes.Add(d);
}

void DurStatistic::Begin(long t)
{
    _lastBegin = t;
    if (_first == 0) {
        _first = t;
    }
}

// Begin(100), End(130), End(150) counts 30 and 20; the span is 50 and the ratio 1.0.
void DurStatistic::End(long t)
{
    if (_lastBegin != 0) {
        // A clear between Begin and End: the period's span starts where its first step began.
        if (_first == 0) {
            _first = _lastBegin;
        }
        _CountStep(_lastBegin, t);
    } else if (_first == 0) {
        _first = t;
    }
    _lastBegin = t;
    _lastEnd = t;
}

void DurStatistic::AddStep(long begin, long end)
{
    _lastBegin = begin;
    if (_first == 0) {
        if (begin == 0) {
            _first = _lastBegin = _lastEnd = end;
            return;
        }
        _first = begin;
    } else if (begin == 0) {
        // Without a begin no step is counted, but the end still extends the span, which lowers the
        // ratio.
        _lastBegin = _lastEnd = end;
        return;
    }
    _CountStep(begin, end);
    _lastBegin = _lastEnd = end;
}

DurStatData DurStatistic::ReadStatData() const
{
    DurStatData data;
    data.name = _name;
    // Returning here also keeps the average below from dividing by zero.
    if (_steps == 0) {
        return data;
    }
    data.steps = _steps;
    data.min = _extremes.min;
    data.max = _extremes.max;
    data.sum = _extremes.sum;
    data.whole = statistics::WrapSub(_lastEnd, _first);
    data.avg = _extremes.sum / _steps;
    // Taken from the raw figures, before conversion truncates them. Overlapping steps can push it
    // above 1: (10,30) and (20,40) give 40 / 30.
    data.ratio = data.whole == 0 ? 0.0 : static_cast<double>(_extremes.sum) / static_cast<double>(data.whole);
    data.maxTime = _extremes.maxTime;
    for (std::int64_t* figure : {&data.max, &data.min, &data.avg, &data.sum, &data.whole}) {
        *figure = Scaled(*figure, _scale, _divisor);
    }
    return data;
}

std::wostream& operator<<(std::wostream& out, DurStatistic& statistic)
{
    return statistic.StatDataToStream(out);
}
