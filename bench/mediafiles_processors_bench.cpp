// The last elements of a file playback chain on 1024-frame buffers, each beside the bare audio-buffer
// routines it calls, run on preallocated buffers in the same run: the copy-converter (16-bit stereo to
// 32-bit float) beside CopyAudioSamplesFrom, and the six-to-two channel mixer beside its channel
// selections, mean and weighted adds (and the final conversion when the output is 16-bit). The counters
// give ns per frame, the ratio, the allocations per pull of each side, and the time of a bare pull
// through a transparent element from the same source (the buffer handles' cost, part of "ours").
#include "side_by_side.h"

#include "media/buffers/audio_buffer.h"
#include "media/buffers/media_buffer.h"
#include "media/elements/media_stream_id.h"
#include "media/formats/video_codec_type.h"
#include "mediafiles/audio_stream_channel_mixer.h"
#include "mediafiles/copy_convert_media_processor.h"
#include "mediafiles/transparent_media_processor.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace {
thread_local uint64_t allocations = 0;
}  // namespace

// Every operator new of the program is counted, so the counters can show what one pull allocates.
[[gnu::noinline]] void* operator new(std::size_t size)
{
    ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size)
{
    return operator new(size);
}
[[gnu::noinline]] void operator delete(void* p) noexcept
{
    std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p) noexcept
{
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

using media::AudioCodecType;
using media::SampleCounter;

std::shared_ptr<const media::AudioFormat> Format(AudioCodecType type, unsigned channels)
{
    return std::make_shared<const media::AudioFormat>(type, 44100, channels);
}

// Hands out the same buffer on every pull: what the element does to it is the measured work.
class BlockSource : public media::IMediaSource
{
public:
    BlockSource(AudioCodecType type, unsigned channels, SampleCounter frames)
        : stream(L"bench"), frames(frames)
    {
        block = media::AudioBuffer::Allocate(Format(type, channels), frames);
        std::vector<double> values(static_cast<size_t>(frames) * channels);
        for (size_t i = 0; i < values.size(); ++i) {
            values[i] = 0.5 * std::sin(0.013 * static_cast<double>(i));
        }
        block->PutAudioToBuffer(values.data(), 64, true, frames, channels, false, 0, 0, frames);
    }

    media::MediaBuffer GetMediaData() override
    {
        media::MediaBuffer b;
        b.audioBuffer = block;
        b.streamId = stream;
        return b;
    }
    AudioCodecType SuggestAudioFormat(AudioCodecType type, media::MediaStreamID) override { return type; }
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType, media::MediaStreamID) override
    {
        return media::VideoCodecType::Undefined;
    }
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter, media::MediaStreamID) override
    {
        return frames;
    }

    media::MediaStreamID stream;
    SampleCounter frames;
    media::AudioBufferPtr block;
};

// Allocations of one call of work, averaged over some calls.
template <typename Work> double AllocationsPerCall(Work work)
{
    constexpr int calls = 100;
    const uint64_t before = allocations;
    for (int i = 0; i < calls; ++i) {
        work();
    }
    return static_cast<double>(allocations - before) / calls;
}

// The time of one pull through the transparent element from the same source: what handing a buffer
// along the chain costs before any element does work on it.
double PullNs(const std::shared_ptr<media::IMediaSource>& source)
{
    auto element = media::CreateTransparentMediaProcessor();
    element->ConnectMediaSource(source);
    constexpr int pulls = 20000;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < pulls; ++i) {
        media::MediaBuffer b = element->GetMediaData();
        benchmark::DoNotOptimize(b.audioBuffer.get());
    }
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / pulls;
}

template <typename Ours, typename Reference>
void Measure(benchmark::State& state, const std::shared_ptr<BlockSource>& source, Ours ours,
             Reference reference)
{
    const double oursAllocations = AllocationsPerCall(ours);
    const double referenceAllocations = AllocationsPerCall(reference);
    state.counters["pull_ns"] = PullNs(source);
    RunSideBySideMedians(state, ours, reference);
    state.counters["ours_ns_per_frame"] = state.counters["ours_ns"] / static_cast<double>(source->frames);
    state.counters["ref_ns_per_frame"] = state.counters["ref_ns"] / static_cast<double>(source->frames);
    state.counters["ours_allocs"] = oursAllocations;
    state.counters["ref_allocs"] = referenceAllocations;
}

// Range 0: frames per buffer.
void CopyConvert(benchmark::State& state)
{
    const SampleCounter frames = state.range(0);
    auto source = std::make_shared<BlockSource>(AudioCodecType::PCM16Fixed, 2, frames);
    auto converter = media::CreateCopyConvertMediaProcessor();
    converter->SelectStreamToProcess(source->stream, media::MediaType::Audio);
    converter->ConnectMediaSource(source);
    auto target = media::AudioBuffer::Allocate(Format(AudioCodecType::PCM32Float, 2), frames);
    Measure(
        state, source,
        [&] {
            media::MediaBuffer b = converter->GetMediaData();
            benchmark::DoNotOptimize(b.audioBuffer->GetMemoryPtr());
        },
        [&] {
            target->CopyAudioSamplesFrom(*source->block);
            benchmark::DoNotOptimize(target->GetMemoryPtr());
            benchmark::ClobberMemory();
        });
}
BENCHMARK(CopyConvert)->ArgName("frames")->Arg(1024)->Arg(4096);

// Range 0: the output type.
void SixToTwo(benchmark::State& state)
{
    const auto outputType = static_cast<AudioCodecType>(state.range(0));
    constexpr SampleCounter kFrames = 1024;
    auto source = std::make_shared<BlockSource>(AudioCodecType::PCM32Float, 6, kFrames);
    auto mixer = media::CreateAudioStreamChannelMixer(media::ChannelMixerType::Standard);
    mixer->SelectStreamToProcess(source->stream, media::MediaType::Audio);
    mixer->SuggestAudioFormat(outputType, source->stream);
    mixer->SetupChannelMixing(6, 2, 44100);
    mixer->ConnectMediaSource(source);

    auto stereo = media::AudioBuffer::Allocate(Format(AudioCodecType::PCM32Float, 2), kFrames);
    auto three = media::AudioBuffer::Allocate(Format(AudioCodecType::PCM32Float, 3), kFrames);
    auto mono = media::AudioBuffer::Allocate(Format(AudioCodecType::PCM32Float, 1), kFrames);
    auto output = media::AudioBuffer::Allocate(Format(outputType, 2), kFrames);
    const bool convert = outputType != AudioCodecType::PCM32Float;
    Measure(
        state, source,
        [&] {
            media::MediaBuffer b = mixer->GetMediaData();
            benchmark::DoNotOptimize(b.audioBuffer->GetMemoryPtr());
        },
        [&] {
            const media::AudioBuffer& in = *source->block;
            stereo->SelectAudioChannelsFrom(in, 0x03);
            three->SelectAudioChannelsFrom(in, 0x1C);
            mono->MixChannelsFromBufferPartAndPutToMonoBuffer(*three, 0, 0, kFrames);
            stereo->MixAudioSamplesByMaskFromBufferPartInterleaved(*mono, 0x01, 0, 0, kFrames, 1.0, 0.707);
            stereo->MixAudioSamplesByMaskFromBufferPartInterleaved(*mono, 0x02, 0, 0, kFrames, 1.0, 0.707);
            if (convert) {
                output->CopyAudioSamplesFrom(*stereo);
            }
            benchmark::DoNotOptimize(stereo->GetMemoryPtr());
            benchmark::DoNotOptimize(output->GetMemoryPtr());
            benchmark::ClobberMemory();
        });
}
BENCHMARK(SixToTwo)
    ->ArgName("output_type")
    ->Arg(static_cast<int>(AudioCodecType::PCM32Float))
    ->Arg(static_cast<int>(AudioCodecType::PCM16Fixed));

}  // namespace

BENCHMARK_MAIN();
