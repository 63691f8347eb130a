#pragma once

#include "runtime/metrics/counter.h"
#include "runtime/metrics/family.h"
#include "runtime/metrics/metric.h"
#include "runtime/metrics/value_stat.h"

#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>

namespace metrics {

// The label pairs of the audio controller's metrics; readers of the collected metrics look for these
// texts.
inline constexpr std::pair<const char*, const char*> LabelCompQuillonAudioMultiProcessor{
    CompId, "quillon_audio_multiprocessor"};
inline constexpr std::pair<const char*, const char*> LabelQuillonProcessingCycleTime{
    ParamId, "processing_cycle_total_time"};
inline constexpr std::pair<const char*, const char*> LabelQuillonProcessingIdleTime{
    ParamId, "processing_cycle_idle_time"};
inline constexpr std::pair<const char*, const char*> LabelQuillonProcessingSyncErrorsCount{
    ParamId, "processing_sync_errors_count"};

}  // namespace metrics

namespace quillon {

// The audio controller's metric families in a registry, the three metrics its cycle updates, and its
// once-a-minute statistics text, which resets the figures it reports. The registry owns the families
// and must outlive this object. Throws std::invalid_argument when a family of the same name but another
// kind is registered already.
class AudioControllerMetrics
{
public:
    AudioControllerMetrics(metrics::Registry& registry,
                           const std::map<std::string, std::string>& constantLabels);
    AudioControllerMetrics(const AudioControllerMetrics&) = delete;
    AudioControllerMetrics& operator=(const AudioControllerMetrics&) = delete;
    virtual ~AudioControllerMetrics() = default;

    virtual void CollectStatistics(std::wostringstream& out);

protected:
    // Null when absent; every use is skipped then.
    metrics::DurationStat<long>* _cycleTime = nullptr;
    metrics::DurationStat<long>* _idleTime = nullptr;
    metrics::Counter<long>* _syncErrors = nullptr;

private:
    metrics::Registry& _registry;
    const std::map<std::string, std::string> _constantLabels;
    std::mutex _mutex;
    metrics::CustomFamily<metrics::DurationStat<long>>* _benchmarks = nullptr;
    metrics::CustomFamily<metrics::ValueStat<double>>* _statistics = nullptr;
    metrics::CustomFamily<metrics::Counter<long>>* _counters = nullptr;
};

}  // namespace quillon
