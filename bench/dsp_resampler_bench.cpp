// Direct resamplers per engine beside libsoxr called directly on the same data, at a drift ratio and
// at exactly 1.0 (bypass, beside memcpy). Counts operator new calls in the timed loop.
#include "dsp/resample/direct_resampler.h"

#include <benchmark/benchmark.h>
#include <soxr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

[[gnu::noinline]] void* operator new(std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
// Out of line so that the compiler does not pair an inlined free with new.
[[gnu::noinline]] void operator delete(void* p) noexcept
{
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kChannels = 2;
constexpr std::size_t kBlock = 480;  // one 10 ms cycle at 48 kHz

std::vector<float> MakeInput()
{
    std::vector<float> v(kBlock * kChannels);
    for (std::size_t i = 0; i < v.size(); ++i) {
        v[i] = static_cast<float>(0.5 * std::sin(0.013 * static_cast<double>(i)));
    }
    return v;
}

// libsoxr as the soxr stretch buffers configure it: variable rate, quick recipe, one thread.
soxr_t MakeSoxr(double ratio)
{
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_QQ, SOXR_VR);
    const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    soxr_t s = soxr_create(1.1, 1.0, kChannels, &error, &io, &q, &rt);
    soxr_set_io_ratio(s, ratio, 0);
    return s;
}

// Times ours and the reference on the same block in every iteration, taking turns at going first, so
// that noise and cache warmth hit them alike.
template <typename Ours, typename Reference>
void RunSideBySide(benchmark::State& state, Ours ours, Reference reference)
{
    for (int i = 0; i < 400; ++i) {  // past the drift into bypass and soxr's start-up
        ours();
        reference();
    }
    // Medians per block: a shared machine's hiccups land on single blocks.
    constexpr std::size_t kMaxSamples = 1 << 18;
    std::vector<double> oursNs;
    std::vector<double> referenceNs;
    oursNs.reserve(kMaxSamples);
    referenceNs.reserve(kMaxSamples);
    const long allocationsBefore = g_allocations.load();
    bool oursFirst = true;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        oursFirst ? ours() : reference();
        const auto t1 = Clock::now();
        oursFirst ? reference() : ours();
        const auto t2 = Clock::now();
        if (oursNs.size() < kMaxSamples) {
            const double first = std::chrono::duration<double, std::nano>(t1 - t0).count();
            const double second = std::chrono::duration<double, std::nano>(t2 - t1).count();
            oursNs.push_back(oursFirst ? first : second);
            referenceNs.push_back(oursFirst ? second : first);
        }
        oursFirst = !oursFirst;
    }
    const long allocations = g_allocations.load() - allocationsBefore;
    const auto median = [](std::vector<double>& v) {
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    const double perSample = 1.0 / (kBlock * kChannels);
    const double ours1 = median(oursNs) * perSample;
    const double reference1 = median(referenceNs) * perSample;
    state.counters["ns_frame_ch"] = ours1;
    state.counters["ref_ns_frame_ch"] = reference1;
    state.counters["ratio"] = reference1 > 0 ? ours1 / reference1 : 0;
    state.counters["allocs"] = static_cast<double>(allocations);
}

// Range 0: resampler type; range 1: ratio in millionths (1000100 or 1000000).
void Direct(benchmark::State& state)
{
    const auto type = static_cast<dsp::AudioResamplerType>(state.range(0));
    const double ratio = static_cast<double>(state.range(1)) / 1e6;
    const std::vector<float> in = MakeInput();
    std::vector<float> out(2 * kBlock * kChannels);
    std::vector<float> refOut(2 * kBlock * kChannels);

    auto r = dsp::CreateAudioResamplerDirect(type);
    if (r == nullptr || !r->Start(1.1, 1.0, kChannels, true, 0)) {
        state.SkipWithError("cannot start the resampler");
        return;
    }
    r->SetIoRatio(ratio, 0);
    soxr_t s = MakeSoxr(ratio);
    const auto ours = [&] {
        unsigned long used = 0;
        unsigned long made = 0;
        r->Process(in.data(), kBlock, &used, out.data(), 2 * kBlock, &made);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    };
    if (ratio == 1.0 && type != dsp::AudioResamplerType::Soxr) {
        RunSideBySide(state, ours, [&] {
            std::memcpy(refOut.data(), in.data(), kBlock * kChannels * sizeof(float));
            benchmark::DoNotOptimize(refOut.data());
            benchmark::ClobberMemory();
        });
    } else {
        RunSideBySide(state, ours, [&] {
            std::size_t used = 0;
            std::size_t made = 0;
            soxr_process(s, in.data(), kBlock, &used, refOut.data(), 2 * kBlock, &made);
            benchmark::DoNotOptimize(refOut.data());
            benchmark::ClobberMemory();
        });
    }
    soxr_delete(s);
}

void Engines(benchmark::internal::Benchmark* b)
{
    for (const long ratio : {1000100L, 1000000L}) {
        for (long type = 0; type <= 7; ++type) {
            b->Args({type, ratio});
        }
    }
}
BENCHMARK(Direct)->ArgNames({"type", "ratio_ppm"})->Apply(Engines);

}  // namespace

BENCHMARK_MAIN();
