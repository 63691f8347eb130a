// Shared pieces of the DSP benchmarks: a test signal in any sample type and the side-by-side
// measurement against memcpy of the same bytes.
#pragma once

#include "dsp/sample_types.h"

#include <benchmark/benchmark.h>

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

// Runs `op` as the benchmark body, then memcpy of `bytes` as many times, and reports our bandwidth
// relative to memcpy's as the counter "vs_memcpy" (1.0 is memcpy speed).
template <class F> void MeasureAgainstMemcpy(benchmark::State& state, std::size_t bytes, F&& op)
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    for (auto _ : state) {
        op();
        benchmark::ClobberMemory();
    }
    const double ours = std::chrono::duration<double>(Clock::now() - start).count();

    std::vector<unsigned char> from(bytes, 1), to(bytes, 2);
    const auto iterations = state.iterations();
    const auto refStart = Clock::now();
    for (benchmark::IterationCount i = 0; i < iterations; ++i) {
        benchmark::DoNotOptimize(from.data());
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::ClobberMemory();
    }
    const double reference = std::chrono::duration<double>(Clock::now() - refStart).count();

    state.SetBytesProcessed(static_cast<int64_t>(iterations) * static_cast<int64_t>(bytes));
    state.counters["vs_memcpy"] = ours > 0 ? reference / ours : 0.0;
}

}  // namespace dspbench
