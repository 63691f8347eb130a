/*
 * Drives a mixer with synthetic audio whose sample values encode their own position, so a lost,
 * repeated or reordered block shows up as a number mismatch at the destination. MixerRig owns the
 * brain, worker and mixer, and its factory callbacks make the ramp drivers. A test first stores
 * the application and driver configurations in the brain's key storage, then initialises the mixer
 * and hands it the links. Each cycle then pulls blocks from a RampSource and pushes them to a
 * RampSink. The test finds both by driver id and reads their atomic counters.
 */
#pragma once

#include "common/file_fixtures.h"
#include "config/app_config.h"
#include "config/driver_config.h"
#include "config/driver_debug_params.h"
#include "config/mixer_config.h"
#include "core/service_brain.h"
#include "core/test_service_brain.h"
#include "engine/audio_driver.h"
#include "engine/driver_factory.h"
#include "engine/mixer.h"
#include "runtime/background_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace engine_test {

using Velorum::Core::ServiceType;

using TestBrain = core_test::TestServiceBrain;

// Value of sample (frame, channel) of a ramp: the frame's running number plus a quarter per channel, so
// that swapped channels show. Exact in float below 2^22 frames, far beyond what the tests run.
inline float RampValue(int64_t frame, unsigned channel)
{
    return static_cast<float>(frame) + 0.25f * static_cast<float>(channel);
}

// A source whose blocks continue a ramp: every missing, repeated or reordered block shows at the sink.
// Pulled through the base's GetMediaData.
class RampSource : public quillon::AudioDriver<quillon::GeneratorDriverInfo>
{
public:
    using AudioDriver::AudioDriver;

    ErrInfo GetAudio(const media::AudioBufferPtr& block) override
    {
        // Counted before the failure check, so pulls that return an error are included.
        pulls.fetch_add(1, std::memory_order_relaxed);
        // A failed pull leaves the block and the running frame number untouched, so the ramp
        // resumes without a gap once this is cleared.
        if (fail) {
            ErrInfo error("GetAudio", __FILE__, __LINE__);
            error.StrError(L"no audio");
            return error;
        }
        // The samples are written as interleaved floats, so the block must hold PCM32Float, which
        // is what StoreDriver configures.
        auto* samples = reinterpret_cast<float*>(block->GetMemoryPtr());
        const int64_t frames = block->GetNumPcmSamples();
        const unsigned channels = block->GetNumChannels();
        for (int64_t f = 0; f < frames; ++f) {
            for (unsigned c = 0; c < channels; ++c) {
                samples[f * channels + c] = RampValue(_next + f, c) * gain;
            }
        }
        // The stamp is the number of the block's first frame, so it must be set before the advance
        // below: blocks of 48 frames carry 0, 48, 96.
        block->SetAudioPositionCounter(_next);
        _next += frames;
        return ErrInfo();
    }
    ErrInfo PutAudio(const media::AudioBufferPtr&) override { return ErrInfo(); }
    ErrInfo PutAudio(const void*, const media::SampleCounter&) override { return ErrInfo(); }
    void DeInit() override {}
    void OnSyncError() override { syncErrors.fetch_add(1); }
    void CollectStatistics(std::wostringstream& out) override { out << L" ramp at " << _next; }
    ErrInfo Stop() override
    {
        // A count rather than a flag, so a repeated stop can be told from a single one.
        stops.fetch_add(1);
        return ErrInfo();
    }

    std::atomic<uint64_t> pulls{0};
    std::atomic<int> syncErrors{0};
    std::atomic<int> stops{0};
    bool fail = false;
    float gain = 1.0f;

private:
    int64_t _next = 0;
};

// A destination that checks what it is given against the ramp it expects, without allocating: a block
// that does not continue the previous one counts as a break.
class RampSink : public quillon::AudioDriver<quillon::RtpProxyDriverInfo>
{
public:
    using AudioDriver::AudioDriver;

    ErrInfo PutAudio(const media::AudioBufferPtr& block) override
    {
        // A null block is counted apart and changes neither the block count nor the expected
        // position.
        if (!block) {
            nullBlocks.fetch_add(1);
            return ErrInfo();
        }
        const auto* samples = reinterpret_cast<const float*>(block->GetMemoryPtr());
        const int64_t frames = block->GetNumPcmSamples();
        const unsigned channels = block->GetNumChannels();
        if (checkSamples) {
            for (int64_t f = 0; f < frames; ++f) {
                for (unsigned c = 0; c < channels; ++c) {
                    // Exact comparison works because ramp values are exact in float. If a stereo
                    // block of 48 frames goes missing, all 96 samples of the next block count as
                    // wrong, after which the expected position has caught up.
                    if (samples[f * channels + c] != RampValue(_expected + f, c) * scale) {
                        wrongSamples.fetch_add(1, std::memory_order_relaxed);
                    }
                }
            }
        } else if (frames > 0 && samples[0] != RampValue(_expected, 0)) {
            // Without checkSamples only the first sample of a block is compared, and scale is not
            // applied, so this count is meant for links that leave the ramp unchanged.
            breaks.fetch_add(1, std::memory_order_relaxed);
        }
        last.store(frames > 0 ? samples[(frames - 1) * channels] : 0.0f, std::memory_order_relaxed);
        // Channel 0 carries the bare frame number, so a block ending in 95.0 makes 96 the next
        // expected frame. Following the data received, rather than adding up frames, makes one gap
        // count as one break instead of one for every later block. An empty block keeps the
        // position.
        _expected = frames > 0 ? static_cast<int64_t>(samples[(frames - 1) * channels]) + 1 : _expected;
        blocks.fetch_add(1, std::memory_order_relaxed);
        framesSeen.fetch_add(static_cast<uint64_t>(frames), std::memory_order_relaxed);
        return ErrInfo();
    }
    // Audio handed over through this overload is accepted but not counted or checked.
    ErrInfo PutAudio(const void*, const media::SampleCounter&) override { return ErrInfo(); }
    ErrInfo GetAudio(const media::AudioBufferPtr&) override { return ErrInfo(); }
    void DeInit() override {}
    void OnSyncError() override { syncErrors.fetch_add(1); }
    void CollectStatistics(std::wostringstream& out) override { out << L" sink " << blocks.load(); }
    ErrInfo Stop() override
    {
        stops.fetch_add(1);
        return ErrInfo();
    }

    std::atomic<uint64_t> blocks{0};
    std::atomic<uint64_t> framesSeen{0};
    std::atomic<uint64_t> breaks{0};
    std::atomic<uint64_t> wrongSamples{0};
    std::atomic<uint64_t> nullBlocks{0};
    std::atomic<float> last{0.0f};
    std::atomic<int> syncErrors{0};
    std::atomic<int> stops{0};
    // Plain, unlike the counters, so set it before another thread starts running cycles.
    bool checkSamples = false;
    float scale = 1.0f;

private:
    int64_t _expected = 0;
};

// A mixer over a test brain whose factory makes ramp sources ("Generator") and ramp sinks
// ("RtpProxy"), remembering every driver it made by its DriverId.
struct MixerRig
{
    MixerRig()
    {
        info.root_path = temp.Wide();
        info.disable_time_events = true;
        brain = std::make_unique<TestBrain>(info);
        // EXPECT rather than ASSERT, because gtest's fatal assertions return from the function and
        // cannot be used in a constructor. Construction goes on after a failure.
        EXPECT_TRUE(brain->Init().IsOk());
        worker = std::make_shared<os::BackgroundWorker>(L"MixerTest");
        quillon::DriverFactory factory;
        factory.AddKind(ServiceType::Generator, [this](const quillon::DriverFactoryArgs& args) {
            ++created;
            auto driver = std::make_shared<RampSource>(args.brain);
            // Guards only the list; the creation counter is atomic by itself.
            std::lock_guard lock(mutex);
            sources.push_back(driver);
            return driver;
        });
        factory.AddKind(ServiceType::RtpProxy, [this](const quillon::DriverFactoryArgs& args) {
            ++created;
            auto driver = std::make_shared<RampSink>(args.brain);
            std::lock_guard lock(mutex);
            sinks.push_back(driver);
            return driver;
        });
        // The callbacks capture the rig, not the local factory, so they stay valid after the move
        // for as long as the rig lives.
        mixer = std::make_unique<quillon::Mixer>(*brain, nullptr, worker, std::move(factory));
    }
    ~MixerRig()
    {
        // The mixer was built on a reference to the brain, so it is stopped and destroyed before
        // the brain stops.
        mixer->Stop();
        mixer.reset();
        brain->Stop();
    }

    const std::shared_ptr<Storage::IKeyStorage>& Storage() const { return brain->GetKeyStorage(); }

    void StoreAppConfig(uint32_t threads = 1)
    {
        quillon::AppConfig config;
        config.ProcThreadsCount = threads;
        Storage()->SetValue(quillon::AppConfigTypeId, quillon::AppConfigValue::CreateNewValue(config),
                            nullptr);
    }

    // A driver configuration of the kind, PCM32Float at the rate with the channels and frame length.
    quillon::DriverConfig StoreDriver(ServiceType type, const std::wstring& id, unsigned rate = 48000,
                                      unsigned channels = 2, uint32_t frameMs = 1,
                                      const std::function<void(quillon::DriverConfig&)>& adjust = {})
    {
        quillon::DriverConfig config{quillon::DriverInfoVar(type)};
        config.SetDriverId(id);
        std::visit(
            [&](auto& kind) {
                // The empty alternative has no format fields; the compile-time test keeps the
                // assignments from being instantiated for it.
                if constexpr (!std::is_same_v<std::decay_t<decltype(kind)>, std::monostate>) {
                    kind.Format = media::AudioFormat(media::AudioCodecType::PCM32Float, rate, channels);
                    // In milliseconds: 48000 Hz with a length of 1 gives the 48 frames per block
                    // that the tests count.
                    kind.AudioFrameLength = frameMs;
                }
            },
            config.GetSettings());
        // Runs after the defaults so that it can override them. The check matters because calling
        // an empty std::function throws.
        if (adjust) {
            adjust(config);
        }
        Storage()->SetValue(id, quillon::DriverConfigValue::CreateNewValue(config), nullptr);
        return config;
    }

    void StoreDebug(const std::wstring& id, bool logOutput, bool logInput, const std::wstring& path)
    {
        quillon::DriverDebugParams debug;
        debug.DriverId = id;
        debug.LogPath = path;
        debug.LogOutput = logOutput;
        debug.LogInput = logInput;
        debug.LogCodec = media::AudioCodecType::PCM32Float;
        Storage()->SetValue(debug.GetStorageKey(), quillon::DriverDebugParamsValue::CreateNewValue(debug),
                            nullptr);
    }

    static quillon::MixerConfigValue::ConstPtr
    Links(const std::vector<std::pair<std::wstring, std::vector<std::wstring>>>& links)
    {
        quillon::MixerConfig config;
        for (const auto& [source, destinations] : links) {
            // Entries that repeat a source add to the same receiver list, and a source with no
            // destinations still gets an entry.
            auto& receivers = config.Links[source];
            for (const auto& destination : destinations) {
                receivers.emplace_back(destination);
            }
        }
        return quillon::MixerConfigValue::CreateNewValue(config);
    }

    std::shared_ptr<RampSource> Source(const std::wstring& id)
    {
        // Null when no driver is found or when it is of another type.
        return std::dynamic_pointer_cast<RampSource>(mixer->FindDriver(id));
    }
    std::shared_ptr<RampSink> Sink(const std::wstring& id)
    {
        return std::dynamic_pointer_cast<RampSink>(mixer->FindDriver(id));
    }

    // Members are destroyed in reverse order, so the driver lists below go before the brain those
    // drivers were built on, and the folder goes last.
    file_fixtures::TempFolder temp;
    Core::BaseBrainInfo info;
    std::unique_ptr<TestBrain> brain;
    std::shared_ptr<os::BackgroundWorker> worker;
    std::unique_ptr<quillon::Mixer> mixer;
    std::atomic<int> created{0};
    std::mutex mutex;
    // These shared references keep drivers alive after the mixer lets go of them, so their
    // counters can still be read.
    std::vector<std::shared_ptr<RampSource>> sources;
    std::vector<std::shared_ptr<RampSink>> sinks;
};

}  // namespace engine_test
