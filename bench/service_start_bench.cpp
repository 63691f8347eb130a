// The service brain's start-up and its idle cost, each beside a plain reference in the same run:
//  - construction and Init (to "Init OK") over 10 and 1,000 stored drivers (each with its debug
//    parameters, plus the settings) beside a bare storage load of the same files; Start, Stop, Deinit and
//    destruction that follow are reported as stop_ms;
//  - the CPU a started, idle service uses over 2 s with its 100 ms run loop beside the run loop alone.
#include "common/text/text_convert.h"
#include "config/app_config.h"
#include "config/config_value_types.h"
#include "config/driver_config.h"
#include "config/driver_debug_params.h"
#include "peer/peer_value_types.h"
#include "service/vel_brain.h"
#include "storage/key_storage.h"
#include "storage/key_storage_filer.h"
#include "storage/storage_file_names.h"

#include "../tests/common/file_fixtures.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
// The tests' temporary folder (it needs no test framework).
using file_fixtures::TempFolder;

void Store(const TempFolder& folder, const std::wstring& key, const Storage::ValueBase& value)
{
    const std::string name = text::UTF16_UTF8(Storage::MakeValueFileName(value.GetTypeId(), key));
    std::ofstream(folder / "storage" / name, std::ios::binary | std::ios::trunc) << value.Serialize(&key);
}

// The settings (of this build, so that nothing is rewritten) and count logging drivers with their debug
// parameters, as a service that ran before left them.
void Prepare(const TempFolder& folder, int count)
{
    stdfs::create_directories(folder / "storage" / "copy");
    quillon::AppConfig settings;
    settings.InitForNew();
    quillon::Brain::ReadVersionInfo(settings.DeviceVersion);
    Store(folder, quillon::AppConfigTypeId, *quillon::AppConfigValue::CreateNewValue(settings));
    for (int i = 0; i < count; ++i) {
        quillon::DriverConfig config{quillon::DriverInfoVar(Velorum::Core::ServiceType::Logging)};
        config.GetIf<quillon::LoggingDriverInfo>()->Format =
            media::AudioFormat(media::AudioCodecType::PCM32Float, 16000, 16);
        Store(folder, config.DriverId, *quillon::DriverConfigValue::CreateNewValue(config));
        quillon::DriverDebugParams debug;
        debug.DriverId = config.DriverId;
        debug.LogPath = L"/tmp/audiologs/" + config.DriverId;
        Store(folder, debug.GetStorageKey(), *quillon::DriverDebugParamsValue::CreateNewValue(debug));
    }
}

void BM_InitBesideBareLoad(benchmark::State& state)
{
    Velorum::Core::RegisterPeerValueTypes();
    quillon::RegisterConfigValueTypes();
    const int count = static_cast<int>(state.range(0));
    TempFolder brainFolder;
    TempFolder bareFolder;
    Prepare(brainFolder, count);
    Prepare(bareFolder, count);
    Core::BaseBrainInfo info;
    info.root_path = brainFolder.Wide();
    const std::wstring bareStorage = bareFolder.Wide("storage");
    const std::wstring bareBackup = bareFolder.Wide("storage/backup");
    const std::wstring bareEdit = bareFolder.Wide("storage-edit");
    using Clock = std::chrono::steady_clock;
    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::vector<double> ours;
    std::vector<double> stops;
    std::vector<double> reference;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto brain = std::make_unique<VelQuillon::Brain>(info);
        benchmark::DoNotOptimize(brain->Init().IsOk());
        const auto t1 = Clock::now();
        brain->Start();
        brain->Stop();
        brain->Deinit();
        brain.reset();
        const auto t2 = Clock::now();
        auto storage = Storage::CreateKeyStorage();
        auto filer = Storage::CreateKeyStorageFiler();
        const int64_t handle =
            filer->AddKeyStorage(storage, bareStorage.c_str(), bareBackup.c_str(), bareEdit.c_str(), storage);
        benchmark::DoNotOptimize(filer->ClearAndReadKeyStorage(handle));
        filer->RemoveKeyStorage(handle);
        const auto t3 = Clock::now();
        ours.push_back(ms(t1 - t0));
        stops.push_back(ms(t2 - t1));
        reference.push_back(ms(t3 - t2));
    }
    const auto median = [](std::vector<double>& v) {
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    const double oursMs = median(ours);
    const double referenceMs = median(reference);
    state.counters["init_ms"] = oursMs;
    state.counters["ref_ms"] = referenceMs;
    state.counters["ratio"] = oursMs / referenceMs;
    state.counters["stop_ms"] = median(stops);
}
BENCHMARK(BM_InitBesideBareLoad)
    ->Arg(10)
    ->Arg(1000)
    ->Iterations(9)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

double ProcessCpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

// The service's run loop: 100 ms sleeps for the given time.
void RunLoop(std::chrono::milliseconds time)
{
    for (auto slept = std::chrono::milliseconds(0); slept < time; slept += std::chrono::milliseconds(100)) {
        timespec request{0, 100'000'000};
        nanosleep(&request, nullptr);
    }
}

void BM_IdleServiceCpuOverTwoSeconds(benchmark::State& state)
{
    Velorum::Core::RegisterPeerValueTypes();
    quillon::RegisterConfigValueTypes();
    double oursMs = 0;
    double referenceMs = 0;
    for (auto _ : state) {
        {
            TempFolder temp;
            Core::BaseBrainInfo info;
            info.root_path = temp.Wide();
            VelQuillon::Brain brain(info);
            brain.Init();
            brain.Start();
            const double before = ProcessCpuMs();
            RunLoop(std::chrono::seconds(2));
            oursMs += ProcessCpuMs() - before;
            brain.Stop();
            brain.Deinit();
        }
        const double before = ProcessCpuMs();
        RunLoop(std::chrono::seconds(2));
        referenceMs += ProcessCpuMs() - before;
    }
    state.counters["ours_cpu_ms"] = oursMs / static_cast<double>(state.iterations());
    state.counters["ref_cpu_ms"] = referenceMs / static_cast<double>(state.iterations());
}
BENCHMARK(BM_IdleServiceCpuOverTwoSeconds)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
