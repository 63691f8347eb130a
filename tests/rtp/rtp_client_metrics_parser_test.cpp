/*
 * Checks the parser that turns collected metric families back into figures for one device. Device
 * fills all three kinds of metric set with known amounts, and the families then reach the parser
 * either through a metrics message written to a packet and read again, straight from the registry,
 * or built by hand with Family. A getter answers only when a metric has exactly the expected
 * labels and the expected kind. The parser reads the caller's vector in place, so that vector has
 * to outlive it and later changes show through.
 */
#include "common/time/clock.h"
#include "messaging/json_msg_builtin.h"
#include "metrics_test_support.h"
#include "net/packet.h"
#include "rtp/metrics/rtp_audio_receiver_metrics.h"
#include "rtp/metrics/rtp_audio_sender_metrics.h"
#include "rtp/metrics/rtp_client_metrics_parser.h"
#include "rtp/metrics/rtp_metric_labels.h"
#include "rtp/metrics/rtp_stretch_buffer_metrics.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using metrics::ClientMetric;
using metrics::ClientMetricsParser;
using metrics::MetricFamily;

namespace {

// One device's receiver, sender and stretch buffer, fed with known values.
struct Device
{
    Device(metrics::Registry& registry, const std::wstring& id, int64_t packets)
        : receiver(registry, {metrics::LabelCompReceiver, metrics::MakeLabelDeviceId(id)}),
          sender(registry, {metrics::LabelCompSender, metrics::MakeLabelDeviceId(id)}),
          stretch(registry, {metrics::MakeLabelDeviceId(id)}, "Rx.StretchBuffer", Context(), &buffer)
    {
        // Path 0 gets as many datagrams as the caller asks for: 3 give 300 bytes, 3 handling times
        // and 2 gaps between arrivals.
        for (int64_t i = 0; i < packets; ++i) {
            receiver.OnMetricsPacketReceived(0, 100);
            receiver.OnMetricsPacketReceivedCompleted(0);
        }
        // Path 1 has the same load in every device: 2 datagrams, 100 bytes, one gap.
        receiver.OnMetricsPacketReceived(1, 50);
        receiver.OnMetricsPacketReceivedCompleted(1);
        receiver.OnMetricsPacketReceived(1, 50);
        receiver.OnMetricsPacketReceivedCompleted(1);
        // Has to come before the decoding, because a stream reset zeroes the decoded audio length
        // and the 1999 would be lost.
        receiver.OnMetricsStreamReset();
        receiver.OnMetricsDecodingStarted();
        receiver.OnMetricsDecodingCompleted(1999);
        receiver.OnMetricsDropPacket();
        receiver.OnMetricsDropPacket();

        sender.OnMetricsSendAudioStarted();
        sender.OnMetricsSendPacketsStarted();
        sender.OnMetricsSendPacketsCompleted(100);
        sender.OnMetricsSendPacketsStarted();
        sender.OnMetricsSendPacketsCompleted(120);
        // Together with the 1999 above, an amount that is no whole number of milliseconds, so that
        // reading it back shows the rounding.
        sender.OnMetricsSendAudioCompleted(2500);
        sender.OnMetricsEncodingObserve(1000, 1300);

        // At the 48000 Hz of the context, 960 frames are 960 / 48000 s = 20 ms.
        buffer.frames = 960;
        // With false, the pull and the push each record an error time, and each adds one sample of
        // the fill level. No packet is dropped here, so that time stays at zero.
        stretch.OnMetricsPull(HRT_GetMicrosec(), false);
        stretch.OnMetricsPush(HRT_GetMicrosec(), false);
    }

    // Static, because the initializer list calls it while the object is still being built.
    static Network::StretchBufferContext Context()
    {
        Network::StretchBufferContext context;
        context.format.Setup(media::AudioCodecType::PCM32Float, 48000, 2, nullptr);
        context.stateLogEnabled = true;
        return context;
    }

    // Declared before stretch, which is given its address: members are built in this order and
    // destroyed in reverse, so the buffer exists for as long as stretch does.
    metrics_test::FillLevelBuffer buffer;
    Network::RtpAudioReceiverMetrics receiver;
    Network::RtpAudioSenderMetrics sender;
    Network::RtpStretchBufferMetrics stretch;
};

// Every getter, reduced to whether it answered.
std::vector<std::function<bool(const ClientMetricsParser&)>> AllGetters()
{
    using P = const ClientMetricsParser&;
    // Getters that take a path appear once for each of the two paths. A new getter is covered by
    // the tests below once it has a line here.
    return {
        [](P p) { return p.GetRecvPacketsCount(0).has_value(); },
        [](P p) { return p.GetRecvPacketsCount(1).has_value(); },
        [](P p) { return p.GetRecvDroppedPacketsCount().has_value(); },
        [](P p) { return p.GetRecvStreamErrorsCount().has_value(); },
        [](P p) { return p.GetRecvTotalDataAmountProcessed(0).has_value(); },
        [](P p) { return p.GetRecvTotalDataAmountProcessed(1).has_value(); },
        [](P p) { return p.GetRecvTotalDataLengthProcessed().has_value(); },
        [](P p) { return p.GetSentPacketsCount().has_value(); },
        [](P p) { return p.GetSentTotalDataAmountProcessed().has_value(); },
        [](P p) { return p.GetSentTotalDataLengthProcessed().has_value(); },
        [](P p) { return p.GetRecvBufferSizeLength().has_value(); },
        [](P p) { return p.GetRecvProcessingTime(0).has_value(); },
        [](P p) { return p.GetRecvProcessingTime(1).has_value(); },
        [](P p) { return p.GetRecvProcessingIdleTime(0).has_value(); },
        [](P p) { return p.GetRecvProcessingIdleTime(1).has_value(); },
        [](P p) { return p.GetSentEncodingTime().has_value(); },
        [](P p) { return p.GetSentProcessingTime().has_value(); },
        [](P p) { return p.GetSentProcessingIdleTime().has_value(); },
        [](P p) { return p.GetRecvDecodingTimeAvg().has_value(); },
        [](P p) { return p.GetSentPacketsProcessingTimeAvg().has_value(); },
        [](P p) { return p.GetLastPullErrorTime().has_value(); },
        [](P p) { return p.GetLastPushErrorTime().has_value(); },
        [](P p) { return p.GetLastDropPacketTime().has_value(); },
    };
}

// A collected family of one metric per entry: its complete labels and its value.
MetricFamily Family(const std::string& name, metrics::Metric::Type type,
                    const std::vector<std::pair<metrics::Labels, ClientMetric::Value>>& entries)
{
    MetricFamily family;
    family.name = name;
    family.type = static_cast<int32_t>(type);
    for (const auto& [labels, value] : entries) {
        ClientMetric metric;
        for (const auto& [labelName, labelValue] : labels) {
            metric.labels.emplace_back(labelName, labelValue);
        }
        metric.value = value;
        family.metrics.push_back(metric);
    }
    // Comes after the last metric is added, so that the tables are built from the complete list.
    family.UpdateLookupTables();
    return family;
}

// All labels of the decoded audio counter of device d. The parser compares the whole set, so one
// label more or less makes it another metric.
const metrics::Labels kRecvAudio{{metrics::DeviceId, "d"},
                                 metrics::LabelCompReceiver,
                                 metrics::LabelTotalProcessedAudioLength,
                                 metrics::LabelPeriod};
const metrics::Labels kLastPull{{metrics::DeviceId, "d"}, metrics::LabelLastErrPullTime};

}  // namespace

TEST(ClientMetricsParser, ReadsBackAMetricsMessageOfTheCollectedSets)
{
    // Gauges travel as doubles: an instant that a double holds exactly.
    const int64_t pinned = 1700000000000000000;
    // Near 1.7e18 neighbouring doubles are 256 apart, and the pinned value is a multiple of 256,
    // so it comes back unchanged.
    metrics_test::PinnedClock clock(pinned);
    metrics::Registry registry;
    // Registered first and with a different packet count, so a parser that ignored the device
    // label would answer 7 instead of 3.
    Device other(registry, L"other", 7);
    // The accented letter makes the parser match on the UTF-8 form of the id, not just on plain
    // ASCII.
    Device device(registry, L"dev\u00e91", 3);
    device.stretch.OnMetricsDropPacket();

    Network::JsonMsgMetrics sent;
    sent.GetFamilies() = registry.Collect();
    Network::Packet packet(0);
    ASSERT_TRUE(sent.ToPacket(packet, false, 0).IsOk());
    // Owns the decoded message; the pointer and the parsers below refer into it and need it alive
    // to the end of the test.
    const std::unique_ptr<Network::JsonMsg> read = Network::JsonMsg::Create(packet, nullptr, nullptr);
    const auto* message = dynamic_cast<const Network::JsonMsgMetrics*>(read.get());
    ASSERT_NE(message, nullptr);
    const ClientMetricsParser parser(L"dev\u00e91", message->GetFamilies());

    EXPECT_EQ(parser.GetRecvPacketsCount(0), 3);
    EXPECT_EQ(parser.GetRecvPacketsCount(1), 2);
    EXPECT_EQ(parser.GetRecvDroppedPacketsCount(), 2);
    EXPECT_EQ(parser.GetRecvStreamErrorsCount(), 1);
    EXPECT_EQ(parser.GetRecvTotalDataAmountProcessed(0), 300);
    EXPECT_EQ(parser.GetRecvTotalDataAmountProcessed(1), 100);
    // The counter holds microseconds and the getter answers whole milliseconds: 1999 gives 1, and
    // the sender's 2500 gives 2.
    EXPECT_EQ(parser.GetRecvTotalDataLengthProcessed(), 1);
    EXPECT_EQ(parser.GetSentPacketsCount(), 2);
    EXPECT_EQ(parser.GetSentTotalDataAmountProcessed(), 220);
    EXPECT_EQ(parser.GetSentTotalDataLengthProcessed(), 2);

    const std::optional<ClientMetric::ValueStat> level = parser.GetRecvBufferSizeLength();
    ASSERT_TRUE(level);
    EXPECT_EQ(level->steps, 2u);
    EXPECT_EQ(level->max, 20.0);

    EXPECT_EQ(parser.GetRecvProcessingTime(0)->steps, 3u);
    EXPECT_EQ(parser.GetRecvProcessingTime(1)->steps, 2u);
    EXPECT_EQ(parser.GetRecvProcessingIdleTime(0)->steps, 2u);
    EXPECT_EQ(parser.GetRecvProcessingIdleTime(1)->steps, 1u);
    EXPECT_EQ(parser.GetSentEncodingTime()->avg, 300);
    // Two packets plus the stretch from the last packet to the end of the block.
    EXPECT_EQ(parser.GetSentProcessingTime()->steps, 3u);
    EXPECT_EQ(parser.GetSentProcessingIdleTime()->steps, 2u);
    // These averages are really measured, so only their presence is checked: a missing one becomes
    // -1 and fails.
    EXPECT_GE(parser.GetRecvDecodingTimeAvg().value_or(-1), 0);
    EXPECT_GE(parser.GetSentPacketsProcessingTimeAvg().value_or(-1), 0);

    EXPECT_EQ(parser.GetLastPullErrorTime(), pinned);
    EXPECT_EQ(parser.GetLastPushErrorTime(), pinned);
    EXPECT_EQ(parser.GetLastDropPacketTime(), pinned);

    // The other device is told apart by its label alone.
    EXPECT_EQ(ClientMetricsParser(L"other", message->GetFamilies()).GetRecvPacketsCount(0), 7);
    // A time that was never set still answers, with 0, because the gauge itself is published.
    EXPECT_EQ(ClientMetricsParser(L"other", message->GetFamilies()).GetLastDropPacketTime(), 0);
}

TEST(ClientMetricsParser, AnswersNothingWithoutAMatch)
{
    std::vector<MetricFamily> families;
    const ClientMetricsParser parser(L"d", families);
    // With no families at all, each getter answers empty instead of throwing.
    for (const auto& getter : AllGetters()) {
        EXPECT_FALSE(getter(parser));
    }

    // Two datagrams on path 0: a statistic that never measured an interval collects as no statistic.
    metrics::Registry registry;
    Device device(registry, L"d", 2);
    // Fills the vector that the parser already refers to, so the same parser now finds its
    // metrics.
    families = registry.Collect();
    for (const auto& getter : AllGetters()) {
        EXPECT_TRUE(getter(parser));
    }
    // Only paths 0 and 1 exist.
    EXPECT_FALSE(parser.GetRecvPacketsCount(2));
    EXPECT_FALSE(parser.GetRecvTotalDataAmountProcessed(2));
    EXPECT_FALSE(parser.GetRecvProcessingTime(5));
    // The largest size_t value; a bounds check that first added one to the path would wrap to 0
    // and let it through.
    EXPECT_FALSE(parser.GetRecvProcessingIdleTime(static_cast<size_t>(-1)));
    for (const auto& getter : AllGetters()) {
        // All the families are there, but none carries this device's label.
        EXPECT_FALSE(getter(ClientMetricsParser(L"e", families)));
    }
}

TEST(ClientMetricsParser, TruncatesTowardZero)
{
    // Negative values tell truncation from rounding down: -1999 microseconds give -1, not -2, and
    // -1.9 gives -1. The last case shows that a time of realistic size passes through a double
    // unharmed.
    const struct
    {
        int64_t audioMks;
        double pullTime;
        int64_t audioMs;
        int64_t pullTimeNs;
    } cases[] = {
        {1999, 1.9, 1, 1},
        {-1999, -1.9, -1, -1},
        {999, 0.5, 0, 0},
        {2000, 1.7e18, 2, 1700000000000000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.audioMks);
        // Named, not passed as a temporary, because the parser goes on reading it after its
        // construction.
        const std::vector<MetricFamily> families = {
            Family("a", metrics::Metric::Type::Counter, {{kRecvAudio, ClientMetric::Counter(c.audioMks)}}),
            Family("b", metrics::Metric::Type::Gauge, {{kLastPull, ClientMetric::Gauge(c.pullTime)}}),
        };
        const ClientMetricsParser parser(L"d", families);
        EXPECT_EQ(parser.GetRecvTotalDataLengthProcessed(), c.audioMs);
        EXPECT_EQ(parser.GetLastPullErrorTime(), c.pullTimeNs);
    }
}

TEST(ClientMetricsParser, TheFirstFamilyWithExactLabelsAndKindAnswers)
{
    metrics::Labels oneMore = kRecvAudio;
    oneMore.emplace("net", "0");
    const std::vector<MetricFamily> families = {
        // A label more is another metric.
        Family("more", metrics::Metric::Type::Counter, {{oneMore, ClientMetric::Counter(1000)}}),
        // The wrong kind is passed over.
        Family("gauge", metrics::Metric::Type::Gauge, {{kRecvAudio, ClientMetric::Gauge(2000)}}),
        Family("first", metrics::Metric::Type::Counter, {{kRecvAudio, ClientMetric::Counter(3000)}}),
        Family("second", metrics::Metric::Type::Counter, {{kRecvAudio, ClientMetric::Counter(4000)}}),
    };
    // Each candidate has its own value, so the answer names the one chosen: 3 is the first counter
    // with exact labels, where 1, 2 or 4 would mean another family was taken.
    EXPECT_EQ(ClientMetricsParser(L"d", families).GetRecvTotalDataLengthProcessed(), 3);
    // With just the two unsuitable families left there is no fallback to a near match.
    EXPECT_FALSE(ClientMetricsParser(L"d", {families[0], families[1]}).GetRecvTotalDataLengthProcessed());
}
