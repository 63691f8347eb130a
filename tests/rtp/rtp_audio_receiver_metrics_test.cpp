/*
 * Drives the receiver's metric set through its event callbacks and checks the outcome in the
 * registry, the statistics text and the process log. A typical test builds a fresh registry and a
 * set for device rx1, fires a few events, then looks up single metrics by their complete labels,
 * which Rx assembles. Reading the registry leaves the counts as they are, whereas Collect on the
 * set takes the drop and error counts and zeroes them. The last test runs updates and both kinds
 * of reading on two threads at once.
 */
#include "metrics_test_support.h"
#include "rtp/metrics/rtp_audio_receiver_metrics.h"
#include "rtp/metrics/rtp_metric_labels.h"
#include "sync_test_support.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

using metrics_test::Collect;
using metrics_test::CounterValue;
using metrics_test::Describe;
using metrics_test::DurationSteps;
using Network::RtpAudioReceiverMetrics;

namespace {

// The owner's labels, as the constructor takes them. The set adds its own param_id, net and
// observation_period labels, so those names must stay out of this list.
metrics::Labels ReceiverLabels(const std::wstring& device)
{
    return {metrics::LabelCompReceiver, metrics::MakeLabelDeviceId(device)};
}

// The complete labels of one receiver metric of device "rx1".
metrics::Labels Rx(metrics::Labels own)
{
    own.insert(metrics::LabelCompReceiver);
    own.emplace(metrics::DeviceId, "rx1");
    return own;
}

}  // namespace

TEST(RtpMetricLabels, DeviceLabelIsTheUtf8OfTheId)
{
    EXPECT_EQ(metrics::MakeLabelDeviceId(L""), (std::pair<std::string, std::string>("device_id", "")));
    // One character for each longer UTF-8 length: U+00E9 takes two bytes (c3 a9), U+6F22 three (e6
    // bc a2) and U+1F3B5 four (f0 9f 8e b5).
    EXPECT_EQ(metrics::MakeLabelDeviceId(L"Studio \u00e9\u6f22\U0001F3B5").second,
              "Studio \xc3\xa9\xe6\xbc\xa2\xf0\x9f\x8e\xb5");
    // A character beyond Unicode does not convert: an empty value, no exception.
    EXPECT_EQ(metrics::MakeLabelDeviceId(std::wstring(1, static_cast<wchar_t>(0x110000))).second, "");
}

TEST(RtpAudioReceiverMetrics, PublishesTwelveMetricsUnderTheOwnersLabels)
{
    metrics::Registry registry;
    RtpAudioReceiverMetrics set(registry, ReceiverLabels(L"rx1"));

    const std::string timing = "Benchmarks|3|Receiver runtime timing metrics|comp_id=receiver,device_id=rx1,";
    const std::string counters = "Counters|0|Receiver runtime counters|comp_id=receiver,device_id=rx1,";
    // Each entry reads family name, kind number, help text, then the labels ordered by name. Five
    // timings and seven counters make the twelve; decoding, audio length, drops and stream errors
    // carry no net label because they are kept once for both paths. Whole vectors are compared, so
    // a renamed, missing or extra metric fails here.
    const std::vector<std::string> expected = {
        timing + "net=0,param_id=processing_idle_time",
        timing + "net=0,param_id=processing_total_time",
        timing + "net=1,param_id=processing_idle_time",
        timing + "net=1,param_id=processing_total_time",
        timing + "param_id=decoding_time",
        counters + "net=0,observation_period=lifecycle,param_id=total_data_processed",
        counters + "net=0,param_id=packets_count",
        counters + "net=1,observation_period=lifecycle,param_id=total_data_processed",
        counters + "net=1,param_id=packets_count",
        counters + "observation_period=lifecycle,param_id=total_audio_processed_mks",
        counters + "param_id=dropped_packets",
        counters + "param_id=total_stream_errors",
    };
    EXPECT_EQ(Describe(registry.Collect()), expected);
    // The same description must come out after a trip through JSON, so names, kinds, help texts
    // and labels all have to survive it.
    EXPECT_EQ(Describe(metrics_test::ThroughJson(registry.Collect())), expected);
    EXPECT_EQ(set.GetComponentLabel(), (std::pair<std::string, std::string>("comp_id", "receiver")));
}

TEST(RtpAudioReceiverMetrics, CountsDatagramsPerPath)
{
    metrics::Registry registry;
    RtpAudioReceiverMetrics set(registry, ReceiverLabels(L"rx1"));

    set.OnMetricsPacketReceived(1, 100);
    set.OnMetricsPacketReceivedCompleted(1);
    // An empty datagram still counts as a packet and is timed, but adds nothing to the bytes: 2
    // packets, 100 + 0 = 100 bytes.
    set.OnMetricsPacketReceived(1, 0);
    set.OnMetricsPacketReceivedCompleted(1);
    // Paths beyond the two are ignored rather than indexing past them.
    set.OnMetricsPacketReceived(2, 500);
    set.OnMetricsPacketReceivedCompleted(7);

    EXPECT_EQ(CounterValue(registry, Rx({metrics::LabelNet[1], metrics::LabelPacketsProcessedCount})), 2);
    // Shows that the stray paths were dropped and not wrapped: 2 modulo 2 would have landed here,
    // and 7 modulo 2 would have given path 1 a third handling time.
    EXPECT_EQ(CounterValue(registry, Rx({metrics::LabelNet[0], metrics::LabelPacketsProcessedCount})), 0);
    const metrics::Labels bytes1 =
        Rx({metrics::LabelNet[1], metrics::LabelTotalDataAmountProcessed, metrics::LabelPeriod});
    EXPECT_EQ(CounterValue(registry, bytes1), 100);
    // One gap between the two arrivals; each datagram's handling timed.
    EXPECT_EQ(DurationSteps(registry, Rx({metrics::LabelNet[1], metrics::LabelProcessingIdleTime})), 1u);
    EXPECT_EQ(DurationSteps(registry, Rx({metrics::LabelNet[1], metrics::LabelProcessingTotalTime})), 2u);
    EXPECT_EQ(DurationSteps(registry, Rx({metrics::LabelNet[0], metrics::LabelProcessingTotalTime})), 0u);
}

TEST(RtpAudioReceiverMetrics, StreamResetRestartsTheDecodedAudioOnly)
{
    metrics::Registry registry;
    RtpAudioReceiverMetrics set(registry, ReceiverLabels(L"rx1"));
    const metrics::Labels audio = Rx({metrics::LabelPeriod, metrics::LabelTotalProcessedAudioLength});

    set.OnMetricsPacketReceived(0, 172);
    set.OnMetricsDecodingStarted();
    set.OnMetricsDecodingCompleted(5000);
    set.OnMetricsDecodingStarted();
    // A decoding that yields no audio still adds a timing step, hence two steps for 5000 + 0
    // microseconds.
    set.OnMetricsDecodingCompleted(0);
    EXPECT_EQ(CounterValue(registry, audio), 5000);
    EXPECT_EQ(DurationSteps(registry, Rx({metrics::LabelProcessingDecoderTime})), 2u);

    // A stream reset zeroes the decoded audio length and counts one stream error; the packet and
    // byte counts of the path carry on.
    set.OnMetricsStreamReset();
    EXPECT_EQ(CounterValue(registry, audio), 0);
    EXPECT_EQ(CounterValue(registry, Rx({metrics::LabelStreamErrorsCount})), 1);
    EXPECT_EQ(CounterValue(registry, Rx({metrics::LabelNet[0], metrics::LabelPacketsProcessedCount})), 1);
    const metrics::Labels bytes0 =
        Rx({metrics::LabelNet[0], metrics::LabelTotalDataAmountProcessed, metrics::LabelPeriod});
    EXPECT_EQ(CounterValue(registry, bytes0), 172);

    // Unlike the stream reset, the full reset also clears the bytes, the error count and the
    // decoding times.
    set.Reset();
    EXPECT_EQ(CounterValue(registry, bytes0), 0);
    EXPECT_EQ(CounterValue(registry, Rx({metrics::LabelStreamErrorsCount})), 0);
    EXPECT_EQ(DurationSteps(registry, Rx({metrics::LabelProcessingDecoderTime})), 0u);
}

TEST(RtpAudioReceiverMetrics, StatisticsLineReportsAndZeroesDropsAndErrors)
{
    metrics::Registry registry;
    RtpAudioReceiverMetrics set(registry, ReceiverLabels(L"rx1"));
    bool reported = false;

    // With no drops and no errors the text is empty and the flag stays false, so a quiet receiver
    // adds nothing to the statistics.
    EXPECT_EQ(Collect(set, &reported), L"");
    EXPECT_FALSE(reported);

    for (int i = 0; i < 3; ++i) {
        set.OnMetricsDropPacket();
    }
    EXPECT_EQ(Collect(set, &reported), L"\r\nRtpAudioReceiver: rtp_drops=3, rtp_stream_errors=0");
    EXPECT_TRUE(reported);
    // Collecting takes the count out of the registry's counter as well, which is why the next
    // collection is empty again.
    EXPECT_EQ(CounterValue(registry, Rx({metrics::LabelDropPackets})), 0);
    EXPECT_EQ(Collect(set, &reported), L"");
    EXPECT_FALSE(reported);

    // One nonzero count is enough for the line to appear, and it then shows both.
    set.OnMetricsDropPacket();
    set.OnMetricsStreamReset();
    EXPECT_EQ(Collect(set), L"\r\nRtpAudioReceiver: rtp_drops=1, rtp_stream_errors=1");
}

TEST(RtpAudioReceiverMetrics, ToLogWritesTheStatisticsTextAsOneRecord)
{
    metrics::Registry registry;
    RtpAudioReceiverMetrics set(registry, ReceiverLabels(L"rx1"));
    sync_test::ProcessLog log;
    log.Skip();

    set.OnMetricsDropPacket();
    set.OnMetricsDropPacket();
    set.ToLog(L"ignored");
    // Exactly one record is expected: the leading line break does not split the text, and the
    // argument given to ToLog does not show up in it.
    EXPECT_EQ(log.TakeContaining(L"RtpAudioReceiver"),
              std::vector<std::wstring>{L"\r\nRtpAudioReceiver: rtp_drops=2, rtp_stream_errors=0"});
}

TEST(RtpAudioReceiverMetrics, SetsWithEqualLabelsShareAndClearTheirMetrics)
{
    metrics::Registry registry;
    RtpAudioReceiverMetrics first(registry, ReceiverLabels(L"rx1"));
    first.OnMetricsPacketReceived(0, 10);
    first.OnMetricsDropPacket();

    // Building a second set with equal labels zeroes what the first one had counted. Both then
    // update the same metrics, so one packet through each gives 2.
    RtpAudioReceiverMetrics second(registry, ReceiverLabels(L"rx1"));
    const metrics::Labels packets0 = Rx({metrics::LabelNet[0], metrics::LabelPacketsProcessedCount});
    EXPECT_EQ(CounterValue(registry, packets0), 0);
    EXPECT_EQ(CounterValue(registry, Rx({metrics::LabelDropPackets})), 0);
    first.OnMetricsPacketReceived(0, 10);
    second.OnMetricsPacketReceived(0, 10);
    EXPECT_EQ(CounterValue(registry, packets0), 2);
    EXPECT_EQ(registry.Collect().size(), 2u);

    // Another device: families of the same names beside the first ones.
    RtpAudioReceiverMetrics other(registry, ReceiverLabels(L"rx2"));
    EXPECT_EQ(registry.Collect().size(), 4u);
    // Two devices with twelve metrics each.
    EXPECT_EQ(Describe(registry.Collect()).size(), 24u);
}

TEST(RtpAudioReceiverMetrics, MetricLabelAmongConstantLabelsIsLoggedAndLeavesUpdatesInert)
{
    metrics::Registry registry;
    sync_test::ProcessLog log;
    log.Skip();
    metrics::Labels labels = ReceiverLabels(L"rx1");
    // The set puts a net label on its per-path metrics itself, so this name collides while they
    // are being made.
    labels.insert(metrics::LabelNet[0]);

    RtpAudioReceiverMetrics set(registry, labels);
    // The constructor catches the failure and logs it instead of throwing, so the owner still gets
    // an object it can call.
    EXPECT_EQ(log.TakeContaining(L"RtpAudioReceiver exception"),
              std::vector<std::wstring>{
                  L"RtpAudioReceiver exception: Label name already present in constant labels"});
    set.OnMetricsPacketReceived(0, 10);
    set.OnMetricsPacketReceivedCompleted(0);
    set.OnMetricsDecodingStarted();
    set.OnMetricsDecodingCompleted(10);
    set.OnMetricsStreamReset();
    set.OnMetricsDropPacket();
    set.Reset();
    EXPECT_EQ(Collect(set), L"");
    // The failed set leaves no family behind, not even an empty one.
    EXPECT_TRUE(registry.Collect().empty());
}

TEST(RtpAudioReceiverMetrics, CollectingWhileDatagramsArriveLosesNoDrop)
{
    metrics::Registry registry;
    RtpAudioReceiverMetrics set(registry, ReceiverLabels(L"rx1"));
    constexpr int kDatagrams = 200000;
    std::atomic<bool> done{false};

    std::thread receiver([&] {
        for (int i = 0; i < kDatagrams; ++i) {
            set.OnMetricsPacketReceived(i % 2, 100);
            set.OnMetricsDropPacket();
            set.OnMetricsPacketReceivedCompleted(i % 2);
        }
        // Set after the last update, so the collecting loop cannot end while datagrams are still
        // to come.
        done = true;
    });
    long reported = 0;
    const auto addUp = [&] {
        const std::wstring text = Collect(set);
        const size_t at = text.find(L"rtp_drops=");
        if (at != std::wstring::npos) {
            // The 10 skips the characters of "rtp_drops=", and stol stops at the comma behind the
            // number.
            reported += std::stol(text.substr(at + 10));
        }
    };
    while (!done) {
        addUp();
        registry.Collect();
    }
    receiver.join();
    // Drops counted after the loop's last pass are still in the counter; this collection, made
    // once the thread has ended, picks them up.
    addUp();

    // Each drop must show up in exactly one collection. Reading and zeroing in two separate steps
    // could lose a drop that arrives in between, and the sum would fall short.
    EXPECT_EQ(reported, kDatagrams);
    EXPECT_EQ(CounterValue(registry, Rx({metrics::LabelNet[0], metrics::LabelPacketsProcessedCount})),
              kDatagrams / 2);
}
