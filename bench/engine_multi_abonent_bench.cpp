// PutAudio and GetAudio of a multi-subscriber driver with S subscribers and blocks of F frames of
// interleaved float, beside a plain loop that moves the same samples between interleaved and planar
// buffers (the conversion the driver has to make). The services touch only their first sample, so the
// ratio is the driver's conversion and dispatch over the bare copy. ours_ns, ref_ns and ratio are per
// transfer.
//
// BM_CycleUnderChanges runs a cycle thread that pushes and pulls 1 ms blocks of 16 subscribers without
// pause for 20,000 cycles, with changes=1 while the benchmark's thread (the brain's role) changes all
// subscribers with events 9 and 10 as fast as it can, with changes=0 undisturbed. p50_us, p99_us and
// max_us are the times of one cycle (a push and a pull); the cycle never waits for the brain thread, so
// the two runs differ only by the services' churn and the machine's noise.
#include "engine_bench_brain.h"
#include "side_by_side.h"

#include "config/abonent_service_events.h"
#include "config/driver_config.h"
#include "core/service_brain.h"
#include "engine/multi_abonent_driver.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Velorum::Core::ServiceType;
using GenInfo = quillon::GeneratorDriverInfo;

class TouchService : public quillon::AbonentServiceT<GenInfo>
{
public:
    TouchService() : AbonentServiceT(ServiceType::Generator, nullptr) {}
    ErrInfo Init(const GenInfo& info) override
    {
        _info = info;
        return ErrInfo();
    }
    ErrInfo Start() override
    {
        _started = true;
        return ErrInfo();
    }
    ErrInfo Stop() override
    {
        _started = false;
        return ErrInfo();
    }
    bool IsStarted() const override { return _started; }
    void CollectStatistics(std::wostringstream&) override {}
    ErrInfo Process(media::AudioBufferPtr, media::AudioBufferPtr) override { return ErrInfo(); }
    ErrInfo Process(const float* in, float* out, const media::SampleCounter&) override
    {
        if (in) {
            benchmark::DoNotOptimize(in[0]);
        }
        if (out) {
            benchmark::DoNotOptimize(out[0]);
        }
        return ErrInfo();
    }

private:
    bool _started = false;
};

class BenchDriver : public quillon::MultiAbonentServiceDriverT<GenInfo>
{
public:
    using MultiAbonentServiceDriverT::MultiAbonentServiceDriverT;
    ~BenchDriver() override { DeInit(); }
    Service* CreateAbonentService(const GenInfo&) override { return new TouchService(); }
};

std::vector<quillon::AbonentSetup> Setups(unsigned subscribers, const std::wstring& consumer)
{
    std::vector<quillon::AbonentSetup> setups;
    for (unsigned i = 0; i < subscribers; ++i) {
        quillon::AbonentSetup setup(ServiceType::Generator);
        auto* gen = setup.Settings.GetIf<GenInfo>();
        gen->ConsumerId = consumer;
        gen->Active = true;
        setups.push_back(setup);
    }
    return setups;
}

struct Rig
{
    Rig(unsigned subscribers, unsigned frames)
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quillon-multi-abonent-bench-XXXXXX").string();
        folder = mkdtemp(pattern.data());
        Core::BaseBrainInfo info;
        info.root_path = folder.wstring();
        info.disable_time_events = true;
        brain = std::make_unique<BenchBrain>(info);
        brain->Init();
        quillon::DriverConfig config{quillon::DriverInfoVar(ServiceType::Generator)};
        config.SetDriverId(L"Gen");
        config.GetIf<GenInfo>()->Format =
            media::AudioFormat(media::AudioCodecType::PCM32Float, 48000, subscribers);
        brain->GetKeyStorage()->SetValue(L"Gen", quillon::DriverConfigValue::CreateNewValue(config), nullptr);
        driver = std::make_unique<BenchDriver>(*brain, nullptr);
        driver->Init(config);
        brain->FireSyncEvent(
            std::make_shared<Sync::QuillonSetupAbonentServicesEvent>(L"Gen", Setups(subscribers, L"c")));
        const media::AudioFormat format(media::AudioCodecType::PCM32Float, 48000, subscribers);
        block = media::AudioBuffer::Allocate(format, static_cast<media::SampleCounter>(frames));
        interleaved.assign(size_t{subscribers} * frames, 0.25f);
        planar.assign(interleaved.size(), 0.0f);
    }
    ~Rig()
    {
        driver.reset();
        brain.reset();
        std::filesystem::remove_all(folder);
    }

    std::filesystem::path folder;
    std::unique_ptr<BenchBrain> brain;
    std::unique_ptr<BenchDriver> driver;
    media::AudioBufferPtr block;
    std::vector<float> interleaved;
    std::vector<float> planar;
};

void BM_PutAudio(benchmark::State& state)
{
    const auto subscribers = static_cast<unsigned>(state.range(0));
    const auto frames = static_cast<unsigned>(state.range(1));
    Rig rig(subscribers, frames);
    RunSideBySideMedians(
        state, [&] { benchmark::DoNotOptimize(rig.driver->PutAudio(rig.block)); },
        [&] {
            for (unsigned f = 0; f < frames; ++f) {
                for (unsigned c = 0; c < subscribers; ++c) {
                    rig.planar[size_t{c} * frames + f] = rig.interleaved[size_t{f} * subscribers + c];
                }
            }
            benchmark::ClobberMemory();
        });
}

void BM_GetAudio(benchmark::State& state)
{
    const auto subscribers = static_cast<unsigned>(state.range(0));
    const auto frames = static_cast<unsigned>(state.range(1));
    Rig rig(subscribers, frames);
    RunSideBySideMedians(
        state, [&] { benchmark::DoNotOptimize(rig.driver->GetAudio(rig.block)); },
        [&] {
            for (unsigned f = 0; f < frames; ++f) {
                for (unsigned c = 0; c < subscribers; ++c) {
                    rig.interleaved[size_t{f} * subscribers + c] = rig.planar[size_t{c} * frames + f];
                }
            }
            benchmark::ClobberMemory();
        });
}

void BM_CycleUnderChanges(benchmark::State& state)
{
    constexpr unsigned kSubscribers = 16;
    constexpr unsigned kFrames = 48;
    constexpr size_t kCycles = 20000;
    const bool changing = state.range(0) != 0;
    for (auto _ : state) {
        Rig rig(kSubscribers, kFrames);
        const media::AudioFormat planar(media::AudioCodecType::PCM32FloatP, 48000, kSubscribers);
        const auto out = media::AudioBuffer::Allocate(planar, media::SampleCounter{kFrames});
        std::vector<double> times(kCycles);
        std::atomic<bool> done{false};
        std::thread cycle([&] {
            for (double& time : times) {
                const auto start = std::chrono::steady_clock::now();
                rig.driver->PutAudio(rig.block);
                rig.driver->GetAudio(out);
                time = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                           .count();
            }
            done = true;
        });
        uint64_t changes = 0;
        while (!done.load()) {
            if (!changing) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            } else if (changes++ % 2 == 0) {
                // A new consumer for every subscriber, then none.
                rig.brain->FireSyncEvent(std::make_shared<Sync::QuillonSetupAbonentServicesEvent>(
                    L"Gen", Setups(kSubscribers, L"c" + std::to_wstring(changes))));
            } else {
                rig.brain->FireSyncEvent(std::make_shared<Sync::QuillonResetAbonentServicesEvent>(L"Gen"));
            }
        }
        cycle.join();
        std::sort(times.begin(), times.end());
        state.counters["p50_us"] = times[kCycles / 2];
        state.counters["p99_us"] = times[kCycles * 99 / 100];
        state.counters["max_us"] = times.back();
        state.counters["brain_changes"] = static_cast<double>(changes);
    }
}

void Cases(benchmark::internal::Benchmark* b)
{
    for (int subscribers : {16, 64}) {
        for (int frames : {48, 480}) {
            b->Args({subscribers, frames});
        }
    }
}

BENCHMARK(BM_PutAudio)->Apply(Cases)->ArgNames({"subscribers", "frames"});
BENCHMARK(BM_GetAudio)->Apply(Cases)->ArgNames({"subscribers", "frames"});
BENCHMARK(BM_CycleUnderChanges)->Arg(0)->Arg(1)->ArgName("changes")->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
