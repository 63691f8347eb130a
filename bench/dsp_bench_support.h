// Shared pieces of the DSP benchmarks: a test signal in any sample type and the side-by-side
// measurement against memcpy of the same bytes.
#pragma once

#include "dsp/sample_types.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace dspbench {

inline constexpr std::size_t kBlockFrames = 480;  // 10 ms at 48 kHz
inline constexpr std::size_t kLargeBytes = 64u << 20;

// A 0.9 full-scale slow sine in the sample type's own scale.
template <class T> std::vector<T> MakeSignal(std::size_t count)
{
    std::vector<T> v(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double x = 0.9 * std::sin(0.01 * static_cast<double>(i));
        if constexpr (std::is_floating_point_v<T>) {
            v[i] = static_cast<T>(x);
        } else if constexpr (std::is_same_v<T, dsp::Sample24>) {
            v[i] = dsp::Sample24::FromInt(static_cast<int>(x * 8388607.0));
        } else if constexpr (std::is_same_v<T, unsigned char>) {
            v[i] = static_cast<unsigned char>(128 + static_cast<int>(x * 127.0));
        } else {
            v[i] = static_cast<T>(x * static_cast<double>(std::numeric_limits<T>::max()));
        }
    }
    return v;
}

// Runs `op` and memcpy of `bytes` in turns, each in batches long enough to time (about 20 µs of
// memcpy), and reports the median over the iterations of memcpy's batch time divided by ours as the
// counter "vs_memcpy" (1.0 is memcpy speed). Pairing neighbouring batches and taking the median keeps
// the ratio steady on a loaded machine, where whole-run totals are not.
template <class F> void MeasureAgainstMemcpy(benchmark::State& state, std::size_t bytes, F&& op)
{
    using Clock = std::chrono::steady_clock;
    std::vector<unsigned char> from(bytes, 1), to(bytes, 2);
    const auto copy = [&] {
        benchmark::DoNotOptimize(from.data());
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::ClobberMemory();
    };
    const auto batch = [](std::size_t reps, auto&& f) {
        const auto start = Clock::now();
        for (std::size_t r = 0; r < reps; ++r) {
            f();
            benchmark::ClobberMemory();
        }
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    std::size_t reps = 1;
    while (reps < (1u << 20) && batch(reps, copy) < 20e-6) {
        reps *= 2;
    }
    std::vector<double> ratios;
    bool oursFirst = true;
    for (auto _ : state) {
        const double first = oursFirst ? batch(reps, op) : batch(reps, copy);
        const double second = oursFirst ? batch(reps, copy) : batch(reps, op);
        const double ours = oursFirst ? first : second;
        const double reference = oursFirst ? second : first;
        ratios.push_back(ours > 0 ? reference / ours : 0.0);
        oursFirst = !oursFirst;
    }
    std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(reps * bytes));
    state.counters["vs_memcpy"] = ratios.empty() ? 0.0 : ratios[ratios.size() / 2];
}

}  // namespace dspbench
