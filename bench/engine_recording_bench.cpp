// The recording driver: 64 subscribers of one 64-channel 48 kHz driver recorded to 16-bit WAV files
// (blocks of 10 ms of interleaved float pushed as fast as the driver takes them, files named by the
// audio's own clock), beside ffmpeg splitting the same 64-channel input into 64 mono 16-bit WAV files.
// Counters, in processor seconds for the whole recording: cycle_cpu_s (the pushing thread),
// worker_cpu_s (the rest of the process: the loggers' file jobs), ours_cpu_s (both), ffmpeg_cpu_s, and
// ratio = ours / ffmpeg. lost_bytes must be 0.
#include "engine_bench_brain.h"
#include "side_by_side.h"

#include "common/text/text_convert.h"
#include "config/abonent_service_events.h"
#include "config/driver_config.h"
#include "engine/audio_logger_driver.h"
#include "runtime/background_worker.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

namespace fsys = std::filesystem;
using media::AudioCodecType;
using media::AudioFormat;
using media::SampleCounter;
using Velorum::Core::ServiceType;

constexpr unsigned kSubscribers = 64;
constexpr unsigned kRate = 48000;
// 480 frames at 48,000 Hz are 10 ms, hence 100 blocks a second. The frames, the rate and the block
// count must be changed together, or the looped input is no longer one second long.
constexpr SampleCounter kFrames = 480;
constexpr int kBlocksPerSecond = 100;

// Adds user and system time. RUSAGE_SELF covers all threads of the process, and RUSAGE_CHILDREN
// only children that have ended and been waited for, as std::system does.
double CpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_SixtyFourSubscribersToWav(benchmark::State& state)
{
    const auto seconds = static_cast<int>(state.range(0));
    std::string pattern = (fsys::temp_directory_path() / "quillon-recording-bench-XXXXXX").string();
    const fsys::path folder = mkdtemp(pattern.data());
    const fsys::path ours = folder / "ours";
    const fsys::path theirs = folder / "ffmpeg";
    fsys::create_directories(ours);
    fsys::create_directories(theirs);

    // One second of input, looped: each channel its own tone with a little noise.
    const AudioFormat format(AudioCodecType::PCM32Float, kRate, kSubscribers);
    std::vector<media::AudioBufferPtr> blocks;
    // The fixed seed gives the same noise on every run, so runs compare like with like.
    std::mt19937 random(7);
    std::ofstream raw(folder / "in.raw", std::ios::binary);
    for (int b = 0; b < kBlocksPerSecond; ++b) {
        auto block = media::AudioBuffer::Allocate(format, kFrames);
        auto* samples = reinterpret_cast<float*>(block->GetMemoryPtr());
        for (SampleCounter f = 0; f < kFrames; ++f) {
            // Time counts on across blocks: frame 240 of block 1 is frame 720, or 0.015 s.
            const double t = double(b * kFrames + f) / kRate;
            for (unsigned c = 0; c < kSubscribers; ++c) {
                // Tones run from 200 Hz to 3,350 Hz in steps of 50 Hz, so each completes whole
                // periods in one second and the loop joins without a jump. The noise term lies
                // between -0.01 and 0.01, which keeps the peak at 0.31, far from clipping at 16
                // bits.
                samples[f * kSubscribers + c] =
                    static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * (200.0 + 50.0 * c) * t) +
                                       0.01 * (double(random() % 2001) / 1000.0 - 1.0));
            }
        }
        raw.write(reinterpret_cast<const char*>(samples), std::streamsize(block->GetDataSize()));
        blocks.push_back(block);
    }
    // Flushes the stream's buffer, so that ffmpeg later reads the complete input.
    raw.close();
    std::string filters = "[0:a]asplit=" + std::to_string(kSubscribers);
    std::string outputs;
    for (unsigned c = 0; c < kSubscribers; ++c) {
        filters += "[s" + std::to_string(c) + "]";
    }
    // A second loop is needed because all output labels of asplit must stand before the first
    // semicolon. Channel 3 then adds ;[s3]pan=mono|c0=c3[o3], and the single quotes keep the shell
    // from acting on the semicolons and bars.
    for (unsigned c = 0; c < kSubscribers; ++c) {
        const std::string n = std::to_string(c);
        filters += ";[s" + n + "]pan=mono|c0=c" + n + "[o" + n + "]";
        outputs += " -map '[o" + n + "]' -c:a pcm_s16le '" + (theirs / ("S" + n + ".wav")).string() + "'";
    }
    // The option counts repeats after the first pass, so 10 seconds need 9 of them.
    const std::string ffmpeg = "ffmpeg -v error -y -stream_loop " + std::to_string(seconds - 1) +
                               " -f f32le -ar 48000 -ac " + std::to_string(kSubscribers) + " -i '" +
                               (folder / "in.raw").string() + "' -filter_complex '" + filters + "'" + outputs;

    Core::BaseBrainInfo info;
    info.root_path = (folder / "brain").wstring();
    info.disable_time_events = true;
    fsys::create_directories(folder / "brain");
    BenchBrain brain(info);
    brain.Init();
    quillon::DriverConfig config{quillon::DriverInfoVar(ServiceType::Logging)};
    config.SetDriverId(L"Rec");
    config.GetIf<quillon::LoggingDriverInfo>()->Format = format;
    config.GetIf<quillon::LoggingDriverInfo>()->AudioFrameLength = 10;
    brain.GetKeyStorage()->SetValue(L"Rec", quillon::DriverConfigValue::CreateNewValue(config), nullptr);

    for (auto _ : state) {
        // Starts each pass with an empty folder, so the file count below covers this pass alone.
        fsys::remove_all(ours);
        fsys::create_directories(ours);
        // The files follow the audio's clock: 10:00:00 at the first sample.
        SampleCounter pushed = 0;
        DateTime::UnpackedValue start;
        start.year = 2026;
        start.month = 12;
        start.day = 14;
        start.hour = 10;
        const uint64_t startMs = start.GetTotalMillisecondsAsInteger();
        media::AudioLoggerSeams seams;
        // The clock is computed from the frames pushed: one block gives 480 * 1000 / 48000 = 10
        // ms. Widening comes before the multiplication because a minute's 2,880,000 frames times
        // 1000 exceeds a signed 32-bit value. The lambda refers to pushed, which is declared
        // before the driver and so outlives it.
        seams.clock = [&pushed, startMs](bool) {
            DateTime::UnpackedValue now;
            now.SetTotalMillisecondsFromInteger(startMs + uint64_t(pushed) * 1000 / kRate);
            return now;
        };
        auto worker = std::make_shared<os::BackgroundWorker>(L"RecordingBench");
        worker->StartThreads(2);
        auto driver = std::make_unique<quillon::AudioLoggerDriver>(brain, worker, seams);
        driver->Init(config);
        driver->Start();
        std::vector<quillon::AbonentSetup> setups;
        for (unsigned c = 0; c < kSubscribers; ++c) {
            quillon::AbonentSetup setup(ServiceType::Logging);
            auto* settings = setup.Settings.GetIf<quillon::LoggingDriverInfo>();
            settings->ConsumerId = L"S" + std::to_wstring(c);
            settings->ParentPath = ours.wstring();
            settings->Format = AudioFormat(AudioCodecType::PCM16Fixed, kRate, 1);
            settings->Active = true;
            settings->LocalTime = false;
            setups.push_back(setup);
        }
        brain.FireSyncEvent(
            std::make_shared<Sync::QuillonSetupAbonentServicesEvent>(L"Rec", std::move(setups)));

        // Both readings start after the subscribers are set up, which leaves that cost out of the
        // figures.
        const double before = CpuSeconds(RUSAGE_SELF);
        const double cycleBefore = ThreadCpuNs();
        for (int b = 0; b < seconds * kBlocksPerSecond; ++b) {
            // Advanced before the push, so the clock already includes the block being handed over.
            pushed += kFrames;
            driver->PutAudio(blocks[size_t(b % kBlocksPerSecond)]);
        }
        // Read before the subscribers are stopped, so it holds the cost of pushing alone.
        const double cycleCpu = (ThreadCpuNs() - cycleBefore) / 1e9;
        uint64_t lost = 0;
        for (unsigned c = 0; c < kSubscribers; ++c) {
            // The losses have to be read while the services still exist, before the reset event. A
            // missing service or logger adds 0.
            const auto service =
                std::dynamic_pointer_cast<quillon::AbonentServiceAudioLogger>(driver->GetService(c));
            lost += service && service->GetLogger() ? service->GetLogger()->GetLostBytes() : 0;
        }
        // Stops every subscriber once its files are written.
        brain.FireSyncEvent(std::make_shared<Sync::QuillonResetAbonentServicesEvent>(L"Rec"));
        // Taken after the reset, so the file work finished during the stop is counted too.
        const double oursCpu = CpuSeconds(RUSAGE_SELF) - before;
        driver.reset();
        worker->StopThreads();

        // The children's total builds up over the life of the process, so the runs of earlier
        // cases have to be subtracted.
        const double childBefore = CpuSeconds(RUSAGE_CHILDREN);
        if (std::system(ffmpeg.c_str()) != 0) {
            state.SkipWithError("ffmpeg failed (run scripts/install-deps)");
            // Leaves only the measuring loop, so the brain and the folder are still cleaned up
            // below.
            break;
        }
        const double ffmpegCpu = CpuSeconds(RUSAGE_CHILDREN) - childBefore;
        size_t files = 0;
        for (const auto& entry : fsys::recursive_directory_iterator(ours)) {
            files += entry.is_regular_file();
        }
        state.counters["cycle_cpu_s"] = cycleCpu;
        // The remainder also includes what this thread spent on reading the losses and on the
        // reset, since its own reading was taken earlier.
        state.counters["worker_cpu_s"] = oursCpu - cycleCpu;
        state.counters["ours_cpu_s"] = oursCpu;
        state.counters["ffmpeg_cpu_s"] = ffmpegCpu;
        state.counters["ratio"] = ffmpegCpu > 0 ? oursCpu / ffmpegCpu : 0;
        state.counters["lost_bytes"] = double(lost);
        state.counters["files"] = double(files);
    }
    brain.Deinit();
    fsys::remove_all(folder);
}
// Seconds of audio; the short run is the default, the minute the figure to report.
BENCHMARK(BM_SixtyFourSubscribersToWav)->Arg(10)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
