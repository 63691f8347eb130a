// One audio cycle of the mixer over N links of C channels between two plain test drivers, beside a plain
// loop that moves the same floats between preallocated buffers: from each source's memory into a block
// and from the block into the destination's memory, as the two drivers do. ours_ns, ref_ns and ratio are
// per cycle; ns_per_link, ns_per_channel and over_loop_ns_per_link are the mixer's.
#include "engine_bench_brain.h"
#include "side_by_side.h"

#include "config/app_config.h"
#include "config/driver_config.h"
#include "config/mixer_config.h"
#include "engine/audio_driver.h"
#include "engine/driver_factory.h"
#include "engine/mixer.h"
#include "runtime/background_worker.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using Velorum::Core::ServiceType;

// Copies its own preallocated samples into the block it is asked to fill.
class CopySource : public quillon::AudioDriver<quillon::GeneratorDriverInfo>
{
public:
    using AudioDriver::AudioDriver;

    ErrInfo GetAudio(const media::AudioBufferPtr& block) override
    {
        const size_t bytes = block->GetDataSize();
        // The buffer only ever grows, so a steady block size allocates on the first call and later
        // calls are a bare copy. A block of 48 frames of 2 channels is 384 bytes, or 96 floats.
        // Block sizes must be a multiple of four bytes, because the division drops a remainder
        // while the copy uses the full byte count.
        if (_samples.size() * sizeof(float) < bytes) {
            _samples.assign(bytes / sizeof(float), 0.25f);
        }
        std::memcpy(block->GetMemoryPtr(), _samples.data(), bytes);
        return ErrInfo();
    }
    ErrInfo PutAudio(const media::AudioBufferPtr&) override { return ErrInfo(); }
    ErrInfo PutAudio(const void*, const media::SampleCounter&) override { return ErrInfo(); }
    void DeInit() override {}
    void OnSyncError() override {}
    void CollectStatistics(std::wostringstream&) override {}

private:
    std::vector<float> _samples;
};

// Copies each block it is given into its own preallocated memory.
class CopySink : public quillon::AudioDriver<quillon::RtpProxyDriverInfo>
{
public:
    using AudioDriver::AudioDriver;

    ErrInfo PutAudio(const media::AudioBufferPtr& block) override
    {
        const size_t bytes = block->GetDataSize();
        if (_samples.size() * sizeof(float) < bytes) {
            _samples.resize(bytes / sizeof(float));
        }
        std::memcpy(_samples.data(), block->GetMemoryPtr(), bytes);
        // Nothing else reads these samples, so without this the compiler could drop the copy that
        // the benchmark is meant to time.
        benchmark::DoNotOptimize(_samples.data());
        return ErrInfo();
    }
    ErrInfo PutAudio(const void*, const media::SampleCounter&) override { return ErrInfo(); }
    ErrInfo GetAudio(const media::AudioBufferPtr&) override { return ErrInfo(); }
    void DeInit() override {}
    void OnSyncError() override {}
    void CollectStatistics(std::wostringstream&) override {}

private:
    std::vector<float> _samples;
};

// Owns everything one benchmark case needs: a temporary folder, the brain rooted in it, the worker
// and a mixer with its links already built. Construction runs in that order because each later
// part is given the earlier ones.
struct Rig
{
    Rig(int links, unsigned channels, unsigned frames)
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quillon-mixer-bench-XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string and not a literal.
        folder = mkdtemp(pattern.data());
        Core::BaseBrainInfo info;
        info.root_path = folder.wstring();
        info.disable_time_events = true;
        brain = std::make_unique<BenchBrain>(info);
        // A failed set-up ends the process, so that no figures are printed for a mixer without its
        // links.
        if (!brain->Init().IsOk()) {
            std::abort();
        }
        quillon::AppConfig app;
        app.ProcThreadsCount = 1;
        Storage()->SetValue(quillon::AppConfigTypeId, quillon::AppConfigValue::CreateNewValue(app), nullptr);
        // Frames per cycle at 48 kHz: 48 frames is 1 ms, 480 frames 10 ms.
        const uint32_t frameMs = frames / 48;
        quillon::MixerConfig links_;
        // A link names its two drivers by id only. The same strings are the storage keys of their
        // configurations, so link 0 joins Src#0 to Dst#0.
        for (int n = 0; n < links; ++n) {
            const std::wstring source = L"Src#" + std::to_wstring(n);
            const std::wstring destination = L"Dst#" + std::to_wstring(n);
            Store(ServiceType::Generator, source, channels, frameMs);
            Store(ServiceType::RtpProxy, destination, channels, frameMs);
            links_.AddLink(source, destination);
        }
        quillon::DriverFactory factory;
        // The two kinds registered here have to match the service types stored for the links
        // above, since they decide which test driver is made for each end.
        factory.AddKind(ServiceType::Generator, [](const quillon::DriverFactoryArgs& args) {
            return std::make_shared<CopySource>(args.brain);
        });
        factory.AddKind(ServiceType::RtpProxy, [](const quillon::DriverFactoryArgs& args) {
            return std::make_shared<CopySink>(args.brain);
        });
        worker = std::make_shared<os::BackgroundWorker>(L"MixerBench");
        mixer = std::make_unique<quillon::Mixer>(*brain, nullptr, worker, std::move(factory));
        // The links are applied only if Init succeeded, because the second call is skipped when
        // the first one fails.
        if (!mixer->Init().IsOk() ||
            !mixer->UpdateMediaChains(quillon::MixerConfigValue::CreateNewValue(links_)).IsOk()) {
            std::abort();
        }
    }
    ~Rig()
    {
        // The mixer was built on a reference to the brain, so it goes first. The explicit resets
        // are needed because members are otherwise destroyed after this body, which would be after
        // the folder is removed.
        mixer->Stop();
        mixer.reset();
        brain.reset();
        // The overload with an error code reports a failed removal without throwing, which a
        // destructor must not do. A failure just leaves the folder behind.
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    const std::shared_ptr<Storage::IKeyStorage>& Storage() const { return brain->GetKeyStorage(); }

    void Store(ServiceType type, const std::wstring& id, unsigned channels, uint32_t frameMs)
    {
        quillon::DriverConfig config{quillon::DriverInfoVar(type)};
        config.SetDriverId(id);
        std::visit(
            [&](auto& kind) {
                // The lambda is compiled for every alternative of the variant, and the empty one
                // has no Format or AudioFrameLength. The compile-time test discards the
                // assignments for it.
                if constexpr (!std::is_same_v<std::decay_t<decltype(kind)>, std::monostate>) {
                    kind.Format = media::AudioFormat(media::AudioCodecType::PCM32Float, 48000, channels);
                    kind.AudioFrameLength = frameMs;
                }
            },
            config.GetSettings());
        Storage()->SetValue(id, quillon::DriverConfigValue::CreateNewValue(config), nullptr);
    }

    std::filesystem::path folder;
    std::unique_ptr<BenchBrain> brain;
    std::shared_ptr<os::BackgroundWorker> worker;
    std::unique_ptr<quillon::Mixer> mixer;
};

void BM_MixerCycle(benchmark::State& state)
{
    const int links = static_cast<int>(state.range(0));
    const auto channels = static_cast<unsigned>(state.range(1));
    const auto frames = static_cast<unsigned>(state.range(2));
    Rig rig(links, channels, frames);

    // The reference: the same two copies per link between preallocated buffers.
    const size_t samples = size_t{frames} * channels;
    // Each link has its own three buffers, so the loop's memory grows with the links as the
    // drivers' does. For 256 links, 16 channels and 480 frames one set is 1,966,080 floats, about
    // 7.9 MB, and cache misses then count on both sides.
    std::vector<std::vector<float>> sources(static_cast<size_t>(links), std::vector<float>(samples, 0.25f));
    std::vector<std::vector<float>> blocks(static_cast<size_t>(links), std::vector<float>(samples));
    std::vector<std::vector<float>> destinations(static_cast<size_t>(links), std::vector<float>(samples));
    const auto loop = [&] {
        for (size_t n = 0; n < sources.size(); ++n) {
            std::memcpy(blocks[n].data(), sources[n].data(), samples * sizeof(float));
            std::memcpy(destinations[n].data(), blocks[n].data(), samples * sizeof(float));
            benchmark::DoNotOptimize(destinations[n].data());
        }
    };
    // Ten unmeasured rounds take the drivers' first allocations and the first touch of the memory
    // out of the figures.
    for (int warm = 0; warm < 10; ++warm) {
        rig.mixer->Execute();
        loop();
    }
    // Medians of whole cycles: a shared machine's hiccups land on single cycles.
    RunSideBySideMedians(
        state, [&] { rig.mixer->Execute(); }, loop);
    // These counters are read back from the state, so this has to follow the side-by-side run that
    // sets them.
    const double ours = state.counters["ours_ns"];
    const double reference = state.counters["ref_ns"];
    state.counters["ns_per_link"] = ours / links;
    // With 16 links of 2 channels, a cycle of 32,000 ns gives 2,000 ns per link and 1,000 ns per
    // channel.
    state.counters["ns_per_channel"] = ours / links / channels;
    // Goes negative when the loop's median is the larger one.
    state.counters["over_loop_ns_per_link"] = (ours - reference) / links;
}

// The product gives 3 x 2 x 2 = 12 cases. The order of the lists is the order in which the
// benchmark reads range(0), range(1) and range(2).
BENCHMARK(BM_MixerCycle)
    ->ArgNames({"links", "channels", "frames"})
    ->ArgsProduct({{1, 16, 256}, {2, 16}, {48, 480}});

}  // namespace

BENCHMARK_MAIN();
