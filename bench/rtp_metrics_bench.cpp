// The per-packet and per-block updates of the RTP metric sets, each timed beside one clock read plus a
// relaxed atomic increment written here, in the same iteration. The counter "allocs" is the number of
// heap allocations per update (there should be none).
#include "allocation_counter.h"
#include "common/time/clock.h"
#include "media/stretch/stretch_buffer.h"
#include "rtp/metrics/rtp_audio_receiver_metrics.h"
#include "rtp/metrics/rtp_audio_sender_metrics.h"
#include "rtp/metrics/rtp_metric_labels.h"
#include "rtp/metrics/rtp_stretch_buffer_metrics.h"
#include "side_by_side.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

namespace {

// Both sides do this many updates per pass, and the allocation figure is divided by it, so all the
// loops must use the same constant.
constexpr long kBatch = 1024;

class FixedFillBuffer : public Media::ISyncStretchBuffer
{
public:
    bool PushData(const float*, const media::SampleCounter&) override { return true; }
    bool PushData(const Media::StretchBufProducer&, const media::SampleCounter&) override { return true; }
    bool PushData(const media::AudioBuffer&) override { return true; }
    bool PullData(media::AudioBuffer&) override { return true; }
    bool PullData(float*, const media::SampleCounter&) override { return true; }
    uint64_t GetNumElems() const override { return _frames.load(std::memory_order_relaxed); }
    void SetBufferEventCallback(const Media::StretchBufEventCallback&) override {}
    void SetBufferLogCallback(const Media::StretchBufLogCallback&) override {}
    double GetIoRatio() const override { return 1.0; }
    double SetIoRatio(const double&) override { return 1.0; }

private:
    std::atomic<uint64_t> _frames{960};
};

// Both results go to atomics that outlive the loop, which gives the clock value and the count a
// destination.
std::atomic<long> g_reference{0};
std::atomic<long> g_sink{0};

// One clock read and one relaxed increment: the least a timed, counted update can do.
void Reference()
{
    for (long i = 0; i < kBatch; ++i) {
        g_sink.store(HRT_GetMicrosec(), std::memory_order_relaxed);
        g_reference.fetch_add(1, std::memory_order_relaxed);
    }
}

// Times kBatch calls of update against Reference. The index passed to update restarts at 0 in
// every batch, so a pattern built on its low bits repeats identically from batch to batch.
template <typename Update> void Run(benchmark::State& state, Update update)
{
    long allocations = 0;
    RunSideBySide(
        state, kBatch,
        [&] {
            // The counter is read only around the whole loop, so its two loads are spread over
            // 1024 updates instead of weighing on each one.
            const long before = g_allocations.load(std::memory_order_relaxed);
            for (long i = 0; i < kBatch; ++i) {
                update(i);
            }
            allocations += g_allocations.load(std::memory_order_relaxed) - before;
        },
        Reference);
    // Assumes one batch per iteration: 10 iterations with one allocation per update give 10240 /
    // (10 * 1024) = 1. Dividing as doubles keeps a rare allocation visible as a fraction.
    state.counters["allocs"] =
        static_cast<double>(allocations) / (static_cast<double>(state.iterations()) * kBatch);
}

void ReceiverPacket(benchmark::State& state)
{
    // Declared before the set that is built on it, so it is destroyed after the set.
    metrics::Registry registry;
    Network::RtpAudioReceiverMetrics set(registry, {metrics::LabelCompReceiver, {metrics::DeviceId, "rx"}});
    // The low bit of the index makes the first argument alternate between 0 and 1.
    Run(state, [&](long i) { set.OnMetricsPacketReceived(static_cast<uint64_t>(i & 1), 172); });
}

void ReceiverPacketCompleted(benchmark::State& state)
{
    metrics::Registry registry;
    Network::RtpAudioReceiverMetrics set(registry, {metrics::LabelCompReceiver, {metrics::DeviceId, "rx"}});
    Run(state, [&](long) { set.OnMetricsPacketReceivedCompleted(0); });
}

void SenderPacketCompleted(benchmark::State& state)
{
    metrics::Registry registry;
    Network::RtpAudioSenderMetrics set(registry, {metrics::LabelCompSender, {metrics::DeviceId, "tx"}});
    Run(state, [&](long) { set.OnMetricsSendPacketsCompleted(172); });
}

Network::StretchBufferContext Context()
{
    Network::StretchBufferContext context;
    context.format.Setup(media::AudioCodecType::PCM32Float, 48000, 2, nullptr);
    // With this flag on, the pull and push updates are timed with state logging enabled in their
    // context.
    context.stateLogEnabled = true;
    return context;
}

void StretchBufferPull(benchmark::State& state)
{
    metrics::Registry registry;
    // The set receives a pointer to this buffer, so the buffer is declared first and outlives it.
    FixedFillBuffer buffer;
    Network::RtpStretchBufferMetrics set(registry, {{metrics::DeviceId, "rx"}}, "sb", Context(), &buffer);
    // Taken once, outside the timed loop, so no extra clock read is charged to the update. The
    // span since begin therefore grows as the run goes on.
    const long begin = HRT_GetMicrosec();
    // The flag is false when the index is a multiple of 64, which is 16 of the 1024 calls in a
    // batch, so both outcomes are exercised with true dominating.
    Run(state, [&](long i) { set.OnMetricsPull(begin, (i & 63) != 0); });
}

void StretchBufferPush(benchmark::State& state)
{
    metrics::Registry registry;
    FixedFillBuffer buffer;
    Network::RtpStretchBufferMetrics set(registry, {{metrics::DeviceId, "rx"}}, "sb", Context(), &buffer);
    const long begin = HRT_GetMicrosec();
    Run(state, [&](long i) { set.OnMetricsPush(begin, (i & 63) != 0); });
}

}  // namespace

BENCHMARK(ReceiverPacket)->UseRealTime();
BENCHMARK(ReceiverPacketCompleted)->UseRealTime();
BENCHMARK(SenderPacketCompleted)->UseRealTime();
BENCHMARK(StretchBufferPull)->UseRealTime();
BENCHMARK(StretchBufferPush)->UseRealTime();

BENCHMARK_MAIN();
