// Generator64 against std::mt19937_64, both producing the same number of values side by side.
#include "common/numbers/random.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>

namespace {

using Clock = std::chrono::steady_clock;

// Times both project generators against the standard engine in alternating batches inside one
// benchmark iteration, so a change in machine speed tends to touch both sides. The two benchmarks
// only build their generator; the shared template does the timing. Read its counters rather than
// the library's own iteration time, which covers both batches.
constexpr int kBatch = 4096;

// Reports ns per value of each and ours ÷ reference time as "ratio" (below 1 is faster).
template <typename Ours> void RunAgainstMersenne(benchmark::State& state, Ours& ours)
{
    std::mt19937_64 reference(42);
    Clock::duration oursTime{};
    Clock::duration referenceTime{};
    // Both sides add into this sum, and DoNotOptimize takes it after the loop, so the compiler
    // cannot drop the calls as unused.
    uint64_t sink = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            sink += ours.Generate();
        }
        const auto t1 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            sink += reference();
        }
        const auto t2 = Clock::now();
        oursTime += t1 - t0;
        referenceTime += t2 - t1;
    }
    benchmark::DoNotOptimize(sink);
    // With 1000 iterations each side made 4096000 values, so 8192000 ns gives 2 ns per value.
    const double perValue = 1.0 / (static_cast<double>(state.iterations()) * kBatch);
    const double oursNs = std::chrono::duration<double, std::nano>(oursTime).count() * perValue;
    const double referenceNs = std::chrono::duration<double, std::nano>(referenceTime).count() * perValue;
    state.counters["ours_ns"] = oursNs;
    state.counters["ref_ns"] = referenceNs;
    state.counters["ratio"] = referenceNs > 0 ? oursNs / referenceNs : 0;
}

void BM_Generator64(benchmark::State& state)
{
    Random::Generator64 generator(false);
    RunAgainstMersenne(state, generator);
}

void BM_BasicGenerator64(benchmark::State& state)
{
    Random::BasicGenerator64 generator(false);
    RunAgainstMersenne(state, generator);
}

BENCHMARK(BM_Generator64);
BENCHMARK(BM_BasicGenerator64);

}  // namespace

BENCHMARK_MAIN();
