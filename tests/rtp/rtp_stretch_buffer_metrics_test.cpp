/*
 * Drives the metric sets of a plain and a soxr stretch buffer through their hooks and checks what
 * comes out on two sides. One side is the registry, read as families of labelled metrics. The
 * other is the text that Collect returns for a set, which also closes the observation period.
 * Period counts start again after such a block while lifecycle totals go on, so the tests depend
 * on the order of hook, registry read and Collect. Reading the registry leaves the period open.
 * Each test or case builds its own registry, because sets with equal labels in one registry share
 * their metrics.
 */
#include "common/time/clock.h"
#include "metrics_test_support.h"
#include "rtp/metrics/rtp_metric_labels.h"
#include "rtp/metrics/rtp_stretch_buffer_metrics.h"
#include "sync_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cwchar>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using metrics_test::Collect;
using metrics_test::CollectedValue;
using metrics_test::CounterValue;
using metrics_test::Describe;
using metrics_test::DurationSteps;
using metrics_test::FillLevelBuffer;
using metrics_test::LocalTimeOfDay;
using metrics_test::Separator;
using Network::RtpSoxrStretchBufferMetrics;
using Network::RtpStretchBufferMetrics;
using Network::StretchBufferContext;
using Network::StretchBufferType;

namespace {

// Every metric the plain set registers carries these labels besides its own, so a lookup has to
// name them too; With puts the two together.
const metrics::Labels kDevice{{metrics::DeviceId, "rx1"}};
const metrics::Labels kSoxrLabels{{metrics::DeviceId, "rx1"}, metrics::LabelCompSoxrStretchBuffer};

// The defaults describe a 2-channel buffer that appears as "Bypass.OnPush[40:200]": the type, the
// side chosen by onPull, then delay and delayMax. The log switches are not set here; a test that
// needs them sets them on the returned context.
StretchBufferContext Context(unsigned rate, StretchBufferType type = StretchBufferType::Bypass,
                             bool onPull = false, int delay = 40, int delayMax = 200)
{
    StretchBufferContext context;
    context.format.Setup(media::AudioCodecType::PCM32Float, rate, 2, nullptr);
    context.stretchBufferType = type;
    context.resampleOnPull = onPull;
    context.delay = delay;
    context.delayMax = delayMax;
    return context;
}

// Builds the complete label set a metric is found by. The metric's own labels come in by value, so
// the merge changes just this copy and the shared constants stay as they are.
metrics::Labels With(const metrics::Labels& constant, metrics::Labels own)
{
    own.insert(constant.begin(), constant.end());
    return own;
}

// The counts line of a statistics block for these counts, all times at that instant.
std::wstring CountsLine(int64_t timeNs, long drops, long totalDrops, long pulls, long totalPulls, long pushes,
                        long totalPushes)
{
    // One instant serves all six counts, which suits a freshly reset set where every time is zero.
    // In each pair the number before the slash belongs to the period and the one after it to the
    // lifecycle.
    const std::wstring t = L"(" + LocalTimeOfDay(timeNs) + L")";
    return L"drops=" + std::to_wstring(drops) + L"/" + std::to_wstring(totalDrops) + t + L", pull_errors=" +
           std::to_wstring(pulls) + L"/" + std::to_wstring(totalPulls) + t + L", push_errors=" +
           std::to_wstring(pushes) + L"/" + std::to_wstring(totalPushes) + t;
}

}  // namespace

TEST(RtpStretchBufferMetrics, PublishesTwelveMetricsAndItsDescription)
{
    metrics::Registry registry;
    FillLevelBuffer buffer;
    RtpStretchBufferMetrics set(registry, kDevice, "Rx1.StretchBuffer", Context(48000), &buffer);

    // Thirteen entries in six families: the twelve metrics plus the description under "info".
    // Names, help texts and labels are compared literally and in order, so renaming or adding a
    // metric means changing this list and the counts of 13 and 6 in other tests.
    const std::vector<std::string> expected = {
        "buffer_size|4|Stretch buffer size statistics (ms)|device_id=rx1,param_id=buffer_size",
        "buffer_timing|3|Stretch buffer timing statistics|device_id=rx1,param_id=buffer_pull_time",
        "buffer_timing|3|Stretch buffer timing statistics|device_id=rx1,param_id=buffer_push_time",
        "info|6|Stretch buffer information|comp_id=Rx1.StretchBuffer,device_id=rx1,param_id=description",
        "period_rtp_errors|0|Observation period errors|device_id=rx1,param_id=dropped_packets",
        "period_rtp_errors|0|Observation period errors|device_id=rx1,param_id=pull_errors",
        "period_rtp_errors|0|Observation period errors|device_id=rx1,param_id=push_errors",
        "rtp_stretch_last_err_time|1|Last stretch buffer error "
        "timepoints|device_id=rx1,param_id=last_drop_packet_time",
        "rtp_stretch_last_err_time|1|Last stretch buffer error "
        "timepoints|device_id=rx1,param_id=last_pull_err_time",
        "rtp_stretch_last_err_time|1|Last stretch buffer error "
        "timepoints|device_id=rx1,param_id=last_push_err_time",
        "total_rtp_errors|0|Total app life cycle "
        "errors|device_id=rx1,observation_period=lifecycle,param_id=dropped_"
        "packets",
        "total_rtp_errors|0|Total app life cycle "
        "errors|device_id=rx1,observation_period=lifecycle,param_id=pull_"
        "errors",
        "total_rtp_errors|0|Total app life cycle "
        "errors|device_id=rx1,observation_period=lifecycle,param_id=push_"
        "errors",
    };
    EXPECT_EQ(Describe(registry.Collect()), expected);
    // The JSON form has to carry the same names, help texts and labels, so the same list is
    // expected after the round trip.
    EXPECT_EQ(Describe(metrics_test::ThroughJson(registry.Collect())), expected);
    // The description is the one metric here that also carries the component id, so its lookup
    // needs that label as well as the device.
    const auto description = CollectedValue<metrics::ClientMetric::Info>(
        registry.Collect(),
        With(kDevice, {{metrics::CompId, "Rx1.StretchBuffer"}, metrics::LabelDescription}));
    EXPECT_EQ(description.text, "Bypass.OnPush[40:200]");
    EXPECT_EQ(set.GetComponentLabel().second, "Rx1.StretchBuffer");
}

TEST(RtpSoxrStretchBufferMetrics, AddsItsMetricsByTheLogSwitches)
{
    // The io ratio metric exists with the trace log, the two time metrics with the state log.
    // Resampling time needs both switches to record: with the state log alone it is present but
    // stays at 0 steps.
    const struct
    {
        bool trace;
        bool state;
        std::string soxrMetrics;  // each present soxr metric with its steps after one call of every hook
    } cases[] = {
        {false, false, ""},
        {true, false, "io_ratio=1,"},
        {false, true, "conversion_time=1,resampling_time=0,"},
        {true, true, "conversion_time=1,io_ratio=1,resampling_time=1,"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "trace " << c.trace << " state " << c.state);
        metrics::Registry registry;
        FillLevelBuffer buffer;
        StretchBufferContext context = Context(48000, StretchBufferType::Bypass, true, 60, 120);
        context.traceLogEnabled = c.trace;
        context.stateLogEnabled = c.state;
        // Constant labels that hold "comp_id" already, as the soxr buffer gives them.
        RtpSoxrStretchBufferMetrics set(registry, kSoxrLabels, context, &buffer);
        // One start time serves both completion hooks. Only the number of steps is compared later,
        // so the measured length does not matter.
        const long begin = HRT_GetMicrosec();
        set.OnMetricsIoRatioChanged(1.001);
        set.OnMetricsResamplingComplete(begin);
        set.OnMetricsConversionComplete(begin);

        const auto families = registry.Collect();
        // Each soxr metric in the expected string ends with a comma, so counting commas gives the
        // number of extra metrics. For "conversion_time=1,resampling_time=0," that is 13 + 2 = 15.
        EXPECT_EQ(Describe(families).size(),
                  13u + std::count(c.soxrMetrics.begin(), c.soxrMetrics.end(), ','));
        std::string present;
        // These names stand in the same alphabetical order as in the expected strings, since the
        // text is put together in loop order and compared whole.
        for (const char* param : {"conversion_time", "io_ratio", "resampling_time"}) {
            for (const auto& family : families) {
                if (const auto* metric = family.Find(With(kSoxrLabels, {{metrics::ParamId, param}}))) {
                    // The io ratio is a value statistic and the two times are duration statistics.
                    // get_if gives null for the kind that is not held, so one expression reads the
                    // steps of either.
                    const auto* duration = std::get_if<metrics::ClientMetric::DurationStat>(&metric->value);
                    const auto* value = std::get_if<metrics::ClientMetric::ValueStat>(&metric->value);
                    const uint64_t steps = duration ? duration->steps : value ? value->steps : 0;
                    present += std::string(param) + "=" + std::to_string(steps) + ",";
                }
            }
        }
        EXPECT_EQ(present, c.soxrMetrics);
        // The soxr type and the context's side, whatever the context's type.
        EXPECT_EQ(CollectedValue<metrics::ClientMetric::Info>(families,
                                                              With(kSoxrLabels, {metrics::LabelDescription}))
                      .text,
                  "Soxr.OnPull[60:120]");
        EXPECT_EQ(set.GetComponentLabel().second, "soxr_stretch");
    }
}

// The divisor is the sample rate divided by 1000 in whole numbers. At 48000 Hz 960 frames are 960
// / 48 = 20 ms; at 44100 Hz the divisor is 44, not 44.1, so 882 frames give about 20.05 ms instead
// of exactly 20.
TEST(RtpStretchBufferMetrics, FillLevelIsFramesOverWholeFramesPerMillisecond)
{
    const struct
    {
        unsigned rate;
        uint64_t frames;
        double ms;
    } cases[] = {
        {48000, 960, 20.0},
        {44100, 882, 882.0 / 44},
        {8000, 0, 0.0},
        // No whole frame per ms: shown as 0 rather than divided by zero.
        {500, 960, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        metrics::Registry registry;
        FillLevelBuffer buffer;
        // The level has to be in place before the pull, because the pull hook is what samples the
        // buffer here. With a single sample the maximum is the level itself.
        buffer.frames = c.frames;
        RtpStretchBufferMetrics set(registry, kDevice, "sb", Context(c.rate), &buffer);
        set.OnMetricsPull(HRT_GetMicrosec(), true);
        const auto level = CollectedValue<metrics::ClientMetric::ValueStat>(
            registry.Collect(), With(kDevice, {metrics::LabelBufferSize}));
        EXPECT_EQ(level.steps, 1u);
        EXPECT_DOUBLE_EQ(level.max, c.ms);
    }
}

// Runs one failed pull, one failed push and one good push with the state log off and on. Pull
// errors reach the period counter, the total and the last-error time in both runs; push errors do
// so only when the log is on.
TEST(RtpStretchBufferMetrics, PullErrorsAlwaysCountPushErrorsOnlyWithTheStateLog)
{
    const int64_t pinned = 1700000000123456789;
    metrics_test::PinnedClock clock(pinned);
    for (const bool state : {false, true}) {
        SCOPED_TRACE(state);
        metrics::Registry registry;
        FillLevelBuffer buffer;
        StretchBufferContext context = Context(48000);
        context.stateLogEnabled = state;
        RtpStretchBufferMetrics set(registry, kDevice, "sb", context, &buffer);

        set.OnMetricsPull(HRT_GetMicrosec(), false);
        set.OnMetricsPush(HRT_GetMicrosec(), false);
        set.OnMetricsPush(HRT_GetMicrosec(), true);
        const auto families = registry.Collect();
        const long pushErrors = state ? 1 : 0;
        // Without the period label the lookup finds the counter of the open period, with it the
        // lifecycle total. Both are 1 as no block has been taken from the set yet.
        EXPECT_EQ(CounterValue(registry, With(kDevice, {metrics::LabelPullErrors})), 1);
        EXPECT_EQ(CounterValue(registry, With(kDevice, {metrics::LabelPullErrors, metrics::LabelPeriod})), 1);
        EXPECT_EQ(CounterValue(registry, With(kDevice, {metrics::LabelPushErrors})), pushErrors);
        EXPECT_EQ(CounterValue(registry, With(kDevice, {metrics::LabelPushErrors, metrics::LabelPeriod})),
                  pushErrors);
        // Looks in the snapshot taken above. The gauge holds a double, and nanoseconds of this
        // size lie beyond 2^53, where not every integer can be represented, so the expected time
        // goes through the same cast.
        const auto gauge = [&](const metrics::LabelPair& label) {
            return CollectedValue<metrics::ClientMetric::Gauge>(families, With(kDevice, {label})).value;
        };
        EXPECT_EQ(gauge(metrics::LabelLastErrPullTime), static_cast<double>(pinned));
        // With the state log off the failed push leaves no time behind and the gauge keeps its
        // initial 0.
        EXPECT_EQ(gauge(metrics::LabelLastErrPushTime), state ? static_cast<double>(pinned) : 0.0);
        // Durations are taken whatever the result.
        EXPECT_EQ(DurationSteps(registry, With(kDevice, {metrics::LabelPushTime})), 2u);
        EXPECT_EQ(DurationSteps(registry, With(kDevice, {metrics::LabelPullTime})), 1u);
    }
}

// A drop counts at once but does not by itself make a block due; a pull does. The block that
// follows then reports both, and the next Collect has nothing to write again.
TEST(RtpStretchBufferMetrics, NothingIsWrittenUntilSomethingWasObserved)
{
    const int64_t pinned = 1700000000000000000;
    metrics_test::PinnedClock clock(pinned);
    metrics::Registry registry;
    FillLevelBuffer buffer;
    RtpStretchBufferMetrics set(registry, kDevice, "sb", Context(48000), &buffer);

    set.OnMetricsDropPacket();
    EXPECT_EQ(Collect(set), L"");
    // The drop stays in the open period and shows with the next block.
    set.OnMetricsPull(HRT_GetMicrosec(), true);
    const std::wstring block = Collect(set);
    EXPECT_NE(block.find(L"drops=1/1(" + LocalTimeOfDay(pinned) + L")"), std::wstring::npos) << block;
    EXPECT_EQ(Collect(set), L"");
    // Taking the block closed the period, so its counter is back at 0 while the lifecycle total
    // keeps the one drop.
    EXPECT_EQ(CounterValue(registry, With(kDevice, {metrics::LabelDropPackets})), 0);
    EXPECT_EQ(CounterValue(registry, With(kDevice, {metrics::LabelDropPackets, metrics::LabelPeriod})), 1);
}

TEST(RtpStretchBufferMetrics, AfterResetTheCountsAndTimesStartAtZero)
{
    const int64_t pinned = 1700000000000000000;
    metrics_test::PinnedClock clock(pinned);
    metrics::Registry registry;
    FillLevelBuffer buffer;
    StretchBufferContext context = Context(48000);
    // Needed for the failed push below to be counted at all; without it the zero push count after
    // Reset would prove nothing.
    context.stateLogEnabled = true;
    RtpStretchBufferMetrics set(registry, kDevice, "sb", context, &buffer);
    set.OnMetricsDropPacket();
    set.OnMetricsPull(HRT_GetMicrosec(), false);
    set.OnMetricsPush(HRT_GetMicrosec(), false);

    // Each count and each error time has a non-zero value by now. The good pull after Reset adds
    // no error but makes a block due, so the zeros can be read from the text.
    set.Reset();
    set.OnMetricsPull(HRT_GetMicrosec(), true);
    // Starts as true so that the check for false also shows that Collect wrote to it.
    bool reported = true;
    const std::wstring block = Collect(set, &reported);
    EXPECT_FALSE(reported);
    const std::wstring s = Separator();
    // Only the end is compared exactly, since the pull's measured duration stands earlier in the
    // block. The time in it is that of instant 0 and not the pinned one, which shows that the
    // error times were cleared as well as the counts.
    EXPECT_TRUE(block.ends_with(s + L"STATISTICS: RtpStretchBuffer: " + CountsLine(0, 0, 0, 0, 0, 0, 0) + s))
        << block;
    // An empty duration prints "steps = 0" and a filled one "Steps = 1 ", with a capital letter,
    // so the two searches differ in case on purpose. The single pull step is the one made after
    // Reset.
    EXPECT_NE(block.find(L"PushTime (mks): steps = 0"), std::wstring::npos) << block;
    EXPECT_NE(block.find(L"PullTime (mks): Steps = 1 "), std::wstring::npos) << block;
    // Reset clears what was observed, but the description set at construction has to stay.
    EXPECT_EQ(CollectedValue<metrics::ClientMetric::Info>(
                  registry.Collect(), With(kDevice, {{metrics::CompId, "sb"}, metrics::LabelDescription}))
                  .text,
              "Bypass.OnPush[40:200]");
}

TEST(RtpSoxrStretchBufferMetrics, StatisticsBlocksAreExact)
{
    const int64_t pinned = 1700000000000000000;
    metrics_test::PinnedClock clock(pinned);
    metrics::Registry registry;
    FillLevelBuffer buffer;
    StretchBufferContext context = Context(48000);
    context.stateLogEnabled = true;
    context.traceLogEnabled = true;
    context.resamplerType = dsp::AudioResamplerType::Soxr;
    RtpSoxrStretchBufferMetrics set(registry, kSoxrLabels, context, &buffer);
    // Sizes are fed in directly rather than through a pull or push, whose measured durations could
    // not be predicted in an exact text. Values 20 and 30 give steps=2, max=30, avg=25 and min=20.
    set.OnMetricsBufferSizeChanged(20.0);
    set.OnMetricsBufferSizeChanged(30.0);
    set.OnMetricsDropPacket();
    // The ratio of 1.5 appears as 2 in the text below: the statistics line prints whole numbers.
    set.OnMetricsIoRatioChanged(1.5);

    const std::wstring s = Separator();
    const std::wstring h = L"STATISTICS: RtpStretchBuffer: ";
    const std::wstring h2 = L"STATISTICS: SoxrStretchBuffer: ";
    const std::wstring at = L" at " + LocalTimeOfDay(pinned);
    // The plain set's part ends with a separator and the soxr part begins right after it, so the
    // two strings join without anything between them.
    const std::wstring base = s + h + L"BufferSize:  steps=2 max=30" + at + L" avg=25 min=20" + s + h +
                              L"PushTime (mks): steps = 0" + s + h + L"PullTime (mks): steps = 0" + s + h +
                              L"drops=1/1(" + LocalTimeOfDay(pinned) + L"), pull_errors=0/0(" +
                              LocalTimeOfDay(0) + L"), push_errors=0/0(" + LocalTimeOfDay(0) + L")" + s;
    // The base took its snapshots first: the soxr block sees nothing of them.
    const std::wstring soxr = h2 + L"Type: Soxr" + s + h2 + L"IoRatio:  steps=1 max=2" + at +
                              L" avg=2 min=2" + s + h2 + L"BufferSize: : steps=0" + s + h2 +
                              L"ConversionTime (mks)steps = 0" + s + h2 + L"PushTime (mks): steps = 0" + s +
                              h2 + L"PullTime (mks): steps = 0" + s + h2 +
                              L"SoxrResamplerTime (mks)steps = 0";
    bool reported = true;
    EXPECT_EQ(Collect(set, &reported), base + soxr);
    EXPECT_FALSE(reported);

    // Nothing observed: no base block, the soxr block all the same.
    const std::wstring empty = h2 + L"Type: Soxr" + s + h2 + L"IoRatio: : steps=0" + s + h2 +
                               L"BufferSize: : steps=0" + s + h2 + L"ConversionTime (mks)steps = 0" + s + h2 +
                               L"PushTime (mks): steps = 0" + s + h2 + L"PullTime (mks): steps = 0" + s + h2 +
                               L"SoxrResamplerTime (mks)steps = 0";
    EXPECT_EQ(Collect(set), empty);

    // Leaves something in two soxr statistics and then resets. The text must equal the empty
    // block, so Reset has to clear the soxr metrics as well as those of the plain set.
    set.OnMetricsIoRatioChanged(1.0);
    set.OnMetricsConversionComplete(HRT_GetMicrosec());
    set.Reset();
    EXPECT_EQ(Collect(set), empty);
}

// Creating a second set with the same labels starts the shared counters again at 0, even though
// the first set still exists. After that both sets add to the same counter, so one failed pull
// through each gives 2, and the registry still holds six families.
TEST(RtpStretchBufferMetrics, SetsWithEqualLabelsShareTheirMetrics)
{
    metrics::Registry registry;
    FillLevelBuffer buffer;
    RtpStretchBufferMetrics first(registry, kDevice, "sb", Context(48000), &buffer);
    first.OnMetricsPull(HRT_GetMicrosec(), false);
    first.OnMetricsDropPacket();

    RtpStretchBufferMetrics second(registry, kDevice, "sb", Context(48000), &buffer);
    const metrics::Labels totalPulls = With(kDevice, {metrics::LabelPullErrors, metrics::LabelPeriod});
    EXPECT_EQ(CounterValue(registry, totalPulls), 0);
    EXPECT_EQ(CounterValue(registry, With(kDevice, {metrics::LabelDropPackets, metrics::LabelPeriod})), 0);

    first.OnMetricsPull(HRT_GetMicrosec(), false);
    second.OnMetricsPull(HRT_GetMicrosec(), false);
    EXPECT_EQ(CounterValue(registry, totalPulls), 2);
    EXPECT_EQ(registry.Collect().size(), 6u);
}

// Conflicts end in two ways: a family of the wrong kind or a clash with the description's label
// makes the constructor throw, while a clash with the period label is logged and leaves a set that
// works in part.
TEST(RtpStretchBufferMetrics, LabelConflictsFailConstructionOrAreLogged)
{
    FillLevelBuffer buffer;
    {
        // A family of one of the set's names and another kind.
        metrics::Registry registry;
        registry.AddFamily<metrics::Counter<long>>("buffer_size", "other", kDevice);
        EXPECT_THROW(RtpStretchBufferMetrics(registry, kDevice, "sb", Context(48000), &buffer),
                     std::invalid_argument);
    }
    {
        // The description's own label among the constant labels.
        metrics::Registry registry;
        EXPECT_THROW(
            RtpStretchBufferMetrics(registry, {{metrics::ParamId, "x"}}, "sb", Context(48000), &buffer),
            std::invalid_argument);
    }
    {
        metrics::Registry registry;
        sync_test::ProcessLog log;
        log.Skip();
        metrics::Labels labels = kDevice;
        // The lifecycle totals add this label themselves, so having it among the constant labels
        // makes their creation fail after the period counters already exist.
        labels.insert(metrics::LabelPeriod);
        RtpStretchBufferMetrics set(registry, labels, "sb", Context(48000), &buffer);
        EXPECT_EQ(log.TakeContaining(L"RtpStretchBuffer exception"),
                  std::vector<std::wstring>{
                      L"RtpStretchBuffer exception: Label name already present in constant labels"});
        // The period counters came first and work; the rest stay inert.
        set.OnMetricsPull(HRT_GetMicrosec(), false);
        // Hooks whose metrics were never created must still be callable. The failed pull reaches
        // its period counter, yet Collect writes no block although a pull was made.
        set.OnMetricsDropPacket();
        EXPECT_EQ(CounterValue(registry, With(labels, {metrics::LabelPullErrors})), 1);
        EXPECT_EQ(Collect(set), L"");
    }
}

// Pushes, pulls and drops on three threads while a fourth collects: every collection's totals are the
// sum of all periods so far, and in the end they are what the threads did.
TEST(RtpStretchBufferMetrics, CollectingWhileThreadsUpdateLosesNothing)
{
    metrics::Registry registry;
    FillLevelBuffer buffer;
    StretchBufferContext context = Context(48000);
    context.stateLogEnabled = true;
    RtpStretchBufferMetrics set(registry, kDevice, "sb", context, &buffer);

    // The flag is atomic because three threads read it while the main thread sets it. The plain
    // counts below need no lock: each is written by one thread and read only after that thread was
    // joined.
    std::atomic<bool> stop{false};
    long pushErrors = 0;
    long pullErrors = 0;
    long drops = 0;
    std::thread pusher([&] {
        for (long i = 0; !stop; ++i) {
            buffer.frames = static_cast<uint64_t>(i % 960);
            // Fails at 0, 3, 6 and so on, and the puller at 0, 5, 10, so the two error counts grow
            // at different rates and a mix-up between them would show.
            const bool ok = i % 3 != 0;
            set.OnMetricsPush(HRT_GetMicrosec(), ok);
            pushErrors += ok ? 0 : 1;
        }
    });
    std::thread puller([&] {
        for (long i = 0; !stop; ++i) {
            const bool ok = i % 5 != 0;
            set.OnMetricsPull(HRT_GetMicrosec(), ok);
            pullErrors += ok ? 0 : 1;
        }
    });
    std::thread dropper([&] {
        while (!stop) {
            set.OnMetricsDropPacket();
            ++drops;
        }
    });

    long sums[3] = {};
    long totals[3] = {};
    int blocks = 0;
    // Takes one block and adds its period counts to the running sums. If a first block says 2/2
    // and the next 3/5, the sum 2 + 3 must equal the total 5; an update lost or counted twice
    // between two periods breaks that equality.
    const auto addUp = [&] {
        const std::wstring text = Collect(set);
        const size_t at = text.find(L"drops=");
        long period[3] = {};
        long total[3] = {};
        if (at == std::wstring::npos ||
            std::swscanf(text.c_str() + at,
                         L"drops=%ld/%ld(%*l[^)]), pull_errors=%ld/%ld(%*l[^)]), push_errors=%ld/%ld",
                         &period[0], &total[0], &period[1], &total[1], &period[2], &total[2]) != 6) {
            return;
        }
        ++blocks;
        for (int k = 0; k < 3; ++k) {
            sums[k] += period[k];
            totals[k] = total[k];
            EXPECT_EQ(sums[k], totals[k]) << "count " << k << " in block " << blocks;
        }
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        addUp();
        // Reads the same metrics from the registry side, with the result unused. It must not close
        // a period, or the sums would fall behind the totals.
        registry.Collect();
    }
    stop = true;
    pusher.join();
    puller.join();
    dropper.join();
    // Drops alone do not bring a block out, so a good pull is made after the joins. It adds no
    // error and makes sure the last open period is still written and added up.
    set.OnMetricsPull(HRT_GetMicrosec(), true);
    addUp();

    // Guards against an empty success: more than one block must have been parsed and at least one
    // drop made, or the equalities below would say little.
    EXPECT_GT(blocks, 1);
    EXPECT_GT(drops, 0);
    EXPECT_EQ(totals[0], drops);
    EXPECT_EQ(totals[1], pullErrors);
    EXPECT_EQ(totals[2], pushErrors);
}
