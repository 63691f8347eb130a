// A running RTP proxy that is the source of a link gets a new configuration with the same listen port while
// a peer streams into it: the old driver is gone with its socket before the new one opens the port, the
// link comes back, and B carries the stream again. Also when the links were dropped before the change.
#include "engine/audio_controller.h"
#include "rtp_proxy_test_support.h"

#include <gtest/gtest.h>

using namespace proxy_test;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kDelayMs = 100;

// RTP proxies A and B under an audio controller with its own clock, A's stream going to a sink and B's to
// a capture, and the project's sender streaming a tone into A.
struct LiveRig
{
    LiveRig()
    {
        info.root_path = temp.Wide();
        info.disable_time_events = true;
        brain = std::make_unique<TestBrain>(info);
        EXPECT_TRUE(brain->Init().IsOk());
        quillon::AppConfig app;
        app.ProcThreadsCount = 1;
        app.AudioSampleRate = kRate;
        app.AudioCycleTime = 1;
        Storage()->SetValue(quillon::AppConfigTypeId, quillon::AppConfigValue::CreateNewValue(app), nullptr);
        StoreA(kDelayMs);
        Store(
            ProxyConfig(L"Rtp#B", AudioCodecType::PCM16Fixed, FreeUdpPort(), out.Port(), 1, false, kDelayMs));
        Link(true);
        quillon::DriverFactory factory;
        factory.AddKind(ServiceType::RtpProxy, quillon::CreateRtpProxyDriver);
        controller = std::make_unique<quillon::AudioController>(*brain, net, nullptr, std::move(factory));
        brain->FireSyncEvent(Sync::kStartEventId);
    }
    ~LiveRig()
    {
        send.reset();
        controller->Deinit();
        brain->FireSyncEvent(Sync::kStopEventId);
        controller.reset();
        brain->Stop();
        net->Stop();
    }

    const std::shared_ptr<Storage::IKeyStorage>& Storage() const { return brain->GetKeyStorage(); }
    quillon::Mixer& Mixer() { return controller->GetMixer(); }
    void Store(const quillon::DriverConfig& config)
    {
        Storage()->SetValue(config.DriverId, quillon::DriverConfigValue::CreateNewValue(config), nullptr);
    }
    // As PUT /api/driver/Rtp#A stores it: only the delay differs, the port stays.
    void StoreA(uint32_t delay)
    {
        Store(ProxyConfig(L"Rtp#A", AudioCodecType::PCM16Fixed, portA, sinkA.Port(), 1, false, delay));
    }
    void Link(bool linked)
    {
        Storage()->SetValue(quillon::MixerConfigTypeId,
                            linked ? MixerRig::Links({{L"Rtp#A", {L"Rtp#B"}}}) : MixerRig::Links({}),
                            nullptr);
    }
    bool StartSending()
    {
        sender = std::make_unique<OwnSender>(*net, AudioCodecType::PCM16Fixed, portA, 4);
        if (!sender->ok) {
            return false;
        }
        // The peer runs realtime like the service's own threads: a windowful of silence from B must mean
        // the service lost the stream, not that the load held the peer back beyond A's delay.
        send = std::make_unique<PacedThread>(
            4ms, [this] { sender->SendNext(tone); }, 1.0, true);
        return true;
    }

    media::impl::LibraryInitTerm library;
    file_fixtures::TempFolder temp;
    Core::BaseBrainInfo info;
    std::unique_ptr<TestBrain> brain;
    std::shared_ptr<Network::INetManager> net{
        Network::NetFactory::CreateNetManager(L"LiveChange", true, 1, false)};
    RtpCapture out{true};
    UdpSocket sinkA;
    const uint16_t portA = FreeUdpPort();
    std::unique_ptr<quillon::AudioController> controller;
    const std::vector<float> tone = Tone(size_t(20 * kRate), 997);
    std::unique_ptr<OwnSender> sender;
    std::unique_ptr<PacedThread> send;
};

// Sounding packets among the next `count` B sends from index from on, once they are in.
size_t SoundingOfNext(RtpCapture& out, size_t from, size_t count)
{
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (out.Count() < from + count && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(1ms);
    }
    const auto packets = out.Packets();
    return SoundingPackets(packets, from, std::min(packets.size(), from + count));
}

}  // namespace

TEST(RtpProxyLiveChange, ReplacedSourceKeepingItsPortIsLinkedAgainAndHeard)
{
    LiveRig rig;
    quillon::Mixer& mixer = rig.Mixer();
    ASSERT_TRUE(mixer.FindStreamContext(L"Rtp#A"));
    EXPECT_EQ(BoundUdpSockets(rig.portA), 1u);
    ASSERT_TRUE(rig.StartSending());
    ASSERT_TRUE(SoundAfter(rig.out, 0, 2s));

    for (uint32_t delay : {kDelayMs + 20, kDelayMs}) {
        SCOPED_TRACE("RemoteRtpDelay " + std::to_string(delay));
        const std::weak_ptr<quillon::IAudioDriver> old = mixer.FindDriver(L"Rtp#A");
        rig.StoreA(delay);
        const auto changed = std::chrono::steady_clock::now();
        const size_t from = rig.out.Count();
        EXPECT_TRUE(old.expired()) << "the replaced driver is still held";
        const auto now = mixer.FindDriver(L"Rtp#A");
        ASSERT_TRUE(now) << "the new driver did not start";
        EXPECT_EQ(now->GetDriverId(), L"Rtp#A");
        EXPECT_TRUE(mixer.FindStreamContext(L"Rtp#A")) << "the link is not connected again";
        // B sends again at once (the new driver's delay of silence first), then the stream.
        const auto resumed = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay);
        while (rig.out.Count() == from && std::chrono::steady_clock::now() < resumed) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_GT(rig.out.Count(), from) << "B sends nothing";
        const auto heard = SoundAfter(rig.out, from, 2s);
        ASSERT_TRUE(heard) << "B does not carry the stream again";
        const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(*heard - changed);
        std::printf("stream heard from B again %lld ms after the change\n",
                    static_cast<long long>(after.count()));
        EXPECT_LE(after.count(), 2 * delay + 50);
        // Counted once the stream is heard: reading the kernel's socket table takes a while where other
        // processes hold many sockets.
        EXPECT_EQ(BoundUdpSockets(rig.portA), 1u);
    }
}

// The links are dropped, A gets a new configuration keeping its port, and A -> B is linked again: B,
// which pulled A, must have let it go, or the old A keeps the port and the new one cannot open it.
TEST(RtpProxyLiveChange, SourceReplacedWhileUnlinkedIsLinkedAgainAndHeard)
{
    // B's packets of one millisecond: a second of the stream.
    constexpr size_t kWindow = 1000;
    LiveRig rig;
    quillon::Mixer& mixer = rig.Mixer();
    ASSERT_TRUE(rig.StartSending());
    ASSERT_TRUE(SoundAfter(rig.out, 0, 2s));
    const size_t before = SoundingOfNext(rig.out, rig.out.Count(), kWindow);

    rig.Link(false);
    EXPECT_FALSE(mixer.FindStreamContext(L"Rtp#A"));
    EXPECT_FALSE(mixer.FindDriver(L"Rtp#B")->QueryMediaSource()) << "B still pulls the unlinked A";
    std::weak_ptr<quillon::IAudioDriver> old = mixer.FindDriver(L"Rtp#A");
    EXPECT_EQ(old.use_count(), 1) << "something besides the mixer's driver table holds A";

    for (uint32_t delay : {kDelayMs + 20, kDelayMs}) {
        SCOPED_TRACE("RemoteRtpDelay " + std::to_string(delay));
        rig.StoreA(delay);
        EXPECT_TRUE(old.expired()) << "the replaced driver is still held";
        const auto now = mixer.FindDriver(L"Rtp#A");
        ASSERT_TRUE(now) << "the new driver did not start: its port is taken";
        EXPECT_EQ(BoundUdpSockets(rig.portA), 1u);
        old = now;
    }

    const size_t from = rig.out.Count();
    rig.Link(true);
    ASSERT_TRUE(mixer.FindStreamContext(L"Rtp#A")) << "the link is not connected again";
    EXPECT_EQ(BoundUdpSockets(rig.portA), 1u);
    ASSERT_TRUE(SoundAfter(rig.out, from, 2s)) << "B does not carry the stream again";
    const size_t after = SoundingOfNext(rig.out, rig.out.Count(), kWindow);
    // A pause of the peer longer than A's delay empties A's buffer: B is then silent for the rest of it.
    const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(rig.send->LongestLate()).count();
    std::printf("sounding packets of %zu from B: %zu before the unlink, %zu after the change and relink; "
                "the peer's longest lateness %lld ms (realtime: %s)\n",
                kWindow, before, after, static_cast<long long>(late), rig.send->Realtime() ? "yes" : "no");
    EXPECT_GE(after, kWindow * 9 / 10) << "the peer was up to " << late << " ms late";
    EXPECT_GE(before, kWindow * 9 / 10) << "the peer was up to " << late << " ms late";
}
