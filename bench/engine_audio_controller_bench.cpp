// The audio controller's tick over 64 links of two stereo test drivers at 48 kHz and 1 ms: tick lateness
// (the tick's deadline to the start of the mixer's cycle) p50/p99/max and the cycle's time, beside a bare
// clock_nanosleep(TIMER_ABSTIME) loop at the same period running at the same time in the same process, so
// that both see the same machine load. Both lateness figures are taken the same way: against the latest
// grid of 1 ms deadlines under which no tick came early, a grid per unbroken run of ticks (the clock
// restarts its count when it is held back for more than 20 ticks; those restarts and the ticks they gave
// up are counted). p99_ratio is ours over the bare loop's. QUILLON_CONTROLLER_BENCH_SECONDS sets the
// length of the run (60 s by default).
#include "engine_bench_brain.h"

#include "common/threads/thread.h"
#include "common/time/clock.h"
#include "config/app_config.h"
#include "config/driver_config.h"
#include "config/mixer_config.h"
#include "core/event.h"
#include "engine/audio_controller.h"
#include "engine/audio_driver.h"
#include "engine/driver_factory.h"
#include "rtp/clock/sync_manager.h"

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Velorum::Core::ServiceType;

constexpr int kLinks = 64;
constexpr std::int64_t kPeriodNs = 1000000;

int Seconds()
{
    const char* text = std::getenv("QUILLON_CONTROLLER_BENCH_SECONDS");
    const int seconds = text ? std::atoi(text) : 60;
    return seconds > 0 ? seconds : 60;
}

// The start and end of every cycle, in memory reserved beforehand: sources write when they are asked
// for audio, sinks when they are given it; the earliest and the latest of a cycle count.
struct CycleTimes
{
    explicit CycleTimes(size_t cycles) : begin(cycles, INT64_MAX), end(cycles, 0) {}
    std::vector<std::int64_t> begin;
    std::vector<std::int64_t> end;
};

// Keeps the time of its n-th pull (a source) or its n-th delivery (a destination) in the n-th cycle's
// slot, the earliest pull and the latest delivery of each cycle.
template <typename Info> class TimedDriver : public quillon::AudioDriver<Info>
{
public:
    TimedDriver(Core::IServiceBrain& brain, CycleTimes& times)
        : quillon::AudioDriver<Info>(brain), _times(times)
    {}

    ErrInfo GetAudio(const media::AudioBufferPtr&) override
    {
        if (_n < _times.begin.size()) {
            _times.begin[_n] = std::min(_times.begin[_n], static_cast<std::int64_t>(hrt::GetClock()));
        }
        ++_n;
        return ErrInfo();
    }
    ErrInfo PutAudio(const media::AudioBufferPtr&) override
    {
        if (_n < _times.end.size()) {
            _times.end[_n] = std::max(_times.end[_n], static_cast<std::int64_t>(hrt::GetClock()));
        }
        ++_n;
        return ErrInfo();
    }
    ErrInfo PutAudio(const void*, const media::SampleCounter&) override { return ErrInfo(); }
    void DeInit() override {}
    void OnSyncError() override {}
    void CollectStatistics(std::wostringstream&) override {}

private:
    CycleTimes& _times;
    size_t _n = 0;
};

// The position of every tick, in memory reserved beforehand. A target of the controller's clock beside
// the controller itself: both see every tick, so its n-th record belongs to the n-th cycle.
class PositionProbe : public Network::ISyncTarget
{
public:
    explicit PositionProbe(size_t ticks) : positions(ticks) {}

    void OnSync(Network::ISyncSource*, long position, int) override
    {
        const size_t n = count.load(std::memory_order_relaxed);
        if (n < positions.size()) {
            positions[n] = position;
            count.store(n + 1, std::memory_order_release);
        }
    }

    std::vector<long> positions;
    std::atomic<size_t> count{0};
};

struct Figures
{
    double p50 = 0, p99 = 0, max = 0, cycleAvg = 0, cycleMax = 0, restarts = 0, lost = 0;
};

// Lateness of ticks given as their times and their numbers on the clock's grid; a tick whose number does
// not follow the one before starts a new grid.
Figures Lateness(const std::vector<std::int64_t>& times, const std::vector<std::int64_t>& numbers)
{
    Figures figures;
    std::vector<std::int64_t> lateness;
    lateness.reserve(times.size());
    for (size_t begin = 0; begin < times.size();) {
        size_t end = begin + 1;
        while (end < times.size() && numbers[end] == numbers[end - 1] + 1) {
            ++end;
        }
        if (end < times.size()) {
            figures.restarts += 1;
            figures.lost += static_cast<double>((times[end] - times[end - 1]) / kPeriodNs - 1);
        }
        std::int64_t base = INT64_MAX;
        for (size_t i = begin; i < end; ++i) {
            base = std::min(base, times[i] - numbers[i] * kPeriodNs);
        }
        for (size_t i = begin; i < end; ++i) {
            lateness.push_back(times[i] - base - numbers[i] * kPeriodNs);
        }
        begin = end;
    }
    if (lateness.empty()) {
        return figures;
    }
    std::sort(lateness.begin(), lateness.end());
    const auto at = [&](double share) {
        return static_cast<double>(
                   lateness[std::min(lateness.size() - 1, static_cast<size_t>(share * lateness.size()))]) /
               1000.0;
    };
    figures.p50 = at(0.5);
    figures.p99 = at(0.99);
    figures.max = static_cast<double>(lateness.back()) / 1000.0;
    return figures;
}

// The bare loop: an absolute deadline every period from its start, its wake-up times kept.
void RunBareSleeper(std::vector<std::int64_t>& times)
{
    os::MyThread::MakeCurrentThreadRealtime(os::DispatchFIFO, 0);
    const std::int64_t start = static_cast<std::int64_t>(hrt::GetClock());
    for (size_t i = 0; i < times.size(); ++i) {
        const std::int64_t deadline = start + static_cast<std::int64_t>(i) * kPeriodNs;
        const timespec ts{static_cast<time_t>(deadline / 1000000000),
                          static_cast<long>(deadline % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
        }
        times[i] = static_cast<std::int64_t>(hrt::GetClock());
    }
}

// Runs the controller and the bare loop side by side for the given number of ticks.
void Run(size_t ticks, Figures& ours, Figures& bare)
{
    const std::string pattern =
        (std::filesystem::temp_directory_path() / "quillon-ctl-bench-XXXXXX").string();
    std::string folderName = pattern;
    const std::filesystem::path folder = mkdtemp(folderName.data());
    CycleTimes times(ticks);
    PositionProbe probe(ticks);
    std::vector<std::int64_t> bareTimes(ticks);
    {
        Core::BaseBrainInfo info;
        info.root_path = folder.wstring();
        info.disable_time_events = true;
        BenchBrain brain(info);
        if (!brain.Init().IsOk()) {
            std::abort();
        }
        const auto& storage = brain.GetKeyStorage();
        quillon::AppConfig app;
        app.AudioSampleRate = 48000;
        app.AudioCycleTime = 1;
        storage->SetValue(quillon::AppConfigTypeId, quillon::AppConfigValue::CreateNewValue(app), nullptr);
        quillon::MixerConfig links;
        for (int n = 0; n < kLinks; ++n) {
            for (const auto& [type, id] : {std::pair{ServiceType::Generator, L"Src#" + std::to_wstring(n)},
                                           std::pair{ServiceType::RtpProxy, L"Dst#" + std::to_wstring(n)}}) {
                quillon::DriverConfig config{quillon::DriverInfoVar(type)};
                config.SetDriverId(id);
                std::visit(
                    [&](auto& kind) {
                        if constexpr (!std::is_same_v<std::decay_t<decltype(kind)>, std::monostate>) {
                            kind.Format = media::AudioFormat(media::AudioCodecType::PCM32Float, 48000, 2);
                            kind.AudioFrameLength = 1;
                        }
                    },
                    config.GetSettings());
                storage->SetValue(id, quillon::DriverConfigValue::CreateNewValue(config), nullptr);
            }
            links.AddLink(L"Src#" + std::to_wstring(n), L"Dst#" + std::to_wstring(n));
        }
        storage->SetValue(quillon::MixerConfigTypeId, quillon::MixerConfigValue::CreateNewValue(links),
                          nullptr);
        quillon::DriverFactory factory;
        factory.AddKind(ServiceType::Generator, [&](const quillon::DriverFactoryArgs& args) {
            return std::make_shared<TimedDriver<quillon::GeneratorDriverInfo>>(args.brain, times);
        });
        factory.AddKind(ServiceType::RtpProxy, [&](const quillon::DriverFactoryArgs& args) {
            return std::make_shared<TimedDriver<quillon::RtpProxyDriverInfo>>(args.brain, times);
        });
        auto controller =
            std::make_unique<quillon::AudioController>(brain, nullptr, nullptr, std::move(factory));
        controller->GetSyncManager().AddTarget(&probe);
        std::thread sleeper([&] { RunBareSleeper(bareTimes); });
        brain.FireSyncEvent(Sync::kStartEventId);
        while (probe.count.load(std::memory_order_acquire) < ticks) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        sleeper.join();
        controller->Deinit();
        controller->GetSyncManager().DelTarget(&probe);
        brain.FireSyncEvent(Sync::kStopEventId);
        controller.reset();
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);

    std::vector<std::int64_t> begins;
    std::vector<std::int64_t> numbers;
    double cycleSum = 0;
    double cycleMax = 0;
    for (size_t i = 0; i < ticks && times.begin[i] != INT64_MAX && times.end[i] != 0; ++i) {
        begins.push_back(times.begin[i]);
        numbers.push_back(probe.positions[i] / 48);
        const double cycle = static_cast<double>(times.end[i] - times.begin[i]) / 1000.0;
        cycleSum += cycle;
        cycleMax = std::max(cycleMax, cycle);
    }
    ours = Lateness(begins, numbers);
    ours.cycleAvg = begins.empty() ? 0 : cycleSum / static_cast<double>(begins.size());
    ours.cycleMax = cycleMax;
    std::vector<std::int64_t> bareNumbers(ticks);
    for (size_t i = 0; i < ticks; ++i) {
        bareNumbers[i] = static_cast<std::int64_t>(i);
    }
    bare = Lateness(bareTimes, bareNumbers);
}

void BM_ControllerTickVsBareSleeper(benchmark::State& state)
{
    const size_t ticks = static_cast<size_t>(Seconds()) * 1000;
    Figures ours;
    Figures bare;
    for (auto _ : state) {
        Run(ticks, ours, bare);
    }
    state.counters["ours_p50_us"] = ours.p50;
    state.counters["ours_p99_us"] = ours.p99;
    state.counters["ours_max_us"] = ours.max;
    state.counters["cycle_avg_us"] = ours.cycleAvg;
    state.counters["cycle_max_us"] = ours.cycleMax;
    state.counters["restarts"] = ours.restarts;
    state.counters["lost_ticks"] = ours.lost;
    state.counters["ref_p50_us"] = bare.p50;
    state.counters["ref_p99_us"] = bare.p99;
    state.counters["ref_max_us"] = bare.max;
    state.counters["p99_ratio"] = bare.p99 > 0 ? ours.p99 / bare.p99 : 0;
}
BENCHMARK(BM_ControllerTickVsBareSleeper)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
