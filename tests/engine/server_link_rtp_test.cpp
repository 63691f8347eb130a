/*
 * Checks the driver's audio side, from rejected input and the blocks it hands out to whole RTP
 * streams with a separate tone on each channel. A stream needs a connected link and then a
 * "connect" from a server, so the streaming tests wait for the links, post that message and watch
 * the datagrams arrive. A test cycle feeds and drains the driver at the pace of the audio frames
 * while a fake RTP end does the same on the server's side. The later tests change, break or delay
 * the stream's set-up and use the driver's reconfiguration count to tell when a change has been
 * handled.
 */
#include "server_link_test_support.h"

#include "engine/messages/rtp_input_stream_events.h"
#include "rtp_relay_support.h"
#include "support/netns_support.h"
#include "support/silent_name_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

using namespace link_test;
using Role = Redundancy::RedundancyRole;

namespace {

// The service's default rate: 16 channels at it keep a sanitizer build on a loaded machine in time.
constexpr unsigned kLinkRate = 16000;
constexpr unsigned kLinkChannels = 16;
// At 16000 Hz a 5 ms frame holds 80 samples per channel, or 1280 floats over the 16 channels.
constexpr uint32_t kLinkFrameMs = 5;
// What the driver sends and what the servers send, told apart by their tones.
const ToneSet kDriverTones{300, 150};
const ToneSet kLinkServerTones{450, 170};

media::AudioFormat StreamFormat()
{
    return media::AudioFormat(media::AudioCodecType::PCM32Float, kLinkRate, kLinkChannels);
}

// The rig set up for a 16-channel float stream at 16 kHz, receiving RTP on a free port of 127.0.0.1.
void UseStreamSettings(LinkRig& rig)
{
    // Changes the rig's settings, so it has to run before the driver is made. Tests later read the
    // chosen port back from the same settings to know where the server should send.
    auto* link = rig.Settings();
    link->Format = StreamFormat();
    link->AudioFrameLength = kLinkFrameMs;
    // Leaves the stream with a single address of its own, so no second path takes part in the
    // measurements.
    link->SelfIpAddr2.clear();
    link->SelfRtpPort = proxy_test::FreeUdpPort();
}

// The server's "connect": it is active in that role and takes RTP at the port.
void PostConnect(FakeServer& server, Role role, uint16_t rtpPort, bool overTcp)
{
    Peer::JsonMsgBasicConnect connect;
    connect.rtpPort = rtpPort;
    connect.redundRole = role;
    connect.samplingRate = kLinkRate;
    // A deep queue: the test threads share a loaded machine.
    connect.rtpDelay = 60;
    connect.rtpDelayMax = 200;
    // The protocol stays unset for UDP, so such a "connect" does not touch the driver's setting;
    // the TCP case has to name it.
    if (overTcp) {
        connect.streamingProtocol = Velorum::Core::StreamingProtocol::RtpOverTcp;
    }
    ASSERT_TRUE(server.Post(connect));
}

// Polls every 5 ms, for values that nothing signals. The check comes before the look at the clock,
// so it runs at least once, and once more after the last sleep.
bool WaitUntil(const std::function<bool()>& check, std::chrono::milliseconds timeout = 5s)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!check()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Event 8 of the driver as the brain passes it on.
struct StreamEvents
{
    explicit StreamEvents(Core::IServiceBrain& brain) : _brain(brain)
    {
        // Registered in the constructor's body, when the mutex and the list already exist, so an
        // event that arrives at once finds them ready.
        _handler =
            brain.AddEventHandler(Sync::kRtpInputStreamStateChangedEventId, [this](const Sync::Event& e) {
                std::lock_guard lock(_mutex);
                // The cast relies on the handler being registered for this one event id, whose
                // events have this type.
                _events.push_back(static_cast<const Sync::RtpInputStreamStateChangedEvent&>(e).data);
                _changed.notify_all();
            });
    }
    // The handler holds a pointer to this object, so it must be removed before the object goes.
    // The brain must still exist here, so declare the object after the rig.
    ~StreamEvents() { _brain.RemoveEventHandler(_handler); }
    bool WaitOk(const std::wstring& driverId)
    {
        std::unique_lock lock(_mutex);
        // Looks through every event kept so far, so a stream that became good before the call
        // counts too. The driver id keeps events of other drivers from satisfying the wait.
        return _changed.wait_for(lock, 10s, [&] {
            return std::any_of(_events.begin(), _events.end(),
                               [&](const auto& e) { return e.StreamOk && e.DriverId == driverId; });
        });
    }

private:
    Core::IServiceBrain& _brain;
    Sync::EventHandlerId _handler;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<Sync::RtpInputStreamStateChangedEventData> _events;
};

// Streams both ways for a while and checks each direction carries every channel's own tone.
void ExpectToneStreamsBothWays(TestCycle& cycle, ServerRtp& server)
{
    // Both sides start empty, so gaps and partial frames from the stream's start-up stay out of
    // the measurement.
    server.Clear();
    cycle.ClearReceived();
    ASSERT_TRUE(cycle.WaitCycles(300));  // 1.5 s
    const std::vector<float> atServer = FloatStream(server.Datagrams());
    const std::vector<float> atDriver = cycle.Received();
    // Half a second of audio: 16000 * 16 / 2 = 128000 floats. The 1.5 s waited for would give
    // about 384000, so a slow machine has room while a stream that mostly stands still fails.
    ASSERT_GT(atServer.size(), size_t(kLinkRate) * kLinkChannels / 2);
    // The worst channel decides, so one silent, swapped or damaged channel among the 16 is enough
    // to fail. The server must hear the driver's tones and the driver the server's; audio looped
    // back to its sender would not pass.
    EXPECT_GT(WorstChannelSnrDb(atServer, kLinkChannels, kLinkRate, kDriverTones, 1.0), 60.0);
    EXPECT_GT(WorstChannelSnrDb(atDriver, kLinkChannels, kLinkRate, kLinkServerTones, 1.0), 60.0);
    for (const auto& datagram : server.Datagrams()) {
        ASSERT_EQ(datagram.pt, Network::RtpPtStreamPcm);
    }
}

// Wraps a real transceiver whose set-up is slow, as socket work on a loaded machine can be (a cycle
// that waited for a reconfiguration would take as long), or fails.
class SlowSetupRtpIo : public Network::IRtpIo
{
public:
    // Init and Deinit are the slow calls here. Everything else goes straight to the wrapped
    // transceiver, so the audio calls keep their real cost and can be timed.
    SlowSetupRtpIo(std::shared_ptr<Network::IRtpIo> inner, std::chrono::milliseconds delay,
                   bool failInit = false)
        : _inner(std::move(inner)), _delay(delay), _failInit(failInit)
    {}
    bool CollectStatistics(std::basic_ostringstream<wchar_t>& out) override
    {
        return _inner->CollectStatistics(out);
    }
    ErrInfo Init(const Network::RtpIoInfo& info) override
    {
        std::this_thread::sleep_for(_delay);
        // Fails before the wrapped transceiver is initialised, so a failed set-up opens no
        // sockets. The delay still applies, as it would to a slow failure.
        if (_failInit) {
            ErrInfo failed("Init", __FILE__, __LINE__);
            failed.StrError(L"Can't open the test's sockets");
            return failed;
        }
        return _inner->Init(info);
    }
    void Deinit() override
    {
        // Teardown is slowed as well, so replacing a running transceiver costs two delays: one for
        // the old and one for the new.
        std::this_thread::sleep_for(_delay);
        _inner->Deinit();
    }
    ErrInfo Start() override { return _inner->Start(); }
    void Stop() override { _inner->Stop(); }
    bool IsStarted() const override { return _inner->IsStarted(); }
    const Network::RtpIoInfo& GetInfo() const override { return _inner->GetInfo(); }
    void RecvAudio(media::AudioBuffer& buffer) override { _inner->RecvAudio(buffer); }
    void RecvAudio(const std::vector<float*>& channels, const media::SampleCounter& count) override
    {
        _inner->RecvAudio(channels, count);
    }
    void RecvAudioChan(float* destination, const media::SampleCounter& count, unsigned channel) override
    {
        _inner->RecvAudioChan(destination, count, channel);
    }
    void SendAudio(const media::AudioBuffer& buffer) override { _inner->SendAudio(buffer); }
    void SendAudio(const std::vector<float*>& channels, const media::SampleCounter& count) override
    {
        _inner->SendAudio(channels, count);
    }
    void SendAudioChan(const float* samples, const media::SampleCounter& count, unsigned channel) override
    {
        _inner->SendAudioChan(samples, count, channel);
    }
    bool IsStreamOk() const override { return _inner->IsStreamOk(); }
    void SetRtpInputEventHandler(const std::function<void(Network::RtpInputEvent)>& handler) override
    {
        _inner->SetRtpInputEventHandler(handler);
    }

private:
    std::shared_ptr<Network::IRtpIo> _inner;
    std::chrono::milliseconds _delay;
    bool _failInit;
};

}  // namespace

TEST(ServerLinkRtp, WrongInputIsRefusedWithItsText)
{
    LinkRig rig;
    rig.Make(false);
    auto& driver = *rig.driver;
    // A real, non-null buffer, so its refusal is due to the encoded format and not to missing
    // memory.
    const auto opus = media::AudioBuffer::Allocate(media::AudioFormat(media::AudioCodecType::OPUS, 48000, 2),
                                                   static_cast<unsigned long>(100));
    const float samples[8] = {};
    // Each call is stored as a function and made in the loop, so one set of checks serves them all
    // and a failure names its case.
    const struct
    {
        const char* name;
        std::function<ErrInfo()> call;
        const wchar_t* text;
    } cases[] = {
        {"no buffer", [&] { return driver.PutAudio(media::AudioBufferPtr()); }, L"Wrong input buffer"},
        {"encoded buffer", [&] { return driver.PutAudio(opus); }, L"Wrong input buffer"},
        {"no samples", [&] { return driver.PutAudio(nullptr, 4); }, L"Wrong input data"},
        {"zero frames", [&] { return driver.PutAudio(samples, 0); }, L"Wrong input data"},
    };
    for (const auto& c : cases) {
        ErrInfo result = c.call();
        EXPECT_FALSE(result.IsOk()) << c.name;
        EXPECT_EQ(result.GetErrorStr(), c.text) << c.name;
        result.Silent();
    }
    // Good input without a stream is taken and goes nowhere.
    EXPECT_TRUE(driver.PutAudio(samples, 2).IsOk());
}

TEST(ServerLinkRtp, RawSamplesNeedAPcmDriverFormat)
{
    LinkRig rig;
    // Raw floats carry no format of their own, so the driver's configured one has to describe
    // them. Opus cannot, and the samples are refused although the pointer and the count are good.
    rig.Settings()->Format = media::AudioFormat(media::AudioCodecType::OPUS, 48000, 2);
    rig.Make(false);
    const float samples[8] = {};
    ErrInfo result = rig.driver->PutAudio(samples, 4);
    EXPECT_EQ(result.GetErrorStr(), L"Not valid audio format");
    result.Silent();
}

TEST(ServerLinkRtp, MediaDataBlocksFollowFrameLengthAndRate)
{
    const struct
    {
        uint32_t frameMs;
        unsigned rate;
        media::SampleCounter frames;
    } cases[] = {{20, 48000, 960}, {1, 16000, 16}, {10, 44100, 441}, {5, 8000, 40}};
    // The expected frames are rate * ms / 1000: 44100 * 10 / 1000 = 441 and 16000 * 1 / 1000 = 16.
    // Every case gets its own rig because the settings must be in place before the driver is made.
    for (const auto& c : cases) {
        LinkRig rig;
        rig.Settings()->Format = media::AudioFormat(media::AudioCodecType::PCM32Float, c.rate, 2);
        rig.Settings()->AudioFrameLength = c.frameMs;
        rig.Make(false);
        const media::MediaBuffer data = rig.driver->GetMediaData();
        EXPECT_EQ(data.streamId.GetStreamId(), L"Link");
        ASSERT_TRUE(data.audioBuffer) << c.frameMs << " ms at " << c.rate;
        EXPECT_EQ(data.audioBuffer->GetNumPcmSamples(), c.frames) << c.frameMs << " ms at " << c.rate;
        EXPECT_FALSE(data.videoBuffer);
        EXPECT_EQ(data.audioBuffer->GetAudioPositionCounter(), 0);
    }
}

TEST(ServerLinkRtp, InvalidFormatGivesMediaDataWithoutAudio)
{
    LinkRig rig;
    rig.Settings()->Format = media::AudioFormat();
    rig.Make(false);
    const media::MediaBuffer data = rig.driver->GetMediaData();
    // Callers must be ready for a null audio buffer: with an invalid format the driver still
    // returns media data under its id, just without audio.
    EXPECT_FALSE(data.audioBuffer);
    EXPECT_EQ(data.streamId.GetStreamId(), L"Link");
}

TEST(ServerLinkRtp, MediaDataBlockComesBackOnceReleasedAndSilentWithoutStream)
{
    LinkRig rig;
    rig.Make(false);
    media::MediaBuffer first = rig.driver->GetMediaData();
    ASSERT_TRUE(first.audioBuffer);
    const media::AudioBuffer* block = first.audioBuffer.get();
    // Fills the block with a non-zero pattern. Memory that happened to be zero already would let
    // the silence check below pass without the driver clearing anything.
    std::memset(block->GetMemoryPtr(), 0x55, block->GetDataSize());
    // Released: the driver keeps it and hands it out again, without a stream carrying silence, not
    // what it held.
    const std::weak_ptr<media::AudioBuffer> kept = first.audioBuffer;
    // Drops the test's own reference. If the weak pointer is still alive after this, the driver
    // must be holding the block itself.
    first = media::MediaBuffer();
    ASSERT_FALSE(kept.expired());
    const media::MediaBuffer second = rig.driver->GetMediaData();
    ASSERT_EQ(second.audioBuffer, kept.lock());
    const auto* bytes = second.audioBuffer->GetMemoryPtr();
    EXPECT_TRUE(std::all_of(bytes, bytes + second.audioBuffer->GetDataSize(), [](auto b) { return b == 0; }));
    // Held downstream: another block.
    const media::MediaBuffer third = rig.driver->GetMediaData();
    ASSERT_TRUE(third.audioBuffer);
    // The second result still owns the first block, so the driver may not write into it again.
    // This also keeps the compared address from being freed and reused.
    EXPECT_NE(third.audioBuffer.get(), block);
}

TEST(ServerLinkRtp, CarriesEveryChannelBothWaysOverUdp)
{
    FakeServer a({L"127.0.0.1", L"127.0.0.2"}, false);
    ASSERT_TRUE(a.ok);
    LinkRig rig;
    // Subscribed before the driver is made, so the stream's first event cannot be missed.
    StreamEvents events(*rig.brain);
    ServerRtp rtp(*rig.reactor, L"127.0.0.1");
    UseStreamSettings(rig);
    rig.PointAt(&a, nullptr, false);
    rig.Make();
    ASSERT_TRUE(rig.WaitState(BothALinksUp));
    ASSERT_TRUE(a.WaitAccepted(2));
    // Connected links alone start no stream; the server has yet to say where it takes RTP.
    EXPECT_FALSE(rig.driver->IsRtpRunning());

    PostConnect(a, Role::A, rtp.port, false);
    // The server starts sending once the stream is running, so its first datagrams find the driver
    // ready to receive.
    ASSERT_TRUE(WaitUntil([&] { return rig.driver->IsRtpRunning(); }));
    ASSERT_TRUE(
        rtp.StartSending(StreamFormat(), kLinkFrameMs, kLinkServerTones, rig.Settings()->SelfRtpPort));
    // Declared after the rig and so destroyed before it: the cycle uses the driver by reference
    // and must not outlive it.
    TestCycle cycle(*rig.driver, kLinkRate, kLinkChannels, kLinkFrameMs, kDriverTones);
    ASSERT_TRUE(rtp.WaitCount(10));
    ASSERT_TRUE(events.WaitOk(L"Link"));
    ExpectToneStreamsBothWays(cycle, rtp);
}

TEST(ServerLinkRtp, CarriesEveryChannelBothWaysAsBinaryFramesOfTheLinks)
{
    FakeServer a({L"127.0.0.1", L"127.0.0.2"}, false);
    ASSERT_TRUE(a.ok);
    LinkRig rig;
    // Built on the fake server itself and not on a UDP address, so its RTP travels through the
    // accepted links. That is also why the sending call below names no port.
    ServerRtp rtp(*rig.reactor, a);
    UseStreamSettings(rig);
    rig.PointAt(&a, nullptr, false);
    rig.Make();
    ASSERT_TRUE(rig.WaitState(BothALinksUp));
    ASSERT_TRUE(a.WaitAccepted(2));

    // A "connect" always names a port; over TCP it goes unused.
    PostConnect(a, Role::A, 1, true);
    ASSERT_TRUE(WaitUntil([&] { return rig.driver->IsRtpRunning(); }));
    ASSERT_TRUE(rtp.StartSending(StreamFormat(), kLinkFrameMs, kLinkServerTones));
    TestCycle cycle(*rig.driver, kLinkRate, kLinkChannels, kLinkFrameMs, kDriverTones);
    ASSERT_TRUE(rtp.WaitCount(10));
    ExpectToneStreamsBothWays(cycle, rtp);
}

TEST(ServerLinkRtp, StreamFollowsTheActiveServerAndTheLinks)
{
    auto a = std::make_unique<FakeServer>(std::vector<std::wstring>{L"127.0.0.1", L"127.0.0.2"}, false);
    auto b = std::make_unique<FakeServer>(std::vector<std::wstring>{L"127.0.0.3"}, false);
    ASSERT_TRUE(a->ok && b->ok);
    // Remembered because the driver's settings keep this port: the server that replaces B later
    // must listen on it to be found again.
    const uint16_t portB = b->port;
    LinkRig rig;
    ServerRtp rtpA(*rig.reactor, L"127.0.0.1");
    ServerRtp rtpB(*rig.reactor, L"127.0.0.3");
    UseStreamSettings(rig);
    rig.PointAt(a.get(), b.get(), false);
    rig.Make();
    ASSERT_TRUE(rig.WaitState([](const auto& p) {
        return BothALinksUp(p) && p.ConnectionStateB0 == ClientConnectionState::Connected;
    }));
    ASSERT_TRUE(a->WaitAccepted(2) && b->WaitAccepted(1));
    TestCycle cycle(*rig.driver, kLinkRate, kLinkChannels, kLinkFrameMs, kDriverTones);

    PostConnect(*a, Role::A, rtpA.port, false);
    ASSERT_TRUE(rtpA.WaitCount(10));
    EXPECT_EQ(rtpB.Count(), 0u);

    // B takes over: the stream moves to B's address and port.
    PostConnect(*b, Role::B, rtpB.port, false);
    ASSERT_TRUE(rtpB.WaitCount(10));
    rig.Settle();
    // Cleared after settling, so datagrams still on their way during the switch are not counted.
    // The 20 cycles that follow give 100 ms in which nothing may reach A.
    rtpA.Clear();
    ASSERT_TRUE(cycle.WaitCycles(20));
    EXPECT_EQ(rtpA.Count(), 0u);

    // A going away touches only link states: the stream to B runs on, not rebuilt.
    const uint64_t builds = rig.driver->GetRtpReconfigurationCount();
    a.reset();
    ASSERT_TRUE(rig.WaitState([](const auto& p) {
        return p.ConnectionStateA0 != ClientConnectionState::Connected &&
               p.ConnectionStateA1 != ClientConnectionState::Connected;
    }));
    rig.Settle();
    // An unchanged count shows that the stream was left alone. Fresh datagrams alone would not,
    // since a quick rebuild delivers them too.
    EXPECT_EQ(rig.driver->GetRtpReconfigurationCount(), builds);
    rtpB.Clear();
    EXPECT_TRUE(rtpB.WaitCount(10));

    // Losing every link stops the stream and clears the subscribers.
    b.reset();
    ASSERT_TRUE(
        rig.WaitState([](const auto& p) { return p.OverallConnState != ClientConnectionState::Connected; }));
    ASSERT_TRUE(WaitUntil([&] { return !rig.driver->IsRtpRunning(); }));
    ASSERT_TRUE(rig.WaitResets(1));

    // B comes back; its new "connect" restarts the stream towards its new port.
    b = std::make_unique<FakeServer>(std::vector<std::wstring>{L"127.0.0.3"}, false, portB);
    ASSERT_TRUE(b->ok);
    // The first RTP end of B is still alive and holds its port, so this one gets another.
    // Datagrams here therefore prove that the driver took the port from the new "connect".
    ServerRtp rtpB2(*rig.reactor, L"127.0.0.3");
    ASSERT_TRUE(rig.WaitState(
        [](const auto& p) { return p.ConnectionStateB0 == ClientConnectionState::Connected; }, 10s));
    ASSERT_TRUE(b->WaitAccepted(1));
    // A link that returns does not bring the old stream back: the endpoint was forgotten with the
    // last link, and the server has to send "connect" again.
    EXPECT_FALSE(rig.driver->IsRtpRunning());
    PostConnect(*b, Role::B, rtpB2.port, false);
    EXPECT_TRUE(rtpB2.WaitCount(10));
}

TEST(ServerLinkRtp, StopReleasesTheStreamAndStartRunsItAgain)
{
    FakeServer a({L"127.0.0.1", L"127.0.0.2"}, false);
    ASSERT_TRUE(a.ok);
    LinkRig rig;
    ServerRtp rtp(*rig.reactor, L"127.0.0.1");
    UseStreamSettings(rig);
    rig.PointAt(&a, nullptr, false);
    rig.Make();
    ASSERT_TRUE(rig.WaitState(BothALinksUp));
    ASSERT_TRUE(a.WaitAccepted(2));
    TestCycle cycle(*rig.driver, kLinkRate, kLinkChannels, kLinkFrameMs, kDriverTones);
    PostConnect(a, Role::A, rtp.port, false);
    ASSERT_TRUE(rtp.WaitCount(10));

    rig.OnBrain([&] { EXPECT_TRUE(rig.driver->Stop().IsOk()); });
    EXPECT_FALSE(rig.driver->IsRtpRunning());
    // Lets a cycle that was under way during Stop finish before the datagrams are cleared. The
    // cycle keeps calling the stopped driver, which must put up with that and send nothing.
    ASSERT_TRUE(cycle.WaitCycles(2));
    rtp.Clear();
    ASSERT_TRUE(cycle.WaitCycles(20));
    EXPECT_EQ(rtp.Count(), 0u);

    const size_t accepted = a.Accepted();
    rig.OnBrain([&] { EXPECT_TRUE(rig.driver->Start().IsOk()); });
    // Accepted connections are counted from the server's start, so the two new ones are waited for
    // on top of the old number. With 2 accepted before, the wait is for 4.
    ASSERT_TRUE(a.WaitAccepted(accepted + 2, 10s));
    ASSERT_TRUE(rig.WaitState(BothALinksUp, 10s));
    // Stop and Start do not carry the stream over; it begins again with a new "connect".
    PostConnect(a, Role::A, rtp.port, false);
    EXPECT_TRUE(rtp.WaitCount(10));
}

TEST(ServerLinkRtp, FiftyReconfigurationsWhileStreamingNeverStallTheCycle)
{
    FakeServer a({L"127.0.0.1", L"127.0.0.2"}, false);
    ASSERT_TRUE(a.ok);
    LinkRig rig;
    ServerRtp rtp(*rig.reactor, L"127.0.0.1");
    UseStreamSettings(rig);
    // Shortens the frame to 1 ms, or 16 samples per channel, which gives more cycles to time and
    // less slack in each. The sender and the cycle below must use the same length.
    rig.Settings()->AudioFrameLength = 1;
    rig.PointAt(&a, nullptr, false);
    // Serves both as the delay added to set-up and teardown and as the limit from which a cycle
    // counts as stalled.
    constexpr auto kSlowSetup = 20ms;
    // Does Make's work by hand, because the driver needs its own source of transceivers. The
    // configuration is stored first, then the driver is created, initialised and started, all on
    // the brain thread.
    rig.OnBrain([&] {
        rig.brain->GetKeyStorage()->SetValue(L"Link", quillon::DriverConfigValue::CreateNewValue(rig.config),
                                             nullptr);
        rig.driver = std::make_shared<quillon::VelorumDriver>(*rig.brain, *rig.reactor, [&] {
            return std::make_shared<SlowSetupRtpIo>(Network::RtpIoFactory::CreateRtpStretchTransceiver(
                                                        rig.brain->GetMetrics(), *rig.reactor, L""),
                                                    kSlowSetup);
        });
        EXPECT_TRUE(rig.driver->Init(rig.config).IsOk());
        EXPECT_TRUE(rig.driver->Start().IsOk());
    });
    ASSERT_TRUE(rig.WaitState(BothALinksUp));
    ASSERT_TRUE(a.WaitAccepted(2));
    PostConnect(a, Role::A, rtp.port, false);
    ASSERT_TRUE(WaitUntil([&] { return rig.driver->IsRtpRunning(); }));
    ASSERT_TRUE(rtp.StartSending(StreamFormat(), 1, kLinkServerTones, rig.Settings()->SelfRtpPort));
    TestCycle cycle(*rig.driver, kLinkRate, kLinkChannels, 1, kDriverTones);
    ASSERT_TRUE(rtp.WaitCount(10));

    // Each setup moves the receive queue, which rebuilds the stream.
    const uint64_t before = rig.driver->GetRtpReconfigurationCount();
    for (uint32_t i = 0; i < 50; ++i) {
        Peer::JsonMsgBasicSetup setup;
        // Runs from 201 to 250. The "connect" set 200, so even the first setup is a real change,
        // and no two are alike.
        setup.rtpDelayMax = 200 + i + 1;
        a.Post(setup);
        // Waits for each rebuild before posting the next setup. Posted in one go, several could be
        // merged into one rebuild and the exact total of 50 would not hold.
        ASSERT_TRUE(WaitUntil([&] { return rig.driver->GetRtpReconfigurationCount() >= before + i + 1; }));
    }
    rig.Settle();
    EXPECT_EQ(rig.driver->GetRtpReconfigurationCount(), before + 50);
    rtp.Clear();
    EXPECT_TRUE(rtp.WaitCount(10));
    // The cycle is stopped before its durations are read, so the list no longer grows while it is
    // sorted.
    cycle.Stop();

    // Fifty rebuilds spent two seconds in slow set-up: a cycle that waited for them would stall at least
    // once per rebuild. A few stalls are the machine's (preemption, sanitizer pauses).
    auto durations = cycle.Durations();
    // Makes sure that the cycle really ran alongside the rebuilds; a handful of samples would make
    // both the percentiles and the stall count meaningless.
    ASSERT_GT(durations.size(), 500u);
    std::sort(durations.begin(), durations.end());
    const auto micros = [](std::chrono::nanoseconds d) { return double(d.count()) / 1000; };
    const size_t over50us = size_t(std::count_if(durations.begin(), durations.end(),
                                                 [](auto d) { return d > std::chrono::microseconds(50); }));
    const size_t stalled =
        size_t(std::count_if(durations.begin(), durations.end(), [&](auto d) { return d >= kSlowSetup; }));
    // Printed for whoever reads the log and not checked, as these times depend on the machine.
    // With 2000 cycles the p99 is element 1980 of the sorted list.
    std::printf("cycles %zu: p50 %.1f us, p99 %.1f us, max %.1f us, over 50 us %zu\n", durations.size(),
                micros(durations[durations.size() / 2]), micros(durations[durations.size() * 99 / 100]),
                micros(durations.back()), over50us);
    // If cycles waited for set-up, at least 50 would reach 20 ms. Half of that leaves room for the
    // machine's own pauses and still catches the fault.
    EXPECT_LT(stalled, 25u);
}

TEST(ServerLinkRtp, FailedSetUpLeavesTheStreamOffUntilTheNextChange)
{
    FakeServer a({L"127.0.0.1", L"127.0.0.2"}, false);
    ASSERT_TRUE(a.ok);
    LinkRig rig;
    ServerRtp rtp(*rig.reactor, L"127.0.0.1");
    UseStreamSettings(rig);
    rig.PointAt(&a, nullptr, false);
    // Atomic because the driver decides on which thread it asks for a transceiver.
    std::atomic<int> made{0};
    rig.OnBrain([&] {
        rig.brain->GetKeyStorage()->SetValue(L"Link", quillon::DriverConfigValue::CreateNewValue(rig.config),
                                             nullptr);
        // The first transceiver of a stream fails its set-up, the next ones work.
        rig.driver = std::make_shared<quillon::VelorumDriver>(*rig.brain, *rig.reactor, [&] {
            // fetch_add returns the value before the addition: 0 on the first call, which makes
            // that set-up fail, then 1, 2 and so on, which do not.
            return std::make_shared<SlowSetupRtpIo>(Network::RtpIoFactory::CreateRtpStretchTransceiver(
                                                        rig.brain->GetMetrics(), *rig.reactor, L""),
                                                    0ms, made.fetch_add(1) == 0);
        });
        EXPECT_TRUE(rig.driver->Init(rig.config).IsOk());
        EXPECT_TRUE(rig.driver->Start().IsOk());
    });
    ASSERT_TRUE(rig.WaitState(BothALinksUp));
    ASSERT_TRUE(a.WaitAccepted(2));
    TestCycle cycle(*rig.driver, kLinkRate, kLinkChannels, kLinkFrameMs, kDriverTones);
    const uint64_t before = rig.driver->GetRtpReconfigurationCount();
    PostConnect(a, Role::A, rtp.port, false);
    // The count goes up for a failed set-up as well, so it marks the moment when the attempt is
    // over. Waiting for a running stream would just time out.
    ASSERT_TRUE(WaitUntil([&] { return rig.driver->GetRtpReconfigurationCount() > before; }));
    rig.Settle();
    EXPECT_FALSE(rig.driver->IsRtpRunning());
    // The audio cycle must go on at its pace while there is no stream to carry its samples.
    EXPECT_TRUE(cycle.WaitCycles(10));
    EXPECT_EQ(rtp.Count(), 0u);

    Peer::JsonMsgBasicSetup setup;
    // Differs from the 200 of the "connect", so the driver sees a change and builds the stream
    // anew, this time with a transceiver that works.
    setup.rtpDelayMax = 300;
    a.Post(setup);
    EXPECT_TRUE(rtp.WaitCount(10));
    EXPECT_TRUE(rig.driver->IsRtpRunning());
}

// An address of the stream that is a host name (here its own second one, which no link uses) is looked
// up off the brain thread: while the name server keeps the question, the brain goes on with its work, and
// the stream is built once the name is answered.
TEST(ServerLinkRtp, AHostNameOfTheStreamKeepsNotTheBrainAndTheStreamComesWithItsAnswer)
{
    QUILLON_WITH_RESOLVER(netns_test::Resolver::NameServerSilent);
    // Holds a question until the test answers it, so the test decides how long the lookup stays
    // open.
    netns_test::SilentNameServer names;
    ASSERT_TRUE(names.Ok()) << "the name server's port could not be bound";
    FakeServer a({L"127.0.0.1"}, false);
    ASSERT_TRUE(a.ok);
    LinkRig rig;
    ServerRtp rtp(*rig.reactor, L"127.0.0.1");
    UseStreamSettings(rig);
    rig.PointAt(&a, nullptr, false);
    rig.Settings()->ServerIpAddrA2.clear();
    // Set after UseStreamSettings, which clears this field, and before Make. The server's second
    // address is cleared as well, since this server listens on one.
    rig.Settings()->SelfIpAddr2 = L"second.example";
    rig.Make();
    ASSERT_TRUE(a.WaitAccepted(1));
    PostConnect(a, Role::A, rtp.port, false);
    ASSERT_TRUE(names.WaitQuery("second.example", 10s)) << "the stream's lookup never came";
    const auto before = std::chrono::steady_clock::now();
    // An empty task returns as soon as the brain gets to it, so the time it takes shows whether
    // the brain is stuck in the lookup.
    rig.OnBrain([] {});
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "the brain waited on the lookup";
    // The question is still open here, so a running stream would mean that the driver had gone
    // ahead without its second address.
    EXPECT_FALSE(rig.driver->IsRtpRunning());
    in_addr second{};
    inet_pton(AF_INET, "127.0.0.2", &second);
    // Exactly one question is expected to be waiting, so the driver asked once for the name and
    // did not pile up lookups.
    EXPECT_EQ(names.Answer("second.example", second), 1u);
    EXPECT_TRUE(WaitUntil([&] { return rig.driver->IsRtpRunning(); }, 10s))
        << "no stream within 10 s of the answer";
}
