// Ten minutes of 48 kHz 16-channel float written through the WAV writer in 100 ms blocks, beside plain
// write() of the same bytes to a second file in the same folder, block for block. Both end with their
// data on storage (the writer's destruction flushes; the reference calls fsync). Counters: the ratio of the
// whole file (ratio, target at most 1.11, that is at least 90% of the reference's throughput) and of the
// append loop alone (append_ratio), and both throughputs in MB/s. QUILLON_BENCH_DIR chooses the folder
// (default: the system's temporary folder).
#include "processors/riff_wave_file_writer2.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned rate = 48000;
constexpr unsigned channels = 16;
constexpr size_t blockBytes = rate / 10 * channels * sizeof(float);
constexpr size_t blocks = 10 * 60 * 10;

std::filesystem::path Folder()
{
    const char* chosen = std::getenv("QUILLON_BENCH_DIR");
    return chosen && *chosen ? std::filesystem::path(chosen) : std::filesystem::temp_directory_path();
}

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

void BM_WaveFileWriter2_TenMinutes16ChannelFloat(benchmark::State& state)
{
    std::vector<float> block(blockBytes / sizeof(float));
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = float(i % 2000) / 2000.0f - 0.5f;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(block.data());
    const std::string ours = (Folder() / "quillon-wave-bench.wav").string();
    const std::string reference = (Folder() / "quillon-wave-bench.raw").string();

    // The two files grow side by side, block by block, so that both meet the same page-cache write-back
    // and throttling; the order of the final flushes alternates.
    Clock::duration oursAppend{}, oursTotal{}, refAppend{}, refTotal{};
    bool oursFirst = true;
    for (auto _ : state) {
        auto writer = RIFF::CreateWaveFileWriter2(ours.c_str());
        const int fd = ::open(reference.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || !writer->SetAudioFormat(rate, channels, 32, true)) {
            state.SkipWithError("cannot create the files");
            return;
        }
        for (size_t i = 0; i < blocks; ++i) {
            const auto t0 = Clock::now();
            writer->Append(bytes, blockBytes);
            const auto t1 = Clock::now();
            benchmark::DoNotOptimize(::write(fd, bytes, blockBytes));
            const auto t2 = Clock::now();
            oursAppend += t1 - t0;
            refAppend += t2 - t1;
        }
        const auto completeOurs = [&] {
            const auto t0 = Clock::now();
            writer.reset();
            oursTotal += Clock::now() - t0;
        };
        const auto completeReference = [&] {
            const auto t0 = Clock::now();
            ::fsync(fd);
            ::close(fd);
            refTotal += Clock::now() - t0;
        };
        if (oursFirst) {
            completeOurs();
            completeReference();
        } else {
            completeReference();
            completeOurs();
        }
        oursFirst = !oursFirst;
        std::filesystem::remove(ours);
        std::filesystem::remove(reference);
    }
    oursTotal += oursAppend;
    refTotal += refAppend;
    const double megabytes = double(blockBytes) * blocks * double(state.iterations()) / 1e6;
    state.counters["ours_MBps"] = megabytes / Seconds(oursTotal);
    state.counters["ref_MBps"] = megabytes / Seconds(refTotal);
    state.counters["ratio"] = Seconds(oursTotal) / Seconds(refTotal);
    state.counters["append_ratio"] = Seconds(oursAppend) / Seconds(refAppend);
}

BENCHMARK(BM_WaveFileWriter2_TenMinutes16ChannelFloat)
    ->Iterations(4)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
