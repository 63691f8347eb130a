// The receive path's reorder queue followed by the fragment renderer (whole packets passing through), per
// packet, beside a minimal reorder ring written here (slot = sequence modulo the queue length, delivered
// in order through a callback), on the same batches: in order, with 5% adjacent swaps, and with 1% loss.
// Packets are handed in from a pool and handed back by the sink, so the path itself allocates.
// Counters per packet pushed: ours_ns, ref_ns (medians over batches), ratio (ours / ring) and allocs (heap
// allocations of our path).
#include "media/formats/audio_format.h"
#include "net/packet.h"
#include "rtp/packets/rtp_header.h"
#include "rtpio/receive/rtp_fragmented_packet_renderer.h"
#include "rtpio/receive/rtp_in_queue.h"

#include "allocation_counter.h"
#include "side_by_side.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kQueueLength = 4;
constexpr size_t kBatch = 4096;  // divides 65536, so batches follow on across the wrap
constexpr size_t kPayload = 160;

enum class Pattern
{
    InOrder,
    Swaps,  // 5% of packets swapped with their successor
    Loss,   // 1% of packets never pushed
};

using Sink = std::function<void(std::unique_ptr<Network::Packet>)>;

// The reference: a ring of kQueueLength slots; a packet too far ahead pushes the window on, delivering
// what the ring holds (an empty pointer for a hole).
class Ring
{
public:
    explicit Ring(Sink sink) : _sink(std::move(sink)) {}

    void Push(std::unique_ptr<Network::Packet> packet)
    {
        const uint16_t seq = Network::GetRtpHeader(*packet)->SeqNum();
        int distance = static_cast<int16_t>(static_cast<uint16_t>(seq - _expected));
        if (distance < 0) {
            return;
        }
        for (; distance >= static_cast<int>(kQueueLength); --distance) {
            _sink(std::move(_slots[_expected % kQueueLength]));
            ++_expected;
        }
        _slots[seq % kQueueLength] = std::move(packet);
        while (_slots[_expected % kQueueLength]) {
            _sink(std::move(_slots[_expected % kQueueLength]));
            ++_expected;
        }
    }

private:
    Sink _sink;
    std::array<std::unique_ptr<Network::Packet>, kQueueLength> _slots;
    uint16_t _expected = 0;
};

// A pool of one batch of packets, the order they are pushed in, and the sink that takes them back.
struct Batch
{
    explicit Batch(Pattern pattern)
    {
        for (size_t i = 0; i < kBatch; ++i) {
            auto packet = Network::AllocateUdpPacket(Network::RtpHeader::Size + kPayload);
            packet->SetDataSize(Network::RtpHeader::Size + kPayload);
            Network::GetRtpHeader(*packet)->Clear(2);
            pool.push_back(std::move(packet));
            order.push_back(i);
        }
        std::mt19937 random(7);
        // The tail stays in order so that nothing is held when a batch ends.
        const size_t end = kBatch - 2 * kQueueLength;
        if (pattern == Pattern::Swaps) {
            for (size_t i = 0; i + 1 < end; ++i) {
                if (random() % 100 < 5) {
                    std::swap(order[i], order[i + 1]);
                    ++i;
                }
            }
        } else if (pattern == Pattern::Loss) {
            std::vector<size_t> kept;
            for (size_t i = 0; i < kBatch; ++i) {
                if (i >= end || random() % 100 != 0) {
                    kept.push_back(i);
                }
            }
            order = kept;
        }
    }

    // Pushes the batch with sequence numbers from base on.
    template <typename Push> void Run(Push&& push)
    {
        for (size_t i : order) {
            Network::GetRtpHeader(*pool[i])->SetSeqNum(static_cast<uint16_t>(base + i));
            push(std::move(pool[i]));
        }
        base = static_cast<uint16_t>(base + kBatch);
    }

    void Return(std::unique_ptr<Network::Packet> packet)
    {
        if (!packet) {
            return;  // a lost-packet marker
        }
        const uint16_t index = static_cast<uint16_t>(Network::GetRtpHeader(*packet)->SeqNum() - returnBase);
        pool[index % kBatch] = std::move(packet);
    }

    std::vector<std::unique_ptr<Network::Packet>> pool;
    std::vector<size_t> order;
    uint16_t base = 0;
    uint16_t returnBase = 0;
};

void ReorderPath(benchmark::State& state, Pattern pattern)
{
    Batch ours(pattern);
    Batch reference(pattern);

    Network::RtpTransportContext context;
    context.format = media::AudioFormat(media::AudioCodecType::OPUS, 48000, 2);
    Network::RtpFragmentedPacketRenderer renderer(context);
    if (!renderer.Init([&ours](std::unique_ptr<Network::Packet> packet) {
            ours.Return(std::move(packet));
            return media::SampleCounter{0};
        })) {
        state.SkipWithError("renderer refused its format");
        return;
    }
    Network::RtpInQueue queue(ComponentInfo{L"bench"}, [] { return false; });
    queue.Init({kQueueLength, 200});
    queue.SetPopPacketCallback(
        [&renderer](std::unique_ptr<Network::Packet> packet) { renderer.Process(std::move(packet)); });
    Ring ring([&reference](std::unique_ptr<Network::Packet> packet) { reference.Return(std::move(packet)); });

    const auto runOurs = [&] {
        ours.returnBase = ours.base;
        ours.Run([&queue](std::unique_ptr<Network::Packet> packet) { queue.PushPacket(std::move(packet)); });
    };
    const auto runReference = [&] {
        reference.returnBase = reference.base;
        reference.Run([&ring](std::unique_ptr<Network::Packet> packet) { ring.Push(std::move(packet)); });
    };

    runOurs();  // warm-up, then one counted batch
    runReference();
    const long before = g_allocations.load();
    runOurs();
    const long allocations = g_allocations.load() - before;
    runReference();

    // Medians of whole batches, taking turns at going first: a shared machine's hiccups stay in single
    // batches.
    RunSideBySideMedians(state, runOurs, runReference);
    const double packets = static_cast<double>(ours.order.size());
    state.counters["ours_ns"] = state.counters["ours_ns"] / packets;
    state.counters["ref_ns"] = state.counters["ref_ns"] / packets;
    state.counters["allocs"] = static_cast<double>(allocations) / static_cast<double>(ours.order.size());
}

}  // namespace

BENCHMARK_CAPTURE(ReorderPath, in_order, Pattern::InOrder);
BENCHMARK_CAPTURE(ReorderPath, swaps_5pct, Pattern::Swaps);
BENCHMARK_CAPTURE(ReorderPath, loss_1pct, Pattern::Loss);

BENCHMARK_MAIN();
