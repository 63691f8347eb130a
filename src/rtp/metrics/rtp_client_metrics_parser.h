#pragma once

#include "runtime/metrics/client_metric.h"
#include "runtime/metrics/metric.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace metrics {

// Answers questions about one device's RTP traffic from collected metric families (what
// Registry::Collect returns, or the families of a "metrics" message): the metrics its receiver, sender
// and stretch buffer publish. A metric is found when its complete label set, constant labels included,
// is exactly the question's and its kind is the expected one; the first such family in the collection
// answers. Every getter answers empty when nothing matches, and for a path other than 0 or 1.
class ClientMetricsParser
{
public:
    // Keeps a reference to families, which must outlive the parser; each query reads their current
    // content.
    ClientMetricsParser(const std::wstring& deviceId, const std::vector<MetricFamily>& families);

    std::optional<int64_t> GetRecvPacketsCount(std::size_t net) const;
    std::optional<int64_t> GetRecvDroppedPacketsCount() const;
    std::optional<int64_t> GetRecvStreamErrorsCount() const;
    // Bytes.
    std::optional<int64_t> GetRecvTotalDataAmountProcessed(std::size_t net) const;
    // Whole milliseconds of decoded audio.
    std::optional<int64_t> GetRecvTotalDataLengthProcessed() const;
    std::optional<int64_t> GetSentPacketsCount() const;
    std::optional<int64_t> GetSentTotalDataAmountProcessed() const;
    std::optional<int64_t> GetSentTotalDataLengthProcessed() const;

    // The stretch buffer's fill level, ms.
    std::optional<ClientMetric::ValueStat> GetRecvBufferSizeLength() const;

    // Microseconds.
    std::optional<ClientMetric::DurationStat> GetRecvProcessingTime(std::size_t net) const;
    std::optional<ClientMetric::DurationStat> GetRecvProcessingIdleTime(std::size_t net) const;
    std::optional<ClientMetric::DurationStat> GetSentEncodingTime() const;
    std::optional<ClientMetric::DurationStat> GetSentProcessingTime() const;
    std::optional<ClientMetric::DurationStat> GetSentProcessingIdleTime() const;
    // The averages, microseconds.
    std::optional<int64_t> GetRecvDecodingTimeAvg() const;
    std::optional<int64_t> GetSentPacketsProcessingTimeAvg() const;

    // Wall-clock instants of the stretch buffer's last errors, ns since 1970; 0 when none happened.
    std::optional<int64_t> GetLastPullErrorTime() const;
    std::optional<int64_t> GetLastPushErrorTime() const;
    std::optional<int64_t> GetLastDropPacketTime() const;

private:
    enum Selector : std::size_t
    {
        RecvPackets0,
        RecvPackets1,
        RecvDrops,
        RecvStreamErrors,
        BufferSize,
        RecvProcessing0,
        RecvProcessing1,
        RecvIdle0,
        RecvIdle1,
        RecvDecoding,
        SentPackets,
        SentEncoding,
        SentSendPackets,
        SentProcessing,
        SentIdle,
        RecvBytes0,
        RecvBytes1,
        RecvAudio,
        SentBytes,
        SentAudio,
        LastPullError,
        LastPushError,
        LastDrop,
        SelectorCount,
    };

    // The first metric of that selector whose kind is the value alternative Kind.
    template <typename Kind> std::optional<Kind> _Find(Selector selector) const;
    std::optional<int64_t> _Counter(Selector selector) const;
    std::optional<int64_t> _Gauge(Selector selector) const;
    std::optional<ClientMetric::DurationStat> _Duration(Selector selector) const;
    // The selector for path net, or SelectorCount for any other path.
    static Selector _ByPath(std::size_t net, Selector path0, Selector path1);

    const std::pair<std::string, std::string> _deviceLabel;
    const std::vector<MetricFamily>& _families;
    std::array<Labels, SelectorCount> _selectors;
};

}  // namespace metrics
