// Weighted add and gain over one 10 ms block of float channels, beside the plain loop
// a[i] += g * b[i] on the same data in the same iterations.
#include "dsp/mix/gain.h"
#include "dsp/mix/mix.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned long kFrames = 480;  // 10 ms at 48 kHz

// Kept out of line so the compiler cannot fold it into the timing loop.
__attribute__((noinline)) void PlainWeightedAdd(float* a, const float* b, std::size_t n, float g)
{
    for (std::size_t i = 0; i < n; ++i)
        a[i] += g * b[i];
}

// The masked form written plainly: a compact source, one sample per selected channel and frame, added
// into the selected channels of each interleaved frame.
__attribute__((noinline)) void PlainMaskedWeightedAdd(float* a, const float* b, std::size_t frames,
                                                      unsigned channels, unsigned mask, float g)
{
    for (std::size_t f = 0; f < frames; ++f) {
        for (unsigned c = 0; c < channels; ++c) {
            if ((mask >> c & 1u) != 0)
                a[f * channels + c] += g * *b++;
        }
    }
}

struct Block
{
    explicit Block(unsigned channels) : n(kFrames * channels), a(n), b(n), r(n)
    {
        for (std::size_t i = 0; i < n; ++i) {
            a[i] = r[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
            b[i] = static_cast<float>(i % 89) / 89.0f - 0.5f;
        }
    }
    std::size_t n;
    std::vector<float> a, b, r;
};

// Times ours and the reference alternately in every iteration so that noise hits them alike.
template <typename Ours, typename Reference>
void RunSideBySide(benchmark::State& state, std::size_t samples, Ours ours, Reference reference)
{
    Clock::duration oursTime{};
    Clock::duration referenceTime{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        ours();
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        reference();
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        oursTime += t1 - t0;
        referenceTime += t2 - t1;
    }
    const double perSample = 1.0 / (static_cast<double>(state.iterations()) * static_cast<double>(samples));
    const double oursNs = std::chrono::duration<double, std::nano>(oursTime).count() * perSample;
    const double referenceNs = std::chrono::duration<double, std::nano>(referenceTime).count() * perSample;
    state.counters["ours_ns"] = oursNs;
    state.counters["ref_ns"] = referenceNs;
    state.counters["ratio"] = referenceNs > 0 ? oursNs / referenceNs : 0;
}

void WeightedAdd(benchmark::State& state)
{
    const auto channels = static_cast<unsigned>(state.range(0));
    Block block(channels);
    // Gains of 1 and a small source gain keep the values bounded over many iterations.
    RunSideBySide(
        state, block.n,
        [&] {
            dsp::ConvertAddInterleavedChannels(block.a.data(), block.b.data(), kFrames, channels, 1.0, 1e-6);
        },
        [&] { PlainWeightedAdd(block.r.data(), block.b.data(), block.n, 1e-6f); });
    benchmark::DoNotOptimize(block.a.data());
    benchmark::DoNotOptimize(block.r.data());
}

void Gain(benchmark::State& state)
{
    const auto channels = static_cast<unsigned>(state.range(0));
    Block block(channels);
    // Alternating gains keep the values bounded.
    bool up = false;
    RunSideBySide(
        state, block.n,
        [&] {
            up = !up;
            dsp::ApplyGain(block.a.data(), kFrames, channels, up ? 2.0 : 0.5);
        },
        [&] { PlainWeightedAdd(block.r.data(), block.b.data(), block.n, 1e-6f); });
    benchmark::DoNotOptimize(block.a.data());
    benchmark::DoNotOptimize(block.r.data());
}

void MaskedWeightedAdd(benchmark::State& state)
{
    // Every second channel: the per-channel walk of the masked form, beside the same walk written plainly.
    const auto channels = static_cast<unsigned>(state.range(0));
    Block block(channels);
    const unsigned mask = 0x55555555u & (channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1u);
    RunSideBySide(
        state, block.n / 2,
        [&] {
            dsp::ConvertAddInterleavedChannelsByMask(block.a.data(), block.b.data(), kFrames, channels, mask,
                                                     1.0, 1e-6);
        },
        [&] { PlainMaskedWeightedAdd(block.r.data(), block.b.data(), kFrames, channels, mask, 1e-6f); });
    benchmark::DoNotOptimize(block.a.data());
    benchmark::DoNotOptimize(block.r.data());
}

}  // namespace

BENCHMARK(WeightedAdd)->Arg(2)->Arg(16)->Arg(64);
BENCHMARK(Gain)->Arg(2)->Arg(16)->Arg(64);
BENCHMARK(MaskedWeightedAdd)->Arg(2)->Arg(16)->Arg(32);

BENCHMARK_MAIN();
