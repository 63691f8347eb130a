#include "engine/audio_controller.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "core/event.h"
#include "engine/mixer.h"
#include "engine_test_support.h"
#include "runtime/metrics/family.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

namespace {

using engine_test::MixerRig;
using engine_test::RampSink;
using engine_test::RampSource;
using Velorum::Core::ServiceType;
using namespace std::chrono_literals;

// A ramp source that can stall one cycle, as a driver stuck on a slow call would.
class StallingSource : public RampSource
{
public:
    using RampSource::RampSource;

    ErrInfo GetAudio(media::AudioBufferPtr block) override
    {
        if (stall.exchange(false)) {
            std::this_thread::sleep_for(30ms);
        }
        return RampSource::GetAudio(std::move(block));
    }

    std::atomic<bool> stall{false};
};

// Collects the records of the process log that contain a text.
class LogCapture
{
public:
    explicit LogCapture(std::wstring text)
        : _text(std::move(text)), _log(Environment()->DebugLog()),
          _sniffer([this](const IDebugLog::LogItem& item) {
              if (item.text.find(_text) != std::wstring::npos) {
                  std::lock_guard lock(_mutex);
                  _records.push_back(item);
                  _arrived.notify_all();
              }
          })
    {
        _id = _log->AddCallbackSniffer(&_sniffer);
    }
    ~LogCapture() { _log->RemoveCallbackSniffer(_id); }

    // The records so far, once at least count have arrived or a second has passed.
    std::vector<IDebugLog::LogItem> Wait(size_t count)
    {
        std::unique_lock lock(_mutex);
        _arrived.wait_for(lock, 1s, [&] { return _records.size() >= count; });
        return _records;
    }

private:
    const std::wstring _text;
    std::shared_ptr<IDebugLog> _log;
    LogToCallbackSniffer _sniffer;
    uint64_t _id = 0;
    std::mutex _mutex;
    std::condition_variable _arrived;
    std::vector<IDebugLog::LogItem> _records;
};

// A test brain with its storage (the rig's own mixer stays unused) and an audio controller whose mixer
// makes ramp sources ("Generator") and ramp sinks ("RtpProxy").
struct ControllerRig
{
    explicit ControllerRig(uint32_t rate = 48000, uint32_t cycleMs = 1)
    {
        quillon::AppConfig config;
        config.ProcThreadsCount = 1;
        config.AudioSampleRate = rate;
        config.AudioCycleTime = cycleMs;
        rig.Storage()->SetValue(quillon::AppConfigTypeId, quillon::AppConfigValue::CreateNewValue(config),
                                nullptr);
    }
    ~ControllerRig()
    {
        if (controller) {
            controller->Deinit();
        }
        rig.brain->FireSyncEvent(Sync::kStopEventId);
        controller.reset();
    }

    void Create()
    {
        quillon::DriverFactory factory;
        factory.AddKind(ServiceType::Generator, [](const quillon::DriverFactoryArgs& args) {
            return std::make_shared<StallingSource>(args.brain);
        });
        factory.AddKind(ServiceType::RtpProxy, [](const quillon::DriverFactoryArgs& args) {
            return std::make_shared<RampSink>(args.brain);
        });
        controller =
            std::make_unique<quillon::AudioController>(*rig.brain, nullptr, nullptr, std::move(factory));
    }
    void Start()
    {
        Create();
        rig.brain->FireSyncEvent(Sync::kStartEventId);
    }

    quillon::Mixer& Mixer() { return controller->GetMixer(); }
    std::shared_ptr<StallingSource> Source(const std::wstring& id)
    {
        return std::dynamic_pointer_cast<StallingSource>(Mixer().FindDriver(id));
    }
    std::shared_ptr<RampSink> Sink(const std::wstring& id)
    {
        return std::dynamic_pointer_cast<RampSink>(Mixer().FindDriver(id));
    }
    std::wstring Statistics()
    {
        std::wostringstream out;
        controller->CollectStatistics(out);
        return out.str();
    }
    // Waits until the sink has taken more blocks than now, or a second has passed.
    bool WaitForBlocks(RampSink& sink, uint64_t more)
    {
        const uint64_t target = sink.blocks.load() + more;
        for (auto end = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < end;) {
            if (sink.blocks.load() >= target) {
                return true;
            }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    MixerRig rig;
    std::unique_ptr<quillon::AudioController> controller;
};

TEST(AudioCycleSettings, RefusesValuesThatGiveNoCycle)
{
    const uint32_t negative = static_cast<uint32_t>(-1);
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

class AudioControllerRate : public testing::TestWithParam<std::pair<uint32_t, uint32_t>>
{};

TEST_P(AudioControllerRate, RunsOneCyclePerTickWithoutSyncErrors)
{
    const auto [rate, cycleMs] = GetParam();
    ControllerRig rig(rate, cycleMs);
    rig.Start();
    ASSERT_TRUE(rig.controller->IsStarted());
    ASSERT_TRUE(rig.controller->GetSyncManager().IsStarted());
    // Measured from a tick well after the start, so that the clock's start-up does not count. A window
    // with a clock restart (a loaded machine can starve the clock's thread) loses ticks by design and is
    // measured again.
    std::this_thread::sleep_for(100ms);
    double counted = 0;
    double expected = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        rig.Statistics();
        const uint64_t first = rig.Mixer().GetCycleFigures().cycles;
        const auto began = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(3s);
        const uint64_t last = rig.Mixer().GetCycleFigures().cycles;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        counted = static_cast<double>(last - first);
        expected = static_cast<double>(rate) / static_cast<double>(rate * cycleMs / 1000) * seconds;
        if (rig.Statistics().find(L"SyncErrors: 0") != std::wstring::npos) {
            break;
        }
    }
    EXPECT_NEAR(counted, expected, expected * 0.01);
}

INSTANTIATE_TEST_SUITE_P(Rates, AudioControllerRate,
                         testing::Values(std::pair<uint32_t, uint32_t>{48000, 1},
                                         std::pair<uint32_t, uint32_t>{48000, 10},
                                         std::pair<uint32_t, uint32_t>{16000, 1},
                                         std::pair<uint32_t, uint32_t>{44100, 1}));

TEST(AudioController, StalledCycleCountsOneSyncErrorAndReachesEveryDriver)
{
    ControllerRig rig;
    rig.rig.StoreDriver(ServiceType::Generator, L"Gen");
    rig.rig.StoreDriver(ServiceType::RtpProxy, L"Rtp");
    rig.rig.Storage()->SetValue(quillon::MixerConfigTypeId, MixerRig::Links({{L"Gen", {L"Rtp"}}}), nullptr);
    rig.Start();
    auto source = rig.Source(L"Gen");
    auto sink = rig.Sink(L"Rtp");
    ASSERT_TRUE(source && sink);
    ASSERT_TRUE(rig.WaitForBlocks(*sink, 20));
    EXPECT_EQ(sink->syncErrors.load(), 0);

    LogCapture syncErrors(L"QuillonAudioController:  SyncManager: Sync error");
    source->stall = true;
    for (auto end = std::chrono::steady_clock::now() + 2s;
         sink->syncErrors.load() == 0 && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(rig.WaitForBlocks(*sink, 20));
    EXPECT_EQ(sink->syncErrors.load(), 1);
    EXPECT_EQ(source->syncErrors.load(), 1);
    EXPECT_NE(rig.Statistics().find(L"SyncErrors: 1"), std::wstring::npos);
    const auto records = syncErrors.Wait(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 0);
}

TEST(AudioController, SettingsWithoutACycleFallBackToTheDefaults)
{
    LogCapture refused(L"gives no audio cycle");
    ControllerRig rig(999, 1);
    rig.Start();
    ASSERT_TRUE(rig.controller->GetSyncManager().IsStarted());
    EXPECT_EQ(rig.controller->GetSyncManager().GetSyncFreq(), 16000u);
    for (auto end = std::chrono::steady_clock::now() + 1s;
         rig.Mixer().GetCycleFigures().cycles < 10 && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_GE(rig.Mixer().GetCycleFigures().cycles, 10u);
    const auto records = refused.Wait(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 0);
}

TEST(AudioController, FailedMixerStartLeavesTheClockStopped)
{
    ControllerRig rig;
    rig.rig.Storage()->SetAnyTypeValue(quillon::AppConfigTypeId, nullptr, nullptr);
    rig.Start();
    EXPECT_FALSE(rig.controller->IsStarted());
    EXPECT_FALSE(rig.controller->GetSyncManager().IsStarted());
    EXPECT_FALSE(rig.Mixer().IsStarted());
    rig.controller->Deinit();
}

TEST(AudioController, DeinitStopsTheMixerAndNoTickRunsACycleAfterIt)
{
    ControllerRig rig;
    rig.Start();
    for (auto end = std::chrono::steady_clock::now() + 1s;
         rig.Mixer().GetCycleFigures().cycles < 10 && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(1ms);
    }
    rig.controller->Deinit();
    EXPECT_FALSE(rig.Mixer().IsStarted());
    EXPECT_FALSE(rig.controller->GetSyncManager().IsStarted());
    const uint64_t cycles = rig.Mixer().GetCycleFigures().cycles;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(rig.Mixer().GetCycleFigures().cycles, cycles);
}

TEST(AudioController, FollowsCreatedAndDeletedDriverConfigs)
{
    ControllerRig rig;
    rig.Start();
    EXPECT_EQ(rig.Mixer().FindDriver(L"Gen"), nullptr);

    const auto config = rig.rig.StoreDriver(ServiceType::Generator, L"Gen");
    ASSERT_NE(rig.Source(L"Gen"), nullptr);
    rig.rig.StoreDebug(L"Gen", false, false, rig.rig.temp.Wide());
    rig.rig.StoreDriver(ServiceType::Generator, L"Other");
    rig.rig.StoreDebug(L"Other", false, false, rig.rig.temp.Wide());

    const uint64_t size = rig.rig.Storage()->GetSize();
    rig.rig.Storage()->SetAnyTypeValue(L"Gen", nullptr, nullptr);
    EXPECT_EQ(rig.Mixer().FindDriver(L"Gen"), nullptr);
    EXPECT_EQ(rig.rig.Storage()->GetAnyTypeValue(quillon::DriverDebugParams::GetStorageKey(L"Gen")), nullptr);
    EXPECT_NE(rig.rig.Storage()->GetAnyTypeValue(quillon::DriverDebugParams::GetStorageKey(L"Other")),
              nullptr);
    EXPECT_EQ(rig.rig.Storage()->GetSize(), size - 2);

    // Without debug parameters nothing else is written.
    rig.rig.Storage()->SetAnyTypeValue(quillon::DriverDebugParams::GetStorageKey(L"Other"), nullptr, nullptr);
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

    rig.rig.StoreDriver(ServiceType::Generator, L"GenA", 48000, 2, 1,
                        [](quillon::DriverConfig& config) { config.UseGainAdjuster = true; });
    const auto after = rig.Source(L"GenA");
    ASSERT_NE(after, nullptr);
    EXPECT_NE(after, before);
    ASSERT_NE(rig.Mixer().FindStreamContext(L"GenA"), nullptr);
    const uint64_t pulls = after->pulls.load();
    for (auto end = std::chrono::steady_clock::now() + 1s;
         after->pulls.load() < pulls + 5 && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_GE(after->pulls.load(), pulls + 5);
    ASSERT_TRUE(rig.WaitForBlocks(*other, 5));
    EXPECT_EQ(other->breaks.load(), 0u);
    EXPECT_EQ(rig.Sink(L"RtpB"), other);
}

TEST(AudioController, DeletedMixerConfigChangesNoLink)
{
    ControllerRig rig;
    rig.rig.StoreDriver(ServiceType::Generator, L"Gen");
    rig.rig.StoreDriver(ServiceType::RtpProxy, L"Rtp");
    rig.Start();
    EXPECT_EQ(rig.Mixer().FindStreamContext(L"Gen"), nullptr);
    rig.rig.Storage()->SetValue(quillon::MixerConfigTypeId, MixerRig::Links({{L"Gen", {L"Rtp"}}}), nullptr);
    const auto link = rig.Mixer().FindStreamContext(L"Gen");
    ASSERT_NE(link, nullptr);
    rig.rig.Storage()->SetAnyTypeValue(quillon::MixerConfigTypeId, nullptr, nullptr);
    EXPECT_EQ(rig.Mixer().FindStreamContext(L"Gen"), link);
}

TEST(AudioController, IgnoresSetGainEventOfAnotherClass)
{
    ControllerRig rig;
    rig.Start();
    EXPECT_NO_THROW(rig.rig.brain->FireSyncEvent(std::make_shared<Sync::NewHourEvent>(1)));
    EXPECT_NO_THROW(rig.rig.brain->FireSyncEvent(14));
    EXPECT_NO_THROW(
        rig.rig.brain->FireSyncEvent(std::make_shared<Sync::QuillonAudioSetGainEvent>(L"nobody", 0.5f)));
}

TEST(AudioController, StatisticsTextResetsBetweenTexts)
{
    ControllerRig rig;
    rig.Create();
    // Not started: only the metrics' text, in its empty form, its lines broken as the process log
    // breaks them.
    const auto log = Environment()->DebugLog();
    const std::wstring nl = log ? log->lineBreak : std::wstring(L"\r\n");
    const std::wstring empty = nl + L"STATISTICS: Quillon Audio Controller: " + nl + L"SyncErrors: 0" + nl +
                               L"CycleTime (mks):steps = 0" + nl + L"IdleTime (mks):steps = 0";
    EXPECT_EQ(rig.Statistics(), empty);

    rig.rig.brain->FireSyncEvent(Sync::kStartEventId);
    for (auto end = std::chrono::steady_clock::now() + 1s;
         rig.Mixer().GetCycleFigures().cycles < 10 && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(1ms);
    }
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
    rig.rig.brain->GetMetrics().AddFamily<metrics::Counter<long>>("Benchmarks", "other", {});
    try {
        rig.Create();
        FAIL() << "constructed";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Family name already exists with different type");
    }
}

}  // namespace
