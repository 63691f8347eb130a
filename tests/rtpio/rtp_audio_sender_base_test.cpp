/*
 * Tests what the sender base class does for any codec: opening destinations, numbering and
 * stamping packets, sending copies to two addresses, and routing channel blocks to a renderer. A
 * tiny derived sender supplies one fixed payload per block, so whatever else differs between
 * packets comes from the base. Packets are read back as raw bytes from UDP peers or as packet
 * objects from a pipe. The fixture owns the reactor and the sender, and the sender must go first
 * because it holds a reference to the reactor.
 */
#include "rtp_receiver_test_support.h"
#include "rtp_sender_test_support.h"

#include "net/iudp_sock.h"
#include "net/packet_pipe.h"
#include "rtpio/send/rtp_audio_sender_base.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace Network;
using recv_test::FreeUdpPort;
using send_test::Loopback;
using send_test::PipeCapture;
using send_test::UdpPeer;

// Sends one packet of 4 payload bytes per block and moves the timestamp by the block's frames.
class StampSender final : public RtpAudioSenderBase
{
public:
    using RtpAudioSenderBase::RtpAudioSenderBase;

    // Left empty, it yields no renderer; a test that wants one sets it before calling Init with
    // the channels scheme.
    std::function<std::unique_ptr<IRtpAudioChannelsRenderer>()> makeRenderer;
    // Blocks that got past the base class, which lets a test tell a refused block from a packet
    // lost on the way.
    int blocks = 0;

protected:
    // The length n includes the header. Version 2 makes the first byte 0x80, and the payload type
    // is 95; sequence, timestamp and SSRC are left for the base class to fill in.
    std::unique_ptr<Packet> _prepareZeroPacket(unsigned long n) override
    {
        auto packet = AllocateUdpPacket(n);
        packet->SetDataSize(n);
        GetRtpHeader(*packet)->Clear(2);
        GetRtpHeader(*packet)->SetPayloadType(uint8_t{95});
        return packet;
    }
    // Both overloads use just the frame count, which is why the tests may pass an empty list of
    // channel pointers.
    void _sendAudio(const media::AudioBuffer& buffer) override { _Send(buffer.GetNumPcmSamples()); }
    void _sendAudio(const std::vector<float*>&, const media::SampleCounter& count) override { _Send(count); }
    std::unique_ptr<IRtpAudioChannelsRenderer> _createChannelsRenderer() override
    {
        return makeRenderer ? makeRenderer() : nullptr;
    }

private:
    void _Send(media::SampleCounter frames)
    {
        ++blocks;
        auto packet = _prepareZeroPacket(RtpHeader::Size + 4);
        std::memcpy(packet->GetDataPtr() + RtpHeader::Size, "abcd", 4);
        _sendPacket(std::move(packet));
        // Moved on after sending, so a packet carries the position of its own first frame: two
        // blocks of 480 go out stamped 0 and 480.
        _timestamp += static_cast<uint64_t>(frames);
    }
};

struct FakeRenderer final : IRtpAudioChannelsRenderer
{
    // Kept by the test, since the sender owns the renderer and may destroy it before the counts
    // are read.
    struct Log
    {
        std::vector<std::pair<unsigned, media::SampleCounter>> appended;
        int inits = 0;
        int deinits = 0;
    };
    explicit FakeRenderer(Log& log, bool fail) : log(log), fail(fail) {}
    ErrInfo Init(const RtpAudioSenderInfo&) override
    {
        // Counted before the outcome is decided, so a refused Init is logged as well.
        ++log.inits;
        ErrInfo err("Init", __FILE__, __LINE__);
        return fail ? err.StrError(L"renderer refused") : err;
    }
    void Deinit() override { ++log.deinits; }
    void AppendAudioChannel(const float*, const media::SampleCounter& count, unsigned int channel) override
    {
        log.appended.emplace_back(channel, count);
    }
    bool CollectStatistics(std::basic_ostringstream<wchar_t>&) override { return false; }
    Log& log;
    bool fail;
};

// Valid format but no destination: a test has to add an address or a pipe before Init can succeed.
RtpAudioSenderInfo Info()
{
    RtpAudioSenderInfo info;
    info.payloadProtocolVersion = 1;
    info.format.Setup(media::AudioCodecType::PCM16Fixed, 48000, 2, nullptr);
    info.name = L"Stream";
    return info;
}

uint16_t Seq(const std::vector<uint8_t>& b)
{
    // Bytes 2 and 3 of the RTP header, high byte first: 0x01 and 0xE0 give 480.
    return static_cast<uint16_t>(b[2] << 8 | b[3]);
}
uint32_t Word(const std::vector<uint8_t>& b, size_t at)
{
    // Reads a big-endian word; the tests use offset 4 for the timestamp and 8 for the SSRC. The
    // first byte is widened before the shift by 24, as a plain int would overflow from 0x80 up.
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

class SenderBaseTest : public ::testing::Test
{
protected:
    // The reactor is made in the initializer list because the sender built in the body needs it.
    SenderBaseTest() : _reactor(NetFactory::CreateNetManager(L"SendTest", true, 1, false))
    {
        sender = std::make_unique<StampSender>(registry, metrics::Labels{{"comp_id", "rtp_sender"}},
                                               ComponentInfo{L"Tx"}, *_reactor);
    }
    ~SenderBaseTest() override
    {
        // Members would otherwise be destroyed after this body, that is, after the reactor has
        // been stopped under a live sender.
        sender.reset();
        _reactor->Stop();
    }
    void Block(media::SampleCounter frames) { sender->SendAudio(std::vector<float*>{}, frames); }

    media::impl::LibraryInitTerm library;
    metrics::Registry registry;
    std::unique_ptr<INetManager> _reactor;
    std::unique_ptr<StampSender> sender;
};

TEST_F(SenderBaseTest, InitRefusesInvalidFormatAndMissingDestination)
{
    RtpAudioSenderInfo none;
    // A default info has no usable format, and that is reported before any destination is looked
    // at.
    const ErrInfo invalid = sender->Init(none);
    EXPECT_FALSE(invalid);
    EXPECT_NE(invalid.GetErrorText().find(L"audio format is invalid"), std::wstring::npos);
    // Pins the default scheme, on which the renderer test below relies for its first Init.
    EXPECT_EQ(none.stretchBufferType, StretchBufferType::Soxr);

    // The format is fine now, so the error moves on to the sockets; the same sender object can be
    // tried again after a failure.
    const ErrInfo noSocket = sender->Init(Info());
    EXPECT_FALSE(noSocket);
    EXPECT_NE(noSocket.GetErrorText().find(L"Couldn't open any of the requested sockets"),
              std::wstring::npos);
}

TEST_F(SenderBaseTest, StampsFromZeroWithSsrcFromPortAndRestartsOnSecondInit)
{
    UdpPeer peer;
    auto info = Info();
    info.addr1 = Loopback(peer.port);
    ASSERT_TRUE(sender->Init(info));
    EXPECT_TRUE(sender->HasSocket(0));
    EXPECT_FALSE(sender->HasSocket(1));
    // With a first address given, the SSRC is that destination's port number.
    EXPECT_EQ(sender->GetSsrc(), peer.port);

    Block(480);
    Block(480);
    // The expected timestamp also yields the sequence number: 0 / 480 = 0 and 480 / 480 = 1.
    for (uint32_t expected : {0u, 480u}) {
        const auto b = peer.Receive();
        ASSERT_EQ(b.size(), RtpHeader::Size + 4);
        EXPECT_EQ(b[0], 0x80);
        EXPECT_EQ(b[1], 95);
        EXPECT_EQ(Seq(b), expected / 480);
        EXPECT_EQ(Word(b, 4), expected);
        EXPECT_EQ(Word(b, 8), peer.port);
        EXPECT_EQ(std::string(b.begin() + 12, b.end()), "abcd");
    }

    // A second Init starts over.
    ASSERT_TRUE(sender->Init(info));
    // Without the restart this packet would carry sequence 2 and timestamp 960.
    Block(10);
    const auto again = peer.Receive();
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(Seq(again), 0);
    EXPECT_EQ(Word(again, 4), 0u);
}

TEST_F(SenderBaseTest, SequenceWrapsAfter65535OverPipe)
{
    PacketPipeManager pipes;
    PipeCapture capture;
    auto pipe = pipes.GetPipe(L"link", 1);
    pipe->AddReceiver(1, &capture);

    auto info = Info();
    info.Init(&pipes, L"link");
    ASSERT_TRUE(sender->Init(info));
    // One frame per block makes the timestamp equal the packet's index, so the last packet shows
    // the 16-bit sequence back at 0 while the 32-bit timestamp goes on to 65536.
    for (int i = 0; i < 65537; ++i) {
        Block(1);
    }
    // Checked with no wait, so the pipe has to deliver within the send call.
    ASSERT_EQ(capture.packets.size(), 65537u);
    EXPECT_EQ(GetRtpHeader(*capture.packets[65535])->SeqNum(), 65535);
    EXPECT_EQ(GetRtpHeader(*capture.packets[65536])->SeqNum(), 0);
    EXPECT_EQ(GetRtpHeader(*capture.packets[65536])->Timestamp(), 65536u);
    // A pipe has no first address to take a port from, so the SSRC stays 0.
    EXPECT_EQ(GetRtpHeader(*capture.packets[0])->SSrc(), 0u);
    pipe->Release(1);
    // The sender leaves the pipe when it goes; the manager must still be there.
    sender.reset();
}

TEST_F(SenderBaseTest, BothDestinationsGetIdenticalPackets)
{
    UdpPeer first;
    UdpPeer second;
    auto info = Info();
    info.addr1 = Loopback(first.port);
    info.addr2 = Loopback(second.port);
    ASSERT_TRUE(sender->Init(info));
    for (int i = 0; i < 3; ++i) {
        Block(48);
    }
    for (int i = 0; i < 3; ++i) {
        const auto a = first.Receive();
        const auto b = second.Receive();
        // Needed before the comparison: two timeouts would give two empty vectors, which are
        // equal.
        ASSERT_FALSE(a.empty());
        EXPECT_EQ(a, b);
        EXPECT_EQ(Seq(a), i);
    }
}

TEST_F(SenderBaseTest, OnlySecondDestinationUsesSlotOneWithSsrcZero)
{
    UdpPeer second;
    auto info = Info();
    info.addr2 = Loopback(second.port);
    ASSERT_TRUE(sender->Init(info));
    EXPECT_FALSE(sender->HasSocket(0));
    EXPECT_TRUE(sender->HasSocket(1));
    Block(48);
    const auto b = second.Receive();
    ASSERT_FALSE(b.empty());
    // The SSRC comes from the first address alone; the port of the second is not used in its
    // place.
    EXPECT_EQ(Word(b, 8), 0u);
}

TEST_F(SenderBaseTest, InvalidBufferSendsNothing)
{
    UdpPeer peer;
    auto info = Info();
    info.addr1 = Loopback(peer.port);
    ASSERT_TRUE(sender->Init(info));
    sender->SendAudio(media::AudioBuffer());
    // The base class drops the buffer before it reaches the derived sender, so no sequence number
    // is spent on it either.
    EXPECT_EQ(sender->blocks, 0);
    EXPECT_TRUE(peer.Quiet());
}

TEST_F(SenderBaseTest, ChannelsSchemeRoutesChannelBlocksToRenderer)
{
    UdpPeer peer;
    FakeRenderer::Log log;
    bool fail = false;
    // Captures by reference, so setting fail later affects the renderer made by the next Init.
    sender->makeRenderer = [&] { return std::make_unique<FakeRenderer>(log, fail); };
    auto info = Info();
    info.addr1 = Loopback(peer.port);

    // Another scheme makes no renderer and drops channel blocks.
    ASSERT_TRUE(sender->Init(info));
    EXPECT_FALSE(sender->HasChannelsRenderer());
    float samples[4] = {};
    sender->SendAudioChan(samples, 4, 0);
    EXPECT_TRUE(log.appended.empty());

    info.stretchBufferType = StretchBufferType::Channels;
    ASSERT_TRUE(sender->Init(info));
    // Goes to the renderer with its channel number and count unchanged, and makes no packet by
    // itself.
    sender->SendAudioChan(samples, 4, 1);
    ASSERT_EQ(log.appended.size(), 1u);
    EXPECT_EQ(log.appended[0], std::make_pair(1u, media::SampleCounter{4}));

    sender->Deinit();
    EXPECT_EQ(log.deinits, 1);
    EXPECT_FALSE(sender->HasSocket(0));

    // A renderer that refuses its configuration fails Init.
    fail = true;
    const ErrInfo err = sender->Init(info);
    EXPECT_FALSE(err);
    EXPECT_NE(err.GetErrorText().find(L"renderer refused"), std::wstring::npos);
    // The refused renderer is not kept, so a failed Init does not leave a half-configured one in
    // use.
    EXPECT_FALSE(sender->HasChannelsRenderer());
}

// Counts the datagrams a socket receives and lets a test wait for them.
struct CountingReceiver final : IUdpReceiver
{
    void OnDatagramReceived(IUdpSock*, std::unique_ptr<Packet>, const SockAddr&) override
    {
        std::lock_guard lock(mutex);
        ++count;
        changed.notify_all();
    }
    void OnError(IUdpSock*, ErrInfo) override {}
    // Waits for a total since construction, not for n more: after WaitFor(1), WaitFor(2) needs one
    // further datagram. One that came before the call counts, and two seconds without enough
    // return false.
    bool WaitFor(int n)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(2), [&] { return count >= n; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
};

TEST_F(SenderBaseTest, SendsFromTheReceiversPortWhileItStillReceives)
{
    const uint16_t shared = FreeUdpPort();
    auto receiver = std::make_shared<CountingReceiver>();
    auto socket = CreateUdpSock(*_reactor);
    UdpSockInfo sockInfo;
    sockInfo.RecvAddr = Loopback(shared);
    sockInfo.Receiver = receiver;
    // Opened by the test before the sender sees it, so the port is already bound and receiving
    // when Init runs.
    ASSERT_TRUE(socket->Open(sockInfo));

    UdpPeer peer;
    auto info = Info();
    info.addr1 = Loopback(peer.port);
    info.localAddr1 = Loopback(shared);
    // Hands over the open socket for slot 0, the slot of addr1. The sender then sends through it
    // and needs no second bind of the same port.
    info.localSockets[0] = socket;
    ASSERT_TRUE(sender->Init(info));
    Block(48);
    uint16_t from = 0;
    const auto b = peer.Receive(&from);
    ASSERT_FALSE(b.empty());
    // The source port seen by the peer proves that the shared socket was used.
    EXPECT_EQ(from, shared);
    EXPECT_EQ(Seq(b), 0);

    peer.SendTo(shared);
    EXPECT_TRUE(receiver->WaitFor(1));

    // The socket is the receiver's: the sender leaves it open.
    sender->Deinit();
    peer.SendTo(shared);
    EXPECT_TRUE(receiver->WaitFor(2));
    // Closing is left to the test, the socket's owner.
    socket->Close();
}

}  // namespace
