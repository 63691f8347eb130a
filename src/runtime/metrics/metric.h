#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metrics {

class ClientMetric;
class MetricFamily;

// Label names to values, ordered by byte-wise comparison of the names. All texts are UTF-8.
using Labels = std::map<std::string, std::string, std::less<>>;

// Names and pairs shared by every component that publishes metrics.
inline constexpr char ParamId[] = "param_id";
inline constexpr char CompId[] = "comp_id";
inline constexpr char DeviceId[] = "device_id";
inline constexpr std::pair<const char*, const char*> LabelDescription{ParamId, "description"};

// Names the update overloads for a metric that one thread updates, or whose updates its owner's own lock
// serialises: they take no lock and execute no locked instruction, and readers on other threads still
// never see a torn value. Two such writers of one value statistic (a buffer's producer and consumer) take
// different sides, 0 and 1.
struct OneWriter
{
    unsigned side = 0;
};

// Base of every metric object. A metric is updated by its owner through the reference its family
// handed out, and collected by whoever collects the family.
class Metric
{
public:
    enum class Type : std::int32_t
    {
        Counter = 0,
        Gauge = 1,
        Summary = 2,
        DurationStat = 3,
        ValueStat = 4,
        Histogram = 5,
        Info = 6,
    };

    explicit Metric(Type type) noexcept : _type(type) {}
    virtual ~Metric() = default;
    Metric(const Metric&) = delete;
    Metric& operator=(const Metric&) = delete;

    // One collected sample: time stamp, kind and value; the family adds the labels.
    virtual ClientMetric Collect() const = 0;
    virtual void Clear() = 0;

    Type GetType() const noexcept { return _type; }

private:
    const Type _type;
};

// Everything that yields collected family records.
class Collectable
{
public:
    virtual ~Collectable() = default;
    virtual std::vector<MetricFamily> Collect() const = 0;
    // Only the families whose constant labels hold every label of the filter.
    virtual std::vector<MetricFamily> Collect(const Labels& filter) const = 0;
};

enum class Validation : std::int32_t
{
    Ok = 0,
    Warning = 1,
    Error = 2,
};

// "Ok", "Warning", "Error"; empty for a value outside the table.
const std::wstring& MetricsValidationToStr(Validation value);
// Exact, case-sensitive match; any other text gives Ok.
Validation StrToMetricsValidation(std::wstring_view text);

}  // namespace metrics
