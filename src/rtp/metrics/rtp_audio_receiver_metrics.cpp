/*
 * Feeds a receiver's timings and counters from its packet handling and reports drops and stream
 * errors. InitMetrics fills pointers to metrics made in the two registry families, and an update
 * whose pointer is still null is skipped. A datagram opens its path's processing interval on
 * arrival and closes it on completion, while decoding is timed by a statistic of its own. These
 * updates pass kPacketPath and take no lock, so they must come from one thread at a time. Stream
 * resets, drops, Reset and CollectStatistics go through _mutex instead.
 */
#include "rtp/metrics/rtp_audio_receiver_metrics.h"

#include "common/time/clock.h"
#include "rtp/metrics/rtp_metric_labels.h"

#include <stdexcept>

namespace Network {
namespace {

// Updates from the packet path: one thread at a time.
constexpr metrics::OneWriter kPacketPath;

}  // namespace

RtpAudioReceiverMetrics::RtpAudioReceiverMetrics(metrics::Registry& registry,
                                                 const metrics::Labels& constantLabels)
    : IRtpAudioStatsData(registry, metrics::LabelCompReceiver.second),
      _benchmarks(registry.AddFamily<metrics::DurationStat<long>>(
          "Benchmarks", "Receiver runtime timing metrics", constantLabels)),
      _counters(
          registry.AddFamily<metrics::Counter<long>>("Counters", "Receiver runtime counters", constantLabels))
{
    // Metrics made before a throw stay in use and the later pointers stay null. If adding
    // _bytes[0] fails, path 0 keeps its two timings and its packet counter, while path 1, the
    // decoding time and the totals get nothing.
    try {
        InitMetrics();
    } catch (const std::exception& error) {
        LogException(L"RtpAudioReceiver exception: %ls", error);
    }
}

void RtpAudioReceiverMetrics::InitMetrics()
{
    for (uint64_t n = 0; n < kPaths; ++n) {
        _processingTime[n] = &_benchmarks.Add({metrics::LabelNet[n], metrics::LabelProcessingTotalTime});
        _idleTime[n] = &_benchmarks.Add({metrics::LabelNet[n], metrics::LabelProcessingIdleTime});
        _packets[n] = &_counters.Add({metrics::LabelNet[n], metrics::LabelPacketsProcessedCount});
        _bytes[n] = &_counters.Add(
            {metrics::LabelNet[n], metrics::LabelTotalDataAmountProcessed, metrics::LabelPeriod});
    }
    _decodingTime = &_benchmarks.Add({metrics::LabelProcessingDecoderTime});
    _audioTotal = &_counters.Add({metrics::LabelPeriod, metrics::LabelTotalProcessedAudioLength});
    _streamErrors = &_counters.Add({metrics::LabelStreamErrorsCount});
    _drops = &_counters.Add({metrics::LabelDropPackets});
}

void RtpAudioReceiverMetrics::Reset()
{
    std::lock_guard lock(_mutex);
    for (uint64_t n = 0; n < kPaths; ++n) {
        ClearMetrics({_processingTime[n], _idleTime[n], _packets[n], _bytes[n]});
    }
    ClearMetrics({_decodingTime, _audioTotal, _streamErrors, _drops});
}

bool RtpAudioReceiverMetrics::CollectStatistics(std::wostringstream& out)
{
    long drops = 0;
    long errors = 0;
    {
        // Reading and clearing under one hold of the lock keeps a drop or error noted in between
        // from being wiped unreported. The text is written after the lock is released.
        std::lock_guard lock(_mutex);
        if (_drops) {
            drops = _drops->Value();
            _drops->Clear();
        }
        if (_streamErrors) {
            errors = _streamErrors->Value();
            _streamErrors->Clear();
        }
    }
    if (drops == 0 && errors == 0) {
        return false;
    }
    out << L"\r\n" << _name << L": rtp_drops=" << drops << L", rtp_stream_errors=" << errors;
    return true;
}

void RtpAudioReceiverMetrics::OnMetricsPacketReceived(uint64_t net, uint64_t bytes)
{
    OnMetricsPacketReceivedAt(net, bytes, static_cast<long>(HRT_GetMicrosec()));
}

// With arrivals at 1000 and 21000 and the first one's handling completed at 1300, the processing
// time gets 300 and the idle time 20000: the gap runs from arrival to arrival and includes the
// handling.
void RtpAudioReceiverMetrics::OnMetricsPacketReceivedAt(uint64_t net, uint64_t bytes, long nowMks)
{
    // net indexes arrays of kPaths entries. It is unsigned, so this one test covers every bad
    // index.
    if (net >= kPaths) {
        return;
    }
    if (_packets[net]) {
        _packets[net]->Increment(kPacketPath);
    }
    if (_bytes[net]) {
        // Counter::Increment skips what is not positive as a signed value.
        _bytes[net]->Increment(static_cast<long>(bytes), kPacketPath);
    }
    // End also opens the next interval at the same mark: one gap per arrival.
    if (_idleTime[net]) {
        _idleTime[net]->End(nowMks, kPacketPath);
    }
    if (_processingTime[net]) {
        _processingTime[net]->Begin(nowMks, kPacketPath);
    }
}

void RtpAudioReceiverMetrics::OnMetricsPacketReceivedCompleted(uint64_t net)
{
    if (net < kPaths && _processingTime[net]) {
        _processingTime[net]->End(HRT_GetMicrosec(), kPacketPath);
    }
}

void RtpAudioReceiverMetrics::OnMetricsPacketReceivedCompletedAt(uint64_t net, long nowMks)
{
    if (net < kPaths && _processingTime[net]) {
        _processingTime[net]->End(nowMks, kPacketPath);
    }
}

void RtpAudioReceiverMetrics::OnMetricsDecodingStarted()
{
    if (_decodingTime) {
        _decodingTime->Begin(HRT_GetMicrosec(), kPacketPath);
    }
}

void RtpAudioReceiverMetrics::OnMetricsDecodingCompleted(uint32_t durationMks)
{
    if (_decodingTime) {
        _decodingTime->End(HRT_GetMicrosec(), kPacketPath);
    }
    if (_audioTotal) {
        _audioTotal->Increment(static_cast<long>(durationMks), kPacketPath);
    }
}

// Records a whole interval in one call, so it needs no OnMetricsDecodingStarted before it. Marks
// 500 and 620 with durationMks 20000 add 120 to the decoding time and 20000 to the audio total.
void RtpAudioReceiverMetrics::OnMetricsDecodedAt(long beginMks, long endMks, uint32_t durationMks)
{
    if (_decodingTime) {
        _decodingTime->Observe(beginMks, endMks, kPacketPath);
    }
    if (_audioTotal) {
        _audioTotal->Increment(static_cast<long>(durationMks), kPacketPath);
    }
}

void RtpAudioReceiverMetrics::PrefetchPacketMetrics(uint64_t net) const
{
    // All or nothing: one missing metric skips the whole prefetch. That changes no count, since
    // each update tests its own pointer.
    if (net >= kPaths || !_packets[net] || !_bytes[net] || !_idleTime[net] || !_processingTime[net] ||
        !_decodingTime || !_audioTotal) {
        return;
    }
    _packets[net]->Prefetch();
    _bytes[net]->Prefetch();
    _idleTime[net]->Prefetch();
    _processingTime[net]->Prefetch();
    _decodingTime->Prefetch();
    _audioTotal->Prefetch();
}

// The audio total starts again from zero, so it covers what was decoded since the last reset, and
// the reset itself counts as one stream error.
void RtpAudioReceiverMetrics::OnMetricsStreamReset()
{
    std::lock_guard lock(_mutex);
    if (_audioTotal) {
        _audioTotal->Clear();
    }
    if (_streamErrors) {
        _streamErrors->Increment();
    }
}

void RtpAudioReceiverMetrics::OnMetricsDropPacket()
{
    std::lock_guard lock(_mutex);
    if (_drops) {
        _drops->Increment();
    }
}

}  // namespace Network
