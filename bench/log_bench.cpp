// Records per second through the process log from 1, 4 and 16 threads, beside plain write(2) calls of
// the same bytes from as many threads. "written" records pass the level test and reach the file (the
// time runs until the writer thread has drained them); "filtered" records fail the level test.
#include "common/debug_log.h"
#include "common/text/text_convert.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const std::wstring kText = L"NetManager: packet received from 127.0.0.1:5004, 1316 bytes, seq 4711";

struct Folder
{
    Folder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillon-bench-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~Folder() { std::filesystem::remove_all(path); }
    std::string path;
};

// Counts what the log's writer has handled, so that the clock stops when everything is on disk.
class Drain : public IDebugLogCallbackSniffer
{
public:
    void OnLogRecord(const IDebugLog::LogItem&) override
    {
        std::lock_guard lock(_mutex);
        if (++_count >= _wanted)
            _done.notify_all();
    }
    void Expect(long wanted)
    {
        std::lock_guard lock(_mutex);
        _count = 0;
        _wanted = wanted;
    }
    void Wait()
    {
        std::unique_lock lock(_mutex);
        _done.wait(lock, [this] { return _count >= _wanted; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _done;
    long _count = 0;
    long _wanted = 0;
};

template <typename Fn> Clock::duration RunThreads(int threads, Fn&& fn)
{
    std::vector<std::thread> pool;
    std::atomic<bool> go{false};
    std::atomic<int> ready{0};
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            ++ready;
            while (!go.load()) {
            }
            fn();
        });
    }
    // The clock starts when every thread is running, so thread creation is not counted.
    while (ready.load() < threads) {
    }
    const auto start = Clock::now();
    go = true;
    for (auto& thread : pool)
        thread.join();
    return Clock::now() - start;
}

void BM_LogRecords(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    const bool written = state.range(1) != 0;
    Folder folder;
    IDebugLog::CreateParameters p;
    p.folder = text::UTF8_UTF16(folder.path);
    p.name = L"bench";
    p.segmentSize = 1ull << 40;
    p.totalBytesLimit = 0;
    p.maxDaysKeepAlive = 0;
    p.entriesPerMinute = 0;
    p.loggingLevel = 2;
    auto log = IDebugLog::Create(p, nullptr);
    Drain drain;
    log->AddCallbackSniffer(&drain);
    const int level = written ? 0 : 3;
    // Filtered records cost a comparison each: many more of them, so that they outweigh the start-up.
    const int kRecordsPerThread = written ? 2000 : 200000;
    constexpr int kWritesPerThread = 2000;

    // The reference writes the line the log writes, with its prefixes, to its own file.
    const std::string line = text::UTF16_UTF8(kText) + "\r\n";
    const std::string reference = folder.path + "/reference.log";
    const int fd = open(reference.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const std::string bytes = "2024/03/05 09:07:02.045 @ 00001234 @ " + line;

    Clock::duration oursTime{};
    Clock::duration referenceTime{};
    for (auto _ : state) {
        drain.Expect(written ? static_cast<long>(threads) * kRecordsPerThread : 0);
        oursTime += RunThreads(threads, [&] {
            for (int i = 0; i < kRecordsPerThread; ++i)
                log->LogRecord(std::wstring_view(kText), level);
        });
        const auto waitStart = Clock::now();
        drain.Wait();
        oursTime += Clock::now() - waitStart;
        referenceTime += RunThreads(threads, [&] {
            for (int i = 0; i < kWritesPerThread; ++i)
                benchmark::DoNotOptimize(write(fd, bytes.data(), bytes.size()));
        });
    }
    close(fd);
    log->RemoveCallbackSniffer(0);
    const double records = static_cast<double>(state.iterations()) * threads * kRecordsPerThread;
    const double writes = static_cast<double>(state.iterations()) * threads * kWritesPerThread;
    const double oursRate =
        oursTime.count() > 0 ? records / std::chrono::duration<double>(oursTime).count() : 0;
    const double refRate =
        referenceTime.count() > 0 ? writes / std::chrono::duration<double>(referenceTime).count() : 0;
    state.counters["ours_recps"] = oursRate;
    state.counters["ref_recps"] = refRate;
    // Time per record over time per write(2): below 1 the log is cheaper than writing the line directly.
    state.counters["ratio"] = oursRate > 0 ? refRate / oursRate : 0;
}

BENCHMARK(BM_LogRecords)
    ->ArgNames({"threads", "written"})
    ->ArgsProduct({{1, 4, 16}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
