// The test-signal sources, one block per pull (mono 32-bit float at 48 kHz, the block released before
// the next pull), each beside the signal generator it wraps called directly into a reused buffer: the
// sine source beside AUDIO_SIN_GEN::GetSinusData, the white-noise source beside the white generator.
#include "side_by_side.h"

#include "dsp/generators/generators.h"
#include "dsp/generators/sine_table.h"
#include "processors/audio_stream_generator.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

std::shared_ptr<media::IMediaStreamGenerator> MakeSource(media::AudioGeneratorType type, int64_t frames)
{
    media::SinusToneAudioGeneratorInfo info;
    info.format = std::make_shared<media::AudioFormat>(media::AudioCodecType::PCM32Float, 48000, 1);
    info.blockSize = frames;
    info.frequency = 440;
    info.gain = 0.5f;
    info.streamId = media::MediaStreamID(L"bench");
    return media::CreateAudioStreamGenerator(type, &info);
}

void BM_SineBlock(benchmark::State& state)
{
    const auto frames = static_cast<unsigned>(state.range(0));
    const auto source = MakeSource(media::AudioGeneratorType::SinusTone, frames);
    AUDIO_SIN_GEN reference;
    reference.SetFrequency(48000, 440);
    reference.SetGain(0.5);
    std::vector<float> buffer(frames);
    RunSideBySideMedians(
        state,
        [&] {
            const media::MediaBuffer block = source->GetMediaData();
            benchmark::DoNotOptimize(block.audioBuffer->GetMemoryPtr());
        },
        [&] {
            reference.GetSinusData(buffer.data(), frames, 1, 32, true, 1);
            benchmark::DoNotOptimize(buffer.data());
        });
}
BENCHMARK(BM_SineBlock)->Arg(48)->Arg(480);

void BM_WhiteNoiseBlock(benchmark::State& state)
{
    const auto frames = static_cast<unsigned long>(state.range(0));
    const auto source = MakeSource(media::AudioGeneratorType::WhiteNoise, state.range(0));
    const auto reference = dsp::signal::CreateAudioGenerator(dsp::signal::AudioGeneratorType::WhiteNoise);
    reference->SetGain(0.5);
    std::vector<float> buffer(frames);
    RunSideBySideMedians(
        state,
        [&] {
            const media::MediaBuffer block = source->GetMediaData();
            benchmark::DoNotOptimize(block.audioBuffer->GetMemoryPtr());
        },
        [&] {
            reference->GetGeneratedAudioData(buffer.data(), frames, 1, 1, 0);
            benchmark::DoNotOptimize(buffer.data());
        });
}
BENCHMARK(BM_WhiteNoiseBlock)->Arg(48)->Arg(480);

}  // namespace

BENCHMARK_MAIN();
