#pragma once

#include "runtime/metrics/metric.h"
#include "runtime/metrics/stat_data.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace metrics {

// One collected sample of a metric: its labels, its value of one of eight kinds and the time of the
// collection. A plain value; it converts to and from its JSON object.
class ClientMetric : public IJsonSerializable
{
public:
    class Label : public IJsonSerializable
    {
    public:
        Label() {}
        Label(std::string name, std::string value) : name(std::move(name)), value(std::move(value)) {}

        std::string name;
        std::string value;

        void GetToJson(JSON::Value& object) const override;
        // False when the name is empty.
        bool SetFromJson(const JSON::Value& object) override;

        friend bool operator==(const Label& a, const Label& b)
        {
            return a.name == b.name && a.value == b.value;
        }
        friend bool operator<(const Label& a, const Label& b)
        {
            return a.name != b.name ? a.name < b.name : a.value < b.value;
        }
    };

    // The value kinds. Each writes and reads the members "Type" and "Value" of the metric object.
    // Constructors instead of member initialisers: the variant below needs the kinds default-constructible
    // while the enclosing class is still incomplete.
    class Counter : public IJsonSerializable
    {
    public:
        Counter() : value(0) {}
        explicit Counter(std::int64_t value) : value(value) {}
        std::int64_t value;
        void GetToJson(JSON::Value& metric) const override;
        bool SetFromJson(const JSON::Value& metric) override;
    };

    class Gauge : public IJsonSerializable
    {
    public:
        Gauge() : value(0) {}
        explicit Gauge(double value) : value(value) {}
        double value;
        void GetToJson(JSON::Value& metric) const override;
        bool SetFromJson(const JSON::Value& metric) override;
    };

    class Quantile : public IJsonSerializable
    {
    public:
        Quantile() : quantile(0), value(0) {}
        Quantile(double quantile, double value) : quantile(quantile), value(value) {}
        double quantile;  // target rank, 0 to 1
        double value;     // the estimate
        void GetToJson(JSON::Value& object) const override;
        bool SetFromJson(const JSON::Value& object) override;
    };

    class Summary : public IJsonSerializable
    {
    public:
        Summary() : count(0), sum(0), average(0), maximum(0), minimum(0), periodUs(0), maxTimeUs(0) {}
        std::uint64_t count;
        double sum;
        double average;
        double maximum;
        double minimum;
        std::uint64_t periodUs;
        std::int64_t maxTimeUs;  // not part of the JSON form
        std::vector<Quantile> quantiles;
        void GetToJson(JSON::Value& metric) const override;
        // Reads count, sum and the quantiles; the other figures are 0 afterwards.
        bool SetFromJson(const JSON::Value& metric) override;
    };

    class DurationStat : public DurationStatData<long>
    {
    public:
        DurationStat() = default;
        explicit DurationStat(const DurationStatData<long>& data) : DurationStatData<long>(data) {}
        void GetToJson(JSON::Value& metric) const override;
        bool SetFromJson(const JSON::Value& metric) override;
    };

    class ValueStat : public ValueStatData<double>
    {
    public:
        ValueStat() = default;
        explicit ValueStat(const ValueStatData<double>& data) : ValueStatData<double>(data) {}
        void GetToJson(JSON::Value& metric) const override;
        bool SetFromJson(const JSON::Value& metric) override;
    };

    class Bucket : public IJsonSerializable
    {
    public:
        Bucket() : cumulativeCount(0), upperBound(0) {}
        Bucket(std::uint64_t cumulativeCount, double upperBound)
            : cumulativeCount(cumulativeCount), upperBound(upperBound)
        {}
        std::uint64_t cumulativeCount;  // observations at or below the bound
        double upperBound;
        void GetToJson(JSON::Value& object) const override;
        bool SetFromJson(const JSON::Value& object) override;
    };

    class Histogram : public IJsonSerializable
    {
    public:
        Histogram() : count(0), sum(0) {}
        std::uint64_t count;
        double sum;
        std::vector<Bucket> buckets;
        void GetToJson(JSON::Value& metric) const override;
        bool SetFromJson(const JSON::Value& metric) override;
    };

    class Info : public IJsonSerializable
    {
    public:
        Info() = default;
        explicit Info(std::string text) : text(std::move(text)) {}
        std::string text;
        void GetToJson(JSON::Value& metric) const override;
        bool SetFromJson(const JSON::Value& metric) override;
    };

    class Untyped : public IJsonSerializable
    {
    public:
        Untyped() : value(0) {}
        explicit Untyped(double value) : value(value) {}
        double value;
        void GetToJson(JSON::Value& metric) const override;
        bool SetFromJson(const JSON::Value& metric) override;
    };

    // The alternative's index is the kind: 0 to 6 as Metric::Type, 7 Untyped.
    using Value = std::variant<Counter, Gauge, Summary, DurationStat, ValueStat, Histogram, Info, Untyped>;

    std::vector<Label> labels;
    Value value;
    std::int64_t timestamp = 0;  // microseconds since 1970

    // The kind index, or -1 when replacing the value failed and left none.
    std::int32_t VarType() const noexcept
    {
        return value.valueless_by_exception() ? -1 : static_cast<std::int32_t>(value.index());
    }

    void GetToJson(JSON::Value& object) const override;
    bool SetFromJson(const JSON::Value& object) override;
};

// One collected family: its kind, name and help, and one record per metric, looked up by labels.
class MetricFamily : public IJsonSerializable
{
public:
    std::int32_t type = -1;  // a Metric::Type; -1 after a failed read
    std::string name;
    std::string help;
    std::vector<ClientMetric> metrics;

    // Sorts each metric's labels and indexes the metrics by label hash; the first of equal sets wins.
    void UpdateLookupTables();
    // The metric with exactly these labels, constant labels included; null when there is none.
    const ClientMetric* Find(const Labels& labels) const;

    void GetToJson(JSON::Value& object) const override;
    bool SetFromJson(const JSON::Value& object) override;

private:
    std::unordered_map<std::uint64_t, std::size_t> _lookup;
};

}  // namespace metrics
