// The G.726 frame codec beside spandsp's g726_encode / g726_decode called directly on the same samples,
// for 20-ms (160 samples) and 342-ms (2736 samples) frames at 24 and 40 kbit/s with Left packing, fed
// 16-bit samples (in place) or float samples (through the work buffer). One frame per call, as the
// compressed sender and the receiver call it. Counts operator new calls inside our calls once warmed up
// (allocs_per_frame), which must be 0.
#include "allocation_counter.h"
#include "codecs/g726/g726_decoder.h"
#include "codecs/g726/g726_encoder.h"
#include "media/buffers/aligned_memory_buffer.h"
#include "media/buffers/audio_buffer.h"
#include "media/codec/audio_format_g726.h"
#include "side_by_side.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

// Last: telephony.h defines lrint as a macro in C++; g726.h needs it first.
#include <spandsp/telephony.h>

#include <spandsp/g726.h>

namespace {

using media::AudioCodecType;
using media::SampleCounter;

// The signal is made kBatch frames long, so the modulo below wraps from its end back to its start
// while the codec states run on.
constexpr int kBatch = 20;  // distinct frames, taken in turn

// The arguments of one benchmark case, read by position: frame, bitrate, sixteen. Cases() must
// pass them in this order.
struct Case
{
    int frame;
    int bitrate;
    bool sixteen;

    explicit Case(const benchmark::State& state)
        : frame(static_cast<int>(state.range(0))), bitrate(static_cast<int>(state.range(1))),
          sixteen(state.range(2) != 0)
    {}
    // Payload bytes of one frame. At 8000 samples/s, bitrate / 8000 is the bits per sample: 24000
    // gives 3, so 160 samples take 160 * 3 / 8 = 60 bytes; 40000 gives 5, so 2736 samples take
    // 1710. The four combinations in Cases() divide without remainder, and the size check in
    // BM_Encode relies on that.
    int Bytes() const { return frame * (bitrate / 8000) / 8; }
};

// Bitrate, linear samples and left packing have to agree with the g726_init call in DirectState;
// otherwise the two sides would do different work.
media::AudioFormat StreamFormat(const Case& c)
{
    auto params = std::make_shared<media::G726AudioCodecParameters>();
    params->SetBitrate(static_cast<unsigned>(c.bitrate));
    params->SetPacking(g726::PackingType::Left);
    params->SetEncoding(g726::EncodingType::Linear);
    params->SetFrameSizeSamples(static_cast<unsigned>(c.frame));
    return media::AudioFormat(AudioCodecType::G726, 8000, 1, params);
}

// 1 kHz at -12 dBFS plus 311 Hz at -21 dBFS, as 16-bit samples.
std::vector<int16_t> Signal(int samples)
{
    std::vector<int16_t> pcm(static_cast<std::size_t>(samples));
    for (int i = 0; i < samples; ++i) {
        const double t = i / 8000.0;
        // The peaks add up to at most 0.34, about 11141 after scaling, so the narrowing to 16 bits
        // cannot overflow.
        const double v = 0.251 * std::sin(2 * std::numbers::pi * 1000 * t) +
                         0.089 * std::sin(2 * std::numbers::pi * 311 * t);
        pcm[static_cast<std::size_t>(i)] = static_cast<int16_t>(std::lround(v * 32767));
    }
    return pcm;
}

// One library state made as the codec makes its own.
struct DirectState
{
    // With a null first argument the library allocates the state itself, so this object owns it
    // and the destructor hands it back. Copying is deleted because two owners would free it twice.
    explicit DirectState(const Case& c)
        : state(g726_init(nullptr, c.bitrate, G726_ENCODING_LINEAR, G726_PACKING_LEFT))
    {}
    ~DirectState() { g726_free(state); }
    DirectState(const DirectState&) = delete;
    DirectState& operator=(const DirectState&) = delete;
    g726_state_t* state;
};

// kBatch one-frame blocks of the signal in the given layout.
std::vector<media::AudioBufferPtr> Blocks(const Case& c, const std::vector<int16_t>& pcm)
{
    const auto type = c.sixteen ? AudioCodecType::PCM16Fixed : AudioCodecType::PCM32Float;
    std::vector<media::AudioBufferPtr> blocks;
    for (int f = 0; f < kBatch; ++f) {
        auto block = media::AudioBuffer::Allocate(media::AudioFormat(type, 8000, 1), SampleCounter(c.frame));
        // The source is the same 16-bit signal for both layouts, so the float case carries the
        // same audio and differs in the sample type the encoder has to read.
        block->CopyAudioFromMemoryToBuffer(pcm.data() + static_cast<std::size_t>(f) * c.frame, 16, false,
                                           c.frame, 1, false);
        blocks.push_back(block);
    }
    return blocks;
}

void BM_Encode(benchmark::State& state)
{
    const Case c(state);
    const auto pcm = Signal(c.frame * kBatch);
    const auto blocks = Blocks(c, pcm);
    media::AudioEncoderSyncG726 encoder;
    if (!encoder.Setup(StreamFormat(c))) {
        // Returning here skips the timing loop, so a failed setup shows as an error and not as a
        // very fast codec.
        state.SkipWithError("setup failed");
        return;
    }
    uint64_t bytes = 0;
    encoder.OnEncodedData = [&bytes](const uint8_t*, uint64_t size, const SampleCounter&) { bytes += size; };
    auto output = std::make_shared<media::AlignedMemoryBuffer>();
    for (const auto& block : blocks) {
        encoder.Encode(output, *block, 0);  // warm-up: the output memory grows once
    }

    // One state for the whole run: G.726 is adaptive, and its predictor and step size carry over
    // from frame to frame, as they do in the encoder beside it.
    DirectState direct(c);
    std::vector<uint8_t> packet(static_cast<std::size_t>(c.Bytes()));
    long allocations = 0;
    // Separate counters, so that each side walks the frames in order however the calls of the two
    // are interleaved.
    int ours = 0, reference = 0;
    RunSideBySideMedians(
        state,
        [&] {
            // The difference of the two readings covers the codec call alone. The counter is
            // program-wide, so an allocation by another thread in that moment would be counted as
            // well.
            const long before = g_allocations.load(std::memory_order_relaxed);
            benchmark::DoNotOptimize(
                encoder.Encode(output, *blocks[static_cast<std::size_t>(ours++ % kBatch)], 0));
            allocations += g_allocations.load(std::memory_order_relaxed) - before;
        },
        [&] {
            const auto f = static_cast<std::size_t>(reference++ % kBatch);
            benchmark::DoNotOptimize(
                g726_encode(direct.state, packet.data(), pcm.data() + f * c.frame, c.frame));
        });
    // Dividing by the iterations takes one call of our side per iteration for granted, as does the
    // check below.
    state.counters["allocs_per_frame"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations());
    // Warm-up frames went through the same callback, hence the added kBatch. At 60 bytes per frame
    // and 100 iterations the total must be 60 * (20 + 100) = 7200; an encoder that held back or
    // dropped data would fail here.
    if (bytes != static_cast<uint64_t>(c.Bytes()) * (static_cast<uint64_t>(kBatch) + state.iterations())) {
        state.SkipWithError("unexpected payload size");
    }
}

void BM_Decode(benchmark::State& state)
{
    const Case c(state);
    const auto pcm = Signal(c.frame * kBatch);
    std::vector<std::vector<uint8_t>> packets;
    {
        // Packets come from the library directly, so the decoder's input does not depend on our
        // encoder. One state encodes the frames in sequence, which keeps the adaptation
        // continuous; the scope frees it before any timing.
        DirectState encoder(c);
        for (int f = 0; f < kBatch; ++f) {
            std::vector<uint8_t> packet(static_cast<std::size_t>(c.Bytes()));
            g726_encode(encoder.state, packet.data(), pcm.data() + static_cast<std::size_t>(f) * c.frame,
                        c.frame);
            packets.push_back(std::move(packet));
        }
    }
    // The same bytes again, in the buffer type our decoder takes; the reference reads the plain
    // vectors.
    std::vector<std::shared_ptr<media::AlignedMemoryBuffer>> payloads;
    for (const auto& p : packets) {
        payloads.push_back(std::make_shared<media::AlignedMemoryBuffer>());
        payloads.back()->PutDataToBuffer(0, p.data(), static_cast<unsigned long>(p.size()));
    }

    media::AudioDecoderSyncG726 decoder;
    if (!decoder.Setup(StreamFormat(c))) {
        state.SkipWithError("setup failed");
        return;
    }
    // The receiver's shape: a decode buffer of one frame, decoded into at position 0.
    const auto type = c.sixteen ? AudioCodecType::PCM16Fixed : AudioCodecType::PCM32Float;
    auto out = media::AudioBuffer::Allocate(media::AudioFormat(type, 8000, 1), SampleCounter(c.frame));
    uint64_t samples = 0;
    for (const auto& payload : payloads) {
        samples += decoder.Decode(payload, *out, 0);  // warm-up
    }

    DirectState direct(c);
    std::vector<int16_t> decoded(static_cast<std::size_t>(c.frame));
    long allocations = 0;
    int ours = 0, reference = 0;
    RunSideBySideMedians(
        state,
        [&] {
            const long before = g_allocations.load(std::memory_order_relaxed);
            // The returned count is summed for the check at the end, which also keeps the result
            // in use.
            samples += decoder.Decode(payloads[static_cast<std::size_t>(ours++ % kBatch)], *out, 0);
            allocations += g_allocations.load(std::memory_order_relaxed) - before;
        },
        [&] {
            const auto& p = packets[static_cast<std::size_t>(reference++ % kBatch)];
            benchmark::DoNotOptimize(
                g726_decode(direct.state, decoded.data(), p.data(), static_cast<int>(p.size())));
        });
    state.counters["allocs_per_frame"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations());
    // Warm-up included again: 160-sample frames and 100 iterations must give 160 * (20 + 100) =
    // 19200 samples.
    if (samples != static_cast<uint64_t>(c.frame) * (static_cast<uint64_t>(kBatch) + state.iterations())) {
        state.SkipWithError("unexpected sample count");
    }
}

// Eight cases: two frame sizes, two bitrates, two sample types. The order of names and values is
// the one Case reads back through state.range().
void Cases(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"frame", "bitrate", "s16"});
    for (int frame : {160, 2736}) {
        for (int bitrate : {24000, 40000}) {
            for (int sixteen : {1, 0}) {
                b->Args({frame, bitrate, sixteen});
            }
        }
    }
}

}  // namespace

BENCHMARK(BM_Encode)->Apply(Cases);
BENCHMARK(BM_Decode)->Apply(Cases);

BENCHMARK_MAIN();
