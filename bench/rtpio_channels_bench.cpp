// One 10-ms audio cycle through a channels stretch buffer (one 10-ms push per channel, then one pull of
// a planar buffer of every channel, delays 20/40 ms) beside the same number of mono soxr stretch buffers
// driven directly with the same pushes and pulls; also counts the allocations of the steady state.
#include "allocation_counter.h"
#include "rtpio/stretch/rtp_channels_stretch_buffer.h"
#include "rtpio/stretch/soxr_stretch_buffer.h"
#include "runtime/metrics/metrics.h"
#include "side_by_side.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr unsigned kRate = 48000;
constexpr unsigned kCycle = 480;

Network::StretchBufferContext Context(unsigned channels, bool onPull)
{
    Network::StretchBufferContext context;
    context.stretchBufferType = Network::StretchBufferType::Channels;
    context.format.Setup(media::AudioCodecType::PCM32Float, kRate, channels, nullptr);
    context.delay = 20;
    context.delayMax = 40;
    context.resampleOnPull = onPull;
    return context;
}

void Cycle(benchmark::State& state)
{
    const auto channels = static_cast<unsigned>(state.range(0));
    const bool onPull = state.range(1) != 0;
    const auto context = Context(channels, onPull);

    metrics::Registry ourRegistry;
    Media::RtpChannelsStretchBuffer buffer(ourRegistry, {}, context, L"Bench");
    auto packet = media::AudioBuffer::Allocate(
        media::AudioFormat(media::AudioCodecType::PCM32FloatP, kRate, channels, nullptr),
        media::SampleCounter(kCycle));

    metrics::Registry referenceRegistry;
    auto mono = context;
    mono.format.SetNumberOfChannels(1);
    std::vector<std::shared_ptr<Media::SoxrStretchBuffer>> direct;
    for (unsigned ch = 0; ch < channels; ++ch) {
        direct.push_back(Media::SoxrStretchBuffer::Create(
            referenceRegistry, {{"device_id", "Bench #" + std::to_string(ch)}}, L"Bench", mono));
    }
    std::vector<float> block(std::size_t(kCycle) * channels);

    std::vector<float> input(std::size_t(kCycle) * channels);
    for (std::size_t i = 0; i < input.size(); ++i) {
        input[i] = float(std::sin(0.01 * double(i)));
    }

    long allocations = 0;
    const auto ours = [&] {
        const long before = g_allocations.load(std::memory_order_relaxed);
        for (unsigned ch = 0; ch < channels; ++ch) {
            buffer.PushChannelData(ch, input.data() + ch * kCycle, kCycle);
        }
        buffer.PullData(*packet);
        benchmark::DoNotOptimize(packet->GetMemoryPtr());
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
    };
    const auto reference = [&] {
        for (unsigned ch = 0; ch < channels; ++ch) {
            direct[ch]->PushData(input.data() + ch * kCycle, kCycle);
        }
        for (unsigned ch = 0; ch < channels; ++ch) {
            direct[ch]->PullData(block.data() + ch * kCycle, kCycle);
        }
        benchmark::DoNotOptimize(block.data());
    };
    // Twenty seconds of stream to reach the steady state: Ready, scratch arrays grown.
    for (int i = 0; i < 2000; ++i) {
        ours();
        reference();
    }
    allocations = 0;
    RunSideBySideMedians(state, ours, reference);
    state.counters["allocations"] = double(allocations);
    const auto [low, high] = buffer.GetMinMaxNumElems();
    state.counters["spread_frames"] = double(high - low);
}

}  // namespace

BENCHMARK(Cycle)->ArgsProduct({{16, 64}, {1, 0}})->ArgNames({"channels", "on_pull"});
BENCHMARK_MAIN();
