/*
 * Runs the driver against fake servers on loopback addresses and checks what it stores, what it
 * sends back and what it hands to its paired driver. Most tests take the same path: servers first,
 * then PointAt, then Make, then a wait until the links are up, and after that messages posted from
 * the server side. Results come from other threads, so a test waits for a stored state or a
 * message count before it looks. To show that something did not happen, it lets the rig settle
 * first and then compares exact counts. The rig's recorded states, setups and resets are shared
 * with those threads and are read under its mutex.
 */
#include "server_link_test_support.h"

#include "engine/driver_factory.h"
#include "engine/messages/service_setup_message.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace link_test;
using Role = Redundancy::RedundancyRole;

namespace {

// Server A on 127.0.0.1 and 127.0.0.2, server B on 127.0.0.3.
struct ServerPair
{
    // Tests declare the pair before the rig. Locals are destroyed in reverse order, so the rig
    // with its driver goes first and the servers are still there while the links close.
    explicit ServerPair(bool tls) : a({L"127.0.0.1", L"127.0.0.2"}, tls), b({L"127.0.0.3"}, tls) {}
    FakeServer a;
    FakeServer b;
};

// NotConfigured and Disconnected both count as not connected, so a negated check cannot tell a
// lost link from one that was left out.
bool Connected(ClientConnectionState state)
{
    return state == ClientConnectionState::Connected;
}

// Brings the driver up against both servers over plain TCP and waits for A's two links and B's one.
void ConnectAll(LinkRig& rig, ServerPair& servers)
{
    // A failed ASSERT returns from this helper alone; the calling test carries on after it.
    ASSERT_TRUE(servers.a.ok && servers.b.ok);
    rig.PointAt(&servers.a, &servers.b, false);
    rig.Make();
    ASSERT_TRUE(
        rig.WaitState([](const auto& p) { return BothALinksUp(p) && Connected(p.ConnectionStateB0); }));
    // The driver's state and a server's accepted count are two views of the same link. Waiting for
    // both means a message posted next finds the links on the server's side too.
    ASSERT_TRUE(servers.a.WaitAccepted(2));
    ASSERT_TRUE(servers.b.WaitAccepted(1));
}

}  // namespace

// The worker is empty in both calls, so the reactor alone decides: with it the row gives a driver,
// without it a null pointer.
TEST(ServerLinkDriver, FactoryRowMakesTheDriverOnlyWithAReactor)
{
    LinkRig rig;
    std::shared_ptr<Network::INetManager> reactor(
        Network::NetFactory::CreateNetManager(L"Row", true, 0, false));
    std::shared_ptr<os::BackgroundWorker> worker;
    std::shared_ptr<Network::INetManager> none;
    quillon::DriverFactory factory;
    factory.AddKind(Velorum::Core::ServiceType::Velorum, quillon::CreateVelorumDriver);
    auto made = factory.Create(Velorum::Core::ServiceType::Velorum, {*rig.brain, worker, reactor});
    ASSERT_TRUE(made);
    EXPECT_EQ(made->GetServiceType(), Velorum::Core::ServiceType::Velorum);
    EXPECT_FALSE(factory.Create(Velorum::Core::ServiceType::Velorum, {*rig.brain, worker, none}));
    // The driver is released on the brain thread and before its reactor is stopped, so its
    // teardown still has a running reactor.
    rig.OnBrain([&] { made.reset(); });
    reactor->Stop();
}

TEST(ServerLinkDriver, LogsInOverTlsAndReportsLinkStatesToBothServers)
{
    LinkCertificates certs;
    ASSERT_TRUE(certs.ok);
    // The certificate and the verification setting are installed before the servers and the driver
    // exist, so the first handshakes already use them.
    ASSERT_TRUE(InstallTls(certs.Good(), true));
    ServerPair servers(true);
    ASSERT_TRUE(servers.a.ok && servers.b.ok);
    LinkRig rig;
    rig.PointAt(&servers.a, &servers.b, true);
    // Set before Make so that the driver is built with it; the login checked below has to carry
    // the same number.
    rig.Settings()->SelfRtpPort = 17010;
    rig.Make();

    ASSERT_TRUE(rig.WaitState([](const auto& p) {
        return BothALinksUp(p) && Connected(p.ConnectionStateB0) && Connected(p.OverallConnState);
    }));
    // B has one address: its second link is not configured.
    EXPECT_EQ(rig.Part(rig.Last())->ConnectionStateB1, ClientConnectionState::NotConfigured);

    // One "login" for every stored state in which a link of A came up.
    size_t comingUpA = 0;
    {
        // The driver may still store states from its own threads, so the list stays locked for the
        // whole walk.
        std::lock_guard lock(rig.mutex);
        const quillon::VelorumSpecificState* before = nullptr;
        for (const auto& state : rig.states) {
            const auto* now = LinkRig::Part(state);
            // Counts states, not links. If A0 and A1 come up in one stored state, that gives one
            // login; if A0 comes up in one state and A1 in the next, it gives two. This is why the
            // expected number is worked out from the record and not fixed.
            if (before && now &&
                ((!Connected(before->ConnectionStateA0) && Connected(now->ConnectionStateA0)) ||
                 (!Connected(before->ConnectionStateA1) && Connected(now->ConnectionStateA1)))) {
                ++comingUpA;
            }
            // Copied even when it is null: a state without the driver's part then breaks the
            // comparison for the state after it as well.
            before = now;
        }
    }
    ASSERT_GE(comingUpA, 1u);
    ASSERT_TRUE(servers.a.WaitCount(L"login", comingUpA));
    ASSERT_TRUE(servers.b.WaitCount(L"login", 1));
    rig.Settle();
    // The wait above shows that enough logins came. Equality after settling shows that there was
    // no extra one.
    EXPECT_EQ(servers.a.Count(L"login"), comingUpA);

    const auto login = servers.a.All<Peer::JsonMsgBasicLogin>(L"login").front();
    EXPECT_EQ(login->peerType, Velorum::Core::DeviceType::QUILLON);
    EXPECT_EQ(login->peerId, L"Link");
    EXPECT_EQ(login->guid, L"Link");
    ASSERT_TRUE(login->capabilities);
    EXPECT_EQ(login->capabilities->RtpOverTcp, std::optional<bool>(true));
    EXPECT_EQ(login->capabilities->ServiceTypeOpt, Velorum::Core::ServiceType::Generator);
    EXPECT_EQ(login->deviceName, L"test@host");
    EXPECT_EQ(login->rtpAddr, L"127.0.0.1");
    EXPECT_EQ(login->rtpPort, 17010);
    EXPECT_EQ(login->tcpAddrServerA, L"127.0.0.1");
    EXPECT_EQ(login->tcpAddrServerA2, L"127.0.0.2");
    EXPECT_EQ(login->tcpPortServerA, servers.a.port);
    // A login sent to A names B's address and port too, so each login describes the whole pair.
    EXPECT_EQ(login->tcpAddrServerB, L"127.0.0.3");
    EXPECT_EQ(login->tcpPortServerB, servers.b.port);
    EXPECT_EQ(login->numChans, 4);
    // One bit for each of the four channels: (1 << 4) - 1 = 0xF.
    EXPECT_EQ(login->chanMask, std::optional<uint32_t>(0xFu));
    EXPECT_EQ(login->protocolVersion, 5);
    EXPECT_EQ(login->rtpSyncProtocolVersion, 1);
    EXPECT_FALSE(login->buildVer.empty());
    EXPECT_TRUE(login->login.empty());
    EXPECT_TRUE(login->password.empty());

    // Every stored change of the links reaches both servers; the last one says what is up.
    ASSERT_TRUE(servers.a.WaitCount(L"connections_state", 1));
    ASSERT_TRUE(servers.b.WaitCount(L"connections_state", 1));
    // Taking the last element needs a non-empty list, which the two waits above guarantee.
    auto lastReport = [](FakeServer& server) {
        return server.All<Peer::JsonMsgConnectState>(L"connections_state").back();
    };
    ASSERT_TRUE(rig.WaitState([](const auto&) { return true; }));
    // A copy, so both servers are compared with the same state even if another one is stored
    // meanwhile.
    const auto wanted = *rig.Part(rig.Last());
    for (FakeServer* server : {&servers.a, &servers.b}) {
        bool matched = false;
        // Reports can trail the stored state, so an older one is no failure yet. Up to 50 tries of
        // at most 100 ms each give a server about 5 s to catch up.
        for (int i = 0; i < 50 && !matched; ++i) {
            const auto report = lastReport(*server);
            // The driver numbers a server's links from 0 and the report from 1: ConnectionStateA0
            // is compared with stateA1, and ConnectionStateA1 with stateA2.
            matched =
                report->stateA1 == wanted.ConnectionStateA0 && report->stateA2 == wanted.ConnectionStateA1 &&
                report->stateB1 == wanted.ConnectionStateB0 && report->stateB2 == wanted.ConnectionStateB1;
            // Waits for one report more than there are now. If the matching report slips in just
            // before the count is taken, this wait merely times out and the next try finds it.
            if (!matched) {
                server->WaitCount(L"connections_state", server->Count(L"connections_state") + 1, 100ms);
            }
        }
        EXPECT_TRUE(matched);
    }
}

TEST(ServerLinkDriver, ServerWithoutAddressesStaysDisabled)
{
    ServerPair servers(false);
    ASSERT_TRUE(servers.a.ok && servers.b.ok);
    LinkRig rig;
    // A null server leaves B's addresses out of the settings. B listens all the same, so its zero
    // counts below mean that the driver did not try it, not that it could not be reached.
    rig.PointAt(&servers.a, nullptr, false);
    rig.Make();
    ASSERT_TRUE(rig.WaitState(BothALinksUp));
    ASSERT_TRUE(servers.a.WaitCount(L"login", 1));
    rig.Settle();
    const auto* part = rig.Part(rig.Last());
    EXPECT_EQ(part->ConnectionStateB0, ClientConnectionState::NotConfigured);
    EXPECT_EQ(part->ConnectionStateB1, ClientConnectionState::NotConfigured);
    EXPECT_EQ(servers.b.Accepted(), 0u);
    EXPECT_EQ(servers.b.Count(L"login"), 0u);
}

// Both rounds use the same foreign certificate and differ in the verification flag alone, so the
// flag explains the different outcome. The braces end each round's rig and then its server before
// the next certificate is installed.
TEST(ServerLinkDriver, ForeignCertificateIsRefusedUnlessVerificationIsOff)
{
    LinkCertificates certs;
    ASSERT_TRUE(certs.ok);
    {
        ASSERT_TRUE(InstallTls(certs.Foreign(), true));
        FakeServer a({L"127.0.0.1", L"127.0.0.2"}, true);
        ASSERT_TRUE(a.ok);
        LinkRig rig;
        rig.PointAt(&a, nullptr, true);
        rig.Make();
        // The handshakes fail: nothing comes up and nothing is sent.
        EXPECT_FALSE(rig.WaitState([](const auto& p) { return Connected(p.OverallConnState); }, 1500ms));
        EXPECT_EQ(rig.Part(rig.Last())->ConnectionStateA0, ClientConnectionState::Disconnected);
        EXPECT_EQ(a.Count(L"login"), 0u);
    }
    {
        ASSERT_TRUE(InstallTls(certs.Foreign(), false));
        FakeServer a({L"127.0.0.1", L"127.0.0.2"}, true);
        ASSERT_TRUE(a.ok);
        LinkRig rig;
        rig.PointAt(&a, nullptr, true);
        rig.Make();
        EXPECT_TRUE(rig.WaitState(BothALinksUp));
        EXPECT_TRUE(a.WaitCount(L"login", 1));
    }
    // Puts the good certificate and verification back, so the unverified round leaves nothing
    // behind for tests that run later in the same process.
    ASSERT_TRUE(InstallTls(certs.Good(), true));
}

TEST(ServerLinkDriver, ServerModeMovesTheActiveServerBothWays)
{
    ServerPair servers(false);
    LinkRig rig;
    ConnectAll(rig, servers);
    // The role names the server the mode applies to, not the sender. A reports itself as standby,
    // which makes B active; then B reports A as active, which moves it back.
    servers.a.Post(Peer::JsonMsgServerMode(Redundancy::ServicesControl::Standby, Role::A));
    EXPECT_TRUE(rig.WaitState([](const auto& p) { return p.ActiveServer == Role::B; }));
    servers.b.Post(Peer::JsonMsgServerMode(Redundancy::ServicesControl::Active, Role::A));
    EXPECT_TRUE(rig.WaitState([](const auto& p) { return p.ActiveServer == Role::A; }));
}

TEST(ServerLinkDriver, ConnectFromStandbyMakesItActiveWithItsRtpEndpoint)
{
    ServerPair servers(false);
    LinkRig rig;
    ConnectAll(rig, servers);
    Peer::JsonMsgBasicConnect connect;
    connect.rtpPort = 20400;
    connect.redundRole = Role::B;
    connect.samplingRate = 48000;
    connect.rtpDelay = 40;
    servers.b.Post(connect);
    // Waits for the role and the port together, so a state that holds just one of them is not
    // taken for the final one.
    ASSERT_TRUE(rig.WaitState([](const auto& p) { return p.ActiveServer == Role::B && p.RtpB.PeerRtpPort; }));
    const auto* part = rig.Part(rig.Last());
    EXPECT_EQ(part->RtpB.PeerRtpPort, std::optional<uint16_t>(20400));
    // The message carries a port but no address: the address expected here is the one B's link
    // uses. B has a single address, so the second one is set but empty.
    EXPECT_EQ(part->RtpB.PeerRtpIpAddr0, std::optional<std::wstring>(L"127.0.0.3"));
    EXPECT_EQ(part->RtpB.PeerRtpIpAddr1, std::optional<std::wstring>(L""));
    EXPECT_EQ(part->RtpFormat.GetSampleFrequency(), 48000u);
    EXPECT_EQ(part->RtpQueueParams.RecvDelay, 40u);
    // A has sent no "connect", so its endpoint stays unset although its links are up.
    EXPECT_FALSE(part->RtpA.PeerRtpPort);
}

TEST(ServerLinkDriver, SetupFromActiveAppliesItsKeysAndStandbyIsIgnored)
{
    ServerPair servers(false);
    LinkRig rig;
    ConnectAll(rig, servers);
    const auto before = *rig.Part(rig.Last());

    // The standby server's setup changes nothing; the active one's setup after it shows it was handled
    // in order.
    Peer::JsonMsgBasicSetup standby;
    standby.samplingRate = 8000;
    servers.b.Post(standby);
    Peer::JsonMsgBasicSetup setup;
    setup.rtpAudioDataLength = 20;
    setup.rtpDelayMax = 90;
    // Set relative to the current delay so that it is larger whatever the default is. The result
    // is at least 10, so the delay of 1 sent later is certainly the smaller one.
    setup.rtpDelay = before.RtpQueueParams.RecvDelay + 10;
    setup.streamingProtocol = Velorum::Core::StreamingProtocol::RtpOverTcp;
    servers.a.Post(setup);
    ASSERT_TRUE(rig.WaitState([](const auto& p) { return p.RtpAudioPacketDataLength == 20; }));
    auto part = *rig.Part(rig.Last());
    EXPECT_EQ(part.RtpFormat.GetSampleFrequency(), before.RtpFormat.GetSampleFrequency());
    EXPECT_EQ(part.RtpQueueParams.RecvDelayMax, 90u);
    EXPECT_EQ(part.RtpQueueParams.RecvDelay, before.RtpQueueParams.RecvDelay + 10);
    EXPECT_EQ(part.StreamingProtocol, Velorum::Core::StreamingProtocol::RtpOverTcp);

    // A smaller delay keeps the larger one but still stores the state.
    const size_t writes = rig.StateWrites();
    Peer::JsonMsgBasicSetup smaller;
    smaller.rtpDelay = 1;
    servers.a.Post(smaller);
    {
        std::unique_lock lock(rig.mutex);
        // A wait on the delay's value would succeed at once, because the value is not meant to
        // change. A longer list of states shows that the message was handled.
        ASSERT_TRUE(rig.changed.wait_for(lock, 5s, [&] { return rig.states.size() > writes; }));
    }
    EXPECT_EQ(rig.Part(rig.Last())->RtpQueueParams.RecvDelay, before.RtpQueueParams.RecvDelay + 10);
}

TEST(ServerLinkDriver, MetricsRequestFromActiveGetsOneAnswer)
{
    ServerPair servers(false);
    LinkRig rig;
    ConnectAll(rig, servers);
    servers.b.Post(Network::JsonMsgGetMetrics());  // standby: ignored
    servers.a.Post(Network::JsonMsgGetMetrics());
    ASSERT_TRUE(servers.a.WaitCount(L"metrics", 1));
    // Time for a second answer or one from the standby's request to arrive; without it the exact
    // counts below could be read too early.
    rig.Settle();
    EXPECT_EQ(servers.a.Count(L"metrics"), 1u);
    EXPECT_EQ(servers.b.Count(L"metrics"), 0u);
}

TEST(ServerLinkDriver, ServiceSetupReachesThePairedDriverCutToItsChannels)
{
    ServerPair servers(false);
    LinkRig rig;
    ConnectAll(rig, servers);
    Network::Quillon::JsonMsgMediaServiceSetup setup;
    setup.DeviceId = L"Link";
    // Six entries go to a driver whose login reports four channels, so four are expected to reach
    // the paired driver.
    setup.Abonents.resize(6, quillon::AbonentSetup(Velorum::Core::ServiceType::Generator));
    Network::Quillon::JsonMsgMediaServiceSetup other;
    other.DeviceId = L"Elsewhere";
    other.Abonents.resize(1, quillon::AbonentSetup(Velorum::Core::ServiceType::Generator));
    servers.b.Post(setup);  // standby: ignored
    servers.a.Post(other);  // another driver: ignored
    // Posted last: had either of the two before it been passed on, the list would hold more than
    // one setup after settling.
    servers.a.Post(setup);
    ASSERT_TRUE(rig.WaitSetups(1));
    rig.Settle();
    std::lock_guard lock(rig.mutex);
    ASSERT_EQ(rig.setups.size(), 1u);
    // The setup was addressed to "Link", the driver's own id, and arrives under the id of the
    // driver paired with it.
    EXPECT_EQ(rig.setups[0].DriverId, L"Gen");
    EXPECT_EQ(rig.setups[0].Abonents.size(), 4u);
}

TEST(ServerLinkDriver, LosingEveryLinkForgetsRtpAndResetsThePairedDriver)
{
    // Held by pointer so that both servers can be destroyed in mid-test while the rig and its
    // driver live on.
    auto servers = std::make_unique<ServerPair>(false);
    LinkRig rig;
    ConnectAll(rig, *servers);
    Peer::JsonMsgBasicConnect connect;
    connect.rtpPort = 20400;
    connect.redundRole = Role::A;
    connect.samplingRate = 16000;
    servers->a.Post(connect);
    // The endpoint has to be known first; otherwise finding it empty at the end would prove
    // nothing.
    ASSERT_TRUE(rig.WaitState([](const auto& p) { return p.RtpA.PeerRtpPort.has_value(); }));
    servers.reset();
    ASSERT_TRUE(rig.WaitState(
        [](const auto& p) { return p.OverallConnState == ClientConnectionState::Disconnected; }));
    const auto* part = rig.Part(rig.Last());
    EXPECT_EQ(part->RtpA, Velorum::Core::PeerRtpParams{});
    EXPECT_EQ(part->RtpB, Velorum::Core::PeerRtpParams{});
    ASSERT_TRUE(rig.WaitResets(1));
    std::lock_guard lock(rig.mutex);
    EXPECT_EQ(rig.resets.front(), L"Gen");
}

TEST(ServerLinkDriver, DeletedConfigurationClosesTheLinks)
{
    ServerPair servers(false);
    LinkRig rig;
    ConnectAll(rig, servers);
    // Storing a null value under the driver's key removes its configuration. Stop is not called
    // and the servers keep running, so the links close because of this change alone.
    rig.OnBrain([&] { rig.brain->GetKeyStorage()->SetAnyTypeValue(L"Link", nullptr, nullptr); });
    ASSERT_TRUE(rig.WaitState([](const auto& p) { return !Connected(p.OverallConnState); }));
}

TEST(ServerLinkDriver, MessagesBeforeStartAreDropped)
{
    ServerPair servers(false);
    ASSERT_TRUE(servers.a.ok);
    LinkRig rig;
    rig.PointAt(&servers.a, nullptr, false);
    // Make(false) leaves out Start. The links still come up and log in, but messages from the
    // server are not acted on yet.
    rig.Make(false);
    ASSERT_TRUE(rig.WaitState(BothALinksUp));
    servers.a.Post(Peer::JsonMsgServerMode(Redundancy::ServicesControl::Standby, Role::A));
    servers.a.Post(Network::JsonMsgGetMetrics());
    ASSERT_TRUE(servers.a.WaitCount(L"login", 1));
    // The idle exchange proves the link carries messages; nothing was answered or changed.
    std::this_thread::sleep_for(300ms);
    rig.Settle();
    EXPECT_EQ(servers.a.Count(L"metrics"), 0u);
    // The same "standby" message moves the active server to B once a driver is started, so A here
    // means that it was dropped.
    EXPECT_EQ(rig.Part(rig.Last())->ActiveServer, Role::A);
}

TEST(ServerLinkDriver, StopReturnsQuicklyWhileServersFlood)
{
    ServerPair servers(false);
    LinkRig rig;
    ConnectAll(rig, servers);
    std::atomic<bool> flooding{true};
    auto flood = [&](FakeServer& server, Role role) {
        Peer::JsonMsgBasicSetup setup;
        uint32_t delay = 1;
        while (flooding) {
            // Raised before use, so the values run 2, 3, 4 and so on, and every setup differs from
            // the one before. Each server also claims to be active itself, so the two keep pulling
            // the active role back and forth.
            setup.rtpDelayMax = ++delay;
            server.Post(setup);
            server.Post(Peer::JsonMsgServerMode(Redundancy::ServicesControl::Active, role));
        }
    };
    std::thread floodA(flood, std::ref(servers.a), Role::A);
    std::thread floodB(flood, std::ref(servers.b), Role::B);
    std::this_thread::sleep_for(200ms);
    const auto started = std::chrono::steady_clock::now();
    // The clock started before the call was handed to the brain, so the measured time includes
    // waiting for the brain's turn behind the flood as well as Stop itself.
    rig.OnBrain([&] { EXPECT_TRUE(rig.driver->Stop().IsOk()); });
    const auto took = std::chrono::steady_clock::now() - started;
    flooding = false;
    // Both threads are joined before the test can end: destroying a std::thread that is still
    // joinable terminates the process, and the threads use the servers until then.
    floodA.join();
    floodB.join();
    EXPECT_LT(took, 2s);
}

// The link's own and its servers' addresses are judged as its sockets resolve them: what none could
// take is refused naming the member; a new driver's settings and empty addresses (a link or input left
// out) pass.
TEST(ServerLinkValidate, RefusesAddressesNoSocketCouldTakeNamingTheMember)
{
    using Address = std::wstring quillon::VelorumDriverInfo::*;
    const struct
    {
        // A pointer to member lets one loop set a single field on a default info. The other
        // addresses stay empty and pass, so a refusal can come from this field alone.
        Address field;
        const wchar_t* value;
        const wchar_t* member;  // empty: passes
    } cases[] = {
        {&quillon::VelorumDriverInfo::SelfIpAddr1, L"::1", L"ServerConnectionInfo.SelfIpAddr1"},
        {&quillon::VelorumDriverInfo::SelfIpAddr2, L"256.0.0.1", L"ServerConnectionInfo.SelfIpAddr2"},
        {&quillon::VelorumDriverInfo::ServerIpAddrA1, L" 127.0.0.1", L"ServerConnectionInfo.ServerIpAddrA1"},
        {&quillon::VelorumDriverInfo::ServerIpAddrA2, L"999.1.1.1", L"ServerConnectionInfo.ServerIpAddrA2"},
        {&quillon::VelorumDriverInfo::ServerIpAddrB1, L"host.999", L"ServerConnectionInfo.ServerIpAddrB1"},
        {&quillon::VelorumDriverInfo::ServerIpAddrB2, L"1.2.3.4:15352",
         L"ServerConnectionInfo.ServerIpAddrB2"},
        {&quillon::VelorumDriverInfo::SelfIpAddr1, L"", L""},
        {&quillon::VelorumDriverInfo::SelfIpAddr2, L"0.0.0.0", L""},
        {&quillon::VelorumDriverInfo::ServerIpAddrA1, L"localhost", L""},
        {&quillon::VelorumDriverInfo::ServerIpAddrB2, L"10.9.9.9", L""},
    };
    auto fresh = quillon::VelorumDriver::Validate(quillon::VelorumDriverInfo());
    EXPECT_TRUE(fresh.result.IsOk());
    EXPECT_FALSE(fresh.unusable);
    for (const auto& c : cases) {
        const std::wstring value = c.value;
        // Narrows character by character, which is enough because the values in the table are
        // plain ASCII.
        SCOPED_TRACE(std::string(value.begin(), value.end()));
        quillon::VelorumDriverInfo info;
        info.*c.field = value;
        auto outcome = quillon::VelorumDriver::Validate(info);
        outcome.result.Silent();
        EXPECT_EQ(outcome.unusable, *c.member != L'\0');
        EXPECT_EQ(outcome.member, c.member);
        EXPECT_FALSE(outcome.repaired);
    }
}
