/*
 * Turns the snapshot records of value and duration statistics into text and JSON, and reads them
 * back from JSON. Both kinds pass through the same two helper templates for their common members,
 * so the writing and the reading side must keep the same keys and units. Times are nanoseconds in
 * the records but microseconds in JSON. The member bodies are visible only here, so the list of
 * instantiations at the end decides which number types link.
 */
#include "runtime/metrics/stat_data.h"

#include "common/json/json_value.h"
#include "runtime/statistics/extremes.h"

#include <iomanip>
#include <limits>
#include <type_traits>

namespace metrics {
namespace {

// A float is widened to double before it is stored; integers are passed on in their own type, so a
// large 64-bit count is not rounded through a double here.
template <typename T> void PutNumber(JSON::Value& value, const wchar_t* key, T number)
{
    if constexpr (std::is_floating_point_v<T>) {
        value[key] = static_cast<double>(number);
    } else {
        value[key] = number;
    }
}

// Microseconds back to nanoseconds, saturating instead of overflowing.
std::int64_t MicrosToNanos(std::int64_t us)
{
    std::int64_t ns = 0;
    // On overflow ns holds the wrapped product, so the limit is picked by the sign of us.
    // 9223372036854775 us still fits; one more gives the maximum.
    if (__builtin_mul_overflow(us, std::int64_t{1000}, &ns)) {
        return us < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    return ns;
}

// The members both records share.
template <typename Data> void PutCommon(JSON::Value& value, const Data& data)
{
    value[L"Steps"] = data.steps;
    PutNumber(value, L"Min", data.min);
    PutNumber(value, L"Max", data.max);
    PutNumber(value, L"Avg", data.avg);
    // The division drops what is below a microsecond: 1234567 ns is written as 1234 and read back
    // as 1234000, so a record may differ from its original after a round trip.
    value[L"MaxTimePoint"] = data.maxTimeNs / 1000;
}

// Mirrors PutCommon key by key. A missing Min gives 0 in a duration record too, not the -1 that a
// fresh one starts with.
template <typename Data> void GetCommon(const JSON::Value& value, Data& data)
{
    using T = decltype(data.min);
    data.steps = value.TryGet<unsigned long>(L"Steps", 0);
    data.min = value.TryGet<T>(L"Min", 0);
    data.max = value.TryGet<T>(L"Max", 0);
    data.avg = value.TryGet<T>(L"Avg", 0);
    data.maxTimeNs = MicrosToNanos(value.TryGet<long>(L"MaxTimePoint", 0));
}

}  // namespace

template <typename T> void ValueStatData<T>::Reset()
{
    steps = 0;
    avg = 0;
    min = 0;
    max = 0;
}

template <typename T> std::wostream& ValueStatData<T>::ToStream(std::wostream& out) const
{
    // An empty record has no extremes to show, and this early return leaves the stream's number
    // format as it was.
    if (steps == 0) {
        return out << L": steps=" << 0;
    }
    out << L" steps=" << steps << std::fixed << std::setprecision(precision);
    return statistics::PutExtremes(out, max, StatisticsClock::ToTimePoint(maxTimeNs), avg, min);
}

template <typename T> void ValueStatData<T>::GetToJson(JSON::Value& value) const
{
    PutCommon(value, *this);
}

template <typename T> bool ValueStatData<T>::SetFromJson(const JSON::Value& value)
{
    // The precision is not part of the JSON, so the record keeps the one it had.
    GetCommon(value, *this);
    return true;
}

template <typename T> std::wostream& DurationStatData<T>::ToStream(std::wostream& out) const
{
    if (steps == 0) {
        return out << L"steps = " << 0;
    }
    out << L"Steps = " << steps;
    statistics::PutExtremes(out, max, StatisticsClock::ToTimePoint(maxTimeNs), avg, min);
    // The format is set only after the extremes are written, so the six digits apply to the ratio
    // and to whatever the caller prints next.
    return out << L" ratio=" << std::fixed << std::setprecision(6) << ratio;
}

template <typename T> void DurationStatData<T>::GetToJson(JSON::Value& value) const
{
    PutCommon(value, *this);
    value[L"Ratio"] = ratio;
}

template <typename T> bool DurationStatData<T>::SetFromJson(const JSON::Value& value)
{
    GetCommon(value, *this);
    ratio = value.TryGet<double>(L"Ratio", 0);
    return true;
}

// These match the extern declarations in the header; a new number type needs an entry in both
// places.
template class ValueStatData<double>;
template class ValueStatData<float>;
template class ValueStatData<unsigned int>;
template class ValueStatData<int>;
template class ValueStatData<unsigned long>;
template class ValueStatData<long>;
template class DurationStatData<float>;
template class DurationStatData<double>;
template class DurationStatData<int>;
template class DurationStatData<long>;

}  // namespace metrics
