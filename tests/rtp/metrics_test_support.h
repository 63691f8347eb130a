#pragma once

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/json/json_value.h"
#include "media/stretch/stretch_buffer.h"
#include "rtp/metrics/rtp_audio_stats_data.h"
#include "runtime/metrics/metrics.h"
#include "support/pinned_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <cwchar>
#include <sstream>
#include <string>
#include <vector>

namespace metrics_test {

// One line per collected metric: "family|kind|help|name=value,..." with the labels in name order,
// sorted, so that a whole registry compares as one list.
inline std::vector<std::string> Describe(const std::vector<metrics::MetricFamily>& families)
{
    std::vector<std::string> lines;
    for (const auto& family : families) {
        for (const auto& metric : family.metrics) {
            std::vector<metrics::ClientMetric::Label> labels = metric.labels;
            std::sort(labels.begin(), labels.end());
            std::string line = family.name + "|" + std::to_string(family.type) + "|" + family.help + "|";
            for (size_t i = 0; i < labels.size(); ++i) {
                line += (i ? "," : "") + labels[i].name + "=" + labels[i].value;
            }
            lines.push_back(line);
        }
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The families written to their JSON form and read back, as a peer receives them.
inline std::vector<metrics::MetricFamily> ThroughJson(const std::vector<metrics::MetricFamily>& families)
{
    std::vector<metrics::MetricFamily> read(families.size());
    for (size_t i = 0; i < families.size(); ++i) {
        JSON::Value value;
        families[i].GetToJson(value);
        EXPECT_TRUE(read[i].SetFromJson(value));
    }
    return read;
}

// The value of the collected metric with exactly these labels, constant labels included.
template <typename Kind>
Kind CollectedValue(const std::vector<metrics::MetricFamily>& families, const metrics::Labels& labels)
{
    for (const auto& family : families) {
        if (const auto* metric = family.Find(labels)) {
            if (const auto* value = std::get_if<Kind>(&metric->value)) {
                return *value;
            }
            ADD_FAILURE() << "another kind of metric under the labels";
            return Kind();
        }
    }
    ADD_FAILURE() << "no metric under the labels";
    return Kind();
}

inline int64_t CounterValue(const metrics::Registry& registry, const metrics::Labels& labels)
{
    return CollectedValue<metrics::ClientMetric::Counter>(registry.Collect(), labels).value;
}

// A collected statistic that never saw a value is the default sample: steps are 0 then.
inline uint64_t DurationSteps(const metrics::Registry& registry, const metrics::Labels& labels)
{
    for (const auto& family : registry.Collect()) {
        if (const auto* metric = family.Find(labels)) {
            const auto* value = std::get_if<metrics::ClientMetric::DurationStat>(&metric->value);
            return value ? value->steps : 0;
        }
    }
    ADD_FAILURE() << "no metric under the labels";
    return 0;
}

// A stretch buffer that only reports the fill level the test sets.
class FillLevelBuffer : public Media::ISyncStretchBuffer
{
public:
    bool PushData(const float*, const media::SampleCounter&) override { return true; }
    bool PushData(const Media::StretchBufProducer&, const media::SampleCounter&) override { return true; }
    bool PushData(const media::AudioBuffer&) override { return true; }
    bool PullData(media::AudioBuffer&) override { return true; }
    bool PullData(float*, const media::SampleCounter&) override { return true; }
    uint64_t GetNumElems() const override { return frames.load(); }
    void SetBufferEventCallback(const Media::StretchBufEventCallback&) override {}
    void SetBufferLogCallback(const Media::StretchBufLogCallback&) override {}
    double GetIoRatio() const override { return 1.0; }
    double SetIoRatio(const double&) override { return 1.0; }

    std::atomic<uint64_t> frames{0};
};

}  // namespace metrics_test

namespace metrics_test {

// The local time of day of a wall-clock instant, as the statistics texts show it.
inline std::wstring LocalTimeOfDay(int64_t ns)
{
    const std::time_t t = static_cast<std::time_t>(ns / 1000000000);
    std::tm local{};
    localtime_r(&t, &local);
    wchar_t text[16];
    std::wcsftime(text, 16, L"%T", &local);
    return text;
}

// A set's statistics text; reported receives the set's answer.
inline std::wstring Collect(Network::IRtpAudioStatsData& set, bool* reported = nullptr)
{
    std::wostringstream out;
    const bool result = set.CollectStatistics(out);
    if (reported) {
        *reported = result;
    }
    return out.str();
}

// The process log's line separator, which the statistics texts put between their lines.
inline std::wstring Separator()
{
    return Environment()->DebugLog()->lineBreak;
}

using quillon_test::PinnedClock;

}  // namespace metrics_test
