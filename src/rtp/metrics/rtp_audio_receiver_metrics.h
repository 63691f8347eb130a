#pragma once

#include "rtp/metrics/rtp_audio_stats_data.h"
#include "runtime/metrics/counter.h"
#include "runtime/metrics/value_stat.h"

#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>

namespace Network {

// The metrics of an RTP receiver, which derives from this set: per network path the datagrams, bytes,
// handling time and gaps between arrivals; the decoding time and the decoded audio; stream errors and
// dropped packets, which also make the receiver's statistics line. The per-datagram updates take no
// lock and allocate nothing; the rare stream-reset and drop notices take the set's lock so that a
// collection, which zeroes those counters, loses none of them.
class RtpAudioReceiverMetrics : public IRtpAudioStatsData
{
public:
    // The families "Benchmarks" and "Counters" with the owner's constant labels, normally
    // {"comp_id": "receiver", "device_id": <device>}. A family clash throws; a metric that cannot be made
    // is logged and its updates do nothing.
    RtpAudioReceiverMetrics(metrics::Registry& registry, const metrics::Labels& constantLabels);

    void Reset() override;
    void InitMetrics() override;
    // Reports and zeroes the drops and stream errors: CR LF and
    // "RtpAudioReceiver: rtp_drops=<d>, rtp_stream_errors=<e>", or nothing (false) when both are 0.
    bool CollectStatistics(std::wostringstream& out) override;

    // A datagram of that many bytes arrived on path net (0 or 1; any other path is ignored).
    void OnMetricsPacketReceived(uint64_t net, uint64_t bytes);
    // Handling of the datagram is over, whichever way it went.
    void OnMetricsPacketReceivedCompleted(uint64_t net);
    void OnMetricsDecodingStarted();
    // durationMks: the decoded audio's duration.
    void OnMetricsDecodingCompleted(uint32_t durationMks);
    // The same at marks the caller read with HRT_GetMicrosec: a datagram's handling starts at the reading
    // it arrived with, and the steps of one packet share one reading between them.
    void OnMetricsPacketReceivedAt(uint64_t net, uint64_t bytes, long nowMks);
    void OnMetricsPacketReceivedCompletedAt(uint64_t net, long nowMks);
    // One decoding between two marks; durationMks: the decoded audio's duration.
    void OnMetricsDecodedAt(long beginMks, long endMks, uint32_t durationMks);
    void OnMetricsStreamReset();
    // Asks for the metrics a datagram of path net updates, ahead of its handling.
    void PrefetchPacketMetrics(uint64_t net) const;
    void OnMetricsDropPacket();

private:
    static constexpr uint64_t kPaths = 2;

    const std::wstring _name = L"RtpAudioReceiver";
    metrics::CustomFamily<metrics::DurationStat<long>>& _benchmarks;
    metrics::CustomFamily<metrics::Counter<long>>& _counters;
    metrics::Counter<long>* _audioTotal = nullptr;
    metrics::DurationStat<long>* _decodingTime = nullptr;
    metrics::DurationStat<long>* _processingTime[kPaths] = {};
    metrics::DurationStat<long>* _idleTime[kPaths] = {};
    metrics::Counter<long>* _packets[kPaths] = {};
    metrics::Counter<long>* _bytes[kPaths] = {};
    metrics::Counter<long>* _streamErrors = nullptr;
    metrics::Counter<long>* _drops = nullptr;
    std::mutex _mutex;
};

}  // namespace Network
