// Updates of the metrics that sit on the packet and audio-cycle paths, each timed beside a bare relaxed
// atomic increment in the same iteration, uncontended and from 4 threads sharing one metric. Also counts
// the allocations the updates make (there should be none).
#include "runtime/metrics/counter.h"
#include "runtime/metrics/histogram.h"
#include "runtime/metrics/value_stat.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <vector>

// Counting allocator: the update paths must not allocate. The replacement pair is malloc and free;
// once inlined, g++ takes that for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<long> g_allocations{0};
}

void* operator new(std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr long kBatch = 1024;

// Shared by the threads of a run, each on its own cache line.
struct Shared
{
    alignas(64) std::atomic<long> reference{0};
    alignas(64) metrics::Counter<long> counter;
    alignas(64) metrics::Gauge<long> gauge;
    alignas(64) metrics::DurationStat<long> duration;
    alignas(64) metrics::Histogram<long> histogram{std::vector<long>{1, 2, 5, 10, 20, 50}};
};
Shared g_shared;

template <typename Update> void RunSideBySide(benchmark::State& state, Update update)
{
    Clock::duration oursTime{};
    Clock::duration referenceTime{};
    long allocations = 0;
    for (auto _ : state) {
        const long before = g_allocations.load(std::memory_order_relaxed);
        const auto t0 = Clock::now();
        for (long i = 1; i <= kBatch; ++i) {
            update(i);
        }
        const auto t1 = Clock::now();
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
        for (long i = 1; i <= kBatch; ++i) {
            g_shared.reference.fetch_add(1, std::memory_order_relaxed);
        }
        const auto t2 = Clock::now();
        oursTime += t1 - t0;
        referenceTime += t2 - t1;
    }
    const double updates = static_cast<double>(state.iterations()) * kBatch;
    const double oursNs = std::chrono::duration<double, std::nano>(oursTime).count() / updates;
    const double referenceNs = std::chrono::duration<double, std::nano>(referenceTime).count() / updates;
    const auto average = benchmark::Counter::kAvgThreads;
    state.counters["ours_ns"] = benchmark::Counter(oursNs, average);
    state.counters["ref_ns"] = benchmark::Counter(referenceNs, average);
    state.counters["ratio"] = benchmark::Counter(referenceNs > 0 ? oursNs / referenceNs : 0, average);
    state.counters["allocs_per_update"] =
        benchmark::Counter(static_cast<double>(allocations) / updates, average);
}

void CounterIncrement(benchmark::State& state)
{
    RunSideBySide(state, [](long) { g_shared.counter.Increment(); });
}

void GaugeSet(benchmark::State& state)
{
    RunSideBySide(state, [](long i) { g_shared.gauge.Set(i); });
}

void DurationStatObserve(benchmark::State& state)
{
    RunSideBySide(state, [](long i) { g_shared.duration.Observe(i * 10, i * 10 + (i & 7)); });
}

void HistogramObserve(benchmark::State& state)
{
    RunSideBySide(state, [](long i) { g_shared.histogram.Observe(i & 63); });
}

}  // namespace

BENCHMARK(CounterIncrement)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(GaugeSet)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(DurationStatObserve)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(HistogramObserve)->Threads(1)->Threads(4)->UseRealTime();

BENCHMARK_MAIN();
