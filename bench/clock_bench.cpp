// hrt::GetClock against a bare clock_gettime(CLOCK_MONOTONIC).
#include "common/time/clock.h"
#include "side_by_side.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <ctime>

namespace {

// A single clock read is too short to time alone, so both sides loop this many times per call, and
// RunSideBySide gets the same number as its item count.
constexpr int kBatch = 1000;

std::uint64_t BareClock()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened to 64 bits before multiplying: 2 s and 5 ns give 2000000005.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

void BM_GetClockVsClockGettime(benchmark::State& state)
{
    RunSideBySide(
        state, kBatch,
        [] {
            for (int i = 0; i < kBatch; ++i) {
                benchmark::DoNotOptimize(hrt::GetClock());
            }
        },
        [] {
            for (int i = 0; i < kBatch; ++i) {
                benchmark::DoNotOptimize(BareClock());
            }
        });
}
BENCHMARK(BM_GetClockVsClockGettime);

}  // namespace

BENCHMARK_MAIN();
