/*
 * Keeps labelled metrics in families, each metric stored under a hash of its own labels, and
 * copies them into MetricFamily records on collection. Adding a metric checks its label names and
 * fills three tables together; collecting joins the constant labels to each metric's own. Each
 * family guards its tables with its own mutex, and the registry takes its mutex first and the
 * family's second, an order that new code has to keep.
 */
#include "runtime/metrics/family.h"

#include <stdexcept>

namespace metrics {
namespace {

bool IsNameByte(char c, bool colonAllowed)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           (colonAllowed && c == ':');
}

// The start is checked first, then every byte. "_x" and "a__b" pass, "__x" and "9x" fail, and
// "a:b" passes for a metric but not for a label.
bool CheckName(std::string_view name, bool colonAllowed)
{
    if (!Family::nameStartsValid(name)) {
        return false;
    }
    for (char c : name) {
        if (!IsNameByte(c, colonAllowed)) {
            return false;
        }
    }
    return true;
}

// The constant is the 32-bit golden ratio, added as a 64-bit number; everything wraps.
void Combine(std::uint64_t& seed, std::string_view bytes)
{
    // std::hash promises equal results only within one run of the program, so these hashes must
    // not be stored or sent; a reader has to compute them again.
    const std::uint64_t h = std::hash<std::string_view>()(bytes);
    seed ^= h + 0x9E3779B9ull + (seed << 6) + (seed >> 2);
}

}  // namespace

Family::Family(Metric::Type type, std::string name, std::string help, Labels constantLabels)
    : _type(type), _name(std::move(name)), _help(std::move(help)), _constantLabels(std::move(constantLabels))
{
    if (!CheckMetricName(_name)) {
        throw std::invalid_argument("Invalid metric name");
    }
    for (const auto& [labelName, value] : _constantLabels) {
        if (!CheckLabelName(labelName)) {
            throw std::invalid_argument("Invalid label name");
        }
    }
}

Family::~Family() = default;

bool Family::nameStartsValid(std::string_view name)
{
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) {
        return false;
    }
    return !name.starts_with("__");
}

bool Family::CheckMetricName(std::string_view name)
{
    return CheckName(name, true);
}

bool Family::CheckLabelName(std::string_view name)
{
    return CheckName(name, false);
}

// Name and value are mixed in separately, and the order counts. An empty set gives 0, which is the
// key of a family's metric without labels. The overload for vectors must keep the same steps, or
// MetricFamily::Find would miss.
std::uint64_t Family::HashLabels(const Labels& labels)
{
    std::uint64_t seed = 0;
    for (const auto& [name, value] : labels) {
        Combine(seed, name);
        Combine(seed, value);
    }
    return seed;
}

std::uint64_t Family::HashLabels(const std::vector<ClientMetric::Label>& labels)
{
    std::uint64_t seed = 0;
    for (const auto& label : labels) {
        Combine(seed, label.name);
        Combine(seed, label.value);
    }
    return seed;
}

Metric* Family::Find(const Labels& labels)
{
    const std::uint64_t hash = HashLabels(labels);
    std::lock_guard lock(_mutex);
    auto it = _metrics.find(hash);
    return it == _metrics.end() ? nullptr : it->second.get();
}

bool Family::Has(const Labels& labels) const
{
    const std::uint64_t hash = HashLabels(labels);
    std::lock_guard lock(_mutex);
    return _metrics.contains(hash);
}

void Family::Remove(const Metric* metric)
{
    std::lock_guard lock(_mutex);
    auto it = _hashes.find(metric);
    if (it == _hashes.end()) {
        return;
    }
    // The hash is copied because erasing the entry ends the iterator. The last erase destroys the
    // metric; the pointer passed in serves as a key and is not followed.
    const std::uint64_t hash = it->second;
    _hashes.erase(it);
    _labels.erase(hash);
    _metrics.erase(hash);
}

bool Family::HasConstLabels(const Labels& filter) const
{
    for (const auto& [name, value] : filter) {
        auto it = _constantLabels.find(name);
        if (it == _constantLabels.end() || it->second != value) {
            return false;
        }
    }
    return true;
}

// Labels already in the table were checked when their metric was created, so that path skips the
// checks. The new metric is made under the mutex, so make must not call back into this family.
Metric& Family::AddMetric(const Labels& labels, const std::function<std::unique_ptr<Metric>()>& make)
{
    const std::uint64_t hash = HashLabels(labels);
    std::lock_guard lock(_mutex);
    if (auto it = _metrics.find(hash); it != _metrics.end()) {
        it->second->Clear();
        return *it->second;
    }
    for (const auto& [name, value] : labels) {
        if (!CheckLabelName(name)) {
            throw std::invalid_argument("Invalid label name");
        }
        if (_constantLabels.contains(name)) {
            throw std::invalid_argument("Label name already present in constant labels");
        }
    }
    std::unique_ptr<Metric> metric = make();
    Metric& result = *metric;
    // All three tables or none.
    _metrics.emplace(hash, std::move(metric));
    try {
        _labels.emplace(hash, labels);
        _hashes.emplace(&result, hash);
    } catch (...) {
        // Erasing an absent key does nothing, so this undoes the work whichever of the two
        // insertions threw.
        _labels.erase(hash);
        _metrics.erase(hash);
        throw;
    }
    return result;
}

std::vector<MetricFamily> Family::Collect() const
{
    std::lock_guard lock(_mutex);
    if (_metrics.empty()) {
        return {};
    }
    std::vector<MetricFamily> result(1);
    MetricFamily& record = result.front();
    record.type = static_cast<std::int32_t>(_type);
    record.name = _name;
    record.help = _help;
    record.metrics.reserve(_metrics.size());
    for (const auto& [hash, metric] : _metrics) {
        ClientMetric sample = metric->Collect();
        const Labels& own = _labels.at(hash);
        sample.labels.reserve(_constantLabels.size() + own.size());
        for (const auto& [name, value] : _constantLabels) {
            sample.labels.emplace_back(name, value);
        }
        for (const auto& [name, value] : own) {
            sample.labels.emplace_back(name, value);
        }
        record.metrics.push_back(std::move(sample));
    }
    // Has to come after the last sample is added. It also sorts each sample's labels, so constant
    // and own labels end up interleaved by name.
    record.UpdateLookupTables();
    return result;
}

// The filter is compared with the constant labels alone; a label that belongs to a single metric
// does not select it. The mutex is left to Collect(), as locking it here as well would lock it
// twice.
std::vector<MetricFamily> Family::Collect(const Labels& filter) const
{
    if (!HasConstLabels(filter)) {
        return {};
    }
    return Collect();
}

// The kind is compared before the policy, so a clash of kinds throws under AppendNew too. When
// merging, the search goes on past a family with other constant labels: with {a=1} and {a=2}
// registered, {a=2} finds the second and {a=3} gives null.
Family* Registry::_FindCompatible(const std::string& name, Metric::Type type,
                                  const Labels& constantLabels) const
{
    for (const auto& family : _families) {
        if (family->GetName() != name) {
            continue;
        }
        if (family->GetType() != type) {
            throw std::invalid_argument("Family name already exists with different type");
        }
        if (_policy == Reject) {
            throw std::invalid_argument("Family name already exists");
        }
        if (_policy == MergeSameLabels && family->GetConstantLabels() == constantLabels) {
            return family.get();
        }
    }
    return nullptr;
}

std::vector<MetricFamily> Registry::Collect() const
{
    // An empty filter selects every family.
    return Collect(Labels());
}

std::vector<MetricFamily> Registry::Collect(const Labels& filter) const
{
    std::lock_guard lock(_mutex);
    std::vector<MetricFamily> result;
    for (const auto& family : _families) {
        for (auto& record : family->Collect(filter)) {
            result.push_back(std::move(record));
        }
    }
    return result;
}

}  // namespace metrics
