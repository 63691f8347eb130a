#pragma once

#include <cstdint>
#include <ostream>

namespace JSON {
class Value;
}

namespace metrics {

// The two operations of every record of the metrics library. Records are plain values, copied and
// returned by value, so there is no virtual destructor; the protected one keeps anyone from deleting
// a record through this base.
class IJsonSerializable
{
public:
    // Sets the record's members in the given value (an undefined value becomes an object).
    virtual void GetToJson(JSON::Value& value) const = 0;
    // Reads them back; a missing or unconvertible member gives 0 for its field.
    virtual bool SetFromJson(const JSON::Value& value) = 0;

protected:
    IJsonSerializable() = default;
    IJsonSerializable(const IJsonSerializable&) = default;
    IJsonSerializable& operator=(const IJsonSerializable&) = default;
    ~IJsonSerializable() = default;
};

// Snapshot of a value statistic. T is double, float, unsigned int, int, unsigned long or long.
template <typename T> class ValueStatData : public IJsonSerializable
{
public:
    std::uint64_t steps = 0;
    T avg = 0;  // filled in snapshots only
    T min = 0;
    T max = 0;
    std::int64_t maxTimeNs = 0;  // system-clock time of the current maximum, ns since 1970
    std::int32_t precision = 0;  // digits after the point in the text form

    // Steps, average, minimum and maximum become 0; the time of maximum and the precision stay.
    void Reset();
    // Leaves the stream in fixed notation with the record's precision.
    std::wostream& ToStream(std::wostream& out) const;
    void GetToJson(JSON::Value& value) const override;
    bool SetFromJson(const JSON::Value& value) override;

    friend bool operator==(const ValueStatData& a, const ValueStatData& b)
    {
        return a.steps == b.steps && a.avg == b.avg && a.min == b.min && a.max == b.max &&
               a.maxTimeNs == b.maxTimeNs && a.precision == b.precision;
    }
};

// Snapshot of a duration statistic. T is float, double, int or long.
template <typename T> class DurationStatData : public IJsonSerializable
{
public:
    std::uint64_t steps = 0;
    T min = -1;  // -1 while no interval has been measured
    T max = 0;
    T avg = 0;         // snapshots only
    double ratio = 0;  // measured time / elapsed time; snapshots only
    std::int64_t maxTimeNs = 0;

    void Reset() { *this = DurationStatData(); }
    // Leaves the stream in fixed notation with 6 digits when it wrote the ratio.
    std::wostream& ToStream(std::wostream& out) const;
    void GetToJson(JSON::Value& value) const override;
    bool SetFromJson(const JSON::Value& value) override;

    friend bool operator==(const DurationStatData& a, const DurationStatData& b)
    {
        return a.steps == b.steps && a.min == b.min && a.max == b.max && a.avg == b.avg &&
               a.ratio == b.ratio && a.maxTimeNs == b.maxTimeNs;
    }
};

template <typename T> std::wostream& operator<<(std::wostream& out, const ValueStatData<T>& data)
{
    return data.ToStream(out);
}
template <typename T> std::wostream& operator<<(std::wostream& out, const DurationStatData<T>& data)
{
    return data.ToStream(out);
}

extern template class ValueStatData<double>;
extern template class ValueStatData<float>;
extern template class ValueStatData<unsigned int>;
extern template class ValueStatData<int>;
extern template class ValueStatData<unsigned long>;
extern template class ValueStatData<long>;
extern template class DurationStatData<float>;
extern template class DurationStatData<double>;
extern template class DurationStatData<int>;
extern template class DurationStatData<long>;

}  // namespace metrics
