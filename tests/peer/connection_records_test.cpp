/*
 * Pins the JSON form and the reading rules of the connection records, and the firmware comparison
 * of DeviceVersion. Records are filled, written with GetToJson, read with SetFromJson and
 * compared, and tables feed in values of the wrong kind. The readers treat absent members
 * differently: some fields are reset, others such as the endpoints of ConnectionState keep their
 * content. ConnectionState also derives summaries from its links, so after a link is changed by
 * hand SetOverallConnectionState must run before the summaries or GetPeerRtpParams are used.
 */
#include "peer/connection_info.h"
#include "peer/connection_state.h"
#include "peer/device_version.h"
#include "peer/peer_test_support.h"
#include "peer/vel_device_capabilities.h"

#include <gtest/gtest.h>

#include <string>

namespace Velorum::Core {
namespace {

using CS = ClientConnectionState;

using peer_test::Parse;

std::wstring Text(const JSON::Value& value)
{
    return value.GetString();
}

// InitNewStruct and the constructor give different records: the first fills in loopback addresses
// and ports, the second leaves addresses empty and ports 0. TLS is on in both.
TEST(ConnectionInfo, NewStructWritesTheServiceDefaults)
{
    ConnectionInfo info;
    info.InitNewStruct();
    JSON::Value json;
    info.GetToJson(json);
    EXPECT_EQ(Text(json),
              L"{\"SelfIpAddr1\":\"127.0.0.1\",\"SelfIpAddr2\":\"\",\"SelfRtpPort\":17777,"
              L"\"ServerIpAddrA1\":\"127.0.0.1\",\"ServerIpAddrA2\":\"\",\"ServerIpAddrB1\":"
              L"\"127.0.0.3\",\"ServerIpAddrB2\":\"\",\"ServerSecureTcpA\":true,\"ServerSecureTcpB\":"
              L"true,\"ServerTcpPortA\":15352,\"ServerTcpPortB\":15352}");
    ConnectionInfo read;
    EXPECT_TRUE(read.SetFromJson(json));
    EXPECT_EQ(read, info);

    const ConnectionInfo constructed;
    EXPECT_EQ(constructed.SelfRtpPort, 0);
    EXPECT_EQ(constructed.ServerIpAddrA1, L"");
    EXPECT_TRUE(constructed.ServerSecureTcpA);
    EXPECT_TRUE(constructed.ServerSecureTcpB);
}

// The record starts with the service defaults, so an address or port that the read failed to reset
// would break the comparison.
TEST(ConnectionInfo, EmptyObjectReadsEmptyWithTlsStillOn)
{
    ConnectionInfo info;
    info.InitNewStruct();
    EXPECT_TRUE(info.SetFromJson(Parse(L"{}")));
    ConnectionInfo expected;
    expected.ServerSecureTcpA = true;
    expected.ServerSecureTcpB = true;
    EXPECT_EQ(info, expected);
    EXPECT_EQ(info.SelfIpAddr1, L"");
    EXPECT_EQ(info.ServerTcpPortA, 0);
}

// A port outside 0 to 65535 or given as text becomes 0; 70000 must not wrap to 4464. For the TLS
// flags, absent and wrongly typed differ: an absent flag is true, a number converts, and text,
// null, an object or an array gives false.
TEST(ConnectionInfo, MembersThatDoNotConvert)
{
    const struct
    {
        const wchar_t* json;
        uint16_t selfRtpPort;
        bool tlsA;
        bool tlsB;
    } cases[] = {
        {L"{\"SelfRtpPort\":70000}", 0, true, true},
        {L"{\"SelfRtpPort\":-1}", 0, true, true},
        {L"{\"SelfRtpPort\":65535}", 65535, true, true},
        {L"{\"SelfRtpPort\":\"17777\"}", 0, true, true},
        {L"{\"ServerSecureTcpA\":1,\"ServerSecureTcpB\":0}", 0, true, false},
        {L"{\"ServerSecureTcpA\":false}", 0, false, true},
        {L"{\"ServerSecureTcpA\":\"true\",\"ServerSecureTcpB\":null}", 0, false, false},
        {L"{\"ServerSecureTcpA\":{},\"ServerSecureTcpB\":[true]}", 0, false, false},
    };
    for (const auto& c : cases) {
        ConnectionInfo info;
        EXPECT_TRUE(info.SetFromJson(Parse(c.json)));
        EXPECT_EQ(info.SelfRtpPort, c.selfRtpPort) << c.json;
        EXPECT_EQ(info.ServerSecureTcpA, c.tlsA) << c.json;
        EXPECT_EQ(info.ServerSecureTcpB, c.tlsB) << c.json;
    }
    // A root that is no object reads like {} and returns true, whereas ConnectionState throws for
    // an array.
    ConnectionInfo info;
    info.SelfIpAddr1 = L"x";
    EXPECT_TRUE(info.SetFromJson(Parse(L"\"text\"")));
    EXPECT_EQ(info.SelfIpAddr1, L"");
    EXPECT_TRUE(info.ServerSecureTcpA);
}

TEST(PeerRtpParams, OnlyKnownPartsAreWrittenAndRead)
{
    PeerRtpParams params;
    // The leftover member shows that GetToJson replaces the value it is given instead of adding to
    // it.
    JSON::Value json = Parse(L"{\"old\":1}");
    params.GetToJson(json);
    EXPECT_EQ(Text(json), L"{}");

    params.PeerRtpIpAddr1 = L"10.0.0.2";
    params.PeerRtpPort = 5004;
    params.GetToJson(json);
    EXPECT_EQ(Text(json), L"{\"PeerRtpIpAddr1\":\"10.0.0.2\",\"PeerRtpPort\":5004}");
    PeerRtpParams read;
    // An endpoint part absent from the input must become unset, so this text may not survive the
    // read.
    read.PeerRtpIpAddr0 = L"stale";
    EXPECT_TRUE(read.SetFromJson(json));
    EXPECT_EQ(read, params);

    // Wrong kinds and out-of-range ports make their parts unknown.
    EXPECT_TRUE(
        read.SetFromJson(Parse(L"{\"PeerRtpIpAddr0\":1,\"PeerRtpIpAddr1\":\"a\",\"PeerRtpPort\":70000}")));
    EXPECT_FALSE(read.PeerRtpIpAddr0);
    EXPECT_EQ(read.PeerRtpIpAddr1, L"a");
    EXPECT_FALSE(read.PeerRtpPort);

    // Presence counts: a port of 0 differs from no port.
    PeerRtpParams zero;
    zero.PeerRtpPort = 0;
    EXPECT_NE(zero, PeerRtpParams());
}

// New links are NotConfigured, yet the summaries say Disconnected. The endpoints start with a
// present port of 0, which is why PeerRtpPort is written here but not for a new PeerRtpParams.
TEST(ConnectionState, ConstructedAndWritten)
{
    const ConnectionState state;
    JSON::Value json;
    state.GetToJson(json);
    EXPECT_EQ(Text(json),
              L"{\"ActiveServer\":\"A\",\"ConnectionStateA\":\"Disconnected\",\"ConnectionStateA0\":"
              L"\"NotConfigured\",\"ConnectionStateA1\":\"NotConfigured\",\"ConnectionStateB\":"
              L"\"Disconnected\",\"ConnectionStateB0\":\"NotConfigured\",\"ConnectionStateB1\":"
              L"\"NotConfigured\",\"OverallConnState\":\"Disconnected\",\"RtpA\":{\"PeerRtpPort\":0},"
              L"\"RtpB\":{\"PeerRtpPort\":0}}");
}

// One connected link is enough: A1 makes server A connected, and that makes the overall state
// connected. Links absent from the input become Disconnected, not the NotConfigured of a new
// record.
TEST(ConnectionState, SummariesAreRecomputedFromTheLinks)
{
    ConnectionState state;
    // The summaries in the input say the opposite and are ignored.
    EXPECT_TRUE(state.SetFromJson(Parse(L"{\"ConnectionStateA1\":\"Connected\",\"OverallConnState\":"
                                        L"\"Disconnected\",\"ConnectionStateA\":\"Disconnected\","
                                        L"\"ConnectionStateB\":\"Connected\"}")));
    EXPECT_EQ(state.ConnectionStateA0, CS::Disconnected);
    EXPECT_EQ(state.ConnectionStateA1, CS::Connected);
    EXPECT_EQ(state.ConnectionStateB0, CS::Disconnected);
    EXPECT_EQ(state.ConnectionStateA, CS::Connected);
    EXPECT_EQ(state.ConnectionStateB, CS::Disconnected);
    EXPECT_EQ(state.OverallConnState, CS::Connected);
    EXPECT_EQ(state.ActiveServer, Redundancy::RedundancyRole::A);

    // An unknown state name gives NotConfigured, while a value that is not text counts as absent
    // and gives Disconnected.
    const struct
    {
        const wchar_t* json;
        CS b0;
    } links[] = {
        {L"{\"ConnectionStateB0\":\"Up\"}", CS::NotConfigured},
        {L"{\"ConnectionStateB0\":1}", CS::Disconnected},
        {L"{\"ConnectionStateB0\":\"NotConfigured\"}", CS::NotConfigured},
    };
    for (const auto& c : links) {
        state.SetFromJson(Parse(c.json));
        EXPECT_EQ(state.ConnectionStateB0, c.b0) << c.json;
        // A link that is not configured never makes a summary NotConfigured.
        EXPECT_EQ(state.ConnectionStateB, CS::Disconnected) << c.json;
        EXPECT_EQ(state.OverallConnState, CS::Disconnected) << c.json;
    }

    // Assigning a link doesn't touch the stored summaries; the call below brings them up to date.
    state.ConnectionStateB1 = CS::Connected;
    state.SetOverallConnectionState();
    EXPECT_EQ(state.ConnectionStateB, CS::Connected);
    EXPECT_EQ(state.OverallConnState, CS::Connected);
}

// GetPeerRtpParams gives null until the overall state is connected. After that ActiveServer alone
// picks the endpoint, whichever server holds the connected link, so callers must handle null but
// can't infer a link to the active server.
TEST(ConnectionState, EndpointsAndActiveServer)
{
    ConnectionState state;
    state.RtpA.PeerRtpPort = 4000;
    // Absent endpoints keep their content.
    state.SetFromJson(Parse(L"{\"RtpB\":{\"PeerRtpPort\":5000},\"ActiveServer\":\"B\"}"));
    EXPECT_EQ(state.RtpA.PeerRtpPort, 4000);
    EXPECT_EQ(state.RtpB.PeerRtpPort, 5000);
    EXPECT_EQ(state.ActiveServer, Redundancy::RedundancyRole::B);
    EXPECT_EQ(state.GetPeerRtpParams(), nullptr);  // nothing connected

    state.ConnectionStateA0 = CS::Connected;
    state.SetOverallConnectionState();
    ASSERT_NE(state.GetPeerRtpParams(), nullptr);
    EXPECT_EQ(state.GetPeerRtpParams()->PeerRtpPort, 5000);  // B is active even though A is connected
    // A role value of 7 also leads to RtpB, not to null. The pointer refers to the record's own
    // field, not to a copy.
    state.ActiveServer = static_cast<Redundancy::RedundancyRole>(7);
    EXPECT_EQ(state.GetPeerRtpParams(), &state.RtpB);
    state.ActiveServer = Redundancy::RedundancyRole::A;
    const ConnectionState& constState = state;
    EXPECT_EQ(constState.GetPeerRtpParams(), &state.RtpA);

    state.SetFromJson(Parse(L"{\"ActiveServer\":2}"));
    EXPECT_EQ(state.ActiveServer, Redundancy::RedundancyRole::A);

    JSON::Value json;
    state.RtpB.PeerRtpIpAddr0 = L"10.1.1.1";
    state.ActiveServer = Redundancy::RedundancyRole::B;
    state.GetToJson(json);
    ConnectionState read;
    EXPECT_TRUE(read.SetFromJson(json));
    EXPECT_EQ(read, state);
    // Equality reaches into the endpoints, where an unset port differs from 5000.
    read.RtpB.PeerRtpPort.reset();
    EXPECT_NE(read, state);
}

// A new record has NotConfigured links, so Disconnected proves that the links were already
// overwritten when the exception came. A caller that catches it holds a changed record.
TEST(ConnectionState, NonObjectThrowsAfterReadingTheLinks)
{
    ConnectionState state;
    EXPECT_THROW(state.SetFromJson(Parse(L"[]")), JSON::Exception);
    EXPECT_EQ(state.ConnectionStateA0, CS::Disconnected);
}

TEST(DeviceVersion, TextsRoundTripAndMissingOnesAreEmpty)
{
    DeviceVersion version{L"1.2.3", L"2024-01-02", L"2.10", L"7.1"};
    JSON::Value json;
    version.GetToJson(json);
    EXPECT_EQ(Text(json), L"{\"BuildDate\":\"2024-01-02\",\"BuildVersion\":\"1.2.3\",\"FpFirmware\":\"7.1\","
                          L"\"HwFirmware\":\"2.10\"}");
    DeviceVersion read;
    EXPECT_TRUE(read.SetFromJson(json));
    EXPECT_EQ(read, version);
    // Reading over a filled record: a number in place of text and absent members both clear the
    // old texts.
    EXPECT_TRUE(read.SetFromJson(Parse(L"{\"BuildVersion\":5,\"BuildDate\":\"d\"}")));
    EXPECT_EQ(read, (DeviceVersion{L"", L"d", L"", L""}));
}

TEST(DeviceVersion, FirmwareComparison)
{
    const struct
    {
        const wchar_t* a;
        const wchar_t* b;
        bool higher;
    } cases[] = {
        {L"2.10", L"2.9", true},       {L"2.9", L"2.10", false},
        {L"2.5", L"2.5", false},       {L"3.1", L"2.99", true},
        {L"2.99", L"3.1", false},      {L"1.5", L"", true},
        {L"", L"1.5", false},          {L"", L"", false},
        {L"1.2.3", L"1.2", false},     {L"1.2", L"1.2.3", false},
        {L"12", L"1.0", false},        {L"12.345", L"12.346", false},  // ten digits in all
        {L"1234.678", L"1.0", false},  {L"1234.67", L"1.0", true},     // eight digits in all
        {L"12345.678", L"1.0", false}, {L"2.1a", L"2.0", false},
        {L"2.1", L"x.0", false},       {L"2.", L"1.0", false},  // empty digit group
        {L".5", L"0.1", false},        {L"1.0", L"0.", false},
        {L"-1.0", L"0.1", false},      {L"09.00", L"9.0", false},
        {L"0.01", L"0.0", true},
    };
    const DeviceVersion version;
    for (const auto& c : cases) {
        EXPECT_EQ(version.CompareHardwareFirmwareVersionIsHigher(c.a, c.b), c.higher) << c.a << " vs " << c.b;
    }
    // Empty text passes this check although "2." is turned down above, so a passing NumberCheck
    // doesn't mean there is a digit.
    EXPECT_TRUE(version.NumberCheck(L""));
    EXPECT_TRUE(version.NumberCheck(L"0123456789"));
    EXPECT_FALSE(version.NumberCheck(L"12a"));
    EXPECT_FALSE(version.NumberCheck(L"1.2"));
}

TEST(VelDeviceCapabilities, PresenceRules)
{
    VelDeviceCapabilities caps;
    JSON::Value json = JSON::Object();
    caps.GetToJson(json);
    EXPECT_EQ(Text(json), L"{}");

    caps.RtpOverTcp = true;
    caps.ServiceTypeOpt = ServiceType::Velorum;
    caps.GetToJson(json);
    EXPECT_EQ(Text(json), L"{\"rtp-over-tcp\":true,\"service-type\":\"Velorum\"}");
    VelDeviceCapabilities read;
    EXPECT_TRUE(read.SetFromJson(json));
    EXPECT_EQ(read, caps);

    // {} drops the switch but keeps the service type.
    EXPECT_TRUE(read.SetFromJson(Parse(L"{}")));
    EXPECT_FALSE(read.RtpOverTcp);
    EXPECT_EQ(read.ServiceTypeOpt, ServiceType::Velorum);

    // Each record starts with Velorum to tell keeping from overwriting. An unknown service name
    // overwrites it with Undefined, but a number or an absent member keeps it. The switch takes
    // numbers, 0 as false and 2.5 as true, and becomes unset for null or text.
    const struct
    {
        const wchar_t* json;
        std::optional<bool> rtpOverTcp;
        std::optional<ServiceType> service;
    } cases[] = {
        {L"{\"rtp-over-tcp\":0,\"service-type\":\"Nope\"}", false, ServiceType::Undefined},
        {L"{\"rtp-over-tcp\":2.5,\"service-type\":\"Logging\"}", true, ServiceType::Logging},
        {L"{\"rtp-over-tcp\":null,\"service-type\":3}", std::nullopt, ServiceType::Velorum},
        {L"{\"rtp-over-tcp\":\"true\"}", std::nullopt, ServiceType::Velorum},
    };
    for (const auto& c : cases) {
        VelDeviceCapabilities in;
        in.ServiceTypeOpt = ServiceType::Velorum;
        EXPECT_TRUE(in.SetFromJson(Parse(c.json)));
        EXPECT_EQ(in.RtpOverTcp, c.rtpOverTcp) << c.json;
        EXPECT_EQ(in.ServiceTypeOpt, c.service) << c.json;
    }
}

}  // namespace
}  // namespace Velorum::Core
