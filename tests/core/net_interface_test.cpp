/*
 * Checks how network interfaces and their addresses are stored, compared, printed and carried
 * through JSON, without touching a real device. Small helpers build sample addresses and one
 * complete interface, and turn literal text into JSON values. The tests cover hardware addresses,
 * single IP addresses, whole interfaces, and a state that maps names to interfaces and goes
 * through serialized text and back. Each test builds its own objects, so none depends on another
 * having run.
 */
#include "core/net_interface.h"
#include "core/network_state.h"

#include <gtest/gtest.h>

#include <sstream>

using Network::NetAddress;
using Network::NetInterface;
namespace ethernet = Network::ethernet;

namespace {

NetAddress MakeAddress(const std::wstring& ip, uint8_t prefix, const std::wstring& broadcast = L"0.0.0.0")
{
    NetAddress address;
    address.setIp(ip);
    address.setBroadcast(broadcast);
    address.SetPrefixLength(prefix);
    address.SetFamily(ip.find(L':') == std::wstring::npos ? Network::AddressFamily::V4
                                                          : Network::AddressFamily::V6);
    return address;
}

// A fully filled Ethernet interface, shared by the round trip, the text form and the stored state.
// Those tests repeat its values as literals, so a change here must be made there as well.
NetInterface MakeEth0()
{
    NetInterface eth;
    eth.SetIndex(2);
    eth.SetName("eth0");
    eth.SetType(Network::InterfaceType::Ethernet);
    eth.SetFlags(0x11043);
    eth.SetState(Network::InterfaceState::Running);
    eth.SetMtu(1500);
    eth.SetEthernetAddress(ethernet::Address(0x02, 0x11, 0x22, 0x33, 0x44, 0x55));
    eth.SetEthernetBroadcastAddress(ethernet::GetBroadcastAddress());
    NetAddress v4 = MakeAddress(L"192.168.1.5", 24, L"192.168.1.255");
    // Set before the add, because a second AddNetworkAddress with the same IP is refused and would
    // not update the scope.
    v4.SetScope(Network::AddressScope::Global);
    eth.AddNetworkAddress(v4);
    return eth;
}

JSON::Value Parse(const wchar_t* text)
{
    // EXPECT is used because ASSERT cannot return from a function that has a result. After
    // malformed text the test is marked failed but still runs on.
    JSON::Value json;
    EXPECT_TRUE(JSON::Value::Parse(text, json)) << text;
    return json;
}

}  // namespace

TEST(EthernetAddress, ParsesSixGroupsWithOneKindOfSeparator)
{
    const ethernet::Address expected(0x01, 0x00, 0x5E, 0x0A, 0x17, 0xAA);
    const struct
    {
        const char* text;
        bool valid;
    } cases[] = {
        {"01:00:5e:0a:17:aa", true},   {"01-00-5E-0A-17-AA", true},
        {"1:0:5e:a:17:aa", true},      {"01:00-5e:0a:17:aa", false},
        {"01:00:5e:0a:17", false},     {"01:00:5e:0a:17:aa:", false},
        {"01.00.5e.0a.17.aa", false},  {"", false},
        {"01:00:5e:0a:17:aax", false},
    };
    // A rejected text gives the null address rather than an exception. Groups may have one digit,
    // so "1:0:5e:a:17:aa" equals the expected value, but mixed separators, five groups, a trailing
    // separator or a stray last character are refused.
    for (const auto& c : cases) {
        const ethernet::Address parsed = ethernet::Address::FromString(c.text);
        if (c.valid) {
            EXPECT_EQ(parsed, expected) << c.text;
        } else {
            EXPECT_TRUE(parsed.IsNull()) << c.text;
        }
    }
    EXPECT_EQ(ethernet::GetDefaultMulticastAddress().ToString('-'), "01-00-5e-00-17-aa");
    EXPECT_TRUE(ethernet::GetDefaultMulticastAddress().IsMulticast());
    // The group bit is the lowest bit of the first byte: 0x01 has it, and so does 0xFF, which
    // makes the broadcast address multicast too.
    EXPECT_TRUE(ethernet::GetBroadcastAddress().IsMulticast());
    EXPECT_TRUE(ethernet::GetBroadcastAddress().IsBroadcast());
    EXPECT_TRUE(ethernet::Address().IsNull());
}

TEST(NetInterface, KeepsOneAddressPerIpAndReportsChanges)
{
    NetInterface eth;
    EXPECT_FALSE(eth.AddNetworkAddress(MakeAddress(L"0.0.0.0", 8)));
    EXPECT_TRUE(eth.AddNetworkAddress(MakeAddress(L"10.0.0.1", 24)));
    // The first entry wins: this add differs in its prefix only, returns false and leaves 24 in
    // place.
    EXPECT_FALSE(eth.AddNetworkAddress(MakeAddress(L"10.0.0.1", 16)));
    EXPECT_EQ(eth.GetAddresses().at("10.0.0.1").GetPrefixLength(), 24);
    // Removal goes by the IP alone, since prefix 8 and the broadcast here differ from the stored
    // values.
    EXPECT_TRUE(eth.RemoveNetworkAddress(MakeAddress(L"10.0.0.1", 8, L"10.0.0.255")));
    EXPECT_FALSE(eth.RemoveNetworkAddress(MakeAddress(L"10.0.0.1", 24)));

    eth.SetState(Network::InterfaceState::Running);
    EXPECT_FALSE(eth.SetState(Network::InterfaceState::Running));
    eth.SetMtu(1400);
    EXPECT_TRUE(eth.SetMtu(1500));
    eth.SetFlags(0x10);
    EXPECT_TRUE(eth.IsPointToPoint());
    eth.SetFlags(0x4);
    EXPECT_FALSE(eth.IsPointToPoint());

    NetAddress address;
    EXPECT_THROW(address.setIp(L"300.1.2.3"), boost::system::system_error);
    EXPECT_EQ(address.getIpString(), "0.0.0.0");
    EXPECT_LT(MakeAddress(L"200.0.0.1", 0), MakeAddress(L"::1", 0));
    EXPECT_LT(MakeAddress(L"9.0.0.1", 0), MakeAddress(L"10.0.0.1", 0));
}

TEST(NetAddress, WritesAndReadsItsJsonForm)
{
    JSON::Value json;
    NetAddress().GetToJson(json);
    EXPECT_EQ(json.GetString(),
              L"{\"Broadcast\":\"0.0.0.0\",\"Family\":\"Unspecified\",\"Flags\":0,\"IP\":\"0.0.0.0\","
              L"\"PrefixLength\":0,\"Scope\":\"Abonent\"}");

    NetAddress read;
    EXPECT_TRUE(read.SetFromJson(Parse(L"{\"IP\":\"fe80::1\",\"Broadcast\":\"::\",\"Family\":\"V6\","
                                       L"\"PrefixLength\":300,\"Scope\":\"Link\"}")));
    // Only the low eight bits of the prefix survive, so 300 is read as 300 - 256 = 44.
    EXPECT_EQ(read.GetPrefixLength(), 44);
    EXPECT_EQ(read.GetFamily(), Network::AddressFamily::V6);
    EXPECT_EQ(read.GetScope(), Network::AddressScope::Link);
    EXPECT_EQ(read.getIpString(), "fe80::1");

    // A missing IP and a broadcast of the wrong JSON type both throw, whereas the missing Flags in
    // the text above are tolerated.
    EXPECT_THROW(NetAddress().SetFromJson(Parse(L"{\"Broadcast\":\"0.0.0.0\"}")),
                 boost::system::system_error);
    EXPECT_THROW(NetAddress().SetFromJson(Parse(L"{\"IP\":\"10.0.0.1\",\"Broadcast\":7}")),
                 boost::system::system_error);
}

TEST(NetInterface, ReadsItsJsonWithFallbacks)
{
    NetInterface eth;
    EXPECT_TRUE(eth.SetFromJson(Parse(L"{\"Name\":\"eth0\",\"Addresses\":[]}")));
    EXPECT_EQ(eth.GetType(), Network::InterfaceType::Undefined);
    EXPECT_EQ(eth.GetState(), Network::InterfaceState::Undefined);
    EXPECT_EQ(eth.GetIndex(), -1);
    EXPECT_TRUE(eth.GetAddresses().empty());

    EXPECT_TRUE(eth.SetFromJson(Parse(L"{\"Type\":\"loopback\",\"State\":\"up\",\"Addresses\":[]}")));
    EXPECT_EQ(eth.GetType(), Network::InterfaceType::Loopback);
    EXPECT_EQ(eth.GetState(), Network::InterfaceState::Down);

    EXPECT_THROW(eth.SetFromJson(Parse(L"{\"Name\":\"eth0\"}")), JSON::Exception);

    EXPECT_TRUE(eth.SetFromJson(
        Parse(L"{\"Addresses\":[{\"IP\":\"10.0.0.1\",\"Broadcast\":\"0.0.0.0\",\"PrefixLength\":8},"
              L"{\"IP\":\"10.0.0.1\",\"Broadcast\":\"0.0.0.0\",\"PrefixLength\":16}]}")));
    // In JSON the later duplicate wins, 16 over 8, the reverse of AddNetworkAddress, which keeps
    // the first.
    ASSERT_EQ(eth.GetAddresses().size(), 1u);
    EXPECT_EQ(eth.GetAddresses().at("10.0.0.1").GetPrefixLength(), 16);

    // A bad element stops the reading; what was read before it is kept.
    EXPECT_FALSE(
        eth.SetFromJson(Parse(L"{\"Addresses\":[{\"IP\":\"10.0.0.2\",\"Broadcast\":\"0.0.0.0\"},"
                              L"{\"IP\":\"nonsense\"},{\"IP\":\"10.0.0.3\",\"Broadcast\":\"0.0.0.0\"}]}")));
    // A false result therefore does not mean an untouched object: a caller that needs all or
    // nothing must read into a fresh one.
    EXPECT_TRUE(eth.HasAddress("10.0.0.2"));
    EXPECT_FALSE(eth.HasAddress("10.0.0.3"));
}

TEST(NetInterface, RoundTripKeepsEveryFieldWithTheBroadcastAddress)
{
    const NetInterface eth = MakeEth0();
    JSON::Value json;
    eth.GetToJson(json);
    EXPECT_EQ(static_cast<const std::wstring&>(json[L"BroadbandAddress"]), L"ff:ff:ff:ff:ff:ff");

    NetInterface read;
    ASSERT_TRUE(read.SetFromJson(json));
    EXPECT_EQ(read.GetIndex(), 2);
    EXPECT_EQ(read.GetName(), "eth0");
    EXPECT_EQ(read.GetFlags(), 0x11043u);
    EXPECT_EQ(read.GetType(), Network::InterfaceType::Ethernet);
    EXPECT_EQ(read.GetState(), Network::InterfaceState::Running);
    EXPECT_EQ(read.GetMtu(), 1500u);
    EXPECT_EQ(read.GetEthernetAddress(), eth.GetEthernetAddress());
    EXPECT_TRUE(read.GetEthernetBroadcastAddress().IsBroadcast());
    const NetAddress& address = read.GetAddresses().at("192.168.1.5");
    EXPECT_EQ(address.getBroadcastString(), "192.168.1.255");
    EXPECT_EQ(address.GetPrefixLength(), 24);
    EXPECT_EQ(address.GetScope(), Network::AddressScope::Global);
    EXPECT_EQ(address.GetFamily(), Network::AddressFamily::V4);

    // The other spelling of the key wins when a record carries both.
    json[L"EthernetBroadband"] = L"01:00:5e:00:17:aa";
    ASSERT_TRUE(read.SetFromJson(json));
    EXPECT_EQ(read.GetEthernetBroadcastAddress(), ethernet::GetDefaultMulticastAddress());
}

TEST(NetInterface, TextFormNamesTheFlagsLikeIp)
{
    EXPECT_EQ(Network::LinkFlagsToString(0x11043), "UP,BROADCAST,RUNNING,MULTICAST,LOWER_UP");
    EXPECT_EQ(Network::LinkFlagsToString(0x80001), "UP,80000");
    // 0x1C00 is 0x1000 + 0x800 + 0x400. MULTICAST comes first although it is the highest of the
    // three, so the names do not follow bit order.
    EXPECT_EQ(Network::LinkFlagsToString(0x1C00), "MULTICAST,MASTER,SLAVE");

    std::ostringstream text;
    text << MakeEth0();
    EXPECT_EQ(text.str(), "2: eth0: <UP,BROADCAST,RUNNING,MULTICAST,LOWER_UP> state Running mtu 1500\n"
                          "    link/Ethernet 02:11:22:33:44:55 brd ff:ff:ff:ff:ff:ff\n"
                          "    inet 192.168.1.5/24 brd 192.168.1.255 scope Global\n");
}

TEST(NetworkState, StoredValueReadsBackEveryInterfaceByNameAndSkipsBadOnes)
{
    Core::NetworkState state;
    NetInterface lo;
    lo.SetIndex(1);
    lo.SetName("lo");
    lo.AddNetworkAddress(MakeAddress(L"127.0.0.1", 8));
    state[L"lo"] = lo;
    state[L"eth0"] = MakeEth0();
    const auto value = Core::NetworkStateValue::CreateNewValue(state);
    ASSERT_TRUE(value) << "\"NetworkState\" is registered";
    std::string text = value->Serialize(nullptr);

    std::wstring key;
    std::unique_ptr<Storage::ValueBase> read(Storage::ValueBase::CreateNewValueFromString(text, nullptr));
    // A plain view into the object owned by read. The cast gives null for a failed parse as well
    // as for a wrong type, so one check covers both.
    const auto* typed = dynamic_cast<const Core::NetworkStateValue*>(read.get());
    ASSERT_TRUE(typed);
    ASSERT_EQ(typed->size(), 2u);
    EXPECT_EQ(typed->at(L"eth0").GetMtu(), 1500u);
    EXPECT_TRUE(typed->at(L"lo").HasAddress("127.0.0.1"));

    Core::NetworkState partial;
    EXPECT_TRUE(partial.SetFromJson(Parse(L"[{\"Name\":\"a\",\"Addresses\":[]},{\"Name\":\"b\"},"
                                          L"{\"Name\":\"c\",\"Addresses\":[{\"IP\":\"x\"}]}]")));
    // The entry b has no Addresses and c has an unreadable IP. Each bad entry is skipped by
    // itself, so the call still succeeds with a alone.
    EXPECT_EQ(partial.size(), 1u);
    EXPECT_EQ(partial.count(L"a"), 1u);
}
