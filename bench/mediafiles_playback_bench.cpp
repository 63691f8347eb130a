// MP3 and MP2 files played by path through the whole file chain (tags, parser, decoder, resampler,
// conversion) beside the libraries called directly on the same bytes, and beside the command-line
// decoders as child processes. Files are made once by sox, lame and ffmpeg in /tmp.
//
// Counters: ours_ns and ref_ns per output frame with their ratio (medians over the iterations, taking turns
// at going first); for the tools the time of each child per frame and tool / ours (above 1: ours is
// faster); for seeks p50 and p99 of SetMediaPosition plus the first pull in microseconds; for the hour-long
// file the peak resident size while it plays to the end.
#include "side_by_side.h"

#include "common/text/text_convert.h"
#include "media/buffers/audio_buffer.h"
#include "media/buffers/media_buffer.h"
#include "media/formats/audio_format.h"
#include "mediafiles/media_file_factory.h"

#include <benchmark/benchmark.h>
#include <mpg123.h>
#include <soxr.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

void Shell(const std::string& command)
{
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::abort();
    }
}

struct BenchFile
{
    std::string path;
    unsigned rate;
};

// The files by name: "cbr", "vbr" and "mp2" (10 minutes), "hour" (a 1-minute VBR encode joined 60 times).
const std::map<std::string, BenchFile>& Files()
{
    static const std::map<std::string, BenchFile> files = [] {
        const std::string base = "/tmp/quillon_mpeg_bench_";
        const std::map<std::string, BenchFile> made{{"cbr", {base + "cbr.mp3", 44100}},
                                                    {"vbr", {base + "vbr.mp3", 44100}},
                                                    {"mp2", {base + "x.mp2", 48000}},
                                                    {"hour", {base + "hour.mp3", 44100}}};
        // Made once: a second run takes the files of the first.
        if (std::all_of(made.begin(), made.end(),
                        [](const auto& f) { return access(f.second.path.c_str(), R_OK) == 0; })) {
            return made;
        }
        const std::string wav = base + "source.wav";
        const std::string minuteWav = base + "minute.wav";
        Shell("sox -R -q -n -r 44100 -c 2 -b 16 " + wav + " synth 600 sine 220-3520 pinknoise vol 0.5");
        Shell("sox -R -q -n -r 44100 -c 2 -b 16 " + minuteWav + " synth 60 sine 220-3520 pinknoise vol 0.5");
        Shell("lame --quiet -t -b 128 " + wav + " " + base + "cbr.mp3");
        Shell("lame --quiet -t -V 2 " + wav + " " + base + "vbr.mp3");
        Shell("ffmpeg -v error -y -i " + wav + " -ar 48000 -c:a mp2 -b:a 192k -f mp2 " + base + "x.mp2");
        Shell("lame --quiet -t -V 2 " + minuteWav + " " + base + "minute.mp3");
        {
            std::ifstream in(base + "minute.mp3", std::ios::binary);
            const std::string minute{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            std::ofstream out(base + "hour.mp3", std::ios::binary | std::ios::trunc);
            for (int i = 0; i < 60; ++i) {
                out << minute;
            }
        }
        std::remove(wav.c_str());
        std::remove(minuteWav.c_str());
        return made;
    }();
    return files;
}

std::shared_ptr<media::IMediaFile> OpenStreaming(const BenchFile& file, media::AudioCodecType type,
                                                 unsigned rate)
{
    auto opened = media::OpenMediaFile(text::UTF8_UTF16(file.path));
    if (!opened ||
        !opened->SetupAudioStreaming(0, std::make_shared<media::AudioFormat>(type, rate, 2, nullptr), L"b")) {
        std::abort();
    }
    return opened;
}

// Ours: open by path, stream, pull to the end; answers the frames delivered.
uint64_t PlayOurs(const BenchFile& file, media::AudioCodecType type, unsigned rate)
{
    auto opened = OpenStreaming(file, type, rate);
    uint64_t frames = 0;
    for (;;) {
        const media::MediaBuffer b = opened->GetMediaData();
        if (!b.audioBuffer) {
            break;
        }
        benchmark::DoNotOptimize(b.audioBuffer->GetMemoryPtr());
        frames += static_cast<uint64_t>(b.audioBuffer->GetNumPcmSamples());
    }
    return frames;
}

// The reference: libmpg123 fed the file's bytes in 16 KiB reads, decoding to float into the caller's
// blocks of 4608 frames (as ours delivers them) with nothing trimmed; each block goes to
// sink(samples, frames).
template <typename Sink> uint64_t PlayMpg123(const BenchFile& file, Sink sink)
{
    mpg123_handle* handle = mpg123_new(nullptr, nullptr);
    mpg123_param(handle, MPG123_FLAGS, MPG123_QUIET | MPG123_IGNORE_INFOFRAME, 0);
    mpg123_format_none(handle);
    mpg123_format(handle, long(file.rate), MPG123_STEREO, MPG123_ENC_FLOAT_32);
    if (mpg123_open_feed(handle) != MPG123_OK) {
        std::abort();
    }
    const int fd = open(file.path.c_str(), O_RDONLY);
    std::vector<unsigned char> block(16384);
    std::vector<float> out(4608 * 2);
    uint64_t frames = 0;
    for (off_t offset = 0;;) {
        const ssize_t n = pread(fd, block.data(), block.size(), offset);
        if (n <= 0) {
            break;
        }
        offset += n;
        const unsigned char* in = block.data();
        size_t inSize = size_t(n);
        for (;;) {
            size_t bytes = 0;
            const int result = mpg123_decode(handle, in, inSize, reinterpret_cast<unsigned char*>(out.data()),
                                             out.size() * sizeof(float), &bytes);
            in = nullptr;
            inSize = 0;
            if (bytes > 0) {
                const size_t count = bytes / (2 * sizeof(float));
                sink(out.data(), count);
                frames += count;
            }
            if (result != MPG123_OK && result != MPG123_NEW_FORMAT) {
                break;
            }
        }
    }
    close(fd);
    mpg123_delete(handle);
    return frames;
}

uint64_t PlayMpg123ToFloat(const BenchFile& file)
{
    return PlayMpg123(file, [](const float* samples, size_t) { benchmark::DoNotOptimize(samples); });
}

// libmpg123 and then libsoxr (high quality, one thread) to 48 kHz 16-bit.
uint64_t PlayMpg123Soxr(const BenchFile& file)
{
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_t soxr = soxr_create(file.rate, 48000, 2, &error, &io, &quality, &runtime);
    if (!soxr || error) {
        std::abort();
    }
    std::vector<int16_t> out(8192 * 2);
    uint64_t produced = 0;
    const auto drain = [&](const float* samples, size_t frames) {
        size_t done = 0;
        soxr_process(soxr, samples, frames, nullptr, out.data(), out.size() / 2, &done);
        benchmark::DoNotOptimize(out.data());
        produced += done;
    };
    PlayMpg123(file, drain);
    for (size_t done = 1; done > 0;) {
        soxr_process(soxr, nullptr, 0, nullptr, out.data(), out.size() / 2, &done);
        produced += done;
    }
    soxr_delete(soxr);
    return produced;
}

// Both sides in turns, with their medians per output frame.
template <typename Ours, typename Reference>
void RunPlayback(benchmark::State& state, Ours ours, Reference reference)
{
    uint64_t frames = 0;
    RunSideBySideMediansWithCpu(
        state, [&] { frames = ours(); }, [&] { benchmark::DoNotOptimize(reference()); });
    state.counters["ours_ns"] = state.counters["ours_ns"] / double(frames);
    state.counters["ref_ns"] = state.counters["ref_ns"] / double(frames);
}

void BM_ToFloat(benchmark::State& state, const char* name)
{
    const BenchFile& file = Files().at(name);
    RunPlayback(
        state, [&] { return PlayOurs(file, media::AudioCodecType::PCM32Float, file.rate); },
        [&] { return PlayMpg123ToFloat(file); });
}
BENCHMARK_CAPTURE(BM_ToFloat, cbr, "cbr")->Iterations(6)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ToFloat, vbr, "vbr")->Iterations(6)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ToFloat, mp2, "mp2")->Iterations(6)->Unit(benchmark::kMillisecond);

void BM_To48kHz16Bit(benchmark::State& state)
{
    const BenchFile& file = Files().at("cbr");
    RunPlayback(
        state, [&] { return PlayOurs(file, media::AudioCodecType::PCM16Fixed, 48000); },
        [&] { return PlayMpg123Soxr(file); });
}
BENCHMARK(BM_To48kHz16Bit)->Iterations(6)->Unit(benchmark::kMillisecond);

double SecondsOf(const std::string& command)
{
    const auto t0 = Clock::now();
    Shell(command);
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The command-line decoders to float, as child processes, against ours in this process.
void BM_BesideTools(benchmark::State& state, const char* name)
{
    const BenchFile& file = Files().at(name);
    std::vector<double> ours, ffmpeg, mpg123;
    uint64_t frames = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        frames = PlayOurs(file, media::AudioCodecType::PCM32Float, file.rate);
        ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        ffmpeg.push_back(SecondsOf("ffmpeg -v error -benchmark -i " + file.path + " -f f32le -y /dev/null"));
        mpg123.push_back(SecondsOf("mpg123 -q --no-gapless -e f32 -O /dev/null " + file.path));
    }
    state.counters["ours_ns"] = MedianOf(ours) * 1e9 / double(frames);
    state.counters["ffmpeg_ns"] = MedianOf(ffmpeg) * 1e9 / double(frames);
    state.counters["mpg123_ns"] = MedianOf(mpg123) * 1e9 / double(frames);
    state.counters["ffmpeg_over_ours"] = MedianOf(ffmpeg) / MedianOf(ours);
    state.counters["mpg123_over_ours"] = MedianOf(mpg123) / MedianOf(ours);
}
BENCHMARK_CAPTURE(BM_BesideTools, cbr, "cbr")->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BesideTools, vbr, "vbr")->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BesideTools, mp2, "mp2")->Iterations(3)->Unit(benchmark::kMillisecond);

// SetMediaPosition to a random time and the first pull after it, 1000 times in random order.
void BM_Seek(benchmark::State& state, const char* name)
{
    const BenchFile& file = Files().at(name);
    auto opened = OpenStreaming(file, media::AudioCodecType::PCM32Float, file.rate);
    const double duration = opened->GetMediaDuration();
    std::mt19937 random(5);
    std::vector<double> micros;
    for (auto _ : state) {
        micros.clear();
        for (int i = 0; i < 1000; ++i) {
            const double at = std::uniform_real_distribution<double>(0, duration - 1)(random);
            const auto t0 = Clock::now();
            if (!opened->SetMediaPosition(at) || !opened->GetMediaData().audioBuffer) {
                std::abort();
            }
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
    }
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}
BENCHMARK_CAPTURE(BM_Seek, cbr, "cbr")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Seek, vbr, "vbr")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Seek, mp2, "mp2")->Iterations(1)->Unit(benchmark::kMillisecond);

long StatusKiB(const char* key)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key, 0) == 0) {
            return std::atol(line.c_str() + std::string(key).size());
        }
    }
    return -1;
}

// The hour-long VBR file played to its end: the peak resident size over the play (the peak is reset
// first), beside the resident size before opening it and the file's size.
void BM_HourPeakRss(benchmark::State& state)
{
    const BenchFile& file = Files().at("hour");
    for (auto _ : state) {
        {
            std::ofstream reset("/proc/self/clear_refs");
            reset << "5";
        }
        const long before = StatusKiB("VmRSS:");
        const uint64_t frames = PlayOurs(file, media::AudioCodecType::PCM32Float, 44100);
        state.counters["frames"] = double(frames);
        state.counters["rss_before_kib"] = double(before);
        state.counters["peak_rss_kib"] = double(StatusKiB("VmHWM:"));
    }
    std::ifstream in(file.path, std::ios::binary | std::ios::ate);
    state.counters["file_kib"] = double(in.tellg()) / 1024;
}
BENCHMARK(BM_HourPeakRss)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
