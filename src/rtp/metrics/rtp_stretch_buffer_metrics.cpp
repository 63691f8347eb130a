/*
 * Keeps the statistics of a stretch buffer and writes them out as log text. OnMetricsPushAt and
 * OnMetricsPullAt record fill level and duration without a lock, each under its own writer slot,
 * while error and drop counts go through _mutex. CollectStatistics copies the values under that
 * lock, restarts the period counters and formats the text after releasing it. The soxr set adds
 * its io ratio, conversion and resampling figures, depending on the log flags of the context.
 * Metrics are made in InitMetrics, and updates test their pointer first, so a metric that was not
 * made is skipped.
 */
#include "rtp/metrics/rtp_stretch_buffer_metrics.h"

#include "common/text/string_format.h"
#include "common/text/text_convert.h"
#include "common/time/clock.h"
#include "media/stretch/stretch_buffer.h"
#include "rtp/metrics/rtp_metric_labels.h"
#include "rtp/rtp_sync_scheme.h"
#include "runtime/statistics/stat_clock.h"

#include <ctime>
#include <iomanip>
#include <stdexcept>

namespace Network {
namespace {

// The pushes come from one thread at a time and the pulls from one: each side updates its statistics
// without a lock.
constexpr metrics::OneWriter kPushSide{0};
constexpr metrics::OneWriter kPullSide{1};

const wchar_t kHeader[] = L"STATISTICS: RtpStretchBuffer: ";
const wchar_t kSoxrHeader[] = L"STATISTICS: SoxrStretchBuffer: ";

// The local time of day of a wall-clock instant; 0 shows the epoch's.
struct TimeOfDay
{
    // Nanoseconds since 1970. Present-day values are above 10^18, so long has to be 64 bits wide.
    long ns;
};

std::wostream& operator<<(std::wostream& out, TimeOfDay time)
{
    long seconds = time.ns / 1000000000;
    // Division truncates toward zero, so an instant before 1970 with a fraction needs one second
    // less. For -1 ns the quotient is 0 and the remainder -1, which gives second -1, the last one
    // before the epoch.
    if (time.ns % 1000000000 < 0) {
        --seconds;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    // localtime_r fills the caller's own struct, where localtime would use a buffer shared between
    // threads.
    localtime_r(&t, &local);
    return out << std::put_time(&local, L"%T");
}

// Gives the info metric a component id exactly once: from the constant labels when they have one,
// otherwise from componentId.
metrics::Labels DescriptionLabels(const metrics::Labels& constantLabels, const std::string& componentId)
{
    // The registry refuses a metric label that repeats a constant one.
    if (constantLabels.contains(metrics::CompId)) {
        return {metrics::LabelDescription};
    }
    return {{metrics::CompId, componentId}, metrics::LabelDescription};
}

// Reading leaves the counter as it is; period counters are cleared separately by
// CollectStatistics. A metric that was not made reads as 0.
long Take(metrics::Counter<long>* counter)
{
    return counter ? counter->Value() : 0;
}

long Take(metrics::Gauge<long>* gauge)
{
    return gauge ? gauge->Value() : 0;
}

// The return type comes from an unevaluated call, so one template serves value and duration
// statistics. A null stat gives default-constructed data and is not dereferenced.
template <typename Stat> auto Snapshot(Stat* stat) -> decltype(stat->Get(true))
{
    return stat ? stat->Get(true) : decltype(stat->Get(true))();
}

}  // namespace

// The families are added in the initializer list, outside the try block, so a failure there leaves
// the constructor as an exception. _description is made from _info, so _info must be declared
// before it in the class.
RtpStretchBufferMetrics::RtpStretchBufferMetrics(metrics::Registry& registry,
                                                 const metrics::Labels& constantLabels,
                                                 const std::string& componentId,
                                                 const StretchBufferContext& context,
                                                 Media::ISyncStretchBuffer* buffer)
    : IRtpAudioStatsData(registry, componentId), _context(context), _buffer(buffer),
      _periodErrors(registry.AddFamily<metrics::Counter<long>>("period_rtp_errors",
                                                               "Observation period errors", constantLabels)),
      _totalErrors(registry.AddFamily<metrics::Counter<long>>("total_rtp_errors",
                                                              "Total app life cycle errors", constantLabels)),
      _bufferSize(registry.AddFamily<metrics::ValueStat<double>>(
          "buffer_size", "Stretch buffer size statistics (ms)", constantLabels)),
      _timing(registry.AddFamily<metrics::DurationStat<long>>(
          "buffer_timing", "Stretch buffer timing statistics", constantLabels)),
      _lastErrors(registry.AddFamily<metrics::Gauge<long>>(
          "rtp_stretch_last_err_time", "Last stretch buffer error timepoints", constantLabels)),
      _info(registry.AddFamily<metrics::Info>("info", "Stretch buffer information", constantLabels)),
      _description(&_info.Add(DescriptionLabels(constantLabels, componentId)))
{
    // An exception here is logged and the object stays usable. The metrics that follow the failing
    // one are not assigned, which is one reason the updates test their pointers.
    try {
        SetDescription(_context.stretchBufferType);
        InitMetrics();
    } catch (const std::exception& error) {
        LogException(L"RtpStretchBuffer exception: %ls", error);
    }
}

// With resampleOnPull set, delay 20 and delayMax 60, the text is the type's name followed by
// .OnPull[20:60].
void RtpStretchBufferMetrics::SetDescription(StretchBufferType type)
{
    const std::wstring text =
        wstring_format(L"%ls.%ls[%d:%d]", Media::StretchBufferTypeToStr(type),
                       _context.resampleOnPull ? L"OnPull" : L"OnPush", _context.delay, _context.delayMax);
    _description->Set(text::UTF16_UTF8(text));
}

// Period and total counters share their parameter labels and are told apart by family and by
// LabelPeriod. The fill level and the last-error gauges get the parameter label alone:
// ClientMetricsParser compares whole label sets, so one more label here would hide them from it.
// The method must bear being run twice, as the soxr constructor runs it again.
void RtpStretchBufferMetrics::InitMetrics()
{
    _periodPullErrors = &_periodErrors.Add({metrics::LabelPullErrors});
    _periodPushErrors = &_periodErrors.Add({metrics::LabelPushErrors});
    _periodDrops = &_periodErrors.Add({metrics::LabelDropPackets});
    _totalPullErrors = &_totalErrors.Add({metrics::LabelPullErrors, metrics::LabelPeriod});
    _totalPushErrors = &_totalErrors.Add({metrics::LabelPushErrors, metrics::LabelPeriod});
    _totalDrops = &_totalErrors.Add({metrics::LabelDropPackets, metrics::LabelPeriod});
    _fillLevel = &_bufferSize.Add({metrics::LabelBufferSize});
    _pushTime = &_timing.Add({metrics::LabelPushTime});
    _pullTime = &_timing.Add({metrics::LabelPullTime});
    _lastPullError = &_lastErrors.Add({metrics::LabelLastErrPullTime});
    _lastPushError = &_lastErrors.Add({metrics::LabelLastErrPushTime});
    _lastDrop = &_lastErrors.Add({metrics::LabelLastErrDropPacketTime});
}

void RtpStretchBufferMetrics::_ObserveFillLevel(uint64_t frames, metrics::OneWriter side)
{
    if (!_fillLevel) {
        return;
    }
    // Frames per ms, whole: 44 at 44.1 kHz. Below 1 kHz there is none, and the level shows as 0.
    const uint32_t perMs = _context.format.GetSampleFrequency() / 1000;
    // The cast keeps the fraction: 960 frames at 48 kHz give 20.0 ms. With the whole 44 frames per
    // ms of 44.1 kHz, 441 frames give about 10.02 ms rather than 10.
    _fillLevel->Observe(perMs == 0 ? 0.0 : static_cast<double>(frames) / perMs, side);
}

void RtpStretchBufferMetrics::_CountPullError()
{
    // The same lock covers the read and clear in CollectStatistics, so an error cannot fall
    // between the two and be lost from the period count.
    std::lock_guard lock(_mutex);
    if (_totalPullErrors) {
        _totalPullErrors->Increment();
    }
    if (_periodPullErrors) {
        _periodPullErrors->Increment();
    }
    if (_lastPullError) {
        _lastPullError->Set(StatisticsClock::NowNs());
    }
}

void RtpStretchBufferMetrics::_CountPushError()
{
    std::lock_guard lock(_mutex);
    if (_totalPushErrors) {
        _totalPushErrors->Increment();
    }
    if (_periodPushErrors) {
        _periodPushErrors->Increment();
    }
    if (_lastPushError) {
        _lastPushError->Set(StatisticsClock::NowNs());
    }
}

// beginMks must be an HRT_GetMicrosec reading, because the end mark is taken from that clock here.
// Without a buffer the level is recorded as 0 frames.
void RtpStretchBufferMetrics::OnMetricsPull(long beginMks, bool ok)
{
    OnMetricsPullAt(beginMks, HRT_GetMicrosec(), ok, _buffer ? _buffer->GetNumElems() : 0);
}

void RtpStretchBufferMetrics::OnMetricsPush(long beginMks, bool ok)
{
    OnMetricsPushAt(beginMks, HRT_GetMicrosec(), ok, _buffer ? _buffer->GetNumElems() : 0);
}

// Must be called from the pulling thread only, since it writes through kPullSide without a lock. A
// failed pull still records its level and duration; only the error count takes the lock.
void RtpStretchBufferMetrics::OnMetricsPullAt(long beginMks, long endMks, bool ok, uint64_t frames)
{
    _ObserveFillLevel(frames, kPullSide);
    if (!ok) {
        _CountPullError();
    }
    if (_pullTime) {
        _pullTime->Observe(beginMks, endMks, kPullSide);
    }
}

// The push counterpart, bound to the pushing thread through kPushSide. Failed pushes are counted
// only with stateLogEnabled on, while failed pulls are counted whatever the flags say.
void RtpStretchBufferMetrics::OnMetricsPushAt(long beginMks, long endMks, bool ok, uint64_t frames)
{
    _ObserveFillLevel(frames, kPushSide);
    if (!ok && _context.stateLogEnabled) {
        _CountPushError();
    }
    if (_pushTime) {
        _pushTime->Observe(beginMks, endMks, kPushSide);
    }
}

void RtpStretchBufferMetrics::PrefetchPush() const
{
    // These are the two metrics OnMetricsPushAt writes on each call; keep the two methods in step
    // when one changes.
    if (_fillLevel && _pushTime) {
        _fillLevel->Prefetch(kPushSide);
        _pushTime->Prefetch();
    }
}

void RtpStretchBufferMetrics::PrefetchPull() const
{
    if (_fillLevel && _pullTime) {
        _fillLevel->Prefetch(kPullSide);
        _pullTime->Prefetch();
    }
}

void RtpStretchBufferMetrics::OnMetricsDropPacket()
{
    // Period count, total and time change under one lock, so a report does not show a drop in one
    // of them and miss it in another.
    std::lock_guard lock(_mutex);
    if (_periodDrops) {
        _periodDrops->Increment();
    }
    if (_totalDrops) {
        _totalDrops->Increment();
    }
    if (_lastDrop) {
        _lastDrop->Set(StatisticsClock::NowNs());
    }
}

// Clears the totals and last-error times too, unlike CollectStatistics, which restarts only the
// period counters among the error figures.
void RtpStretchBufferMetrics::Reset()
{
    std::lock_guard lock(_mutex);
    ClearMetrics({_periodPullErrors, _periodPushErrors, _periodDrops, _totalPullErrors, _totalPushErrors,
                  _totalDrops, _lastPullError, _lastPushError, _lastDrop, _pushTime, _pullTime, _fillLevel});
}

bool RtpStretchBufferMetrics::CollectStatistics(std::wostringstream& out)
{
    long periodDrops = 0;
    long periodPullErrors = 0;
    long periodPushErrors = 0;
    long totalDrops = 0;
    long totalPullErrors = 0;
    long totalPushErrors = 0;
    long lastDrop = 0;
    long lastPullError = 0;
    long lastPushError = 0;
    metrics::ValueStatData<double> fillLevel;
    metrics::DurationStatData<long> pushTime;
    metrics::DurationStatData<long> pullTime;
    {
        std::lock_guard lock(_mutex);
        // Each push and pull observes the fill level, so an empty one means there is no traffic to
        // report. Leaving here writes nothing and clears nothing: period errors and drops counted
        // so far stay for a later report.
        if (!_fillLevel || _fillLevel->IsEmpty()) {
            return false;
        }
        periodPullErrors = Take(_periodPullErrors);
        periodPushErrors = Take(_periodPushErrors);
        periodDrops = Take(_periodDrops);
        totalPullErrors = Take(_totalPullErrors);
        totalPushErrors = Take(_totalPushErrors);
        totalDrops = Take(_totalDrops);
        ClearMetrics({_periodPullErrors, _periodPushErrors, _periodDrops});
        lastPullError = Take(_lastPullError);
        lastPushError = Take(_lastPushError);
        lastDrop = Take(_lastDrop);
        fillLevel = Snapshot(_fillLevel);
        pushTime = Snapshot(_pushTime);
        pullTime = Snapshot(_pullTime);
    }
    // From here on only local copies are used, so threads counting errors do not wait for the
    // formatting.
    const std::wstring separator = LogLineBreak();
    out << separator << kHeader << L"BufferSize: " << fillLevel;
    out << separator << kHeader << L"PushTime (mks): " << pushTime;
    out << separator << kHeader << L"PullTime (mks): " << pullTime;
    // Two drops in this period, seven in total and the last at 14:05:09 local time show as
    // drops=2/7(14:05:09). The line ends with a separator, so that text appended after it starts
    // on a new line.
    out << separator << kHeader << L"drops=" << periodDrops << L'/' << totalDrops << L'('
        << TimeOfDay{lastDrop} << L')' << L", pull_errors=" << periodPullErrors << L'/' << totalPullErrors
        << L'(' << TimeOfDay{lastPullError} << L')' << L", push_errors=" << periodPushErrors << L'/'
        << totalPushErrors << L'(' << TimeOfDay{lastPushError} << L')' << separator;
    return false;
}

RtpSoxrStretchBufferMetrics::RtpSoxrStretchBufferMetrics(metrics::Registry& registry,
                                                         const metrics::Labels& constantLabels,
                                                         const StretchBufferContext& context,
                                                         Media::ISyncStretchBuffer* buffer)
    : RtpStretchBufferMetrics(registry, constantLabels, "soxr_stretch", context, buffer)
{
    // While the base constructor runs, a virtual call reaches only the base version of
    // InitMetrics. The soxr metrics are therefore made here, and the description is set again with
    // the soxr type.
    try {
        SetDescription(StretchBufferType::Soxr);
        InitMetrics();
    } catch (const std::exception& error) {
        LogException(L"RtpStretchBuffer exception: %ls", error);
    }
}

void RtpSoxrStretchBufferMetrics::InitMetrics()
{
    // The base metrics come first. The io ratio joins the buffer_size family and the two times
    // join buffer_timing, where their parameter labels keep them apart from the base metrics.
    RtpStretchBufferMetrics::InitMetrics();
    if (_context.traceLogEnabled) {
        _ioRatio = &_bufferSize.Add({metrics::LabelIoRatio});
    }
    if (_context.stateLogEnabled) {
        _resamplingTime = &_timing.Add({metrics::LabelResamplingTime});
        _conversionTime = &_timing.Add({metrics::LabelConversionTime});
    }
}

void RtpSoxrStretchBufferMetrics::Reset()
{
    // The base call has released _mutex by the time _soxrMutex is taken, so the two are not held
    // together.
    RtpStretchBufferMetrics::Reset();
    std::lock_guard lock(_soxrMutex);
    if (_context.traceLogEnabled) {
        ClearMetrics({_ioRatio});
    }
    if (_context.stateLogEnabled) {
        ClearMetrics({_conversionTime, _resamplingTime});
    }
}

bool RtpSoxrStretchBufferMetrics::CollectStatistics(std::wostringstream& out)
{
    // The result is ignored: the soxr lines below are written even when the base part wrote
    // nothing.
    RtpStretchBufferMetrics::CollectStatistics(out);
    metrics::ValueStatData<double> ioRatio;
    metrics::ValueStatData<double> fillLevel;
    metrics::DurationStatData<long> pushTime;
    metrics::DurationStatData<long> pullTime;
    metrics::DurationStatData<long> conversionTime;
    metrics::DurationStatData<long> resamplingTime;
    {
        std::lock_guard lock(_soxrMutex);
        if (_context.traceLogEnabled) {
            ioRatio = Snapshot(_ioRatio);
        }
        fillLevel = Snapshot(_fillLevel);
        pushTime = Snapshot(_pushTime);
        pullTime = Snapshot(_pullTime);
        if (_context.stateLogEnabled) {
            conversionTime = Snapshot(_conversionTime);
            resamplingTime = Snapshot(_resamplingTime);
        }
    }
    const std::wstring separator = LogLineBreak();
    // No separator goes first, because the base text already ends with one. The type and buffer
    // size lines are always written; the others depend on the log flags.
    out << kSoxrHeader << L"Type: " << AudioResamplerType2Str(_context.resamplerType);
    if (_context.traceLogEnabled) {
        out << separator << kSoxrHeader << L"IoRatio: " << ioRatio;
    }
    out << separator << kSoxrHeader << L"BufferSize: " << fillLevel;
    if (_context.stateLogEnabled) {
        out << separator << kSoxrHeader << L"ConversionTime (mks)" << conversionTime;
        out << separator << kSoxrHeader << L"PushTime (mks): " << pushTime;
        out << separator << kSoxrHeader << L"PullTime (mks): " << pullTime;
        out << separator << kSoxrHeader << L"SoxrResamplerTime (mks)" << resamplingTime;
    }
    return false;
}

// The ratio is observed as given, 1.0 as 1.0, not in ppm as in RtpSoxrAudioSenderMetrics. The
// pointer test also covers a set made without traceLogEnabled, which has no ratio metric.
void RtpSoxrStretchBufferMetrics::OnMetricsIoRatioChanged(double ratio)
{
    std::lock_guard lock(_mutex);
    if (_ioRatio) {
        _ioRatio->Observe(ratio);
    }
}

// The value is already in milliseconds, so it bypasses the frame conversion of _ObserveFillLevel
// and goes to the same metric.
void RtpSoxrStretchBufferMetrics::OnMetricsBufferSizeChanged(double milliseconds)
{
    std::lock_guard lock(_mutex);
    if (_fillLevel) {
        _fillLevel->Observe(milliseconds);
    }
}

void RtpSoxrStretchBufferMetrics::OnMetricsConversionComplete(long beginMks)
{
    if (!_context.stateLogEnabled) {
        return;
    }
    // The end mark is read before the lock, so time spent waiting for _mutex is not counted as
    // conversion time. With the flag off, neither the clock nor the lock is touched.
    const long end = HRT_GetMicrosec();
    std::lock_guard lock(_mutex);
    if (_conversionTime) {
        _conversionTime->Observe(beginMks, end);
    }
}

void RtpSoxrStretchBufferMetrics::OnMetricsResamplingComplete(long beginMks)
{
    if (!_context.traceLogEnabled) {
        return;
    }
    // Read ahead of the lock for the same reason: a step from 1000 to 1250 is recorded with those
    // marks, however long the lock takes.
    const long end = HRT_GetMicrosec();
    std::lock_guard lock(_mutex);
    if (_resamplingTime) {
        _resamplingTime->Observe(beginMks, end);
    }
}

}  // namespace Network
