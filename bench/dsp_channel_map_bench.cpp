// Throughput of gathering, scattering and selection by mask beside memcpy of the same bytes, measured
// in the same run. The bytes counted are those of the larger side (source or destination); the
// reference copies that many bytes with memcpy. Counter "vs_memcpy" is our bandwidth divided by
// memcpy's: 1.0 is memcpy speed.
#include "dsp/channels/channel_select.h"
#include "dsp/channels/gather.h"
#include "dsp/channels/scatter.h"
#include "dsp/sample_types.h"

#include "dsp_bench_support.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using dspbench::kBlockFrames;
using dspbench::kLargeBytes;
using dspbench::MakeSignal;
using dspbench::MeasureAgainstMemcpy;

// Frames of one 10 ms block, or as many as fill 64 MiB on the larger side.
std::size_t FramesFor(const benchmark::State& state, std::size_t maxSampleSize, unsigned int channels)
{
    return state.range(0) != 0 ? kLargeBytes / (maxSampleSize * channels) : kBlockFrames;
}

// Per-channel float runs into one buffer of D (the RTP send path), interleaved or planar.
template <class D, bool Planar> void BM_Gather(benchmark::State& state)
{
    const auto channels = static_cast<unsigned int>(state.range(1));
    const std::size_t frames = FramesFor(state, std::max(sizeof(D), sizeof(float)), channels);
    const std::vector<float> runs = MakeSignal<float>(frames * channels);
    std::vector<const float*> src;
    for (unsigned int c = 0; c < channels; ++c) {
        src.push_back(runs.data() + c * frames);
    }
    std::vector<D> dst(frames * channels);
    MeasureAgainstMemcpy(state, frames * channels * std::max(sizeof(D), sizeof(float)), [&] {
        if constexpr (Planar) {
            dsp::ConvertGatherChannelsToPlanar(dst.data(), 0, src.data(), 0, frames, channels);
        } else {
            dsp::ConvertGatherChannelsToInterleave(dst.data(), 0, src.data(), 0, frames, channels);
        }
    });
}

// One interleaved buffer of S into per-channel float runs (the RTP receive path).
template <class S> void BM_ScatterInterleaved(benchmark::State& state)
{
    const auto channels = static_cast<unsigned int>(state.range(1));
    const std::size_t frames = FramesFor(state, std::max(sizeof(S), sizeof(float)), channels);
    const std::vector<S> src = MakeSignal<S>(frames * channels);
    std::vector<float> runs(frames * channels);
    std::vector<float*> dst;
    for (unsigned int c = 0; c < channels; ++c) {
        dst.push_back(runs.data() + c * frames);
    }
    MeasureAgainstMemcpy(state, frames * channels * std::max(sizeof(S), sizeof(float)), [&] {
        dsp::ConvertScatterInterleavedChannels(dst.data(), 0, src.data(), 0, frames, channels);
    });
}

// Selection by mask across layouts (the channel mixer): every channel, or every other one (arg 2).
template <class D, class S, bool ToPlanar> void BM_SelectByMask(benchmark::State& state)
{
    const auto channels = static_cast<unsigned int>(state.range(1));
    const unsigned int full = channels == 32 ? 0xFFFFFFFFu : (1u << channels) - 1u;
    const unsigned int mask = state.range(2) != 0 ? full & 0x55555555u : full;
    const auto selected = static_cast<std::size_t>(__builtin_popcount(mask));
    const std::size_t frames = FramesFor(state, std::max(sizeof(D), sizeof(S)), channels);
    const std::vector<S> src = MakeSignal<S>(frames * channels);
    std::vector<D> dst(frames * selected);
    MeasureAgainstMemcpy(state, frames * selected * std::max(sizeof(D), sizeof(S)), [&] {
        if constexpr (ToPlanar) {
            dsp::CopyConvertInterleavedChannelsToPlanarSelByMask(dst.data(), src.data(), frames, channels,
                                                                 mask);
        } else {
            dsp::CopyConvertPlanarChannelsToInterleavedSelByMask(dst.data(), src.data(), frames, channels,
                                                                 mask);
        }
    });
}

// One sample through a type-erased gather entry: the cost of the dispatch itself.
void BM_OneSampleGatherEntry(benchmark::State& state)
{
    short sample = 1234;
    const void* src[1] = {&sample};
    float dst = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sample);
        benchmark::DoNotOptimize(
            dsp::ConvertGatherChannelsToInterleave(&dst, 32, true, 0, src, 16, false, 0, 1, 1));
        benchmark::DoNotOptimize(dst);
    }
}

void ChannelArgs(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"large", "ch"});
    for (const int large : {0, 1}) {
        for (const int ch : {2, 8, 32}) {
            b->Args({large, ch});
        }
    }
}

void MaskArgs(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"large", "ch", "half"});
    for (const int large : {0, 1}) {
        for (const int ch : {2, 8, 32}) {
            for (const int half : {0, 1}) {
                b->Args({large, ch, half});
            }
        }
    }
}

}  // namespace

BENCHMARK(BM_Gather<float, false>)->Apply(ChannelArgs);
BENCHMARK(BM_Gather<short, false>)->Apply(ChannelArgs);
BENCHMARK(BM_Gather<dsp::Sample24, false>)->Apply(ChannelArgs);
BENCHMARK(BM_Gather<int, false>)->Apply(ChannelArgs);
BENCHMARK(BM_Gather<float, true>)->Apply(ChannelArgs);
BENCHMARK(BM_ScatterInterleaved<float>)->Apply(ChannelArgs);
BENCHMARK(BM_ScatterInterleaved<short>)->Apply(ChannelArgs);
BENCHMARK(BM_ScatterInterleaved<dsp::Sample24>)->Apply(ChannelArgs);
BENCHMARK(BM_ScatterInterleaved<int>)->Apply(ChannelArgs);
BENCHMARK(BM_SelectByMask<float, float, true>)->Apply(MaskArgs);
BENCHMARK(BM_SelectByMask<float, float, false>)->Apply(MaskArgs);
BENCHMARK(BM_SelectByMask<float, short, true>)->Apply(MaskArgs);
BENCHMARK(BM_SelectByMask<short, float, false>)->Apply(MaskArgs);
BENCHMARK(BM_OneSampleGatherEntry);

BENCHMARK_MAIN();
