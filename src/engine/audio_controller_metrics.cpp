/*
 * Registers the controller's metric families and turns the collected figures into text. The
 * constructor fetches pointers to registry-owned metrics, which the controller's clock tick then
 * updates, and CollectStatistics takes the figures, resets them and writes them out.
 */
#include "engine/audio_controller_metrics.h"

#include "common/debug_log.h"
#include "common/environment.h"

namespace quillon {

AudioControllerMetrics::AudioControllerMetrics(metrics::Registry& registry,
                                               const std::map<std::string, std::string>& constantLabels)
    : _registry(registry), _constantLabels(constantLabels)
{
    const metrics::Labels labels(_constantLabels.begin(), _constantLabels.end());
    _benchmarks = &_registry.AddFamily<metrics::DurationStat<long>>(
        "Benchmarks", "Quillon Audio Controller runtime timing metrics", labels);
    _statistics = &_registry.AddFamily<metrics::ValueStat<double>>(
        "Statistics", "Quillon runtime statistics metrics", labels);
    _counters =
        &_registry.AddFamily<metrics::Counter<long>>("Counters", "Quillon runtime counters metrics", labels);

    // Builds the single-label set that tells one metric from another within its family; the
    // constant labels sit on the family itself.
    const auto param = [](const std::pair<const char*, const char*>& pair) {
        return metrics::Labels{{pair.first, pair.second}};
    };
    _cycleTime = &_benchmarks->Add(param(metrics::LabelQuillonProcessingCycleTime));
    _idleTime = &_benchmarks->Add(param(metrics::LabelQuillonProcessingIdleTime));
    _syncErrors = &_counters->Add(param(metrics::LabelQuillonProcessingSyncErrorsCount));
}

void AudioControllerMetrics::CollectStatistics(std::wostringstream& out)
{
    long syncErrors = 0;
    metrics::DurationStatData<long> cycle;
    metrics::DurationStatData<long> idle;
    {
        // The lock covers only taking and resetting the figures, so two collectors can't report
        // the same interval. The text is built afterwards from local copies, which stay zero or
        // default for an absent metric.
        std::lock_guard lock(_mutex);
        if (_syncErrors) {
            syncErrors = _syncErrors->Value();
            _syncErrors->Clear();
        }
        if (_cycleTime) {
            cycle = _cycleTime->Get(true);
        }
        if (_idleTime) {
            idle = _idleTime->Get(true);
        }
    }
    const auto log = Environment()->DebugLog();
    // Without a log to supply its line break, CR LF is used.
    const std::wstring nl = log ? log->lineBreak : std::wstring(L"\r\n");
    out << nl << L"STATISTICS: Quillon Audio Controller: " << nl << L"SyncErrors: " << syncErrors << nl
        << L"CycleTime (mks):";
    cycle.ToStream(out);
    out << nl << L"IdleTime (mks):";
    idle.ToStream(out);
}

}  // namespace quillon
