// The audio logger: the caller's cost of Log beside memcpy of the same bytes, and ten minutes of audio
// into one-minute segments beside ffmpeg's segment muxer doing the same (CPU of caller plus worker).
#include "side_by_side.h"

#include "common/text/text_convert.h"
#include "processors/audio_logger.h"
#include "runtime/background_worker.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <random>
#include <string>
#include <sys/resource.h>
#include <vector>

using media::AudioCodecType;
using media::AudioFormat;
using media::SampleCounter;

namespace {

namespace fsys = std::filesystem;

fsys::path MakeFolder(const char* name)
{
    const fsys::path path = fsys::temp_directory_path() / name;
    fsys::remove_all(path);
    fsys::create_directories(path);
    return path;
}

double CpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A clock that follows the audio: minute m of the recording is 10:m of one day.
struct AudioClock
{
    SampleCounter frames = 0;
    unsigned rate = 48000;

    DateTime::UnpackedValue Now() const
    {
        const uint64_t ms = uint64_t(frames) * 1000 / rate;
        DateTime::UnpackedValue t;
        t.year = 2026;
        t.month = 12;
        t.day = 14;
        t.hour = static_cast<uint16_t>(10 + ms / 3600000);
        t.minute = static_cast<uint16_t>(ms / 60000 % 60);
        t.second = static_cast<uint16_t>(ms / 1000 % 60);
        t.millisecond = static_cast<uint16_t>(ms % 1000);
        return t;
    }
};

void BM_Log1ms16ChannelFloat(benchmark::State& state)
{
    const bool raw = state.range(0) != 0;
    const fsys::path folder = MakeFolder("quillon-logger-bench");
    // The caller's side alone: a pool that takes jobs and never runs them, and no queue, so each full
    // block is dropped and its memory reused. Files are written at far below this rate in use, so the
    // worker's disk time is measured by the segment benchmark instead.
    auto worker = std::make_shared<os::BackgroundWorker>(L"LoggerBench");
    worker->StartThreads(0);
    media::AudioLoggerSeams seams;
    seams.maxQueuedMilliseconds = 0;
    auto logger = media::CreateAudioLogger(worker, seams);
    media::AudioLoggerInfo info;
    info.parentFolder = text::UTF8_UTF16(folder.string());
    const AudioFormat format(AudioCodecType::PCM32Float, 48000, 16);
    if (raw) {
        info.accumulatorLength = 48 * 16 * 4 * 100;
    } else {
        info.format = format;
    }
    logger->Init(info);
    logger->Start();
    auto block = media::AudioBuffer::Allocate(format, SampleCounter(48));
    std::vector<unsigned char> target(block->GetDataSize());
    RunSideBySide(
        state, 1,
        [&] {
            if (raw) {
                logger->Log(block->GetMemoryPtr(), block->GetDataSize());
            } else {
                logger->Log(block);
            }
        },
        [&] {
            std::memcpy(target.data(), block->GetMemoryPtr(), block->GetDataSize());
            benchmark::ClobberMemory();
        });
    logger->Stop(false);
    fsys::remove_all(folder);
}
// 0: a WAV logger (which keeps 8 of the 16 channels), 1: a raw logger taking the bytes as they are.
BENCHMARK(BM_Log1ms16ChannelFloat)->Arg(0)->Arg(1);

void BM_TenMinutesIntoMinuteSegments(benchmark::State& state)
{
    const bool mp3 = state.range(0) != 0;
    const unsigned rate = 48000;
    const SampleCounter total = SampleCounter(rate) * 600;
    const SampleCounter step = 480;
    const fsys::path folder = MakeFolder("quillon-logger-segments");
    const fsys::path ours = folder / "ours";
    const fsys::path theirs = folder / "ffmpeg";
    fsys::create_directories(ours);
    fsys::create_directories(theirs);

    // The input: a 16-bit stereo WAV file for ffmpeg, and the same samples as buffers for the logger.
    const AudioFormat input(mp3 ? AudioCodecType::PCM32Float : AudioCodecType::PCM16Fixed, rate, 2);
    std::vector<media::AudioBufferPtr> cycle;
    std::mt19937 random(3);
    for (int b = 0; b < 100; ++b) {
        auto buffer = media::AudioBuffer::Allocate(input, step);
        for (SampleCounter f = 0; f < step * 2; ++f) {
            const double v = 0.3 * std::sin(2 * std::numbers::pi * 440.0 * double(b * step + f / 2) / rate) +
                             0.01 * (double(random() % 2001) / 1000.0 - 1.0);
            if (mp3) {
                reinterpret_cast<float*>(buffer->GetMemoryPtr())[f] = static_cast<float>(v);
            } else {
                reinterpret_cast<int16_t*>(buffer->GetMemoryPtr())[f] = static_cast<int16_t>(v * 32767);
            }
        }
        cycle.push_back(buffer);
    }
    const std::string source = (folder / "in.wav").string();
    std::system(("ffmpeg -v error -y -f lavfi -i 'sine=frequency=440:sample_rate=48000:duration=600' -ac 2 "
                 "-c:a pcm_s16le '" +
                 source + "'")
                    .c_str());

    for (auto _ : state) {
        AudioClock clock;
        media::AudioLoggerSeams seams;
        seams.clock = [&clock](bool) { return clock.Now(); };
        auto worker = std::make_shared<os::BackgroundWorker>(L"SegmentBench");
        worker->StartThreads(1);
        auto logger = media::CreateAudioLogger(worker, seams);
        media::AudioLoggerInfo info;
        info.parentFolder = text::UTF8_UTF16(ours.string());
        info.filePeriodMinutes = 1;
        info.format = mp3 ? AudioFormat(AudioCodecType::MP3, rate, 2) : input;
        logger->Init(info);
        logger->Start();
        const double before = CpuSeconds(RUSAGE_SELF);
        for (SampleCounter at = 0; at < total; at += step) {
            clock.frames = at + step;
            logger->Log(cycle[static_cast<size_t>(at / step % 100)]);
        }
        logger->Stop(true);
        const double oursCpu = CpuSeconds(RUSAGE_SELF) - before;

        const double childBefore = CpuSeconds(RUSAGE_CHILDREN);
        const std::string codec = mp3 ? "-c:a libmp3lame -b:a 64k" : "-c:a pcm_s16le";
        const std::string extension = mp3 ? "mp3" : "wav";
        std::system(("ffmpeg -v error -y -i '" + source + "' " + codec + " -f segment -segment_time 60 '" +
                     (theirs / ("%03d." + extension)).string() + "'")
                        .c_str());
        const double ffmpegCpu = CpuSeconds(RUSAGE_CHILDREN) - childBefore;
        state.counters["ours_cpu_s"] = oursCpu;
        state.counters["ffmpeg_cpu_s"] = ffmpegCpu;
        state.counters["ratio"] = ffmpegCpu > 0 ? oursCpu / ffmpegCpu : 0;
    }
    fsys::remove_all(folder);
}
// 0: WAV segments, 1: MP3 segments at 64 kbit/s.
BENCHMARK(BM_TenMinutesIntoMinuteSegments)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
