// One cycle's pull of a test-signal driver with 64 sine subscribers (planar float at 48 kHz), beside 64
// AUDIO_SIN_GEN generators writing the same 64 planes directly. ours_ns, ref_ns and ratio are per cycle;
// allocs_per_cycle counts the heap allocations of the driver's pulls after the first.
#include "allocation_counter.h"
#include "engine_bench_brain.h"
#include "side_by_side.h"

#include "config/abonent_service_events.h"
#include "config/driver_config.h"
#include "dsp/generators/sine_table.h"
#include "engine/audio_generator_driver.h"
#include "media/formats/audio_format.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using Velorum::Core::ServiceType;

// Builds a generator driver on a small brain, gives it one sine subscriber per channel, and sets
// up matching stand-alone generators that write into a flat float array. After one untimed pull
// has been checked for sound, both sides run in turn through the side-by-side helper. The rig
// holds everything the two sides use, so it must outlive the timed loop.
constexpr unsigned kRate = 48000;
constexpr unsigned kSubscribers = 64;

struct Rig
{
    explicit Rig(uint32_t frameMs)
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quillon-generator-bench-XXXXXX").string();
        // mkdtemp writes the final name over the XXXXXX, so it needs a writable buffer. The path
        // copies the result before pattern goes out of scope.
        folder = mkdtemp(pattern.data());
        Core::BaseBrainInfo info;
        info.root_path = folder.wstring();
        info.disable_time_events = true;
        brain = std::make_unique<BenchBrain>(info);
        brain->Init().Silent();
        quillon::DriverConfig config{quillon::DriverInfoVar(ServiceType::Generator)};
        config.SetDriverId(L"Gen");
        auto* settings = config.GetIf<quillon::GeneratorDriverInfo>();
        // One channel per subscriber, so the planar block has as many planes as the reference side
        // writes.
        settings->Format = media::AudioFormat(media::AudioCodecType::PCM32FloatP, kRate, kSubscribers);
        settings->AudioFrameLength = frameMs;
        brain->GetKeyStorage()->SetValue(L"Gen", quillon::DriverConfigValue::CreateNewValue(config), nullptr);
        driver = std::make_unique<quillon::AudioGeneratorDriver>(*brain);
        driver->Init(config).Silent();
        driver->Start().Silent();
        std::vector<quillon::AbonentSetup> setups;
        for (unsigned i = 0; i < kSubscribers; ++i) {
            quillon::AbonentSetup setup(ServiceType::Generator);
            auto* gen = setup.Settings.GetIf<quillon::GeneratorDriverInfo>();
            gen->ConsumerId = L"c" + std::to_wstring(i);
            gen->Active = true;
            gen->GeneratorType = media::AudioGeneratorType::SinusTone;
            auto tone = std::make_shared<media::SinusToneAudioGeneratorInfo>();
            // Tones run from 200 Hz (i = 0) to 830 Hz (i = 63). The reference loop below repeats
            // this formula and the gain, so change both together.
            tone->frequency = 200 + 10 * i;
            tone->gain = 0.5f;
            gen->GeneratorInfo = tone;
            setups.push_back(setup);
        }
        brain->FireSyncEvent(std::make_shared<Sync::QuillonSetupAbonentServicesEvent>(L"Gen", setups));
        frames = static_cast<media::SampleCounter>(media::FramesFromMilliseconds(frameMs, kRate));
        for (unsigned i = 0; i < kSubscribers; ++i) {
            references[i].SetFrequency(kRate, 200 + 10 * i);
            references[i].SetGain(0.5);
        }
        // Planes lie end to end: 1 ms gives 48 frames, so 64 * 48 = 3072 floats.
        planes.assign(size_t{kSubscribers} * static_cast<size_t>(frames), 0.0f);
    }
    ~Rig()
    {
        // The driver was built on a reference to the brain, so it goes first. Both are reset here
        // because members would otherwise outlive the body and still exist while their folder is
        // deleted.
        driver.reset();
        brain.reset();
        std::filesystem::remove_all(folder);
    }

    std::filesystem::path folder;
    std::unique_ptr<BenchBrain> brain;
    std::unique_ptr<quillon::AudioGeneratorDriver> driver;
    media::SampleCounter frames = 0;
    AUDIO_SIN_GEN references[kSubscribers];
    std::vector<float> planes;
};

void BM_GeneratorCycle(benchmark::State& state)
{
    Rig rig(static_cast<uint32_t>(state.range(0)));
    const auto frames = static_cast<unsigned long>(rig.frames);
    bool filled = true;
    {
        // Warm-up: the first pull makes the driver's block.
        const media::MediaBuffer block = rig.driver->GetMediaData();
        // Looks at the second sample because a sine that starts at phase zero has 0 as its first.
        // A null buffer ends the test before it is dereferenced.
        filled = block.audioBuffer && block.audioBuffer->GetNumPcmSamples() == rig.frames &&
                 reinterpret_cast<const float*>(block.audioBuffer->GetMemoryPtr())[1] != 0.0f;
    }
    long allocations = 0;
    RunSideBySideMedians(
        state,
        [&] {
            // The counter is read on both sides of the pull, which keeps the reference side's
            // allocations out of the sum.
            const long before = t_allocations;
            const media::MediaBuffer block = rig.driver->GetMediaData();
            benchmark::DoNotOptimize(block.audioBuffer.get());
            allocations += t_allocations - before;
        },
        [&] {
            for (unsigned i = 0; i < kSubscribers; ++i) {
                // Plane i starts at i * frames, for example at float 96 for i = 2 with 48 frames.
                rig.references[i].GetSinusData(rig.planes.data() + size_t{i} * frames, frames, 1, 32, true,
                                               1);
            }
            benchmark::DoNotOptimize(rig.planes.data());
        });
    // Dividing as double keeps fractions: one allocation in four iterations shows as 0.25.
    state.counters["allocs_per_cycle"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations());
    if (!filled) {
        state.SkipWithError("the driver delivered no tone");
    }
}
// The argument is the frame length that reaches Rig through state.range(0): 48 or 480 frames per
// cycle.
BENCHMARK(BM_GeneratorCycle)->Arg(1)->Arg(10)->ArgName("ms");

}  // namespace

BENCHMARK_MAIN();
