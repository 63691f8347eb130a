// One audio hand-over cycle of a network device (eight device channels, four client channels, 192
// frames): the capture side gathering into PCM16 interleaved and the playback side converting PCM16 into
// the float planes it hands to the model, beside memcpy of the same bytes in the same run. The counter
// "allocs_per_cycle" counts heap allocations of the whole program per cycle after Start.
#include "allocation_counter.h"
#include "devices/audio_system.h"
#include "devices/audio_system_backends.h"
#include "devices/network/audio_capture_device_ombrelink.h"
#include "devices/network/audio_device_ombrelink.h"
#include "devices/network/audio_playback_device_ombrelink.h"
#include "side_by_side.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr std::uint32_t kFrames = 192;

// A model that does nothing but keep the audio callback it was started with.
class BenchModel final : public Ombrelink::IDevice
{
public:
    explicit BenchModel(std::function<void(const Ombrelink::DeviceStartSettings&)> started)
        : _started(std::move(started))
    {}
    ErrInfo Init(const Ombrelink::DeviceInitSettings&) override { return {}; }
    void Deinit() override {}
    ErrInfo Start(const Ombrelink::DeviceStartSettings& settings) override
    {
        _started(settings);
        return {};
    }
    void Stop() override {}
    Ombrelink::DeviceType GetDeviceType() const override { return Ombrelink::DeviceType::QM28; }
    Ombrelink::DeviceConnectState GetDeviceConnectState() const override
    {
        return Ombrelink::DeviceConnectState::Connected;
    }
    const std::wstring& GetDeviceId() const override { return _id; }
    const Ombrelink::DeviceInfo& GetDeviceInfo() const override { return _info; }
    std::uint32_t GetNumRecordChannels() const override { return 4; }
    std::uint32_t GetNumPlaybackChannels() const override { return 4; }
    std::uint32_t GetNumCycleSamples() const override { return kFrames; }
    std::uint32_t GetSampleFreq() const override { return 48000; }

private:
    std::function<void(const Ombrelink::DeviceStartSettings&)> _started;
    std::wstring _id = L"BENCH";
    Ombrelink::DeviceInfo _info;
};

class BenchShared final : public media::AudioDeviceOmbrelink
{
public:
    using AudioDeviceOmbrelink::AudioDeviceOmbrelink;
    std::function<void(const std::vector<float*>&, std::vector<float*>&, std::uint32_t)> callback;

protected:
    std::unique_ptr<Ombrelink::IDevice> CreateModel(Ombrelink::DeviceType) override
    {
        return std::make_unique<BenchModel>(
            [this](const Ombrelink::DeviceStartSettings& s) { callback = s.audio_callback; });
    }
};

class BenchOmbrelink final : public media::IOmbrelinkBackend
{
public:
    ErrInfo FindActiveDevices(std::vector<Ombrelink::DeviceInfoEx>& devices) override
    {
        Ombrelink::DeviceInfoEx info;
        info.unit_id = L"BENCH";
        info.type = Ombrelink::DeviceType::QM28;
        info.inputs = 4;
        info.outputs = 4;
        info.sample_freq = 48000;
        devices = {info};
        return {};
    }
    std::shared_ptr<media::AudioDeviceOmbrelink>
    CreateSharedDevice(std::shared_ptr<Network::INetManager> json,
                       std::shared_ptr<Network::INetManager> rtp) override
    {
        auto device = std::make_shared<BenchShared>(std::move(json), std::move(rtp));
        shared = device;
        return device;
    }
    std::unique_ptr<media::IAudioCaptureDevice>
    CreateCaptureDevice(media::IAudioSystemInternal& system) override
    {
        return std::make_unique<media::AudioCaptureDeviceOmbrelink>(system);
    }
    std::unique_ptr<media::IAudioPlaybackDevice>
    CreatePlaybackDevice(media::IAudioSystemInternal& system) override
    {
        return std::make_unique<media::AudioPlaybackDeviceOmbrelink>(system);
    }
    std::shared_ptr<BenchShared> shared;
};

void BM_HandOverCycle(benchmark::State& state)
{
    auto net = std::make_shared<BenchOmbrelink>();
    media::AudioSystemBackends backends = media::CreateAudioSystemBackends();
    backends.ombrelink = net;
    media::AudioSystem system(std::move(backends));
    std::vector<media::AudioDeviceRef> refs;
    system.EnumerateCaptureAudioDevices(refs, {media::AudioDriverType::Ombrelink}, true);

    media::AudioDeviceInitSettingsOmbrelink settings;
    settings.Name = L"BENCH";
    settings.Format = media::AudioFormat(media::AudioCodecType::PCM16Fixed, 48000, 4);
    settings.JsonPort = 31000;
    settings.ChannelRanges = {{0, 1}, {4, 5}};
    media::AudioCaptureDeviceOmbrelink capture(system);
    media::AudioPlaybackDeviceOmbrelink playback(system);
    std::vector<std::int16_t> sink(kFrames * 4);
    capture.SetCapturedDataCallback(
        [&](unsigned char* data, unsigned long bytes) { std::memcpy(sink.data(), data, bytes); });
    playback.SetPlaybackDataCallback([&](unsigned char* data, unsigned long bytes) {
        std::memcpy(data, sink.data(), bytes);
        return bytes;
    });
    if (!capture.Init(settings).IsOk() || !playback.Init(settings).IsOk() || !capture.Start().IsOk() ||
        !playback.Start().IsOk() || !net->shared || !net->shared->callback) {
        state.SkipWithError("the devices did not start");
        return;
    }
    std::vector<std::vector<float>> planes(8, std::vector<float>(kFrames, 0.25f));
    std::vector<float*> inputs;
    for (auto& plane : planes) {
        inputs.push_back(plane.data());
    }
    std::vector<float*> outputs(8);
    auto& callback = net->shared->callback;
    callback(inputs, outputs, kFrames);  // warm

    // The same bytes in and out: four float planes gathered, four float planes written.
    std::vector<float> from(kFrames * 8, 0.5f), to(kFrames * 8);
    const long allocations = g_allocations.load();
    std::int64_t cycles = 0;
    // Medians over batches of cycles, the two sides taking turns at going first: a loaded machine's
    // stalls land on single batches instead of the totals, and a batch is long beside the clock's step.
    constexpr int kBatch = 16;
    RunSideBySideMedians(
        state,
        [&] {
            for (int i = 0; i < kBatch; ++i) {
                callback(inputs, outputs, kFrames);
            }
            cycles += kBatch;
        },
        [&] {
            for (int i = 0; i < kBatch; ++i) {
                std::memcpy(to.data(), from.data(), from.size() * sizeof(float));
                benchmark::DoNotOptimize(to.data());
                benchmark::ClobberMemory();
            }
        });
    state.counters["ours_ns"] /= kBatch;
    state.counters["ref_ns"] /= kBatch;
    state.counters["allocs_per_cycle"] =
        static_cast<double>(g_allocations.load() - allocations) / static_cast<double>(cycles ? cycles : 1);
    playback.Deinit();
    capture.Deinit();
}

}  // namespace

BENCHMARK(BM_HandOverCycle);
BENCHMARK_MAIN();
