// Times the project's code and a reference on the same batch in every iteration, so that noise hits
// both alike, and reports the time per item of each and their ratio (ours / reference).
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>

template <typename Ours, typename Reference>
void RunSideBySide(benchmark::State& state, std::size_t batch, Ours ours, Reference reference)
{
    using Clock = std::chrono::steady_clock;
    Clock::duration oursTime{};
    Clock::duration referenceTime{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        ours();
        const auto t1 = Clock::now();
        reference();
        const auto t2 = Clock::now();
        oursTime += t1 - t0;
        referenceTime += t2 - t1;
    }
    const double perItem = 1.0 / (static_cast<double>(state.iterations()) * static_cast<double>(batch));
    const double oursNs = std::chrono::duration<double, std::nano>(oursTime).count() * perItem;
    const double referenceNs = std::chrono::duration<double, std::nano>(referenceTime).count() * perItem;
    state.counters["ours_ns"] = oursNs;
    state.counters["ref_ns"] = referenceNs;
    state.counters["ratio"] = referenceNs > 0 ? oursNs / referenceNs : 0;
}
