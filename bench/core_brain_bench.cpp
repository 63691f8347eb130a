// The brain's event queue, its synchronous calls, the storage proxy and Init, each beside a plain
// reference doing the same job in the same run:
//  - events through Sync::EventQueue from 1, 4 and 16 producers beside a mutex + condition variable +
//    deque queue: events per second with flooding producers, enqueue-to-dispatch p50 and p99 with
//    producers that wait for each event;
//  - a DoVoidFuncSync round trip beside a promise/future hand-off to a worker thread;
//  - proxy reads from 10 threads beside the same hand-off of a map read;
//  - Init over 1,000 and 10,000 stored values beside a bare load of the same files;
//  - the CPU an idle, started brain uses over 2 s beside the same 2 s without one.
#include "common/text/text_convert.h"
#include "common/time/clock.h"
#include "core/base_brain.h"
#include "core/event_queue.h"
#include "side_by_side.h"
#include "storage/key_storage.h"
#include "storage/key_storage_filer.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

// A fresh folder below the system's temporary folder, removed at the end.
class TempFolder
{
public:
    TempFolder()
    {
        // mkdtemp replaces the six X characters in place and creates the folder, so it needs a
        // writable string; the unique name keeps parallel runs apart.
        std::string pattern = (stdfs::temp_directory_path() / "quillon-bench-XXXXXX").string();
        _path = mkdtemp(pattern.data());
    }
    ~TempFolder()
    {
        // The overload with an error code does not throw for file system errors, which matters
        // because an exception leaving a destructor ends the program.
        std::error_code ec;
        stdfs::remove_all(_path, ec);
    }
    // Two copies would both delete the folder, the first while the other is still using it.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    stdfs::path operator/(const std::string& name) const { return _path / name; }
    std::wstring Wide(const std::string& name = {}) const
    {
        // The empty name is handled apart because joining a path with an empty one would append a
        // trailing separator.
        return text::UTF8_UTF16((name.empty() ? _path : _path / name).string());
    }

private:
    stdfs::path _path;
};

void WriteFile(const stdfs::path& path, const std::string& content)
{
    // The stream is a temporary, so it is flushed and closed by the end of this statement and the
    // file is complete when the function returns.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// ---- events ----

class StampedEvent : public Sync::Event
{
public:
    // The clock is read during construction, so the measured latency also covers the time to enter
    // the queue, including any wait for its lock.
    explicit StampedEvent(uint32_t producer = 0) : Event(1), stamp(hrt::GetClock()), producer(producer) {}

    const uint64_t stamp;
    const uint32_t producer;
};

// Counts deliveries, keeps each event's enqueue-to-dispatch time and, for the latency runs, tells the
// producer of each event that it arrived.
class LatencySink : public Sync::IEventListener
{
public:
    // With the default of 0 there are no semaphores, and OnEvent then skips the per-producer
    // signal. WaitArrived needs a sink built with at least as many producers as the highest index
    // used.
    explicit LatencySink(int producers = 0)
    {
        for (int p = 0; p < producers; ++p) {
            _arrived.push_back(std::make_unique<std::binary_semaphore>(0));
        }
    }
    // Must run while no event is on its way, because the consumer writes the latencies without
    // taking the mutex. Reserving up front avoids reallocation during the measurement.
    void Reset(size_t expected)
    {
        std::lock_guard lock(_mutex);
        _latencies.clear();
        _latencies.reserve(expected);
        _expected = expected;
        _count = 0;
    }
    void OnEvent(const std::shared_ptr<Sync::Event>& event) override
    {
        // The cast is unchecked, so only StampedEvent objects may be sent to a queue with this
        // listener.
        const auto& stamped = static_cast<const StampedEvent&>(*event);
        _latencies.push_back(hrt::GetClock() - stamped.stamp);
        if (!_arrived.empty()) {
            _arrived[stamped.producer]->release();
        }
        // The count rises after the latency is stored, so a thread that sees the full count also
        // finds every latency in place. Taking the mutex before the notification closes the gap
        // between the waiter's check and its sleep, in which a wake-up would be lost.
        if (++_count == _expected) {
            std::lock_guard lock(_mutex);
            _done.notify_all();
        }
    }
    void WaitAll()
    {
        std::unique_lock lock(_mutex);
        _done.wait(lock, [&] { return _count.load() >= _expected; });
    }
    void WaitArrived(uint32_t producer) { _arrived[producer]->acquire(); }
    // Sorts in place, so call it once WaitAll has returned and the consumer is done writing. The
    // index is rounded down: with 8000 values, 0.99 * 7999 gives position 7919 and 0.5 gives 3999.
    // An empty list yields 0.
    double Percentile(double p)
    {
        std::sort(_latencies.begin(), _latencies.end());
        return _latencies.empty()
                   ? 0
                   : static_cast<double>(_latencies[static_cast<size_t>(p * (_latencies.size() - 1))]);
    }

private:
    std::mutex _mutex;
    std::condition_variable _done;
    std::vector<uint64_t> _latencies;  // written by the consumer thread only
    std::atomic<size_t> _count{0};
    size_t _expected = 0;
    // Held through pointers because a semaphore can be neither copied nor moved, which growing the
    // vector would require.
    std::vector<std::unique_ptr<std::binary_semaphore>> _arrived;
};

// The reference queue: one mutex, one condition variable, one deque, one consumer thread that hands
// each item to a function.
template <typename Item> class PlainWorker
{
public:
    explicit PlainWorker(std::function<void(Item&)> handle)
        : _handle(std::move(handle)), _thread([this] { _Run(); })
    {}
    // Stops only after the queue is drained: _Run keeps handling items while there are some and
    // returns once it finds the queue empty.
    ~PlainWorker()
    {
        {
            std::lock_guard lock(_mutex);
            _stop = true;
        }
        _wake.notify_one();
        _thread.join();
    }
    void Push(Item item)
    {
        {
            std::lock_guard lock(_mutex);
            _queue.push_back(std::move(item));
        }
        // Notifying after the lock is released spares the woken thread from running straight into
        // a held mutex.
        _wake.notify_one();
    }

private:
    void _Run()
    {
        std::unique_lock lock(_mutex);
        for (;;) {
            _wake.wait(lock, [&] { return _stop || !_queue.empty(); });
            // The wait ends with an empty queue only if _stop is set, so this is the single exit.
            if (_queue.empty()) {
                return;
            }
            Item item = std::move(_queue.front());
            _queue.pop_front();
            // The handler runs without the lock, so producers can go on pushing and the handler
            // itself may push.
            lock.unlock();
            _handle(item);
            // Releases the item while the mutex is still free. Left to the end of the scope, its
            // destructor would run with the lock held. This requires Item to be default
            // constructible.
            item = Item();
            lock.lock();
        }
    }

    std::function<void(Item&)> _handle;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<Item> _queue;
    bool _stop = false;
    // Must stay the last member: members are initialised in order of declaration, and the thread
    // uses all the others as soon as it starts.
    std::thread _thread;
};

class PlainQueue : public PlainWorker<std::shared_ptr<Sync::Event>>
{
public:
    // Keeps a reference to the listener, which must therefore outlive the queue. The benchmarks
    // ensure this by declaring the sinks first.
    explicit PlainQueue(Sync::IEventListener& listener)
        : PlainWorker([&listener](std::shared_ptr<Sync::Event>& event) { listener.OnEvent(event); })
    {}
};

// Every producer sends its share of total; with closedLoop each waits for its event to arrive before it
// sends the next, so the latency is the hand-over itself and not a backlog. Returns the seconds taken.
template <typename Push>
double Produce(int producers, int total, bool closedLoop, LatencySink& sink, Push push)
{
    sink.Reset(static_cast<size_t>(total));
    const auto begin = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            // The total must divide evenly by the number of producers. Otherwise fewer events are
            // sent than the sink expects, and WaitAll would never return.
            for (int i = 0; i < total / producers; ++i) {
                push(std::make_shared<StampedEvent>(static_cast<uint32_t>(p)));
                if (closedLoop) {
                    sink.WaitArrived(static_cast<uint32_t>(p));
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // The producers being finished does not mean that the events are delivered; a flooded queue
    // can still be working through its backlog.
    sink.WaitAll();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// Flooding producers: events per second.
void BM_EventQueueThroughput(benchmark::State& state)
{
    const int producers = static_cast<int>(state.range(0));
    // Divides evenly by 1, 4 and 16: sixteen producers send 6000 events each.
    constexpr int kEvents = 96000;
    LatencySink oursSink;
    LatencySink referenceSink;
    Sync::EventQueue queue;
    queue.AddListener(&oursSink);
    queue.Start();
    PlainQueue plain(referenceSink);
    double oursSeconds = 0;
    double referenceSeconds = 0;
    for (auto _ : state) {
        oursSeconds +=
            Produce(producers, kEvents, false, oursSink, [&](auto event) { queue.OnEvent(event); });
        referenceSeconds += Produce(producers, kEvents, false, referenceSink,
                                    [&](auto event) { plain.Push(std::move(event)); });
    }
    // Produce has waited for every event, so none of them is still undelivered when the queue
    // stops.
    queue.Stop(false);
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_events_per_s"] = kEvents * n / oursSeconds;
    state.counters["ref_events_per_s"] = kEvents * n / referenceSeconds;
    // Seconds stand the other way round because the rate is their inverse: 0.2 s for the reference
    // and 0.1 s for ours give 2, twice the events per second.
    state.counters["ratio"] = referenceSeconds / oursSeconds;  // ours / reference, in events per second
}
BENCHMARK(BM_EventQueueThroughput)->Arg(1)->Arg(4)->Arg(16)->Iterations(20)->UseRealTime();

// Producers that each wait for their event: enqueue-to-dispatch p50 and p99.
void BM_EventQueueLatency(benchmark::State& state)
{
    const int producers = static_cast<int>(state.range(0));
    // Sixteen producers send 500 events each, one at a time, so at most sixteen are in the queue
    // at once.
    constexpr int kEvents = 8000;
    LatencySink oursSink(producers);
    LatencySink referenceSink(producers);
    Sync::EventQueue queue;
    queue.AddListener(&oursSink);
    queue.Start();
    PlainQueue plain(referenceSink);
    double oursP50 = 0, oursP99 = 0, refP50 = 0, refP99 = 0;
    for (auto _ : state) {
        Produce(producers, kEvents, true, oursSink, [&](auto event) { queue.OnEvent(event); });
        Produce(producers, kEvents, true, referenceSink, [&](auto event) { plain.Push(std::move(event)); });
        // Percentiles are taken after each iteration, since the next Reset clears the values. The
        // reported figure is thus the mean of the percentiles of the iterations.
        oursP50 += oursSink.Percentile(0.5);
        oursP99 += oursSink.Percentile(0.99);
        refP50 += referenceSink.Percentile(0.5);
        refP99 += referenceSink.Percentile(0.99);
    }
    queue.Stop(false);
    // Combines two divisions: by the number of iterations, and by 1000 to turn nanoseconds into
    // microseconds.
    const double n = static_cast<double>(state.iterations()) * 1000;
    state.counters["ours_p50_us"] = oursP50 / n;
    state.counters["ours_p99_us"] = oursP99 / n;
    state.counters["ref_p50_us"] = refP50 / n;
    state.counters["ref_p99_us"] = refP99 / n;
}
BENCHMARK(BM_EventQueueLatency)->Arg(1)->Arg(4)->Arg(16)->Iterations(5)->UseRealTime();

// ---- round trips ----

// The reference hand-off: a worker thread running queued functions; the caller waits on a future.
class FutureWorker
{
public:
    void Call(const std::function<void()>& func)
    {
        std::promise<void> done;
        std::future<void> future = done.get_future();
        // Capturing locals by reference is sound here because Call does not return before the job
        // has fulfilled the promise.
        _worker.Push([&] {
            func();
            done.set_value();
        });
        future.get();
    }

private:
    PlainWorker<std::function<void()>> _worker{[](std::function<void()>& job) { job(); }};
};

struct Number
{
    long n = 0;

    void GetToJson(JSON::Value& out) const { out[L"n"] = n; }
    // A missing "n" reads as 0 and still counts as success.
    bool SetFromJson(const JSON::Value& in)
    {
        n = in.TryGet<long>(L"n", 0);
        return true;
    }
};
// A named array and not a literal, because a string literal cannot be a template argument. The
// files written by Prepare carry the same type name.
constexpr wchar_t kNumberType[] = L"BenchNum";
using NumberValue = Storage::Value<Number, kNumberType, true>;

// A started brain in a temporary folder, without time events.
struct RunningBrain
{
    RunningBrain()
    {
        Core::BaseBrainInfo info;
        info.root_path = temp.Wide();
        info.disable_time_events = true;
        brain = std::make_unique<Core::BaseBrain>(info);
        brain->Init();
        brain->Start();
    }
    ~RunningBrain()
    {
        brain->Stop();
        brain->Deinit();
    }

    // Declared before the brain so that it is destroyed after it; the folder then still exists
    // while the brain shuts down.
    TempFolder temp;
    std::unique_ptr<Core::BaseBrain> brain;
};

// Round trips alternate call by call, so that the machine's moods hit both alike; the medians of the
// single calls are reported beside the means.
void BM_DoVoidFuncSyncBesideFuture(benchmark::State& state)
{
    constexpr int kCalls = 2000;
    RunningBrain running;
    FutureWorker worker;
    long counter = 0;
    std::vector<uint64_t> ours;
    std::vector<uint64_t> reference;
    for (auto _ : state) {
        for (int i = 0; i < kCalls; ++i) {
            const uint64_t t0 = hrt::GetClock();
            running.brain->DoVoidFuncSync([&] { ++counter; });
            // This one reading ends our call and starts the reference call, so no time falls
            // between the two. The results are stored after t2, which keeps growth of the vectors
            // out of both figures.
            const uint64_t t1 = hrt::GetClock();
            worker.Call([&] { ++counter; });
            const uint64_t t2 = hrt::GetClock();
            ours.push_back(t1 - t0);
            reference.push_back(t2 - t1);
        }
    }
    benchmark::DoNotOptimize(counter);
    // Returns the median and hands back the mean through its second parameter. It sorts the
    // caller's vector, and for an even count takes the upper of the two middle values: index 1000
    // of 2000.
    auto summary = [](std::vector<uint64_t>& times, double& mean) {
        mean = 0;
        for (uint64_t t : times) {
            mean += static_cast<double>(t);
        }
        mean /= static_cast<double>(times.size());
        std::sort(times.begin(), times.end());
        return static_cast<double>(times[times.size() / 2]);
    };
    double oursMean = 0;
    double referenceMean = 0;
    const double oursMedian = summary(ours, oursMean);
    const double referenceMedian = summary(reference, referenceMean);
    state.counters["ours_ns"] = oursMean;
    state.counters["ref_ns"] = referenceMean;
    state.counters["ratio"] = oursMean / referenceMean;
    state.counters["ours_p50_ns"] = oursMedian;
    state.counters["ref_p50_ns"] = referenceMedian;
    state.counters["p50_ratio"] = oursMedian / referenceMedian;
}
// The caller spends much of its time waiting for another thread, so wall-clock time is used in
// place of its CPU time.
BENCHMARK(BM_DoVoidFuncSyncBesideFuture)->UseRealTime();

void BM_ProxyReadsFromTenThreads(benchmark::State& state)
{
    constexpr int kThreads = 10;
    constexpr int kReads = 500;
    RunningBrain running;
    running.brain->GetProxyStorage()->SetAnyTypeValue(L"value", NumberValue::CreateNewValue(Number{5}),
                                                      nullptr);
    FutureWorker worker;
    // Holds an equal value under the same key, so both sides look up the same thing.
    std::map<std::wstring, std::shared_ptr<const Storage::ValueBase>> map{
        {L"value", NumberValue::CreateNewValue(Number{5})}};
    // Starts and joins its ten threads on every call, so that cost falls on both sides alike. The
    // function passed in is run by all ten at once and must allow that.
    auto fromThreads = [&](const std::function<void()>& read) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < kReads; ++i) {
                    read();
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    };
    RunSideBySide(
        state, kThreads * kReads,
        [&] {
            fromThreads([&] {
                benchmark::DoNotOptimize(running.brain->GetProxyStorage()->GetAnyTypeValue(L"value"));
            });
        },
        [&] {
            fromThreads([&] {
                std::shared_ptr<const Storage::ValueBase> value;
                // The map is read on the worker thread alone, so it needs no lock of its own.
                // Writing to the local value is sound because Call waits for the job.
                worker.Call([&] { value = map.at(L"value"); });
                benchmark::DoNotOptimize(value);
            });
        });
}
BENCHMARK(BM_ProxyReadsFromTenThreads)->UseRealTime();

// ---- Init ----

// A folder with count stored values below "storage".
void Prepare(const TempFolder& folder, int count)
{
    stdfs::create_directories(folder / "storage");
    for (int i = 0; i < count; ++i) {
        const std::string key = "k" + std::to_string(i);
        // For i = 7 this writes BenchNum-k7.json, containing key "k7", type "BenchNum" and an
        // object whose n is 7.
        WriteFile(folder / "storage" / ("BenchNum-" + key + ".json"),
                  R"({"key":")" + key + R"(","type":"BenchNum","value":{"n":)" + std::to_string(i) + "}}");
    }
}

void BM_InitBesideBareLoad(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    TempFolder brainFolder;
    TempFolder bareFolder;
    // Each side gets its own folder with equal contents, so neither can change the files that the
    // other one loads.
    Prepare(brainFolder, count);
    Prepare(bareFolder, count);
    Core::BaseBrainInfo info;
    info.root_path = brainFolder.Wide();
    const std::wstring bareStorage = bareFolder.Wide("storage");
    const std::wstring bareBackup = bareFolder.Wide("storage/backup");
    const std::wstring bareEdit = bareFolder.Wide("storage-edit");
    RunSideBySide(
        state, static_cast<size_t>(count),
        [&] {
            // The brain is built, initialised, shut down and destroyed within the measured part,
            // so the figure covers the full cycle. It is never started here.
            Core::BaseBrain brain(info);
            benchmark::DoNotOptimize(brain.Init().IsOk());
            brain.Deinit();
        },
        [&] {
            // Storage and filer are made anew on every run, so that each load begins with an empty
            // storage, as it does for the new brain.
            auto storage = Storage::CreateKeyStorage();
            auto filer = Storage::CreateKeyStorageFiler();
            const int64_t handle = filer->AddKeyStorage(storage, bareStorage.c_str(), bareBackup.c_str(),
                                                        bareEdit.c_str(), storage);
            benchmark::DoNotOptimize(filer->ClearAndReadKeyStorage(handle));
            filer->RemoveKeyStorage(handle);
        });
}
// The iteration count is fixed at a low number because one run loads up to 10000 files on each
// side.
BENCHMARK(BM_InitBesideBareLoad)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- idle ----

double ProcessCpuMs()
{
    // Adds user and system time of the whole process, so the work of background threads is
    // included. A total of 1 s and 250000 microseconds gives 1250 ms.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

void BM_IdleBrainCpuOverTwoSeconds(benchmark::State& state)
{
    double oursMs = 0;
    double referenceMs = 0;
    for (auto _ : state) {
        {
            Core::BaseBrainInfo info;
            TempFolder temp;
            // Time events stay enabled here, unlike in RunningBrain, so whatever they cost an idle
            // brain is part of the result.
            info.root_path = temp.Wide();
            Core::BaseBrain brain(info);
            brain.Init();
            brain.Start();
            // Read after Start, so that the work of starting up does not count as idle use.
            const double before = ProcessCpuMs();
            std::this_thread::sleep_for(std::chrono::seconds(2));
            oursMs += ProcessCpuMs() - before;
            brain.Stop();
            brain.Deinit();
        }
        // The brain is already destroyed by the end of the scope above, so this second window
        // shows what the process uses without it.
        const double before = ProcessCpuMs();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        referenceMs += ProcessCpuMs() - before;
    }
    state.counters["ours_cpu_ms"] = oursMs / static_cast<double>(state.iterations());
    state.counters["ref_cpu_ms"] = referenceMs / static_cast<double>(state.iterations());
}
// One iteration already sleeps for four seconds in total, so it is run once.
BENCHMARK(BM_IdleBrainCpuOverTwoSeconds)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
