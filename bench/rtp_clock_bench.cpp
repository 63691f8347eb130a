// Tick lateness of the audio clock (time of OnSync minus the tick's ideal deadline) beside a bare
// clock_nanosleep(TIMER_ABSTIME) loop, both at 1 ms on one core at the highest SCHED_FIFO priority,
// run one after the other in the same process. Also: ticks lost, position error at the end, and the
// share of one CPU the ticking thread used. QUILLON_CLOCK_BENCH_SECONDS sets the length of each run
// (10 s by default).
#include "common/threads/thread.h"
#include "common/time/clock.h"
#include "rtp/clock/sync_manager.h"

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

__extension__ typedef __int128 Int128;

constexpr std::int64_t kFreq = 48000;
constexpr std::int64_t kStep = 48;
constexpr std::int64_t kPeriodNs = 1000000;

int Seconds()
{
    const char* text = std::getenv("QUILLON_CLOCK_BENCH_SECONDS");
    const int seconds = text ? std::atoi(text) : 10;
    return seconds > 0 ? seconds : 10;
}

std::int64_t ThreadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Figures
{
    double p50 = 0;
    double p99 = 0;
    double max = 0;
    double lost = 0;           // ticks given up after the thread was held back too long
    double positionError = 0;  // in steps
    double cpu = 0;            // percent of one CPU
};

// Lateness percentiles in microseconds.
void Percentiles(std::vector<std::int64_t> lateness, Figures& figures)
{
    if (lateness.empty()) {
        return;
    }
    std::sort(lateness.begin(), lateness.end());
    const auto at = [&](double share) {
        const size_t index = std::min(lateness.size() - 1, static_cast<size_t>(share * lateness.size()));
        return static_cast<double>(lateness[index]) / 1000.0;
    };
    figures.p50 = at(0.50);
    figures.p99 = at(0.99);
    figures.max = static_cast<double>(lateness.back()) / 1000.0;
}

// Keeps the time and position of every tick in memory reserved beforehand.
class Recorder : public Network::ISyncTarget
{
    static std::int64_t Units(std::int64_t ns)
    {
        return static_cast<std::int64_t>(static_cast<Int128>(ns) * kFreq / 1000000000);
    }

public:
    explicit Recorder(size_t ticks) : _times(ticks), _positions(ticks) {}

    void OnSync(Network::ISyncSource*, long position, int) override
    {
        const std::int64_t now = static_cast<std::int64_t>(hrt::GetClock());
        const size_t n = count.load(std::memory_order_relaxed);
        if (n == 0) {
            _firstCpu = ThreadCpuNs();
        }
        if (n < _times.size()) {
            _times[n] = now;
            _positions[n] = position;
            if (n + 1 == _times.size()) {
                _lastCpu = ThreadCpuNs();
            }
            count.store(n + 1, std::memory_order_release);
            count.notify_all();
        }
    }

    // A tick whose position does not follow the one before starts a new time line: the clock gave up
    // the time it was held back by (more than 21 ticks) and counts from 0 again.
    Figures Evaluate() const
    {
        Figures figures;
        const size_t n = count.load(std::memory_order_acquire);
        std::vector<std::int64_t> lateness;
        std::int64_t dueUnits = 0;
        std::int64_t deliveredUnits = 0;
        for (size_t begin = 0; begin < n;) {
            size_t end = begin + 1;
            while (end < n && _positions[end] == _positions[end - 1] + kStep) {
                ++end;
            }
            if (end < n) {
                figures.lost += static_cast<double>((_times[end] - _times[end - 1]) / kPeriodNs - 1);
            }
            // The base of the time line: the largest under which no tick of the run came early.
            std::int64_t base = INT64_MAX;
            for (size_t i = begin; i < end; ++i) {
                base = std::min(base, Units(_times[i]) - (_positions[i] - _positions[begin]));
            }
            for (size_t i = begin; i < end; ++i) {
                const Int128 due = static_cast<Int128>(base + _positions[i] - _positions[begin]) * 1000000000;
                lateness.push_back(_times[i] - static_cast<std::int64_t>((due + kFreq - 1) / kFreq));
            }
            dueUnits = Units(_times[end - 1]) - base;
            deliveredUnits = _positions[end - 1] - _positions[begin];
            begin = end;
        }
        Percentiles(std::move(lateness), figures);
        figures.positionError = static_cast<double>(dueUnits - deliveredUnits) / kStep;
        figures.cpu = 100.0 * static_cast<double>(_lastCpu - _firstCpu) /
                      static_cast<double>(_times[n - 1] - _times[0]);
        return figures;
    }

    std::atomic<size_t> count{0};

private:
    std::vector<std::int64_t> _times;
    std::vector<long> _positions;
    std::int64_t _firstCpu = 0;
    std::int64_t _lastCpu = 0;
};

Figures RunSyncManager(size_t ticks)
{
    Recorder recorder(ticks);
    auto manager = Network::RtpFactory::CreateSyncManager({L"Bench"}, false);
    manager->SetSyncFreq(kFreq, kStep);
    manager->AddTarget(&recorder);
    manager->Start();
    for (size_t n = recorder.count.load(); n < ticks; n = recorder.count.load()) {
        recorder.count.wait(n);
    }
    manager->Stop();
    return recorder.Evaluate();
}

Figures RunBareLoop(size_t ticks)
{
    std::vector<std::int64_t> lateness(ticks);
    std::int64_t firstCpu = 0;
    std::int64_t lastCpu = 0;
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::thread loop([&] {
        os::MyThread::MakeCurrentThreadRealtime(os::DispatchFIFO, 0);
        start = static_cast<std::int64_t>(hrt::GetClock());
        firstCpu = ThreadCpuNs();
        for (size_t i = 0; i < ticks; ++i) {
            const std::int64_t deadline = start + static_cast<std::int64_t>(i) * kPeriodNs;
            const timespec ts{static_cast<time_t>(deadline / 1000000000),
                              static_cast<long>(deadline % 1000000000)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
            }
            end = static_cast<std::int64_t>(hrt::GetClock());
            lateness[i] = end - deadline;
        }
        lastCpu = ThreadCpuNs();
    });
    loop.join();
    Figures figures;
    Percentiles(lateness, figures);
    figures.cpu = 100.0 * static_cast<double>(lastCpu - firstCpu) / static_cast<double>(end - start);
    return figures;
}

void Report(benchmark::State& state, const char* prefix, const Figures& figures)
{
    const std::string p(prefix);
    state.counters[p + "p50_us"] = figures.p50;
    state.counters[p + "p99_us"] = figures.p99;
    state.counters[p + "max_us"] = figures.max;
    state.counters[p + "cpu_pct"] = figures.cpu;
}

void BM_ClockLatenessVsBareLoop(benchmark::State& state)
{
    const size_t ticks = static_cast<size_t>(Seconds()) * 1000;
    // Both threads inherit one core from this one.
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

    Figures ours;
    Figures bare;
    for (auto _ : state) {
        ours = RunSyncManager(ticks);
        bare = RunBareLoop(ticks);
    }
    pthread_setaffinity_np(pthread_self(), sizeof(all), &all);

    Report(state, "ours_", ours);
    Report(state, "ref_", bare);
    state.counters["p99_ratio"] = bare.p99 > 0 ? ours.p99 / bare.p99 : 0;
    state.counters["lost_ticks"] = ours.lost;
    state.counters["pos_err_steps"] = ours.positionError;
}
BENCHMARK(BM_ClockLatenessVsBareLoop)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
