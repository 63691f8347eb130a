// An uncontended LockGuard over a DebugMutex against a bare std::mutex lock and unlock, side by side.
#include "common/lock_guard.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatch = 1000;

void BM_LockGuardVsMutex(benchmark::State& state)
{
    DebugMutex<std::mutex> debugMutex(L"Bench::Mutex");
    std::mutex bareMutex;
    long guarded = 0;
    Clock::duration ours{};
    Clock::duration reference{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            // A threshold no uncontended span reaches: the guard only measures.
            LockGuard<DebugMutex<std::mutex>> guard(debugMutex, L"", 1000);
            benchmark::DoNotOptimize(++guarded);
        }
        const auto t1 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            bareMutex.lock();
            benchmark::DoNotOptimize(++guarded);
            bareMutex.unlock();
        }
        const auto t2 = Clock::now();
        ours += t1 - t0;
        reference += t2 - t1;
    }
    const double perLock = 1.0 / (static_cast<double>(state.iterations()) * kBatch);
    const double oursNs = std::chrono::duration<double, std::nano>(ours).count() * perLock;
    const double referenceNs = std::chrono::duration<double, std::nano>(reference).count() * perLock;
    state.counters["ours_ns"] = oursNs;
    state.counters["ref_ns"] = referenceNs;
    state.counters["ratio"] = referenceNs > 0 ? oursNs / referenceNs : 0;
}
BENCHMARK(BM_LockGuardVsMutex);

}  // namespace

BENCHMARK_MAIN();
