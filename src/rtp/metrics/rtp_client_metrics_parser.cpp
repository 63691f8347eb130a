/*
 * Answers each question about a device by exact label lookup. The constructor builds one complete
 * label set per selector and the sets do not change afterwards. A getter picks its selector, by
 * path where the stream has two, and goes through _Counter, _Gauge, _Duration or straight to
 * _Find, which scans the families afresh on each call. Nothing is cached and no lock is taken, so
 * the families must not be changed by another thread during a query.
 */
#include "rtp/metrics/rtp_client_metrics_parser.h"

#include "rtp/metrics/rtp_metric_labels.h"
#include "runtime/statistics/number_cast.h"

#include <variant>

namespace metrics {

// Each selector below SelectorCount gets its label set here. A new selector needs its own select
// line too: without one its set stays empty, without even the device label, and the lookup cannot
// match that device's metric.
ClientMetricsParser::ClientMetricsParser(const std::wstring& deviceId,
                                         const std::vector<MetricFamily>& families)
    : _deviceLabel(MakeLabelDeviceId(deviceId)), _families(families)
{
    const auto select = [&](Selector selector, std::initializer_list<LabelPair> labels) {
        Labels& set = _selectors[selector];
        set.insert(_deviceLabel);
        for (const LabelPair& label : labels) {
            set.emplace(label.first, label.second);
        }
    };
    select(RecvPackets0, {LabelCompReceiver, LabelPacketsProcessedCount, LabelNet[0]});
    select(RecvPackets1, {LabelCompReceiver, LabelPacketsProcessedCount, LabelNet[1]});
    select(RecvDrops, {LabelCompReceiver, LabelDropPackets});
    select(RecvStreamErrors, {LabelCompReceiver, LabelStreamErrorsCount});
    // No component label here: the set is the device and the buffer_size parameter alone. Because
    // the match is exact, a fill level published with a comp_id label is not found by this
    // selector.
    select(BufferSize, {LabelBufferSize});
    select(RecvProcessing0, {LabelCompReceiver, LabelProcessingTotalTime, LabelNet[0]});
    select(RecvProcessing1, {LabelCompReceiver, LabelProcessingTotalTime, LabelNet[1]});
    select(RecvIdle0, {LabelCompReceiver, LabelProcessingIdleTime, LabelNet[0]});
    select(RecvIdle1, {LabelCompReceiver, LabelProcessingIdleTime, LabelNet[1]});
    select(RecvDecoding, {LabelCompReceiver, LabelProcessingDecoderTime});
    select(SentPackets, {LabelCompSender, LabelPacketsProcessedCount});
    select(SentEncoding, {LabelCompSender, LabelEncoderProcessingTime});
    select(SentSendPackets, {LabelCompSender, LabelSendPacketsProcessingTime});
    select(SentProcessing, {LabelCompSender, LabelProcessingTotalTime});
    select(SentIdle, {LabelCompSender, LabelProcessingIdleTime});
    // The running totals are published with LabelPeriod, so it has to be part of the question as
    // well; leaving it out would make these lookups come back empty.
    select(RecvBytes0, {LabelCompReceiver, LabelNet[0], LabelTotalDataAmountProcessed, LabelPeriod});
    select(RecvBytes1, {LabelCompReceiver, LabelNet[1], LabelTotalDataAmountProcessed, LabelPeriod});
    select(RecvAudio, {LabelCompReceiver, LabelTotalProcessedAudioLength, LabelPeriod});
    select(SentBytes, {LabelCompSender, LabelTotalDataAmountProcessed, LabelPeriod});
    select(SentAudio, {LabelCompSender, LabelTotalProcessedAudioLength, LabelPeriod});
    select(LastPullError, {LabelLastErrPullTime});
    select(LastPushError, {LabelLastErrPushTime});
    select(LastDrop, {LabelLastErrDropPacketTime});
}

template <typename Kind> std::optional<Kind> ClientMetricsParser::_Find(Selector selector) const
{
    // _ByPath answers SelectorCount for an unknown path. That is one past the end of _selectors,
    // so this test has to come before the array is indexed.
    if (selector >= SelectorCount) {
        return std::nullopt;
    }
    for (const MetricFamily& family : _families) {
        const ClientMetric* metric = family.Find(_selectors[selector]);
        if (metric) {
            // A metric with the right labels but another kind does not end the search; a later
            // family may hold the same labels with the wanted kind.
            if (const Kind* value = std::get_if<Kind>(&metric->value)) {
                return *value;
            }
        }
    }
    return std::nullopt;
}

std::optional<int64_t> ClientMetricsParser::_Counter(Selector selector) const
{
    if (auto counter = _Find<ClientMetric::Counter>(selector)) {
        return counter->value;
    }
    return std::nullopt;
}

std::optional<int64_t> ClientMetricsParser::_Gauge(Selector selector) const
{
    if (auto gauge = _Find<ClientMetric::Gauge>(selector)) {
        return statistics::TruncateToInt<int64_t>(gauge->value);
    }
    return std::nullopt;
}

std::optional<ClientMetric::DurationStat> ClientMetricsParser::_Duration(Selector selector) const
{
    return _Find<ClientMetric::DurationStat>(selector);
}

// Both selectors are passed in rather than computed as path0 + net, so the order of the enum
// values carries no meaning and may change.
ClientMetricsParser::Selector ClientMetricsParser::_ByPath(std::size_t net, Selector path0, Selector path1)
{
    return net == 0 ? path0 : net == 1 ? path1 : SelectorCount;
}

// For net 1 this looks up the device, receiver, packets_count and net "1" labels; for net 2 the
// selector is SelectorCount and the answer is empty.
std::optional<int64_t> ClientMetricsParser::GetRecvPacketsCount(std::size_t net) const
{
    return _Counter(_ByPath(net, RecvPackets0, RecvPackets1));
}

std::optional<int64_t> ClientMetricsParser::GetRecvDroppedPacketsCount() const
{
    return _Counter(RecvDrops);
}

std::optional<int64_t> ClientMetricsParser::GetRecvStreamErrorsCount() const
{
    return _Counter(RecvStreamErrors);
}

std::optional<int64_t> ClientMetricsParser::GetRecvTotalDataAmountProcessed(std::size_t net) const
{
    return _Counter(_ByPath(net, RecvBytes0, RecvBytes1));
}

std::optional<int64_t> ClientMetricsParser::GetRecvTotalDataLengthProcessed() const
{
    // The counter runs in microseconds and the division drops the rest: 1234567 gives 1234. A
    // missing counter stays empty and does not turn into 0, so callers can tell no metric from no
    // audio.
    const auto mks = _Counter(RecvAudio);
    return mks ? std::optional<int64_t>(*mks / 1000) : std::nullopt;
}

std::optional<int64_t> ClientMetricsParser::GetSentPacketsCount() const
{
    return _Counter(SentPackets);
}

std::optional<int64_t> ClientMetricsParser::GetSentTotalDataAmountProcessed() const
{
    return _Counter(SentBytes);
}

std::optional<int64_t> ClientMetricsParser::GetSentTotalDataLengthProcessed() const
{
    // Microseconds to whole milliseconds, as on the receive side: 999 gives 0, 1000 gives 1.
    const auto mks = _Counter(SentAudio);
    return mks ? std::optional<int64_t>(*mks / 1000) : std::nullopt;
}

std::optional<ClientMetric::ValueStat> ClientMetricsParser::GetRecvBufferSizeLength() const
{
    return _Find<ClientMetric::ValueStat>(BufferSize);
}

std::optional<ClientMetric::DurationStat> ClientMetricsParser::GetRecvProcessingTime(std::size_t net) const
{
    return _Duration(_ByPath(net, RecvProcessing0, RecvProcessing1));
}

std::optional<ClientMetric::DurationStat>
ClientMetricsParser::GetRecvProcessingIdleTime(std::size_t net) const
{
    return _Duration(_ByPath(net, RecvIdle0, RecvIdle1));
}

std::optional<ClientMetric::DurationStat> ClientMetricsParser::GetSentEncodingTime() const
{
    return _Duration(SentEncoding);
}

std::optional<ClientMetric::DurationStat> ClientMetricsParser::GetSentProcessingTime() const
{
    return _Duration(SentProcessing);
}

std::optional<ClientMetric::DurationStat> ClientMetricsParser::GetSentProcessingIdleTime() const
{
    return _Duration(SentIdle);
}

std::optional<int64_t> ClientMetricsParser::GetRecvDecodingTimeAvg() const
{
    // Only the average leaves this method; an empty answer means that no such statistic was found,
    // not that decoding took no time.
    const auto stat = _Duration(RecvDecoding);
    return stat ? std::optional<int64_t>(stat->avg) : std::nullopt;
}

std::optional<int64_t> ClientMetricsParser::GetSentPacketsProcessingTimeAvg() const
{
    const auto stat = _Duration(SentSendPackets);
    return stat ? std::optional<int64_t>(stat->avg) : std::nullopt;
}

// Empty means the gauge was not found, which differs from a gauge that is there and still holds 0.
// The value is the one RtpStretchBufferMetrics sets when it counts a failed pull.
std::optional<int64_t> ClientMetricsParser::GetLastPullErrorTime() const
{
    return _Gauge(LastPullError);
}

std::optional<int64_t> ClientMetricsParser::GetLastPushErrorTime() const
{
    return _Gauge(LastPushError);
}

std::optional<int64_t> ClientMetricsParser::GetLastDropPacketTime() const
{
    return _Gauge(LastDrop);
}

}  // namespace metrics
