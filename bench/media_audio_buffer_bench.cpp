// CopyAudio between the common layouts beside the bare conversion routine and memcpy of the same
// destination bytes, and the cost of making and releasing one audio buffer beside an aligned heap block.
// Counters: ours_ns, dsp_ns, memcpy_ns per block, and the ratios vs_dsp and vs_memcpy (ours / reference).
#include "common/memory/memory_buffer.h"
#include "dsp/convert/block_copy.h"
#include "media/buffers/audio_buffer.h"

#include "dsp_bench_support.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Measures audio block copies and buffer allocation by reading the clock between consecutive steps
// of one loop, summing each span and dividing by the iteration count. CopyBlock does the work for
// both copy benchmarks, which differ only in the type pair they pass, while Blocks supplies the
// channel and frame counts. Buffers, signal and scratch memory are prepared before the loop, so
// the copy figures exclude them. The allocation benchmark instead creates and releases its buffer
// inside the timed span.
constexpr uint32_t kS16 = 3;
constexpr uint32_t kS24 = 7;
constexpr uint32_t kF32P = 17;

// The type is a raw number cast to AudioCodecType, and the rate is fixed at 48000. The result is a
// shared pointer to a const format, so one format can serve many allocations.
media::AudioBuffer::FormatPtr Format(uint32_t type, unsigned channels)
{
    return std::make_shared<const media::AudioFormat>(media::AudioCodecType(type), 48000, channels, nullptr);
}

// One block from a source of srcType into a destination of dstType; args: channels, frames.
void CopyBlock(benchmark::State& state, uint32_t srcType, uint32_t dstType)
{
    // The order of the two arguments must match the one Blocks registers: channels first, then
    // frames.
    const auto channels = static_cast<unsigned>(state.range(0));
    const auto frames = static_cast<media::SampleCounter>(state.range(1));
    auto source = media::AudioBuffer::Allocate(Format(srcType, channels), frames);
    auto target = media::AudioBuffer::Allocate(Format(dstType, channels), frames);
    if (!source || !target) {
        state.SkipWithError("allocation refused");
        return;
    }
    // The bare routine takes bit depth, float flag and layout as separate arguments. Looking them
    // up from the same type numbers used for the allocations keeps both copies doing the same
    // conversion.
    const auto& src = media::GetPcmFormatInfo(media::AudioCodecType(srcType));
    const auto& dst = media::GetPcmFormatInfo(media::AudioCodecType(dstType));
    const auto placement = [](bool planar) {
        return planar ? dsp::AudioChannelPlacement::Planar : dsp::AudioChannelPlacement::Interleaved;
    };
    // A signal in the source's type, so conversions take their ordinary paths.
    if (src.isFloat) {
        // For 2 channels and 480 frames this makes 960 floats, or 3840 bytes. The copy length
        // comes from the buffer, so the signal must hold at least that many bytes.
        auto signal = dspbench::MakeSignal<float>(static_cast<std::size_t>(frames) * channels);
        std::memcpy(source->GetMemoryPtr(), signal.data(), source->GetDataSize());
    } else {
        // Any source that is not float is filled with 16-bit samples. A srcType with wider integer
        // samples would need its own signal here, because the memcpy length follows the buffer's
        // size.
        auto signal = dspbench::MakeSignal<short>(static_cast<std::size_t>(frames) * channels);
        std::memcpy(source->GetMemoryPtr(), signal.data(), source->GetDataSize());
    }
    // The three scratch blocks have the destination's size, not the source's. Stereo S16 to F32
    // with 480 frames reads 1920 bytes but writes 3840, and memcpy moves the latter.
    std::vector<unsigned char> direct(target->GetDataSize());
    std::vector<unsigned char> copyFrom(target->GetDataSize(), 1);
    std::vector<unsigned char> copyTo(target->GetDataSize());

    Clock::duration ours{}, routine{}, plain{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(target->CopyAudio(*source, 0, 0, 0));
        // Makes the compiler treat the written samples as observed, so the stores cannot be
        // dropped or moved past the next clock reading.
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        // Reads the same source as CopyAudio but writes to its own block, leaving the target
        // buffer untouched.
        benchmark::DoNotOptimize(dsp::CopyConvertAudio(direct.data(), dst.bitsPerSample, dst.isFloat, 0,
                                                       frames, channels, placement(dst.isPlanar),
                                                       source->GetMemoryPtr(), src.bitsPerSample, src.isFloat,
                                                       0, frames, channels, placement(src.isPlanar), frames));
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        // Letting the pointer escape stops the compiler from relying on the known fill value of
        // the source.
        benchmark::DoNotOptimize(copyFrom.data());
        std::memcpy(copyTo.data(), copyFrom.data(), copyTo.size());
        benchmark::ClobberMemory();
        const auto t3 = Clock::now();
        ours += t1 - t0;
        routine += t2 - t1;
        plain += t3 - t2;
    }
    const double n = static_cast<double>(state.iterations());
    const double oursNs = std::chrono::duration<double, std::nano>(ours).count() / n;
    const double dspNs = std::chrono::duration<double, std::nano>(routine).count() / n;
    const double memcpyNs = std::chrono::duration<double, std::nano>(plain).count() / n;
    state.counters["ours_ns"] = oursNs;
    state.counters["dsp_ns"] = dspNs;
    state.counters["memcpy_ns"] = memcpyNs;
    // A ratio above 1 means CopyAudio took longer: 300 ns against 200 ns gives 1.5. A zero
    // reference reports 0.
    state.counters["vs_dsp"] = dspNs > 0 ? oursNs / dspNs : 0;
    state.counters["vs_memcpy"] = memcpyNs > 0 ? oursNs / memcpyNs : 0;
}

void BM_CopyAudio_S16Interleaved_To_F32Planar(benchmark::State& state)
{
    CopyBlock(state, kS16, kF32P);
}

void BM_CopyAudio_F32Planar_To_S24Interleaved(benchmark::State& state)
{
    CopyBlock(state, kF32P, kS24);
}

// Channels × frames: 2 and 16 channels, 1 ms and 10 ms at 48 kHz.
void Blocks(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"ch", "frames"});
    for (int channels : {2, 16}) {
        for (int frames : {48, 480}) {
            // Registers four cases: (2, 48), (2, 480), (16, 48) and (16, 480).
            b->Args({channels, frames});
        }
    }
}

BENCHMARK(BM_CopyAudio_S16Interleaved_To_F32Planar)->Apply(Blocks);
BENCHMARK(BM_CopyAudio_F32Planar_To_S24Interleaved)->Apply(Blocks);

// One buffer of a 10 ms stereo float block made and released, beside the aligned heap block alone.
void BM_AllocateAndReleaseAudioBuffer(benchmark::State& state)
{
    // Created once outside the loop, so building the format is not part of the measured cost.
    const auto format = Format(kF32P, 2);
    const std::size_t bytes = 480 * 2 * sizeof(float);
    Clock::duration ours{}, reference{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        {
            // The inner scope ends before t1 is read, which puts the release of the buffer inside
            // the measured span.
            auto buffer = media::AudioBuffer::Allocate(format, media::SampleCounter(480));
            benchmark::DoNotOptimize(buffer.get());
        }
        const auto t1 = Clock::now();
        // Requests 3840 + 64 = 3904 bytes. DoNotOptimize keeps the otherwise unused block from
        // being optimised away.
        void* block = os::aligned_malloc(bytes + 64, 32);
        benchmark::DoNotOptimize(block);
        os::aligned_free(block);
        const auto t2 = Clock::now();
        ours += t1 - t0;
        reference += t2 - t1;
    }
    const double n = static_cast<double>(state.iterations());
    const double oursNs = std::chrono::duration<double, std::nano>(ours).count() / n;
    const double refNs = std::chrono::duration<double, std::nano>(reference).count() / n;
    state.counters["ours_ns"] = oursNs;
    state.counters["malloc_ns"] = refNs;
    state.counters["vs_malloc"] = refNs > 0 ? oursNs / refNs : 0;
}

BENCHMARK(BM_AllocateAndReleaseAudioBuffer);

}  // namespace

BENCHMARK_MAIN();
