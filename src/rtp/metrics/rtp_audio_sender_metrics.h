#pragma once

#include "rtp/metrics/rtp_audio_stats_data.h"
#include "runtime/metrics/counter.h"
#include "runtime/metrics/value_stat.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>

namespace Network {

// The metrics of an RTP audio sender, a base of every sender: packets, bytes and audio sent, and the
// times of the send cycle, of the idle gaps between cycles, of encoding and of sending each packet.
// Updates come from the send path only (packet updates under the sender's own lock), take no lock of the
// set and allocate nothing.
class RtpAudioSenderMetrics : public IRtpAudioStatsData
{
public:
    // The families "sender_counters" and "sender_timing" with the owner's constant labels, normally
    // {"comp_id": "rtp_sender", "device_id": <device>}. A family clash throws; a metric that cannot be
    // made is logged and its updates do nothing.
    RtpAudioSenderMetrics(metrics::Registry& registry, const metrics::Labels& constantLabels);

    // Everything but the packet send time, which keeps accumulating.
    void Reset() override;
    void InitMetrics() override;
    // Four lines, each after the process log's separator: a "[AudioSender]:" title, then the cycle, idle
    // and encode times since the last collection, which start anew. Always false.
    bool CollectStatistics(std::wostringstream& out) override;

    // One audio block; durationMks: the block's duration.
    virtual void OnMetricsSendAudioStarted();
    virtual void OnMetricsSendAudioCompleted(uint64_t durationMks);
    // One packet put on the network; bytes: its size with the RTP header.
    virtual void OnMetricsSendPacketsStarted();
    virtual void OnMetricsSendPacketsCompleted(uint64_t bytes);

    void OnMetricsEncodingStarted();
    void OnMetricsEncodingCompleted();
    // One encoding interval measured by the caller, in HRT_GetMicrosec units.
    void OnMetricsEncodingObserve(int64_t beginMks, int64_t endMks);

    // The same events at a mark the caller read with HRT_GetMicrosec. Where one interval ends and the next
    // begins (encoding done, packet handed to the socket) the send path reads the clock once and hands the
    // mark on, instead of a reading per event.
    void OnMetricsSendAudioStartedAt(long now);
    void OnMetricsSendAudioCompletedAt(long now, uint64_t durationMks);
    void OnMetricsSendPacketsStartedAt(long now);
    void OnMetricsSendPacketsCompletedAt(long now, uint64_t bytes);
    void OnMetricsEncodingStartedAt(long now);
    void OnMetricsEncodingCompletedAt(long now);
    // One packet put on the network between two marks, after the fact: the same updates as
    // OnMetricsSendPacketsStartedAt(startMks) and then OnMetricsSendPacketsCompletedAt(endMks, bytes).
    void OnMetricsPacketSentAt(long startMks, long endMks, uint64_t bytes);

    // Asks for the metrics a send updates, ahead of it.
    void PrefetchSendMetrics() const;

private:
    const std::wstring _name = L"RtpAudioSender";
    metrics::CustomFamily<metrics::Counter<long>>& _counters;
    metrics::Counter<long>* _packets = nullptr;
    metrics::Counter<long>* _bytes = nullptr;
    metrics::Counter<long>* _audio = nullptr;
    metrics::CustomFamily<metrics::DurationStat<long>>& _timing;
    metrics::DurationStat<long>* _encode = nullptr;
    metrics::DurationStat<long>* _cycle = nullptr;
    metrics::DurationStat<long>* _idle = nullptr;
    metrics::DurationStat<long>* _send = nullptr;
    std::mutex _mutex;
};

// The io-ratio statistic of the soxr stretch sender, which holds it as a member.
class RtpSoxrAudioSenderMetrics : public IRtpAudioStatsData
{
public:
    // The family "soxr" with the owner's constant labels (those of the sender it feeds).
    RtpSoxrAudioSenderMetrics(metrics::Registry& registry, const metrics::Labels& constantLabels);

    void Reset() override;
    void InitMetrics() override;
    // A title line and the io ratio since the last collection (in ppm), which starts anew. Always false.
    bool CollectStatistics(std::wostringstream& out) override;

    // The io ratio in force for one block, changed or not; kept in ppm (1.0 is 1000000).
    void OnMetricsIoRatioChanged(double ratio);

private:
    metrics::CustomFamily<metrics::ValueStat<double>>& _family;
    metrics::ValueStat<double>* _ioRatio = nullptr;
    const std::wstring _name = L"RtpSoxrAudioSender";
    std::mutex _mutex;
};

}  // namespace Network
