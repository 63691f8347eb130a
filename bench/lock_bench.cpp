// An uncontended LockGuard over a DebugMutex against a bare std::mutex lock and unlock.
#include "common/threads/lock_guard.h"
#include "side_by_side.h"

#include <benchmark/benchmark.h>

#include <mutex>

namespace {

constexpr int kBatch = 1000;

void BM_LockGuardVsMutex(benchmark::State& state)
{
    DebugMutex<std::mutex> debugMutex(L"Bench::Mutex");
    std::mutex bareMutex;
    long guarded = 0;
    RunSideBySide(
        state, kBatch,
        [&] {
            for (int i = 0; i < kBatch; ++i) {
                // A threshold no uncontended span reaches: the guard only measures.
                LockGuard<DebugMutex<std::mutex>> guard(debugMutex, L"", 1000);
                benchmark::DoNotOptimize(++guarded);
            }
        },
        [&] {
            for (int i = 0; i < kBatch; ++i) {
                bareMutex.lock();
                benchmark::DoNotOptimize(++guarded);
                bareMutex.unlock();
            }
        });
}
BENCHMARK(BM_LockGuardVsMutex);

}  // namespace

BENCHMARK_MAIN();
