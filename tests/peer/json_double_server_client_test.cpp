/*
 * Checks a client that keeps two TCP links to each of two redundant servers, A and B. Some tests
 * run it against real listeners on loopback addresses, each recording the connections and message
 * ids of one link. Others replace the two per-server link objects with fakes whose state and
 * set-up result the test sets directly. Client events arrive on other threads, so the records they
 * fill are behind a mutex and most results are waited for, not read at once. Throughout, the
 * combined state holds A's links in bits 0 and 1 and B's in bits 2 and 3, so 3 is all of A, 12 all
 * of B and 15 everything.
 */
#include "peer/json_double_server_client.h"

#include "common/environment.h"
#include "messaging/json_msg_builtin.h"
#include "messaging/json_tcp_manager.h"
#include "messaging/json_tcp_test_support.h"
#include "net/net_manager.h"
#include "peer/peer_messages.h"
#include "runtime/test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Redundancy {
namespace {

using namespace std::chrono_literals;
using jsontcp_test::WaitUntil;
using Network::JsonMsgChanEvent;
using Connect = std::shared_ptr<Network::IJsonTcpConnect>;

const RedundancyRole kA = RedundancyRole::A;
const RedundancyRole kB = RedundancyRole::B;

// What a server reads: the messages the service receives and the ones it sends.
class ServerSideFactory : public Network::IJsonMsgFactory
{
public:
    // The shared factory does not make the connection state message, as the service only sends it.
    // The tests send it to the servers, so this factory adds it and leaves other names to the
    // shared one.
    std::unique_ptr<Network::JsonMsg> CreateJsonMsg(const std::wstring& name) override
    {
        if (name == Network::Velorum::Core::JsonMsgConnectState::NameString)
            return std::make_unique<Network::Velorum::Core::JsonMsgConnectState>();
        return Network::Velorum::Core::_velorumCoreJsonMsgFactory.CreateJsonMsg(name);
    }
};

// One server: a listener on each of its two addresses (port 0), recording the ids of the messages that
// arrive per link.
class TestServer
{
public:
    TestServer(const wchar_t* host0, const wchar_t* host1) : _hosts{host0, host1}
    {
        // Each link gets its own manager and receiver, but both run on the one reactor. The
        // receivers are default-built with the array, so owner and link must be filled in before a
        // manager can call them.
        for (size_t i = 0; i < 2; ++i) {
            _sides[i].owner = this;
            _sides[i].link = i;
            Network::JsonTcpManagerInfo info;
            info.receiver = &_sides[i];
            info.msgFactory = &_factory;
            _managers[i] =
                Network::JsonTcpFactory::CreateJsonTcpManager({L"TestServer"}, i, *_reactor, nullptr);
            // The chain stops at the first failure: once ok is false, a later manager is created
            // but neither initialised nor started.
            ok = ok && _managers[i]->Init(info).IsOk() && _managers[i]->Start().IsOk() &&
                 _managers[i]->StartListen(Network::SockAddr(_hosts[i], 0), false).IsOk();
        }
    }
    // The managers stop here, in the body, because their callbacks lock _mutex and fill the record
    // lists. Those members are declared after _managers and so are destroyed before it.
    ~TestServer()
    {
        for (auto& manager : _managers)
            manager->Stop();
        _reactor->Stop();
    }
    // Each Side points back at its owner, so a copied server would have callbacks writing into the
    // original.
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // The port is read back from the listener, because binding to port 0 lets the system choose
    // one. The result is therefore useful only when ok is true.
    Network::JsonDoubleTcpClientParams Links() const
    {
        Network::JsonDoubleTcpClientParams params;
        for (size_t i = 0; i < 2; ++i) {
            Network::JsonTcpConnectParams& link = i == 0 ? params.link0 : params.link1;
            link.remoteHost = _hosts[i];
            link.remotePort = _managers[i]->GetListenAddr().GetPort();
        }
        return params;
    }

    size_t Accepted(size_t link)
    {
        std::lock_guard lock(_mutex);
        return _accepted[link].size();
    }
    // Posts on the latest live connection of each link (a slow machine may have given up an earlier
    // attempt the listener accepted).
    void PostOnBoth(const Network::JsonMsg& msg)
    {
        for (size_t i = 0; i < 2; ++i) {
            Connect connect;
            // The predicate takes the lock anew at each poll, so OnAccept can add a connection
            // between polls. Searching from the back finds the newest connection that is still up.
            WaitUntil([&] {
                std::lock_guard lock(_mutex);
                for (auto it = _accepted[i].rbegin(); it != _accepted[i].rend(); ++it) {
                    if ((*it)->GetConnectState() == Network::ITcpSock::Connected) {
                        connect = *it;
                        return true;
                    }
                }
                return false;
            });
            // A failed ASSERT in a helper returns from the helper only; the calling test goes on
            // with the failure recorded.
            ASSERT_NE(connect, nullptr);
            EXPECT_TRUE(connect->Post(msg).IsOk());
        }
    }
    // The same where a link has a connection; no check.
    void PostOnLatest(const Network::JsonMsg& msg)
    {
        for (size_t i = 0; i < 2; ++i) {
            Connect connect;
            {
                // The pointer is copied under the lock and used after it is released, so posting
                // never holds up the callbacks that need the same mutex.
                std::lock_guard lock(_mutex);
                connect = _accepted[i].empty() ? nullptr : _accepted[i].back();
            }
            if (connect)
                connect->Post(msg);
        }
    }
    std::vector<uint32_t> Received(size_t link)
    {
        std::lock_guard lock(_mutex);
        return _received[link];
    }
    // Waits at most five seconds for at least count messages and returns at once if they are
    // already there. OnMsgReceived wakes it after each addition.
    bool WaitReceived(size_t link, size_t count)
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, 5s, [&] { return _received[link].size() >= count; });
    }

    // True only if both listeners came up. Tests with real servers assert it first, since
    // otherwise the ports from Links() mean nothing.
    bool ok = true;

private:
    // One receiver per link, so a callback knows its link from its own index and need not inspect
    // the connection.
    struct Side : Network::IJsonTcpReceiver
    {
        void OnAccept(const Connect& connect) override
        {
            std::lock_guard lock(owner->_mutex);
            // Connections are never removed, not even after a disconnect, so the list may hold
            // dead ones. PostOnBoth checks the state for this reason.
            owner->_accepted[link].push_back(connect);
        }
        void OnConnect(const Connect&) override {}
        void OnDisconnect(const Connect&) override {}
        void OnMsgReceived(const Connect&, const std::shared_ptr<Network::JsonMsg>& msg) override
        {
            std::lock_guard lock(owner->_mutex);
            owner->_received[link].push_back(msg->GetMsgId());
            owner->_changed.notify_all();
        }
        void OnError(const Connect&, ErrInfo error) override { error.Silent(); }

        TestServer* owner = nullptr;
        size_t link = 0;
    };

    // Only the pointers are kept, so the host strings must outlive the server; the fixture passes
    // literals.
    const std::array<const wchar_t*, 2> _hosts;
    ServerSideFactory _factory;
    std::unique_ptr<Network::INetManager> _reactor{
        Network::NetFactory::CreateNetManager(L"TestServer", true, 0, false)};
    // Declared before _managers, which hold raw pointers to these receivers and to _factory, so
    // both outlive the managers.
    std::array<Side, 2> _sides;
    std::array<std::shared_ptr<Network::IJsonTcpManager>, 2> _managers;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::array<std::vector<Connect>, 2> _accepted;
    std::array<std::vector<uint32_t>, 2> _received;
};

// One call of the client's event handler. The state holds only the two link bits of that role, at
// most 3, not the combined four-bit value.
struct Event
{
    RedundancyRole role;
    JsonMsgChanEvent event;
    uint32_t state;
};

class EventLog
{
public:
    void Add(RedundancyRole role, JsonMsgChanEvent event, uint32_t state)
    {
        std::lock_guard lock(_mutex);
        _events.push_back({role, event, state});
    }
    // Returns a copy, so a test can loop over it while the handler goes on adding events.
    std::vector<Event> Events()
    {
        std::lock_guard lock(_mutex);
        return _events;
    }

private:
    std::mutex _mutex;
    std::vector<Event> _events;
};

// The next message of a role, waiting for it.
std::shared_ptr<Network::JsonMsg> NextMessage(IJsonDoubleServerClient& client, RedundancyRole role)
{
    std::shared_ptr<Network::JsonMsg> msg;
    // GetMessage takes the message out of the queue, so the predicate keeps what it got and ends
    // the wait at the first hit. If the wait runs out, the result is null and the caller must
    // check it.
    WaitUntil([&] { return (msg = client.GetMessage(role)) != nullptr; });
    return msg;
}

// The tests hold their client in a local variable, so it is released before the servers, the event
// log and the reactor that it uses.
class JsonDoubleServerClientTest : public ::testing::Test
{
protected:
    // Overwrites the name, keep-alive, message factory and pipe manager in extra; other settings,
    // such as a link creator or an event handler, are passed on.
    std::shared_ptr<IJsonDoubleServerClient> MakeClient(const JsonDoubleServerClientCrParams& extra = {})
    {
        JsonDoubleServerClientCrParams params = extra;
        params.name = L"quillon";
        params.keepAlive = {10000, 1000};
        params.msgFactory = &Network::Velorum::Core::_velorumCoreJsonMsgFactory;
        params.pipeManager = std::make_shared<Network::PacketPipeManager>();
        // A test that brings its own handler gets no entries in events.
        if (!params.eventHandler) {
            params.eventHandler = [this](RedundancyRole role, JsonMsgChanEvent event, uint32_t state) {
                events.Add(role, event, state);
            };
        }
        return CreateJsonDoubleServerClient(*reactor, params);
    }

    std::unique_ptr<Network::INetManager> reactor{
        Network::NetFactory::CreateNetManager(L"ServerClientTest", true, 0, false)};
    // Four different loopback addresses give each link of each server an endpoint of its own.
    TestServer serverA{L"127.0.0.1", L"127.0.0.2"};
    TestServer serverB{L"127.0.0.3", L"127.0.0.4"};
    EventLog events;
};

TEST_F(JsonDoubleServerClientTest, SwitchesServersAndKeepsTheirMessagesApart)
{
    ASSERT_TRUE(serverA.ok && serverB.ok);
    auto client = MakeClient();
    ASSERT_TRUE(client->SetupConnections({serverA.Links(), serverB.Links()}).IsOk());
    EXPECT_FALSE(client->ControlLinkToServer(kB, false));  // already off
    // A role that is neither A nor B is refused, not mapped to one of them.
    EXPECT_FALSE(client->ControlLinkToServer(static_cast<RedundancyRole>(2), true));

    ASSERT_TRUE(client->ControlLinkToServer(kA, true));
    // A repeated switch-on reports false, like the repeated switch-off above: true means that the
    // switch changed.
    EXPECT_FALSE(client->ControlLinkToServer(kA, true));
    ASSERT_TRUE(WaitUntil([&] { return client->ConnectionsState() == 3; }));
    // B has been set up but is still off, so the client refuses the message although A is
    // connected.
    EXPECT_FALSE(client->SendMessage(Network::JsonMsgOk(), kB));
    ASSERT_TRUE(client->ControlLinkToServer(kB, true));
    ASSERT_TRUE(WaitUntil([&] { return client->ConnectionsState() == 15; }));
    EXPECT_EQ(client->GetKeepAliveSettings(kB), (Network::JsonTcpKeepAliveSettings{10000, 1000}));

    // Sent by role: both links of that server only.
    Network::Velorum::Core::JsonMsgConnectState toA;
    Network::Velorum::Core::JsonMsgConnectState toB;
    ASSERT_TRUE(client->SendMessage(toA, kA));
    ASSERT_TRUE(client->SendMessage(toB, kB));
    // Each message must show up exactly once on each link of its own server. An id on the other
    // server's list would mean that the roles were mixed up.
    for (size_t link = 0; link < 2; ++link) {
        ASSERT_TRUE(serverA.WaitReceived(link, 1) && serverB.WaitReceived(link, 1));
        EXPECT_EQ(serverA.Received(link), std::vector<uint32_t>{toA.GetMsgId()});
        EXPECT_EQ(serverB.Received(link), std::vector<uint32_t>{toB.GetMsgId()});
    }

    // Received by role: once, although each server sends on both links.
    Network::Velorum::Core::JsonMsgServerMode mode(ServicesControl::Active, kA);
    Network::JsonMsgOk endA;
    serverA.PostOnBoth(mode);
    // A second, different message shows that duplicates are dropped: if the copy of mode from the
    // other link were queued too, it could come out where endA is expected.
    serverA.PostOnBoth(endA);
    Network::Velorum::Core::JsonMsgBasicSetup setup;
    serverB.PostOnBoth(setup);
    auto first = NextMessage(*client, kA);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetMsgId(), mode.GetMsgId());
    // The type matters as well as the id: the message must have been built by the factory handed
    // to the client.
    EXPECT_NE(dynamic_cast<Network::Velorum::Core::JsonMsgServerMode*>(first.get()), nullptr);
    auto second = NextMessage(*client, kA);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->GetMsgId(), endA.GetMsgId());
    auto fromB = NextMessage(*client, kB);
    ASSERT_NE(fromB, nullptr);
    EXPECT_EQ(fromB->GetMsgId(), setup.GetMsgId());
    EXPECT_EQ(client->GetMessage(kA), nullptr);

    // B's events carry B's own two bits.
    ASSERT_TRUE(WaitUntil([&] {
        for (const Event& e : events.Events())
            if (e.role == kB && e.event == JsonMsgChanEvent::LinkStateChanged && e.state == 3)
                return true;
        return false;
    }));
    // B's links are bits 4 and 8 in the combined state. A value above 3 here would mean that the
    // combined state had leaked into an event.
    for (const Event& e : events.Events())
        EXPECT_LE(e.state, 3u);

    // Switching A off must leave B working: sending to A fails, sending to B succeeds, and the
    // state falls from 15 to 12.
    ASSERT_TRUE(client->ControlLinkToServer(kA, false));
    EXPECT_FALSE(client->SendMessage(toA, kA));
    EXPECT_TRUE(client->SendMessage(toB, kB));
    ASSERT_TRUE(WaitUntil([&] { return client->ConnectionsState() == 12; }));

    client->CleanupConnections();
    EXPECT_EQ(client->ConnectionsState(), 0u);
    // False means already off, so the clean-up has switched off both servers and not just closed
    // their sockets.
    EXPECT_FALSE(client->ControlLinkToServer(kA, false));
    EXPECT_FALSE(client->ControlLinkToServer(kB, false));
    // B may still hold a connection object from before the clean-up. Whatever it posts there must
    // not reach the client's queue.
    serverB.PostOnLatest(setup);
    for (RedundancyRole role : {kA, kB}) {
        EXPECT_EQ(client->GetMessage(role), nullptr);
        // A server that is off reports default keep-alive settings, not the 10000 and 1000 given
        // at creation.
        EXPECT_EQ(client->GetKeepAliveSettings(role), Network::JsonTcpKeepAliveSettings{});
        EXPECT_FALSE(client->SendMessage(toA, role));
    }
}

TEST_F(JsonDoubleServerClientTest, ReportsEachLinkInItsOwnBit)
{
    ASSERT_TRUE(serverA.ok && serverB.ok);
    auto client = MakeClient();
    // A's second link and B's first lead nowhere.
    auto linksA = serverA.Links();
    auto linksB = serverB.Links();
    // Only the host changes. No test server listens on this address, so the link stays down while
    // its partner connects.
    linksA.link1.remoteHost = L"127.0.0.9";
    linksB.link0.remoteHost = L"127.0.0.9";
    ASSERT_TRUE(client->SetupConnections({linksA, linksB}).IsOk());
    ASSERT_TRUE(client->ControlLinkToServer(kA, true));
    ASSERT_TRUE(WaitUntil([&] { return client->ConnectionsState() == 1; }));
    EXPECT_FALSE(client->IsConnected(1));  // one server's links only
    ASSERT_TRUE(client->ControlLinkToServer(kB, true));
    // A has link 0 up, which is bit 1. B has link 1 up, which is 2 within B and 8 after the shift
    // by two.
    ASSERT_TRUE(WaitUntil([&] { return client->ConnectionsState() == (1u | 8u); }));
    EXPECT_FALSE(client->IsConnected(5));  // B's link 0 is down
    // The mask needs one live selected link at each server. 9 picks exactly the two live links,
    // and 15 also passes because one per server is enough. 3 and 12 select links of a single
    // server and fail whatever is up.
    EXPECT_TRUE(client->IsConnected(9));
    EXPECT_TRUE(client->IsConnected(15));
    EXPECT_FALSE(client->IsConnected(3));
    EXPECT_FALSE(client->IsConnected(12));
}

// A link whose state, set-up result and events the test controls.
class FakeLink : public Network::IJsonDoubleTcpClient
{
public:
    // The creation parameters are kept so that a test can check them and call eventCallback
    // itself, as a real link would.
    explicit FakeLink(Network::JsonDoubleTcpClientCrParams params) : created(std::move(params)) {}

    ErrInfo SetupConnections(const Network::JsonDoubleTcpClientParams& params) override
    {
        // Counted before the result is chosen, so failed attempts are included.
        ++setups;
        lastParams = params;
        ErrInfo err("SetupConnections", __FILE__, __LINE__);
        return failSetup ? err.StrError(L"refused by the test") : err;
    }
    void CleanupConnections() override { ++cleanups; }
    void SetKeepAliveSettings(const Network::JsonTcpKeepAliveSettings& settings) override
    {
        keepAlive = settings;
    }
    Network::JsonTcpKeepAliveSettings GetKeepAliveSettings() override { return keepAlive; }
    void SetBinPipesEnabled(bool send, bool receive) override { pipes = {send, receive}; }
    // Accepts everything, so a false from the client's SendMessage must be the client's own
    // decision.
    bool SendMessage(const Network::JsonMsg&) override { return true; }
    std::shared_ptr<Network::JsonMsg> GetMessage() override { return nullptr; }
    // One matching bit is enough within a server. The rule that both servers need one is left to
    // the client under test.
    bool IsConnected(uint32_t mask) override { return (mask & state) != 0; }
    uint32_t ConnectionsState() override { return state; }
    uint64_t GetDroppedMessageCount() const override { return 0; }

    Network::JsonDoubleTcpClientCrParams created;
    Network::JsonDoubleTcpClientParams lastParams;
    Network::JsonTcpKeepAliveSettings keepAlive;
    // Starts with both directions on, so a link that was wrongly switched shows up as a
    // difference.
    std::pair<bool, bool> pipes{true, true};
    std::atomic<uint32_t> state{0};
    bool failSetup = false;
    int setups = 0;
    int cleanups = 0;
};

class FakeLinksTest : public JsonDoubleServerClientTest
{
protected:
    std::shared_ptr<IJsonDoubleServerClient> MakeFakeClient()
    {
        JsonDoubleServerClientCrParams params;
        // Called once for each server while the client is being created, A first, so links[0] is A
        // and links[1] is B. The fixture shares ownership, so a test can still inspect the fakes.
        params.linkCreator = [this](Network::INetManager&, const Network::JsonDoubleTcpClientCrParams& link) {
            auto fake = std::make_shared<FakeLink>(link);
            links.push_back(fake);
            return fake;
        };
        return MakeClient(params);
    }
    std::vector<std::shared_ptr<FakeLink>> links;
};

TEST_F(FakeLinksTest, NamesTheLinksAndRelaysEventsWithTheRoleAndItsBits)
{
    auto client = MakeFakeClient();
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0]->created.name, L"quillon.srvr.A");
    EXPECT_EQ(links[1]->created.name, L"quillon.srvr.B");
    EXPECT_EQ(links[1]->created.keepAlive, (Network::JsonTcpKeepAliveSettings{10000, 1000}));
    links[0]->state = 1;
    links[1]->state = 2;
    // B's state 2 becomes 2 << 2 = 8 in the combined value, next to A's 1.
    EXPECT_EQ(client->ConnectionsState(), 1u | 8u);
    links[1]->created.eventCallback(JsonMsgChanEvent::MessageQueued);
    links[0]->created.eventCallback(JsonMsgChanEvent::LinkStateChanged);
    // Read without waiting, because the fake's callback runs the client's handler on this very
    // thread.
    const auto seen = events.Events();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].role, kB);
    EXPECT_EQ(seen[0].event, JsonMsgChanEvent::MessageQueued);
    // B's state is passed on as 2, not as the 8 it contributes to ConnectionsState().
    EXPECT_EQ(seen[0].state, 2u);
    EXPECT_EQ(seen[1].role, kA);
    EXPECT_EQ(seen[1].state, 1u);

    // Pipes switch whatever the server's switch; keep-alive only while it is on.
    client->SetServerBinPipesEnabled(kB, false, true);
    EXPECT_EQ(links[1]->pipes, std::make_pair(false, true));
    EXPECT_EQ(links[0]->pipes, std::make_pair(true, true));
    client->SetKeepAliveSettings(kA, {5, 6});
    EXPECT_EQ(links[0]->keepAlive, Network::JsonTcpKeepAliveSettings{});
}

TEST_F(FakeLinksTest, IsConnectedNeedsASelectedLinkUpAtEachServer)
{
    auto client = MakeFakeClient();
    // a and b are the two-bit states of A and B. Mask 7 splits into 3 for A and 1 for B, so states
    // 2 and 1 match at both. Mask 5 splits into 1 and 1, and A's state 2 misses it. 0xF0 has
    // nothing in the four link bits, so it selects no link.
    const struct
    {
        uint32_t a, b, mask;
        bool connected;
    } cases[] = {
        {1, 0, 1, false}, {1, 1, 1, false}, {3, 3, 3, false},    {3, 3, 12, false}, {1, 1, 5, true},
        {1, 0, 5, false}, {0, 1, 5, false}, {2, 1, 5, false},    {2, 1, 7, true},   {1, 2, 9, true},
        {3, 3, 0, false}, {3, 3, 15, true}, {3, 3, 0xF0, false},
    };
    for (const auto& c : cases) {
        links[0]->state = c.a;
        links[1]->state = c.b;
        EXPECT_EQ(client->IsConnected(c.mask), c.connected) << c.a << " " << c.b << " mask " << c.mask;
    }
}

TEST_F(FakeLinksTest, FailedSetupLeavesTheServerOffAndIsLogged)
{
    Environment env;
    testing_support::Collector records(*env->DebugLog());
    auto client = MakeFakeClient();
    JsonDoubleServerClientParams params;
    params.serverB.link1.remoteHost = L"b1";
    // Both servers are off, so this only stores the addresses. The links are not set up until
    // ControlLinkToServer, as the count of two at the end confirms.
    ASSERT_TRUE(client->SetupConnections(params).IsOk());
    links[1]->failSetup = true;
    EXPECT_FALSE(client->ControlLinkToServer(kB, true));
    // The fake would accept the message, so the refusal shows that B stayed off after the failed
    // set-up.
    EXPECT_FALSE(client->SendMessage(Network::JsonMsgOk(), kB));
    size_t logged = 0;
    for (const auto& text : records.Texts())
        logged +=
            text.find(L"JsonDoubleServerClient: quillon: ControlLinkToServer: Setup connection B-server "
                      L"failure: ") != std::wstring::npos;
    EXPECT_EQ(logged, 1u);

    links[1]->failSetup = false;
    EXPECT_TRUE(client->ControlLinkToServer(kB, true));
    // The retry uses the stored addresses, with no second call of SetupConnections.
    EXPECT_EQ(links[1]->lastParams.link1.remoteHost, L"b1");
    EXPECT_TRUE(client->SendMessage(Network::JsonMsgOk(), kB));
    EXPECT_EQ(links[1]->setups, 2);
}

// The event handler reads messages and states while servers are switched on and off on another thread,
// with messages arriving all the while: neither side may wait for the other.
TEST_F(JsonDoubleServerClientTest, HandlerMayReadWhileServersAreSwitched)
{
    ASSERT_TRUE(serverA.ok && serverB.ok);
    // The handler is needed to create the client, so it cannot capture it. It reads this pointer
    // instead and leaves the client alone while it is null.
    std::atomic<IJsonDoubleServerClient*> self{nullptr};
    std::atomic<int> handled{0};
    JsonDoubleServerClientCrParams params;
    params.eventHandler = [&](RedundancyRole role, JsonMsgChanEvent, uint32_t) {
        if (IJsonDoubleServerClient* client = self.load()) {
            while (client->GetMessage(role)) {
            }
            client->IsConnected(15);
            client->ConnectionsState();
        }
        // Counted only after the reads have returned, so a handler stuck in one of them stops the
        // count and the wait below fails.
        ++handled;
    };
    auto client = MakeClient(params);
    self = client.get();
    ASSERT_TRUE(client->SetupConnections({serverA.Links(), serverB.Links()}).IsOk());
    std::atomic<bool> stop{false};
    // Sends to A without pause, connected or not. PostOnLatest fits here because it neither waits
    // nor checks.
    std::thread chatter([&] {
        while (!stop.load()) {
            serverA.PostOnLatest(Network::JsonMsgOk());
            std::this_thread::sleep_for(100us);
        }
    });
    for (int round = 0; round < 10; ++round) {
        ASSERT_TRUE(client->ControlLinkToServer(kA, true));
        ASSERT_TRUE(client->ControlLinkToServer(kB, true));
        ASSERT_TRUE(WaitUntil([&] { return client->ConnectionsState() == 15; }));
        const int before = handled.load();
        // Asks for at least three more handled events with both servers up, so that the handler is
        // really busy when the switching starts.
        ASSERT_TRUE(WaitUntil([&] { return handled.load() > before + 2; }));
        ASSERT_TRUE(client->ControlLinkToServer(kA, false));
        // A goes off through its switch and B through the clean-up. Both must be off for the next
        // round's switch-on to return true, and the addresses must survive, since they are set
        // only once.
        client->CleanupConnections();
    }
    stop = true;
    chatter.join();
    self = nullptr;
}

// Traffic lines of the links show a login's password masked.
TEST_F(JsonDoubleServerClientTest, LoggedLoginHidesThePassword)
{
    ASSERT_TRUE(serverA.ok);
    Environment env;
    auto log = env->DebugLog();
    const int level = log->GetLogLevel();
    // Gives back the former setting, which is restored at the end together with the level.
    const bool wasOn = log->SetLogEnabled(L"JsonTcpManager", true);
    log->SetLogLevel(4);
    {
        // The inner scope ends the collector and the client before the log settings are put back.
        testing_support::Collector records(*log);
        auto client = MakeClient();
        ASSERT_TRUE(client->SetupConnections({serverA.Links(), {}}).IsOk());
        ASSERT_TRUE(client->ControlLinkToServer(kA, true));
        ASSERT_TRUE(WaitUntil([&] { return client->ConnectionsState() == 3; }));
        Network::Velorum::Core::JsonMsgBasicLogin login;
        login.peerId = L"q1";
        login.peerType = ::Velorum::Core::DeviceType::QUILLON;
        login.numChans = 2;
        login.password = L"swordfish";
        ASSERT_TRUE(client->SendMessage(login, kA));
        // Waiting for both links ensures that the login really went out before the log is
        // searched.
        ASSERT_TRUE(serverA.WaitReceived(0, 1) && serverA.WaitReceived(1, 1));
        size_t masked = 0;
        for (const auto& text : records.Texts()) {
            EXPECT_EQ(text.find(L"swordfish"), std::wstring::npos);
            masked += text.find(L"\"msg\":\"login\"") != std::wstring::npos &&
                      text.find(L"\"password\":\"***\"") != std::wstring::npos;
        }
        // Without at least one masked line, the missing password would prove nothing: the traffic
        // might simply not have been logged.
        EXPECT_GE(masked, 1u);
    }
    log->SetLogLevel(level);
    log->SetLogEnabled(L"JsonTcpManager", wasOn);
}

}  // namespace
}  // namespace Redundancy
