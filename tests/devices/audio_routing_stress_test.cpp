#include "devices/fake_backends.h"
#include "devices/routing/audio_routing_device.h"
#include "devices/routing/audio_routing_driver.h"
#include "support/call_counter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace devices_test {
namespace {

using media::AudioCodecType;
using media::AudioDriverType;

media::AudioDeviceInitSettings Mono(unsigned channel)
{
    media::AudioDeviceInitSettings settings;
    settings.Name = L"Loop:mono(0" + std::to_wstring(channel) + L")";
    settings.Format = media::AudioFormat(AudioCodecType::PCM32Float, 48000, 1);
    return settings;
}

// Four client threads open, start, stop and close virtual devices of one loopback driver in random
// order while its clock moves periods; one capture callback keeps trying to stop another thread's device.
// Passing means: no deadlock, no error from an operation, and (under the sanitizers) no race.
TEST(RoutingStress, FourThreadsOperateDevicesWhileTheAudioMoves)
{
    FakeSystem f;
    media::AudioRoutingDriverInfo info;
    info.RouterInfo = {4, 48000, 48, 192};  // a period per millisecond
    info.RoutingDeviceName = L"Loop";
    media::IAudioSystem::InitInfo init;
    init.Routers.push_back(info);
    f.system->Init(init);

    constexpr int kThreads = 4;
    std::vector<std::unique_ptr<media::IAudioPlaybackDevice>> players;
    std::vector<std::unique_ptr<media::IAudioCaptureDevice>> recorders;
    for (int t = 0; t < kThreads; ++t) {
        players.push_back(f.system->CreateAudioPlaybackDevice(AudioDriverType::Routing));
        recorders.push_back(f.system->CreateAudioCaptureDevice(AudioDriverType::Routing));
        players.back()->SetPlaybackDataCallback([](unsigned char* bytes, unsigned long length) {
            std::fill_n(reinterpret_cast<float*>(bytes), length / 4, 0.25f);
            return length;
        });
    }
    std::atomic<int> refusals{0};
    quillon_test::CallCounter periods;
    // One victim on the callback's own router, one on the other router of the driver.
    media::IAudioDevice* victims[] = {recorders[1].get(), players[1].get()};
    recorders[0]->SetCapturedDataCallback([&](unsigned char*, unsigned long) {
        for (media::IAudioDevice* victim : victims) {
            if (victim->Started()) {
                victim->Stop();  // refused on the audio thread: must neither wait nor act
                ++refusals;
            }
        }
        periods.Add();
    });
    for (int t = 1; t < kThreads; ++t) {
        recorders[t]->SetCapturedDataCallback([](unsigned char*, unsigned long) {});
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            auto& player = *players[t];
            auto& recorder = *recorders[t];
            const unsigned channel = static_cast<unsigned>(t) + 1;
            while (std::chrono::steady_clock::now() < deadline) {
                if (!player.Init(Mono(channel)).IsOk() || !recorder.Init(Mono(channel)).IsOk()) {
                    ++failures;
                }
                const bool playerFirst = random() % 2 == 0;
                if (!(playerFirst ? player : static_cast<media::IAudioDevice&>(recorder)).Start().IsOk()) {
                    ++failures;
                }
                if (!(playerFirst ? static_cast<media::IAudioDevice&>(recorder) : player).Start().IsOk()) {
                    ++failures;
                }
                if (t == 0) {
                    // The refusing callback runs periods until it has met a started victim once.
                    do {
                        if (!periods.WaitFor(periods.Count() + 1)) {
                            ++failures;
                            break;
                        }
                    } while (refusals.load() == 0 && std::chrono::steady_clock::now() < deadline);
                }
                if (random() % 2 == 0) {
                    player.Stop();
                }
                if (random() % 3 == 0) {
                    recorder.Stop();
                }
                recorder.Deinit();
                player.Deinit();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(refusals.load(), 0);
    EXPECT_EQ(f.system->GetRoutingDriver(L"Loop:bypass")->GetState(), media::AudioDeviceState::Created);
}

}  // namespace
}  // namespace devices_test
