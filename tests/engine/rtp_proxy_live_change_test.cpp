// A running RTP proxy that is the source of a link gets a new configuration with the same listen port,
// twice, while a peer streams into it: each time the old driver is gone with its socket before the new
// one opens the port, the link comes back, and B carries the stream again.
#include "engine/audio_controller.h"
#include "rtp_proxy_test_support.h"

#include <gtest/gtest.h>

using namespace proxy_test;
using namespace std::chrono_literals;

TEST(RtpProxyLiveChange, ReplacedSourceKeepingItsPortIsLinkedAgainAndHeard)
{
    constexpr uint32_t kDelayMs = 100;
    media::impl::LibraryInitTerm library;
    file_fixtures::TempFolder temp;
    Core::BaseBrainInfo info;
    info.root_path = temp.Wide();
    info.disable_time_events = true;
    TestBrain brain(info);
    ASSERT_TRUE(brain.Init().IsOk());
    std::shared_ptr<Network::INetManager> net{
        Network::NetFactory::CreateNetManager(L"LiveChange", true, 1, false)};
    const auto& storage = brain.GetKeyStorage();
    quillon::AppConfig app;
    app.ProcThreadsCount = 1;
    app.AudioSampleRate = kRate;
    app.AudioCycleTime = 1;
    storage->SetValue(quillon::AppConfigTypeId, quillon::AppConfigValue::CreateNewValue(app), nullptr);
    const auto store = [&](const quillon::DriverConfig& config) {
        storage->SetValue(config.DriverId, quillon::DriverConfigValue::CreateNewValue(config), nullptr);
    };

    RtpCapture out(true);
    UdpSocket sinkA;
    const uint16_t portA = FreeUdpPort();
    store(ProxyConfig(L"Rtp#A", AudioCodecType::PCM16Fixed, portA, sinkA.Port(), 1, false, kDelayMs));
    store(ProxyConfig(L"Rtp#B", AudioCodecType::PCM16Fixed, FreeUdpPort(), out.Port(), 1, false, kDelayMs));
    storage->SetValue(quillon::MixerConfigTypeId, MixerRig::Links({{L"Rtp#A", {L"Rtp#B"}}}), nullptr);

    quillon::DriverFactory factory;
    factory.AddKind(ServiceType::RtpProxy, quillon::CreateRtpProxyDriver);
    auto controller = std::make_unique<quillon::AudioController>(brain, net, nullptr, std::move(factory));
    brain.FireSyncEvent(Sync::kStartEventId);
    quillon::Mixer& mixer = controller->GetMixer();
    ASSERT_TRUE(mixer.FindStreamContext(L"Rtp#A"));
    EXPECT_EQ(BoundUdpSockets(portA), 1u);

    const auto tone = Tone(size_t(20 * kRate), 997);
    OwnSender sender(*net, AudioCodecType::PCM16Fixed, portA, 4);
    ASSERT_TRUE(sender.ok);
    PacedThread send(4ms, [&] { sender.SendNext(tone); });
    ASSERT_TRUE(SoundAfter(out, 0, 2s));

    for (uint32_t delay : {kDelayMs + 20, kDelayMs}) {
        SCOPED_TRACE("RemoteRtpDelay " + std::to_string(delay));
        const std::weak_ptr<quillon::IAudioDriver> old = mixer.FindDriver(L"Rtp#A");
        // As PUT /api/driver/Rtp#A stores it: only the delay differs, the port stays.
        store(ProxyConfig(L"Rtp#A", AudioCodecType::PCM16Fixed, portA, sinkA.Port(), 1, false, delay));
        const auto changed = std::chrono::steady_clock::now();
        const size_t from = out.Count();
        EXPECT_TRUE(old.expired()) << "the replaced driver is still held";
        const auto now = mixer.FindDriver(L"Rtp#A");
        ASSERT_TRUE(now) << "the new driver did not start";
        EXPECT_EQ(now->GetDriverId(), L"Rtp#A");
        EXPECT_TRUE(mixer.FindStreamContext(L"Rtp#A")) << "the link is not connected again";
        EXPECT_EQ(BoundUdpSockets(portA), 1u);
        // B sends again at once (the new driver's delay of silence first), then the stream.
        const auto resumed = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay);
        while (out.Count() == from && std::chrono::steady_clock::now() < resumed) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_GT(out.Count(), from) << "B sends nothing";
        const auto heard = SoundAfter(out, from, 2s);
        ASSERT_TRUE(heard) << "B does not carry the stream again";
        const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(*heard - changed);
        std::printf("stream heard from B again %lld ms after the change\n",
                    static_cast<long long>(after.count()));
        EXPECT_LE(after.count(), 2 * delay + 50);
    }
    send.Stop();
    controller->Deinit();
    brain.FireSyncEvent(Sync::kStopEventId);
    controller.reset();
    brain.Stop();
    net->Stop();
}
