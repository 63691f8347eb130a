// The read-ahead preloader in front of a file playing through its chain.
// - BM_PreloaderThroughput: a 2-minute 48 kHz WAVE file played as 20 ms float buffers through a
//   preloader on the shared worker, beside pulling the same chain directly, in the same run: ns per
//   buffer of each and their ratio; also the processor time per buffer of the worker's threads and of the
//   direct pull (worker_cpu_ns, ref_cpu_ns), which waiting for a processor on a busy machine leaves out.
// - BM_SharedWorkerPull: the same chain pulled by a job on the shared worker without a preloader, beside
//   pulling it directly: the part of the ratio above that the worker's thread costs by itself.
// - BM_MinimalHandoff: the least any read-ahead queue can cost on this machine, beside a direct pull: a
//   plain thread pulls the chain and passes each buffer through a lock-free ring (argument 1: the consumer
//   hands the buffers back for the chain to write again, as the preloader does).
// - BM_PreloaderPlacement: BM_PreloaderThroughput's two threads one run at a time, a line per run on
//   stderr: the ratio, the processor times, and the processors each thread ran on.
// - BM_PreloaderLatency: GetMediaData with the queue full (each call tops it up again; the next call waits
//   for that): p50 and p99 in ns, beside a direct pull of the chain (p50, p99).
// - BM_PreloaderLongMp3: a 60-minute MP3 (inside a WAVE file) played to its end through a preloader with
//   2 s of audio to queue: the largest queued audio seen after each top-up, the threshold plus one buffer
//   it must stay under, and the process's peak resident memory before and after.
#include "side_by_side.h"

#include "common/text/text_convert.h"
#include "common/threads/cpu_relax.h"
#include "media/buffers/audio_buffer.h"
#include "media/buffers/media_buffer.h"
#include "media/formats/audio_format.h"
#include "mediafiles/buffer_preloader.h"
#include "mediafiles/chain_element_support.h"
#include "mediafiles/media_file_factory.h"
#include "runtime/background_worker.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr unsigned kRate = 48000;
constexpr unsigned kBufferFrames = 960;  // 20 ms
constexpr uint64_t kWaveBuffers = 120 * 50;

std::string MakeOnce(const std::string& path, const std::string& command)
{
    if (std::system(("test -s " + path).c_str()) != 0 && std::system(command.c_str()) != 0) {
        std::abort();
    }
    return path;
}

const std::string& WaveFile()
{
    static const std::string path = MakeOnce(
        "/tmp/quillon_preloader_bench.wav",
        "sox -q -r 48000 -c 2 -b 16 -n /tmp/quillon_preloader_bench.wav synth 120 whitenoise vol 0.5");
    return path;
}

const std::string& LongMp3File()
{
    static const std::string path =
        MakeOnce("/tmp/quillon_preloader_bench_60min.wav",
                 "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=3600 -ac 2 "
                 "-c:a libmp3lame -b:a 128k -f wav /tmp/quillon_preloader_bench_60min.wav");
    return path;
}

std::shared_ptr<media::IMediaFile> OpenChain(const std::string& path, unsigned rate)
{
    auto file = media::OpenMediaFile(text::UTF8_UTF16(path));
    if (!file) {
        std::abort();
    }
    file->SetDefaultBufferSize(kBufferFrames);
    if (!file->SetupAudioStreaming(
            0, std::make_shared<media::AudioFormat>(media::AudioCodecType::PCM32Float, rate, 2, nullptr),
            L"b")) {
        std::abort();
    }
    return file;
}

std::shared_ptr<media::IBufferPreloader> SharedWorkerPreloader(double seconds)
{
    media::BufferPreloaderInfo info;
    info.AudioQueueThreshold = seconds;
    return media::CreateBufferPreloader(info);
}

uint64_t PlayToEnd(media::IMediaSource& source)
{
    uint64_t buffers = 0;
    while (source.GetMediaData().audioBuffer) {
        ++buffers;
    }
    return buffers;
}

// The reference: the chain pulled to its end on the calling thread; its processor time is added to cpu.
void PullDirectly(double& cpu)
{
    const double before = ThreadCpuNs();
    auto file = OpenChain(WaveFile(), kRate);
    if (PlayToEnd(*file) != kWaveBuffers) {
        std::abort();
    }
    cpu += ThreadCpuNs() - before;
}

double Percentile(std::vector<double> v, double p)
{
    if (v.empty()) {
        return 0.0;
    }
    const auto at = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
    return v[at];
}

// The processor-time clocks of the shared preloader worker's threads, made as pthread_getcpuclockid makes
// them (exact also while a thread runs, where schedstat lags by up to a scheduler tick).
std::vector<clockid_t> FindSharedWorkerClocks()
{
    std::vector<clockid_t> clocks;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return clocks;
    }
    while (const dirent* entry = readdir(tasks)) {
        std::string comm;
        std::getline(std::ifstream(std::string("/proc/self/task/") + entry->d_name + "/comm"), comm);
        if (comm.rfind("PreloadersSt", 0) == 0) {
            const auto tid = static_cast<clockid_t>(std::atoi(entry->d_name));
            clocks.push_back(static_cast<clockid_t>(~tid * 8 + 6));
        }
    }
    closedir(tasks);
    return clocks;
}

// Looked up once, outside the timed runs (reading /proc costs tens of microseconds), when the worker's
// threads have named themselves.
std::vector<clockid_t> SharedWorkerClocks()
{
    constexpr std::size_t kSharedWorkerThreads = 2;
    std::vector<clockid_t> clocks;
    for (int attempt = 0; attempt < 200 && clocks.size() < kSharedWorkerThreads; ++attempt) {
        if (attempt != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        clocks = FindSharedWorkerClocks();
    }
    return clocks;
}

double CpuNs(const std::vector<clockid_t>& clocks)
{
    double total = 0;
    for (const clockid_t clock : clocks) {
        timespec now{};
        if (clock_gettime(clock, &now) == 0) {
            total += static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
        }
    }
    return total;
}

double PeakRssMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_PreloaderThroughput(benchmark::State& state)
{
    WaveFile();
    const auto keepsTheWorker = SharedWorkerPreloader(2.0);
    const std::vector<clockid_t> workerClocks = SharedWorkerClocks();
    double workerCpu = 0;
    double referenceCpu = 0;
    RunSideBySide(
        state, kWaveBuffers,
        [&] {
            auto preloader = SharedWorkerPreloader(2.0);
            preloader->ConnectMediaSource(OpenChain(WaveFile(), kRate));
            const double before = CpuNs(workerClocks);
            if (PlayToEnd(*preloader) != kWaveBuffers) {
                std::abort();
            }
            workerCpu += CpuNs(workerClocks) - before;
        },
        [&referenceCpu] { PullDirectly(referenceCpu); });
    const double perBuffer = 1.0 / (static_cast<double>(state.iterations()) * kWaveBuffers);
    state.counters["worker_cpu_ns"] = workerCpu * perBuffer;
    state.counters["ref_cpu_ns"] = referenceCpu * perBuffer;
}
BENCHMARK(BM_PreloaderThroughput)->Iterations(5)->Unit(benchmark::kMillisecond);

// What the shared worker's thread costs by itself: the same chain pulled by a job on that worker, with no
// preloader, beside pulling it directly.
void BM_SharedWorkerPull(benchmark::State& state)
{
    WaveFile();
    const auto keepsTheWorker = SharedWorkerPreloader(2.0);
    os::BackgroundWorker* worker = media::GetPreloadersBackgroundWorkerPtr();
    const uint64_t workflow = reinterpret_cast<uintptr_t>(&state);
    RunSideBySide(
        state, kWaveBuffers,
        [worker, workflow] {
            worker->AddJob(workflow, [file = OpenChain(WaveFile(), kRate)] {
                if (PlayToEnd(*file) != kWaveBuffers) {
                    std::abort();
                }
            });
            worker->Wait(workflow);
        },
        [] {
            auto file = OpenChain(WaveFile(), kRate);
            if (PlayToEnd(*file) != kWaveBuffers) {
                std::abort();
            }
        });
}
BENCHMARK(BM_SharedWorkerPull)->Iterations(5)->Unit(benchmark::kMillisecond);

// A lock-free ring for one producer and one consumer; each side keeps its last view of the other's
// position so that it reads the other's line only when the ring looks full or empty.
template <typename T, std::size_t N> class SpscRing
{
public:
    // Moves from item only when there was room.
    bool TryPush(T& item)
    {
        const std::size_t tail = _tail.load(std::memory_order_relaxed);
        const std::size_t next = tail + 1 == N ? 0 : tail + 1;
        if (next == _headSeen) {
            _headSeen = _head.load(std::memory_order_acquire);
            if (next == _headSeen) {
                return false;
            }
        }
        _slots[tail] = std::move(item);
        _tail.store(next, std::memory_order_release);
        return true;
    }

    bool TryPop(T& item)
    {
        const std::size_t head = _head.load(std::memory_order_relaxed);
        if (head == _tailSeen) {
            _tailSeen = _tail.load(std::memory_order_acquire);
            if (head == _tailSeen) {
                return false;
            }
        }
        item = std::move(_slots[head]);
        _head.store(head + 1 == N ? 0 : head + 1, std::memory_order_release);
        return true;
    }

private:
    alignas(64) std::atomic<std::size_t> _head{0};
    std::size_t _tailSeen = 0;  // the consumer's
    alignas(64) std::atomic<std::size_t> _tail{0};
    std::size_t _headSeen = 0;  // the producer's
    alignas(64) std::array<T, N> _slots{};
};

// Lends the pulling chain the buffers its consumer has handed back, as a read-ahead queue's recycler
// does, but through a lock-free ring.
class HandBackLender final : public media::chain::AudioBufferLender
{
public:
    media::AudioBufferPtr Lend(const media::AudioBuffer::FormatPtr& format,
                               media::SampleCounter frames) override
    {
        media::AudioBufferPtr buffer;
        if (!back.TryPop(buffer) || !media::chain::IsBufferBack(buffer)) {
            return {};
        }
        if (const std::shared_ptr<media::AlignedMemoryBuffer>& memory = buffer->GetBufferPtr()) {
            memory->SetDataSize(0);
        }
        return buffer->SetupAudioBuffer(format, frames) ? buffer : media::AudioBufferPtr();
    }

    SpscRing<media::AudioBufferPtr, 128> back;
};

// The least any read-ahead queue can cost here: a plain thread pulls the chain and passes each buffer
// through a lock-free ring of 100 slots to the benchmark's thread, which spins on the ring and drops the
// buffers; no lock, no wake-up, no accounting. Argument 1: the consumer hands each audio buffer back for
// the chain to write again, as the preloader's recycler does; 0: the chain gets its buffers as a direct
// pull does. producer_cpu_ns is the pulling thread's processor time per buffer; same_cpu the share of
// buffers that both threads saw on one processor.
void BM_MinimalHandoff(benchmark::State& state)
{
    WaveFile();
    const bool handBack = state.range(0) != 0;
    double producerCpu = 0;
    double referenceCpu = 0;
    uint64_t sameCpu = 0;
    RunSideBySide(
        state, kWaveBuffers,
        [&] {
            SpscRing<media::MediaBuffer, 101> ring;  // 100 usable slots
            HandBackLender lender;
            std::vector<int> producerCpus(kWaveBuffers + 1, -1);
            std::thread producer([&] {
                const double before = ThreadCpuNs();
                std::optional<media::chain::LendingScope> lending;
                if (handBack) {
                    lending.emplace(lender);
                }
                auto file = OpenChain(WaveFile(), kRate);
                for (std::size_t n = 0;; ++n) {
                    media::MediaBuffer buffer = file->GetMediaData();
                    const bool end = !buffer.audioBuffer;
                    if (n < producerCpus.size()) {
                        producerCpus[n] = sched_getcpu();
                    }
                    while (!ring.TryPush(buffer)) {
                        CpuRelax();
                    }
                    if (end) {
                        break;
                    }
                }
                producerCpu += ThreadCpuNs() - before;
            });
            uint64_t buffers = 0;
            for (;;) {
                media::MediaBuffer buffer;
                while (!ring.TryPop(buffer)) {
                    CpuRelax();
                }
                if (!buffer.audioBuffer) {
                    break;
                }
                sameCpu += sched_getcpu() == producerCpus[buffers] ? 1 : 0;
                ++buffers;
                if (handBack && !lender.back.TryPush(buffer.audioBuffer)) {
                    buffer.audioBuffer.reset();
                }
            }
            producer.join();
            if (buffers != kWaveBuffers) {
                std::abort();
            }
        },
        [&referenceCpu] { PullDirectly(referenceCpu); });
    const double perBuffer = 1.0 / (static_cast<double>(state.iterations()) * kWaveBuffers);
    state.counters["producer_cpu_ns"] = producerCpu * perBuffer;
    state.counters["ref_cpu_ns"] = referenceCpu * perBuffer;
    state.counters["same_cpu"] = static_cast<double>(sameCpu) * perBuffer;
}
BENCHMARK(BM_MinimalHandoff)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);

// Nanoseconds a fixed piece of arithmetic takes on the calling thread, the best of a few tries: how fast
// the processor it runs on is at the moment (virtual processors of one machine differ).
double ArithmeticNs()
{
    double best = 1e18;
    for (int round = 0; round < 5; ++round) {
        const auto t0 = std::chrono::steady_clock::now();
        uint64_t x = 1;
        for (uint64_t i = 0; i < 100000; ++i) {
            x = x * 6364136223846793005ull + i;
        }
        benchmark::DoNotOptimize(x);
        best = std::min(
            best, std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

// The chain behind a preloader, noting the processor of every pull; at the end it times ArithmeticNs on
// the pulling thread.
class CpuTracingSource final : public media::IMediaSource
{
public:
    CpuTracingSource(std::shared_ptr<media::IMediaSource> inner, std::vector<int>& cpus, double& arithmeticNs)
        : _inner(std::move(inner)), _cpus(cpus), _arithmeticNs(arithmeticNs)
    {}
    media::MediaBuffer GetMediaData() override
    {
        media::MediaBuffer buffer = _inner->GetMediaData();
        if (_n < _cpus.size()) {
            _cpus[_n++] = sched_getcpu();
        }
        if (!buffer.audioBuffer) {
            const double before = ThreadCpuNs();
            _arithmeticNs = ArithmeticNs();
            arithmeticCpuNs = ThreadCpuNs() - before;
        }
        return buffer;
    }
    media::AudioCodecType SuggestAudioFormat(media::AudioCodecType type, media::MediaStreamID id) override
    {
        return _inner->SuggestAudioFormat(type, std::move(id));
    }
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType type, media::MediaStreamID id) override
    {
        return _inner->SuggestVideoFormat(type, std::move(id));
    }
    media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter frames,
                                                      media::MediaStreamID id) override
    {
        return _inner->SuggestAudioBufferSampleSize(frames, std::move(id));
    }

    // The processor time the arithmetic took, to be left out of the pass's.
    double arithmeticCpuNs = 0;

private:
    std::shared_ptr<media::IMediaSource> _inner;
    std::vector<int>& _cpus;
    double& _arithmeticNs;
    std::size_t _n = 0;
};

// Where the two threads of BM_PreloaderThroughput run, one line per run on stderr: its ratio to the
// direct pull, the processor times, the pulling thread's arithmetic speed over the consumer's (speed above
// 1: the worker's processor is the slower), the share of buffers taken on the processor that pulled them,
// processor changes, page faults and context switches, and the buffers pulled and taken per processor.
// Run 5 follows a second of idleness.
void BM_PreloaderPlacement(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    WaveFile();
    const auto keepsTheWorker = SharedWorkerPreloader(2.0);
    const std::vector<clockid_t> workerClocks = SharedWorkerClocks();
    int round = 0;
    for (auto _ : state) {
        if (round == 5) {
            // After a second of idleness: whether a first run is slow for its new threads or for idle
            // processors.
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        std::vector<int> pulls(kWaveBuffers + 1, -1);
        std::vector<int> takes(kWaveBuffers + 1, -1);
        rusage u0{};
        getrusage(RUSAGE_SELF, &u0);
        double workerArithmetic = 0;
        double workerCpu = 0;
        Clock::time_point t1;
        const auto t0 = Clock::now();
        const double c0 = CpuNs(workerClocks);
        {
            auto preloader = SharedWorkerPreloader(2.0);
            auto traced =
                std::make_shared<CpuTracingSource>(OpenChain(WaveFile(), kRate), pulls, workerArithmetic);
            preloader->ConnectMediaSource(traced);
            for (std::size_t n = 0; n < kWaveBuffers && preloader->GetMediaData().audioBuffer; ++n) {
                takes[n] = sched_getcpu();
            }
            // The last buffer is taken: the end and the arithmetic after it are left out.
            t1 = Clock::now();
            preloader->GetMediaData();
            workerCpu = CpuNs(workerClocks) - c0 - traced->arithmeticCpuNs;
        }
        const double consumerArithmetic = ArithmeticNs();
        rusage u1{};
        getrusage(RUSAGE_SELF, &u1);
        const auto t2start = Clock::now();
        double refCpu = 0;
        PullDirectly(refCpu);
        const auto t2 = Clock::now();
        const double ours = std::chrono::duration<double, std::nano>(t1 - t0).count();
        const double ref = std::chrono::duration<double, std::nano>(t2 - t2start).count();
        uint64_t same = 0;
        uint64_t pullMoves = 0;
        uint64_t takeMoves = 0;
        unsigned pullCount[CPU_SETSIZE] = {};
        unsigned takeCount[CPU_SETSIZE] = {};
        for (std::size_t n = 0; n < kWaveBuffers; ++n) {
            same += pulls[n] == takes[n] ? 1 : 0;
            pullMoves += n > 0 && pulls[n] != pulls[n - 1] ? 1 : 0;
            takeMoves += n > 0 && takes[n] != takes[n - 1] ? 1 : 0;
            ++pullCount[std::clamp(pulls[n], 0, CPU_SETSIZE - 1)];
            ++takeCount[std::clamp(takes[n], 0, CPU_SETSIZE - 1)];
        }
        std::string where;
        for (int cpu = 0; cpu < 16; ++cpu) {
            if (pullCount[cpu] != 0 || takeCount[cpu] != 0) {
                where += " cpu" + std::to_string(cpu) + ":" + std::to_string(pullCount[cpu]) + "/" +
                         std::to_string(takeCount[cpu]);
            }
        }
        std::fprintf(stderr,
                     "run %d ratio %.2f ours %.0f ref %.0f worker_cpu %.0f ref_cpu %.0f speed %.2f same %.3f "
                     "pull_moves %llu take_moves %llu faults %ld csw %ld pulls/takes%s\n",
                     round++, ours / ref, ours / kWaveBuffers, ref / kWaveBuffers, workerCpu / kWaveBuffers,
                     refCpu / kWaveBuffers, workerArithmetic / consumerArithmetic,
                     static_cast<double>(same) / kWaveBuffers, static_cast<unsigned long long>(pullMoves),
                     static_cast<unsigned long long>(takeMoves), u1.ru_minflt - u0.ru_minflt,
                     (u1.ru_nvcsw + u1.ru_nivcsw) - (u0.ru_nvcsw + u0.ru_nivcsw), where.c_str());
    }
}
BENCHMARK(BM_PreloaderPlacement)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_PreloaderLatency(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    std::vector<double> ours;
    std::vector<double> direct;
    for (auto _ : state) {
        auto preloader = SharedWorkerPreloader(2.0);
        preloader->ConnectMediaSource(OpenChain(WaveFile(), kRate));
        auto file = OpenChain(WaveFile(), kRate);
        for (uint64_t n = 0; n + 1 < kWaveBuffers; ++n) {
            media::impl::InspectBufferPreloader(*preloader);
            const auto t0 = Clock::now();
            const media::MediaBuffer b = preloader->GetMediaData();
            const auto t1 = Clock::now();
            const media::MediaBuffer d = file->GetMediaData();
            const auto t2 = Clock::now();
            if (!b.audioBuffer || !d.audioBuffer) {
                break;
            }
            ours.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
            direct.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count());
        }
    }
    state.counters["p50_ns"] = Percentile(ours, 0.5);
    state.counters["p99_ns"] = Percentile(ours, 0.99);
    state.counters["direct_p50_ns"] = Percentile(direct, 0.5);
    state.counters["direct_p99_ns"] = Percentile(direct, 0.99);
}
BENCHMARK(BM_PreloaderLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PreloaderLongMp3(benchmark::State& state)
{
    LongMp3File();
    const double rssBefore = PeakRssMiB();
    uint64_t largest = 0;
    uint64_t longestBuffer = 0;
    uint64_t buffers = 0;
    for (auto _ : state) {
        auto preloader = SharedWorkerPreloader(2.0);
        preloader->ConnectMediaSource(OpenChain(LongMp3File(), 44100));
        for (;;) {
            largest = std::max(largest, media::impl::InspectBufferPreloader(*preloader).queuedAudio);
            const media::MediaBuffer b = preloader->GetMediaData();
            if (!b.audioBuffer) {
                break;
            }
            longestBuffer = std::max(longestBuffer, static_cast<uint64_t>(b.GetDurationMicrosecs()));
            ++buffers;
        }
    }
    state.counters["buffers"] = static_cast<double>(buffers);
    state.counters["largest_queued_ms"] = static_cast<double>(largest) / 1000.0;
    state.counters["limit_ms"] = static_cast<double>(2'000'000 + longestBuffer) / 1000.0;
    state.counters["rss_before_mib"] = rssBefore;
    state.counters["rss_peak_mib"] = PeakRssMiB();
}
BENCHMARK(BM_PreloaderLongMp3)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
