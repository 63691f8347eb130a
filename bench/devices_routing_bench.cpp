// The routing driver's per-period work: MixBuffer over 8 channels × 480 frames with 8 and 32 pairs, and
// the I2S 8×32 pack and unpack, each beside a plain loop written here doing the same arithmetic and
// beside memcpy of the same bytes (ns per frame, ratios ours / plain and ours / memcpy). A last
// benchmark drives a routing driver's movers by hand and counts the heap allocations per period after
// the first one.
#include "allocation_counter.h"
#include "devices/audio_system.h"
#include "devices/routing/audio_router.h"
#include "devices/routing/audio_routing_device.h"
#include "devices/routing/audio_routing_driver.h"
#include "devices/routing/audio_routing_i2s.h"
#include "media/formats/audio_codec_type.h"

#include <benchmark/benchmark.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The slot arithmetic in PlainPack and PlainUnpack masks with 2 * kChannels - 2, here 14, which
// wraps correctly only when the channel count is a power of two. With 6 channels the mask would be
// 10 and the slots would run 0, 2, 0, 2 without reaching the rest.
constexpr unsigned kChannels = 8;
constexpr std::size_t kFrames = 480;

// Adds into dst rather than overwriting it, so the caller clears dst first. Pairs are applied in
// map order within each frame; float addition depends on order, and the result is later compared
// exactly with media::MixBuffer.
__attribute__((noinline)) void PlainMix(float* dst, const float* src, std::size_t frames,
                                        const std::vector<media::AudioRoutingPair>& map)
{
    for (std::size_t f = 0; f < frames; ++f) {
        for (const auto& p : map) {
            const float scaled = src[f * kChannels + p.SrcChannel] * p.Mult;
            dst[f * kChannels + p.DstChannel] = scaled + dst[f * kChannels + p.DstChannel];
        }
    }
}

// Each word holds the sample's top 24 bits and, in its low byte, twice the channel index. For
// example, 0.5 on channel 3 scales to 0x40000000 and becomes 0x40000006.
__attribute__((noinline)) void PlainPack(const float* samples, std::size_t count, std::int32_t* words)
{
    std::uint32_t slot = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const float x = samples[i] * 0x1p31f;
        // Converting a float outside the int64 range is undefined in C++, so the range is tested
        // first. A NaN fails both comparisons, takes the int64 minimum and is then clamped to
        // -2147483647.
        std::int64_t v = x >= -0x1p63f && x < 0x1p63f ? static_cast<std::int64_t>(x)
                                                      : std::numeric_limits<std::int64_t>::min();
        // The limits are symmetric: 1.0 scales to 2147483648 and is cut to 2147483647, which
        // leaves 0x7FFFFF00 once the low byte is masked off.
        v = v < -2147483647 ? -2147483647 : (v > 2147483647 ? 2147483647 : v);
        words[i] = static_cast<std::int32_t>((static_cast<std::uint32_t>(v) & 0xFFFFFF00u) | slot);
        slot = (slot + 2) & (2 * kChannels - 2);
    }
}

// Places each word by the slot in its low byte, not by its position in the group. If two words of
// a group carry the same slot the later one wins, and a slot that no word names keeps the old
// value in frames. Words after the last full group of eight are ignored.
__attribute__((noinline)) void PlainUnpack(const std::int32_t* words, std::size_t count, float* frames)
{
    // Given as a bit pattern so that the multiplier is exact to the last bit; the outputs are
    // compared with !=, where one rounding step of difference would count as a mismatch.
    const float c = std::bit_cast<float>(std::uint32_t{0x34000001});
    for (std::size_t g = 0; g < count / kChannels; ++g) {
        for (unsigned i = 0; i < kChannels; ++i) {
            const std::int32_t w = words[g * kChannels + i];
            // Only bits 1 to 3 select the slot: a low byte of 6 gives 6 & 14 = 6, halved to
            // channel 3.
            const unsigned slot = (static_cast<std::uint32_t>(w) & (2 * kChannels - 2)) / 2;
            if (slot < kChannels) {
                // The signed shift drops the slot byte and keeps the sign, so the tag doesn't leak
                // into the sample value.
                frames[g * kChannels + slot] = static_cast<float>(w >> 8) * c;
            }
        }
    }
}

// Kept out of line like the two plain loops, so that the reference also pays for a real call and
// isn't folded into the timing code.
__attribute__((noinline)) void CopyBytes(void* dst, const void* src, std::size_t bytes)
{
    std::memcpy(dst, src, bytes);
}

// Ours, the plain loop and memcpy in turn in every iteration, so that noise hits all three alike.
template <typename Ours, typename Plain, typename Copy>
void RunThree(benchmark::State& state, Ours ours, Plain plain, Copy copy)
{
    Clock::duration t[3]{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        ours();
        // Makes the compiler treat the results as read, so the stores can't be dropped or moved
        // past the next clock reading.
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        plain();
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        copy();
        benchmark::ClobberMemory();
        const auto t3 = Clock::now();
        t[0] += t1 - t0;
        t[1] += t2 - t1;
        t[2] += t3 - t2;
    }
    // Each iteration handles kFrames frames, so a step that takes 960 ns per iteration is reported
    // as 2 ns per frame. A ratio below 1 means ours was the faster side.
    const double perFrame = 1.0 / (static_cast<double>(state.iterations()) * kFrames);
    const auto ns = [&](int i) { return std::chrono::duration<double, std::nano>(t[i]).count() * perFrame; };
    state.counters["ours_ns"] = ns(0);
    state.counters["plain_ns"] = ns(1);
    state.counters["memcpy_ns"] = ns(2);
    state.counters["ratio_plain"] = ns(0) / ns(1);
    state.counters["ratio_memcpy"] = ns(0) / ns(2);
}

// A ramp of 97 steps from -0.5 to about 0.49, inside the range that packs without clamping. As 97
// shares no factor with the 8 channels, the pattern shifts against the channel layout from one
// ramp to the next.
std::vector<float> Samples(std::size_t n)
{
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
    }
    return v;
}

void MixBuffer(benchmark::State& state)
{
    const auto pairs = static_cast<unsigned>(state.range(0));
    std::vector<media::AudioRoutingPair> map;
    for (unsigned i = 0; i < pairs; ++i) {
        // Each run of eight pairs reaches every destination once, and the i / kChannels term
        // shifts the next run by one, so no pair repeats. Pair 9 goes from channel 1 to (27 + 1) %
        // 8 = 4. With 32 pairs, four sources meet in each destination, and the gain of 0.25 keeps
        // their sum within 0.5.
        map.push_back({i % kChannels, (i * 3 + i / kChannels) % kChannels, 0.25f});
    }
    const std::vector<float> src = Samples(kFrames * kChannels);
    std::vector<float> ours(kFrames * kChannels, 0.0f);
    std::vector<float> plain(kFrames * kChannels, 0.0f);
    std::vector<float> copy(kFrames * kChannels, 0.0f);
    RunThree(
        state,
        [&] {
            // Mixing accumulates, so without this clear the sums would grow with every iteration.
            // Both mixing sides clear inside the timed part, and the ratio to memcpy includes that
            // cost.
            std::memset(ours.data(), 0, ours.size() * 4);
            media::MixBuffer(ours.data(), kChannels, src.data(), kChannels, kFrames, map);
        },
        [&] {
            std::memset(plain.data(), 0, plain.size() * 4);
            PlainMix(plain.data(), src.data(), kFrames, map);
        },
        [&] { CopyBytes(copy.data(), src.data(), src.size() * 4); });
    // Checks the buffers left by the last iteration, so a timing isn't reported for results that
    // disagree.
    if (ours != plain) {
        state.SkipWithError("MixBuffer and the plain loop differ");
    }
}
BENCHMARK(MixBuffer)->Arg(8)->Arg(32);

void I2sPack(benchmark::State& state)
{
    const std::vector<float> src = Samples(kFrames * kChannels);
    std::vector<std::int32_t> ours(src.size());
    std::vector<std::int32_t> plain(src.size());
    std::vector<std::int32_t> copy(src.size());
    RunThree(
        state, [&] { media::I2sPack(src.data(), src.size(), kChannels, ours.data()); },
        [&] { PlainPack(src.data(), src.size(), plain.data()); },
        [&] { CopyBytes(copy.data(), src.data(), src.size() * 4); });
    if (ours != plain) {
        state.SkipWithError("I2sPack and the plain loop differ");
    }
}
BENCHMARK(I2sPack);

void I2sUnpack(benchmark::State& state)
{
    std::vector<std::int32_t> words(kFrames * kChannels);
    // The temporary vector lives until the end of the full expression, so its pointer stays valid
    // throughout the call.
    media::I2sPack(Samples(words.size()).data(), words.size(), kChannels, words.data());
    std::vector<float> ours(words.size());
    std::vector<float> plain(words.size());
    std::vector<float> copy(words.size());
    RunThree(
        state, [&] { media::I2sUnpack(words.data(), words.size(), kChannels, ours.data()); },
        [&] { PlainUnpack(words.data(), words.size(), plain.data()); },
        [&] { CopyBytes(copy.data(), words.data(), words.size() * 4); });
    if (ours != plain) {
        state.SkipWithError("I2sUnpack and the plain loop differ");
    }
}
BENCHMARK(I2sUnpack);

// ---- Allocations of the movers

// A playback target that the benchmark drives: each call of the stored callback is one period.
class HandTarget final : public media::IAudioPlaybackDevice
{
public:
    // The pointer is borrowed: the function object it names belongs to the benchmark and must
    // outlive this device.
    explicit HandTarget(std::function<unsigned long(unsigned char*, unsigned long)>* play) : _play(play) {}
    ErrInfo Init(const media::AudioDeviceInitSettings& settings) override
    {
        _period = settings.PeriodReqSizeSamples;
        return ErrInfo("Init", __FILE__, __LINE__);
    }
    void Deinit() override {}
    ErrInfo Start() override { return ErrInfo("Start", __FILE__, __LINE__); }
    void Stop() override {}
    bool Started() const override { return false; }
    media::AudioDeviceState GetState() const override { return media::AudioDeviceState::Initialized; }
    std::uint32_t GetActualPeriodSizeSamples() const override { return _period; }
    std::uint32_t GetSampleFrequency() const override { return 0; }
    void SetPlaybackBufferCallback(std::function<void(media::AudioBufferPtr)>) override {}
    // Hands the driver's callback out to the benchmark's own variable, so that calling that
    // variable runs one period on the calling thread, with no device clock involved.
    void
    SetPlaybackDataCallback(std::function<unsigned long(unsigned char*, unsigned long)> callback) override
    {
        *_play = std::move(callback);
    }
    void SetPlaybackCompleteCallback(std::function<void()>) override {}
    void SetPlaybackStateCallback(std::function<void(media::AudioDeviceState, const ErrInfo&)>) override {}
    media::SampleCounter GetPlaybackPosition() const override { return 0; }

private:
    std::function<unsigned long(unsigned char*, unsigned long)>* _play;
    std::uint32_t _period = 0;
};

// Stands in for the system's audio platform with a single playback device and no capture device.
// Every playback device it creates writes to the same callback variable, so the last callback set
// is the one that gets driven.
class HandPlatform final : public media::IAudioPlatform
{
public:
    explicit HandPlatform(std::function<unsigned long(unsigned char*, unsigned long)>* play) : _play(play) {}
    std::wstring GetDefaultDeviceName(media::AudioDeviceType) override { return L"default"; }
    void EnumerateCaptureAudioDevices(std::vector<media::AudioDeviceRef>&) override {}
    void EnumeratePlaybackAudioDevices(std::vector<media::AudioDeviceRef>& devices) override
    {
        devices.push_back({L"default", media::AudioDeviceType::Playback, media::AudioDriverType::System});
    }
    std::int32_t GetFirstSupportedFormatIdx(const std::vector<media::AudioFormat>&,
                                            const media::AudioDeviceRef&) override
    {
        return 0;
    }
    std::unique_ptr<media::IAudioCaptureDevice> CreateAudioCaptureDevice(media::AudioDriverType) override
    {
        return nullptr;
    }
    std::unique_ptr<media::IAudioPlaybackDevice> CreateAudioPlaybackDevice(media::AudioDriverType) override
    {
        return std::make_unique<HandTarget>(_play);
    }

private:
    std::function<unsigned long(unsigned char*, unsigned long)>* _play;
};

// A player and a recorder open the same routing device, and the benchmark then calls the callback
// captured by HandTarget once per period. Range 0 chooses between plain and I2S 8x32 mode.
void MoverAllocations(benchmark::State& state)
{
    const bool i2s = state.range(0) != 0;
    // Declared before the system, so it's destroyed after it; the platform and its target keep a
    // raw pointer to it.
    std::function<unsigned long(unsigned char*, unsigned long)> play;
    media::AudioSystemBackends backends = media::CreateAudioSystemBackends();
    // Replaces only the platform backend, and must happen before the backends are moved into the
    // system.
    backends.platform = std::make_shared<HandPlatform>(&play);
    media::AudioSystem system(std::move(backends));
    media::AudioRoutingDriverInfo info;
    info.RouterInfo = {kChannels, 48000, static_cast<std::uint32_t>(kFrames), 4 * kFrames};
    info.DeviceType = media::AudioDeviceType::Playback;
    info.TargetDeviceName = L"hand";
    info.RoutingDeviceName = L"B";
    info.I2s8x32Mode = i2s;
    media::IAudioSystem::InitInfo init;
    init.Routers.push_back(info);
    system.Init(init);

    auto player = system.CreateAudioPlaybackDevice(media::AudioDriverType::Routing);
    // The player supplies silence, which does not allocate by itself and so adds nothing to the
    // count.
    player->SetPlaybackBufferCallback(
        [](media::AudioBufferPtr buffer) { std::memset(buffer->GetMemoryPtr(), 0, buffer->GetDataSize()); });
    auto recorder = system.CreateAudioCaptureDevice(media::AudioDriverType::Routing);
    recorder->SetCapturedDataCallback([](unsigned char*, unsigned long) {});
    media::AudioDeviceInitSettings settings;
    settings.Name = L"B:bypass";
    settings.Format = media::AudioFormat(media::AudioCodecType::PCM32Float, 48000, kChannels);
    if (!player->Init(settings).IsOk() || !recorder->Init(settings).IsOk() || !player->Start().IsOk() ||
        !recorder->Start().IsOk()) {
        state.SkipWithError("the routing devices did not open");
        return;
    }
    // One period of float samples, 480 * 8 * 4 = 15360 bytes, allocated before counting begins.
    std::vector<unsigned char> period(kFrames * kChannels * 4);
    // The callback must have been stored by now, as calling an empty std::function throws.
    play(period.data(), period.size());  // the first period may set up what the rest reuse
    const long before = g_allocations.load();
    std::int64_t periods = 0;
    for (auto _ : state) {
        play(period.data(), period.size());
        ++periods;
    }
    // The counter covers the whole program, so allocations on any other thread during the loop are
    // included too.
    state.counters["allocs_per_period"] = static_cast<double>(g_allocations.load() - before) / periods;
    player->Deinit();
    recorder->Deinit();
}
BENCHMARK(MoverAllocations)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
