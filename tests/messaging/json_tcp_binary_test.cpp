/*
 * Exercises binary packets on JSON-over-TCP connections: their frame bytes, their way to and from
 * packet pipes, and the refusal of packets while the socket's queue is too long. The parameterised
 * tests use links to a peer that reads and writes raw frames. The fake socket lets a test set the
 * queue length and hit the drain thresholds exactly, while the last test gets there by filling
 * kernel buffers. Where a JSON message is posted as a marker and is the next frame read, nothing
 * else was sent before it.
 */
#include "common/environment.h"
#include "json_tcp_link_fixture.h"
#include "messaging/json_msg_builtin.h"
#include "runtime/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace Network;
using namespace jsontcp_test;

namespace {

class JsonTcpBinaryTest : public LinkTest
{};

INSTANTIATE_TEST_SUITE_P(Transports, JsonTcpBinaryTest, ::testing::Bool(), TransportName);

TEST_P(JsonTcpBinaryTest, WritesFramesByteExactly)
{
    std::unique_ptr<Peer> peer;
    auto connect = Link(peer);
    ASSERT_NE(connect, nullptr);
    // After two fixed bytes the header holds the payload size in two bytes, low byte first: 300 =
    // 1 * 256 + 44 gives 2C 01. 65535 is the largest size that fits, and an empty payload still
    // sends its header.
    const struct
    {
        size_t size;
        std::string header;
    } cases[] = {
        {300, std::string("\xFF\x00\x2C\x01", 4)},
        {65535, std::string("\xFF\x00\xFF\xFF", 4)},
        {0, std::string("\xFF\x00\x00\x00", 4)},
    };
    for (const auto& c : cases) {
        const std::string payload = Pattern(c.size, 3);
        ASSERT_TRUE(connect->Post(SharedPacket(payload)).IsOk()) << c.size;
        EXPECT_EQ(peer->Read(4), c.header) << c.size;
        EXPECT_EQ(peer->Read(c.size), payload) << c.size;
    }

    // One byte more than the size field can express. Post takes the unique pointer by reference
    // and leaves it filled when it refuses.
    auto tooBig = UniquePacket(Pattern(65536));
    ErrInfo refused = connect->Post(tooBig);
    EXPECT_EQ(FirstLine(refused), L"Binary packet is too big");
    refused.Silent();
    EXPECT_NE(tooBig, nullptr);  // still the caller's
    ErrInfo sharedRefused = connect->Post(SharedPacket(Pattern(65536)));
    EXPECT_EQ(FirstLine(sharedRefused), L"Binary packet is too big");
    sharedRefused.Silent();

    // Nothing of the refused packets went out: the next frame follows directly.
    ASSERT_TRUE(connect->Post(JsonMsgOk()).IsOk());
    const auto next = peer->ReadFrame();
    ASSERT_TRUE(next.has_value());
    EXPECT_FALSE(next->binary);
}

TEST_P(JsonTcpBinaryTest, TwoLinksOnOneSendPipeAndTheSendSwitch)
{
    std::unique_ptr<Peer> peer1, peer2;
    auto link1 = Link(peer1);
    auto link2 = Link(peer2);
    ASSERT_NE(link1, nullptr);
    ASSERT_NE(link2, nullptr);
    link1->SetSendBinPipe(pipes, L"audio");
    link2->SetSendBinPipe(pipes, L"audio");
    const uint64_t producer = 1;
    auto pipe = pipes.GetPipe(L"audio", producer);

    // The first argument is the send switch, the second the receive switch. Send gives a packet to
    // one receiver: link2 while link1 is switched off, then link1 once it is on again.
    link1->SetBinPipesEnabled(false, true);
    pipe->Send(UniquePacket("to second"));
    link1->SetBinPipesEnabled(true, true);
    pipe->Send(UniquePacket("to first"));

    auto frame2 = peer2->ReadFrame();
    auto frame1 = peer1->ReadFrame();
    ASSERT_TRUE(frame1 && frame2);
    EXPECT_EQ(frame2->data, "to second");
    EXPECT_EQ(frame1->data, "to first");
    // Each link got exactly one: a message posted now is the next frame of both.
    for (auto* link : {&link1, &link2})
        ASSERT_TRUE((*link)->Post(JsonMsgOk()).IsOk());
    EXPECT_FALSE(peer1->ReadFrame()->binary);
    EXPECT_FALSE(peer2->ReadFrame()->binary);

    // Broadcasts reach every link, whatever the send switch.
    link1->SetBinPipesEnabled(false, true);
    pipe->Broadcast(SharedPacket("all"));
    EXPECT_EQ(peer1->ReadFrame()->data, "all");
    EXPECT_EQ(peer2->ReadFrame()->data, "all");

    // An empty name unbinds: the pipe has no receiver left on link 2.
    link1->ClearBinPipes();
    link2->SetSendBinPipe(pipes, L"");
    pipe->Send(UniquePacket("nobody"));
    ASSERT_TRUE(link2->Post(JsonMsgOk()).IsOk());
    EXPECT_FALSE(peer2->ReadFrame()->binary);
    pipe->Release(producer);
}

TEST_P(JsonTcpBinaryTest, WithTheReceiveSwitchOffFramesAreDroppedAndJsonStillArrives)
{
    std::unique_ptr<Peer> peer;
    auto connect = Link(peer);
    ASSERT_NE(connect, nullptr);
    PipeSink sink(pipes, L"in");
    connect->SetRecvBinPipe(pipes, L"in");
    connect->SetBinPipesEnabled(true, false);

    // The binary frame lies between two messages in one stream, so the arrival of the second
    // message proves that it has already been read. Without that wait, turning the switch on could
    // still let it into the sink.
    peer->Write(JsonFrame(R"({"msg":"ok","msg_id":1})") + BinFrame("dropped") +
                JsonFrame(R"({"msg":"ok","msg_id":2})"));
    ASSERT_TRUE(receiver.WaitMessages(2));

    connect->SetBinPipesEnabled(true, true);
    peer->Write(BinFrame("kept"));
    ASSERT_TRUE(sink.WaitPackets(1));
    EXPECT_EQ(sink.Packets(), std::vector<std::string>{"kept"});
}

// A client connection over a socket whose send queue length the test sets.
class JsonTcpFakeSockTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The hook marks the fake socket as connected, so it has to be in place before
        // CreateClientConnect.
        reactor.setUp = [](FakeTcpSock& sock) { sock.openState = ITcpSock::Connected; };
        JsonTcpManagerInfo info;
        info.receiver = &receiver;
        ASSERT_TRUE(manager->Init(info).IsOk());
        ASSERT_TRUE(manager->Start().IsOk());
        ASSERT_TRUE(
            manager->CreateClientConnect(connect, {}, SockAddr(L"127.0.0.1", 9), L"link", false).IsOk());
        sock = reactor.sockets.at(0);
    }

    // The reactor and the receiver are declared before the manager that refers to them. Members
    // are destroyed in reverse order, so both outlive the fixture's hold on it.
    FakeReactor reactor;
    RecordingReceiver receiver;
    std::shared_ptr<IJsonTcpManager> manager{
        JsonTcpFactory::CreateJsonTcpManager({L"Fake"}, 1, reactor, nullptr)};
    std::shared_ptr<IJsonTcpConnect> connect;
    std::shared_ptr<FakeTcpSock> sock;
};

// The result depends on the steps before, so the order of the table matters: 11 queued packets are
// refused while draining, but accepted once a post has seen 10. Only a length above 1000 starts
// the next drain.
TEST_F(JsonTcpFakeSockTest, DrainsAboveAThousandQueuedPacketsUntilTenAreLeft)
{
    const struct
    {
        size_t queued;
        const wchar_t* error;  // null: sent
    } steps[] = {
        {1000, nullptr},
        {1001, L"Can not send: queue size is too big, starting to drain"},
        {500, L"Can not send: queue draining in progress"},
        {11, L"Can not send: queue draining in progress"},
        {10, nullptr},
        {11, nullptr},
        {1000, nullptr},
    };
    size_t sent = 0;
    for (const auto& step : steps) {
        sock->queue = step.queued;
        ErrInfo result = connect->Post(SharedPacket("rtp"));
        if (step.error == nullptr) {
            EXPECT_TRUE(result.IsOk()) << step.queued;
            ++sent;
        } else {
            EXPECT_EQ(FirstLine(result), step.error) << step.queued;
        }
        result.Silent();
        EXPECT_EQ(sock->Sent().size(), sent) << step.queued;
    }
    // Header and payload go to the socket in one call.
    EXPECT_EQ(sock->Sent().back(), BinFrame("rtp"));
}

// Five sends fail at 1001 queued. The first starts the drain and is logged; the next four are not,
// although their error text would match the same search. The sixth finds an empty queue, succeeds
// and closes the series with a count of 5.
TEST_F(JsonTcpFakeSockTest, PacketsFromThePipeLogOnlyTheStartAndEndOfAnErrorSeries)
{
    Environment env;
    testing_support::Collector records(*env->DebugLog());
    PacketPipeManager pipes;
    connect->SetSendBinPipe(pipes, L"audio");
    auto pipe = pipes.GetPipe(L"audio", 1);
    sock->queue = 1001;
    for (int i = 0; i < 5; ++i)
        pipe->Send(UniquePacket("rtp"));
    sock->queue = 0;
    pipe->Send(UniquePacket("rtp"));
    pipe->Release(1);
    // The connection belongs to the fixture and outlives the local pipes, so the binding is undone
    // before they go.
    connect->ClearBinPipes();

    size_t drainLines = 0, startLines = 0, endLines = 0;
    for (const auto& text : records.Texts()) {
        drainLines += text.find(L"Can not send: queue") != std::wstring::npos ? 1 : 0;
        startLines += text.find(L"ErrState: Ok->Error, Info='link'") != std::wstring::npos ? 1 : 0;
        endLines +=
            text.find(L"ErrState: Error->OK, Info='link', ErrCount = 5") != std::wstring::npos ? 1 : 0;
    }
    EXPECT_EQ(drainLines, 1u);
    EXPECT_EQ(startLines, 1u);
    EXPECT_EQ(endLines, 1u);
    EXPECT_EQ(sock->Sent().size(), 1u);
}

// An Ok result does not prove that the packet was sent. With the send switch off, Post returns Ok
// and leaves the pointer with the caller, just as it does when it fails after Disconnect. The
// pointer tells whether the packet was taken.
TEST_F(JsonTcpFakeSockTest, APacketTheLinkDoesNotTakeStaysWithTheCaller)
{
    const struct
    {
        bool sendEnabled;
        bool disconnect;
        const wchar_t* error;
    } cases[] = {
        {false, false, nullptr},
        {true, true, L"Not connected"},
    };
    for (const auto& c : cases) {
        connect->SetBinPipesEnabled(c.sendEnabled, true);
        if (c.disconnect)
            connect->Disconnect();
        auto packet = UniquePacket("kept");
        ErrInfo result = connect->Post(packet);
        EXPECT_EQ(result.IsOk() ? std::wstring() : FirstLine(result), c.error ? c.error : L"");
        result.Silent();
        ASSERT_NE(packet, nullptr);
        EXPECT_EQ(std::string(packet->GetDataPtr(), packet->GetDataSize()), "kept");
    }
    EXPECT_TRUE(sock->Sent().empty());
}

TEST(JsonTcpDrain, AStalledPeerGetsWholeFramesAndTheLinkRecovers)
{
    std::unique_ptr<INetManager> reactor{NetFactory::CreateNetManager(L"JsonTcpDrain", true, 0, false)};
    RecordingReceiver receiver;
    auto manager = JsonTcpFactory::CreateJsonTcpManager({L"Drain"}, 1, *reactor, nullptr);
    JsonTcpManagerInfo info;
    info.receiver = &receiver;
    ASSERT_TRUE(manager->Init(info).IsOk());
    ASSERT_TRUE(manager->Start().IsOk());
    // Port 0 lets the system pick a free port, which the peer then gets from GetListenAddr().
    ASSERT_TRUE(manager->StartListen(SockAddr(L"127.0.0.1", 0), false).IsOk());
    // Small kernel buffers on both ends keep the bytes the test has to move small.
    auto peer = Peer::Connect(manager->GetListenAddr().GetPort(), false, 16384);
    ASSERT_NE(peer, nullptr);
    auto connect = receiver.WaitConnect("accept");
    ASSERT_NE(connect, nullptr);
    auto sock = connect->GetTcpSocket();
    const int sendBuffer = 16384;
    setsockopt(dynamic_cast<BaseSock&>(*sock).GetSystemHandle(), SOL_SOCKET, SO_SNDBUF, &sendBuffer,
               sizeof(sendBuffer));

    // The peer reads nothing: the kernel buffers fill, then the socket's queue grows until the drain starts.
    // Each frame has a packet of its own (the socket trims the head packet of a partial write in place).
    auto payload = [](size_t i) {
        // The fill byte repeats after 251 frames, so frames 0 and 251 would be equal without the
        // index copied over the front. The reader rebuilds the expected bytes from the index
        // alone.
        std::string bytes(4000, static_cast<char>(i % 251));
        std::memcpy(bytes.data(), &i, sizeof(i));
        return bytes;
    };
    size_t accepted = 0;
    size_t largestQueue = 0;
    ErrInfo refused;
    for (size_t i = 0; i < 100000; ++i) {
        largestQueue = std::max(largestQueue, sock->GetQueueSize());
        ErrInfo result = connect->Post(SharedPacket(payload(i)));
        if (!result.IsOk()) {
            refused = result;
            break;
        }
        ++accepted;
    }
    EXPECT_EQ(FirstLine(refused), L"Can not send: queue size is too big, starting to drain");
    refused.Silent();
    // A post still passes at 1000 queued, so 1002 leaves room for two more entries from that post
    // before the next one is refused.
    EXPECT_LE(largestQueue, 1002u);

    // The peer reads again: every accepted frame arrives whole and in order, and once the queue is short
    // frames pass again.
    for (size_t i = 0; i < accepted; ++i) {
        const auto frame = peer->ReadFrame();
        ASSERT_TRUE(frame.has_value()) << "frame " << i << " of " << accepted;
        ASSERT_TRUE(frame->binary) << "frame " << i << " of " << accepted;
        ASSERT_EQ(frame->data, payload(i)) << "frame " << i << " of " << accepted;
    }
    // The drain ends only when a post finds at most 10 packets queued, so posting before this
    // point could be refused again.
    ASSERT_TRUE(WaitUntil([&] { return sock->GetQueueSize() <= 10; }));
    ASSERT_TRUE(connect->Post(SharedPacket("after")).IsOk());
    const auto last = peer->ReadFrame();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->data, "after");
    manager->Stop();
}

}  // namespace
