/*
 * Times a sender's work and counts what it sends, and keeps a separate statistic for the
 * resampling ratio. The sender's time is split into cycles and idle gaps: a start call ends the
 * idle interval and begins a cycle, and the matching completion does the reverse. Calls without a
 * mark read the clock once and pass it to their "At" counterpart, where the updating is done.
 * Those updates pass kSendPath, so the caller must keep them to one thread at a time.
 * CollectStatistics copies the statistics under _mutex and then formats the copies.
 */
#include "rtp/metrics/rtp_audio_sender_metrics.h"

#include "common/time/clock.h"
#include "rtp/metrics/rtp_metric_labels.h"

#include <stdexcept>

namespace Network {
namespace {

// A metric that was never made yields default data, so the report keeps the same lines whichever
// metrics exist.
metrics::DurationStatData<long> Snapshot(metrics::DurationStat<long>* stat)
{
    return stat ? stat->Get(true) : metrics::DurationStatData<long>();
}

// Updates from the send path: one thread at a time, serialised by the sender.
constexpr metrics::OneWriter kSendPath;

}  // namespace

RtpAudioSenderMetrics::RtpAudioSenderMetrics(metrics::Registry& registry,
                                             const metrics::Labels& constantLabels)
    : IRtpAudioStatsData(registry, "sender"), _counters(registry.AddFamily<metrics::Counter<long>>(
                                                  "sender_counters", "Rtp sender counters", constantLabels)),
      _timing(registry.AddFamily<metrics::DurationStat<long>>("sender_timing", "Rtp sender timing statistics",
                                                              constantLabels))
{
    // InitMetrics assigns its pointers in order, so a throw leaves the earlier metrics working and
    // the later ones null. If _idle fails, _packets, _encode and _cycle still update, while _idle,
    // _send, _bytes and _audio are skipped.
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
        // Only the copying is done under the lock; building the strings and writing to the stream
        // come after it is released.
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

// Both statistics get the same mark, so the idle gap ends exactly where the cycle begins and no
// time is lost or counted twice.
void RtpAudioSenderMetrics::OnMetricsSendAudioStartedAt(long now)
{
    if (_idle) {
        _idle->End(now, kSendPath);
    }
    if (_cycle) {
        _cycle->Begin(now, kSendPath);
    }
}

// durationMks is the length of the audio, not of the work. A cycle begun at 6400 and completed at
// 7000 with durationMks 20000 adds 600 to the cycle time and 20000 to the audio counter.
void RtpAudioSenderMetrics::OnMetricsSendAudioCompletedAt(long now, uint64_t durationMks)
{
    if (_cycle) {
        _cycle->End(now, kSendPath);
    }
    if (_audio) {
        _audio->Increment(static_cast<long>(durationMks), kSendPath);
    }
    if (_idle) {
        _idle->Begin(now, kSendPath);
    }
}

// Drives the same _cycle and _idle as the SendAudio pair, so intervals from both pairs end up in
// the same statistics. Only _send is particular to sending packets.
void RtpAudioSenderMetrics::OnMetricsSendPacketsStartedAt(long now)
{
    if (_send) {
        _send->Begin(now, kSendPath);
    }
    if (_idle) {
        _idle->End(now, kSendPath);
    }
    if (_cycle) {
        _cycle->Begin(now, kSendPath);
    }
}

void RtpAudioSenderMetrics::OnMetricsSendPacketsCompletedAt(long now, uint64_t bytes)
{
    if (_send) {
        _send->End(now, kSendPath);
    }
    if (_packets) {
        // One packet per completed call, whatever the number of bytes.
        _packets->Increment(kSendPath);
    }
    if (_bytes) {
        _bytes->Increment(static_cast<long>(bytes), kSendPath);
    }
    if (_cycle) {
        _cycle->End(now, kSendPath);
    }
    if (_idle) {
        _idle->Begin(now, kSendPath);
    }
}

// Does the work of the SendPackets start and completion in one call, from marks the caller already
// has. With marks 5000 and 5040, the send time and the cycle time each get 40, the idle gap ends
// at 5000 and the next one opens at 5040.
void RtpAudioSenderMetrics::OnMetricsPacketSentAt(long startMks, long endMks, uint64_t bytes)
{
    if (_send) {
        _send->Observe(startMks, endMks, kSendPath);
    }
    if (_idle) {
        // End must come before Begin: it closes the gap left open by the previous send, and only
        // then can the next gap start at the end mark.
        _idle->End(startMks, kSendPath);
        _idle->Begin(endMks, kSendPath);
    }
    if (_cycle) {
        _cycle->Observe(startMks, endMks, kSendPath);
    }
    if (_packets) {
        _packets->Increment(kSendPath);
    }
    if (_bytes) {
        _bytes->Increment(static_cast<long>(bytes), kSendPath);
    }
}

void RtpAudioSenderMetrics::OnMetricsEncodingStartedAt(long now)
{
    if (_encode) {
        _encode->Begin(now, kSendPath);
    }
}

void RtpAudioSenderMetrics::OnMetricsEncodingCompletedAt(long now)
{
    if (_encode) {
        _encode->End(now, kSendPath);
    }
}

// Takes both marks at once, so an encoding recorded here needs no started and completed calls
// around it.
void RtpAudioSenderMetrics::OnMetricsEncodingObserve(int64_t beginMks, int64_t endMks)
{
    if (_encode) {
        _encode->Observe(beginMks, endMks, kSendPath);
    }
}

void RtpAudioSenderMetrics::PrefetchSendMetrics() const
{
    // One missing metric skips the prefetch altogether. The updates are unaffected, as they test
    // their pointers themselves.
    if (!_packets || !_bytes || !_audio || !_encode || !_cycle || !_idle || !_send) {
        return;
    }
    _packets->Prefetch();
    _bytes->Prefetch();
    _audio->Prefetch();
    _encode->Prefetch();
    _cycle->Prefetch();
    _idle->Prefetch();
    _send->Prefetch();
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
    // Stays at its default when the metric was not made, so the report line is written either way.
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
        // Stored in millionths, so that small deviations from 1 show up in the whole digits: a
        // ratio of 1.00005 is observed as 1000050, and exactly 1 as 1000000. The reported
        // IoRateRatio is in this scale too.
        _ioRatio->Observe(ratio * 1000000.0);
    }
}

}  // namespace Network
