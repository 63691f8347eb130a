/*
 * Turns the events of an RTP audio sender into counters and duration statistics, and prints
 * snapshots of them. Events reach the statistics in one of two ways: directly, or collected
 * between OnMetricsBlockStartedAt and OnMetricsBlockCompletedAt and then fed by _ApplyBlock, which
 * takes each statistic's lock once for many events. Cycle and idle time complement each other:
 * what begins one ends the other at the same timestamp. A second, smaller class records the
 * resampler's rate ratio in the same manner.
 */
#include "rtp/rtp_audio_sender_metrics.h"

#include "common/clock.h"
#include "rtp/rtp_metric_labels.h"

#include <span>
#include <stdexcept>

namespace Network {
namespace {

// A statistic that was not created yields default data, so the report still prints its line.
metrics::DurationStatData<long> Snapshot(metrics::DurationStat<long>* stat)
{
    return stat ? stat->Get(true) : metrics::DurationStatData<long>();
}

// Feeds a duration statistic, under one taking of its lock, a block's start (given one), the intervals
// and its end (given one): each interval is time in the statistic, or with `between` time outside it
// (the idle statistic counts the time between sends).
template <typename Interval>
void FeedMarks(metrics::DurationStat<long>* stat, const long* start, std::span<const Interval> intervals,
               const long* end, bool between)
{
    // Leaving early spares the lock when there is nothing to feed.
    if (stat == nullptr || (start == nullptr && end == nullptr && intervals.empty())) {
        return;
    }
    auto marks = stat->Lock();
    // With a start of 100, one interval 150 to 170 and an end of 200, the cycle statistic gets
    // Begin 100, Begin 150, End 170, End 200. The idle statistic gets the mirror image: End 100,
    // End 150, Begin 170, Begin 200.
    const auto open = [&](long at) { between ? marks.End(at) : marks.Begin(at); };
    const auto close = [&](long at) { between ? marks.Begin(at) : marks.End(at); };
    if (start != nullptr) {
        open(*start);
    }
    for (const Interval& interval : intervals) {
        open(interval.begin);
        close(interval.end);
    }
    if (end != nullptr) {
        close(*end);
    }
}

}  // namespace

RtpAudioSenderMetrics::RtpAudioSenderMetrics(metrics::Registry& registry,
                                             const metrics::Labels& constantLabels)
    : IRtpAudioStatsData(registry, "sender"), _counters(registry.AddFamily<metrics::Counter<long>>(
                                                  "sender_counters", "Rtp sender counters", constantLabels)),
      _timing(registry.AddFamily<metrics::DurationStat<long>>("sender_timing", "Rtp sender timing statistics",
                                                              constantLabels))
{
    // The try covers InitMetrics alone; an exception from AddFamily in the initializer list still
    // leaves the constructor. When an Add throws, the pointers after it are not assigned, which is
    // why the event methods test a pointer before using it.
    try {
        InitMetrics();
    } catch (const std::exception& error) {
        LogException(L"RtpAudioSender exception: %ls", error);
    }
}

void RtpAudioSenderMetrics::InitMetrics()
{
    _packets = &_counters.Add({metrics::LabelPacketsProcessedCount});
    _encode = &_timing.Add({metrics::LabelEncoderProcessingTime});
    _cycle = &_timing.Add({metrics::LabelProcessingTotalTime});
    _idle = &_timing.Add({metrics::LabelProcessingIdleTime});
    _send = &_timing.Add({metrics::LabelSendPacketsProcessingTime});
    _bytes = &_counters.Add({metrics::LabelPeriod, metrics::LabelTotalDataAmountProcessed});
    _audio = &_counters.Add({metrics::LabelPeriod, metrics::LabelTotalProcessedAudioLength});
}

void RtpAudioSenderMetrics::Reset()
{
    ClearMetrics({_bytes, _encode, _packets, _cycle, _audio, _idle});
}

bool RtpAudioSenderMetrics::CollectStatistics(std::wostringstream& out)
{
    metrics::DurationStatData<long> cycle;
    metrics::DurationStatData<long> idle;
    metrics::DurationStatData<long> encode;
    {
        // The lock is held just for the three snapshots; the text is built from the copies after
        // it is released.
        std::lock_guard lock(_mutex);
        cycle = Snapshot(_cycle);
        idle = Snapshot(_idle);
        encode = Snapshot(_encode);
    }
    const std::wstring separator = LogLineBreak();
    const std::wstring prefix = L"STATISTICS: " + _name + L".State: ";
    out << separator << prefix << L"[AudioSender]:";
    out << separator << prefix << L"CycleTime (mks):" << cycle;
    out << separator << prefix << L"IdleTime (mks):" << idle;
    out << separator << prefix << L"EncodeTime (mks):" << encode;
    return false;
}

// The forms without a time read the clock once and pass it on, so all statistics of one event
// share the same timestamp.
void RtpAudioSenderMetrics::OnMetricsSendAudioStarted()
{
    OnMetricsSendAudioStartedAt(HRT_GetMicrosec());
}

void RtpAudioSenderMetrics::OnMetricsSendAudioCompleted(uint64_t durationMks)
{
    OnMetricsSendAudioCompletedAt(HRT_GetMicrosec(), durationMks);
}

void RtpAudioSenderMetrics::OnMetricsSendPacketsStarted()
{
    OnMetricsSendPacketsStartedAt(HRT_GetMicrosec());
}

void RtpAudioSenderMetrics::OnMetricsSendPacketsCompleted(uint64_t bytes)
{
    OnMetricsSendPacketsCompletedAt(HRT_GetMicrosec(), bytes);
}

void RtpAudioSenderMetrics::OnMetricsEncodingStarted()
{
    OnMetricsEncodingStartedAt(HRT_GetMicrosec());
}

void RtpAudioSenderMetrics::OnMetricsEncodingCompleted()
{
    OnMetricsEncodingCompletedAt(HRT_GetMicrosec());
}

void RtpAudioSenderMetrics::OnMetricsSendAudioStartedAt(long now)
{
    if (_idle) {
        _idle->End(now);
    }
    if (_cycle) {
        _cycle->Begin(now);
    }
}

void RtpAudioSenderMetrics::OnMetricsSendAudioCompletedAt(long now, uint64_t durationMks)
{
    if (_cycle) {
        _cycle->End(now);
    }
    // The duration is the length of the audio handled, not the time spent on it; the cycle
    // statistic measures that from its own marks.
    if (_audio) {
        _audio->Increment(static_cast<long>(durationMks));
    }
    if (_idle) {
        _idle->Begin(now);
    }
}

// Sending counts as working time, so this interrupts the idle period as well as starting the send
// time; the completion undoes both.
void RtpAudioSenderMetrics::OnMetricsSendPacketsStartedAt(long now)
{
    if (_send) {
        _send->Begin(now);
    }
    if (_idle) {
        _idle->End(now);
    }
    if (_cycle) {
        _cycle->Begin(now);
    }
}

void RtpAudioSenderMetrics::OnMetricsSendPacketsCompletedAt(long now, uint64_t bytes)
{
    if (_send) {
        _send->End(now);
    }
    if (_packets) {
        _packets->Increment();
    }
    if (_bytes) {
        _bytes->Increment(static_cast<long>(bytes));
    }
    if (_cycle) {
        _cycle->End(now);
    }
    if (_idle) {
        _idle->Begin(now);
    }
}

void RtpAudioSenderMetrics::OnMetricsPacketSentAt(long startMks, long endMks, uint64_t bytes)
{
    if (_blockOpen) {
        // In a block the packet is only stored. When the store is full, the events so far are
        // applied without an end mark and the count returns to 0, so the block goes on with this
        // packet at index 0 and no event is dropped.
        if (_blockPackets == kBlockEvents) {
            _ApplyBlock(nullptr, 0);
        }
        _packetTimes[_blockPackets++] = {startMks, endMks};
        _blockBytes += bytes;
        return;
    }
    if (_send) {
        _send->Observe(startMks, endMks);
    }
    if (_idle) {
        // The gap between packets is idle time, so the packet's start ends it and the packet's end
        // opens the next one. Holding one lock over both marks keeps other users of the statistic
        // from coming in between.
        auto idle = _idle->Lock();
        idle.End(startMks);
        idle.Begin(endMks);
    }
    if (_cycle) {
        _cycle->Observe(startMks, endMks);
    }
    if (_packets) {
        _packets->Increment();
    }
    if (_bytes) {
        _bytes->Increment(static_cast<long>(bytes));
    }
}

void RtpAudioSenderMetrics::OnMetricsEncodingStartedAt(long now)
{
    if (_encode) {
        _encode->Begin(now);
    }
}

void RtpAudioSenderMetrics::OnMetricsEncodingCompletedAt(long now)
{
    if (_encode) {
        _encode->End(now);
    }
}

void RtpAudioSenderMetrics::OnMetricsEncodingObserve(int64_t beginMks, int64_t endMks)
{
    if (_blockOpen) {
        // A full store of encodings also flushes the packets collected so far. That does no harm
        // to the order, since the encodings feed a statistic of their own.
        if (_blockEncodings == kBlockEvents) {
            _ApplyBlock(nullptr, 0);
        }
        _encodingTimes[_blockEncodings++] = {static_cast<long>(beginMks), static_cast<long>(endMks)};
        return;
    }
    if (_encode) {
        _encode->Observe(beginMks, endMks);
    }
}

void RtpAudioSenderMetrics::OnMetricsBlockStartedAt(long now)
{
    // A block still open is completed first, with no audio length added. This must precede the
    // assignments below, because _ApplyBlock still reads the old _blockStart.
    if (_blockOpen) {
        OnMetricsBlockCompletedAt(now, 0);
    }
    _blockOpen = true;
    _blockStartApplied = false;
    _blockStart = now;
}

void RtpAudioSenderMetrics::OnMetricsBlockCompletedAt(long now, uint64_t durationMks)
{
    // Without an open block this is an ordinary completion, so a caller may pair it with
    // OnMetricsSendAudioStartedAt.
    if (!_blockOpen) {
        OnMetricsSendAudioCompletedAt(now, durationMks);
        return;
    }
    _ApplyBlock(&now, durationMks);
    _blockOpen = false;
}

// Applies the collected events and empties the store. A null end means the block continues: no
// closing mark is fed and no audio length is counted, so both happen once, at completion.
void RtpAudioSenderMetrics::_ApplyBlock(const long* end, uint64_t durationMks)
{
    // The same updates, statistic by statistic in the order the events came, as
    // OnMetricsSendAudioStartedAt, OnMetricsPacketSentAt and OnMetricsEncodingObserve for each event and
    // OnMetricsSendAudioCompletedAt.
    const long* const start = _blockStartApplied ? nullptr : &_blockStart;
    // The spans cover just the filled part of the arrays; entries behind it are left over from
    // earlier use.
    const auto packets = std::span<const Interval>(_packetTimes.data(), _blockPackets);
    const auto encodings = std::span<const Interval>(_encodingTimes.data(), _blockEncodings);
    FeedMarks(_idle, start, packets, end, true);
    FeedMarks(_cycle, start, packets, end, false);
    FeedMarks(_send, nullptr, packets, nullptr, false);
    FeedMarks(_encode, nullptr, encodings, nullptr, false);
    if (_packets) {
        _packets->Increment(static_cast<long>(packets.size()));
    }
    if (_bytes) {
        _bytes->Increment(static_cast<long>(_blockBytes));
    }
    if (end && _audio) {
        _audio->Increment(static_cast<long>(durationMks));
    }
    // A later call for the same block must not feed the start mark again; OnMetricsBlockStartedAt
    // clears this for the next block.
    _blockStartApplied = true;
    _blockPackets = 0;
    _blockEncodings = 0;
    _blockBytes = 0;
}

RtpSoxrAudioSenderMetrics::RtpSoxrAudioSenderMetrics(metrics::Registry& registry,
                                                     const metrics::Labels& constantLabels)
    : IRtpAudioStatsData(registry, "soxr"), _family(registry.AddFamily<metrics::ValueStat<double>>(
                                                "soxr", "Soxr sender statistics", constantLabels))
{
    try {
        InitMetrics();
    } catch (const std::exception& error) {
        LogException(L"RtpSoxrAudioSenderMetrics exception: %ls", error);
    }
}

void RtpSoxrAudioSenderMetrics::InitMetrics()
{
    _ioRatio = &_family.Add({metrics::LabelStreamRateRatioTx});
}

void RtpSoxrAudioSenderMetrics::Reset()
{
    ClearMetrics({_ioRatio});
}

bool RtpSoxrAudioSenderMetrics::CollectStatistics(std::wostringstream& out)
{
    metrics::ValueStatData<double> ioRatio;
    {
        std::lock_guard lock(_mutex);
        if (_ioRatio) {
            ioRatio = _ioRatio->Get(true);
        }
    }
    const std::wstring separator = LogLineBreak();
    out << separator << L"STATISTICS: " << _name << L".State: [SoxrStretchSender]: ";
    out << separator << L"STATISTICS: " << L"IoRateRatio: " << ioRatio;
    return false;
}

void RtpSoxrAudioSenderMetrics::OnMetricsIoRatioChanged(double ratio)
{
    if (_ioRatio) {
        // The ratio is recorded in millionths, which keeps small deviations visible: 1.000025 is
        // observed as 1000025. The report prints the scaled value.
        _ioRatio->Observe(ratio * 1000000.0);
    }
}

}  // namespace Network
