// The chain processors on one 10 ms block (480 frames at 48 kHz) of 2 or 16 channels, each beside a
// reference doing the same job in the same run: the stream resampler beside libsoxr called directly with
// the same recipe, a running gain ramp beside a plain ramp loop, the peak-and-silence analyzer beside a
// plain per-channel absolute-maximum loop.
#include "side_by_side.h"

#include "media/buffers/audio_buffer.h"
#include "media/buffers/media_buffer.h"
#include "media/elements/media_stream_id.h"
#include "media/formats/video_codec_type.h"
#include "processors/audio_peak_silence_analyzer.h"
#include "processors/audio_stream_resampler.h"
#include "processors/gain_adjuster.h"

#include <benchmark/benchmark.h>
#include <soxr.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using media::AudioCodecType;
using media::SampleCounter;

// Connects a processor to a BlockSource, pulls blocks through it with GetMediaData and times each
// pull against a reference lambda. Set-up and buffer allocation for the reference happen before
// the timed part. The source returns the same memory on each pull, so a processor that writes in
// place changes what the next pull sees. Block size, reference loops and the planar channel
// offsets all rest on kFrames.
constexpr SampleCounter kFrames = 480;

// Hands out the same block on every pull: what each element does to it is the measured work.
class BlockSource : public media::IMediaSource
{
public:
    BlockSource(AudioCodecType type, unsigned channels) : stream(L"bench")
    {
        auto format = std::make_shared<const media::AudioFormat>(type, 48000, channels);
        block = media::AudioBuffer::Allocate(format, kFrames);
        std::vector<float> values(kFrames * channels);
        for (size_t i = 0; i < values.size(); ++i) {
            // The index runs over the samples of all channels, so neighbouring samples are 0.013
            // rad apart and the level stays within 0.5.
            values[i] = static_cast<float>(0.5 * std::sin(0.013 * static_cast<double>(i)));
        }
        block->PutAudioToBuffer(values.data(), 32, true, kFrames, channels, false, 0, 0, kFrames);
    }

    media::MediaBuffer GetMediaData() override
    {
        // Only the pointer to the block is handed on, so a pull costs no sample copy on the
        // source's side.
        media::MediaBuffer b;
        b.audioBuffer = block;
        b.streamId = stream;
        return b;
    }
    // Agrees to whatever type is asked for without converting the block, so callers must ask for
    // the type given to the constructor, as Resampler does.
    AudioCodecType SuggestAudioFormat(AudioCodecType type, media::MediaStreamID) override { return type; }
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType, media::MediaStreamID) override
    {
        return media::VideoCodecType::Undefined;
    }
    // Answers 480 whatever size is requested, because the block is allocated once and cannot
    // change length.
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter, media::MediaStreamID) override
    {
        return kFrames;
    }

    // The cast holds because the blocks here are created as PCM32Float or PCM32FloatP.
    float* Samples() { return reinterpret_cast<float*>(block->GetMemoryPtr()); }

    media::MediaStreamID stream;
    media::AudioBufferPtr block;
};

// Range 0: channels.
void Resampler(benchmark::State& state)
{
    const auto channels = static_cast<unsigned>(state.range(0));
    auto source = std::make_shared<BlockSource>(AudioCodecType::PCM32Float, channels);
    auto resampler = media::CreateAudioStreamResampler();
    resampler->SelectStreamToProcess(source->stream, media::MediaType::Audio);
    resampler->SuggestAudioFormat(AudioCodecType::PCM32Float, source->stream);
    // 441 frames are 10 ms at the 44100 Hz output rate, matching one input block: 480 * 44100 /
    // 48000 = 441.
    resampler->SuggestAudioBufferSampleSize(441, source->stream);
    resampler->SetupResampling(channels, 48000, 44100);
    resampler->ConnectMediaSource(source);

    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    // One thread keeps soxr's work on the calling thread.
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_t soxr = soxr_create(48000, 44100, channels, nullptr, &io, &quality, &runtime);
    // Sized in samples, while soxr_process takes its capacity in frames per channel. A 480-frame
    // block yields about 441 frames, well below the 960 allowed.
    std::vector<float> out(2 * kFrames * channels);
    // Runs the resampler in before timing, so its start-up work stays out of the figures.
    for (int i = 0; i < 100; ++i) {
        resampler->GetMediaData();
    }
    RunSideBySideMedians(
        state,
        [&] {
            media::MediaBuffer b = resampler->GetMediaData();
            benchmark::DoNotOptimize(b.audioBuffer.get());
        },
        [&] {
            size_t used = 0, made = 0;
            // The handle keeps its filter state between calls, so repeated blocks are treated as
            // one continuous stream and the frames made can differ from call to call.
            soxr_process(soxr, source->Samples(), kFrames, &used, out.data(), 2 * kFrames, &made);
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        });
    soxr_delete(soxr);
}
BENCHMARK(Resampler)->ArgName("channels")->Arg(2)->Arg(16);

// Range 0: channels; range 1: 1 for planar blocks.
void GainRamp(benchmark::State& state)
{
    const auto channels = static_cast<unsigned>(state.range(0));
    const bool planar = state.range(1) != 0;
    auto source = std::make_shared<BlockSource>(
        planar ? AudioCodecType::PCM32FloatP : AudioCodecType::PCM32Float, channels);
    auto gain = media::CreateGainAdjuster();
    gain->ConnectMediaSource(source);
    // A ramp that stays near 1.0 for the whole run, so the block keeps its level however often it is scaled.
    gain->SetGain(1.001, 1e6);
    // A separate buffer of the block's size, so the reference loop never scales the samples the
    // gain adjuster is working on.
    std::vector<float> reference(source->block->GetDataSize() / sizeof(float), 0.5f);
    const float g0 = 1.0f;
    // Even at the last index for 16 channels, 7679, the product is about 7.7e-9, too small to move
    // a float from 1.0. The factor rounds to 1.0f and the samples stay at 0.5 over any number of
    // iterations.
    const float k = 1e-12f;
    RunSideBySideMedians(
        state,
        [&] {
            media::MediaBuffer b = gain->GetMediaData();
            benchmark::DoNotOptimize(b.audioBuffer.get());
        },
        [&] {
            float* x = reference.data();
            const int n = static_cast<int>(reference.size());
            // The ramp advances per sample, not per frame, so the same loop serves both layouts.
            for (int i = 0; i < n; ++i) {
                x[i] *= g0 + k * i;
            }
            benchmark::DoNotOptimize(x);
            benchmark::ClobberMemory();
        });
}
BENCHMARK(GainRamp)->ArgNames({"channels", "planar"})->ArgsProduct({{2, 16}, {0, 1}});

// Range 0: channels; range 1: 1 for planar blocks.
void Analyzer(benchmark::State& state)
{
    const auto channels = static_cast<unsigned>(state.range(0));
    const bool planar = state.range(1) != 0;
    auto source = std::make_shared<BlockSource>(
        planar ? AudioCodecType::PCM32FloatP : AudioCodecType::PCM32Float, channels);
    auto analyzer = media::CreateAudioPeakAndSilenceAnalyzer();
    analyzer->Setup(L"bench", channels, {});
    analyzer->ConnectMediaSource(source);
    float levelSum = 0;
    analyzer->SetLevelChangedCallback(
        4800, [&](unsigned long, float level, const media::MediaStreamID&) { levelSum += level; });
    std::vector<float> peaks(channels);
    RunSideBySideMedians(
        state,
        [&] {
            media::MediaBuffer b = analyzer->GetMediaData();
            benchmark::DoNotOptimize(b.audioBuffer.get());
        },
        [&] {
            // The same layout, read channel by channel.
            const float* x = source->Samples();
            // Planar channel c starts at c * 480 and steps by 1; interleaved starts at c and steps
            // by the channel count. For channel 1 of 2, frame 3 is x[483] or x[7]. The planar case
            // relies on the planes lying back to back.
            const size_t stride = planar ? 1 : channels;
            for (unsigned c = 0; c < channels; ++c) {
                const float* p = planar ? x + c * kFrames : x + c;
                float m = 0;
                for (SampleCounter f = 0; f < kFrames; ++f) {
                    const float a = std::fabs(p[f * stride]);
                    // A NaN compares false and leaves the running maximum as it was.
                    m = a > m ? a : m;
                }
                peaks[c] = m;
            }
            benchmark::DoNotOptimize(peaks.data());
            benchmark::ClobberMemory();
        });
    // Using the sum after the run keeps the callback's additions from being discarded as unused.
    benchmark::DoNotOptimize(levelSum);
}
BENCHMARK(Analyzer)->ArgNames({"channels", "planar"})->ArgsProduct({{2, 16}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
