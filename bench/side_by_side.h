// Times the project's code and a reference on the same batch in every iteration, so that noise hits
// both alike, and reports the time per item of each and their ratio (ours / reference).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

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

// The same for one unit of work per iteration, taking turns at going first, with the medians per unit:
// a shared machine's hiccups land on single units instead of the totals.
template <typename Ours, typename Reference>
void RunSideBySideMedians(benchmark::State& state, Ours ours, Reference reference)
{
    using Clock = std::chrono::steady_clock;
    std::vector<double> oursNs;
    std::vector<double> referenceNs;
    bool oursFirst = true;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        oursFirst ? ours() : reference();
        const auto t1 = Clock::now();
        oursFirst ? reference() : ours();
        const auto t2 = Clock::now();
        const double first = std::chrono::duration<double, std::nano>(t1 - t0).count();
        const double second = std::chrono::duration<double, std::nano>(t2 - t1).count();
        oursNs.push_back(oursFirst ? first : second);
        referenceNs.push_back(oursFirst ? second : first);
        oursFirst = !oursFirst;
    }
    const auto median = [](std::vector<double>& v) {
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    const double oursNsMedian = median(oursNs);
    const double referenceNsMedian = median(referenceNs);
    state.counters["ours_ns"] = oursNsMedian;
    state.counters["ref_ns"] = referenceNsMedian;
    state.counters["ratio"] = referenceNsMedian > 0 ? oursNsMedian / referenceNsMedian : 0;
}

// RunSideBySideMedians with a second reference timed in the same rounds (the three take turns at going
// first): besides ours_ns, ref_ns and ratio it reports <name>_ns and ratio_<name>, ours over the second
// reference's median.
template <typename Ours, typename Reference, typename Reference2>
void RunSideBySideMedians(benchmark::State& state, Ours ours, Reference reference, Reference2 reference2,
                          const std::string& name)
{
    using Clock = std::chrono::steady_clock;
    std::vector<double> times[3];
    unsigned first = 0;
    for (auto _ : state) {
        for (unsigned k = 0; k < 3; ++k) {
            const unsigned side = (first + k) % 3;
            const auto t0 = Clock::now();
            side == 0 ? ours() : side == 1 ? reference() : reference2();
            times[side].push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
        }
        first = (first + 1) % 3;
    }
    const auto median = [](std::vector<double>& v) {
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    const double oursNs = median(times[0]);
    const double referenceNs = median(times[1]);
    const double reference2Ns = median(times[2]);
    state.counters["ours_ns"] = oursNs;
    state.counters["ref_ns"] = referenceNs;
    state.counters["ratio"] = referenceNs > 0 ? oursNs / referenceNs : 0;
    state.counters[name + "_ns"] = reference2Ns;
    state.counters["ratio_" + name] = reference2Ns > 0 ? oursNs / reference2Ns : 0;
}

inline double MedianOf(std::vector<double> v)
{
    if (v.empty()) {
        return 0.0;
    }
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// RunSideBySideMedians with the processor time each side took on the calling thread (user and system,
// reads included): cpu_ratio, the median of ours over the reference's. On a loaded machine the wall-clock
// times also hold the waits for a processor.
template <typename Ours, typename Reference>
void RunSideBySideMediansWithCpu(benchmark::State& state, Ours ours, Reference reference)
{
    std::vector<double> oursCpu;
    std::vector<double> referenceCpu;
    RunSideBySideMedians(
        state,
        [&] {
            const double c0 = ThreadCpuNs();
            ours();
            oursCpu.push_back(ThreadCpuNs() - c0);
        },
        [&] {
            const double c0 = ThreadCpuNs();
            reference();
            referenceCpu.push_back(ThreadCpuNs() - c0);
        });
    const double referenceMedian = MedianOf(referenceCpu);
    state.counters["cpu_ratio"] = referenceMedian > 0 ? MedianOf(oursCpu) / referenceMedian : 0;
}
