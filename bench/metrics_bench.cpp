// Updates of the metrics that sit on the packet and audio-cycle paths, each timed beside a bare relaxed
// atomic increment in the same iteration, uncontended and from 4 threads sharing one metric, in wall-clock
// and in thread processor time. Also counts the allocations the updates make (there should be none).
#include "allocation_counter.h"
#include "runtime/metrics/counter.h"
#include "runtime/metrics/histogram.h"
#include "runtime/metrics/value_stat.h"
#include "side_by_side.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

namespace {

constexpr long kBatch = 1024;

// Shared by the threads of a run, each on its own cache line.
struct Shared
{
    alignas(64) std::atomic<long> reference{0};
    alignas(64) metrics::Counter<long> counter;
    alignas(64) metrics::Gauge<long> gauge;
    alignas(64) metrics::DurationStat<long> duration;
    alignas(64) metrics::ValueStat<double> value;
    alignas(64) metrics::Histogram<long> histogram{std::vector<long>{1, 2, 5, 10, 20, 50}};
};
Shared g_shared;

template <typename Update> void RunUpdates(benchmark::State& state, Update update)
{
    long allocations = 0;
    RunSideBySide(
        state, kBatch,
        [&] {
            const long before = g_allocations.load(std::memory_order_relaxed);
            for (long i = 1; i <= kBatch; ++i) {
                update(i);
            }
            allocations += g_allocations.load(std::memory_order_relaxed) - before;
        },
        [] {
            for (long i = 1; i <= kBatch; ++i) {
                g_shared.reference.fetch_add(1, std::memory_order_relaxed);
            }
        },
        true);
    state.counters["allocs_per_update"] =
        static_cast<double>(allocations) / (static_cast<double>(state.iterations()) * kBatch);
    // Per thread, not summed over the threads.
    for (auto& [name, counter] : state.counters) {
        counter.flags = benchmark::Counter::kAvgThreads;
    }
}

void CounterIncrement(benchmark::State& state)
{
    RunUpdates(state, [](long) { g_shared.counter.Increment(); });
}

void GaugeSet(benchmark::State& state)
{
    RunUpdates(state, [](long i) { g_shared.gauge.Set(i); });
}

void DurationStatObserve(benchmark::State& state)
{
    RunUpdates(state, [](long i) { g_shared.duration.Observe(i * 10, i * 10 + (i & 7)); });
}

void ValueStatObserve(benchmark::State& state)
{
    RunUpdates(state, [](long i) { g_shared.value.Observe(static_cast<double>(i & 1023)); });
}

void HistogramObserve(benchmark::State& state)
{
    RunUpdates(state, [](long i) { g_shared.histogram.Observe(i & 63); });
}

}  // namespace

BENCHMARK(CounterIncrement)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(GaugeSet)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(DurationStatObserve)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(ValueStatObserve)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(HistogramObserve)->Threads(1)->Threads(4)->UseRealTime();

BENCHMARK_MAIN();
