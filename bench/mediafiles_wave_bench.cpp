// A 10-minute 16-bit stereo WAVE file made by sox, played to its end as 32-bit float through
// OpenMediaFile, beside a plain pread loop with the DSP conversion over the same file in the same run.
// The counters give ns per frame of each, the ratio, and the time sox takes to write the same file as
// raw float to /dev/null (once, ns per frame).
#include "side_by_side.h"

#include "common/text/text_convert.h"
#include "dsp/convert/convert_samples.h"
#include "media/buffers/audio_buffer.h"
#include "media/buffers/media_buffer.h"
#include "media/formats/audio_format.h"
#include "mediafiles/media_file_factory.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kFrames = 44100ull * 600;
constexpr uint64_t kBlock = 4096;

const std::string& WaveFile()
{
    static const std::string path = [] {
        const std::string p = "/tmp/quillon_wave_bench.wav";
        const std::string command =
            "sox -q -r 44100 -c 2 -b 16 -n -r 44100 -c 2 -b 16 " + p + " synth 600 whitenoise vol 0.5";
        if (std::system(command.c_str()) != 0) {
            std::abort();
        }
        return p;
    }();
    return path;
}

uint64_t PlayThroughMediaFile()
{
    auto file = media::OpenMediaFile(text::UTF8_UTF16(WaveFile()));
    if (!file) {
        std::abort();
    }
    file->SetDefaultBufferSize(kBlock);
    file->SetupAudioStreaming(
        0, std::make_shared<media::AudioFormat>(media::AudioCodecType::PCM32Float, 44100, 2, nullptr), L"b");
    uint64_t frames = 0;
    // Each block is let go before the next is asked for, as a player does once it has copied it out.
    for (;;) {
        const media::MediaBuffer b = file->GetMediaData();
        if (!b.audioBuffer) {
            break;
        }
        frames += static_cast<uint64_t>(b.audioBuffer->GetNumPcmSamples());
    }
    return frames;
}

uint64_t PlayThroughPread()
{
    const int fd = open(WaveFile().c_str(), O_RDONLY);
    std::vector<int16_t> raw(kBlock * 2);
    std::vector<float> out(kBlock * 2);
    uint64_t frames = 0;
    for (off_t offset = 44;; offset += off_t(kBlock * 4)) {
        const ssize_t n = pread(fd, raw.data(), raw.size() * 2, offset);
        if (n <= 0) {
            break;
        }
        dsp::CopyConvertSamples<float, int16_t>(out.data(), raw.data(), static_cast<unsigned long>(n / 2));
        benchmark::DoNotOptimize(out.data());
        frames += static_cast<uint64_t>(n / 4);
    }
    close(fd);
    return frames;
}

void BM_WaveFileToFloat(benchmark::State& state)
{
    WaveFile();
    RunSideBySideMediansWithCpu(
        state,
        [&] {
            if (PlayThroughMediaFile() != kFrames) {
                std::abort();
            }
        },
        [&] { benchmark::DoNotOptimize(PlayThroughPread()); });
    state.counters["ours_ns"] = state.counters["ours_ns"] / double(kFrames);
    state.counters["ref_ns"] = state.counters["ref_ns"] / double(kFrames);
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(("sox -q " + WaveFile() + " -t f32 /dev/null").c_str()) != 0) {
        std::abort();
    }
    const auto t1 = std::chrono::steady_clock::now();
    state.counters["sox_ns"] = std::chrono::duration<double, std::nano>(t1 - t0).count() / double(kFrames);
}
// Thirty rounds: with ten, the medians on a shared machine moved by more than the few per cent judged.
BENCHMARK(BM_WaveFileToFloat)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
