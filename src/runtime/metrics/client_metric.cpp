/*
 * Turns collected metric samples into JSON objects and back, and finds a sample in a family by its
 * labels. Writing runs downwards: a family writes its metrics, a metric its labels, kind number
 * and time, and the variant's active kind then adds its members to the same object. Reading takes
 * the same path, with the number under "VarType" choosing the kind. The label lookup is an index
 * derived from the metrics, so it has to be rebuilt whenever they change.
 */
#include "runtime/metrics/client_metric.h"

#include "common/json/json_value.h"
#include "common/text/text_convert.h"
#include "runtime/metrics/family.h"

#include <algorithm>

namespace metrics {
namespace {

std::wstring Wide(const std::string& utf8)
{
    return text::UTF8_UTF16(utf8);
}

// The fallback is an empty string, so a missing key is no error here; a caller that needs the text
// must test for it, as Label::SetFromJson does.
std::string Narrow(const JSON::Value& object, const wchar_t* key)
{
    return text::UTF16_UTF8(object.TryGet<std::wstring>(key, std::wstring()));
}

// Writes the kind's text as "Type" and returns the "Value" member for the caller to fill.
JSON::Value& PutKind(JSON::Value& metric, const wchar_t* type)
{
    metric[L"Type"] = type;
    return metric[L"Value"];
}

// Writes the records as an array, one object per record, in vector order.
template <typename Record> void PutArray(JSON::Value& target, const std::vector<Record>& records)
{
    // The sizing runs for an empty vector too, so that the target still becomes an array. GetArray
    // refuses anything else, and a metric without labels could not be read back.
    target.SetArraySize(0);
    target.SetArraySize(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        records[i].GetToJson(target[i]);
    }
}

// Refills the records from an array; false when it is not an array or a record fails to read. The
// records read so far, the failing one included, stay.
template <typename Record> bool GetArray(const JSON::Value& source, std::vector<Record>& records)
{
    records.clear();
    if (source.Type() != JSON::ObjectType_t::Array) {
        return false;
    }
    const std::size_t n = source.ArraySize();
    for (std::size_t i = 0; i < n; ++i) {
        records.emplace_back();
        if (!records.back().SetFromJson(source[i])) {
            return false;
        }
    }
    return true;
}

// Reads a fresh value of the kind and stores it only when the read succeeded.
template <typename Kind> bool ReadKind(const JSON::Value& object, ClientMetric::Value& value)
{
    // Reading into a local protects the caller's value when a kind fails halfway, such as a
    // histogram that has taken its count and sum before its bucket array is refused.
    Kind fresh;
    if (!fresh.SetFromJson(object)) {
        return false;
    }
    value = std::move(fresh);
    return true;
}

// The numbers must follow the order of the alternatives in ClientMetric::Value, because VarType()
// writes the variant's index: a Histogram has index 5 and is read by case 5. The -1 of a metric
// without a value falls to the default and fails.
bool ReadKindAt(int kind, const JSON::Value& object, ClientMetric::Value& value)
{
    switch (kind) {
    case 0:
        return ReadKind<ClientMetric::Counter>(object, value);
    case 1:
        return ReadKind<ClientMetric::Gauge>(object, value);
    case 2:
        return ReadKind<ClientMetric::Summary>(object, value);
    case 3:
        return ReadKind<ClientMetric::DurationStat>(object, value);
    case 4:
        return ReadKind<ClientMetric::ValueStat>(object, value);
    case 5:
        return ReadKind<ClientMetric::Histogram>(object, value);
    case 6:
        return ReadKind<ClientMetric::Info>(object, value);
    case 7:
        return ReadKind<ClientMetric::Untyped>(object, value);
    default:
        return false;
    }
}

}  // namespace

// ---- labels and value kinds ----

void ClientMetric::Label::GetToJson(JSON::Value& object) const
{
    object[L"Name"] = Wide(name);
    object[L"Value"] = Wide(value);
}

bool ClientMetric::Label::SetFromJson(const JSON::Value& object)
{
    name = Narrow(object, L"Name");
    value = Narrow(object, L"Value");
    return !name.empty();
}

void ClientMetric::Counter::GetToJson(JSON::Value& metric) const
{
    PutKind(metric, L"Counter") = value;
}

bool ClientMetric::Counter::SetFromJson(const JSON::Value& metric)
{
    value = metric.TryGet<long>(L"Value", 0);
    return true;
}

void ClientMetric::Gauge::GetToJson(JSON::Value& metric) const
{
    PutKind(metric, L"Gauge") = value;
}

bool ClientMetric::Gauge::SetFromJson(const JSON::Value& metric)
{
    value = metric.TryGet<double>(L"Value", 0);
    return true;
}

void ClientMetric::Untyped::GetToJson(JSON::Value& metric) const
{
    PutKind(metric, L"Untyped") = value;
}

bool ClientMetric::Untyped::SetFromJson(const JSON::Value& metric)
{
    value = metric.TryGet<double>(L"Value", 0);
    return true;
}

void ClientMetric::Info::GetToJson(JSON::Value& metric) const
{
    PutKind(metric, L"Info") = Wide(text);
}

bool ClientMetric::Info::SetFromJson(const JSON::Value& metric)
{
    text = Narrow(metric, L"Value");
    return true;
}

void ClientMetric::Quantile::GetToJson(JSON::Value& object) const
{
    object[L"Q"] = quantile;
    object[L"V"] = value;
}

bool ClientMetric::Quantile::SetFromJson(const JSON::Value& object)
{
    quantile = object.TryGet<double>(L"Q", 0);
    value = object.TryGet<double>(L"V", 0);
    return true;
}

void ClientMetric::Bucket::GetToJson(JSON::Value& object) const
{
    object[L"CumulativeCount"] = cumulativeCount;
    object[L"UpperBound"] = upperBound;
}

bool ClientMetric::Bucket::SetFromJson(const JSON::Value& object)
{
    cumulativeCount = object.TryGet<unsigned long>(L"CumulativeCount", 0);
    upperBound = object.TryGet<double>(L"UpperBound", 0);
    return true;
}

void ClientMetric::Histogram::GetToJson(JSON::Value& metric) const
{
    JSON::Value& object = PutKind(metric, L"Histogram");
    object[L"Count"] = count;
    object[L"Sum"] = sum;
    PutArray(object[L"Buckets"], buckets);
}

bool ClientMetric::Histogram::SetFromJson(const JSON::Value& metric)
{
    const JSON::Value& object = metric[L"Value"];
    count = object.TryGet<unsigned long>(L"Count", 0);
    sum = object.TryGet<double>(L"Sum", 0);
    return GetArray(object[L"Buckets"], buckets);
}

void ClientMetric::Summary::GetToJson(JSON::Value& metric) const
{
    JSON::Value& object = PutKind(metric, L"Summary");
    object[L"Period"] = periodUs;
    object[L"Count"] = count;
    object[L"Sum"] = sum;
    object[L"Avg"] = average;
    object[L"Max"] = maximum;
    object[L"Min"] = minimum;
    PutArray(object[L"Quantiles"], quantiles);
}

bool ClientMetric::Summary::SetFromJson(const JSON::Value& metric)
{
    const JSON::Value& object = metric[L"Value"];
    count = object.TryGet<unsigned long>(L"Count", 0);
    sum = object.TryGet<double>(L"Sum", 0);
    // Reset rather than left alone, since the object may hold figures of an earlier sample that do
    // not belong to the new count and sum.
    periodUs = 0;
    average = maximum = minimum = 0;
    maxTimeUs = 0;
    return GetArray(object[L"Quantiles"], quantiles);
}

void ClientMetric::DurationStat::GetToJson(JSON::Value& metric) const
{
    // The base class name is needed: an unqualified call would pick this override again and
    // recurse without end.
    DurationStatData<long>::GetToJson(PutKind(metric, L"DurationStat"));
}

bool ClientMetric::DurationStat::SetFromJson(const JSON::Value& metric)
{
    return DurationStatData<long>::SetFromJson(metric[L"Value"]);
}

void ClientMetric::ValueStat::GetToJson(JSON::Value& metric) const
{
    ValueStatData<double>::GetToJson(PutKind(metric, L"ValueStat"));
}

bool ClientMetric::ValueStat::SetFromJson(const JSON::Value& metric)
{
    return ValueStatData<double>::SetFromJson(metric[L"Value"]);
}

// ---- metric ----

void ClientMetric::GetToJson(JSON::Value& object) const
{
    object[L"VarType"] = VarType();
    object[L"Timestamp"] = timestamp;
    PutArray(object[L"Labels"], labels);
    // On a variant left without a value std::visit would throw std::bad_variant_access; such a
    // metric is written with "VarType" -1 and no kind members.
    if (!value.valueless_by_exception()) {
        std::visit([&](const auto& kind) { kind.GetToJson(object); }, value);
    }
}

bool ClientMetric::SetFromJson(const JSON::Value& object)
{
    // A bad label array leaves the old timestamp and value in place, while a bad value leaves the
    // old value beside new labels and a new timestamp. After false the object may therefore mix
    // two samples.
    if (!GetArray(object[L"Labels"], labels)) {
        return false;
    }
    timestamp = object.TryGet<long>(L"Timestamp", 0);
    return ReadKindAt(object.TryGet<int>(L"VarType", -1), object, value);
}

// ---- family ----

void MetricFamily::UpdateLookupTables()
{
    _lookup.clear();
    for (std::size_t i = 0; i < metrics.size(); ++i) {
        auto& labels = metrics[i].labels;
        // HashLabels depends on the order of the labels, so each set is brought into one order, by
        // name and then value: {b=2, a=1} and {a=1, b=2} both hash as a, b. Find matches when its
        // Labels are walked in that order.
        std::sort(labels.begin(), labels.end());
        _lookup.try_emplace(Family::HashLabels(labels), i);
    }
}

// Needs UpdateLookupTables to have run since the last change to metrics. The pointer refers into
// that vector and ends with any change that moves or removes its elements.
const ClientMetric* MetricFamily::Find(const Labels& labels) const
{
    auto it = _lookup.find(Family::HashLabels(labels));
    return it == _lookup.end() ? nullptr : &metrics[it->second];
}

void MetricFamily::GetToJson(JSON::Value& object) const
{
    object[L"Name"] = Wide(name);
    object[L"Help"] = Wide(help);
    object[L"Type"] = type;
    PutArray(object[L"Metrics"], metrics);
}

bool MetricFamily::SetFromJson(const JSON::Value& object)
{
    name = Narrow(object, L"Name");
    help = Narrow(object, L"Help");
    type = object.TryGet<int>(L"Type", -1);
    // This exit comes before metrics is touched: name and help are new, but the old metrics and
    // their index remain and still fit each other.
    if (type == -1) {
        return false;
    }
    const JSON::Value& list = object[L"Metrics"];
    bool result = false;
    try {
        result = GetArray(list, metrics);
    } catch (const std::exception&) {
        result = false;
    }
    // Runs after a failure or a caught exception too, since the records may already be replaced.
    // If five were held and the second new one fails to read, two remain, while the old index
    // would still give positions up to 4.
    UpdateLookupTables();
    return result;
}

}  // namespace metrics
