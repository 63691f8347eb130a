// One 10-ms audio cycle through a soxr stretch buffer (ten 1-ms pushes and one 10-ms pull, delays
// 20/40 ms, the sender 100 ppm fast) beside the same resampler called directly on the same frames plus
// two memcpys; also counts the allocations of the steady state and the longest time the mutex was held.
#include "allocation_counter.h"
#include "rtpio/stretch/soxr_stretch_buffer_on_pull.h"
#include "rtpio/stretch/soxr_stretch_buffer_on_push.h"
#include "runtime/metrics/metrics.h"
#include "side_by_side.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr unsigned kRate = 48000;
constexpr unsigned kPacket = 48;
constexpr unsigned kCycle = 480;

template <class Variant> class Timed : public Variant
{
public:
    Timed(metrics::Registry& registry) : Variant(registry, {}, L"Bench") {}
    Media::HoldTimedMutex& Mutex() { return this->_mutex; }
};

template <class Variant> void Cycle(benchmark::State& state)
{
    const auto channels = static_cast<unsigned>(state.range(0));
    const auto type = static_cast<dsp::AudioResamplerType>(state.range(1));
    metrics::Registry registry;
    Timed<Variant> buffer(registry);
    Network::StretchBufferContext context;
    context.format.Setup(media::AudioCodecType::PCM32Float, kRate, channels, nullptr);
    context.delay = 20;
    context.delayMax = 40;
    context.resamplerType = type;
    context.rateMeterEnabled = true;
    buffer.Init(context);

    std::vector<float> packet(kPacket * channels);
    for (size_t i = 0; i < packet.size(); ++i) {
        packet[i] = float(std::sin(0.01 * double(i)));
    }
    std::vector<float> block(kCycle * channels);
    // 100 ppm fast: one packet more every 1000 cycles. Only the buffer's own allocations are counted.
    long cycle = 0;
    long allocations = 0;
    const auto ours = [&] {
        const long before = g_allocations.load(std::memory_order_relaxed);
        const int pushes = (++cycle % 1000 == 0) ? 11 : 10;
        for (int i = 0; i < pushes; ++i) {
            buffer.PushData(packet.data(), kPacket);
        }
        buffer.PullData(block.data(), kCycle);
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
    };
    auto direct = dsp::CreateAudioResamplerDirect(type);
    direct->Start(1.1, 1.0, channels, true, 0);
    direct->SetIoRatio(1.0001, 0);
    std::vector<float> ring(kCycle * 4 * channels);
    std::vector<float> out(2 * kPacket * channels);
    const auto reference = [&] {
        size_t at = 0;
        for (int i = 0; i < 10; ++i) {
            std::memcpy(ring.data(), packet.data(), packet.size() * sizeof(float));
            unsigned long used = 0;
            unsigned long made = 0;
            direct->Process(ring.data(), kPacket, &used, out.data(), 2 * kPacket, &made);
            at += made * channels;
        }
        std::memcpy(block.data(), ring.data(), std::min(at, block.size()) * sizeof(float));
        benchmark::DoNotOptimize(block.data());
    };
    // Twenty seconds of stream to reach the steady state: Ready, rate meter fed, scratch arrays grown.
    for (int i = 0; i < 2000; ++i) {
        ours();
        reference();
    }
    buffer.Mutex().SetHoldTiming(true);
    allocations = 0;
    RunSideBySideMedians(state, ours, reference);
    state.counters["allocations"] = double(allocations);
    state.counters["longest_lock_us"] = double(buffer.Mutex().GetLongestHoldNs()) / 1000.0;
    state.counters["io_ratio_ppm"] = (buffer.GetIoRatio() - 1.0) * 1e6;
}

void Args(benchmark::internal::Benchmark* b)
{
    for (long type : {long(dsp::AudioResamplerType::Bez6), long(dsp::AudioResamplerType::Soxr)}) {
        for (long channels : {2, 16, 64}) {
            b->Args({channels, type});
        }
    }
    b->ArgNames({"channels", "type"});
}

}  // namespace

BENCHMARK_TEMPLATE(Cycle, Media::SoxrStretchBufferOnPush)->Apply(Args);
BENCHMARK_TEMPLATE(Cycle, Media::SoxrStretchBufferOnPull)->Apply(Args);
BENCHMARK_MAIN();
