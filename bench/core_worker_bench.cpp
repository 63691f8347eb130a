// The background worker pool beside a minimal pool written here (one mutex, one condition variable,
// one deque of jobs, no workflows), both on 4 threads, with 1 and 64 workflows:
//  - throughput: one producer floods 100,000 tiny jobs, then waits for the last; jobs per second of
//    each and their ratio (ours / reference, higher is better), and the pool's heap allocations per
//    job (its jobs fit std::function's own storage, so every allocation would be the pool's);
//  - latency: rounds of 64 jobs (one per workflow, or 64 on the one workflow), each round waited for
//    before the next; enqueue-to-start p50 and p99 of each.
// The reference keeps no order: with one workflow it runs the jobs in parallel where the pool may not.
#include "allocation_counter.h"
#include "common/time/clock.h"
#include "runtime/background_worker.h"

#include <benchmark/benchmark.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr unsigned kThreads = 4;

// The reference: every job through one locked deque.
class PlainPool
{
public:
    explicit PlainPool(unsigned threads)
    {
        for (unsigned i = 0; i < threads; ++i) {
            _threads.emplace_back([this] {
                pthread_setname_np(pthread_self(), "Plain");
                _Run();
            });
        }
    }
    ~PlainPool()
    {
        {
            std::lock_guard lock(_mutex);
            _stop = true;
        }
        _wake.notify_all();
        for (auto& thread : _threads) {
            thread.join();
        }
    }
    void AddJob(uint64_t, std::function<void()>&& job)
    {
        {
            std::lock_guard lock(_mutex);
            _queue.push_back(std::move(job));
        }
        _wake.notify_one();
    }

private:
    void _Run()
    {
        std::unique_lock lock(_mutex);
        for (;;) {
            _wake.wait(lock, [&] { return _stop || !_queue.empty(); });
            if (_queue.empty()) {
                return;
            }
            std::function<void()> job = std::move(_queue.front());
            _queue.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
        }
    }

    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<std::function<void()>> _queue;
    bool _stop = false;
    std::vector<std::thread> _threads;
};

// One run's jobs: when each was added and when it started, and how many have run.
struct Run
{
    explicit Run(size_t jobs) : enqueued(jobs), started(jobs) {}

    void Reset()
    {
        expected.store(0, std::memory_order_relaxed);
        finished.store(0, std::memory_order_relaxed);
    }
    // WaitAll returns once this many jobs of the run have started.
    void Expect(uint64_t jobs) { expected.store(jobs, std::memory_order_release); }
    void Start(uint32_t index)
    {
        started[index] = hrt::GetClock();
        if (finished.fetch_add(1, std::memory_order_acq_rel) + 1 ==
            expected.load(std::memory_order_acquire)) {
            finished.notify_all();
        }
    }
    void WaitAll()
    {
        const uint64_t wanted = expected.load(std::memory_order_acquire);
        for (uint64_t seen = finished.load(std::memory_order_acquire); seen < wanted;
             seen = finished.load(std::memory_order_acquire)) {
            finished.wait(seen, std::memory_order_acquire);
        }
    }
    void Collect(std::vector<uint64_t>& latencies, size_t jobs) const
    {
        for (size_t i = 0; i < jobs; ++i) {
            latencies.push_back(started[i] - enqueued[i]);
        }
    }

    std::vector<uint64_t> enqueued;
    std::vector<uint64_t> started;
    std::atomic<uint64_t> finished{0};
    std::atomic<uint64_t> expected{0};
};

// Adds jobs [first, first + count) of the run, job i to workflow i % workflows.
template <typename Pool>
void AddJobs(Pool& pool, Run& run, uint32_t first, uint32_t count, uint64_t workflows)
{
    for (uint32_t i = first; i < first + count; ++i) {
        run.enqueued[i] = hrt::GetClock();
        Run* target = &run;
        // Two words: kept inside std::function, so the job itself allocates nothing.
        pool.AddJob(1 + i % workflows, [target, i] { target->Start(i); });
    }
}

double Percentile(std::vector<uint64_t>& values, double p)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return static_cast<double>(values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))]);
}

void BM_Throughput(benchmark::State& state)
{
    const auto workflows = static_cast<uint64_t>(state.range(0));
    constexpr uint32_t kJobs = 100000;
    os::BackgroundWorker ours(L"Bench");
    ours.StartThreads(kThreads);
    PlainPool reference(kThreads);
    Run oursRun(kJobs);
    Run referenceRun(kJobs);
    double oursSeconds = 0;
    double referenceSeconds = 0;
    long oursAllocations = 0;
    bool warm = false;
    for (auto _ : state) {
        if (!warm) {
            // The first round sizes the pool's vectors; later rounds show its steady state.
            oursRun.Reset();
            oursRun.Expect(kJobs);
            AddJobs(ours, oursRun, 0, kJobs, workflows);
            oursRun.WaitAll();
            warm = true;
        }
        oursRun.Reset();
        oursRun.Expect(kJobs);
        const long allocationsBefore = g_allocations.load();
        const uint64_t t0 = hrt::GetClock();
        AddJobs(ours, oursRun, 0, kJobs, workflows);
        oursRun.WaitAll();
        const uint64_t t1 = hrt::GetClock();
        oursAllocations += g_allocations.load() - allocationsBefore;

        referenceRun.Reset();
        referenceRun.Expect(kJobs);
        const uint64_t t2 = hrt::GetClock();
        AddJobs(reference, referenceRun, 0, kJobs, workflows);
        referenceRun.WaitAll();
        const uint64_t t3 = hrt::GetClock();
        oursSeconds += static_cast<double>(t1 - t0) * 1e-9;
        referenceSeconds += static_cast<double>(t3 - t2) * 1e-9;
    }
    for (uint64_t w = 1; w <= workflows; ++w) {
        ours.Wait(w);
    }
    const double jobs = static_cast<double>(state.iterations()) * kJobs;
    state.counters["ours_jobs_per_s"] = jobs / oursSeconds;
    state.counters["ref_jobs_per_s"] = jobs / referenceSeconds;
    state.counters["ratio"] = referenceSeconds / oursSeconds;
    state.counters["ours_allocs_per_job"] = static_cast<double>(oursAllocations) / jobs;
}

void BM_Latency(benchmark::State& state)
{
    const auto workflows = static_cast<uint64_t>(state.range(0));
    constexpr uint32_t kRound = 64;
    constexpr uint32_t kRounds = 200;
    constexpr uint32_t kJobs = kRound * kRounds;
    os::BackgroundWorker ours(L"Bench");
    ours.StartThreads(kThreads);
    PlainPool reference(kThreads);
    Run oursRun(kJobs);
    Run referenceRun(kJobs);
    std::vector<uint64_t> oursLatencies;
    std::vector<uint64_t> referenceLatencies;
    for (auto _ : state) {
        oursRun.Reset();
        referenceRun.Reset();
        for (uint32_t round = 0; round < kRounds; ++round) {
            oursRun.Expect((round + 1) * kRound);
            AddJobs(ours, oursRun, round * kRound, kRound, workflows);
            oursRun.WaitAll();
            referenceRun.Expect((round + 1) * kRound);
            AddJobs(reference, referenceRun, round * kRound, kRound, workflows);
            referenceRun.WaitAll();
        }
        oursRun.Collect(oursLatencies, kJobs);
        referenceRun.Collect(referenceLatencies, kJobs);
    }
    for (uint64_t w = 1; w <= workflows; ++w) {
        ours.Wait(w);
    }
    state.counters["ours_p50_us"] = Percentile(oursLatencies, 0.5) / 1000;
    state.counters["ours_p99_us"] = Percentile(oursLatencies, 0.99) / 1000;
    state.counters["ref_p50_us"] = Percentile(referenceLatencies, 0.5) / 1000;
    state.counters["ref_p99_us"] = Percentile(referenceLatencies, 0.99) / 1000;
}

}  // namespace

BENCHMARK(BM_Throughput)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Latency)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
