// Times the project's code and a reference on the same batch in every iteration, so that noise hits
// both alike, and reports the time per item of each and their ratio (ours / reference).
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <ctime>

// The calling thread's processor time in nanoseconds.
inline double ThreadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// With threadCpu set, the processor time each side took on the calling thread is reported too
// (ours_cpu_ns, ref_cpu_ns): on a machine shared with other work, threads that wait for a processor
// stretch the wall-clock times of both sides, not their processor times.
template <typename Ours, typename Reference>
void RunSideBySide(benchmark::State& state, std::size_t batch, Ours ours, Reference reference,
                   bool threadCpu = false)
{
    using Clock = std::chrono::steady_clock;
    Clock::duration oursTime{};
    Clock::duration referenceTime{};
    double oursCpu = 0;
    double referenceCpu = 0;
    for (auto _ : state) {
        const double c0 = threadCpu ? ThreadCpuNs() : 0;
        const auto t0 = Clock::now();
        ours();
        const auto t1 = Clock::now();
        const double c1 = threadCpu ? ThreadCpuNs() : 0;
        const auto t2 = Clock::now();
        reference();
        const auto t3 = Clock::now();
        const double c2 = threadCpu ? ThreadCpuNs() : 0;
        oursTime += t1 - t0;
        referenceTime += t3 - t2;
        oursCpu += c1 - c0;
        referenceCpu += c2 - c1;
    }
    const double perItem = 1.0 / (static_cast<double>(state.iterations()) * static_cast<double>(batch));
    const double oursNs = std::chrono::duration<double, std::nano>(oursTime).count() * perItem;
    const double referenceNs = std::chrono::duration<double, std::nano>(referenceTime).count() * perItem;
    state.counters["ours_ns"] = oursNs;
    state.counters["ref_ns"] = referenceNs;
    state.counters["ratio"] = referenceNs > 0 ? oursNs / referenceNs : 0;
    if (threadCpu) {
        state.counters["ours_cpu_ns"] = oursCpu * perItem;
        state.counters["ref_cpu_ns"] = referenceCpu * perItem;
    }
}
