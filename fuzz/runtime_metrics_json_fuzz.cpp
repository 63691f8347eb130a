// libFuzzer target: any JSON (through the common parser) into the readers of the metrics records: a
// family with its metrics of every kind, a single metric, the value and duration statistics of each
// figure type, and the "metrics" message that carries the families between the service and its servers.
// Readers only return false or throw the JSON errors; what a record writes reads back and writes the same
// text again; a family finds each of its metrics by its labels.
#include "common/json/json_value.h"
#include "fuzz_environment.h"
#include "fuzz_support.h"
#include "json_records.h"
#include "messaging/json_msg.h"
#include "messaging/json_msg_builtin.h"
#include "runtime/metrics/client_metric.h"
#include "runtime/metrics/stat_data.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace {

template <typename R> bool Read(R& record, const JSON::Value& in)
{
    try {
        return record.SetFromJson(in);
    } catch (const JSON::Exception&) {
        return false;
    }
}

// What a record wrote after reading the input reads again, and writes the same text.
template <typename R> void RoundTrip(const JSON::Value& in)
{
    R first;
    if (Read(first, in)) {
        fuzzsupport::CheckRewritesSame(first, Read<R>);
    }
}

void Family(const JSON::Value& in)
{
    RoundTrip<metrics::MetricFamily>(in);
    metrics::MetricFamily family;
    if (!Read(family, in)) {
        return;
    }
    for (const auto& metric : family.metrics) {
        metrics::Labels labels;
        for (const auto& label : metric.labels) {
            labels.emplace(label.name, label.value);
        }
        if (labels.size() != metric.labels.size()) {
            continue;  // a name given twice: no set of labels describes the metric
        }
        const metrics::ClientMetric* found = family.Find(labels);
        Check(found != nullptr && found->labels == metric.labels);
    }
}

void Message(const JSON::Value& in)
{
    std::unique_ptr<Network::JsonMsg> msg = Network::JsonMsg::Create(in, nullptr, nullptr);
    auto* metrics = dynamic_cast<Network::JsonMsgMetrics*>(msg.get());
    if (metrics == nullptr) {
        return;
    }
    JSON::Value written;
    Check(metrics->Serialize(written).IsOk());
    std::unique_ptr<Network::JsonMsg> back = Network::JsonMsg::Create(written, nullptr, nullptr);
    auto* again = dynamic_cast<Network::JsonMsgMetrics*>(back.get());
    Check(again != nullptr && again->GetFamilies().size() == metrics->GetFamilies().size());
    JSON::Value rewritten;
    Check(again->Serialize(rewritten).IsOk());
    Check(rewritten.GetString() == written.GetString());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzsupport::MakeEnvironmentKeepingCrashHandlers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    JSON::Value json;
    if (!fuzzsupport::ParseInput(data, size, json)) {
        return 0;
    }
    Family(json);
    RoundTrip<metrics::ClientMetric>(json);
    RoundTrip<metrics::ValueStatData<double>>(json);
    RoundTrip<metrics::ValueStatData<float>>(json);
    RoundTrip<metrics::ValueStatData<unsigned int>>(json);
    RoundTrip<metrics::ValueStatData<int>>(json);
    RoundTrip<metrics::ValueStatData<unsigned long>>(json);
    RoundTrip<metrics::ValueStatData<long>>(json);
    RoundTrip<metrics::DurationStatData<float>>(json);
    RoundTrip<metrics::DurationStatData<double>>(json);
    RoundTrip<metrics::DurationStatData<int>>(json);
    RoundTrip<metrics::DurationStatData<long>>(json);
    Message(json);
    return 0;
}
