/*
 * Checks the sender's metric set and the separate resampling set, which share one registry and one
 * list of owner labels. Events go in either as plain start and completion calls, timed as they
 * happen, or through the variants that are given explicit times, and the results are read from the
 * registry by complete labels built with Tx. Three time series overlap: the send time of each
 * packet, the total busy time and the idle gaps, and several tests pin down which event closes
 * which interval. Collecting the statistics text starts its cycle, idle and encoding times afresh
 * but leaves the packet count and the packet send times alone.
 */
#include "metrics_test_support.h"
#include "rtp/metrics/rtp_audio_sender_metrics.h"
#include "rtp/metrics/rtp_metric_labels.h"
#include "sync_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

using metrics_test::Collect;
using metrics_test::CounterValue;
using metrics_test::Describe;
using metrics_test::DurationSteps;
using metrics_test::Separator;
using Network::RtpAudioSenderMetrics;
using Network::RtpSoxrAudioSenderMetrics;

namespace {

// The component here is rtp_sender, while GetComponentLabel of the same set answers sender; the
// two are not interchangeable in a lookup.
const metrics::Labels kSenderLabels{metrics::LabelCompSender, {metrics::DeviceId, "tx1"}};

// Completes a metric's own labels with those of the owner, since a lookup has to name the full set
// of labels.
metrics::Labels Tx(metrics::Labels own)
{
    own.insert(kSenderLabels.begin(), kSenderLabels.end());
    return own;
}

// The timing statistic of the label reads the same in both registries; answers its steps.
uint64_t ExpectSameTimes(const metrics::Registry& want, const metrics::Registry& got,
                         const std::pair<const char*, const char*>& label)
{
    // Names the statistic in any failure below, as the helper is called in a loop over several
    // labels.
    SCOPED_TRACE(label.second);
    const uint64_t steps = metrics_test::DurationSteps(want, Tx({label}));
    EXPECT_EQ(metrics_test::DurationSteps(got, Tx({label})), steps);
    // A statistic without steps collects as the default sample.
    if (steps == 0) {
        return 0;
    }
    const auto a =
        metrics_test::CollectedValue<metrics::ClientMetric::DurationStat>(want.Collect(), Tx({label}));
    const auto b =
        metrics_test::CollectedValue<metrics::ClientMetric::DurationStat>(got.Collect(), Tx({label}));
    EXPECT_EQ(b.min, a.min);
    EXPECT_EQ(b.max, a.max);
    EXPECT_EQ(b.avg, a.avg);
    EXPECT_DOUBLE_EQ(b.ratio, a.ratio);
    return steps;
}

}  // namespace

TEST(RtpAudioSenderMetrics, PublishesItsMetricsUnderTheOwnersLabels)
{
    metrics::Registry registry;
    RtpAudioSenderMetrics sender(registry, kSenderLabels);
    RtpSoxrAudioSenderMetrics soxr(registry, kSenderLabels);

    const std::string counters = "sender_counters|0|Rtp sender counters|comp_id=rtp_sender,device_id=tx1,";
    const std::string timing =
        "sender_timing|3|Rtp sender timing statistics|comp_id=rtp_sender,device_id=tx1,";
    // Three counters, four timings and the one ratio of the resampling set, in three families. The
    // kind number tells them apart: 0 for counters, 3 for durations, 4 for plain values.
    const std::vector<std::string> expected = {
        counters + "observation_period=lifecycle,param_id=total_audio_processed_mks",
        counters + "observation_period=lifecycle,param_id=total_data_processed",
        counters + "param_id=packets_count",
        timing + "param_id=encoding_time_statistics",
        timing + "param_id=processing_idle_time",
        timing + "param_id=processing_total_time",
        timing + "param_id=send_packets_time_statistics",
        "soxr|4|Soxr sender statistics|comp_id=rtp_sender,device_id=tx1,param_id=tx_stream_rate_ratio_ppm",
    };
    EXPECT_EQ(Describe(registry.Collect()), expected);
    EXPECT_EQ(Describe(metrics_test::ThroughJson(registry.Collect())), expected);
    EXPECT_EQ(sender.GetComponentLabel().second, "sender");
    EXPECT_EQ(soxr.GetComponentLabel().second, "soxr");
}

TEST(RtpAudioSenderMetrics, OneBlockOfTwoPacketsCountsAndTimesEachStep)
{
    metrics::Registry registry;
    RtpAudioSenderMetrics set(registry, kSenderLabels);

    // Block and packet events nest: the block opens, each packet starts and completes inside it,
    // and the block's completion brings the audio length. Bytes come with the packets, so 100 +
    // 120 = 220.
    set.OnMetricsSendAudioStarted();
    set.OnMetricsSendPacketsStarted();
    set.OnMetricsSendPacketsCompleted(100);
    set.OnMetricsSendPacketsStarted();
    set.OnMetricsSendPacketsCompleted(120);
    set.OnMetricsSendAudioCompleted(1000);

    EXPECT_EQ(CounterValue(registry, Tx({metrics::LabelPacketsProcessedCount})), 2);
    EXPECT_EQ(CounterValue(registry, Tx({metrics::LabelPeriod, metrics::LabelTotalDataAmountProcessed})),
              220);
    EXPECT_EQ(CounterValue(registry, Tx({metrics::LabelPeriod, metrics::LabelTotalProcessedAudioLength})),
              1000);
    EXPECT_EQ(DurationSteps(registry, Tx({metrics::LabelSendPacketsProcessingTime})), 2u);
    // Each packet, then from the second packet's end to the block's end.
    EXPECT_EQ(DurationSteps(registry, Tx({metrics::LabelProcessingTotalTime})), 3u);
    // Block start to first packet, first packet's end to second packet.
    EXPECT_EQ(DurationSteps(registry, Tx({metrics::LabelProcessingIdleTime})), 2u);
}

// Feeds identical times to two sets, once as start and completion and once as a single call after
// the packet has gone out, and expects the same statistics from both.
TEST(RtpAudioSenderMetrics, PacketSentAfterTheFactTimesLikeItsStartAndCompletion)
{
    metrics::Registry stepwise;
    metrics::Registry afterwards;
    RtpAudioSenderMetrics first(stepwise, kSenderLabels);
    RtpAudioSenderMetrics second(afterwards, kSenderLabels);
    // Send times are 150, 200 and 10. The idle gaps are 100 from the block's start at 1000, then
    // 50, then 0, because the third packet starts the moment the second ends.
    const struct
    {
        long start;
        long end;
        uint64_t bytes;
    } packets[] = {{1100, 1250, 100}, {1300, 1500, 120}, {1500, 1510, 80}};
    for (RtpAudioSenderMetrics* set : {&first, &second}) {
        set->OnMetricsSendAudioStartedAt(1000);
        for (const auto& p : packets) {
            if (set == &first) {
                set->OnMetricsSendPacketsStartedAt(p.start);
                set->OnMetricsSendPacketsCompletedAt(p.end, p.bytes);
            } else {
                set->OnMetricsPacketSentAt(p.start, p.end, p.bytes);
            }
        }
        // Closes the busy time left after the last packet, 1510 to 1600, which is 90.
        set->OnMetricsSendAudioCompletedAt(1600, 1000);
        // The next block's start ends the idle gap that the completion opened, 1600 to 1900, so
        // the state left behind after the block is compared too.
        set->OnMetricsSendAudioStartedAt(1900);
    }
    for (const auto& label : {metrics::LabelSendPacketsProcessingTime, metrics::LabelProcessingTotalTime,
                              metrics::LabelProcessingIdleTime}) {
        // Requiring steps keeps the comparison from passing on two empty statistics.
        EXPECT_GT(ExpectSameTimes(stepwise, afterwards, label), 0u);
    }
    // The single call also has to do the counting: 3 packets and 100 + 120 + 80 = 300 bytes.
    EXPECT_EQ(CounterValue(afterwards, Tx({metrics::LabelPacketsProcessedCount})), 3);
    EXPECT_EQ(CounterValue(afterwards, Tx({metrics::LabelPeriod, metrics::LabelTotalDataAmountProcessed})),
              300);
}

TEST(RtpAudioSenderMetrics, EmptyBlockStillClosesTheCycleAndOpensTheIdleGap)
{
    metrics::Registry registry;
    RtpAudioSenderMetrics set(registry, kSenderLabels);

    set.OnMetricsSendAudioStarted();
    // A block without packets or audio gives one busy interval, from its start to here. The second
    // start then gives one idle interval, so neither depends on a packet being sent.
    set.OnMetricsSendAudioCompleted(0);
    set.OnMetricsSendAudioStarted();

    EXPECT_EQ(CounterValue(registry, Tx({metrics::LabelPeriod, metrics::LabelTotalProcessedAudioLength})), 0);
    EXPECT_EQ(DurationSteps(registry, Tx({metrics::LabelProcessingTotalTime})), 1u);
    EXPECT_EQ(DurationSteps(registry, Tx({metrics::LabelProcessingIdleTime})), 1u);
}

TEST(RtpAudioSenderMetrics, StatisticsLinesShowTheTimesSinceTheLastCollection)
{
    const int64_t pinned = 1700000000000000000;
    // Fixes the clock so that the time of day printed beside the maximum can be predicted.
    metrics_test::PinnedClock clock(pinned);
    metrics::Registry registry;
    RtpAudioSenderMetrics set(registry, kSenderLabels);
    // No block was started, so this packet has no earlier event to measure a gap from, and the
    // idle line below stays at steps = 0.
    set.OnMetricsSendPacketsStarted();
    set.OnMetricsSendPacketsCompleted(50);
    // Takes both times from the caller: 1250 - 1000 = 250, which as a single sample is maximum,
    // average and minimum at once.
    set.OnMetricsEncodingObserve(1000, 1250);

    const std::wstring s = Separator();
    EXPECT_EQ(s, L"\r\n" + std::wstring(37, L' '));
    const std::wstring prefix = s + L"STATISTICS: RtpAudioSender.State: ";
    // Starts as true so that the false below proves the call wrote the flag. These lines appear
    // even with no steps, and the set does not claim to have reported anything, unlike the
    // receiver's drop line.
    bool reported = true;
    const std::wstring text = Collect(set, &reported);
    EXPECT_FALSE(reported);
    const std::wstring encode =
        L"Steps = 1 max=250 at " + metrics_test::LocalTimeOfDay(pinned) + L" avg=250 min=250 ratio=1.000000";
    // The cycle time is really measured and differs from run to run, so the text is compared only
    // up to its value.
    EXPECT_TRUE(text.starts_with(prefix + L"[AudioSender]:" + prefix + L"CycleTime (mks):Steps = 1 max="))
        << text;
    EXPECT_NE(text.find(prefix + L"IdleTime (mks):steps = 0" + prefix + L"EncodeTime (mks):" + encode),
              std::wstring::npos)
        << text;
    EXPECT_TRUE(text.ends_with(encode));

    // The first collection emptied all three statistics, yet the lines are still printed. An empty
    // statistic reads "steps" in lower case, a filled one "Steps".
    EXPECT_EQ(Collect(set), prefix + L"[AudioSender]:" + prefix + L"CycleTime (mks):steps = 0" + prefix +
                                L"IdleTime (mks):steps = 0" + prefix + L"EncodeTime (mks):steps = 0");
    // The packet count and send times are not part of the text, and collecting it must not clear
    // them.
    EXPECT_EQ(CounterValue(registry, Tx({metrics::LabelPacketsProcessedCount})), 1);
    EXPECT_EQ(DurationSteps(registry, Tx({metrics::LabelSendPacketsProcessingTime})), 1u);
}

TEST(RtpAudioSenderMetrics, ResetKeepsThePacketSendTimes)
{
    metrics::Registry registry;
    RtpAudioSenderMetrics set(registry, kSenderLabels);
    set.OnMetricsSendAudioStarted();
    set.OnMetricsSendPacketsStarted();
    set.OnMetricsSendPacketsCompleted(100);
    set.OnMetricsSendAudioCompleted(1000);
    set.OnMetricsEncodingStarted();
    set.OnMetricsEncodingCompleted();

    // Clears the counters, the encoding times and the busy times, but not the packet send times,
    // which keep their one step.
    set.Reset();
    EXPECT_EQ(DurationSteps(registry, Tx({metrics::LabelSendPacketsProcessingTime})), 1u);
    EXPECT_EQ(DurationSteps(registry, Tx({metrics::LabelEncoderProcessingTime})), 0u);
    EXPECT_EQ(DurationSteps(registry, Tx({metrics::LabelProcessingTotalTime})), 0u);
    EXPECT_EQ(CounterValue(registry, Tx({metrics::LabelPacketsProcessedCount})), 0);
    EXPECT_EQ(CounterValue(registry, Tx({metrics::LabelPeriod, metrics::LabelTotalDataAmountProcessed})), 0);
    EXPECT_EQ(CounterValue(registry, Tx({metrics::LabelPeriod, metrics::LabelTotalProcessedAudioLength})), 0);
}

TEST(RtpSoxrAudioSenderMetrics, KeepsTheIoRatioInPpm)
{
    const int64_t pinned = 1700000000000000000;
    metrics_test::PinnedClock clock(pinned);
    metrics::Registry registry;
    RtpSoxrAudioSenderMetrics set(registry, kSenderLabels);

    // The ratio is stored multiplied by a million: 1.0 becomes 1000000.
    set.OnMetricsIoRatioChanged(1.0);
    const auto ratio = metrics_test::CollectedValue<metrics::ClientMetric::ValueStat>(
        registry.Collect(), Tx({metrics::LabelStreamRateRatioTx}));
    EXPECT_EQ(ratio.steps, 1u);
    EXPECT_EQ(ratio.max, 1000000.0);
    bool reported = true;

    const std::wstring s = Separator();
    EXPECT_EQ(Collect(set, &reported), s + L"STATISTICS: RtpSoxrAudioSender.State: [SoxrStretchSender]: " +
                                           s + L"STATISTICS: IoRateRatio:  steps=1 max=1000000 at " +
                                           metrics_test::LocalTimeOfDay(pinned) +
                                           L" avg=1000000 min=1000000");
    EXPECT_FALSE(reported);
    // Collecting emptied the statistic, and the text for no samples has its own form.
    EXPECT_EQ(Collect(set), s + L"STATISTICS: RtpSoxrAudioSender.State: [SoxrStretchSender]: " + s +
                                L"STATISTICS: IoRateRatio: : steps=0");

    // This sample would read 500000, but the reset discards it before it is collected.
    set.OnMetricsIoRatioChanged(0.5);
    set.Reset();
    EXPECT_TRUE(Collect(set).ends_with(L"IoRateRatio: : steps=0"));
}

TEST(RtpAudioSenderMetrics, MetricLabelAmongConstantLabelsIsLogged)
{
    metrics::Registry registry;
    sync_test::ProcessLog log;
    log.Skip();
    metrics::Labels labels = kSenderLabels;
    // The audio length and byte counters carry this label themselves, so they collide with it. The
    // packet counter does not, and it is made before the failure.
    labels.insert(metrics::LabelPeriod);

    RtpAudioSenderMetrics sender(registry, labels);
    // The value x differs from the set's own param_id, but a matching name alone is enough for a
    // collision.
    RtpSoxrAudioSenderMetrics soxr(registry, {{metrics::ParamId, "x"}});
    EXPECT_EQ(log.TakeContaining(L"exception"),
              (std::vector<std::wstring>{
                  L"RtpAudioSender exception: Label name already present in constant labels",
                  L"RtpSoxrAudioSenderMetrics exception: Label name already present in constant labels"}));
    // The metrics made before the failure work; the rest stay inert.
    sender.OnMetricsSendPacketsStarted();
    sender.OnMetricsSendPacketsCompleted(10);
    sender.OnMetricsSendAudioCompleted(10);
    soxr.OnMetricsIoRatioChanged(1.0);
    // The packet counter is published with the period label among its constant labels, so the
    // lookup has to include it.
    metrics::Labels packets = labels;
    packets.insert(metrics::LabelPacketsProcessedCount);
    EXPECT_EQ(CounterValue(registry, packets), 1);
}
