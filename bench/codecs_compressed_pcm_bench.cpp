// The compressed-PCM encoder and decoder beside the work no implementation can avoid, on the same block in
// the same run. Encode is measured against converting every float sample to the wire type plus one noise
// gate step per sample; decode against converting a block of wire samples to float. Cases: 2, 16 and 64
// channels at 48 kHz, 1-ms and 10-ms blocks, all gates open or every second channel silent, plus 16-bit
// input through the encoder's converted copy. Counts operator new calls inside the codec calls
// (allocs_per_call), which must be 0 once the converted copy and the output memory have their size.
#include "allocation_counter.h"
#include "codecs/compressed_pcm/compressed_pcm_decoder.h"
#include "codecs/compressed_pcm/compressed_pcm_encoder.h"
#include "dsp/analysis/noise_gate.h"
#include "dsp/convert/convert_samples.h"
#include "media/buffers/aligned_memory_buffer.h"
#include "media/buffers/audio_buffer.h"
#include "media/codec/audio_format_compressed_pcm.h"
#include "side_by_side.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

using media::AudioCodecType;

constexpr unsigned kRate = 48000;

struct Case
{
    unsigned channels;
    uint32_t blockMs;
    bool halfClosed;

    explicit Case(const benchmark::State& state)
        : channels(static_cast<unsigned>(state.range(0))), blockMs(static_cast<uint32_t>(state.range(1))),
          halfClosed(state.range(2) != 0)
    {}
    std::size_t Frames() const { return std::size_t(kRate / 1000) * blockMs; }
    std::size_t Samples() const { return Frames() * channels; }
};

media::AudioFormat StreamFormat(const Case& c)
{
    auto params = std::make_shared<media::CompressedPcmAudioCodecParameters>();
    params->PcmCodecType = AudioCodecType::PCM16Fixed;
    params->FrameLengthMs = c.blockMs;
    return media::AudioFormat(AudioCodecType::CompressedPCM, kRate, c.channels, params);
}

// Noise well above the gate threshold; with halfClosed every odd channel is silent.
media::AudioBufferPtr Input(const Case& c)
{
    auto buffer = media::AudioBuffer::Allocate(
        media::AudioFormat(AudioCodecType::PCM32Float, kRate, c.channels), media::SampleCounter(c.Frames()));
    auto* samples = reinterpret_cast<float*>(buffer->GetMemoryPtr());
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (std::size_t f = 0; f < c.Frames(); ++f) {
        for (unsigned ch = 0; ch < c.channels; ++ch) {
            samples[f * c.channels + ch] = (c.halfClosed && ch % 2) ? 0.0f : noise(rng);
        }
    }
    return buffer;
}

// Encodes float input in place, or 16-bit input through the converted copy; the reference then also
// converts the input to float first.
void EncodeFrom(benchmark::State& state, AudioCodecType inputType)
{
    const Case c(state);
    media::AudioEncoderSyncCompressedPcm encoder;
    encoder.Setup(StreamFormat(c));
    uint64_t bytes = 0;
    encoder.OnEncodedData = [&bytes](const uint8_t*, uint64_t size, const media::SampleCounter&) {
        bytes += size;
    };
    auto memory = std::make_shared<media::AlignedMemoryBuffer>();
    auto floats = Input(c);
    auto input = floats;
    if (inputType != AudioCodecType::PCM32Float) {
        input = media::AudioBuffer::Allocate(media::AudioFormat(inputType, kRate, c.channels),
                                             media::SampleCounter(c.Frames()));
        input->CopyAudio(*floats, 0, 0, 0);
    }
    encoder.Encode(memory, *input, 0);  // sizes the output memory and the converted copy

    const auto* source = reinterpret_cast<const float*>(floats->GetMemoryPtr());
    std::vector<float> converted(c.Samples());
    std::vector<int16_t> wire(c.Samples());
    std::vector<dsp::NoiseGateControl> gates(c.channels);
    long calls = 0;
    long allocations = 0;
    RunSideBySide(
        state, c.Samples(),
        [&] {
            const long before = g_allocations.load(std::memory_order_relaxed);
            benchmark::DoNotOptimize(encoder.Encode(memory, *input, 0));
            allocations += g_allocations.load(std::memory_order_relaxed) - before;
            ++calls;
        },
        [&] {
            const float* from = source;
            if (inputType != AudioCodecType::PCM32Float) {
                dsp::CopyConvertSamples<float, int16_t>(
                    converted.data(), reinterpret_cast<const int16_t*>(input->GetMemoryPtr()), c.Samples());
                from = converted.data();
            }
            dsp::CopyConvertSamples<int16_t, float>(wire.data(), from, c.Samples());
            bool open = false;
            for (std::size_t f = 0; f < c.Frames(); ++f) {
                for (unsigned ch = 0; ch < c.channels; ++ch) {
                    open ^= gates[ch].ProcessSample(from[f * c.channels + ch]);
                }
            }
            benchmark::DoNotOptimize(open);
            benchmark::DoNotOptimize(wire.data());
        });
    state.counters["allocs_per_call"] = double(allocations) / double(calls);
    state.counters["bytes_per_block"] = double(bytes) / double(calls + 1);
}

void Encode(benchmark::State& state)
{
    EncodeFrom(state, AudioCodecType::PCM32Float);
}

void EncodeInt16Input(benchmark::State& state)
{
    EncodeFrom(state, AudioCodecType::PCM16Fixed);
}

void Decode(benchmark::State& state)
{
    const Case c(state);
    media::AudioEncoderSyncCompressedPcm encoder;
    encoder.Setup(StreamFormat(c));
    std::vector<std::shared_ptr<media::AlignedMemoryBuffer>> packets;
    encoder.OnEncodedData = [&packets](const uint8_t* data, uint64_t size, const media::SampleCounter&) {
        auto packet = std::make_shared<media::AlignedMemoryBuffer>();
        packet->PushBack(data, static_cast<unsigned long>(size));
        packets.push_back(packet);
    };
    auto input = Input(c);
    encoder.Encode(std::make_shared<media::AlignedMemoryBuffer>(), *input, 0);

    media::AudioDecoderSyncCompressedPcm decoder;
    decoder.Setup(StreamFormat(c));
    auto output = media::AudioBuffer::Allocate(
        media::AudioFormat(AudioCodecType::PCM32Float, kRate, c.channels), media::SampleCounter(c.Frames()));
    std::vector<int16_t> wire(c.Samples());
    dsp::CopyConvertSamples<int16_t, float>(
        wire.data(), reinterpret_cast<const float*>(input->GetMemoryPtr()), c.Samples());
    std::vector<float> converted(c.Samples());
    long calls = 0;
    long allocations = 0;
    RunSideBySide(
        state, c.Samples(),
        [&] {
            const long before = g_allocations.load(std::memory_order_relaxed);
            media::SampleCounter position = 0;
            for (const auto& p : packets) {
                position += static_cast<media::SampleCounter>(decoder.Decode(p, *output, position));
            }
            benchmark::DoNotOptimize(position);
            allocations += g_allocations.load(std::memory_order_relaxed) - before;
            ++calls;
        },
        [&] {
            dsp::CopyConvertSamples<float, int16_t>(converted.data(), wire.data(), c.Samples());
            benchmark::DoNotOptimize(converted.data());
        });
    state.counters["allocs_per_call"] = double(allocations) / double(calls);
    state.counters["packets"] = double(packets.size());
}

void Cases(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"channels", "ms", "half_closed"});
    for (int channels : {2, 16, 64}) {
        for (int ms : {1, 10}) {
            for (int halfClosed : {0, 1}) {
                b->Args({channels, ms, halfClosed});
            }
        }
    }
}

}  // namespace

BENCHMARK(Encode)->Apply(Cases);
BENCHMARK(EncodeInt16Input)->ArgNames({"channels", "ms", "half_closed"})->Args({16, 1, 0})->Args({64, 10, 1});
BENCHMARK(Decode)->Apply(Cases);

BENCHMARK_MAIN();
