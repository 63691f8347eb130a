#pragma once

#include "rtp/metrics/rtp_audio_stats_data.h"
#include "rtp/stretch_buffer_context.h"
#include "runtime/metrics/counter.h"
#include "runtime/metrics/value_stat.h"

#include <mutex>
#include <sstream>
#include <string>

namespace Media {
class ISyncStretchBuffer;
}

namespace Network {

// The metrics of a stretch buffer: failed pushes and pulls and dropped packets per observation period
// and in total, the wall-clock time of the last of each, the fill level in ms, the time of every push and
// pull, and a description of the buffer. Error and drop updates, Reset and CollectStatistics serialise on
// the set's mutex, so a collection sees consistent period and total counts and loses none; the fill level
// and the times of the pushes and pulls take no lock at all: pushes come from one thread at a time, and so
// do pulls.
class RtpStretchBufferMetrics : public IRtpAudioStatsData
{
public:
    // Families are found or made with the caller's constant labels; a clash throws. componentId names
    // the buffer in its description metric. The buffer is not owned and must outlive the set (a null
    // one counts as empty). Metrics that cannot be made are logged and their updates do nothing.
    RtpStretchBufferMetrics(metrics::Registry& registry, const metrics::Labels& constantLabels,
                            const std::string& componentId, const StretchBufferContext& context,
                            Media::ISyncStretchBuffer* buffer);

    // Every counter, gauge and statistic; the description stays.
    void Reset() override;
    void InitMetrics() override;
    // The statistics block, when anything was pushed, pulled or measured since the last one; it closes
    // the observation period. Always false.
    bool CollectStatistics(std::wostringstream& out) override;

    // One pull from or push into the buffer that began at beginMks (HRT_GetMicrosec) with result ok. A
    // failed push counts only while the context's state log is on.
    virtual void OnMetricsPull(long beginMks, bool ok);
    virtual void OnMetricsPush(long beginMks, bool ok);
    // The same with the end mark the caller read; frames: the buffer's fill it saw at that end.
    void OnMetricsPullAt(long beginMks, long endMks, bool ok, uint64_t frames);
    void OnMetricsPushAt(long beginMks, long endMks, bool ok, uint64_t frames);
    void OnMetricsDropPacket();
    // Ask for what a push or a pull updates, ahead of it.
    void PrefetchPush() const;
    void PrefetchPull() const;

protected:
    // Describes the buffer as "<type>.<OnPull|OnPush>[<delay>:<max delay>]".
    void SetDescription(StretchBufferType type);

    const StretchBufferContext _context;
    Media::ISyncStretchBuffer* const _buffer;
    metrics::CustomFamily<metrics::Counter<long>>& _periodErrors;
    metrics::CustomFamily<metrics::Counter<long>>& _totalErrors;
    metrics::CustomFamily<metrics::ValueStat<double>>& _bufferSize;
    metrics::CustomFamily<metrics::DurationStat<long>>& _timing;
    metrics::CustomFamily<metrics::Gauge<long>>& _lastErrors;
    metrics::CustomFamily<metrics::Info>& _info;
    metrics::Info* _description = nullptr;
    metrics::Counter<long>* _periodPullErrors = nullptr;
    metrics::Counter<long>* _periodPushErrors = nullptr;
    metrics::Counter<long>* _periodDrops = nullptr;
    metrics::Counter<long>* _totalPullErrors = nullptr;
    metrics::Counter<long>* _totalPushErrors = nullptr;
    metrics::Counter<long>* _totalDrops = nullptr;
    metrics::ValueStat<double>* _fillLevel = nullptr;
    metrics::DurationStat<long>* _pushTime = nullptr;
    metrics::DurationStat<long>* _pullTime = nullptr;
    metrics::Gauge<long>* _lastPullError = nullptr;
    metrics::Gauge<long>* _lastPushError = nullptr;
    metrics::Gauge<long>* _lastDrop = nullptr;
    std::mutex _mutex;

private:
    void _ObserveFillLevel(uint64_t frames, metrics::OneWriter side);
    // The error counts of a failed pull or push, under the mutex.
    void _CountPullError();
    void _CountPushError();
};

// The set of the soxr stretch buffer: the base's metrics, described as a soxr buffer, plus the io ratio
// (while the context's trace log is on) and the conversion and resampling times (while its state log is
// on; resampling times need both).
class RtpSoxrStretchBufferMetrics : public RtpStretchBufferMetrics
{
public:
    RtpSoxrStretchBufferMetrics(metrics::Registry& registry, const metrics::Labels& constantLabels,
                                const StretchBufferContext& context, Media::ISyncStretchBuffer* buffer);

    void Reset() override;
    void InitMetrics() override;
    // The base's block, then the soxr block, which is written even when nothing was measured.
    bool CollectStatistics(std::wostringstream& out) override;

    void OnMetricsIoRatioChanged(double ratio);
    // A fill level the buffer measured itself.
    void OnMetricsBufferSizeChanged(double milliseconds);
    void OnMetricsResamplingComplete(long beginMks);
    void OnMetricsConversionComplete(long beginMks);

private:
    metrics::ValueStat<double>* _ioRatio = nullptr;
    metrics::DurationStat<long>* _resamplingTime = nullptr;
    metrics::DurationStat<long>* _conversionTime = nullptr;
    // Guards Reset and CollectStatistics of the soxr part; never taken while the base's mutex is held.
    std::mutex _soxrMutex;
};

}  // namespace Network
