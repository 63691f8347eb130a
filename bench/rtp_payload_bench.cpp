// PCM packetizing and depacketizing per packet, beside a plain scalar convert-and-swap loop over the same
// packets in the same run: 24-bit stereo 48 kHz (the legacy big-endian wire of payload protocol version 1)
// at 1 ms and 10 ms, and 16-bit 16 kHz 128 channels at 1 ms. The counter "allocs" is the number of heap
// allocations the project's code made per packet; "ours_ns" is per packet.
#include "allocation_counter.h"
#include "media/buffers/audio_buffer.h"
#include "net/packet.h"
#include "rtp/packets/rtp_audio_depacketizer_pcm.h"
#include "rtp/packets/rtp_audio_packetizer_pcm.h"
#include "rtp/packets/rtp_header.h"
#include "rtp/rtp_io.h"
#include "side_by_side.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using media::AudioCodecType;
using media::SampleCounter;

// Packets per pass, and also the number of packets each Stream allocates per side. The two must
// agree, because per-packet figures divide by this constant while the passes walk the whole
// vectors.
constexpr size_t kBatch = 64;

// Holds one payload type's test data for both sides: the same float source, a set of packets each,
// and a sink each. Everything is allocated in the constructor and reused by every pass, so the
// setup allocations stay out of the timed work.
struct Stream
{
    unsigned pt;
    SampleCounter frames;
    Network::RtpTransportContext context;
    std::vector<Network::RtpPacketView> packets;  // ours
    std::vector<std::unique_ptr<Network::Packet>> reference;
    media::AudioBufferPtr source;  // float interleaved
    media::AudioBufferPtr sink;    // float interleaved
    std::vector<float> referenceSink;

    // The payload type must be one that maps to an audio format, since the lookup's result is
    // dereferenced at once. Sample rate and channel count come from that format; only the frame
    // count is the caller's.
    Stream(unsigned payloadType, SampleCounter packetFrames) : pt(payloadType), frames(packetFrames)
    {
        context.payloadProtocolVersion = 1;
        context.format = *Network::IRtpIo::PayloadTypeToAudioFormat(pt);
        const unsigned channels = context.format.GetNumberOfChannels();
        const media::AudioFormat floats(AudioCodecType::PCM32Float, context.format.GetSampleFrequency(),
                                        channels);
        source = media::AudioBuffer::Allocate(floats, frames);
        sink = media::AudioBuffer::Allocate(floats, frames);
        // Counts samples, not frames: 48 stereo frames make 96 floats, and 16 frames of 128
        // channels make 2048. Samples() takes its answer from this size, so it also bounds the
        // reference loops.
        referenceSink.resize(static_cast<size_t>(frames) * channels);
        auto* s = reinterpret_cast<float*>(source->GetMemoryPtr());
        for (size_t i = 0; i < referenceSink.size(); ++i) {
            // A peak of 0.9 stays inside full scale, so the clipping limits are computed but not
            // reached.
            s[i] = static_cast<float>(0.9 * std::sin(0.013 * static_cast<double>(i)));
        }
        for (size_t i = 0; i < kBatch; ++i) {
            packets.emplace_back(Network::AllocateAudioRtpPacket(static_cast<Network::RtpPayloadType>(pt),
                                                                 static_cast<uint32_t>(frames)));
            // Allocated by the same call as our packets, because the reference loops write only
            // the payload and the later comparison also covers the header.
            reference.push_back(Network::AllocateAudioRtpPacket(static_cast<Network::RtpPayloadType>(pt),
                                                                static_cast<uint32_t>(frames)));
        }
    }

    const float* Source() const { return reinterpret_cast<const float*>(source->GetMemoryPtr()); }
    size_t Samples() const { return referenceSink.size(); }
    // Bytes per sample on the wire. The reference loops treat 3 as 24-bit and any other width as
    // 16-bit.
    unsigned Width() const { return Network::RtpHeader::AudioBytePerSampleFromPayloadType(pt); }

    void Packetize()
    {
        for (auto& view : packets) {
            // A packetizer is built for every packet, so its construction is part of the measured
            // cost.
            Network::RtpAudioPacketizerPcm packetizer(view, context);
            packetizer.PutFrameToRtpPacket(*source, frames, 0);
        }
    }
    void Depacketize()
    {
        for (auto& view : packets) {
            // The flag lives in the view, which is reused from pass to pass, so it has to be reset
            // for each packet here and not once at allocation.
            view.pcmInHostOrder = false;  // as every packet arrives
            Network::RtpAudioDepacketizerPcm depacketizer(view, context);
            // Every packet is decoded to the start of the same sink, which ends up holding the
            // last packet's samples.
            depacketizer.GetFrameFromRtpPacket(*sink, 0, 0, 0);
        }
    }

    // The scalar loops, with the sample-conversion library's scaling (2^15, 2^23) and clipping.
    void ReferencePacketize()
    {
        const float* s = Source();
        const size_t n = Samples();
        for (auto& packet : reference) {
            // Skips the 12-byte fixed RTP header.
            auto* p = reinterpret_cast<uint8_t*>(packet->GetDataPtr()) + 12;
            if (Width() == 3) {
                for (size_t i = 0; i < n; ++i, p += 3) {
                    float t = s[i] * 8388608.0f;
                    // Clamping has to come before the cast, since converting an out-of-range float
                    // to an integer is undefined. Both limits are exactly representable as floats.
                    t = t < 8388607.0f ? t : 8388607.0f;
                    t = t > -8388608.0f ? t : -8388608.0f;
                    // Going through int32_t keeps the two's complement bits: -1.0 becomes
                    // -8388608, or 0xFF800000, and goes out as 80 00 00. The highest byte first is
                    // the order for this width.
                    const auto v = static_cast<uint32_t>(static_cast<int32_t>(t));
                    p[0] = static_cast<uint8_t>(v >> 16);
                    p[1] = static_cast<uint8_t>(v >> 8);
                    p[2] = static_cast<uint8_t>(v);
                }
            } else {
                for (size_t i = 0; i < n; ++i, p += 2) {
                    float t = s[i] * 32768.0f;
                    t = t < 32767.0f ? t : 32767.0f;
                    t = t > -32768.0f ? t : -32768.0f;
                    const auto v = static_cast<uint16_t>(static_cast<int16_t>(t));
                    // Low byte first, unlike the 24-bit branch: 0.5 becomes 16384, or 0x4000, and
                    // is written as 00 40.
                    p[0] = static_cast<uint8_t>(v);
                    p[1] = static_cast<uint8_t>(v >> 8);
                }
            }
        }
    }
    void ReferenceDepacketize()
    {
        float* d = referenceSink.data();
        const size_t n = Samples();
        for (auto& packet : reference) {
            const auto* p = reinterpret_cast<const uint8_t*>(packet->GetDataPtr()) + 12;
            if (Width() == 3) {
                for (size_t i = 0; i < n; ++i, p += 3) {
                    // The three bytes are placed in the top of the word so that the shift back
                    // down by 8 extends the sign: 80 00 00 becomes 0x80000000, then -8388608,
                    // which scales to -1.0.
                    const int32_t v = static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
                                                           (uint32_t{p[2]} << 8)) >>
                                      8;
                    d[i] = static_cast<float>(v) * (1.0f / 8388608.0f);
                }
            } else {
                for (size_t i = 0; i < n; ++i, p += 2) {
                    // The joined bytes form an int from 0 to 65535; the narrowing to int16_t
                    // restores the sign, so 00 80 gives -32768 and then -1.0.
                    d[i] = static_cast<float>(static_cast<int16_t>(p[0] | (p[1] << 8))) * (1.0f / 32768.0f);
                }
            }
        }
    }
};

void ReportAllocations(benchmark::State& state, long allocations)
{
    state.counters["allocs"] =
        static_cast<double>(allocations) / (static_cast<double>(state.iterations()) * kBatch);
}

// Each callable must process a full batch of kBatch packets per call, because the reported figures
// are divided by that number.
template <typename Ours, typename Reference>
void Measure(benchmark::State& state, Ours ours, Reference reference)
{
    long allocations = 0;
    RunSideBySide(
        state, kBatch,
        [&] {
            const long before = g_allocations.load(std::memory_order_relaxed);
            ours();
            allocations += g_allocations.load(std::memory_order_relaxed) - before;
            // Makes the compiler assume the written packets and samples are read, so it can't drop
            // stores whose results the benchmark ignores.
            benchmark::ClobberMemory();
        },
        [&] {
            reference();
            benchmark::ClobberMemory();
        });
    ReportAllocations(state, allocations);
}

// Arguments: payload type, frames per packet.
void BM_Packetize(benchmark::State& state)
{
    Stream s(static_cast<unsigned>(state.range(0)), state.range(1));
    s.Packetize();
    s.ReferencePacketize();
    // An untimed check that both sides do the same work before their speeds are compared. It
    // covers the whole first packet, header included; the other packets of the batch come from the
    // same source.
    if (std::memcmp(s.packets[0].packet->GetDataPtr(), s.reference[0]->GetDataPtr(),
                    s.reference[0]->GetDataSize()) != 0) {
        state.SkipWithError("packets differ from the reference");
        return;
    }
    Measure(
        state, [&] { s.Packetize(); }, [&] { s.ReferencePacketize(); });
}

void BM_Depacketize(benchmark::State& state)
{
    Stream s(static_cast<unsigned>(state.range(0)), state.range(1));
    // Depacketizing needs filled packets, so both sets are packetized once here, outside the
    // timing. The timed passes then only read audio from them.
    s.Packetize();
    s.ReferencePacketize();
    s.Depacketize();
    s.ReferenceDepacketize();
    // Compares bit patterns with no tolerance. That is workable because a 24-bit integer fits a
    // float exactly and scaling by a power of two doesn't round.
    if (std::memcmp(s.sink->GetMemoryPtr(), s.referenceSink.data(), s.referenceSink.size() * sizeof(float)) !=
        0) {
        state.SkipWithError("samples differ from the reference");
        return;
    }
    Measure(
        state, [&] { s.Depacketize(); }, [&] { s.ReferenceDepacketize(); });
}

// Both ways, per packet: the relay budget is 200 ns for a 1 ms 24-bit stereo packet.
void BM_PacketizeAndDepacketize(benchmark::State& state)
{
    Stream s(static_cast<unsigned>(state.range(0)), state.range(1));
    Measure(
        state,
        [&] {
            // The whole batch is written before any of it is read back, so each packet is decoded
            // after 63 others have been handled, not straight after its own encoding.
            s.Packetize();
            s.Depacketize();
        },
        [&] {
            s.ReferencePacketize();
            s.ReferenceDepacketize();
        });
}

// At 48 kHz, 48 and 480 frames are 1 ms and 10 ms; at 16 kHz, 16 frames are 1 ms. The 1 ms
// payloads are 48 * 2 * 3 = 288 bytes and 16 * 128 * 2 = 4096 bytes.
BENCHMARK(BM_Packetize)->Args({100, 48})->Args({100, 480})->Args({92, 16});
BENCHMARK(BM_Depacketize)->Args({100, 48})->Args({100, 480})->Args({92, 16});
BENCHMARK(BM_PacketizeAndDepacketize)->Args({100, 48});

}  // namespace

BENCHMARK_MAIN();
