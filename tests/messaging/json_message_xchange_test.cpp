#include "json_tcp_test_support.h"
#include "messaging/json_message_xchange.h"
#include "messaging/json_msg_builtin.h"
#include "net/net_manager.h"
#include "runtime/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace Network;
using namespace jsontcp_test;

namespace {

// What the four handlers of an engine were called with.
class HandlerLog
{
public:
    // One handler call. Fields that a handler has no value for keep a neutral one: msgId is 0 for
    // connect and disconnect, index is set for connect and login, and text belongs to disconnect.
    struct Call
    {
        std::string handler;
        std::shared_ptr<IJsonTcpConnect> connect;
        uint32_t msgId = 0;
        // Keeps a null text pointer apart from a pointer to an empty text; both leave text empty.
        bool hasText = false;
        std::wstring text;
        uint64_t index = 0;
    };

    // Handlers that record; the login handler is installed only when loginAnswer is given and answers
    // with its result.
    JsonMessageXchangeInfo Info(std::function<std::wstring(const JsonMsg&)> loginAnswer = {})
    {
        // The handlers capture this log by pointer, so it must outlive the engine that gets them.
        JsonMessageXchangeInfo info;
        info.connectHandler = [this](const std::shared_ptr<IJsonTcpConnect>& c, uint64_t index) {
            _Add({"connect", c, 0, false, {}, index});
        };
        if (loginAnswer) {
            info.loginHandler = [this, loginAnswer](const std::shared_ptr<IJsonTcpConnect>& c,
                                                    const std::shared_ptr<JsonMsg>& msg, uint64_t index) {
                // Recorded before the answer is worked out, so a message whose login is refused
                // shows up in the log too.
                _Add({"login", c, msg->GetMsgId(), false, {}, index});
                return loginAnswer(*msg);
            };
        }
        info.messageHandler = [this](const std::shared_ptr<IJsonTcpConnect>& c,
                                     const std::shared_ptr<JsonMsg>& msg) {
            _Add({"message", c, msg->GetMsgId(), false, {}, 0});
        };
        info.disconnectHandler = [this](const std::shared_ptr<IJsonTcpConnect>& c, const std::wstring* text) {
            // The text is copied here, so the entry does not depend on the pointer after the
            // handler returns.
            _Add({"disconnect", c, 0, text != nullptr, text != nullptr ? *text : std::wstring(), 0});
        };
        return info;
    }

    // Counts from the start of the log, not from the time of the call, so a caller that wants one
    // more call has to pass the old count plus one. Gives false if the count is not reached within
    // 5 s.
    bool WaitCount(const std::string& handler, size_t count)
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, 5000ms, [&] { return _Count(handler) >= count; });
    }
    // Hands out a copy in order of arrival, so the caller can look through it without the lock
    // while handlers go on recording.
    std::vector<Call> Calls(const std::string& handler)
    {
        std::lock_guard lock(_mutex);
        std::vector<Call> found;
        std::copy_if(_calls.begin(), _calls.end(), std::back_inserter(found),
                     [&](const Call& c) { return c.handler == handler; });
        return found;
    }
    std::vector<uint32_t> Ids(const std::string& handler)
    {
        std::vector<uint32_t> ids;
        for (const Call& c : Calls(handler))
            ids.push_back(c.msgId);
        return ids;
    }

private:
    // Wakes the waiters whatever the handler is; each one counts its own handler again and goes
    // back to sleep if that is not enough.
    void _Add(Call call)
    {
        std::lock_guard lock(_mutex);
        _calls.push_back(std::move(call));
        _changed.notify_all();
    }
    // The caller must hold _mutex. WaitCount calls this from its wait predicate, where the lock is
    // already taken, and a std::mutex must not be locked twice by one thread.
    size_t _Count(const std::string& handler) const
    {
        return static_cast<size_t>(
            std::count_if(_calls.begin(), _calls.end(), [&](const Call& c) { return c.handler == handler; }));
    }

    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<Call> _calls;
};

// A framed "ok" message with a chosen id, by which the tests follow it: Frame(2) carries
// {"msg":"ok","msg_id":2}.
std::string Frame(uint32_t id)
{
    return JsonFrame(R"({"msg":"ok","msg_id":)" + std::to_string(id) + "}");
}

// An engine on a real reactor, with a listener on 127.0.0.1 when Listen() is called.
class XchangeTest : public ::testing::Test
{
protected:
    // The engine was initialised with this reactor, so it is released while the reactor still
    // runs.
    void TearDown() override
    {
        engine.reset();
        reactor->Stop();
    }

    // Needs an engine that has been initialised. Port 0 lets the system pick a free port, which is
    // then read back from the engine, so test runs do not collide on a fixed one.
    uint16_t Listen()
    {
        EXPECT_TRUE(engine->StartJsonServer(L"127.0.0.1", 0, false).IsOk());
        return engine->GetListenAddr().GetPort();
    }

    // A peer connected to the listener and the engine's connection for it.
    std::shared_ptr<IJsonTcpConnect> Accept(uint16_t port, std::unique_ptr<Peer>& peer)
    {
        // The count taken before connecting makes the wait look for this peer's own call: with one
        // connection already logged, it waits for the second. The newest entry is then the right
        // one only as long as peers connect one after the other.
        const size_t before = handlers.Calls("connect").size();
        peer = Peer::Connect(port, false);
        if (!peer || !handlers.WaitCount("connect", before + 1))
            return nullptr;
        return handlers.Calls("connect").back().connect;
    }

    // Members are destroyed in reverse order, so the log, declared before the engine, is still
    // there for handler calls made while the engine goes away.
    std::unique_ptr<INetManager> reactor{NetFactory::CreateNetManager(L"XchangeTest", true, 0, false)};
    HandlerLog handlers;
    std::unique_ptr<IJsonMessageXchange> engine{CreateJsonMessageXchange(L"server", 17)};
};

TEST_F(XchangeTest, AnAcceptedConnectionLogsInWithItsFirstMessagesThenDelivers)
{
    auto log = Environment()->DebugLog();
    // The log belongs to the environment and not to this test, so the level is kept and put back
    // below.
    const int level = log->GetLogLevel();
    log->SetLogLevel(2);
    log->SetLogEnabled(L"JsonMessageXchange", true);
    // Replaces the fixture's engine, which was created before the log settings above were made.
    engine = CreateJsonMessageXchange(L"server", 17);
    testing_support::Collector records(*log);

    // The first message is refused, the second one names the peer.
    ASSERT_TRUE(engine
                    ->Init(*reactor, handlers.Info([](const JsonMsg& msg) {
                        // An empty answer leaves the connection waiting for a login, and the next
                        // message is offered to the login handler again. A non-empty answer
                        // becomes the connection's id and ends the login.
                        return msg.GetMsgId() == 2 ? std::wstring(L"peer-7") : std::wstring();
                    }))
                    .IsOk());
    std::unique_ptr<Peer> peer;
    auto connect = Accept(Listen(), peer);
    ASSERT_NE(connect, nullptr);
    EXPECT_EQ(handlers.Calls("connect").front().index, 17u);
    EXPECT_FALSE(connect->IsOutgoingConnection());

    // All four frames go out in one write, so the switch from login to delivery happens in the
    // middle of the data: 1 is refused, 2 logs in and is used up by that, 3 and 4 reach the
    // message handler.
    peer->Write(Frame(1) + Frame(2) + Frame(3) + Frame(4));
    ASSERT_TRUE(handlers.WaitCount("message", 2));
    EXPECT_EQ(handlers.Ids("login"), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(handlers.Ids("message"), (std::vector<uint32_t>{3, 4}));
    EXPECT_EQ(handlers.Calls("login").front().index, 17u);
    EXPECT_EQ(connect->GetId(), L"peer-7");

    const std::vector<std::wstring> texts = records.Texts();
    log->SetLogLevel(level);
    log->SetLogEnabled(L"JsonMessageXchange", false);
    auto has = [&](const std::wstring& text) {
        return std::any_of(texts.begin(), texts.end(), [&](const std::wstring& t) { return t == text; });
    };
    EXPECT_TRUE(has(L"JsonMessageXchange: server: JsonTcpManager init & start OK"));
    EXPECT_TRUE(has(L"JsonMessageXchange: server: JSON TCP-server started OK -- 127.0.0.1:" +
                    std::to_wstring(engine->GetListenAddr().GetPort())));
    EXPECT_TRUE(
        has(L"JsonMessageXchange: server: TCP notification: Incoming TCP connection from address: \"" +
            connect->GetRemoteAddr() + L"\""));
    EXPECT_TRUE(has(L"JsonMessageXchange: server: (id=peer-7 addr=" + connect->GetRemoteAddr() +
                    L"): login handler has assigned peer ID"));
}

TEST_F(XchangeTest, WithoutALoginHandlerMessagesPassThePreprocessingFilterFirst)
{
    ASSERT_TRUE(engine->Init(*reactor, handlers.Info()).IsOk());
    std::unique_ptr<Peer> peer;
    auto connect = Accept(Listen(), peer);
    ASSERT_NE(connect, nullptr);
    std::atomic<int> filtered{0};
    // Set before the peer writes anything, so no message can slip past it. A true result withholds
    // the message from the message handler.
    connect->SetPreprocessingFilter([&](const std::shared_ptr<JsonMsg>& msg) {
        ++filtered;
        return msg->GetMsgId() == 2;
    });

    peer->Write(Frame(1) + Frame(2) + Frame(3));
    // Messages come in order, so once 3 is logged the filter has seen all three, though only 1 and
    // 3 were delivered.
    ASSERT_TRUE(handlers.WaitCount("message", 2));
    EXPECT_EQ(handlers.Ids("message"), (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(filtered.load(), 3);
    EXPECT_TRUE(connect->GetId().empty());
}

TEST_F(XchangeTest, TheDisconnectHandlerGetsNoTextOnACloseAndTheShortTextOnAnError)
{
    ASSERT_TRUE(engine->Init(*reactor, handlers.Info()).IsOk());
    const uint16_t port = Listen();
    std::unique_ptr<Peer> closing;
    std::unique_ptr<Peer> failing;
    auto closed = Accept(port, closing);
    auto failed = Accept(port, failing);
    ASSERT_NE(closed, nullptr);
    ASSERT_NE(failed, nullptr);

    closing->Close();
    // Waiting here before the second connection is broken fixes the order of the log: entry 0 is
    // the close, entry 1 the error.
    ASSERT_TRUE(handlers.WaitCount("disconnect", 1));
    // A text over the size cap can not be read on: the connection fails.
    failing->Write(std::string(JsonMsgSizeLimits::defaultMaxTextSize + 1, ' '));
    ASSERT_TRUE(handlers.WaitCount("disconnect", 2));

    const auto calls = handlers.Calls("disconnect");
    EXPECT_EQ(calls[0].connect, closed);
    EXPECT_FALSE(calls[0].hasText);
    EXPECT_EQ(calls[1].connect, failed);
    ASSERT_TRUE(calls[1].hasText);
    EXPECT_NE(calls[1].text.find(L"JSON parse error"), std::wstring::npos) << calls[1].text;
    EXPECT_EQ(calls[1].text.find(L'\n'), std::wstring::npos) << "the short text is one line";
}

TEST_F(XchangeTest, AnOutgoingConnectionCarriesItsIdAndNeverLogsIn)
{
    // Both engines get a login handler, each with an answer of its own. Had the client run a login
    // on its outgoing connection, the id would have become "y" instead of staying "link-a".
    ASSERT_TRUE(
        engine->Init(*reactor, handlers.Info([](const JsonMsg&) { return std::wstring(L"x"); })).IsOk());
    const uint16_t port = Listen();

    HandlerLog clientHandlers;
    auto client = CreateJsonMessageXchange(L"client", 3);
    ASSERT_TRUE(client->Init(*reactor, clientHandlers.Info([](const JsonMsg&) { return std::wstring(L"y"); }))
                    .IsOk());
    std::shared_ptr<IJsonTcpConnect> out;
    ASSERT_TRUE(client->ConnectToJsonServer(out, L"127.0.0.1", port, L"link-a", false).IsOk());
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(clientHandlers.WaitCount("connect", 1));
    EXPECT_EQ(clientHandlers.Calls("connect").front().connect, out);
    EXPECT_TRUE(out->IsOutgoingConnection());

    ASSERT_TRUE(handlers.WaitCount("connect", 1));
    auto accepted = handlers.Calls("connect").front().connect;
    JsonMsgOk msg;
    // The server side speaks first, so the client's first incoming message is the one that would
    // trigger a login. It has to go straight to the message handler.
    ASSERT_TRUE(accepted->Post(msg).IsOk());
    ASSERT_TRUE(clientHandlers.WaitCount("message", 1));
    EXPECT_TRUE(clientHandlers.Calls("login").empty());
    EXPECT_EQ(out->GetId(), L"link-a");
    client.reset();
}

TEST_F(XchangeTest, CallsBeforeInitFailAndASecondListenerIsNotOpened)
{
    std::shared_ptr<IJsonTcpConnect> out;
    ErrInfo listen = engine->StartJsonServer(L"127.0.0.1", 0, false);
    ErrInfo connect = engine->ConnectToJsonServer(out, L"127.0.0.1", 9, L"a", false);
    EXPECT_EQ(FirstLine(listen),
              L"JsonMessageXchange: server: Wrong call to StartJsonServer() before Init()");
    EXPECT_EQ(FirstLine(connect), L"JsonMessageXchange: server: (id=a addr=127.0.0.1:9): Wrong call to "
                                  L"ConnectToJsonServer() before Init()");
    // The failed connect must not leave a connection object behind in the output argument.
    EXPECT_EQ(out, nullptr);
    listen.Silent();
    connect.Silent();

    ASSERT_TRUE(engine->Init(*reactor, handlers.Info()).IsOk());
    const uint16_t port = Listen();
    ASSERT_NE(port, 0);
    // Whatever its arguments, a second call leaves the listener as it is.
    EXPECT_TRUE(engine->StartJsonServer(L"127.0.0.1", 0, true).IsOk());
    EXPECT_EQ(engine->GetListenAddr().GetPort(), port);

    // Stopped, then initialised again, it listens again.
    engine->Stop();
    EXPECT_FALSE(engine->GetListenAddr().IsSet());
    ASSERT_TRUE(engine->Init(*reactor, handlers.Info()).IsOk());
    // The system picks the port anew, so it is only checked for not being 0 and not compared with
    // the first one.
    const uint16_t again = Listen();
    ASSERT_NE(again, 0);
    std::unique_ptr<Peer> peer;
    // An open port alone would not show that the handlers given to the second Init are in use; the
    // logged connect call does.
    EXPECT_NE(Accept(again, peer), nullptr);
}

// A manager that only counts, and whose Start can fail.
class CountingManager : public IJsonTcpManager
{
public:
    explicit CountingManager(bool startFails) : _startFails(startFails) {}

    uint64_t GetIndex() const override { return 0; }
    ErrInfo Init(const JsonTcpManagerInfo&) override { return ErrInfo("Init", __FILE__, __LINE__); }
    // A failing Start returns before _started is set, so IsStarted stays false for that manager.
    ErrInfo Start() override
    {
        ErrInfo err("Start", __FILE__, __LINE__);
        if (_startFails)
            return err.StrError(L"no start today");
        _started = true;
        return err;
    }
    void Stop() override
    {
        _started = false;
        ++stops;
    }
    bool IsStarted() const override { return _started.load(); }
    ErrInfo CreateClientConnect(std::shared_ptr<IJsonTcpConnect>&, const SockAddr&, const SockAddr&,
                                const std::wstring&, bool) override
    {
        return ErrInfo("CreateClientConnect", __FILE__, __LINE__);
    }
    ErrInfo StartListen(const SockAddr&, bool) override { return ErrInfo("StartListen", __FILE__, __LINE__); }
    void StopListen() override {}
    void IdleBackground() override { ++passes; }
    SockAddr GetListenAddr() const override { return {}; }

    // Atomic because the test thread reads the counters while the engine may be calling the
    // manager.
    std::atomic<int> passes{0};
    std::atomic<int> stops{0};

private:
    const bool _startFails;
    std::atomic<bool> _started{false};
};

TEST_F(XchangeTest, AManagerThatFailsToStartLeavesTheErrorRecordAndNoKeepAlivePass)
{
    auto log = Environment()->DebugLog();
    log->SetLogEnabled(L"JsonMessageXchange", true);
    testing_support::Collector records(*log);
    // Makes a creator that ignores its arguments and returns the manager built beforehand, so the
    // test keeps a handle on the very object the engine uses and can read its counters.
    auto creator = [](std::shared_ptr<CountingManager> manager) {
        return [manager](const ComponentInfo&, uint64_t, INetManager&) { return manager; };
    };
    auto good = std::make_shared<CountingManager>(false);
    auto bad = std::make_shared<CountingManager>(true);
    auto running = CreateJsonMessageXchange(L"good", 1, creator(good));
    auto failing = CreateJsonMessageXchange(L"bad", 2, creator(bad));

    JsonMessageXchangeInfo info = handlers.Info();
    // A short period, so that several passes fit easily into the wait below.
    info.idlePeriodMs = 5;
    ASSERT_TRUE(running->Init(*reactor, info).IsOk());
    ErrInfo failed = failing->Init(*reactor, info);
    EXPECT_EQ(FirstLine(failed), L"no start today");
    failed.Silent();
    // The engine stops the manager even though its Start failed, and does so once.
    EXPECT_EQ(bad->stops.load(), 1);

    // The pass is armed again after each run: the running engine makes several while the other makes none.
    ASSERT_TRUE(WaitUntil([&] { return good->passes.load() >= 3; }));
    // Checked only after the running engine has made three passes with the same period, so a pass
    // armed for the failed engine would have had time to show.
    EXPECT_EQ(bad->passes.load(), 0);

    const std::vector<std::wstring> texts = records.Texts();
    log->SetLogEnabled(L"JsonMessageXchange", false);
    std::vector<std::wstring> badRecords;
    // rfind with position 0 matches at the start only. This keeps the failing engine's manager
    // records and leaves out those of the good engine, which logs to the same place.
    std::copy_if(texts.begin(), texts.end(), std::back_inserter(badRecords), [](const std::wstring& t) {
        return t.rfind(L"JsonMessageXchange: bad: JsonTcpManager", 0) == 0;
    });
    EXPECT_EQ(badRecords,
              std::vector<std::wstring>{L"JsonMessageXchange: bad: JsonTcpManager init & start ERROR: "
                                        L"Error: no start today"});
}

}  // namespace
