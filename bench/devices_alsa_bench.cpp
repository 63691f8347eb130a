// Cost per period of the ALSA capture and playback devices on the unpaced "null" PCM (480 frames, stereo
// float), beside a bare poll + snd_pcm_readi / snd_pcm_writei loop on the same PCM in the same run; and
// the heap allocations per period once started, counted over the whole program.
#include "allocation_counter.h"
#include "devices/alsa/audio_capture_device_alsa.h"
#include "devices/alsa/audio_playback_device_alsa.h"
#include "media/formats/audio_codec_type.h"
#include "side_by_side.h"

#include <alsa/asoundlib.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

constexpr unsigned long kFrames = 480;
constexpr unsigned kChannels = 2;
constexpr std::size_t kBatch = 2000;  // periods per timed run

media::AudioDeviceInitSettings Settings()
{
    media::AudioDeviceInitSettings settings;
    settings.Name = L"null";
    settings.Format = media::AudioFormat(media::AudioCodecType::PCM32Float, 48000, kChannels);
    settings.PeriodReqSizeSamples = kFrames;
    settings.BufferSizeSamples = kFrames * 4;
    // "null" never makes the thread wait: at realtime priority it would starve the machine.
    settings.RealtimeThread = false;
    return settings;
}

// Counts periods on the device thread and wakes the bench when a batch is done.
struct Batch
{
    void Period()
    {
        const std::size_t n = ++count;
        if (n == 10) {
            allocationsAtStart = g_allocations.load();
        }
        if (n == kBatch) {
            allocationsAtEnd = g_allocations.load();
            std::lock_guard lock(mutex);
            done.notify_all();
        }
    }
    void Wait()
    {
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return count.load() >= kBatch; });
    }

    std::atomic<std::size_t> count{0};
    long allocationsAtStart = 0;
    long allocationsAtEnd = 0;
    std::mutex mutex;
    std::condition_variable done;
};

// The reference: one period per pass, as the device does it, on the calling thread.
class BareLoop
{
public:
    explicit BareLoop(snd_pcm_stream_t stream) : _stream(stream), _period(kFrames * kChannels, 0.0f)
    {
        snd_pcm_open(&_pcm, "null", stream, SND_PCM_NONBLOCK);
        snd_pcm_set_params(_pcm, SND_PCM_FORMAT_FLOAT_LE, SND_PCM_ACCESS_RW_INTERLEAVED, kChannels, 48000, 0,
                           10000);
        snd_pcm_poll_descriptors(_pcm, &_fd, 1);
    }
    ~BareLoop() { snd_pcm_close(_pcm); }

    void Run()
    {
        snd_pcm_drop(_pcm);
        snd_pcm_prepare(_pcm);
        if (_stream == SND_PCM_STREAM_CAPTURE) {
            snd_pcm_start(_pcm);
        }
        for (std::size_t i = 0; i < kBatch; ++i) {
            poll(&_fd, 1, 1);
            unsigned short revents = 0;
            snd_pcm_poll_descriptors_revents(_pcm, &_fd, 1, &revents);
            if (_stream == SND_PCM_STREAM_CAPTURE) {
                benchmark::DoNotOptimize(snd_pcm_readi(_pcm, _period.data(), kFrames));
                benchmark::DoNotOptimize(_period.data());
            } else {
                std::memset(_period.data(), 0, _period.size() * sizeof(float));
                benchmark::DoNotOptimize(snd_pcm_writei(_pcm, _period.data(), kFrames));
            }
        }
    }

private:
    snd_pcm_stream_t _stream;
    snd_pcm_t* _pcm = nullptr;
    pollfd _fd{};
    std::vector<float> _period;
};

void Report(benchmark::State& state, const Batch& batch)
{
    state.counters["allocs_per_period"] =
        static_cast<double>(batch.allocationsAtEnd - batch.allocationsAtStart) /
        static_cast<double>(kBatch - 10);
}

void BM_AlsaCaptureDevice(benchmark::State& state)
{
    media::AudioCaptureDeviceAlsa device;
    Batch batch;
    device.SetCapturedDataCallback([&](unsigned char* data, unsigned long) {
        benchmark::DoNotOptimize(data);
        batch.Period();
    });
    if (!device.Init(Settings()).IsOk()) {
        state.SkipWithError("the null PCM does not open");
        return;
    }
    BareLoop reference(SND_PCM_STREAM_CAPTURE);
    RunSideBySide(
        state, kBatch,
        [&] {
            batch.count = 0;
            device.Start();
            batch.Wait();
            device.Stop();
        },
        [&] { reference.Run(); });
    Report(state, batch);
}
BENCHMARK(BM_AlsaCaptureDevice)->Unit(benchmark::kMillisecond);

void BM_AlsaPlaybackDevice(benchmark::State& state)
{
    media::AudioPlaybackDeviceAlsa device;
    Batch batch;
    device.SetPlaybackDataCallback([&](unsigned char* data, unsigned long length) {
        std::memset(data, 0, length);
        batch.Period();
        return length;
    });
    if (!device.Init(Settings()).IsOk()) {
        state.SkipWithError("the null PCM does not open");
        return;
    }
    BareLoop reference(SND_PCM_STREAM_PLAYBACK);
    RunSideBySide(
        state, kBatch,
        [&] {
            batch.count = 0;
            device.Start();
            batch.Wait();
            device.Stop();
        },
        [&] { reference.Run(); });
    Report(state, batch);
}
BENCHMARK(BM_AlsaPlaybackDevice)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
