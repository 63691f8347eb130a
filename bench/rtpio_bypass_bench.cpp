// One audio cycle through a bypass stretch buffer at 48 kHz with delays 20/40 ms: ten 1-ms pushes and
// one 10-ms pull, beside two plain memcpys of the same bytes (into a ring and out of it). Counters per
// cycle: ours_ns, memcpy_ns, locked_ns (the memcpys, each under a mutex), ratio (ours / memcpy),
// vs_locked (ours / locked) and allocs (heap allocations of the buffer's calls).
#include "media/buffers/audio_buffer.h"
#include "media/formats/audio_format.h"
#include "rtp/metrics/rtp_metric_labels.h"
#include "rtpio/stretch/bypass_stretch_buffer.h"
#include "runtime/metrics/family.h"

#include "allocation_counter.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace {

constexpr media::SampleCounter kPacket = 48;
constexpr media::SampleCounter kBlock = 480;
constexpr int kPacketsPerBlock = 10;

enum class Form
{
    Buffers,   // float buffers in the ring's layout: copied, not converted
    Producer,  // the producer writes into the ring; the pull fills a float buffer
    Planar,    // planar sample arrays in and out: converted through the scratch buffers
};

media::AudioBufferPtr FloatBuffer(uint32_t channels, media::SampleCounter frames)
{
    auto format = std::make_shared<const media::AudioFormat>(media::AudioCodecType::PCM32Float, 48000,
                                                             channels, nullptr);
    return media::AudioBuffer::Allocate(format, frames);
}

void Cycle(benchmark::State& state, Form form)
{
    const auto channels = static_cast<uint32_t>(state.range(0));
    metrics::Registry registry;
    Media::BypassStretchBufferInfo info;
    info.name = L"bench";
    info.sampleRate = 48000;
    info.channelCount = channels;
    info.delayMs = 20;
    info.maxDelayMs = 40;
    Media::BypassStretchBuffer buffer(
        registry, {{metrics::DeviceId, "bench"}, metrics::LabelCompBypassStretchBuffer}, info);

    const std::size_t packetFloats = static_cast<std::size_t>(kPacket) * channels;
    const std::size_t blockFloats = static_cast<std::size_t>(kBlock) * channels;
    auto packet = FloatBuffer(channels, kPacket);
    auto block = FloatBuffer(channels, kBlock);
    auto* packetData = reinterpret_cast<float*>(packet->GetMemoryPtr());
    for (std::size_t i = 0; i < packetFloats; ++i) {
        packetData[i] = static_cast<float>(i % 997) / 997.0f;
    }
    std::vector<float> planarIn(packetData, packetData + packetFloats);
    std::vector<float> planarOut(blockFloats);
    const Media::StretchBufProducer producer =
        [packetData, channels](float* to, const media::SampleCounter& frames,
                               const media::SampleCounter& offset, dsp::AudioChannelPlacement,
                               std::optional<unsigned long>) {
            std::memcpy(to, packetData + offset * channels,
                        static_cast<std::size_t>(frames) * channels * sizeof(float));
        };

    // The reference: a ring of the same size, written packet by packet and read a block at a time.
    std::vector<float> ring(2 * blockFloats + 4 * packetFloats);
    std::vector<float> out(blockFloats);
    std::size_t at = 0;
    std::mutex mutex;

    long allocations = 0;
    long failures = 0;
    const auto ours = [&] {
        const long before = g_allocations.load(std::memory_order_relaxed);
        for (int p = 0; p < kPacketsPerBlock; ++p) {
            bool ok = false;
            switch (form) {
            case Form::Buffers:
                ok = buffer.PushData(*packet);
                break;
            case Form::Producer:
                ok = buffer.PushData(producer, kPacket);
                break;
            case Form::Planar:
                ok = buffer.PushData(planarIn.data(), kPacket);
                break;
            }
            failures += ok ? 0 : 1;
        }
        const bool ok =
            form == Form::Planar ? buffer.PullData(planarOut.data(), kBlock) : buffer.PullData(*block);
        failures += ok ? 0 : 1;
        benchmark::DoNotOptimize(block->GetMemoryPtr());
        benchmark::DoNotOptimize(planarOut.data());
        benchmark::ClobberMemory();
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
    };
    // With locked, every copy holds a mutex as the buffer's calls must: the share of the gap that is
    // the hand-off between the two threads rather than the buffer's own work.
    const auto reference = [&](bool locked) {
        const std::size_t start = at;
        for (int p = 0; p < kPacketsPerBlock; ++p) {
            std::unique_lock lock(mutex, std::defer_lock);
            if (locked) {
                lock.lock();
            }
            std::memcpy(ring.data() + at, packetData, packetFloats * sizeof(float));
            at += packetFloats;
        }
        {
            std::unique_lock lock(mutex, std::defer_lock);
            if (locked) {
                lock.lock();
            }
            std::memcpy(out.data(), ring.data() + start, blockFloats * sizeof(float));
        }
        at = at + blockFloats > ring.size() ? 0 : at;
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    };
    using Clock = std::chrono::steady_clock;
    Clock::duration oursTime{}, plainTime{}, lockedTime{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        ours();
        const auto t1 = Clock::now();
        reference(false);
        const auto t2 = Clock::now();
        reference(true);
        const auto t3 = Clock::now();
        oursTime += t1 - t0;
        plainTime += t2 - t1;
        lockedTime += t3 - t2;
    }
    const auto cycles = static_cast<double>(state.iterations());
    const auto perCycle = [cycles](Clock::duration d) {
        return std::chrono::duration<double, std::nano>(d).count() / cycles;
    };
    state.counters["ours_ns"] = perCycle(oursTime);
    state.counters["memcpy_ns"] = perCycle(plainTime);
    state.counters["locked_ns"] = perCycle(lockedTime);
    state.counters["ratio"] = perCycle(plainTime) > 0 ? perCycle(oursTime) / perCycle(plainTime) : 0;
    state.counters["vs_locked"] = perCycle(lockedTime) > 0 ? perCycle(oursTime) / perCycle(lockedTime) : 0;
    state.counters["allocs"] = static_cast<double>(allocations) / cycles;
    // The steady state never corrects: the fill swings between 20 and 30 ms.
    state.counters["failures"] = static_cast<double>(failures) / cycles;
}

void BM_BypassCycle_Buffers(benchmark::State& state)
{
    Cycle(state, Form::Buffers);
}

void BM_BypassCycle_Producer(benchmark::State& state)
{
    Cycle(state, Form::Producer);
}

void BM_BypassCycle_Planar(benchmark::State& state)
{
    Cycle(state, Form::Planar);
}

void Channels(benchmark::internal::Benchmark* b)
{
    b->ArgName("ch");
    for (int channels : {2, 16, 64}) {
        b->Arg(channels);
    }
}

BENCHMARK(BM_BypassCycle_Buffers)->Apply(Channels);
BENCHMARK(BM_BypassCycle_Producer)->Apply(Channels);
BENCHMARK(BM_BypassCycle_Planar)->Apply(Channels);

}  // namespace

BENCHMARK_MAIN();
