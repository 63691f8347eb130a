/*
 * Checks how a manager creates, keeps alive, drops and closes its connections. One group uses fake
 * sockets and a clock moved by hand, so timeouts can be tested to the millisecond by calling
 * IdleBackground; the second keeps the fake clock but runs on a real reactor with local peers; the
 * third adds TLS and talks to the openssl command. A manager has to be initialised and started
 * before it takes connections. Results are read from the recording receiver, whose events and
 * connections are stored side by side.
 */
#include "json_tcp_test_support.h"
#include "messaging/json_msg_builtin.h"
#include "messaging/json_tcp_manager.h"
#include "net/flood_clients.h"
#include "net/net_manager.h"
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace Network;
using namespace jsontcp_test;

namespace {

// The first value is how long a peer may stay silent and the second how long the manager's own
// side may; the tests drop a peer at 10001 ms but not at 10000, and see an idle message sent at
// 1001.
const JsonTcpKeepAliveSettings kServerLink{10000, 1000};

// A manager over fake sockets and a fake clock.
class JsonTcpManagerFakeTest : public ::testing::Test
{
protected:
    void SetUp() override { Init(kServerLink); }

    // Also called again by a test on a manager that is already running, so both Init and Start
    // have to succeed a second time.
    void Init(const JsonTcpKeepAliveSettings& keepAlive)
    {
        JsonTcpManagerInfo info;
        info.keepAlive = keepAlive;
        info.receiver = &receiver;
        ASSERT_TRUE(manager->Init(info).IsOk());
        ASSERT_TRUE(manager->Start().IsOk());
    }

    // Opens a client connection whose fake socket reports the given state once opened. The hook
    // stays in the reactor after this function returns, which is why it holds state by value. The
    // check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
    std::shared_ptr<IJsonTcpConnect> Connect(ITcpSock::ConnectState state = ITcpSock::Connected)
    {
        reactor.setUp = [state](FakeTcpSock& sock) { sock.openState = state; };
        std::shared_ptr<IJsonTcpConnect> connect;
        EXPECT_TRUE(
            manager->CreateClientConnect(connect, {}, SockAddr(L"127.0.0.1", 9), L"link", false).IsOk());
        return connect;
    }

    FakeReactor reactor;
    FakeClock clock;
    RecordingReceiver receiver;
    // The initialiser needs the reactor and the clock, so the manager is declared after them. That
    // also means it is destroyed first, while the objects it refers to still exist.
    std::shared_ptr<IJsonTcpManager> manager{
        JsonTcpFactory::CreateJsonTcpManager({L"Fake"}, 3, reactor, nullptr, clock.Function())};
};

TEST_F(JsonTcpManagerFakeTest, InitKeepsTheIdleTimeAtMostHalfThePeerSilenceTime)
{
    // Only an idle time above half the silence time is lowered: 6000 becomes 5000 for a limit of
    // 10000. Half is rounded down, so 10001 gives 5000. A zero on either side switches that side
    // off and leaves the other value as given.
    const struct
    {
        JsonTcpKeepAliveSettings given;
        JsonTcpKeepAliveSettings kept;
    } cases[] = {
        {{10000, 1000}, {10000, 1000}}, {{10000, 5000}, {10000, 5000}}, {{10000, 6000}, {10000, 5000}},
        {{10001, 5001}, {10001, 5000}}, {{0, 1000}, {0, 1000}},         {{10000, 0}, {10000, 0}},
    };
    for (const auto& c : cases) {
        // The settings reach a connection when it is created, so each case initialises the manager
        // again and then opens a new connection.
        Init(c.given);
        const auto connect = Connect();
        const JsonTcpKeepAliveSettings kept = connect->GetKeepAliveSettings();
        EXPECT_EQ(kept, c.kept) << c.given.inMsgTimeoutMs << "/" << c.given.outMsgTimeoutMs;
    }
    // The connection stores any pair it is given.
    const auto connect = Connect();
    // 900 is more than half of 1000, so this pair would have been lowered if it had gone through
    // Init.
    connect->SetKeepAliveSettings({1000, 900});
    EXPECT_EQ(connect->GetKeepAliveSettings(), (JsonTcpKeepAliveSettings{1000, 900}));
}

TEST_F(JsonTcpManagerFakeTest, ConnectingConnectionsNeverTimeOut)
{
    const auto connect = Connect(ITcpSock::Connecting);
    // Three steps of 60000 ms are far beyond both limits. While the socket is connecting, each
    // pass moves both time stamps to the present instead of judging them.
    for (int i = 0; i < 3; ++i) {
        clock.AdvanceMs(60000);
        manager->IdleBackground();
        EXPECT_EQ(connect->GetLastRecvTimeStamp(), clock.Now());
        EXPECT_EQ(connect->GetLastSendTimeStamp(), clock.Now());
    }
    EXPECT_EQ(receiver.Count("disconnect"), 0u);

    // The silence is counted from the last pass made while connecting, not from the creation of
    // the connection, so it takes another 10001 ms before the peer is dropped.
    reactor.sockets.at(0)->state = ITcpSock::Connected;
    clock.AdvanceMs(10001);
    manager->IdleBackground();
    EXPECT_EQ(receiver.Count("disconnect"), 1u);
}

TEST_F(JsonTcpManagerFakeTest, AClientWhoseSocketIsStillOpeningIsLeftAlone)
{
    // The pass runs while the socket is in Open and still reads as disconnected.
    reactor.setUp = [this](FakeTcpSock& sock) {
        sock.openState = ITcpSock::Connected;
        // Runs an idle pass from inside the socket's Open, on the same thread and before
        // CreateClientConnect has returned. That is the one moment when a connection could be
        // mistaken for a dead one.
        sock.onOpen = [this] { manager->IdleBackground(); };
    };
    std::shared_ptr<IJsonTcpConnect> connect;
    ASSERT_TRUE(manager->CreateClientConnect(connect, {}, SockAddr(L"127.0.0.1", 9), L"link", false).IsOk());
    EXPECT_EQ(receiver.Count("disconnect"), 0u);
    // No close and no report: the pass must tell a socket that has not opened yet from one that
    // has lost its peer.
    EXPECT_EQ(reactor.sockets.at(0)->closes.load(), 0);
    EXPECT_EQ(connect->GetConnectState(), ITcpSock::Connected);
}

TEST_F(JsonTcpManagerFakeTest, ADisconnectedSocketIsDroppedAndReportedOnce)
{
    const auto connect = Connect();
    // Changes the socket without telling the connection, as if the notice had been missed. The
    // clock does not move, so the drop can only come from the state and not from a timeout.
    reactor.sockets.at(0)->state = ITcpSock::Disconnected;
    manager->IdleBackground();
    // The second pass finds the connection already removed and must stay quiet.
    manager->IdleBackground();
    EXPECT_EQ(receiver.Count("disconnect"), 1u);
    EXPECT_EQ(receiver.Get(receiver.connects).front(), connect);
}

TEST_F(JsonTcpManagerFakeTest, KeepAliveOffMeansNeitherIdleNorTimeout)
{
    const auto connect = Connect();
    // Set on the connection itself, because SetUp gave the manager limits that would otherwise
    // apply. An hour then passes without a timeout and without an idle message.
    connect->SetKeepAliveSettings({0, 0});
    clock.AdvanceMs(3600000);
    manager->IdleBackground();
    EXPECT_EQ(receiver.Count("disconnect"), 0u);
    EXPECT_TRUE(reactor.sockets.at(0)->Sent().empty());
}

TEST_F(JsonTcpManagerFakeTest, ARemovedConnectionIsHeldForMoreThanTenSeconds)
{
    // A weak pointer shows whether the manager still holds the connection without keeping it alive
    // itself.
    std::weak_ptr<IJsonTcpConnect> weak;
    {
        auto connect = Connect();
        weak = connect;
        // The socket is closed at once, but the object stays. The block ends here so that the
        // test's own reference is gone and only the manager's can remain.
        connect->Disconnect();
    }
    EXPECT_EQ(reactor.sockets.at(0)->closes.load(), 1);
    // At exactly 10000 ms the connection is still held; one millisecond later the next pass lets
    // it go. Time alone releases nothing, it takes a pass to do it.
    clock.AdvanceMs(10000);
    manager->IdleBackground();
    EXPECT_FALSE(weak.expired());
    clock.AdvanceMs(1);
    manager->IdleBackground();
    EXPECT_TRUE(weak.expired());
}

TEST_F(JsonTcpManagerFakeTest, ClientConnectFailures)
{
    // Starts with a working connection in the output argument, so the test can see whether a
    // failed call leaves it alone or clears it.
    std::shared_ptr<IJsonTcpConnect> connect = Connect();
    const auto before = connect;
    // When no socket can be made, the call fails before it touches the argument, so the earlier
    // connection is still there afterwards.
    reactor.giveSockets = false;
    for (const bool secure : {false, true}) {
        ErrInfo err = manager->CreateClientConnect(connect, {}, SockAddr(L"127.0.0.1", 9), L"x", secure);
        EXPECT_EQ(err.GetErrorStr(),
                  secure ? L"Can not create TCP secure socket" : L"Can not create TCP socket");
        err.Silent();
        EXPECT_EQ(connect, before);
    }
    // Now the socket is made but refuses to open. By then the argument has been replaced, so it
    // ends up null, and the new socket must have been closed once.
    reactor.giveSockets = true;
    reactor.setUp = [](FakeTcpSock& sock) { sock.failOpen = true; };
    ErrInfo err = manager->CreateClientConnect(connect, {}, SockAddr(L"127.0.0.1", 9), L"x", false);
    EXPECT_EQ(err.GetErrorStr(), L"open refused by the test");
    err.Silent();
    EXPECT_EQ(connect, nullptr);
    EXPECT_EQ(reactor.sockets.back()->closes.load(), 1);

    ErrInfo listen = manager->StartListen(SockAddr(L"127.0.0.1", 0), false);
    EXPECT_EQ(listen.GetErrorStr(), L"Can not create listen sock");
    listen.Silent();
}

// A manager on a real reactor with a fake clock, listening on 127.0.0.1.
class JsonTcpManagerTest : public ::testing::Test
{
protected:
    // Leaves out Start on purpose for the derived tests: each starts the manager itself, because
    // one of them needs a listener on a manager that is not running.
    void SetUp() override
    {
        JsonTcpManagerInfo info;
        info.keepAlive = kServerLink;
        info.receiver = &receiver;
        ASSERT_TRUE(manager->Init(info).IsOk());
    }
    // Some tests have already stopped the manager when this runs, so Stop must accept a second
    // call.
    void TearDown() override
    {
        manager->Stop();
        // A callback that was still running may hold the last references to the manager and its
        // connections; with the reactor joined they are dropped before the pipes and the receiver go.
        reactor->Stop();
        manager.reset();
        receiver.Clear();
    }
    // Port 0 lets the system pick a free port, so tests do not collide; the real number is known
    // only after listening has begun and is read back from the manager.
    uint16_t Listen()
    {
        EXPECT_TRUE(manager->StartListen(SockAddr(L"127.0.0.1", 0), false).IsOk());
        return manager->GetListenAddr().GetPort();
    }

    std::unique_ptr<INetManager> reactor{NetFactory::CreateNetManager(L"JsonTcpManagerTest", true, 0, false)};
    FakeClock clock;
    RecordingReceiver receiver;
    std::shared_ptr<IJsonTcpManager> manager{
        JsonTcpFactory::CreateJsonTcpManager({L"Real"}, 5, *reactor, nullptr, clock.Function())};
};

TEST_F(JsonTcpManagerTest, IdlePassSendsOneIdlePerPassAndDropsASilentPeer)
{
    ASSERT_TRUE(manager->Start().IsOk());
    auto peer = Peer::Connect(Listen(), false);
    ASSERT_NE(peer, nullptr);
    auto connect = receiver.WaitConnect("accept");
    ASSERT_NE(connect, nullptr);
    EXPECT_EQ(connect->GetIndex(), 5u);
    EXPECT_FALSE(connect->IsOutgoingConnection());
    EXPECT_TRUE(SendsAtOnce(*connect));

    // Time stands at 0 here. The following passes run at 1001, again at 1001, and at 2002, and
    // only the first and the last of those three have an idle message to send.
    manager->IdleBackground();  // nothing is due yet
    clock.AdvanceMs(1001);
    manager->IdleBackground();
    manager->IdleBackground();  // the idle just sent counts as sending
    clock.AdvanceMs(1001);
    manager->IdleBackground();
    // The marker is posted after the passes, so the peer must read exactly two idle messages
    // before it. A third one from the repeated pass would appear in its place.
    ASSERT_TRUE(connect->Post(JsonMsgOk()).IsOk());
    for (int i = 0; i < 2; ++i) {
        const auto msg = peer->ReadMsg();
        ASSERT_NE(msg, nullptr);
        EXPECT_EQ(msg->GetName(), L"idle");
    }
    EXPECT_EQ(peer->ReadMsg()->GetName(), L"ok");

    // 2002 ms have passed already, so this brings the clock to exactly 10000, which is still
    // allowed. The next millisecond is too much. The peer has never written anything, so its
    // silence counts from the accept, and the manager's own idle messages do not extend it.
    clock.AdvanceMs(10000 - 2002);
    manager->IdleBackground();
    EXPECT_EQ(receiver.Count("disconnect"), 0u);
    clock.AdvanceMs(1);
    manager->IdleBackground();
    EXPECT_EQ(receiver.Count("disconnect"), 1u);
    EXPECT_TRUE(peer->WaitClosed());
    manager->IdleBackground();
    EXPECT_EQ(receiver.Count("disconnect"), 1u);
}

TEST_F(JsonTcpManagerTest, ReceivedBytesKeepAPeerAndTwoSilentOnesGoInOnePass)
{
    ASSERT_TRUE(manager->Start().IsOk());
    const uint16_t port = Listen();
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 3; ++i) {
        peers.push_back(Peer::Connect(port, false));
        // Waiting for each accept before the next connect makes the order of connections match the
        // order of peers, so index 1 below means the same link on both sides.
        ASSERT_TRUE(receiver.WaitFor([&] { return receiver.events.size() == peers.size(); }));
    }
    const auto talker = receiver.Get(receiver.connects).at(1);
    clock.AdvanceMs(9000);
    // The clock has to move before the write: the stamp comes from the fake clock, and without the
    // 9000 ms it would keep its old value and the wait could not see the bytes arrive.
    const uint64_t before = talker->GetLastRecvTimeStamp();
    peers[1]->Write(JsonFrame(R"({"msg":"idle","msg_id":1})"));
    ASSERT_TRUE(WaitUntil([&] { return talker->GetLastRecvTimeStamp() != before; }));
    // At 10001 the two quiet peers are over the limit, while the talker has been silent for only
    // 1001 ms. Both must go in the same pass, so removing one must not make it skip the other.
    clock.AdvanceMs(1001);
    manager->IdleBackground();
    EXPECT_EQ(receiver.Count("disconnect"), 2u);
    EXPECT_TRUE(peers[0]->WaitClosed());
    EXPECT_TRUE(peers[2]->WaitClosed());
    EXPECT_EQ(talker->GetConnectState(), ITcpSock::Connected);
}

TEST_F(JsonTcpManagerTest, ASecondListenerReplacesTheFirst)
{
    ASSERT_TRUE(manager->Start().IsOk());
    const uint16_t first = Listen();
    const uint16_t second = Listen();
    // Both listeners are asked for port 0, so the differing numbers show that a new socket was
    // opened. The old port has to refuse connections from then on.
    EXPECT_NE(first, second);
    EXPECT_EQ(Peer::Connect(first, false), nullptr);
    auto peer = Peer::Connect(second, false);
    ASSERT_NE(peer, nullptr);
    EXPECT_NE(receiver.WaitConnect("accept"), nullptr);
    manager->StopListen();
    // After StopListen the address is cleared as well, so a caller cannot read back a port that no
    // longer answers.
    EXPECT_FALSE(manager->GetListenAddr().IsSet());
    EXPECT_EQ(Peer::Connect(second, false), nullptr);
}

TEST_F(JsonTcpManagerTest, SocketsAcceptedBeforeStartGetNoConnection)
{
    // Listening works without Start, so the TCP connect succeeds. The manager then closes the
    // socket and the receiver hears nothing of it.
    auto peer = Peer::Connect(Listen(), false);
    ASSERT_NE(peer, nullptr);
    EXPECT_TRUE(peer->WaitClosed());
    EXPECT_EQ(receiver.Count("accept"), 0u);
}

TEST_F(JsonTcpManagerTest, StopDisconnectsEveryConnectionWithoutNotifying)
{
    ASSERT_TRUE(manager->Start().IsOk());
    const uint16_t port = Listen();
    auto peer1 = Peer::Connect(port, false);
    auto peer2 = Peer::Connect(port, false);
    ASSERT_TRUE(receiver.WaitFor([&] { return receiver.events.size() == 2; }));
    manager->Stop();
    EXPECT_TRUE(peer1->WaitClosed());
    EXPECT_TRUE(peer2->WaitClosed());
    EXPECT_FALSE(manager->IsStarted());
    // Stop was the caller's own decision, so it is not reported; the receiver hears only of links
    // that end while the manager runs.
    EXPECT_EQ(receiver.Count("disconnect"), 0u);
}

TEST_F(JsonTcpManagerTest, AClientConnectionReportsItsConnectAndTalks)
{
    ASSERT_TRUE(manager->Start().IsOk());
    PeerListener listener;
    std::shared_ptr<IJsonTcpConnect> connect;
    ASSERT_TRUE(manager->CreateClientConnect(connect, {}, listener.Addr(), L"server-a", false).IsOk());
    ASSERT_NE(connect, nullptr);
    auto peer = listener.Accept();
    ASSERT_NE(peer, nullptr);
    // An outgoing link is announced as "connect" and an incoming one as "accept". The receiver
    // must be given the same object that CreateClientConnect returned, so that the caller can
    // recognise it.
    ASSERT_EQ(receiver.WaitConnect("connect"), connect);
    EXPECT_TRUE(connect->IsOutgoingConnection());
    EXPECT_EQ(connect->GetId(), L"server-a");
    EXPECT_EQ(connect->GetRemoteAddr(), listener.Addr().ToString());
    EXPECT_TRUE(SendsAtOnce(*connect));

    peer->Write(JsonFrame(R"({"msg":"ok","msg_id":8})"));
    ASSERT_TRUE(receiver.WaitMessages(1));
    ASSERT_TRUE(connect->Post(JsonMsgOk()).IsOk());
    EXPECT_EQ(peer->ReadMsg()->GetName(), L"ok");
}

TEST_F(JsonTcpManagerTest, AClientConnectToAClosedPortFailsLaterWithAnError)
{
    ASSERT_TRUE(manager->Start().IsOk());
    // A listener is opened and closed again just to learn a port number on which nobody answers.
    uint16_t closedPort = 0;
    {
        PeerListener gone;
        closedPort = gone.port;
    }
    std::shared_ptr<IJsonTcpConnect> connect;
    // The call succeeds although the connection cannot: connecting goes on in the background, and
    // the refusal arrives later as an "error" event. Callers must not take this result as proof of
    // a link.
    ASSERT_TRUE(
        manager->CreateClientConnect(connect, {}, SockAddr(L"127.0.0.1", closedPort), L"x", false).IsOk());
    ASSERT_NE(connect, nullptr);
    ASSERT_TRUE(receiver.WaitFor([&] { return !receiver.events.empty(); }));
    EXPECT_EQ(receiver.Get(receiver.events), std::vector<std::string>{"error"});
    // Needs a wait of its own, since the event may be seen before the state has changed.
    EXPECT_TRUE(WaitUntil([&] { return connect->GetConnectState() == ITcpSock::Disconnected; }));
    // It left the manager: the idle pass does not report it again.
    clock.AdvanceMs(60000);
    manager->IdleBackground();
    EXPECT_EQ(receiver.Get(receiver.events).size(), 1u);
}

// TLS against real OpenSSL peers: the openssl command as client and server.
class JsonTcpTlsTest : public JsonTcpManagerTest
{
protected:
    // Making certificates means running openssl, so one set is made for the whole suite and
    // deleted after its last test.
    static void SetUpTestSuite() { _certs = new TestCertificates(); }
    static void TearDownTestSuite()
    {
        delete _certs;
        _certs = nullptr;
    }
    // If an ASSERT fails here, googletest skips the test body, so no test runs without
    // certificates. Unlike the base fixture, this one also starts the manager.
    void SetUp() override
    {
        ASSERT_TRUE(_certs->ok) << "openssl could not make the test certificates";
        ASSERT_TRUE(_certs->Install());
        JsonTcpManagerTest::SetUp();
        ASSERT_TRUE(manager->Start().IsOk());
    }

    // openssl s_server with the named certificate; its port, 0 when it did not start.
    static uint16_t StartServer(std::unique_ptr<nettest::ChildProcess>& server, const std::string& cert)
    {
        // Port 0 makes openssl choose a free port, and -naccept 1 ends the server after one
        // connection. With exec the shell is replaced, so the child process is openssl itself.
        server = std::make_unique<nettest::ChildProcess>(
            "exec openssl s_server -4 -accept 0 -naccept 1 -cert " + _certs->Path(cert + ".pem") + " -key " +
            _certs->Path(cert + ".key"));
        // The server prints its address once it is ready, so waiting for the line also ensures
        // that it is listening before a client tries to connect.
        const std::string text = server->ReadLineWith("ACCEPT", 10000ms);
        const size_t at = text.find("ACCEPT");
        const size_t colon = at == std::string::npos ? at : text.find(':', at);
        return colon == std::string::npos ? 0 : static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1));
    }

    static TestCertificates* _certs;
};

TestCertificates* JsonTcpTlsTest::_certs = nullptr;

TEST_F(JsonTcpTlsTest, ListenerTalksWithOpensslClient)
{
    ASSERT_TRUE(manager->StartListen(SockAddr(L"127.0.0.1", 0), true).IsOk());
    const uint16_t port = manager->GetListenAddr().GetPort();
    // With -verify_return_error the client gives up when the certificate does not lead back to
    // ca.pem, so the exchange below also shows that the listener presents the right one.
    nettest::ChildProcess client("exec openssl s_client -quiet -verify_return_error -CAfile " +
                                 _certs->Path("ca.pem") + " -connect 127.0.0.1:" + std::to_string(port));
    auto connect = receiver.WaitConnect("accept", 10000ms);
    ASSERT_NE(connect, nullptr);
    // Text written to the client's input travels through TLS as it is, so a complete JSON frame
    // can be sent from the command line tool.
    client.Write(JsonFrame(R"({"msg":"ok","msg_id":41})"));
    ASSERT_TRUE(receiver.WaitMessages(1));
    EXPECT_EQ(receiver.Get(receiver.messages).front()->GetMsgId(), 41u);

    JsonMsgError answer;
    answer.SetText(L"over tls");
    ASSERT_TRUE(connect->Post(answer).IsOk());
    EXPECT_NE(client.ReadUntil("over tls", 5000ms).find("\"txt\":\"over tls\""), std::string::npos);
}

// The listener's side of a control link against 300 silent and 50 stalled handshakes from 127.0.0.2: a
// client on 127.0.0.1 gets its link while all of them still wait, every flood connection is closed by the
// handshake limit, and afterwards the process holds no more descriptors than before.
TEST_F(JsonTcpTlsTest, ListenerClosesHandshakesThatStallWhileServingOthers)
{
    ASSERT_TRUE(manager->StartListen(SockAddr(L"127.0.0.1", 0), true).IsOk());
    const uint16_t port = manager->GetListenAddr().GetPort();
    // Taken with the listener already open, so its own descriptor is part of the baseline and only
    // those left over from connections can raise the later count.
    const size_t descriptors = nettest::OpenDescriptors();
    {
        // A TLS record that announces a ClientHello of 512 bytes and brings a few of them.
        nettest::Flood flood("127.0.0.2", port, 350, 7,
                             std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
        // The fragment is passed with its length of 11 because it contains zero bytes, at which a
        // plain C string would end. The number of open connections is remembered here as the
        // reference for the check after the client has been served.
        const size_t stalled = flood.Open();
        ASSERT_GT(stalled, 0u);
        auto peer = Peer::Connect(port, true);
        ASSERT_NE(peer, nullptr);
        auto connect = receiver.WaitConnect("accept");
        ASSERT_NE(connect, nullptr);
        peer->Write(JsonFrame(R"({"msg":"ok","msg_id":42})"));
        ASSERT_TRUE(receiver.WaitMessages(1));
        // Not held back by them: a listener that took its handshakes one after another would serve the
        // client only once the limit had closed the flood's first ones (after 3 s; a loaded machine
        // took 1.4 s to serve it beside them).
        EXPECT_EQ(flood.Open(), stalled) << "the client was served only after stalled handshakes were closed";

        // The connections are opened together and closed by one limit, so they should end within
        // seconds of each other. The bounds below leave room around 3 s: one closed earlier than
        // 2.8 s was not ended by the limit, and one later than 4.5 s was overlooked.
        ASSERT_TRUE(flood.WaitAllClosed(6000ms));
        const auto lifetimes = flood.Lifetimes();
        for (size_t i = 0; i < lifetimes.size(); ++i) {
            EXPECT_GE(lifetimes[i], 2800ms) << "connection " << i;
            EXPECT_LE(lifetimes[i], 4500ms) << "connection " << i;
        }
        peer.reset();
    }
    // The manager's end of a link is closed on the reactor's side, some time after the peer has
    // gone. The count is therefore polled, for at most 250 times 20 ms, or 5 s, and the loop stops
    // as soon as it is back at the baseline.
    size_t now = nettest::OpenDescriptors();
    for (int i = 0; i < 250 && now > descriptors; ++i) {
        std::this_thread::sleep_for(20ms);
        now = nettest::OpenDescriptors();
    }
    EXPECT_LE(now, descriptors);
}

TEST_F(JsonTcpTlsTest, ClientConnectsToAServerWithAGoodCertificate)
{
    std::unique_ptr<nettest::ChildProcess> server;
    const uint16_t port = StartServer(server, "server");
    ASSERT_NE(port, 0);
    std::shared_ptr<IJsonTcpConnect> connect;
    ASSERT_TRUE(manager->CreateClientConnect(connect, {}, SockAddr(L"127.0.0.1", port), L"a", true).IsOk());
    // The event comes only after the handshake, so receiving it means the certificate was
    // accepted.
    ASSERT_EQ(receiver.WaitConnect("connect", 10000ms), connect);
    ASSERT_TRUE(connect->Post(JsonMsgOk()).IsOk());
    // openssl prints what it receives, so the message can be checked in the server's output after
    // decryption.
    EXPECT_NE(server->ReadUntil("\"msg\":\"ok\"", 5000ms).find("\"msg\":\"ok\""), std::string::npos);
}

TEST_F(JsonTcpTlsTest, ClientRefusesAServerCertificateForAnotherAddress)
{
    std::unique_ptr<nettest::ChildProcess> server;
    const uint16_t port = StartServer(server, "elsewhere");
    ASSERT_NE(port, 0);
    std::shared_ptr<IJsonTcpConnect> connect;
    // Creating the connection still succeeds, because the certificate is seen only during the
    // handshake, which happens later.
    ASSERT_TRUE(manager->CreateClientConnect(connect, {}, SockAddr(L"127.0.0.1", port), L"a", true).IsOk());
    ASSERT_TRUE(receiver.WaitFor([&] { return !receiver.events.empty(); }, 10000ms));
    // The TCP connection did come up, but the application must never be told of a link whose
    // certificate was refused. The first thing it hears is the "disconnect".
    EXPECT_EQ(receiver.Count("connect"), 0u);
    EXPECT_EQ(receiver.Get(receiver.events).front(), "disconnect");
    EXPECT_TRUE(WaitUntil([&] { return connect->GetConnectState() == ITcpSock::Disconnected; }));
}

}  // namespace
