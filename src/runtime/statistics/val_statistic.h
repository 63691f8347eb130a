#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "runtime/statistics/extremes.h"
#include "runtime/statistics/snapshot_reports.h"

// A snapshot of a ValStatistic.
template <typename T> struct ValStatData
{
    std::shared_ptr<std::wstring> id;
    std::uint64_t count = 0;
    double average = 0;
    T min = 0;
    T max = 0;
    std::chrono::system_clock::time_point maxTime{};
    std::int32_t precision = 0;

    // Count, average, min and max become 0; the id, the time of max and the precision stay.
    void Reset();
    // Leaves the stream in fixed notation with the snapshot's precision.
    std::wostream& ToStream(std::wostream& out) const;
    std::wstring ToString() const;
    // One plain record in the process log.
    void ToLog() const;
};

template <typename T> std::wostream& operator<<(std::wostream& out, const ValStatData<T>& data)
{
    return data.ToStream(out);
}

// Count, extremes (with the time of the maximum) and average of sampled values, the sum kept in T.
// No lock: callers serialise feeding and snapshots.
// T is double, float, unsigned int, int, unsigned long or long.
template <typename T> class ValStatistic : public statistics::SnapshotReports<ValStatistic<T>>
{
public:
    // The log scale multiplies min, max and average in snapshots; 1.0 leaves them alone.
    ValStatistic(std::wstring_view id, double logScale, int precision);

    void SetLogScale(double logScale) noexcept { _logScale = logScale; }
    double GetLogScale() const noexcept { return _logScale; }
    void SetPrecision(int precision) noexcept { _precision = precision; }
    int GetPrecision() const noexcept { return _precision; }
    const std::shared_ptr<std::wstring>& GetId() const noexcept { return _id; }

    void AddVal(T value);
    // The next value restarts sum, min and max.
    void Clear() noexcept { _count = 0; }
    bool IsEmpty() const noexcept { return _count == 0; }

    ValStatData<T> ReadStatData() const;
    // GetStatData(reset), StatDataToStream, StatDataToString and Log come from SnapshotReports.
    std::wstring GetLogStr() { return this->StatDataToString(); }

private:
    double _logScale;
    std::shared_ptr<std::wstring> _id;
    std::uint64_t _count = 0;
    statistics::Extremes<T> _extremes;
    std::int32_t _precision;
};

extern template struct ValStatData<double>;
extern template struct ValStatData<float>;
extern template struct ValStatData<unsigned int>;
extern template struct ValStatData<int>;
extern template struct ValStatData<unsigned long>;
extern template struct ValStatData<long>;
extern template class ValStatistic<double>;
extern template class ValStatistic<float>;
extern template class ValStatistic<unsigned int>;
extern template class ValStatistic<int>;
extern template class ValStatistic<unsigned long>;
extern template class ValStatistic<long>;
