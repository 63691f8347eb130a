#include "messaging/json_double_tcp_client.h"
#include "messaging/json_msg_builtin.h"
#include "runtime/test_support.h"
#include "two_link_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Network;
using namespace twolink_test;
using jsontcp_test::PipeSink;
using jsontcp_test::SharedPacket;
using jsontcp_test::WaitUntil;

namespace {

constexpr auto kLinkChanged = JsonMsgChanEvent::LinkStateChanged;
constexpr auto kQueued = JsonMsgChanEvent::MessageQueued;

// A two-link client on its own reactor against a LinkServer, plain or TLS.
class TwoLinkFixture : public ::testing::Test
{
protected:
    virtual bool Tls() const { return false; }

    static const TwoAddressCertificates& Certs()
    {
        static const TwoAddressCertificates certs;
        return certs;
    }

    void SetUp() override
    {
        if (Tls()) {
            ASSERT_TRUE(Certs().ok) << "openssl could not make the test certificates";
            ASSERT_TRUE(Certs().Install());
        }
        server = std::make_unique<LinkServer>(Tls());
        ASSERT_TRUE(server->ok);
    }
    void TearDown() override
    {
        client.reset();
        // The last references to connections may drop on the reactor thread: join it before the pipes go.
        reactor->Stop();
        server.reset();
    }

    // Short waits, so that reconnects take a fraction of a second.
    JsonDoubleTcpClientCrParams Fast()
    {
        JsonDoubleTcpClientCrParams params;
        params.name = L"two";
        params.eventCallback = events.Callback();
        params.pipeManager = pipes;
        params.connectWaitMs = 1000;
        params.retryWaitMs = 200;
        params.passPeriodMs = 20;
        return params;
    }

    void Make(const JsonDoubleTcpClientCrParams& params)
    {
        client = CreateJsonDoubleTcpClient(*reactor, params);
    }

    // Both links up, seen from both ends.
    void ConnectBoth(const JsonDoubleTcpClientCrParams& params)
    {
        Make(params);
        ASSERT_TRUE(client->SetupConnections(server->BothLinks()).IsOk());
        ASSERT_TRUE(events.WaitCount(kLinkChanged, 2));
        ASSERT_EQ(client->ConnectionsState(), 3u);
        ASSERT_NE(server->WaitAccepted(0, 0), nullptr);
        ASSERT_NE(server->WaitAccepted(1, 0), nullptr);
    }

    // The ids read until the marker's (included); stops short after 5 s.
    std::vector<uint32_t> ReadUntil(uint32_t marker)
    {
        std::vector<uint32_t> ids;
        WaitUntil([&] {
            while (auto msg = client->GetMessage())
                ids.push_back(msg->GetMsgId());
            return std::find(ids.begin(), ids.end(), marker) != ids.end();
        });
        return ids;
    }

    // Waits for a reconnected link's new connection at the server.
    void WaitBack(size_t link, size_t accepted)
    {
        ASSERT_TRUE(WaitUntil([&] { return client->IsConnected(1u << link); }));
        ASSERT_NE(server->WaitAccepted(link, accepted), nullptr);
    }

    std::unique_ptr<INetManager> reactor{NetFactory::CreateNetManager(L"TwoLinkClient", true, 0, false)};
    std::shared_ptr<PacketPipeManager> pipes = std::make_shared<PacketPipeManager>();
    ClientEvents events;
    CountingClock filterClock;
    std::unique_ptr<LinkServer> server;
    std::shared_ptr<IJsonDoubleTcpClient> client;
};

class TwoLinkTest : public TwoLinkFixture, public ::testing::WithParamInterface<bool>
{
protected:
    bool Tls() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Transports, TwoLinkTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Tls" : "Plain";
                         });

TEST_F(TwoLinkFixture, BeforeSetupNothingIsConnectedAndNothingIsSent)
{
    Make(Fast());
    EXPECT_FALSE(client->IsConnected(3));
    EXPECT_EQ(client->ConnectionsState(), 0u);
    EXPECT_FALSE(client->SendMessage(JsonMsgOk()));
    EXPECT_EQ(client->GetMessage(), nullptr);
    EXPECT_EQ(client->GetKeepAliveSettings(), JsonTcpKeepAliveSettings{});
    client->CleanupConnections();
    EXPECT_EQ(events.Count(kLinkChanged), 0u);
}

TEST_P(TwoLinkTest, LinksComeUpOneByOneWithOneEventEachAndMessagesGoOutOnBoth)
{
    // Link 1's address listens only later.
    server->StopListening(1);
    Make(Fast());
    ASSERT_TRUE(client->SetupConnections(server->BothLinks()).IsOk());
    ASSERT_TRUE(events.WaitCount(kLinkChanged, 1));
    EXPECT_EQ(client->ConnectionsState(), 1u);
    EXPECT_TRUE(client->IsConnected(1));
    EXPECT_FALSE(client->IsConnected(2));

    ASSERT_TRUE(server->Listen(1, server->Port(1)));
    ASSERT_TRUE(events.WaitCount(kLinkChanged, 2));
    EXPECT_EQ(client->ConnectionsState(), 3u);
    EXPECT_TRUE(client->IsConnected(2));
    EXPECT_EQ(events.Count(kLinkChanged), 2u);

    ASSERT_NE(server->WaitAccepted(1, 0), nullptr);
    const JsonMsgOk msg;
    EXPECT_TRUE(client->SendMessage(msg));
    ASSERT_TRUE(server->WaitReceived(0, 1));
    ASSERT_TRUE(server->WaitReceived(1, 1));
    EXPECT_EQ(server->Received(0), std::vector<uint32_t>{msg.GetMsgId()});
    EXPECT_EQ(server->Received(1), std::vector<uint32_t>{msg.GetMsgId()});
}

TEST_P(TwoLinkTest, AMessageSentOnBothLinksIsQueuedOnce)
{
    ASSERT_NO_FATAL_FAILURE(ConnectBoth(Fast()));
    const JsonMsgOk twice;
    const JsonMsgOk after0;
    const JsonMsgOk after1;
    server->PostOnBoth(twice);
    server->Post(0, after0);
    server->Post(1, after1);
    // Every handled message raises the event while the queue holds something, the dropped copy too.
    ASSERT_TRUE(events.WaitCount(kQueued, 4));

    std::vector<uint32_t> ids;
    while (auto msg = client->GetMessage())
        ids.push_back(msg->GetMsgId());
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[0], twice.GetMsgId());
    std::sort(ids.begin() + 1, ids.end());
    EXPECT_EQ(ids[1], std::min(after0.GetMsgId(), after1.GetMsgId()));
    EXPECT_EQ(ids[2], std::max(after0.GetMsgId(), after1.GetMsgId()));
    EXPECT_EQ(client->GetMessage(), nullptr);
}

TEST_P(TwoLinkTest, AnIdIsForgottenAfterTheFilterLifetimeOnceAPassRan)
{
    JsonDoubleTcpClientCrParams params = Fast();
    params.filterClock = filterClock.Function();
    ASSERT_NO_FATAL_FAILURE(ConnectBoth(params));

    // Within the lifetime the second copy is dropped, however late it comes.
    const JsonMsgOk early;
    const JsonMsgOk marker1;
    server->Post(0, early);
    EXPECT_EQ(ReadUntil(early.GetMsgId()), std::vector<uint32_t>{early.GetMsgId()});
    server->Post(1, early);
    server->Post(1, marker1);
    EXPECT_EQ(ReadUntil(marker1.GetMsgId()), std::vector<uint32_t>{marker1.GetMsgId()});

    const JsonMsgOk late;
    const JsonMsgOk marker2;
    server->Post(0, late);
    EXPECT_EQ(ReadUntil(late.GetMsgId()), std::vector<uint32_t>{late.GetMsgId()});
    filterClock.AdvanceMs(1001);
    // The background pass's expiry reads the clock; nothing else is in flight.
    ASSERT_TRUE(filterClock.WaitRead());
    server->Post(1, late);
    server->Post(1, marker2);
    EXPECT_EQ(ReadUntil(marker2.GetMsgId()), (std::vector<uint32_t>{late.GetMsgId(), marker2.GetMsgId()}));
}

TEST_P(TwoLinkTest, ADroppedLinkComesBackAfterTheRetryWait)
{
    JsonDoubleTcpClientCrParams params = Fast();
    params.connectWaitMs = 500;
    params.retryWaitMs = 2500;
    params.passPeriodMs = 250;
    ASSERT_NO_FATAL_FAILURE(ConnectBoth(params));

    const auto dropped = std::chrono::steady_clock::now();
    server->Drop(0);
    ASSERT_TRUE(events.WaitCount(kLinkChanged, 3));
    EXPECT_EQ(client->ConnectionsState(), 2u);
    EXPECT_FALSE(client->IsConnected(1));
    // One link is enough to send.
    const JsonMsgOk msg;
    EXPECT_TRUE(client->SendMessage(msg));
    EXPECT_TRUE(server->WaitReceived(1, 1));

    ASSERT_TRUE(events.WaitCount(kLinkChanged, 4, 6000ms));
    const auto back = std::chrono::steady_clock::now() - dropped;
    EXPECT_EQ(client->ConnectionsState(), 3u);
    EXPECT_EQ(events.Count(kLinkChanged), 4u);
    EXPECT_GE(back, 2500ms);
    // The retry wait, at most one pass period more, and the connect itself.
    EXPECT_LT(back, 3500ms);
    EXPECT_NE(server->WaitAccepted(0, 1), nullptr);
}

TEST_P(TwoLinkTest, BothLinksDownClearsTheFilterAndNothingCanBeSent)
{
    ASSERT_NO_FATAL_FAILURE(ConnectBoth(Fast()));
    const JsonMsgOk msg;
    server->Post(0, msg);
    EXPECT_EQ(ReadUntil(msg.GetMsgId()), std::vector<uint32_t>{msg.GetMsgId()});

    server->Drop(0);
    server->Drop(1);
    ASSERT_TRUE(events.WaitCount(kLinkChanged, 4));
    EXPECT_EQ(client->ConnectionsState(), 0u);
    EXPECT_FALSE(client->SendMessage(JsonMsgOk()));

    ASSERT_NO_FATAL_FAILURE(WaitBack(1, 1));
    // The first copy was seen before both links went down; the second one is new again.
    const JsonMsgOk marker;
    server->Post(1, msg);
    server->Post(1, marker);
    EXPECT_EQ(ReadUntil(marker.GetMsgId()), (std::vector<uint32_t>{msg.GetMsgId(), marker.GetMsgId()}));
}

TEST_P(TwoLinkTest, CleanupRaisesOneEventKeepsTheQueueAndSetupStartsOver)
{
    ASSERT_NO_FATAL_FAILURE(ConnectBoth(Fast()));
    const JsonMsgOk kept;
    server->Post(0, kept);
    ASSERT_TRUE(events.WaitCount(kQueued, 1));

    client->CleanupConnections();
    EXPECT_EQ(events.Count(kLinkChanged), 3u);
    EXPECT_EQ(client->ConnectionsState(), 0u);
    EXPECT_FALSE(client->IsConnected(3));
    EXPECT_FALSE(client->SendMessage(JsonMsgOk()));
    EXPECT_EQ(client->GetKeepAliveSettings(), JsonTcpKeepAliveSettings{});
    for (size_t link = 0; link < 2; ++link) {
        auto far = server->Latest(link);
        EXPECT_TRUE(WaitUntil([&] { return far->GetConnectState() == ITcpSock::Disconnected; })) << link;
    }
    auto msg = client->GetMessage();
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->GetMsgId(), kept.GetMsgId());
    client->CleanupConnections();
    EXPECT_EQ(events.Count(kLinkChanged), 3u);

    // Set up again, and once more while set up: the second call cleans up first.
    ASSERT_TRUE(client->SetupConnections(server->BothLinks()).IsOk());
    ASSERT_TRUE(events.WaitCount(kLinkChanged, 5));
    ASSERT_TRUE(client->SetupConnections(server->BothLinks()).IsOk());
    EXPECT_GE(events.Count(kLinkChanged), 6u);
    ASSERT_TRUE(events.WaitCount(kLinkChanged, 8));
    EXPECT_EQ(client->ConnectionsState(), 3u);
    // The far end holds a live connection of the last setup on each link. Over TLS it hears of a
    // connection only once the handshake is done, so one the second setup closed mid-handshake never
    // shows there: look for any connection after the first, not for the third.
    for (size_t link = 0; link < 2; ++link) {
        EXPECT_TRUE(WaitUntil([&] {
            for (size_t n = 1; n < server->Accepted(link); ++n) {
                const auto far = server->WaitAccepted(link, n, 0ms);
                if (far && far->GetConnectState() == ITcpSock::Connected) {
                    return true;
                }
            }
            return false;
        })) << link;
    }
}

TEST_P(TwoLinkTest, KeepAliveSettingsApplyToTheCurrentConnectionsOnly)
{
    JsonDoubleTcpClientCrParams params = Fast();
    params.keepAlive = {10000, 1000};
    ASSERT_NO_FATAL_FAILURE(ConnectBoth(params));
    EXPECT_EQ(client->GetKeepAliveSettings(), (JsonTcpKeepAliveSettings{10000, 1000}));
    client->SetKeepAliveSettings({4000, 500});
    EXPECT_EQ(client->GetKeepAliveSettings(), (JsonTcpKeepAliveSettings{4000, 500}));

    // A reconnected link starts with the creation settings.
    server->Drop(0);
    ASSERT_TRUE(events.WaitCount(kLinkChanged, 3));
    EXPECT_EQ(client->GetKeepAliveSettings(), (JsonTcpKeepAliveSettings{4000, 500}));
    ASSERT_NO_FATAL_FAILURE(WaitBack(0, 1));
    EXPECT_EQ(client->GetKeepAliveSettings(), (JsonTcpKeepAliveSettings{10000, 1000}));
}

TEST_F(TwoLinkFixture, ReceivedBinaryFramesGoToTheLinksPipeWhileReceivingIsOn)
{
    JsonDoubleTcpClientParams links = server->BothLinks();
    links.link0.recvPipeName = L"two-in-0";
    PipeSink sink(*pipes, L"two-in-0");
    Make(Fast());
    ASSERT_TRUE(client->SetupConnections(links).IsOk());
    ASSERT_TRUE(events.WaitCount(kLinkChanged, 2));
    ASSERT_NE(server->WaitAccepted(0, 0), nullptr);

    ASSERT_TRUE(server->Latest(0)->Post(SharedPacket("frame-1")).IsOk());
    ASSERT_TRUE(sink.WaitPackets(1));

    client->SetBinPipesEnabled(true, false);
    const JsonMsgOk marker;
    ASSERT_TRUE(server->Latest(0)->Post(SharedPacket("frame-2")).IsOk());
    server->Post(0, marker);
    EXPECT_EQ(ReadUntil(marker.GetMsgId()), std::vector<uint32_t>{marker.GetMsgId()});
    EXPECT_EQ(sink.Packets(), std::vector<std::string>{"frame-1"});
}

TEST_F(TwoLinkFixture, AFullQueueDropsNewMessagesWithOneRecordPerEpisode)
{
    testing_support::Collector records(*Environment()->DebugLog());
    JsonDoubleTcpClientCrParams params = Fast();
    params.maxQueuedMessages = 2;
    ASSERT_NO_FATAL_FAILURE(ConnectBoth(params));

    std::vector<std::unique_ptr<JsonMsgOk>> sent;
    auto post = [&](size_t count) {
        for (size_t i = 0; i < count; ++i) {
            sent.push_back(std::make_unique<JsonMsgOk>());
            server->Post(0, *sent.back());
        }
    };
    post(4);
    ASSERT_TRUE(events.WaitCount(kQueued, 4));
    EXPECT_EQ(client->GetDroppedMessageCount(), 2u);
    EXPECT_EQ(ReadUntil(sent[1]->GetMsgId()),
              (std::vector<uint32_t>{sent[0]->GetMsgId(), sent[1]->GetMsgId()}));

    // Read down, it takes messages again; the next overflow is a new episode.
    post(4);
    ASSERT_TRUE(events.WaitCount(kQueued, 8));
    EXPECT_EQ(client->GetDroppedMessageCount(), 4u);
    EXPECT_EQ(ReadUntil(sent[5]->GetMsgId()),
              (std::vector<uint32_t>{sent[4]->GetMsgId(), sent[5]->GetMsgId()}));

    size_t full = 0;
    for (const auto& text : records.Texts())
        full += text.rfind(L"JsonDoubleTcpClient: two: Received-message queue is full (2 messages)", 0) == 0;
    EXPECT_EQ(full, 2u);
}

// Links that can not connect, with the time between two attempts.
TEST(TwoLinkUnreachable, SetupSucceedsAndTheLinksAreRetriedInTheBackground)
{
    uint16_t closedPort = 0;
    {
        jsontcp_test::PeerListener gone;
        closedPort = gone.port;
    }
    const struct
    {
        const char* what;
        const wchar_t* localHost;
        uint32_t periodMs;
        const wchar_t* setupRecord;
    } cases[] = {
        // The connect starts, fails later and is given up after the connect wait.
        {"closed port", L"", 100 + 300, L"SetupConnections: successful"},
        // The connect fails at once: the retry wait runs twice.
        {"address not ours", L"10.255.255.1", 2 * 300, L"SetupConnections: not connected yet; keep trying"},
    };
    auto log = Environment()->DebugLog();
    const int level = log->GetLogLevel();
    log->SetLogLevel(2);
    log->SetLogEnabled(L"JsonDoubleTcpClient-unreachable", true);
    std::unique_ptr<INetManager> reactor{NetFactory::CreateNetManager(L"Unreachable", true, 0, false)};
    for (const auto& c : cases) {
        testing_support::Collector records(*log);
        ClientEvents events;
        JsonDoubleTcpClientCrParams params;
        params.name = L"unreachable";
        params.eventCallback = events.Callback();
        params.connectWaitMs = 100;
        params.retryWaitMs = 300;
        params.passPeriodMs = 10;
        auto client = CreateJsonDoubleTcpClient(*reactor, params);
        JsonDoubleTcpClientParams links;
        for (JsonTcpConnectParams* link : {&links.link0, &links.link1}) {
            link->localHost = c.localHost;
            link->remoteHost = L"127.0.0.1";
            link->remotePort = closedPort;
        }
        ASSERT_TRUE(client->SetupConnections(links).IsOk()) << c.what;

        const std::wstring attempt = L"JsonDoubleTcpClient: unreachable: _ConnectLink : init connection "
                                     L"ID=unreachable.link.0";
        std::vector<int64_t> times;
        bool setupRecord = false;
        // Each look at the records writes one of its own: look every 20 ms.
        for (const auto end = std::chrono::steady_clock::now() + 5s;
             times.size() < 3 && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
            times.clear();
            for (const auto& item : records.Items()) {
                if (item.text.rfind(attempt, 0) == 0)
                    times.push_back(item.time);
                setupRecord = setupRecord || item.text.find(c.setupRecord) != std::wstring::npos;
            }
        }
        ASSERT_GE(times.size(), 3u) << c.what;
        EXPECT_TRUE(setupRecord) << c.what;
        // A record is stamped a little after the clock reading its deadline counts from, and under a
        // sanitizer that gap can differ by tens of ms between two attempts.
        for (size_t i = 1; i < 3; ++i) {
            const int64_t ms = (times[i] - times[i - 1]) / 1000000;
            EXPECT_GE(ms, c.periodMs - 40) << c.what;
            EXPECT_LT(ms, c.periodMs + 250) << c.what;
        }
        EXPECT_EQ(client->ConnectionsState(), 0u) << c.what;
        client->CleanupConnections();
        EXPECT_EQ(events.Count(kLinkChanged), 0u) << c.what;
    }
    log->SetLogLevel(level);
    log->SetLogEnabled(L"JsonDoubleTcpClient-unreachable", false);
    reactor->Stop();
}

}  // namespace
