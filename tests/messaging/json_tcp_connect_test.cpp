/*
 * Drives one end of a JSON-over-TCP connection with hand-written bytes and checks what comes out
 * of the other end. The parameterised tests get a connection from Link, exchange raw frames with
 * it through a Peer, and run once over plain TCP and once over TLS. Delivery happens on the
 * reactor's side, so checks come after a wait on the recording receiver or the PipeSink; where
 * nothing may arrive, a later marker message proves the silence. The last tests build their own
 * manager and check the log lines it leaves.
 */
#include "common/debug_log.h"
#include "common/environment.h"
#include "json_tcp_link_fixture.h"
#include "messaging/json_msg_builtin.h"
#include "messaging_test_support.h"
#include "runtime/test_support.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

using namespace Network;
using namespace jsontcp_test;

namespace {

// Binary frames are checked through a packet pipe and JSON texts through the receiver, so tests
// that expect binary data start with LinkWithSink and the others with plain Link.
class JsonTcpConnectTest : public LinkTest
{
protected:
    // The sink is attached to the pipe before the connection is told to deliver there, so no
    // binary frame can arrive while nobody listens. If Link fails, sink stays null and the null
    // connection goes back to the test, whose ASSERT_NE stops it.
    std::shared_ptr<IJsonTcpConnect> LinkWithSink(std::unique_ptr<Peer>& peer,
                                                  std::unique_ptr<PipeSink>& sink)
    {
        auto connect = Link(peer);
        if (connect) {
            sink = std::make_unique<PipeSink>(pipes, L"in");
            connect->SetRecvBinPipe(pipes, L"in");
        }
        return connect;
    }

    // Keeps the order of arrival, so one comparison of the whole list catches an extra or
    // misplaced message as well as a missing one.
    std::vector<std::wstring> MessageNames()
    {
        std::vector<std::wstring> names;
        for (const auto& msg : receiver.Get(receiver.messages))
            names.emplace_back(msg->GetName());
        return names;
    }
};

// Bool() yields false and true, so every TEST_P below runs twice, with the suffix Plain or Tls in
// its name.
INSTANTIATE_TEST_SUITE_P(Transports, JsonTcpConnectTest, ::testing::Bool(), TransportName);

// Whole frames with known ids, used as probes: if one is delivered after some other input, the
// connection was still in step with the byte stream.
const std::string kOk1 = JsonFrame(R"({"msg":"ok","msg_id":1})");
const std::string kOk2 = JsonFrame(R"({"msg":"ok","msg_id":2})");

TEST_P(JsonTcpConnectTest, SplitsOneChunkIntoJsonBinaryAndTheStartOfTheNextFrame)
{
    std::unique_ptr<Peer> peer;
    std::unique_ptr<PipeSink> sink;
    auto connect = LinkWithSink(peer, sink);
    ASSERT_NE(connect, nullptr);

    // One write carries a JSON frame, a binary frame and the first byte of the next JSON frame.
    // Waiting for consumption matters: otherwise that single byte could be read together with the
    // rest of its frame and the split would not be tested.
    WriteConsumed(*peer, *connect, kOk1 + BinFrame("abcde") + kOk2.substr(0, 1));
    ASSERT_TRUE(receiver.WaitMessages(1));
    ASSERT_TRUE(sink->WaitPackets(1));
    EXPECT_EQ(receiver.Get(receiver.messages).front()->GetMsgId(), 1u);
    EXPECT_EQ(sink->Packets(), std::vector<std::string>{"abcde"});

    // The missing bytes complete the second text. It must arrive as message 2, and the packet
    // count must stay at 1, so the leftover byte was neither lost nor taken for binary data.
    peer->Write(kOk2.substr(1));
    ASSERT_TRUE(receiver.WaitMessages(2));
    EXPECT_EQ(receiver.Get(receiver.messages).back()->GetMsgId(), 2u);
    EXPECT_EQ(sink->Packets().size(), 1u);
}

TEST_P(JsonTcpConnectTest, ReassemblesABinaryFrameSplitAtEveryByte)
{
    std::unique_ptr<Peer> peer;
    std::unique_ptr<PipeSink> sink;
    auto connect = LinkWithSink(peer, sink);
    ASSERT_NE(connect, nullptr);

    const std::string payload = Pattern(7);
    const std::string frame = BinFrame(payload);
    // The header takes 4 bytes and the payload 7, so cut runs from 1 to 10 and splits inside the
    // header, between header and payload, and inside the payload. All rounds share one connection,
    // so an error in one round would also upset the next.
    for (size_t cut = 1; cut < frame.size(); ++cut) {
        WriteConsumed(*peer, *connect, frame.substr(0, cut));
        peer->Write(frame.substr(cut));
        // Each round completes exactly one packet, so after the round for cut the sink must hold
        // cut packets in total: 1 after the first round, 10 after the last.
        ASSERT_TRUE(sink->WaitPackets(cut)) << "cut after byte " << cut;
        EXPECT_EQ(sink->Packets().back(), payload) << "cut after byte " << cut;
    }
}

TEST_P(JsonTcpConnectTest, ReadsTheLengthLittleEndianIgnoresTheTypeAndSkipsEmptyFrames)
{
    std::unique_ptr<Peer> peer;
    std::unique_ptr<PipeSink> sink;
    auto connect = LinkWithSink(peer, sink);
    ASSERT_NE(connect, nullptr);

    // The two length bytes must differ for the byte order to show: 34 12 is 4660 when read
    // little-endian but would be 13330 the other way round, and the frames behind it would then be
    // read from the wrong place.
    const std::string big = Pattern(0x1234, 1);
    // FF 05 34 12: type 5, length 4660; then an empty frame and a JSON frame right behind it.
    peer->Write(BinFrame(big, 0x05) + BinFrame("") + kOk1 + BinFrame("z"));
    ASSERT_TRUE(sink->WaitPackets(2));
    ASSERT_TRUE(receiver.WaitMessages(1));
    // Comparing the complete list shows that the empty frame produced no packet of its own and
    // that the frames after it were still found.
    EXPECT_EQ(sink->Packets(), (std::vector<std::string>{big, "z"}));
    EXPECT_EQ(receiver.Get(receiver.messages).front()->GetMsgId(), 1u);
}

TEST_P(JsonTcpConnectTest, DropsATextItCanNotUseAndReadsTheNextFrame)
{
    // The first text is cut off in the middle of an object, while the other three are valid JSON
    // that fails only when it is turned into a message. The string in what names the case when a
    // check fails.
    const struct
    {
        const char* text;
        const char* what;
    } cases[] = {
        {"{\"msg\":\"ok\",", "does not parse"},
        {R"({"msg":"no_such_type","msg_id":4})", "type nobody knows"},
        {R"({"msg":"ok"})", "no msg_id"},
        {R"({"msg":"ok","msg_id":3,"att":-1})", "negative attachment size"},
    };
    std::unique_ptr<Peer> peer;
    auto connect = Link(peer);
    ASSERT_NE(connect, nullptr);
    // Every bad text is followed by a good one with its own id: 10, 11, 12 and 13. Since only the
    // good ones count, id - 9 is the expected total, 1 to 4, and the newest message must carry the
    // current id.
    uint32_t id = 10;
    for (const auto& c : cases) {
        peer->Write(JsonFrame(c.text) + JsonFrame(R"({"msg":"ok","msg_id":)" + std::to_string(id) + "}"));
        ASSERT_TRUE(receiver.WaitMessages(id - 9)) << c.what;
        EXPECT_EQ(receiver.Get(receiver.messages).back()->GetMsgId(), id) << c.what;
        ++id;
    }
    // Four good texts and nothing else: a refused text is neither delivered nor reported as an
    // error, and the connection stays up.
    EXPECT_EQ(receiver.Get(receiver.messages).size(), 4u);
    EXPECT_EQ(receiver.Count("error"), 0u);
    EXPECT_EQ(connect->GetConnectState(), ITcpSock::Connected);
}

TEST_P(JsonTcpConnectTest, ATextOrAttachmentOverTheCapsDisconnectsWithAnError)
{
    // Both inputs pass a limit by exactly one. The first is a run of spaces that never forms a
    // text; the second is a short, valid text that only announces its attachment, so the refusal
    // has to come from the announced size, without waiting for the data.
    const struct
    {
        std::string bytes;
        const char* what;
    } cases[] = {
        {std::string(JsonMsgSizeLimits::defaultMaxTextSize + 1, ' '), "text"},
        {JsonFrame(R"({"msg":"ok","msg_id":5,"att":)" +
                   std::to_string(JsonMsgSizeLimits::defaultMaxAttachmentSize + 1) + "}"),
         "attachment"},
    };
    for (const auto& c : cases) {
        // The error from the previous case must go first, or the wait below would be satisfied at
        // once by the old entry. Each case also needs a new link because the one before it ended
        // disconnected.
        receiver.Clear();
        std::unique_ptr<Peer> peer;
        auto connect = Link(peer);
        ASSERT_NE(connect, nullptr) << c.what;
        peer->Write(c.bytes);
        // The predicate reads errors directly, without Get, because WaitFor evaluates it under the
        // receiver's lock.
        ASSERT_TRUE(receiver.WaitFor([&] { return !receiver.errors.empty(); })) << c.what;
        EXPECT_NE(receiver.Get(receiver.errors).front().find(L"JSON parse error"), std::wstring::npos)
            << c.what;
        EXPECT_TRUE(peer->WaitClosed()) << c.what;
        EXPECT_EQ(connect->GetConnectState(), ITcpSock::Disconnected) << c.what;
        EXPECT_TRUE(receiver.Get(receiver.messages).empty()) << c.what;
    }
}

TEST_P(JsonTcpConnectTest, PostWritesTheMessageFrame)
{
    std::unique_ptr<Peer> peer;
    auto connect = Link(peer);
    ASSERT_NE(connect, nullptr);
    JsonMsgOk msg;
    ASSERT_TRUE(connect->Post(msg).IsOk());
    const auto got = peer->ReadMsg();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->GetName(), L"ok");
    // The id is compared with the one held by the local message, so the peer sees the same number
    // that the sender can later match against an ack_msg_id.
    EXPECT_EQ(got->GetMsgId(), msg.GetMsgId());
    EXPECT_FALSE(got->IsRequest());
}

TEST_P(JsonTcpConnectTest, AReplyWakesSendAndNeverReachesTheReceiver)
{
    std::unique_ptr<Peer> peer;
    auto connect = Link(peer);
    ASSERT_NE(connect, nullptr);

    // An "ok" reply makes Send succeed. An "error" reply makes it fail with the text from txt, yet
    // the reply object is still handed back, so a caller can look at the message itself in both
    // cases.
    const struct
    {
        std::string reply;  // with %ID% for the request's id
        bool ok;
        std::wstring text;
        std::wstring replyName;
    } cases[] = {
        {R"({"msg":"ok","msg_id":900,"ack_msg_id":%ID%})", true, L"", L"ok"},
        {R"({"msg":"error","msg_id":901,"ack_msg_id":%ID%,"code":7,"txt":"No such driver"})", false,
         L"No such driver", L"error"},
    };
    for (const auto& c : cases) {
        JsonMsgGetMetrics request;
        std::shared_ptr<JsonMsg> reply;
        // Send blocks until the reply is there, and this test has to write that reply, so the call
        // needs a thread of its own. The lambda uses request and reply by reference; both are
        // declared before the future, whose destructor waits for the call, so they outlive it even
        // when an ASSERT leaves early.
        auto sent = std::async(std::launch::async, [&] { return connect->Send(request, reply); });
        const auto frame = peer->ReadFrame();
        ASSERT_TRUE(frame.has_value());
        EXPECT_NE(frame->data.find("\"req\":1"), std::string::npos);
        const auto got = MsgOf(frame->data);
        ASSERT_NE(got, nullptr);
        std::string text = c.reply;
        // The id is known only once the request has been read from the wire. The 4 is the length
        // of "%ID%".
        text.replace(text.find("%ID%"), 4, std::to_string(got->GetMsgId()));
        peer->Write(JsonFrame(text));
        // get() also joins the two threads: reply may be read only after it, because Send writes
        // to it until it returns.
        ErrInfo result = sent.get();
        EXPECT_EQ(result.IsOk(), c.ok) << c.reply;
        EXPECT_EQ(result.IsOk() ? std::wstring() : result.GetErrorStr(), c.text);
        result.Silent();
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->GetName(), c.replyName);
    }
    // A marker shows that nothing came before it.
    peer->Write(kOk1);
    ASSERT_TRUE(receiver.WaitMessages(1));
    EXPECT_EQ(MessageNames(), std::vector<std::wstring>{L"ok"});
    EXPECT_EQ(receiver.Get(receiver.messages).front()->GetMsgId(), 1u);
}

TEST_P(JsonTcpConnectTest, WithoutAReplySendTimesOutAndTheLateReplyReachesTheReceiver)
{
    JsonTcpManagerInfo info;
    info.replyTimeoutMs = 200;
    // SetUp has already initialised the manager with default settings; this second Init shortens
    // the reply timeout and comes before Link, so that the new connection starts with 200 ms.
    Init(info);
    std::unique_ptr<Peer> peer;
    auto connect = Link(peer);
    ASSERT_NE(connect, nullptr);

    JsonMsgGetMetrics request;
    std::shared_ptr<JsonMsg> reply;
    ErrInfo result = connect->Send(request, reply);
    EXPECT_EQ(result.GetErrorStr(), L"Reply timeout");
    result.Silent();
    EXPECT_EQ(reply, nullptr);

    // The request was sent even though Send gave up, so the peer can still read it and learn the
    // id to answer.
    const auto got = peer->ReadMsg();
    ASSERT_NE(got, nullptr);
    peer->Write(
        JsonFrame(R"({"msg":"ok","msg_id":77,"ack_msg_id":)" + std::to_string(got->GetMsgId()) + "}"));
    ASSERT_TRUE(receiver.WaitMessages(1));
    // No Send is waiting for this id any more, so the reply is treated as an ordinary message. Its
    // ack id still lets the receiver tell which request it belongs to.
    EXPECT_EQ(receiver.Get(receiver.messages).front()->GetAckMsgId(), request.GetMsgId());
}

TEST_P(JsonTcpConnectTest, SendOnTheThreadThatReadsTheReplyFailsAtOnce)
{
    std::promise<ErrInfo> inside;
    // The callback runs where incoming messages are delivered. Waiting there for a reply would
    // block the very thread that has to read it, so Send must refuse instead of sitting out its
    // timeout.
    receiver.onMessage = [&](const RecordingReceiver::Connect& connect, const std::shared_ptr<JsonMsg>&) {
        JsonMsgGetMetrics request;
        std::shared_ptr<JsonMsg> reply;
        inside.set_value(connect->Send(request, reply));
    };
    std::unique_ptr<Peer> peer;
    auto connect = Link(peer);
    ASSERT_NE(connect, nullptr);
    const auto start = std::chrono::steady_clock::now();
    peer->Write(kOk1);
    ErrInfo result = inside.get_future().get();
    // The time limit separates an immediate refusal from a call that waited first and failed
    // afterwards.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_FALSE(result.IsOk());
    EXPECT_NE(result.GetErrorStr().find(L"Can not wait for a reply"), std::wstring::npos);
    result.Silent();
    // The callback refers to the local promise, so it must be removed before the promise goes out
    // of scope.
    receiver.onMessage = nullptr;
}

TEST_P(JsonTcpConnectTest, IdleRefreshesTheReceiveTimeOnly)
{
    std::unique_ptr<Peer> peer;
    auto connect = Link(peer);
    ASSERT_NE(connect, nullptr);
    // WriteConsumed returns only when the receive time has changed, which is the first half of the
    // check. The marker that follows is the second: it has to be the only message delivered.
    WriteConsumed(*peer, *connect, JsonFrame(R"({"msg":"idle","msg_id":3})"));
    peer->Write(kOk1);
    ASSERT_TRUE(receiver.WaitMessages(1));
    EXPECT_EQ(MessageNames(), std::vector<std::wstring>{L"ok"});
}

TEST_P(JsonTcpConnectTest, PeerCloseNotifiesOnceAndLaterPostsFail)
{
    std::unique_ptr<Peer> peer;
    auto connect = Link(peer);
    ASSERT_NE(connect, nullptr);
    peer->Close();
    // A TLS peer that closes with session tickets unread resets the link: an error instead of a close.
    ASSERT_TRUE(receiver.WaitFor([&] { return receiver.events.size() >= 2; }));
    // The receiver hears of it just before the connection closes its socket.
    EXPECT_TRUE(WaitUntil([&] { return connect->GetConnectState() == ITcpSock::Disconnected; }));
    // Disconnecting a link that is already down must add no event; the totals at the end of the
    // test would show a second report.
    connect->Disconnect();
    ErrInfo posted = connect->Post(JsonMsgOk());
    EXPECT_FALSE(posted.IsOk());
    posted.Silent();
    ErrInfo binary = connect->Post(SharedPacket("x"));
    EXPECT_EQ(FirstLine(binary), L"Not connected");
    binary.Silent();
    EXPECT_EQ(receiver.Count("disconnect") + receiver.Count("error"), 1u);
    EXPECT_EQ(receiver.Get(receiver.events).size(), 2u);
}

// Traffic lines need the "JsonTcpManager" log stream when the manager is made and a level above 3.
class JsonTcpTrafficLogTest : public ::testing::Test
{
protected:
    // Members are initialised in the order of their declaration, so the old level is saved before
    // the body changes it, and the collector can use _log. The stream is switched on here because
    // the test body makes the manager later.
    JsonTcpTrafficLogTest() : _log(Environment()->DebugLog()), _level(_log->GetLogLevel()), records(*_log)
    {
        _wasOn = _log->SetLogEnabled(L"JsonTcpManager", true);
        _log->SetLogLevel(4);
    }
    // The log belongs to the environment and outlives this fixture, so the saved stream switch and
    // level are put back for the tests that follow.
    ~JsonTcpTrafficLogTest() override
    {
        _log->SetLogEnabled(L"JsonTcpManager", _wasOn);
        _log->SetLogLevel(_level);
    }

    // Returns the recorded lines that contain part, oldest first, so a test can check both their
    // number and their wording.
    std::vector<std::wstring> Lines(const std::wstring& part)
    {
        std::vector<std::wstring> found;
        for (const auto& text : records.Texts()) {
            if (text.find(part) != std::wstring::npos)
                found.push_back(text);
        }
        return found;
    }

    std::shared_ptr<IDebugLog> _log;
    int _level;
    bool _wasOn = false;

public:
    testing_support::Collector records;
};

TEST_F(JsonTcpTrafficLogTest, LogsTrafficWithPasswordsMaskedAndNeverIdle)
{
    std::unique_ptr<INetManager> reactor{NetFactory::CreateNetManager(L"JsonTcpLogTest", true, 0, false)};
    RecordingReceiver receiver;
    messaging_test::TestFactory factory;
    // Declared after the reactor, the receiver and the factory it refers to, so it is destroyed
    // before them.
    auto manager = JsonTcpFactory::CreateJsonTcpManager({L"Logged"}, 1, *reactor, nullptr);
    JsonTcpManagerInfo info;
    info.receiver = &receiver;
    info.msgFactory = &factory;
    ASSERT_TRUE(manager->Init(info).IsOk());
    ASSERT_TRUE(manager->Start().IsOk());
    ASSERT_TRUE(manager->StartListen(SockAddr(L"127.0.0.1", 0), false).IsOk());
    auto peer = Peer::Connect(manager->GetListenAddr().GetPort(), false);
    ASSERT_NE(peer, nullptr);
    auto connect = receiver.WaitConnect("accept");
    ASSERT_NE(connect, nullptr);

    peer->Write(JsonFrame(R"({"msg":"idle","msg_id":1})") +
                JsonFrame(R"({"msg":"login","msg_id":2,"name":"a","password":"hunter2"})"));
    ASSERT_TRUE(receiver.WaitMessages(1));
    messaging_test::LoginMsg login;
    login.name = L"b";
    login.password = L"swordfish";
    ASSERT_TRUE(connect->Post(login).IsOk());
    ASSERT_TRUE(connect->Post(JsonMsgIdle()).IsOk());
    // Two reads, since the idle message does go over the wire; only its log line is left out.
    ASSERT_TRUE(peer->ReadFrame());
    ASSERT_TRUE(peer->ReadFrame());

    const auto received = Lines(L"<== recv: ");
    const auto posted = Lines(L"==> post: ");
    // Two messages went each way and one of each pair was idle, which leaves one line per
    // direction.
    ASSERT_EQ(received.size(), 1u);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_NE(received[0].find(L"JsonTcpManager: Logged: (addr=127.0.0.1:"), std::wstring::npos);
    EXPECT_NE(posted[0].find(L"\"password\":\"***\""), std::wstring::npos);
    // Searches everything recorded, not just the two traffic lines, so a password that slipped
    // into some other line would be found too.
    for (const auto& text : records.Texts()) {
        EXPECT_EQ(text.find(L"hunter2"), std::wstring::npos);
        EXPECT_EQ(text.find(L"swordfish"), std::wstring::npos);
        EXPECT_EQ(text.find(L"\"idle\""), std::wstring::npos);
    }
    manager->Stop();
}

TEST_F(JsonTcpTrafficLogTest, ANegativeAttachmentSizeIsLoggedOnceAndTheLinkReadsOn)
{
    std::unique_ptr<INetManager> reactor{NetFactory::CreateNetManager(L"JsonTcpLogTest", true, 0, false)};
    RecordingReceiver receiver;
    messaging_test::TestFactory factory;
    auto manager = JsonTcpFactory::CreateJsonTcpManager({L"Logged"}, 1, *reactor, nullptr);
    JsonTcpManagerInfo info;
    info.receiver = &receiver;
    info.msgFactory = &factory;
    ASSERT_TRUE(manager->Init(info).IsOk());
    ASSERT_TRUE(manager->Start().IsOk());
    ASSERT_TRUE(manager->StartListen(SockAddr(L"127.0.0.1", 0), false).IsOk());
    auto peer = Peer::Connect(manager->GetListenAddr().GetPort(), false);
    ASSERT_NE(peer, nullptr);
    auto connect = receiver.WaitConnect("accept");
    ASSERT_NE(connect, nullptr);

    // The bytes behind the refused text would be its attachment if it had one; they start a new text.
    peer->Write(JsonFrame(R"({"msg":"ok","msg_id":1,"att":-5})") + JsonFrame(R"({"msg":"ok","msg_id":2})"));
    ASSERT_TRUE(receiver.WaitMessages(1));
    EXPECT_EQ(receiver.Get(receiver.messages).front()->GetMsgId(), 2u);
    // The post and the read by the peer show that the link still works in the outgoing direction
    // as well.
    ASSERT_TRUE(connect->Post(JsonMsgOk()).IsOk());
    EXPECT_TRUE(peer->ReadFrame());
    EXPECT_EQ(connect->GetConnectState(), ITcpSock::Connected);
    EXPECT_EQ(Lines(L"Attachment size is less than 0").size(), 1u);
    EXPECT_TRUE(Lines(L"Disconnect peer").empty());
    EXPECT_EQ(receiver.Count("error") + receiver.Count("disconnect"), 0u);
    manager->Stop();
}

TEST_F(JsonTcpTrafficLogTest, ASilentPeerIsDroppedWithARecord)
{
    std::unique_ptr<INetManager> reactor{NetFactory::CreateNetManager(L"JsonTcpLogTest", true, 0, false)};
    RecordingReceiver receiver;
    FakeClock clock;
    auto manager = JsonTcpFactory::CreateJsonTcpManager({L"Logged"}, 1, *reactor, nullptr, clock.Function());
    JsonTcpManagerInfo info;
    // A silence limit of 10000 ms with the second value at 0, so the manager sends no idle
    // messages and the timeout is the only thing the pass can act on.
    info.keepAlive = {10000, 0};
    info.receiver = &receiver;
    ASSERT_TRUE(manager->Init(info).IsOk());
    ASSERT_TRUE(manager->Start().IsOk());
    ASSERT_TRUE(manager->StartListen(SockAddr(L"127.0.0.1", 0), false).IsOk());
    auto peer = Peer::Connect(manager->GetListenAddr().GetPort(), false);
    ASSERT_NE(peer, nullptr);
    auto connect = receiver.WaitConnect("accept");
    ASSERT_NE(connect, nullptr);

    // One millisecond past the limit. The log is read straight after the pass with no wait, so the
    // drop has to be finished when IdleBackground returns.
    clock.AdvanceMs(10001);
    manager->IdleBackground();
    const auto dropped = Lines(L"Disconnect peer. Peer idle timeout");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0], L"JsonTcpManager: Logged: " + connect->GetRemoteAddr() +
                              L" : Disconnect peer. Peer idle timeout");
    EXPECT_EQ(Lines(L"Peer disconnected.").size(), 1u);
    EXPECT_EQ(receiver.Count("disconnect"), 1u);
    manager->Stop();
}

}  // namespace
