// RTP header stamping and reading, the payload-type lookups and the packet accessors, per packet, beside
// hand-written big-endian byte code over the same packets in the same run. The counter "allocs" is the
// number of heap allocations the project's code made per packet (the packets are made beforehand).
#include "allocation_counter.h"
#include "net/packet.h"
#include "rtp/packets/rtp_header.h"
#include "rtp/packets/rtp_packet.h"
#include "side_by_side.h"

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace {

// Measures three per-packet jobs over batches of 1024 packets: stamping a header, reading it back
// with the payload-type lookups, and asking packet views for sizes. Each benchmark prepares its
// packets first, then hands RunSideBySide two lambdas, the project's calls and byte-level code for
// the same work, and finally reports the allocations counted around the first. The two reading
// benchmarks need FillVaried to stamp their packets beforehand, and the reference tables are
// filled from the project's own lookups, so both sides work from the same values.
constexpr size_t kBatch = 1024;
constexpr size_t kPacketSize = 1452;

std::vector<std::shared_ptr<Network::Packet>> MakePackets()
{
    std::vector<std::shared_ptr<Network::Packet>> packets;
    for (size_t i = 0; i < kBatch; ++i) {
        auto p = std::make_shared<Network::Packet>(kPacketSize);
        p->SetDataSize(kPacketSize);
        packets.push_back(std::move(p));
    }
    return packets;
}

// The hand-written reference: bytes in and out, a plain table per field.
struct HandTable
{
    // Indexed by the 7-bit payload type, so an index taken from a packet must have the marker bit
    // masked off first.
    std::array<uint8_t, 128> channels{};
    std::array<uint8_t, 128> bytes{};
    std::array<uint32_t, 128> rate{};
    std::array<bool, 128> audio{};

    HandTable()
    {
        for (unsigned pt = 0; pt < 128; ++pt) {
            channels[pt] = static_cast<uint8_t>(Network::RtpHeader::AudioNumChannelsFromPayloadType(pt));
            bytes[pt] = static_cast<uint8_t>(Network::RtpHeader::AudioBytePerSampleFromPayloadType(pt));
            rate[pt] = Network::RtpHeader::AudioSampleRateFromPayloadType(pt);
            audio[pt] = Network::RtpHeader::IsAudioPayloadType(pt);
        }
    }
};

void ReportAllocations(benchmark::State& state, long allocations)
{
    // Takes the project's lambda as run once per iteration: 2048 allocations over 2 iterations
    // come out as 1 per packet.
    state.counters["allocs"] =
        static_cast<double>(allocations) / (static_cast<double>(state.iterations()) * kBatch);
}

// Writes the 12-byte fixed header, high byte first, so sequence number 0x1234 becomes 0x12, 0x34.
// The first byte says version 2 with no padding, extension or contributing sources. The payload
// type fills its whole byte, so a value above 127 would set the marker bit.
inline void HandStamp(uint8_t* p, uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc)
{
    p[0] = 0x80;
    p[1] = pt;
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    p[4] = static_cast<uint8_t>(ts >> 24);
    p[5] = static_cast<uint8_t>(ts >> 16);
    p[6] = static_cast<uint8_t>(ts >> 8);
    p[7] = static_cast<uint8_t>(ts);
    p[8] = static_cast<uint8_t>(ssrc >> 24);
    p[9] = static_cast<uint8_t>(ssrc >> 16);
    p[10] = static_cast<uint8_t>(ssrc >> 8);
    p[11] = static_cast<uint8_t>(ssrc);
}

inline uint32_t HandRead32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void BM_StampHeader(benchmark::State& state)
{
    auto ours = MakePackets();
    auto reference = MakePackets();
    uint16_t seq = 0;
    long allocations = 0;
    RunSideBySide(
        state, kBatch,
        [&] {
            // The count is read just before and after the project's loop, which keeps allocations
            // made by the setup or the reference out of the figure.
            const long before = g_allocations.load(std::memory_order_relaxed);
            for (size_t i = 0; i < kBatch; ++i) {
                Network::RtpHeader* h = Network::GetRtpHeader(*ours[i]);
                h->Clear(2);
                h->SetPayloadType(uint8_t{95});
                h->SetSeqNum(static_cast<uint16_t>(seq + i));
                h->SetTimestamp(static_cast<uint32_t>(240 * (seq + i)));
                h->SetSSrc(0x11223344);
            }
            allocations += g_allocations.load(std::memory_order_relaxed) - before;
            // Makes the compiler treat the stamped bytes as observed; nothing reads them back
            // here, so the stores could otherwise be removed.
            benchmark::ClobberMemory();
        },
        [&] {
            for (size_t i = 0; i < kBatch; ++i) {
                HandStamp(reinterpret_cast<uint8_t*>(reference[i]->GetDataPtr()), 95,
                          static_cast<uint16_t>(seq + i), static_cast<uint32_t>(240 * (seq + i)), 0x11223344);
            }
            benchmark::ClobberMemory();
            // Advanced in the reference lambda alone, so both sides stamp equal numbers as long as
            // the project's lambda runs first in each round. The step makes every round write
            // different values, and the 16-bit counter wraps from 65535 to 0.
            ++seq;
        });
    ReportAllocations(state, allocations);
}

void FillVaried(std::vector<std::shared_ptr<Network::Packet>>& packets)
{
    for (size_t i = 0; i < packets.size(); ++i) {
        // As 56 is a multiple of 7, this cycles through eight types, 72, 79, 86 and so on up to
        // 121; packet 9 gets 72 + 63 % 56 = 79. All stay below 128, which leaves the marker bit
        // clear.
        const unsigned pt = 72 + (i * 7) % 56;  // spans the table and a little beyond
        HandStamp(reinterpret_cast<uint8_t*>(packets[i]->GetDataPtr()), static_cast<uint8_t>(pt),
                  static_cast<uint16_t>(i), static_cast<uint32_t>(i * 240), static_cast<uint32_t>(i));
    }
}

void BM_ReadHeaderAndLookups(benchmark::State& state)
{
    auto packets = MakePackets();
    FillVaried(packets);
    // Static, so the table is built once even when the library calls this function repeatedly, and
    // outside the lambdas, so filling it is not counted as reference time.
    static const HandTable table;
    long allocations = 0;
    RunSideBySide(
        state, kBatch,
        [&] {
            const long before = g_allocations.load(std::memory_order_relaxed);
            uint64_t sum = 0;
            for (const auto& p : packets) {
                const Network::RtpHeader* h = Network::GetRtpHeader(std::as_const(*p));
                const unsigned pt = h->PayloadType();
                sum += h->SeqNum() + h->Timestamp() + h->SSrc() + h->MarkerBit();
                if (Network::RtpHeader::IsAudioPayloadType(pt)) {
                    sum += Network::RtpHeader::AudioNumChannelsFromPayloadType(pt) *
                               Network::RtpHeader::AudioBytePerSampleFromPayloadType(pt) +
                           Network::RtpHeader::AudioSampleRateFromPayloadType(pt);
                }
            }
            benchmark::DoNotOptimize(sum);
            allocations += g_allocations.load(std::memory_order_relaxed) - before;
        },
        [&] {
            uint64_t sum = 0;
            for (const auto& p : packets) {
                const auto* b = reinterpret_cast<const uint8_t*>(p->GetDataPtr());
                // The mask drops the marker bit and keeps the index inside the 128 entries; the
                // marker is added to the sum separately through the shift by 7.
                const unsigned pt = b[1] & 0x7F;
                sum += ((b[2] << 8) | b[3]) + HandRead32(b + 4) + HandRead32(b + 8) + (b[1] >> 7);
                if (table.audio[pt]) {
                    sum += table.channels[pt] * table.bytes[pt] + table.rate[pt];
                }
            }
            benchmark::DoNotOptimize(sum);
        });
    ReportAllocations(state, allocations);
}

void BM_PacketAccessors(benchmark::State& state)
{
    auto packets = MakePackets();
    FillVaried(packets);
    // The views are built before the measurement, so the loop covers the accessors but not the
    // construction from shared pointers.
    std::vector<Network::RtpPacket> views(packets.begin(), packets.end());
    static const HandTable table;
    long allocations = 0;
    RunSideBySide(
        state, kBatch,
        [&] {
            const long before = g_allocations.load(std::memory_order_relaxed);
            uint64_t sum = 0;
            for (const auto& v : views) {
                if (v.HasHeader()) {
                    sum += v.PayloadSize() + v.AudioPayloadSmplSize() + v.GetHeader().SeqNum();
                }
            }
            benchmark::DoNotOptimize(sum);
            allocations += g_allocations.load(std::memory_order_relaxed) - before;
        },
        [&] {
            uint64_t sum = 0;
            for (const auto& p : packets) {
                const size_t size = p->GetDataSize();
                // The reference's counterpart of HasHeader; the size check also keeps size - 12
                // below from wrapping around.
                if (p->GetDataPtr() != nullptr && size >= 12) {
                    const auto* b = reinterpret_cast<const uint8_t*>(p->GetDataPtr());
                    const unsigned pt = b[1] & 0x7F;
                    // Bytes of one sample across all channels. With 2 channels of 3 bytes it is 6,
                    // and the 1452 - 12 = 1440 payload bytes hold 240 samples per channel. It is 0
                    // when the table has no channels or bytes for the type, hence the test before
                    // the division.
                    const size_t frame = size_t{table.channels[pt]} * table.bytes[pt];
                    sum += (size - 12) + (frame ? (size - 12) / frame : 0) + ((b[2] << 8) | b[3]);
                }
            }
            benchmark::DoNotOptimize(sum);
        });
    ReportAllocations(state, allocations);
}

}  // namespace

BENCHMARK(BM_StampHeader);
BENCHMARK(BM_ReadHeaderAndLookups);
BENCHMARK(BM_PacketAccessors);

BENCHMARK_MAIN();
