#pragma once

#include "runtime/metrics/client_metric.h"
#include "runtime/metrics/metric.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

namespace metrics {

// The metrics of one name and kind, each identified by the hash of its own labels; every metric also
// carries the family's constant labels. The family owns its metrics; the references it hands out stay
// valid until the metric is removed or the family is destroyed.
class Family : public Collectable
{
public:
    // Throws std::invalid_argument for a bad metric name or constant label name.
    Family(Metric::Type type, std::string name, std::string help, Labels constantLabels);
    ~Family() override;
    Family(const Family&) = delete;
    Family& operator=(const Family&) = delete;

    // The metric whose label hash equals that of labels, or null.
    Metric* Find(const Labels& labels);
    bool Has(const Labels& labels) const;
    // Destroys the metric; one that is not in this family is ignored.
    void Remove(const Metric* metric);
    // True when every label of the filter is a constant label with an equal value.
    bool HasConstLabels(const Labels& filter) const;

    // Nothing for a family without metrics.
    std::vector<MetricFamily> Collect() const override;
    std::vector<MetricFamily> Collect(const Labels& filter) const override;

    Metric::Type GetType() const noexcept { return _type; }
    const std::string& GetName() const noexcept { return _name; }
    const std::string& GetHelp() const noexcept { return _help; }
    const Labels& GetConstantLabels() const noexcept { return _constantLabels; }

    static bool nameStartsValid(std::string_view name);
    static bool CheckMetricName(std::string_view name);
    static bool CheckLabelName(std::string_view name);
    static std::uint64_t HashLabels(const Labels& labels);
    // The labels taken in the vector's order.
    static std::uint64_t HashLabels(const std::vector<ClientMetric::Label>& labels);

protected:
    // The metric of the label set, cleared, or a new one from make after the labels are checked.
    Metric& AddMetric(const Labels& labels, const std::function<std::unique_ptr<Metric>()>& make);

private:
    const Metric::Type _type;
    const std::string _name;
    const std::string _help;
    const Labels _constantLabels;
    // The three tables always hold the same set of hashes.
    std::unordered_map<std::uint64_t, std::unique_ptr<Metric>> _metrics;
    std::unordered_map<std::uint64_t, Labels> _labels;
    std::unordered_map<const Metric*, std::uint64_t> _hashes;
    mutable std::mutex _mutex;
};

// A family of one metric class T.
template <typename T> class CustomFamily : public Family
{
public:
    CustomFamily(std::string name, std::string help, Labels constantLabels)
        : Family(T::kType, std::move(name), std::move(help), std::move(constantLabels))
    {}

    // The metric of that label set: created on first use (with args), otherwise cleared and returned.
    template <typename... Args> T& Add(const Labels& labels, Args&&... args)
    {
        return static_cast<T&>(
            AddMetric(labels, [&]() -> std::unique_ptr<Metric> { return std::make_unique<T>(args...); }));
    }
};

// The families of a process or component, collected together in registration order.
class Registry : public Collectable
{
public:
    // What AddFamily does when a family of the same name exists.
    enum DuplicateFamilyPolicy : std::int32_t
    {
        // Reuse a family of the same name and kind whose constant labels are equal.
        MergeSameLabels = 0,
        // Any second family of a name is an error.
        Reject = 1,
        // Always create a further family; any other value acts the same.
        AppendNew = 2,
    };

    explicit Registry(DuplicateFamilyPolicy policy = MergeSameLabels) : _policy(policy) {}
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Registers or finds a family of T's kind; the reference stays valid for the registry's life.
    // Throws std::invalid_argument for a bad name or a clash, std::bad_cast for a family of the same
    // name and kind but another metric class.
    template <typename T>
    CustomFamily<T>& AddFamily(const std::string& name, const std::string& help, const Labels& constantLabels)
    {
        std::lock_guard lock(_mutex);
        if (Family* existing = _FindCompatible(name, T::kType, constantLabels)) {
            return dynamic_cast<CustomFamily<T>&>(*existing);
        }
        auto family = std::make_unique<CustomFamily<T>>(name, help, constantLabels);
        CustomFamily<T>& result = *family;
        _families.push_back(std::move(family));
        return result;
    }

    std::vector<MetricFamily> Collect() const override;
    std::vector<MetricFamily> Collect(const Labels& filter) const override;

private:
    // The family to reuse, or null for a new one; throws for a clash. Called under the mutex.
    Family* _FindCompatible(const std::string& name, Metric::Type type, const Labels& constantLabels) const;

    const DuplicateFamilyPolicy _policy;
    mutable std::mutex _mutex;
    std::vector<std::unique_ptr<Family>> _families;
};

}  // namespace metrics
