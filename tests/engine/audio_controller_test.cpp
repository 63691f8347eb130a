/*
 * Runs the audio controller with a real mixer, ramp drivers and a test brain, and checks how it
 * starts, ticks, follows stored configs and reports. ControllerRig stores the app config, builds
 * the controller and starts it by firing the brain's start event; later changes reach it as
 * storage writes or events. Clock ticks arrive on another thread, so tests wait on atomic counters
 * instead of sleeping for a fixed time. Where exact cycle counts matter, ManualClock replaces real
 * time and each step is waited for before the next. The metrics tests only construct the
 * controller and look at what it registered with the brain.
 */
#include "engine/audio_controller.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "core/event.h"
#include "engine/mixer.h"
#include "engine_test_support.h"
#include "runtime/metrics/family.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace {

using engine_test::MixerRig;
using engine_test::RampSink;
using engine_test::RampSource;
using Velorum::Core::ServiceType;
using namespace std::chrono_literals;

// Calls pred until it holds or five seconds have passed; what it waits for is work of other threads.
bool WaitUntil(const std::function<bool()>& pred)
{
    // Polls every 200 microseconds, so a condition that holds early costs little time and the five
    // seconds are spent only on failure.
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(200us);
    }
    // One last look, since the condition may have come true during the final sleep.
    return pred();
}

// The audio clock's time, moved by the test alone, in microseconds: ticks come when the test moves it,
// however late the machine runs the clock's thread.
class ManualClock : public Network::ISyncClock
{
public:
    int64_t GetClock() override
    {
        // Counted before the time is loaded. A read that raises the count after Settle has looked
        // at it therefore also sees each Advance made before that Settle.
        reads.fetch_add(1);
        return now.load();
    }
    // One clock unit is a microsecond, so Advance can add a duration's count as it is: 10 ms adds
    // 10000.
    uint32_t GetClockFreq() override { return 1000000; }
    void Advance(std::chrono::microseconds time) { now.fetch_add(time.count()); }
    // Once the clock's thread has read the clock twice more, every tick due before the call has run.
    bool Settle()
    {
        const uint64_t target = reads.load() + 3;
        return WaitUntil([&] { return reads.load() >= target; });
    }

    // Written by the test, and by a stalled source during its cycle, while the clock's thread
    // reads it; hence atomic.
    std::atomic<int64_t> now{1000000};
    std::atomic<uint64_t> reads{0};
};

// A ramp source that can stall one cycle, as a driver stuck on a slow call would: its cycle takes 30 ms
// of the manual clock.
class StallingSource : public RampSource
{
public:
    // The clock is null in rigs that run on real time, where a stall has no effect.
    StallingSource(Core::IServiceBrain& brain, std::shared_ptr<ManualClock> clock)
        : RampSource(brain), _clock(std::move(clock))
    {}

    ErrInfo GetAudio(const media::AudioBufferPtr& block) override
    {
        // The exchange clears the flag as it reads it, so one request stalls exactly one cycle.
        // The flag is used up even when there is no clock.
        if (stall.exchange(false) && _clock) {
            _clock->Advance(30ms);
        }
        return RampSource::GetAudio(std::move(block));
    }

    std::atomic<bool> stall{false};

private:
    std::shared_ptr<ManualClock> _clock;
};

// A test brain with its storage (the rig's own mixer stays unused) and an audio controller whose mixer
// makes ramp sources ("Generator") and ramp sinks ("RtpProxy"). With a manual clock the audio clock
// ticks only as the test moves it.
struct ControllerRig
{
    // By default the rig runs on real time with 1 ms cycles of 48 samples. Tests that count cycles
    // or errors exactly pass manual.
    explicit ControllerRig(uint32_t rate = 48000, uint32_t cycleMs = 1, bool manual = false)
    {
        config.ProcThreadsCount = 1;
        config.AudioSampleRate = rate;
        config.AudioCycleTime = cycleMs;
        // Stored before any controller exists, because the start depends on it: a test below
        // removes this value and the start then fails.
        rig.Storage()->SetValue(quillon::AppConfigTypeId, quillon::AppConfigValue::CreateNewValue(config),
                                nullptr);
        if (manual) {
            clock = std::make_shared<ManualClock>();
        }
    }
    ~ControllerRig()
    {
        // Null when the test never got past construction, as with the clashing metric family. Some
        // tests have already called Deinit themselves, so it has to bear a second call.
        if (controller) {
            controller->Deinit();
        }
        rig.brain->FireSyncEvent(Sync::kStopEventId);
        // Destroyed while the brain still lives, since the controller was given a reference to it.
        controller.reset();
    }

    // Builds the controller without starting it, so a test can look at its idle state or change
    // storage first.
    void Create()
    {
        quillon::DriverFactory factory;
        // Captures a copy of the shared pointer, so sources made later, on a config change for
        // example, use the same clock as the rig.
        factory.AddKind(ServiceType::Generator, [clock = clock](const quillon::DriverFactoryArgs& args) {
            return std::make_shared<StallingSource>(args.brain, clock);
        });
        factory.AddKind(ServiceType::RtpProxy, [](const quillon::DriverFactoryArgs& args) {
            return std::make_shared<RampSink>(args.brain);
        });
        controller =
            std::make_unique<quillon::AudioController>(*rig.brain, nullptr, nullptr, std::move(factory));
        if (clock) {
            // Uses the same cycle settings that the config yields, so one tick of the manual
            // clock's position matches one mixer cycle. This happens before the start event, so
            // that the controller starts on this clock rather than on real time.
            const auto cycle = quillon::GetAudioCycleSettings(config);
            EXPECT_TRUE(controller->GetSyncManager()
                            .Init({cycle.sampleRate, cycle.samplesPerCycle, 1, clock})
                            .IsOk());
        }
    }
    void Start()
    {
        Create();
        // The controller is started by event, so it must exist first; an event fired before Create
        // would find no listener.
        rig.brain->FireSyncEvent(Sync::kStartEventId);
    }

    quillon::Mixer& Mixer() { return controller->GetMixer(); }
    uint64_t Cycles() { return Mixer().GetCycleFigures().cycles; }
    std::shared_ptr<StallingSource> Source(const std::wstring& id)
    {
        // Null both for an unknown id and for a driver of another type, so callers check the
        // result before they use it.
        return std::dynamic_pointer_cast<StallingSource>(Mixer().FindDriver(id));
    }
    std::shared_ptr<RampSink> Sink(const std::wstring& id)
    {
        return std::dynamic_pointer_cast<RampSink>(Mixer().FindDriver(id));
    }
    std::wstring Statistics()
    {
        // Collecting also resets the figures, as a test below shows, so two calls in a row do not
        // give the same text.
        std::wostringstream out;
        controller->CollectStatistics(out);
        return out.str();
    }
    // Waits until the sink has taken more blocks than now; with a manual clock, moves it a cycle at a
    // time meanwhile.
    bool WaitForBlocks(RampSink& sink, uint64_t more)
    {
        // Counted from now, so blocks taken before the call do not satisfy the wait.
        const uint64_t target = sink.blocks.load() + more;
        if (!clock) {
            return WaitUntil([&] { return sink.blocks.load() >= target; });
        }
        // Moves on only after the mixer has finished another cycle. Moving the clock freely would
        // pile up lateness and cause sync errors that the test did not ask for.
        while (sink.blocks.load() < target) {
            const uint64_t cycles = Cycles();
            clock->Advance(std::chrono::milliseconds(config.AudioCycleTime));
            if (!WaitUntil([&] { return Cycles() > cycles; })) {
                return false;
            }
        }
        return true;
    }
    // Waits for the count of mixer cycles to reach count.
    bool WaitForCycles(uint64_t count)
    {
        // The count is absolute, not relative to the call; a caller that wants more cycles adds
        // them to Cycles() itself.
        return WaitUntil([&] { return Cycles() >= count; });
    }

    // Declared first and so destroyed last: the brain and storage in it outlive the controller.
    MixerRig rig;
    quillon::AppConfig config;
    std::shared_ptr<ManualClock> clock;
    std::unique_ptr<quillon::AudioController> controller;
};

TEST(AudioCycleSettings, RefusesValuesThatGiveNoCycle)
{
    // What a setting of -1 becomes in an unsigned field: 4294967295.
    const uint32_t negative = static_cast<uint32_t>(-1);
    // Samples per cycle are rate times milliseconds over 1000, rounded down: 44100 Hz and 1 ms
    // give 44. At 999 Hz the result is 0, so the whole pair falls back to 16000 Hz and 16 samples.
    // 1000000 times 5000 would wrap to 705032704 in 32 bits and pass for a usable cycle. A
    // negative thread count turns into 0 and leaves the cycle usable.
    const struct
    {
        uint32_t rate, cycleMs, threads;
        uint32_t wantRate, wantSamples;
        uint64_t wantThreads;
        bool usable;
    } cases[] = {
        {48000, 1, 2, 48000, 48, 2, true},
        {48000, 10, 0, 48000, 480, 0, true},
        {16000, 1, 0, 16000, 16, 0, true},
        {44100, 1, 0, 44100, 44, 0, true},
        {999, 1, 0, 16000, 16, 0, false},
        {0, 10, 0, 16000, 16, 0, false},
        {48000, 0, 0, 16000, 16, 0, false},
        {negative, 1, 0, 16000, 16, 0, false},
        {48000, negative, 0, 16000, 16, 0, false},
        {1000000, 5000, 0, 16000, 16, 0, false},  // the product overflows 32 bits
        {48000, 1, negative, 48000, 48, 0, true},
    };
    for (const auto& c : cases) {
        quillon::AppConfig config;
        config.AudioSampleRate = c.rate;
        config.AudioCycleTime = c.cycleMs;
        config.ProcThreadsCount = c.threads;
        const auto settings = quillon::GetAudioCycleSettings(config);
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.cycleMs << " ms");
        EXPECT_EQ(settings.sampleRate, c.wantRate);
        EXPECT_EQ(settings.samplesPerCycle, c.wantSamples);
        EXPECT_EQ(settings.threads, c.wantThreads);
        EXPECT_EQ(settings.usable, c.usable);
    }
}

// The parameter is the sample rate in Hz and the cycle length in ms.
class AudioControllerRate : public testing::TestWithParam<std::pair<uint32_t, uint32_t>>
{};

TEST_P(AudioControllerRate, RunsOneCyclePerTickWithoutSyncErrors)
{
    const auto [rate, cycleMs] = GetParam();
    ControllerRig rig(rate, cycleMs, true);
    rig.Start();
    ASSERT_TRUE(rig.controller->IsStarted());
    ASSERT_TRUE(rig.controller->GetSyncManager().IsStarted());
    // The tick at position 0 comes with the start.
    ASSERT_TRUE(rig.WaitForCycles(1));
    // The baseline includes the tick at position 0, so what is counted from here comes only from
    // moves of the clock.
    const uint64_t first = rig.Cycles();
    // Whole samples per cycle. At 44100 Hz and 1 ms this is 44 and not 44.1, so cycles come
    // slightly more often than once per millisecond.
    const uint64_t step = uint64_t{rate} * cycleMs / 1000;
    // Three seconds of the clock in moves of 10 ms, each far inside the lateness that restarts it.
    for (uint64_t ms = 10; ms <= 3000; ms += 10) {
        rig.clock->Advance(10ms);
        // Worked out from the total time on each pass, so rounding does not add up. For 44100 Hz,
        // 10 ms are 441 samples and 10 cycles, while 3000 ms are 132300 samples and 3006 cycles.
        const uint64_t due = uint64_t{rate} * ms / 1000 / step;
        // This wait sets only a lower bound; too many cycles are caught after the loop.
        ASSERT_TRUE(rig.WaitForCycles(first + due)) << ms << " ms: " << rig.Cycles() - first;
    }
    // Extra cycles would show now.
    ASSERT_TRUE(rig.clock->Settle());
    // For 44100 Hz the expected figure is 44100 / 44 * 3, about 3006.8, and one percent of it
    // allows about 30 cycles either way.
    const double counted = static_cast<double>(rig.Cycles() - first);
    const double expected = static_cast<double>(rate) / static_cast<double>(step) * 3;
    EXPECT_NEAR(counted, expected, expected * 0.01);
    EXPECT_NE(rig.Statistics().find(L"SyncErrors: 0"), std::wstring::npos);
}

INSTANTIATE_TEST_SUITE_P(Rates, AudioControllerRate,
                         testing::Values(std::pair<uint32_t, uint32_t>{48000, 1},
                                         std::pair<uint32_t, uint32_t>{48000, 10},
                                         std::pair<uint32_t, uint32_t>{16000, 1},
                                         std::pair<uint32_t, uint32_t>{44100, 1}));

TEST(AudioController, StalledCycleCountsOneSyncErrorAndReachesEveryDriver)
{
    ControllerRig rig(48000, 1, true);
    rig.rig.StoreDriver(ServiceType::Generator, L"Gen");
    rig.rig.StoreDriver(ServiceType::RtpProxy, L"Rtp");
    // Drivers and link are in storage before the start, so the mixer brings them up together with
    // the clock.
    rig.rig.Storage()->SetValue(quillon::MixerConfigTypeId, MixerRig::Links({{L"Gen", {L"Rtp"}}}), nullptr);
    rig.Start();
    auto source = rig.Source(L"Gen");
    auto sink = rig.Sink(L"Rtp");
    ASSERT_TRUE(source && sink);
    // An undisturbed run first: it shows the link works and that the error counted later comes
    // from the stall.
    ASSERT_TRUE(rig.WaitForBlocks(*sink, 20));
    EXPECT_EQ(sink->syncErrors.load(), 0);

    quillon_test::LogCapture log;
    const std::wstring record = L"QuillonAudioController:  SyncManager: Sync error";
    // The next GetAudio takes the flag and moves the clock 30 ms within one cycle, which is 30
    // cycles or 1440 samples of lateness. The gap counts as one error, not as one for each missed
    // cycle.
    source->stall = true;
    ASSERT_TRUE(rig.WaitForBlocks(*sink, 20));
    // Source and sink are each told once, so a driver on either end of a link can react to the
    // gap.
    EXPECT_EQ(sink->syncErrors.load(), 1);
    EXPECT_EQ(source->syncErrors.load(), 1);
    EXPECT_NE(rig.Statistics().find(L"SyncErrors: 1"), std::wstring::npos);
    ASSERT_EQ(log.Count(record, 1), 1u);
    EXPECT_EQ(log.Levels(record), std::vector<int>{0});
}

TEST(AudioController, SettingsWithoutACycleFallBackToTheDefaults)
{
    // Opened before the controller is built, so the record is caught whether construction or the
    // start writes it.
    quillon_test::LogCapture log;
    ControllerRig rig(999, 1);
    rig.Start();
    ASSERT_TRUE(rig.controller->GetSyncManager().IsStarted());
    // The clock must run at the fallback rate too, not at the stored 999 Hz, or its ticks would
    // not match the mixer's cycles.
    EXPECT_EQ(rig.controller->GetSyncManager().GetSyncFreq(), 16000u);
    EXPECT_TRUE(rig.WaitForCycles(10));
    const std::wstring record = L"gives no audio cycle";
    ASSERT_EQ(log.Count(record, 1), 1u);
    EXPECT_EQ(log.Levels(record), std::vector<int>{0});
}

TEST(AudioController, FailedMixerStartLeavesTheClockStopped)
{
    ControllerRig rig;
    // Writing null removes the app config that the rig's constructor stored, which makes the
    // mixer's start fail.
    rig.rig.Storage()->SetAnyTypeValue(quillon::AppConfigTypeId, nullptr, nullptr);
    rig.Start();
    EXPECT_FALSE(rig.controller->IsStarted());
    // The clock may run only with a started mixer; otherwise ticks would call into a mixer that
    // has nothing set up.
    EXPECT_FALSE(rig.controller->GetSyncManager().IsStarted());
    EXPECT_FALSE(rig.Mixer().IsStarted());
    // Deinit has to work after a failed start too, and the rig's destructor calls it once more.
    rig.controller->Deinit();
}

TEST(AudioController, DeinitStopsTheMixerAndNoTickRunsACycleAfterIt)
{
    ControllerRig rig;
    rig.Start();
    ASSERT_TRUE(rig.WaitForCycles(10));
    rig.controller->Deinit();
    EXPECT_FALSE(rig.Mixer().IsStarted());
    EXPECT_FALSE(rig.controller->GetSyncManager().IsStarted());
    // A tick that was under way when the clock stopped finds nothing to run.
    const uint64_t cycles = rig.Cycles();
    // Called by hand to play a tick that was already on its way when Deinit stopped the clock.
    rig.controller->OnSync(&rig.controller->GetSyncManager(), 4800, 48000);
    EXPECT_EQ(rig.Cycles(), cycles);
}

TEST(AudioController, FollowsCreatedAndDeletedDriverConfigs)
{
    ControllerRig rig;
    rig.Start();
    EXPECT_EQ(rig.Mixer().FindDriver(L"Gen"), nullptr);

    const auto config = rig.rig.StoreDriver(ServiceType::Generator, L"Gen");
    // Checked without waiting: the driver is there by the time the storage write returns.
    ASSERT_NE(rig.Source(L"Gen"), nullptr);
    // Both drivers get debug parameters, so that the deletion below can be seen to remove only
    // those of the deleted one.
    rig.rig.StoreDebug(L"Gen", false, false, rig.rig.temp.Wide());
    rig.rig.StoreDriver(ServiceType::Generator, L"Other");
    rig.rig.StoreDebug(L"Other", false, false, rig.rig.temp.Wide());

    const uint64_t size = rig.rig.Storage()->GetSize();
    // A null value deletes the config. The controller then drops the driver and also deletes the
    // debug parameters stored under the driver's own key.
    rig.rig.Storage()->SetAnyTypeValue(L"Gen", nullptr, nullptr);
    EXPECT_EQ(rig.Mixer().FindDriver(L"Gen"), nullptr);
    EXPECT_EQ(rig.rig.Storage()->GetAnyTypeValue(quillon::DriverDebugParams::GetStorageKey(L"Gen")), nullptr);
    EXPECT_NE(rig.rig.Storage()->GetAnyTypeValue(quillon::DriverDebugParams::GetStorageKey(L"Other")),
              nullptr);
    // Two entries fewer: the config of Gen and its debug parameters.
    EXPECT_EQ(rig.rig.Storage()->GetSize(), size - 2);

    // Without debug parameters nothing else is written.
    rig.rig.Storage()->SetAnyTypeValue(quillon::DriverDebugParams::GetStorageKey(L"Other"), nullptr, nullptr);
    // Its debug parameters are already gone, so this removes one entry. Together with the explicit
    // removal before it, the total is four below the start.
    rig.rig.Storage()->SetAnyTypeValue(L"Other", nullptr, nullptr);
    EXPECT_EQ(rig.Mixer().FindDriver(L"Other"), nullptr);
    EXPECT_EQ(rig.rig.Storage()->GetSize(), size - 4);
    (void)config;
}

TEST(AudioController, ReplacedDriverConfigRestartsTheDriverAndItsLinksOnly)
{
    ControllerRig rig;
    rig.rig.StoreDriver(ServiceType::Generator, L"GenA");
    rig.rig.StoreDriver(ServiceType::RtpProxy, L"RtpA");
    rig.rig.StoreDriver(ServiceType::Generator, L"GenB");
    rig.rig.StoreDriver(ServiceType::RtpProxy, L"RtpB");
    // Two separate links, so that a restart of the first can be checked against the second, which
    // must not notice.
    rig.rig.Storage()->SetValue(quillon::MixerConfigTypeId,
                                MixerRig::Links({{L"GenA", {L"RtpA"}}, {L"GenB", {L"RtpB"}}}), nullptr);
    rig.Start();
    const auto before = rig.Source(L"GenA");
    auto other = rig.Sink(L"RtpB");
    ASSERT_TRUE(before && other);
    ASSERT_TRUE(rig.WaitForBlocks(*other, 5));

    // The same JSON again: the running driver stays.
    rig.rig.StoreDriver(ServiceType::Generator, L"GenA");
    EXPECT_EQ(rig.Source(L"GenA"), before);

    // UseGainAdjuster makes the stored config differ, and a difference is what replaces the driver
    // object.
    rig.rig.StoreDriver(ServiceType::Generator, L"GenA", 48000, 2, 1,
                        [](quillon::DriverConfig& config) { config.UseGainAdjuster = true; });
    const auto after = rig.Source(L"GenA");
    ASSERT_NE(after, nullptr);
    EXPECT_NE(after, before);
    // The link has to be set up again around the new driver, although the mixer config was not
    // written again.
    ASSERT_NE(rig.Mixer().FindStreamContext(L"GenA"), nullptr);
    // The new source has its own counter. Five more pulls show that the mixer really reads from it
    // and did not merely create it.
    const uint64_t pulls = after->pulls.load();
    EXPECT_TRUE(WaitUntil([&] { return after->pulls.load() >= pulls + 5; }));
    ASSERT_TRUE(rig.WaitForBlocks(*other, 5));
    // The second link's sink saw no gap and, as the next check shows, is still the same object.
    EXPECT_EQ(other->breaks.load(), 0u);
    EXPECT_EQ(rig.Sink(L"RtpB"), other);
}

TEST(AudioController, DeletedMixerConfigChangesNoLink)
{
    ControllerRig rig;
    rig.rig.StoreDriver(ServiceType::Generator, L"Gen");
    rig.rig.StoreDriver(ServiceType::RtpProxy, L"Rtp");
    rig.Start();
    // Both drivers run, but without a mixer config nothing links them.
    EXPECT_EQ(rig.Mixer().FindStreamContext(L"Gen"), nullptr);
    rig.rig.Storage()->SetValue(quillon::MixerConfigTypeId, MixerRig::Links({{L"Gen", {L"Rtp"}}}), nullptr);
    const auto link = rig.Mixer().FindStreamContext(L"Gen");
    ASSERT_NE(link, nullptr);
    rig.rig.Storage()->SetAnyTypeValue(quillon::MixerConfigTypeId, nullptr, nullptr);
    // The same context object, so the link was neither dropped nor built again when its config
    // went away.
    EXPECT_EQ(rig.Mixer().FindStreamContext(L"Gen"), link);
}

TEST(AudioController, SetGainEventRampsTheLinksGainAndOneOfAnotherClassIsLogged)
{
    ControllerRig rig(48000, 1, true);
    // The source is stored with its gain adjuster on, since the test reads back a gain that the
    // link applies.
    rig.rig.StoreDriver(ServiceType::Generator, L"Gen", 48000, 2, 1,
                        [](quillon::DriverConfig& config) { config.UseGainAdjuster = true; });
    rig.rig.StoreDriver(ServiceType::RtpProxy, L"Rtp");
    rig.rig.Storage()->SetValue(quillon::MixerConfigTypeId, MixerRig::Links({{L"Gen", {L"Rtp"}}}), nullptr);
    rig.Start();
    auto sink = rig.Sink(L"Rtp");
    ASSERT_NE(sink, nullptr);

    quillon_test::LogCapture log;
    // Fires the bare number 14, which carries no driver id or gain. The handler must check the
    // event's class before using it, then log and ignore the mismatch.
    EXPECT_NO_THROW(rig.rig.brain->FireSyncEvent(14));
    EXPECT_EQ(log.Count(L"QuillonAudioController: Event 14 is not a set-gain event; ignored", 1), 1u);
    // A set-gain event for a driver that does not exist must be passed over without an exception.
    EXPECT_NO_THROW(
        rig.rig.brain->FireSyncEvent(std::make_shared<Sync::QuillonAudioSetGainEvent>(L"nobody", 0.5f)));
    rig.rig.brain->FireSyncEvent(std::make_shared<Sync::QuillonAudioSetGainEvent>(L"Gen", 0.5f));
    // The gain ramps over a second of audio.
    ASSERT_TRUE(rig.WaitForBlocks(*sink, 1100));
    // 1100 blocks of 1 ms are 1.1 seconds of audio, so the one-second ramp has ended and the gain
    // rests at its target.
    EXPECT_FLOAT_EQ(rig.Mixer().GetGain(L"Gen"), 0.5f);
}

TEST(AudioController, StatisticsTextResetsBetweenTexts)
{
    ControllerRig rig;
    rig.Create();
    // Not started: only the metrics' text, in its empty form, its lines broken as the process log
    // breaks them.
    const auto log = Environment()->DebugLog();
    // Falls back to a plain line break when the process has no debug log to ask.
    const std::wstring nl = log ? log->lineBreak : std::wstring(L"\r\n");
    const std::wstring empty = nl + L"STATISTICS: Quillon Audio Controller: " + nl + L"SyncErrors: 0" + nl +
                               L"CycleTime (mks):steps = 0" + nl + L"IdleTime (mks):steps = 0";
    // With no figures the timing lines read "steps = 0" in lower case; once there are figures they
    // start with "Steps", which the checks below look for.
    EXPECT_EQ(rig.Statistics(), empty);

    rig.rig.brain->FireSyncEvent(Sync::kStartEventId);
    ASSERT_TRUE(rig.WaitForCycles(10));
    // Stopped before the texts are read. A cycle run between the two calls would put figures into
    // the second one.
    rig.controller->Deinit();
    const std::wstring busy = rig.Statistics();
    EXPECT_NE(busy.find(L"CycleTime (mks):Steps = "), std::wstring::npos) << busy;
    EXPECT_NE(busy.find(L"IdleTime (mks):Steps = "), std::wstring::npos) << busy;
    // Nothing ran since the first text.
    EXPECT_EQ(rig.Statistics(), empty);
}

TEST(AudioControllerMetrics, RegistersThreeFamiliesWithTheirLabels)
{
    ControllerRig rig;
    rig.Create();
    auto families = rig.rig.brain->GetMetrics().Collect();
    // The sizes are compared as well, so an additional metric in one of these families fails the
    // test, not just a missing one.
    const struct
    {
        const char* name;
        const char* help;
        std::vector<const char*> params;
    } expected[] = {
        {"Benchmarks",
         "Quillon Audio Controller runtime timing metrics",
         {"processing_cycle_total_time", "processing_cycle_idle_time"}},
        {"Counters", "Quillon runtime counters metrics", {"processing_sync_errors_count"}},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        auto found =
            std::find_if(families.begin(), families.end(), [&](const auto& f) { return f.name == e.name; });
        ASSERT_NE(found, families.end());
        EXPECT_EQ(found->help, e.help);
        EXPECT_EQ(found->metrics.size(), e.params.size());
        // Run on the collected copy before Find looks metrics up by their full label set.
        found->UpdateLookupTables();
        for (const char* param : e.params) {
            EXPECT_NE(found->Find({{"comp_id", "quillon_audio_multiprocessor"},
                                   {"device_id", "test"},
                                   {"param_id", param}}),
                      nullptr)
                << param;
        }
    }
    // "Statistics" holds no metric, so collecting leaves it out; a second family of its name and
    // another kind shows that it is there.
    EXPECT_THROW(rig.rig.brain->GetMetrics().AddFamily<metrics::Counter<long>>("Statistics", "other", {}),
                 std::invalid_argument);
}

TEST(AudioControllerMetrics, ClashingFamilyMakesConstructionFail)
{
    ControllerRig rig;
    // Takes the name "Benchmarks" with a counter first, so the controller's own family of that
    // name meets one of another type.
    rig.rig.brain->GetMetrics().AddFamily<metrics::Counter<long>>("Benchmarks", "other", {});
    try {
        rig.Create();
        // Reached only if construction did not throw. When it does throw, the rig's controller
        // stays null and the destructor skips its Deinit.
        FAIL() << "constructed";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Family name already exists with different type");
    }
}

}  // namespace
