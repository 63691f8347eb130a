// Tick lateness of the emulated capture device (time its data callback runs minus the period's ideal
// deadline) beside a bare clock_nanosleep(TIMER_ABSTIME) loop, both at 100 periods a second on one core,
// one after the other in the same process; and the heap allocations per tick on the data path after the
// first tick, counted over the whole program. QUILLON_DEVICES_BENCH_SECONDS sets the length of each run
// (10 s by default).
#include "allocation_counter.h"
#include "common/threads/thread.h"
#include "common/time/clock.h"
#include "devices/emulated/audio_device_emulation.h"
#include "devices/iaudio_system.h"
#include "media/formats/audio_codec_type.h"

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr std::int64_t kPeriodNs = 10000000;  // 480 frames at 48 kHz
constexpr std::uint32_t kFrames = 480;

int Seconds()
{
    const char* text = std::getenv("QUILLON_DEVICES_BENCH_SECONDS");
    const int seconds = text ? std::atoi(text) : 10;
    return seconds > 0 ? seconds : 10;
}

struct Figures
{
    double p50 = 0;
    double p99 = 0;
    double max = 0;
};

// Percentiles in microseconds of the times against the grid base + i × period, where the base is the
// largest under which no time came early.
Figures Lateness(const std::vector<std::int64_t>& times)
{
    Figures figures;
    if (times.empty()) {
        return figures;
    }
    std::int64_t base = INT64_MAX;
    for (size_t i = 0; i < times.size(); ++i) {
        base = std::min(base, times[i] - static_cast<std::int64_t>(i) * kPeriodNs);
    }
    std::vector<std::int64_t> late(times.size());
    for (size_t i = 0; i < times.size(); ++i) {
        late[i] = times[i] - (base + static_cast<std::int64_t>(i) * kPeriodNs);
    }
    std::sort(late.begin(), late.end());
    const auto at = [&](double share) {
        const size_t index =
            std::min(late.size() - 1, static_cast<size_t>(share * static_cast<double>(late.size())));
        return static_cast<double>(late[index]) / 1000.0;
    };
    figures.p50 = at(0.50);
    figures.p99 = at(0.99);
    figures.max = static_cast<double>(late.back()) / 1000.0;
    return figures;
}

struct DeviceRun
{
    std::vector<std::int64_t> times;
    std::vector<long> allocations;  // the program's count as each tick began
    bool ok = false;
};

DeviceRun RunDevice(size_t ticks)
{
    DeviceRun run;
    run.times.resize(ticks);
    run.allocations.resize(ticks);
    std::atomic<size_t> count{0};
    auto& system = media::static_ptr_to_my_singleton_IAudioSystem;
    auto device = system->CreateAudioCaptureDevice(media::AudioDriverType::Emulation);
    auto settings = system->CreateAudioDeviceInitStruc(media::AudioDriverType::Emulation);
    settings->Format = media::AudioFormat(media::AudioCodecType::PCM16Fixed, 48000, 2);
    settings->PeriodReqSizeSamples = kFrames;
    device->SetCapturedDataCallback([&](unsigned char* data, unsigned long) {
        const long allocations = g_allocations.load(std::memory_order_relaxed);
        const auto now = static_cast<std::int64_t>(hrt::GetClock());
        const size_t n = count.load(std::memory_order_relaxed);
        if (n < ticks) {
            run.times[n] = now;
            run.allocations[n] = allocations;
            benchmark::DoNotOptimize(data);
            count.store(n + 1, std::memory_order_release);
            count.notify_all();
        }
    });
    if (!device->Init(*settings).IsOk() || !device->Start().IsOk()) {
        return run;
    }
    for (size_t n = count.load(); n < ticks; n = count.load()) {
        count.wait(n);
    }
    device->Stop();
    device->Deinit();
    run.ok = true;
    return run;
}

std::vector<std::int64_t> RunBareLoop(size_t ticks)
{
    std::vector<std::int64_t> times(ticks);
    std::thread loop([&] {
        os::MyThread::MakeCurrentThreadRealtime(os::DispatchFIFO, 0);
        const auto start = static_cast<std::int64_t>(hrt::GetClock());
        for (size_t i = 0; i < ticks; ++i) {
            const std::int64_t deadline = start + static_cast<std::int64_t>(i) * kPeriodNs;
            const timespec ts{static_cast<time_t>(deadline / 1000000000),
                              static_cast<long>(deadline % 1000000000)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
            }
            times[i] = static_cast<std::int64_t>(hrt::GetClock());
        }
    });
    loop.join();
    return times;
}

void Report(benchmark::State& state, const char* prefix, const Figures& figures)
{
    const std::string p(prefix);
    state.counters[p + "p50_us"] = figures.p50;
    state.counters[p + "p99_us"] = figures.p99;
    state.counters[p + "max_us"] = figures.max;
}

void BM_EmulatedCaptureLatenessVsBareLoop(benchmark::State& state)
{
    const size_t ticks = static_cast<size_t>(Seconds()) * 100;
    // Both clocks run on one core, inherited from this thread.
    cpu_set_t all;
    pthread_getaffinity_np(pthread_self(), sizeof(all), &all);
    int core = 0;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &all)) {
            core = c;
        }
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    pthread_setaffinity_np(pthread_self(), sizeof(one), &one);

    DeviceRun device;
    std::vector<std::int64_t> bare;
    for (auto _ : state) {
        device = RunDevice(ticks);
        bare = RunBareLoop(ticks);
    }
    pthread_setaffinity_np(pthread_self(), sizeof(all), &all);
    if (!device.ok) {
        state.SkipWithError("the emulated device did not start");
        return;
    }
    const Figures ours = Lateness(device.times);
    const Figures ref = Lateness(bare);
    Report(state, "ours_", ours);
    Report(state, "ref_", ref);
    state.counters["p99_ratio"] = ref.p99 > 0 ? ours.p99 / ref.p99 : 0;
    // From the second tick to the last: the first may set things up.
    state.counters["allocs_per_tick"] =
        static_cast<double>(device.allocations.back() - device.allocations[1]) /
        static_cast<double>(ticks - 2);
}
BENCHMARK(BM_EmulatedCaptureLatenessVsBareLoop)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
