// The Opus frame codec beside libopus called directly on the same data (opus_encode_float /
// opus_decode_float and their 16-bit and multistream forms), for 10- and 20-ms frames of 1, 2 and 6
// channels. Counts every heap allocation (malloc and its kin, which operator new uses) made inside our
// calls once warmed up: the steady state must make none.
#include "codecs/opus/audio_decoder_sync_opus.h"
#include "codecs/opus/audio_encoder_sync_opus.h"
#include "media/buffers/aligned_memory_buffer.h"
#include "media/buffers/audio_buffer.h"
#include "media/codec/audio_format_opus.h"
#include "media/formats/audio_format.h"
#include "side_by_side.h"

#include <benchmark/benchmark.h>
#include <opus.h>
#include <opus_multistream.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

extern "C" {
// These are glibc's own entry points behind the public allocation functions. The replacements
// below forward to them, because calling malloc from within malloc would recurse without end.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {
// Only the allocations of the measuring thread while it runs our code count.
thread_local bool t_counting = false;
// Grows for the life of the thread and is not reset, so a reader has to take the difference
// between two readings, as Counted does.
thread_local long t_allocations = 0;

// Runs inside every replaced allocation function, so it must not allocate itself. It touches two
// thread-local scalars with constant initialisers and nothing else.
inline void Count()
{
    if (t_counting) {
        ++t_allocations;
    }
}
}  // namespace

extern "C" {
// A definition in the executable takes the place of the C library's, so calls from linked
// libraries and from the default operator new arrive here too. free needs no counterpart, because
// the blocks still come from glibc's own heap.
void* malloc(std::size_t size)
{
    Count();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size)
{
    Count();
    return __libc_calloc(count, size);
}
// Each call counts as one allocation, even when the block is resized in place.
void* realloc(void* p, std::size_t size)
{
    Count();
    return __libc_realloc(p, size);
}
// Reports failure through its return value and not through errno, unlike the other functions here.
int posix_memalign(void** out, std::size_t alignment, std::size_t size)
{
    Count();
    *out = __libc_memalign(alignment, size);
    return *out ? 0 : 12;  // ENOMEM
}
void* aligned_alloc(std::size_t alignment, std::size_t size)
{
    Count();
    return __libc_memalign(alignment, size);
}
}

namespace {

using media::AudioCodecType;
using media::SampleCounter;

// With 480-sample frames a batch is 50 * 480 = 24000 samples per channel, half a second of sound;
// with 960 it is one second.
constexpr int kBatch = 50;       // frames per timed batch
constexpr int kBitrate = 32000;  // per channel

struct Case
{
    int channels;
    int frame;  // samples per channel at 48 kHz
    bool sixteen;
};

// The positions must match the order in which Cases passes its arguments: channels, frame, s16.
Case CaseOf(const benchmark::State& state)
{
    return {static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), state.range(2) != 0};
}

std::shared_ptr<media::AudioFormat> Format(const Case& c)
{
    auto params = std::make_shared<media::OpusAudioCodecParameters>();
    // Any length other than 480 is taken as 20 ms, so a new frame length in Cases also needs its
    // own mapping here.
    params->FrameSize = c.frame == 480 ? opus::FrameSize::Ms10 : opus::FrameSize::Ms20;
    // The codec takes the total for all channels: six channels give 6 * 32000 = 192000 bit/s.
    // DirectEncoder computes the same figure.
    params->Bitrate = kBitrate * c.channels;
    params->Application = opus::AppType::Audio;
    return std::make_shared<media::AudioFormat>(AudioCodecType::OPUS, 48000, c.channels, params);
}

// Builds interleaved samples with a different tone in each channel: 300 Hz in channel 0, 470 Hz in
// channel 1, up to 1150 Hz in channel 5. Sample i of channel c lies at i * channels + c.
std::vector<float> Signal(int channels, int frames)
{
    std::vector<float> pcm(static_cast<std::size_t>(channels) * frames);
    for (int i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            pcm[static_cast<std::size_t>(i) * channels + c] =
                static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * (300 + 170 * c) * i / 48000.0));
        }
    }
    return pcm;
}

// One library encoder set up as ours is (same requests, same order).
struct DirectEncoder
{
    explicit DirectEncoder(const Case& c)
    {
        int error = 0;
        const unsigned char mapping[6] = {0, 1, 2, 3, 4, 5};
        // The plain libopus encoder takes one or two channels, so six need the multistream form.
        // It is set up with one stream per channel and no coupled pairs, and the identity mapping
        // sends channel k to stream k.
        if (c.channels > 2) {
            multi = opus_multistream_encoder_create(48000, c.channels, c.channels, 0, mapping,
                                                    OPUS_APPLICATION_AUDIO, &error);
        } else {
            single = opus_encoder_create(48000, c.channels, OPUS_APPLICATION_AUDIO, &error);
        }
        // Raw request numbers are used in place of the OPUS_SET_ macros so that one table can
        // drive both ctl functions. Each of these requests takes a single integer, which is what
        // lets them share the array.
        const int requests[][2] = {{OPUS_SET_INBAND_FEC_REQUEST, 0},
                                   {OPUS_SET_PACKET_LOSS_PERC_REQUEST, 0},
                                   {OPUS_SET_SIGNAL_REQUEST, OPUS_AUTO},
                                   {OPUS_SET_DTX_REQUEST, 0},
                                   {OPUS_SET_COMPLEXITY_REQUEST, 9},
                                   {OPUS_SET_BITRATE_REQUEST, kBitrate * c.channels},
                                   {OPUS_SET_VBR_REQUEST, 1},
                                   {OPUS_SET_VBR_CONSTRAINT_REQUEST, 0}};
        for (const auto& r : requests) {
            if (multi) {
                opus_multistream_encoder_ctl(multi, r[0], r[1]);
            } else {
                opus_encoder_ctl(single, r[0], r[1]);
            }
        }
    }
    // One of the two pointers is null in each instance. Both destroy calls still run, which works
    // because libopus hands the pointer on to free.
    ~DirectEncoder()
    {
        opus_multistream_encoder_destroy(multi);
        opus_encoder_destroy(single);
    }
    // Takes the frame length in samples per channel and returns the packet size in bytes, or a
    // negative libopus error code. The out buffer must hold at least 1472 bytes, the limit given
    // to the library.
    int Encode(const float* pcm, int frame, unsigned char* out)
    {
        return multi ? opus_multistream_encode_float(multi, pcm, frame, out, 1472)
                     : opus_encode_float(single, pcm, frame, out, 1472);
    }
    int Encode(const int16_t* pcm, int frame, unsigned char* out)
    {
        return multi ? opus_multistream_encode(multi, pcm, frame, out, 1472)
                     : opus_encode(single, pcm, frame, out, 1472);
    }
    OpusEncoder* single = nullptr;
    OpusMSEncoder* multi = nullptr;
};

struct DirectDecoder
{
    // Mirrors the stream layout of DirectEncoder. Layout and mapping must stay equal in both, or
    // the channels of a six-channel packet would not be split the way they were joined.
    explicit DirectDecoder(int channels)
    {
        int error = 0;
        const unsigned char mapping[6] = {0, 1, 2, 3, 4, 5};
        if (channels > 2) {
            multi = opus_multistream_decoder_create(48000, channels, channels, 0, mapping, &error);
        } else {
            single = opus_decoder_create(48000, channels, &error);
        }
    }
    ~DirectDecoder()
    {
        opus_multistream_decoder_destroy(multi);
        opus_decoder_destroy(single);
    }
    // The frames argument is the room in pcm per channel, not the total number of values. The
    // final 0 asks for a normal decode and not for recovery from in-band error correction data.
    int Decode(const std::vector<uint8_t>& p, float* pcm, int frames)
    {
        const auto n = static_cast<opus_int32>(p.size());
        return multi ? opus_multistream_decode_float(multi, p.data(), n, pcm, frames, 0)
                     : opus_decode_float(single, p.data(), n, pcm, frames, 0);
    }
    int Decode(const std::vector<uint8_t>& p, int16_t* pcm, int frames)
    {
        const auto n = static_cast<opus_int32>(p.size());
        return multi ? opus_multistream_decode(multi, p.data(), n, pcm, frames, 0)
                     : opus_decode(single, p.data(), n, pcm, frames, 0);
    }
    OpusDecoder* single = nullptr;
    OpusMSDecoder* multi = nullptr;
};

// Runs ours, counting the allocations it makes.
template <typename F> auto Counted(long& allocations, F&& ours)
{
    // The callable is copied into the wrapper but the total is held by reference, so the caller's
    // variable must outlive the wrapper. The total adds up over all runs of the wrapper.
    return [&allocations, ours]() mutable {
        const long before = t_allocations;
        t_counting = true;
        ours();
        t_counting = false;
        allocations += t_allocations - before;
    };
}

void BM_Encode(benchmark::State& state)
{
    const Case c = CaseOf(state);
    const auto pcm = Signal(c.channels, c.frame * kBatch);
    const auto type = c.sixteen ? AudioCodecType::PCM16Fixed : AudioCodecType::PCM32Float;
    auto input = media::AudioBuffer::Allocate(media::AudioFormat(type, 48000, c.channels));
    // For the 16-bit cases the conversion from float happens here, ahead of the measurement, so
    // that both encoders later read finished samples.
    input->CopyAudioFromMemoryToBuffer(pcm.data(), 32, true, c.frame * kBatch, c.channels, false);
    // The sender's shape: one frame per call, in a block of exactly one frame.
    std::vector<media::AudioBufferPtr> blocks;
    for (int f = 0; f < kBatch; ++f) {
        blocks.push_back(media::AudioBuffer::Allocate(media::AudioFormat(type, 48000, c.channels),
                                                      SampleCounter(c.frame)));
        // Copies frame f to the start of its own block: with 480-sample frames, block 2 takes
        // samples 960 to 1439 of the input.
        blocks.back()->CopyAudio(*input, 0, SampleCounter(f) * c.frame, c.frame);
    }

    media::AudioEncoderSyncOpus encoder;
    if (!encoder.Setup(*Format(c))) {
        state.SkipWithError("setup failed");
        return;
    }
    long bytes = 0;
    // The callback does a plain addition and so adds no allocation to the count.
    encoder.OnEncodedData = [&bytes](const uint8_t*, uint64_t size, const SampleCounter&) {
        bytes += static_cast<long>(size);
    };
    auto output = std::make_shared<media::AlignedMemoryBuffer>();
    DirectEncoder direct(c);
    std::vector<unsigned char> packet(1472);
    const auto runOurs = [&] {
        for (const auto& block : blocks) {
            benchmark::DoNotOptimize(encoder.Encode(output, *block, 0));
        }
    };
    // Called without the Counted wrapper, so first-use allocations stay out of the result.
    runOurs();  // warm-up: the output buffer grows once
    long allocations = 0;
    RunSideBySide(state, kBatch, Counted(allocations, runOurs), [&] {
        for (const auto& block : blocks) {
            // Both sides read the very same block memory; the case decides whether its bytes are
            // taken as 16-bit integers or floats.
            const unsigned char* samples = block->GetMemoryPtr();
            benchmark::DoNotOptimize(
                c.sixteen ? direct.Encode(reinterpret_cast<const int16_t*>(samples), c.frame, packet.data())
                          : direct.Encode(reinterpret_cast<const float*>(samples), c.frame, packet.data()));
        }
    });
    // The divisor takes one run of our batch per iteration. One allocation in each batch of 50
    // frames would read as 0.02, and one in each frame as 1.
    state.counters["allocs_per_frame"] =
        static_cast<double>(allocations) / (static_cast<double>(state.iterations()) * kBatch);
}

void BM_Decode(benchmark::State& state)
{
    const Case c = CaseOf(state);
    const auto pcm = Signal(c.channels, c.frame * kBatch);
    std::vector<std::vector<uint8_t>> packets;
    {
        // The packets come from libopus, encoded from float even in the 16-bit cases, so both
        // decoders get the same stream and our encoder has no influence on the result. The inner
        // scope releases the encoder before any decoding.
        DirectEncoder encoder(c);
        std::vector<unsigned char> packet(1472);
        for (int f = 0; f < kBatch; ++f) {
            const int n = encoder.Encode(pcm.data() + static_cast<std::size_t>(f) * c.frame * c.channels,
                                         c.frame, packet.data());
            // A negative error code becomes an empty packet here; used directly it would place the
            // end of the range before its beginning.
            packets.emplace_back(packet.begin(), packet.begin() + std::max(n, 0));
        }
    }
    std::vector<std::shared_ptr<media::AlignedMemoryBuffer>> payloads;
    // Our decoder takes its payload in a library buffer, so the packets are copied into such
    // buffers now and not within the timed run.
    for (const auto& p : packets) {
        payloads.push_back(std::make_shared<media::AlignedMemoryBuffer>());
        payloads.back()->PutDataToBuffer(0, p.data(), static_cast<unsigned long>(p.size()));
    }

    media::AudioDecoderSyncOpus decoder;
    if (!decoder.Setup(*Format(c))) {
        state.SkipWithError("setup failed");
        return;
    }
    const auto type = c.sixteen ? AudioCodecType::PCM16Fixed : AudioCodecType::PCM32Float;
    // The receiver's shape: a decode buffer of one packet, decoded into at position 0.
    auto out =
        media::AudioBuffer::Allocate(media::AudioFormat(type, 48000, c.channels), SampleCounter(c.frame));
    DirectDecoder direct(c.channels);
    // Room for one packet over all channels, overwritten by each call. A case writes to one of the
    // two arrays, depending on its sample type.
    std::vector<float> refFloat(static_cast<std::size_t>(c.frame) * c.channels);
    std::vector<int16_t> ref16(refFloat.size());
    const auto runOurs = [&] {
        for (const auto& payload : payloads) {
            benchmark::DoNotOptimize(decoder.Decode(payload, *out, 0));
        }
    };
    // Lets the decoder make its first-use allocations before counting begins.
    runOurs();
    long allocations = 0;
    RunSideBySide(state, kBatch, Counted(allocations, runOurs), [&] {
        for (const auto& p : packets) {
            benchmark::DoNotOptimize(c.sixteen ? direct.Decode(p, ref16.data(), c.frame)
                                               : direct.Decode(p, refFloat.data(), c.frame));
        }
    });
    state.counters["allocs_per_frame"] =
        static_cast<double>(allocations) / (static_cast<double>(state.iterations()) * kBatch);
}

// Registers 3 * 2 * 2 = 12 cases for each benchmark it is applied to. The names and values must
// keep the order that CaseOf reads.
void Cases(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"channels", "frame", "s16"});
    for (int channels : {1, 2, 6}) {
        for (int frame : {480, 960}) {
            for (int sixteen : {0, 1}) {
                b->Args({channels, frame, sixteen});
            }
        }
    }
}

}  // namespace

BENCHMARK(BM_Encode)->Apply(Cases);
BENCHMARK(BM_Decode)->Apply(Cases);

BENCHMARK_MAIN();
