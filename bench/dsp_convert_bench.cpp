// Throughput of the sample conversions beside memcpy of the same bytes, measured in the same run.
// The bytes counted for a conversion are those of its larger side (source or destination); the
// reference copies that many bytes with memcpy. Counter "vs_memcpy" is our bandwidth divided by
// memcpy's: 1.0 is memcpy speed.
#include "dsp/convert/convert_samples.h"
#include "dsp/sample_types.h"

#include "dsp_bench_support.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

using dspbench::kBlockFrames;
using dspbench::kLargeBytes;
using dspbench::MakeSignal;
using dspbench::MeasureAgainstMemcpy;

std::size_t SamplesFor(std::size_t maxSampleSize, bool large, std::size_t channels)
{
    return large ? kLargeBytes / maxSampleSize : kBlockFrames * channels;
}

// Contiguous conversion of one block (stereo) or of 64 MiB.
template <class D, class S> void BM_Contiguous(benchmark::State& state)
{
    const bool large = state.range(0) != 0;
    const std::size_t count = SamplesFor(std::max(sizeof(D), sizeof(S)), large, 2);
    const std::vector<S> src = MakeSignal<S>(count);
    std::vector<D> dst(count);
    MeasureAgainstMemcpy(state, count * std::max(sizeof(D), sizeof(S)),
                         [&] { dsp::CopyConvertSamples(dst.data(), src.data(), count); });
}

// Whole-buffer layout conversions with 2, 8 and 32 channels.
template <class D, class S, bool ToPlanar> void BM_Layout(benchmark::State& state)
{
    const bool large = state.range(0) != 0;
    const auto channels = static_cast<unsigned>(state.range(1));
    const std::size_t count = SamplesFor(std::max(sizeof(D), sizeof(S)), large, channels);
    const std::size_t frames = count / channels;
    const std::vector<S> src = MakeSignal<S>(frames * channels);
    std::vector<D> dst(frames * channels);
    MeasureAgainstMemcpy(state, frames * channels * std::max(sizeof(D), sizeof(S)), [&] {
        if constexpr (ToPlanar) {
            dsp::CopyConvertInterleavedToPlanar(dst.data(), src.data(), frames, channels);
        } else {
            dsp::CopyConvertPlanarToInterleaved(dst.data(), src.data(), frames, channels);
        }
    });
}

// One sample through the type-erased entry: the cost of the dispatch itself.
void BM_OneSampleEntry(benchmark::State& state)
{
    short src = 1234;
    float dst = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(src);
        benchmark::DoNotOptimize(dsp::CopyConvertSamples(&dst, 32, true, &src, 16, false, 1, 1));
        benchmark::DoNotOptimize(dst);
    }
}

void SizeArgs(benchmark::internal::Benchmark* b)
{
    b->ArgName("large")->Arg(0)->Arg(1);
}

void LayoutArgs(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"large", "ch"});
    for (const int large : {0, 1}) {
        for (const int ch : {2, 8, 16, 32}) {
            b->Args({large, ch});
        }
    }
}

}  // namespace

BENCHMARK(BM_Contiguous<float, float>)->Apply(SizeArgs);
BENCHMARK(BM_Contiguous<short, short>)->Apply(SizeArgs);
BENCHMARK(BM_Contiguous<float, short>)->Apply(SizeArgs);
BENCHMARK(BM_Contiguous<short, float>)->Apply(SizeArgs);
BENCHMARK(BM_Contiguous<float, dsp::Sample24>)->Apply(SizeArgs);
BENCHMARK(BM_Contiguous<dsp::Sample24, float>)->Apply(SizeArgs);
BENCHMARK(BM_Contiguous<dsp::Sample24, short>)->Apply(SizeArgs);
BENCHMARK(BM_Contiguous<short, dsp::Sample24>)->Apply(SizeArgs);
BENCHMARK(BM_Contiguous<dsp::Sample24, int>)->Apply(SizeArgs);
BENCHMARK(BM_Contiguous<int, dsp::Sample24>)->Apply(SizeArgs);
BENCHMARK(BM_Contiguous<float, int>)->Apply(SizeArgs);
BENCHMARK(BM_Contiguous<int, float>)->Apply(SizeArgs);
BENCHMARK(BM_Layout<float, float, true>)->Apply(LayoutArgs);
BENCHMARK(BM_Layout<float, float, false>)->Apply(LayoutArgs);
BENCHMARK(BM_Layout<float, short, true>)->Apply(LayoutArgs);
BENCHMARK(BM_Layout<short, float, false>)->Apply(LayoutArgs);
BENCHMARK(BM_Layout<float, int, true>)->Apply(LayoutArgs);
BENCHMARK(BM_Layout<int, float, false>)->Apply(LayoutArgs);
BENCHMARK(BM_Layout<dsp::Sample24, float, false>)->Apply(LayoutArgs);
BENCHMARK(BM_Layout<float, dsp::Sample24, true>)->Apply(LayoutArgs);
BENCHMARK(BM_OneSampleEntry);

BENCHMARK_MAIN();
