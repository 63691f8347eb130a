/*
 * Runs a UDP message manager against a plain loopback socket and checks both ends of the traffic.
 * Each test builds its manager or connection on the fixture's reactor. The traffic tests start it
 * on a free port, then compare what the peer socket gets with what the recording receiver was
 * told. Received messages are reported asynchronously, so tests wait on the receiver before
 * looking at its lists. Filters, factories and receivers are lent to the manager by raw pointer,
 * so a started manager is stopped before they go out of scope.
 */
#include "common/environment.h"
#include "json_udp_test_support.h"
#include "messaging/json_msg_builtin.h"
#include "messaging/json_udp_connect.h"
#include "messaging/json_udp_manager.h"
#include "messaging_test_support.h"
#include "runtime/test_support.h"

#include <gtest/gtest.h>

#include <string>

using namespace Network;
// Pattern and RecordingReceiver are named in full: the TCP tests have helpers of those names too.
using namespace jsonudp_test;

namespace {

// Answers false for messages named "secret".
class NoSecrets : public IJsonUdpSendFilter
{
public:
    // Counts before judging, so a suppressed message is counted too. The fields have no lock: read
    // them only when no send is running.
    bool AllowSend(IJsonUdpManager*, const std::shared_ptr<JsonMsg>& msg, const SockAddr& to) override
    {
        ++asked;
        lastTo = to;
        return msg->GetName() != L"secret";
    }
    int asked = 0;
    SockAddr lastTo;
};

class Secret : public JsonMsg
{
public:
    Secret() : JsonMsg(L"secret") {}
};

// Members are destroyed in reverse order, so the reactor outlives the receiver and the peer.
// Managers are locals of the tests and go before all three.
class JsonUdpManagerTest : public ::testing::Test
{
protected:
    NetManager reactor{L"JsonUdpManagerTest", true, false};
    jsonudp_test::RecordingReceiver receiver;
    UdpPeer peer;
};

}  // namespace

TEST_F(JsonUdpManagerTest, SendsOneDatagramPerMessageToTheGivenOrDefaultAddress)
{
    auto manager = JsonUdpFactory::CreateJsonUdpManager({L"Dev"}, reactor);
    UdpPeer other;
    NoSecrets filter;
    JsonUdpManagerInfo info;
    info.Receiver = &receiver;
    info.SendFilter = &filter;
    info.DefaultSendAddr = peer.Addr();
    ASSERT_TRUE(StartOnFreePort(*manager, info).IsOk());
    EXPECT_TRUE(manager->IsStarted());

    auto ok = std::make_shared<JsonMsgOk>();
    // The attachment makes the byte comparison below cover the part after the text's 0 byte as
    // well.
    ok->SetAttachment({1, 2, 3});
    ASSERT_TRUE(manager->SendDirect(ok, SockAddr()).IsOk());
    auto got = peer.Receive();
    ASSERT_TRUE(got && got->msg);
    // The same object is written out a second time here, so this holds only if sending left its id
    // and content unchanged.
    EXPECT_EQ(got->bytes, PacketBytes(*ok));
    EXPECT_EQ(got->from, manager->GetHostAddr());

    // A set address wins over the default.
    ASSERT_TRUE(manager->SendDirect(std::make_shared<JsonMsgPing>(), other.Addr()).IsOk());
    got = other.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Name(), L"ping");
    EXPECT_EQ(filter.lastTo, other.Addr());

    // The filter suppresses without an error and without a delivery report.
    EXPECT_TRUE(manager->SendDirect(std::make_shared<Secret>(), SockAddr()).IsOk());
    // Only a timeout can show that nothing came, so every passing run spends these 50 ms.
    EXPECT_FALSE(peer.Receive(50ms));
    // Asked for ok, ping and secret, which makes 3; only the first two were let through and
    // reported delivered. The peer acknowledged neither: this manager's report does not wait for
    // an answer.
    EXPECT_EQ(filter.asked, 3);
    EXPECT_EQ(receiver.Get(receiver.delivered).size(), 2u);
    manager->Stop();
    EXPECT_FALSE(manager->IsStarted());
}

TEST_F(JsonUdpManagerTest, RefusesSendsItCanNotMake)
{
    auto manager = JsonUdpFactory::CreateJsonUdpManager({L"Dev"}, reactor);
    JsonUdpManagerInfo info;
    info.Receiver = &receiver;
    // The 300 attachment bytes below exceed this limit on their own, whatever the text around them
    // takes.
    info.MaxDatagramSize = 200;
    ASSERT_TRUE(manager->Init(info).IsOk());

    auto big = std::make_shared<JsonMsgOk>();
    big->SetAttachment(jsonudp_test::Pattern(300));
    // The packet is written before the socket is looked at.
    EXPECT_EQ(manager->SendDirect(big, peer.Addr()).GetErrorStr(),
              L"Can not deserialize msg. Packet too small");
    // This message fits, so it gets past the size check and fails on the socket, which does not
    // exist before Start.
    EXPECT_EQ(manager->SendDirect(std::make_shared<JsonMsgOk>(), peer.Addr()).GetErrorStr(), L"Bad socket");

    ASSERT_TRUE(manager->Start().IsOk());
    // No DefaultSendAddr was set, so an unset address has nothing to fall back on.
    EXPECT_EQ(manager->SendDirect(std::make_shared<JsonMsgOk>(), SockAddr()).GetErrorStr(),
              L"Bad send address");
    EXPECT_EQ(manager->SendDirect(big, peer.Addr()).GetErrorStr(),
              L"Can not deserialize msg. Packet too small");
    EXPECT_FALSE(peer.Receive(50ms));
    EXPECT_TRUE(receiver.Get(receiver.delivered).empty());
    manager->Stop();
}

TEST_F(JsonUdpManagerTest, HandsOverReceivedMessagesAndReportsUnreadableDatagrams)
{
    auto manager = JsonUdpFactory::CreateJsonUdpManager({L"Dev"}, reactor);
    messaging_test::TestFactory factory;
    JsonUdpManagerInfo info;
    info.Receiver = &receiver;
    // "login" is not a built-in type, so reading it takes this factory. It answers null for
    // "unknown", which makes that case unreadable.
    info.MsgFactory = &factory;
    ASSERT_TRUE(StartOnFreePort(*manager, info).IsOk());
    const SockAddr to = manager->GetHostAddr();

    using namespace std::string_literals;
    // The s suffix keeps the embedded 0 byte, because it takes the literal's full length.
    // Converted from a plain char pointer, the strings would end before it and every case would
    // turn into the first one.
    const std::string unreadable[] = {
        "no zero byte"s,
        "{\"msg\":\"ok\"}\0"s,                                  // no id
        "not json\0"s,                                          // not a message
        "{\"msg\":\"unknown\",\"msg_id\":1}\0"s,                // type nobody knows
        "{\"msg\":\"ok\",\"msg_id\":1,\"att\":4294967295}\0"s,  // attachment above the cap
    };
    for (const std::string& bytes : unreadable) {
        peer.SendRaw(bytes, to);
    }
    // The good message goes last, to show that the manager still reads after a run of bad
    // datagrams.
    messaging_test::LoginMsg login;
    login.name = L"user";
    peer.Send(login, to);
    ASSERT_TRUE(receiver.Wait([&] { return !receiver.received.empty(); }));
    // The message and the errors are awaited separately, so the test does not depend on which is
    // reported first.
    ASSERT_TRUE(receiver.Wait([&] { return receiver.errors.size() == std::size(unreadable); }));
    const auto received = receiver.Get(receiver.received);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].from, peer.Addr());
    EXPECT_EQ(received[0].msg->GetMsgId(), login.GetMsgId());
    // The cast is to a reference, so a wrong type throws and fails the test instead of giving a
    // null pointer to read through.
    EXPECT_EQ(dynamic_cast<messaging_test::LoginMsg&>(*received[0].msg).name, L"user");
    for (const auto& error : receiver.Get(receiver.errors)) {
        EXPECT_EQ(error, L"Bad message received");
    }
    manager->Stop();
}

TEST_F(JsonUdpManagerTest, RestartsOnStartAndStopsOnInit)
{
    auto manager = JsonUdpFactory::CreateJsonUdpManager({L"Dev"}, reactor);
    JsonUdpManagerInfo info;
    info.Receiver = &receiver;
    ASSERT_TRUE(StartOnFreePort(*manager, info).IsOk());
    const SockAddr host = manager->GetHostAddr();

    // The old socket is closed before the new one binds the same address.
    ASSERT_TRUE(manager->Start().IsOk());
    peer.Send(JsonMsgOk(), host);
    ASSERT_TRUE(receiver.Wait([&] { return receiver.received.size() == 1; }));

    // StartOnFreePort filled in the address in its own copy of info, so it has to be set here for
    // the manager to keep its port.
    info.HostAddr = host;
    ASSERT_TRUE(manager->Init(info).IsOk());
    EXPECT_FALSE(manager->IsStarted());
    // The address is still given although the manager is stopped.
    EXPECT_EQ(manager->GetHostAddr(), host);

    // A bound port makes a second manager's Start fail and leaves it stopped.
    ASSERT_TRUE(manager->Start().IsOk());
    auto second = JsonUdpFactory::CreateJsonUdpManager({}, reactor);
    ASSERT_TRUE(second->Init(info).IsOk());
    ErrInfo refused = second->Start();
    refused.Silent();
    EXPECT_FALSE(refused.IsOk());
    EXPECT_FALSE(second->IsStarted());
    manager->Stop();
}

TEST_F(JsonUdpManagerTest, LogsTrafficAtLevelFourUnderItsName)
{
    std::shared_ptr<IDebugLog> log = Environment()->DebugLog();
    // Puts the level back even when an ASSERT leaves the test early. The member log must stay
    // declared before level, whose initializer reads it.
    struct RestoreLevel
    {
        IDebugLog& log;
        const int level = log.GetLogLevel();
        ~RestoreLevel() { log.SetLogLevel(level); }
    } restore{*log};
    testing_support::Collector records(*log);
    log->SetLogLevel(4);
    {
        // An empty name falls back to the class name.
        auto manager = JsonUdpFactory::CreateJsonUdpManager({}, reactor);
        JsonUdpManagerInfo info;
        info.Receiver = &receiver;
        info.DefaultSendAddr = peer.Addr();
        ASSERT_TRUE(StartOnFreePort(*manager, info).IsOk());
        auto sent = std::make_shared<messaging_test::LoginMsg>();
        sent->name = L"out";
        // Serialize writes a non-empty password into the message, so it is there to be leaked if
        // the log line did not leave it out.
        sent->password = L"hunter2";
        ASSERT_TRUE(manager->SendDirect(sent, SockAddr()).IsOk());
        // Waiting for the outgoing datagram before the peer sends fixes the order of the two log
        // lines checked below.
        ASSERT_TRUE(peer.Receive());
        peer.Send(JsonMsgOk(), manager->GetHostAddr());
        ASSERT_TRUE(receiver.Wait([&] { return receiver.received.size() == 1; }));
        manager->Stop();
    }
    std::vector<std::wstring> lines;
    for (const auto& text : records.Texts()) {
        // Other records may be collected as well, such as those of starting and stopping; only the
        // traffic lines count here.
        if (text.find(L"MSG:") != std::wstring::npos) {
            lines.push_back(text);
        }
    }
    ASSERT_EQ(lines.size(), 2u);
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // line, with the message's id, is left open.
    EXPECT_EQ(lines[0].rfind(L"JsonUdpManager: MSG: -> (" + peer.Addr().ToString() + L") login : {", 0), 0u)
        << text::UTF16_UTF8(lines[0]);
    EXPECT_EQ(lines[0].find(L"hunter2"), std::wstring::npos);
    EXPECT_EQ(lines[1].rfind(L"JsonUdpManager: MSG: <- (" + peer.Addr().ToString() + L") ok : {", 0), 0u)
        << text::UTF16_UTF8(lines[1]);
}

TEST_F(JsonUdpManagerTest, ConnectionRefusesManagerSettingsAndZeroSegmentSize)
{
    auto connect = JsonUdpFactory::CreateJsonUdpConnect({L"Dev"}, reactor);
    // The call through the base reference picks the Init that takes plain manager settings, which
    // a connection answers with an error.
    IJsonUdpManager& asManager = *connect;
    EXPECT_EQ(asManager.Init(JsonUdpManagerInfo()).GetErrorStr(), L"Method not available");

    JsonUdpConnectInfo info;
    info.SegmentSize = 0;
    ErrInfo refused = connect->Init(info);
    refused.Silent();
    EXPECT_FALSE(refused.IsOk());
    // The smallest size that is not zero is taken, and by the same object: a refused Init does not
    // spoil it for the next one.
    info.SegmentSize = 1;
    EXPECT_TRUE(connect->Init(info).IsOk());
}
