/*
 * Tests an RTP stretch transceiver: how stream settings become receiver and sender settings, when
 * audio passes in each direction, and how stream events reach a handler. In the fixture tests,
 * packets fed into an in-process pipe reach the receiver, RecvAudio pulls audio out of it, and
 * SendAudio hands audio to the sender. Many of them put in a fake sender that logs its calls in a
 * journal shared with the test, so the order of calls can be compared exactly. Audio moves only
 * after Init and then Start have succeeded. The last test works over UDP with its own reactor,
 * because it needs an event and a release to overlap on two threads.
 */
#include "rtp_receiver_test_support.h"
#include "rtp_sender_test_support.h"
#include "rtp_transceiver_test_support.h"

#include "common/text/text_convert.h"
#include "common/time/clock.h"
#include "net/iudp_sock.h"
#include "net/net_manager.h"
#include "net/net_test_support.h"
#include "rtpio/receive/rtp_stretch_receiver.h"
#include "rtpio/rtp_io_factory.h"
#include "rtpio/rtp_stretch_transceiver.h"
#include "rtpio/send/rtp_audio_sender_compressed.h"
#include "rtpio/send/rtp_audio_sender_pcm.h"
#include "rtpio/send/rtp_soxr_stretch_sender.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace Network;
using send_test::PipeCapture;
using xcvr_test::PipeInfo;

// The settings test compares this with the receiver's initial ratio by ==, so the digits must
// match the transceiver's own value exactly. The sender is given the inverse, 1 / 0.99981399375,
// which is about 1.000186.
constexpr double kQm4xxRatio = 0.99981399375;

// What the fake senders were asked, in order: "init", "deinit", "send", "ratio", "deleted".
struct Journal
{
    // Also takes "chan", logged by the per-channel send, so a test can tell that path from the
    // whole-block "send".
    std::vector<std::string> calls;
    // Each ratio with the frame count passed beside it, in call order; one entry for every "ratio"
    // in calls.
    std::vector<std::pair<double, unsigned int>> ratios;
    RtpAudioSenderInfo info;
    size_t Count(const std::string& call) const { return std::count(calls.begin(), calls.end(), call); }
};

// Stands in for a real sender and does nothing but log. It keeps only a reference to the journal
// and writes to it even from its destructor, so the journal must outlive every transceiver that
// owns such a sender.
class FakeSender : public IRtpAudioStretchSender
{
public:
    explicit FakeSender(Journal& journal) : _journal(journal) {}
    ~FakeSender() override { _journal.calls.push_back("deleted"); }
    ErrInfo Init(const RtpAudioSenderInfo& info) override
    {
        _journal.calls.push_back("init");
        _journal.info = info;
        // No error is put into the result, so it counts as success and the transceiver's Init can
        // go on.
        return ErrInfo("Init", __FILE__, __LINE__);
    }
    void Deinit() override { _journal.calls.push_back("deinit"); }
    void SendAudio(const media::AudioBuffer&) override { _journal.calls.push_back("send"); }
    void SendAudio(const std::vector<float*>&, const media::SampleCounter&) override
    {
        // Logs the same word as the AudioBuffer form, so tests see that a block was sent but not
        // through which overload.
        _journal.calls.push_back("send");
    }
    void SendAudioChan(const float*, const media::SampleCounter&, unsigned int) override
    {
        _journal.calls.push_back("chan");
    }
    void SetIoRatio(double ratio, unsigned int frames) override
    {
        _journal.calls.push_back("ratio");
        _journal.ratios.emplace_back(ratio, frames);
    }
    bool CollectStatistics(std::basic_ostringstream<wchar_t>& out) override
    {
        // A recognisable word, so that a test can find the sender's part in the text the
        // transceiver collects.
        out << L"sender";
        return true;
    }

private:
    Journal& _journal;
};

// A transceiver whose senders are fakes: a stretch one exactly where the real one would be.
class FakeSenderTransceiver : public RtpStretchTransceiver
{
public:
    FakeSenderTransceiver(metrics::Registry& registry, INetManager& net, Journal& journal)
        : RtpStretchTransceiver(registry, net, L"Xcvr"), _journal(journal)
    {}

protected:
    // Hands out a stretch-capable sender whatever the settings say. Tests with other schemes still
    // expect GetSoxrSender to be null, so they show that the scheme decides whether the sender is
    // treated as a stretch one.
    std::unique_ptr<IRtpAudioSender> _createSender(const metrics::Labels&, const RtpIoInfo&) override
    {
        return std::make_unique<FakeSender>(_journal);
    }

private:
    Journal& _journal;
};

class StretchTransceiver : public testing::Test
{
protected:
    ~StretchTransceiver() override
    {
        // The transceiver goes before the reactor stops, since it was built on a reference to that
        // reactor. The journal is still alive here and can take the sender's last entries.
        xcvr.reset();
        reactor->Stop();
    }

    std::shared_ptr<FakeSenderTransceiver> MakeFake()
    {
        return std::make_shared<FakeSenderTransceiver>(registry, *reactor, journal);
    }
    // Feeds n 1-ms packets of a stereo ramp into the receive pipe.
    void Feed(uint16_t first, unsigned n)
    {
        auto pipe = pipes.GetPipe(L"in", 7);
        // first + n must not exceed 65535: seq has 16 bits and would wrap to 0 before reaching a
        // larger limit, so the loop would not end.
        for (uint16_t seq = first; seq < first + n; ++seq) {
            pipe->Send(recv_test::RampPacket(seq, 48));
        }
        // Gives back the reference taken by GetPipe above; both calls must use the same number.
        pipe->Release(7);
    }

    // Members are built in this order and destroyed in reverse, so the library setup comes first
    // and goes last, and the registry, reactor, pipes and journal all outlast xcvr.
    media::impl::LibraryInitTerm library;
    metrics::Registry registry;
    std::unique_ptr<INetManager> reactor{NetFactory::CreateNetManager(L"XcvrTest", false, 1, false)};
    PacketPipeManager pipes;
    Journal journal;
    // Tests store their transceiver here when the fixture's destructor should drop the last
    // reference, ahead of stopping the reactor. Tests that leave it null release their own.
    std::shared_ptr<IRtpIo> xcvr;
};

TEST_F(StretchTransceiver, FactoryNamesItAndStartsStopped)
{
    for (const std::wstring name : {L"", L"Driver7"}) {
        auto io = RtpIoFactory::CreateRtpStretchTransceiver(registry, *reactor, name);
        auto* impl = dynamic_cast<RtpStretchTransceiver*>(io.get());
        ASSERT_NE(impl, nullptr);
        // An empty name is replaced by the default "RtpStretchTransceiver"; any other name is kept
        // as given.
        EXPECT_EQ(impl->GetName(), name.empty() ? L"RtpStretchTransceiver" : name);
        EXPECT_FALSE(io->IsStarted());
        EXPECT_FALSE(io->IsStreamOk());
        std::wostringstream stats;
        // Before Init there is neither receiver nor sender to report, so the result is false.
        EXPECT_FALSE(io->CollectStatistics(stats));
        EXPECT_TRUE(io->GetInfo() == RtpIoInfo());
    }
}

TEST_F(StretchTransceiver, ReceiverAndSenderSettingsFollowTheStream)
{
    // Scheme and side together choose the buffer. In these rows Channels stretches on the client
    // side and bypasses on the server side, while PtpOff_QM4XX does the reverse: Bypass for the
    // client, Soxr for the server. Its ratio differs from 1.0 on both sides.
    const struct
    {
        RtpSyncScheme scheme;
        bool server;
        StretchBufferType type;
        double ratio;
    } cases[] = {
        {RtpSyncScheme::NoSync, false, StretchBufferType::Bypass, 1.0},
        {RtpSyncScheme::PtpOff, false, StretchBufferType::Soxr, 1.0},
        {RtpSyncScheme::PtpOn, true, StretchBufferType::Soxr, 1.0},
        {RtpSyncScheme::Channels, false, StretchBufferType::Channels, 1.0},
        {RtpSyncScheme::Channels, true, StretchBufferType::Bypass, 1.0},
        {RtpSyncScheme::PtpOff_QM4XX, false, StretchBufferType::Bypass, kQm4xxRatio},
        {RtpSyncScheme::PtpOff_QM4XX, true, StretchBufferType::Soxr, kQm4xxRatio},
    };
    // Only the static mapping functions are called, so these ports are never opened. Receive and
    // send values are all different (delay 30 against 11, ports 5000 against 6000), so a mix-up of
    // the two directions would show.
    RtpIoInfo info = xcvr_test::UdpInfo(5000, 6000);
    info.receiveTransport.addr2 = SockAddr(L"127.0.0.2", 5001);
    info.receiveTransport.delay = 30;
    info.sendTransport.addr2 = SockAddr(L"127.0.0.3", 6001);
    info.sendTransport.delay = 11;
    info.receiveResampleOnPull = true;
    info.sendResampleOnPull = false;
    info.senderSyncSend = false;
    info.senderSendQueueLength = 17;
    info.autoSockets = true;
    for (const auto& c : cases) {
        info.syncScheme = c.scheme;
        info.serverSide = c.server;
        const auto scheme = RtpIoStreamSyncScheme2Str(c.scheme);
        const RtpStretchReceiverInfo receiver = RtpStretchTransceiver::MakeReceiverInfo(info);
        EXPECT_EQ(receiver.stretchBufferType, c.type) << scheme;
        EXPECT_EQ(receiver.initialIoRatio, c.ratio) << scheme;
        EXPECT_EQ(receiver.syncScheme, c.scheme) << scheme;
        EXPECT_EQ(receiver.inQueueInfo.QueueLength, 2u);
        EXPECT_EQ(receiver.addr1.ToString(), L"127.0.0.1:5000");
        EXPECT_EQ(receiver.delay, 30);
        EXPECT_TRUE(receiver.resampleOnPull);
        EXPECT_TRUE(receiver.autoReopenSockets);
        EXPECT_EQ(receiver.name, L"Stream");
        ASSERT_EQ(receiver.peerAddrs.size(), 2u);
        EXPECT_EQ(receiver.peerAddrs[1].ToString(), L"127.0.0.3:6001");

        const RtpAudioSenderInfo sender = RtpStretchTransceiver::MakeSenderInfo(info);
        EXPECT_EQ(sender.stretchBufferType, c.type) << scheme;
        // The sender gets NoSync for each of these schemes; the stream's own scheme goes to the
        // receiver alone.
        EXPECT_EQ(sender.syncScheme, RtpSyncScheme::NoSync) << scheme;
        EXPECT_EQ(sender.addr1.ToString(), L"127.0.0.1:6000");
        EXPECT_EQ(sender.addr2.ToString(), L"127.0.0.3:6001");
        // The sender's local addresses are the receive transport's, so both directions share the
        // ports 5000 and 5001.
        EXPECT_EQ(sender.localAddr1.ToString(), L"127.0.0.1:5000");
        EXPECT_EQ(sender.localAddr2.ToString(), L"127.0.0.2:5001");
        EXPECT_EQ(sender.delay, 11);
        EXPECT_FALSE(sender.syncSend);
        EXPECT_EQ(sender.sendQueueLength, 17);
        EXPECT_FALSE(sender.resampleOnPull);
        EXPECT_TRUE(sender.autoReopenSockets);
        EXPECT_EQ(sender.frameLengthMs, info.frameLengthMs);
    }
}

// Uses the real transceiver, because the fake one would replace the very choice under test.
// PtpOff_QM4XX gives the soxr stretch sender; otherwise the format decides between the compressed
// and the PCM sender.
TEST_F(StretchTransceiver, SenderKindFollowsTheSyncScheme)
{
    const struct
    {
        RtpSyncScheme scheme;
        bool compressed;
        bool stretch;
    } cases[] = {
        {RtpSyncScheme::PtpOff_QM4XX, false, true},
        {RtpSyncScheme::PtpOff, false, false},
        {RtpSyncScheme::PtpOn, false, false},
        {RtpSyncScheme::PtpOn, true, false},
    };
    for (const auto& c : cases) {
        auto io = std::make_shared<RtpStretchTransceiver>(registry, *reactor, L"Xcvr");
        RtpIoInfo info = PipeInfo(pipes);
        info.syncScheme = c.scheme;
        info.serverSide = true;
        if (c.compressed) {
            // PipeInfo sets up version 1 with PCM; the Opus case changes both the protocol version
            // and the format.
            info.payloadProtocolVersion = 5;
            info.format.Setup(media::AudioCodecType::OPUS, 48000, 2, recv_test::OpusParams());
        }
        const ErrInfo err = io->Init(info);
        ASSERT_TRUE(err.IsOk()) << err.GetErrorText();
        const auto scheme = RtpIoStreamSyncScheme2Str(c.scheme);
        EXPECT_EQ(dynamic_cast<RtpSoxrStretchSender*>(io->GetSender()) != nullptr, c.stretch) << scheme;
        EXPECT_EQ(io->GetSoxrSender() != nullptr, c.stretch) << scheme;
        if (!c.stretch) {
            EXPECT_EQ(dynamic_cast<RtpAudioSenderCompressed*>(io->GetSender()) != nullptr, c.compressed);
            EXPECT_EQ(dynamic_cast<RtpAudioSenderPcm*>(io->GetSender()) != nullptr, !c.compressed);
        }
        // Init keeps the settings unchanged, including the changes made above.
        EXPECT_TRUE(io->GetInfo() == info);
    }
}

TEST_F(StretchTransceiver, StretchSenderGetsTheInverseRatioBeforeEverySend)
{
    auto io = MakeFake();
    xcvr = io;
    RtpIoInfo info = PipeInfo(pipes);
    info.syncScheme = RtpSyncScheme::PtpOff_QM4XX;
    info.serverSide = true;
    ASSERT_TRUE(io->Init(info).IsOk());
    ASSERT_NE(io->GetSoxrSender(), nullptr);
    ASSERT_TRUE(io->Start().IsOk());

    std::vector<float> left(480), right(480);
    io->SendAudio({left.data(), right.data()}, 480);
    auto block = media::AudioBuffer::Allocate(info.format.Clone(), media::SampleCounter{480});
    io->SendAudio(*block);
    // Both forms of SendAudio, channel pointers and AudioBuffer, must set the ratio first and then
    // send, which gives one "ratio", "send" pair per call.
    EXPECT_EQ(journal.calls, (std::vector<std::string>{"init", "ratio", "send", "ratio", "send"}));
    ASSERT_EQ(journal.ratios.size(), 2u);
    EXPECT_DOUBLE_EQ(journal.ratios[0].first, 1.0 / kQm4xxRatio);
    EXPECT_NEAR(journal.ratios[0].first, 1.00018604085, 1e-11);
    // The frame count that goes with the ratio is 32 although the block has 480 frames, so it is
    // not the block length.
    EXPECT_EQ(journal.ratios[0].second, 32u);

    // The ratio follows the receiver's.
    io->GetReceiver()->SetIoRatio(1.0001);
    io->SendAudio({left.data(), right.data()}, 480);
    // The expected value is read back from the receiver instead of being taken as 1.0001, so the
    // test does not depend on how the receiver stores what it was given.
    EXPECT_DOUBLE_EQ(journal.ratios.back().first, 1.0 / io->GetReceiver()->GetIoRatio());
    // The per-channel form goes straight to the sender.
    io->SendAudioChan(left.data(), 480, 0);
    EXPECT_EQ(journal.calls.back(), "chan");
    // Two sends before the change and one after it; the per-channel call added none.
    EXPECT_EQ(journal.Count("ratio"), 3u);
}

TEST_F(StretchTransceiver, OtherSchemesSendWithoutRatio)
{
    for (const auto scheme : {RtpSyncScheme::PtpOff, RtpSyncScheme::PtpOn}) {
        // Clears what the previous round's sender logged, including its "deleted". The object
        // stays the same, so the references held by new senders remain valid.
        journal = {};
        auto io = MakeFake();
        RtpIoInfo info = PipeInfo(pipes);
        info.syncScheme = scheme;
        ASSERT_TRUE(io->Init(info).IsOk());
        EXPECT_EQ(io->GetSoxrSender(), nullptr);
        ASSERT_TRUE(io->Start().IsOk());
        std::vector<float> left(48), right(48);
        io->SendAudio({left.data(), right.data()}, 48);
        EXPECT_EQ(journal.Count("send"), 1u);
        EXPECT_EQ(journal.Count("ratio"), 0u);
    }
}

TEST_F(StretchTransceiver, SendOnlyStream)
{
    auto io = MakeFake();
    xcvr = io;
    RtpIoInfo info = PipeInfo(pipes);
    info.receiveEnabled = false;
    info.syncScheme = RtpSyncScheme::PtpOff_QM4XX;
    ASSERT_TRUE(io->Init(info).IsOk());
    ASSERT_TRUE(io->Start().IsOk());
    EXPECT_EQ(io->GetReceiver(), nullptr);

    std::vector<float> left(48, 0.25f), right(48, 0.25f);
    io->SendAudio({left.data(), right.data()}, 48);
    ASSERT_EQ(journal.ratios.size(), 1u);
    // Without a receiver there is no ratio to invert, so the sender gets exactly 1.0 and not the
    // inverse of the scheme's initial ratio.
    EXPECT_EQ(journal.ratios[0].first, 1.0);
    EXPECT_EQ(journal.Count("send"), 1u);

    // With no receiver the pull calls must return without touching the caller's memory; they do
    // not fill it with silence. The 0.25 samples and the 0x11 bytes are there to show it.
    io->RecvAudio({left.data(), right.data()}, 48);
    io->RecvAudioChan(left.data(), 48, 0);
    auto block = media::AudioBuffer::Allocate(info.format.Clone(), media::SampleCounter{48});
    // 48 frames of 2 channels with 16-bit samples take 48 * 4 = 192 bytes.
    std::memset(block->GetMemoryPtr(), 0x11, 48 * 4);
    io->RecvAudio(*block);
    EXPECT_EQ(left, std::vector<float>(48, 0.25f));
    EXPECT_EQ(block->GetMemoryPtr()[5], 0x11);
    EXPECT_FALSE(io->IsStreamOk());
    // Nothing to compare here: the call just has to get by without a receiver.
    io->OnSyncError();
}

TEST_F(StretchTransceiver, NothingHappensBeforeStartOrAfterStop)
{
    auto io = MakeFake();
    xcvr = io;
    RtpIoInfo info = PipeInfo(pipes);
    info.syncScheme = RtpSyncScheme::PtpOff_QM4XX;
    info.serverSide = true;
    ASSERT_TRUE(io->Init(info).IsOk());
    // The packets arrive between Init and Start. The receiver already takes them, which is why the
    // stream is OK right after Start below, with no further packet.
    Feed(0, 40);
    std::vector<float> left(48, 0.5f), right(48, 0.5f);
    // Runs three send forms and one pull. While stopped, none may reach the sender, and the pull
    // must leave the 0.5 samples as they are.
    auto sendAndPull = [&] {
        io->SendAudio({left.data(), right.data()}, 48);
        io->SendAudio(*media::AudioBuffer::Allocate(info.format.Clone(), media::SampleCounter{48}));
        io->SendAudioChan(left.data(), 48, 0);
        io->RecvAudio({left.data(), right.data()}, 48);
    };
    sendAndPull();
    EXPECT_EQ(journal.calls, std::vector<std::string>{"init"});
    EXPECT_EQ(left, std::vector<float>(48, 0.5f));
    EXPECT_FALSE(io->IsStreamOk());
    std::wostringstream stats;
    EXPECT_FALSE(io->CollectStatistics(stats));
    EXPECT_TRUE(stats.str().empty());

    ASSERT_TRUE(io->Start().IsOk());
    EXPECT_TRUE(io->IsStarted());
    EXPECT_TRUE(io->IsStreamOk());
    EXPECT_TRUE(io->CollectStatistics(stats));
    EXPECT_NE(stats.str().find(L"sender"), std::wstring::npos);
    io->Stop();
    EXPECT_FALSE(io->IsStarted());
    sendAndPull();
    // Still just "init": Stop blocks the audio but does not deinitialise the sender, so a "deinit"
    // here would be a change of behaviour.
    EXPECT_EQ(journal.calls, std::vector<std::string>{"init"});
    EXPECT_FALSE(io->IsStreamOk());
}

TEST_F(StretchTransceiver, InvalidAndCompressedBuffersAreIgnored)
{
    auto io = MakeFake();
    xcvr = io;
    ASSERT_TRUE(io->Init(PipeInfo(pipes)).IsOk());
    ASSERT_TRUE(io->Start().IsOk());
    media::AudioBuffer empty;
    io->SendAudio(empty);
    io->RecvAudio(empty);
    media::AudioFormat opus(media::AudioCodecType::OPUS, 48000, 2, recv_test::OpusParams());
    auto encoded = media::AudioBuffer::Allocate(opus, media::SampleCounter{480});
    // Allocate may give null for this format, in which case the compressed check is skipped.
    if (encoded) {
        io->SendAudio(*encoded);
    }
    EXPECT_EQ(journal.Count("send"), 0u);
}

TEST_F(StretchTransceiver, SecondInitReplacesSenderAndReceiver)
{
    auto io = MakeFake();
    xcvr = io;
    std::vector<RtpInputEvent> events;
    io->SetRtpInputEventHandler([&](RtpInputEvent e) { events.push_back(e); });
    const RtpIoInfo info = PipeInfo(pipes);
    ASSERT_TRUE(io->Init(info).IsOk());
    // Holding this reference keeps the first receiver alive past the second Init, so it can be
    // examined and its address cannot be reused by the new one, which would spoil the comparison
    // below.
    const auto first = io->GetReceiver();
    ASSERT_TRUE(io->Start().IsOk());

    ASSERT_TRUE(io->Init(info).IsOk());
    // Init on a running transceiver leaves it stopped; the caller has to Start it again.
    EXPECT_FALSE(io->IsStarted());
    // The old sender is deinitialised and destroyed before the new one is initialised, so the two
    // are never active together.
    EXPECT_EQ(journal.calls, (std::vector<std::string>{"init", "deinit", "deleted", "init"}));
    EXPECT_NE(io->GetReceiver(), first);
    // The first receiver is deinitialised (it takes no packets) and no longer reports to the transceiver.
    EXPECT_EQ(first->GetInputStreamState(), RtpStretchReceiver::Initial);
    Feed(0, 4);
    // Four packets of 48 frames: the new receiver stands at 192 and the old one has not moved.
    EXPECT_EQ(io->GetReceiver()->GetPosition(), 4 * 48);
    EXPECT_EQ(first->GetPosition(), 0);
    ASSERT_TRUE(first->Init(RtpStretchTransceiver::MakeReceiverInfo(PipeInfo(pipes, L"old"))).IsOk());
    auto old = pipes.GetPipe(L"old", 9);
    old->Send(recv_test::RampPacket(0, 48));
    old->Release(9);
    EXPECT_GT(first->GetPosition(), 0);
    // The single event comes from the new receiver's first packet. The old one, revived on its own
    // pipe, took a packet too, but its report no longer arrives.
    EXPECT_EQ(events, std::vector<RtpInputEvent>{RtpInputEvent::StreamOk});
}

TEST_F(StretchTransceiver, StreamEventsReachTheHandler)
{
    auto io = MakeFake();
    xcvr = io;
    ASSERT_TRUE(io->Init(PipeInfo(pipes)).IsOk());
    ASSERT_TRUE(io->Start().IsOk());
    // A change before any handler is set is not kept for it.
    Feed(0, 1);
    std::vector<RtpInputEvent> events;
    io->SetRtpInputEventHandler([&](RtpInputEvent e) { events.push_back(e); });
    Feed(1, 20);
    // Events mark changes of state: the stream was already OK from packet 0, so 20 more good
    // packets report nothing.
    EXPECT_TRUE(events.empty());

    // No packet for longer than the timeout: the next look at the stream finds it broken.
    io->GetReceiver()->SetStreamTimeout(0);
    // The query itself does the timeout check and calls the handler before it returns, so the
    // event is there on the next line.
    EXPECT_FALSE(io->IsStreamOk());
    EXPECT_EQ(events, std::vector<RtpInputEvent>{RtpInputEvent::StreamError});
    // Raised again before the next packet; with a timeout of 0 the IsStreamOk below would find the
    // stream broken once more.
    io->GetReceiver()->SetStreamTimeout(hrt::GetClockFreq());
    Feed(21, 1);
    EXPECT_EQ(events, (std::vector<RtpInputEvent>{RtpInputEvent::StreamError, RtpInputEvent::StreamOk}));
    EXPECT_TRUE(io->IsStreamOk());

    // The first packet after a new Init reports OK again; without a handler nothing is reported.
    ASSERT_TRUE(io->Init(PipeInfo(pipes)).IsOk());
    Feed(0, 1);
    // Error, OK, and now OK again. This last one came without a Start, so events do not wait for
    // the transceiver to be started.
    EXPECT_EQ(events.size(), 3u);
    EXPECT_EQ(events.back(), RtpInputEvent::StreamOk);
    io->SetRtpInputEventHandler(nullptr);
    io->GetReceiver()->SetStreamTimeout(0);
    // Started first because IsStreamOk is false on a stopped transceiver in any case, which would
    // say nothing about the timeout.
    ASSERT_TRUE(io->Start().IsOk());
    EXPECT_FALSE(io->IsStreamOk());
    EXPECT_EQ(events.size(), 3u);
}

TEST_F(StretchTransceiver, ReceiverThatOutlivesItsTransceiverReportsToNobody)
{
    auto io = MakeFake();
    bool called = false;
    io->SetRtpInputEventHandler([&](RtpInputEvent) { called = true; });
    ASSERT_TRUE(io->Init(PipeInfo(pipes)).IsOk());
    const auto receiver = io->GetReceiver();
    // io was not stored in xcvr, so this destroys the transceiver while the local reference keeps
    // its receiver alive.
    io.reset();
    // Initialised again on the "in" pipe so that it takes the packet below and has a stream change
    // to report.
    ASSERT_TRUE(receiver->Init(RtpStretchTransceiver::MakeReceiverInfo(PipeInfo(pipes))).IsOk());
    Feed(0, 1);
    EXPECT_FALSE(called);
}

TEST_F(StretchTransceiver, FailedInitLeavesItStoppedAndHarmless)
{
    const struct
    {
        const char* name;
        void (*change)(RtpIoInfo&);
        const wchar_t* error;  // part of the error text
    } cases[] = {
        {"no sender for the format",
         [](RtpIoInfo& i) {
             // Receiving is switched off so that the failure can come only from creating the
             // sender.
             i.receiveEnabled = false;
             i.format = media::AudioFormat();
         },
         L"Init: can't create RTP sender for "},
        {"stretch sender without frame length",
         [](RtpIoInfo& i) {
             i.syncScheme = RtpSyncScheme::PtpOff_QM4XX;
             i.frameLengthMs.reset();
         },
         L"frame length"},
        {"receiver without input", [](RtpIoInfo& i) { i.receiveTransport = RtpTransportInfo(); },
         L"None of sockets"},
    };
    for (const auto& c : cases) {
        auto io = std::make_shared<RtpStretchTransceiver>(registry, *reactor, L"Xcvr");
        RtpIoInfo info = PipeInfo(pipes);
        c.change(info);
        ErrInfo err = io->Init(info);
        ASSERT_FALSE(err.IsOk()) << c.name;
        EXPECT_NE(err.GetErrorText().find(c.error), std::wstring::npos)
            << c.name << ": " << text::UTF16_UTF8(err.GetErrorText());
        ErrInfo started = io->Start();
        EXPECT_FALSE(started.IsOk()) << c.name;
        // After a failed Init, Start fails too and repeats the text of Init's error.
        EXPECT_EQ(started.GetErrorText(), err.GetErrorText());
        err.Silent();
        started.Silent();
        EXPECT_FALSE(io->IsStarted()) << c.name;
        std::vector<float> left(48), right(48);
        // Audio calls after a failed Init must simply return; there may be no sender or receiver
        // behind them.
        io->SendAudio({left.data(), right.data()}, 48);
        io->RecvAudio({left.data(), right.data()}, 48);
        EXPECT_FALSE(io->IsStreamOk());
        // A good Init afterwards makes it work again.
        ASSERT_TRUE(io->Init(PipeInfo(pipes)).IsOk()) << c.name;
        EXPECT_TRUE(io->Start().IsOk()) << c.name;
    }
}

TEST_F(StretchTransceiver, NeitherDirectionGivesAnEmptyTransceiver)
{
    auto io = std::make_shared<RtpStretchTransceiver>(registry, *reactor, L"Xcvr");
    RtpIoInfo info = PipeInfo(pipes);
    info.receiveEnabled = false;
    info.sendEnabled = false;
    // Having neither direction is not an error: Init and Start succeed and audio calls do nothing.
    ASSERT_TRUE(io->Init(info).IsOk());
    ASSERT_TRUE(io->Start().IsOk());
    EXPECT_EQ(io->GetReceiver(), nullptr);
    EXPECT_EQ(io->GetSender(), nullptr);
    std::vector<float> left(48), right(48);
    io->SendAudio({left.data(), right.data()}, 48);
    io->RecvAudio({left.data(), right.data()}, 48);
    std::wostringstream stats;
    EXPECT_FALSE(io->CollectStatistics(stats));
}

// The real senders over pipes: what the receiver takes in comes back out of the sender.
TEST_F(StretchTransceiver, PipesCarryTheStreamBothWays)
{
    auto io = RtpIoFactory::CreateRtpStretchTransceiver(registry, *reactor, L"Xcvr");
    ASSERT_TRUE(io->Init(PipeInfo(pipes)).IsOk());
    PipeCapture capture;
    auto out = pipes.GetPipe(L"out", 11);
    // Attached before anything is sent, so the count below covers every packet.
    out->AddReceiver(11, &capture);
    ASSERT_TRUE(io->Start().IsOk());
    Feed(0, 40);
    std::vector<float> left(480), right(480);
    io->RecvAudio({left.data(), right.data()}, 480);
    io->SendAudio({left.data(), right.data()}, 480);
    // 480 frames in 1-ms packets of 48 frames make 10 packets.
    EXPECT_EQ(capture.packets.size(), 10u);
    size_t nonZero = 0;
    for (const float v : left) {
        nonZero += v != 0.0f;
    }
    EXPECT_GT(nonZero, 0u);
    io.reset();
    out->Release(11);
}

// What the release test's threads tell each other.
struct ReleaseSignals
{
    // Guards the three flags below, which the test thread and the reactor thread both use.
    std::mutex mutex;
    std::condition_variable changed;
    bool inEvent = false;
    bool dropped = false;
    bool destroying = false;

    void Set(bool ReleaseSignals::*flag)
    {
        std::lock_guard lock(mutex);
        // The flag changes under the lock, so a waiter cannot miss it between testing its
        // condition and going to sleep.
        this->*flag = true;
        changed.notify_all();
    }
    bool Is(bool ReleaseSignals::*flag)
    {
        std::lock_guard lock(mutex);
        return this->*flag;
    }
    bool Wait(const std::function<bool()>& done)
    {
        std::unique_lock lock(mutex);
        // done runs with the mutex held, so it must read the flags directly; calling Is from it
        // would lock the same mutex twice. The result is false if the condition still fails after
        // 5 seconds.
        return changed.wait_for(lock, std::chrono::seconds(5), done);
    }
};

// Says when its destruction begins, before the transceiver's own destructor runs.
class ObservedTransceiver : public RtpStretchTransceiver
{
public:
    ObservedTransceiver(metrics::Registry& registry, INetManager& net,
                        std::shared_ptr<ReleaseSignals> signals)
        : RtpStretchTransceiver(registry, net, L"Xcvr"), _signals(std::move(signals))
    {}
    // A derived destructor's body runs before the base destructor, so the signal is out before the
    // base starts to take the receiver down.
    ~ObservedTransceiver() override { _signals->Set(&ReleaseSignals::destroying); }
    ObservedTransceiver(const ObservedTransceiver&) = delete;
    ObservedTransceiver& operator=(const ObservedTransceiver&) = delete;

private:
    std::shared_ptr<ReleaseSignals> _signals;
};

// A stuck reactor thread can never be stopped or joined: report and end the process rather than hang.
[[noreturn]] void AbandonStuckReactor(const char* what)
{
    ADD_FAILURE() << what;
    // _Exit does not flush the C streams, so the failure message would be lost without this. It
    // also runs no destructors, which is what avoids waiting for the stuck thread.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}

// The stream's first datagram reports StreamOk on the reactor thread while the last outside reference is
// dropped: the transceiver must not end up destroyed inside that callback, which holds the receiver's
// event lock that the destruction takes (the reactor deadlocked and the port stayed bound).
TEST(StretchTransceiverRelease, LastReferenceDroppedDuringAStreamEventLeavesTheReactorServing)
{
    media::impl::LibraryInitTerm library;
    metrics::Registry registry;
    std::unique_ptr<INetManager> net{NetFactory::CreateNetManager(L"XcvrRelease", true, 1, false)};
    net_test::PlainUdp peer;
    const uint16_t port = recv_test::FreeUdpPort();
    RtpIoInfo info = xcvr_test::UdpInfo(port, peer.Port());
    info.sendEnabled = false;

    // Shared by the test, the transceiver and the handler, so the flags stay valid for whichever
    // of them finishes last.
    auto signals = std::make_shared<ReleaseSignals>();
    auto io = std::make_shared<ObservedTransceiver>(registry, *net, signals);
    ASSERT_TRUE(io->Init(info).IsOk());
    ASSERT_TRUE(io->Start().IsOk());
    // Holds the event until the test has let go of the transceiver, or (when that drop destroys it at
    // once) until its destruction has begun.
    io->SetRtpInputEventHandler([signals](RtpInputEvent event) {
        if (event != RtpInputEvent::StreamOk) {
            return;
        }
        signals->Set(&ReleaseSignals::inEvent);
        // Blocks the reactor thread inside the callback. Waiting for dropped alone could stall: if
        // io.reset() destroys the transceiver at once, it may need this callback to end before it
        // returns and dropped can be set.
        signals->Wait([&] { return signals->dropped || signals->destroying; });
    });

    const auto packet = recv_test::RampPacket(0, 48);
    peer.SendTo(port, std::string(packet->GetDataPtr(), packet->GetDataSize()));
    // Goes on only once the reactor is inside the handler, so the drop below is sure to overlap
    // the event.
    ASSERT_TRUE(signals->Wait([&] { return signals->inEvent; })) << "no StreamOk event";
    io.reset();
    signals->Set(&ReleaseSignals::dropped);
    // The drop was the last: the transceiver went on this thread.
    EXPECT_TRUE(signals->Is(&ReleaseSignals::destroying));

    // A later datagram on the same reactor is still served.
    auto probeOwner = std::make_shared<net_test::Receiver>();
    // Uses the same reactor as the released transceiver; a separate one would prove nothing about
    // its thread.
    auto probe = CreateUdpSock(*net);
    const uint16_t probePort = recv_test::FreeUdpPort();
    ASSERT_TRUE(probe->Open(net_test::ReceivingInfo(probePort, probeOwner)).IsOk());
    peer.SendTo(probePort, "probe");
    // Returning normally would stop or destroy the reactor and could hang on its stuck thread, so
    // the process ends here instead.
    if (!probeOwner->WaitDatagrams(1)) {
        AbandonStuckReactor("the reactor serves nothing after the transceiver was released in its callback");
    }
    // The transceiver is gone, and its port with it.
    EXPECT_TRUE(net_test::PlainUdp(port).Bound());
    probe->Close();
    net->Stop();
}

}  // namespace
