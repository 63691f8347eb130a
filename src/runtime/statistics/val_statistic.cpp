/*
 * Gathers count, sum and extremes of samples and turns them into snapshots that can be written
 * out. AddVal feeds the figures and ReadStatData copies them, scaled, into a ValStatData, whose
 * ToLog builds on ToString and that in turn on ToStream. The explicit instantiations at the end
 * supply the code that the header declares extern.
 */
#include "runtime/statistics/val_statistic.h"

#include "runtime/statistics/extremes.h"
#include "runtime/statistics/number_cast.h"

#include <iomanip>
#include <sstream>

template <typename T> void ValStatData<T>::Reset()
{
    count = 0;
    average = 0;
    min = 0;
    max = 0;
}

template <typename T> std::wostream& ValStatData<T>::ToStream(std::wostream& out) const
{
    if (id) {
        out << *id;
    }
    out << L": steps=" << count;
    // An empty snapshot ends as "steps=0" and leaves the stream's notation and precision as they
    // were.
    if (count == 0) {
        return out;
    }
    out << std::fixed << std::setprecision(precision);
    return statistics::PutExtremes(out, max, maxTime, average, min);
}

template <typename T> std::wstring ValStatData<T>::ToString() const
{
    return statistics::SnapshotText(*this);
}

template <typename T> void ValStatData<T>::ToLog() const
{
    statistics::LogPlainRecord(ToString());
}

template <typename T>
ValStatistic<T>::ValStatistic(std::wstring_view id, double logScale, int precision)
    : _logScale(logScale), _id(std::make_shared<std::wstring>(id)), _precision(precision)
{}

template <typename T> void ValStatistic<T>::AddVal(T value)
{
    // Clear resets only the count and leaves the old extremes behind, so the first value has to go
    // through Start, which replaces them, and not through Add.
    if (_count == 0) {
        _extremes.Start(value);
    } else {
        _extremes.Add(value);
    }
    ++_count;
}

template <typename T> ValStatData<T> ValStatistic<T>::ReadStatData() const
{
    ValStatData<T> data;
    data.id = _id;
    if (_count == 0) {
        return data;
    }
    data.count = _count;
    data.min = _extremes.min;
    data.max = _extremes.max;
    data.maxTime = _extremes.maxTime;
    data.precision = _precision;
    // At 1.0 the trip through double is skipped, as it would round long values beyond 2^53.
    // Otherwise integers are truncated: an int minimum of 3 at scale 0.5 becomes 1.5 and then 1.
    if (_logScale != 1.0) {
        data.min = statistics::FromDouble<T>(static_cast<double>(_extremes.min) * _logScale);
        data.max = statistics::FromDouble<T>(static_cast<double>(_extremes.max) * _logScale);
    }
    // Divided in double even for integer T: a sum of 7 over 2 values at scale 1.0 gives 3.5.
    data.average = static_cast<double>(_extremes.sum) * _logScale / static_cast<double>(_count);
    return data;
}

template struct ValStatData<double>;
template struct ValStatData<float>;
template struct ValStatData<unsigned int>;
template struct ValStatData<int>;
template struct ValStatData<unsigned long>;
template struct ValStatData<long>;
template class ValStatistic<double>;
template class ValStatistic<float>;
template class ValStatistic<unsigned int>;
template class ValStatistic<int>;
template class ValStatistic<unsigned long>;
template class ValStatistic<long>;
