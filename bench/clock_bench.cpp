// hrt::GetClock against a bare clock_gettime(CLOCK_MONOTONIC), run side by side.
#include "common/clock.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <ctime>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatch = 1000;

std::uint64_t BareClock()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Both sides run on a whole batch in every iteration so that noise hits them alike.
void BM_GetClockVsClockGettime(benchmark::State& state)
{
    Clock::duration ours{};
    Clock::duration reference{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            benchmark::DoNotOptimize(hrt::GetClock());
        }
        const auto t1 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            benchmark::DoNotOptimize(BareClock());
        }
        const auto t2 = Clock::now();
        ours += t1 - t0;
        reference += t2 - t1;
    }
    const double perCall = 1.0 / (static_cast<double>(state.iterations()) * kBatch);
    const double oursNs = std::chrono::duration<double, std::nano>(ours).count() * perCall;
    const double referenceNs = std::chrono::duration<double, std::nano>(reference).count() * perCall;
    state.counters["ours_ns"] = oursNs;
    state.counters["ref_ns"] = referenceNs;
    state.counters["ratio"] = referenceNs > 0 ? oursNs / referenceNs : 0;
}
BENCHMARK(BM_GetClockVsClockGettime);

}  // namespace

BENCHMARK_MAIN();
