/*
 * Checks the parsing, membership and printing of IPv4 and MAC addresses on plain values, then the
 * interface listings against real interfaces made with ip commands in a network namespace. The
 * last test depends on its order: qb is first down and without an address, and gets one later
 * while still down.
 */
#include "net/interface_listing.h"
#include "support/netns_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

using netns_test::Shell;

// Anything but four pieces gives 0.0.0.0. Within a piece a leading blank or plus sign and trailing
// letters are dropped, and 300 is kept because no range is checked; a piece without a leading
// number, or with one too large, throws.
TEST(IpAddrParts, ParsesFourDottedPiecesAndPrintsThem)
{
    const struct
    {
        const wchar_t* text;
        const char* printed;
    } cases[] = {
        {L"192.168.1.5", "192.168.1.5"}, {L"192.168.1", "0.0.0.0"},    {L"1.2.3.4.5", "0.0.0.0"},
        {L"300.1.2.3", "300.1.2.3"},     {L" 7.+8.9x.10", "7.8.9.10"}, {L"", "0.0.0.0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Network::IpAddrParts(c.text).ToString(), c.printed);
    }
    EXPECT_THROW(Network::IpAddrParts(L"a.1.2.3"), std::invalid_argument);
    EXPECT_THROW(Network::IpAddrParts(L"1.2.3.99999999999"), std::out_of_range);
    // The highest byte comes first: C0 is 192, A8 is 168, then 1 and 5.
    EXPECT_EQ(Network::IpAddrParts(uint64_t{0xC0A80105}).ToString(), "192.168.1.5");
}

TEST(IpAddrParts, MembershipComparesAllFourParts)
{
    // The last part decides the /30 cases: 77 & 252 is 76, which is not the network's 0, while 2 &
    // 252 is 0.
    const Network::IpAddrParts mask24(L"255.255.255.0");
    const Network::IpAddrParts mask30(L"255.255.255.252");
    EXPECT_TRUE(
        Network::IpAddrParts(L"10.1.2.77").IsIpBelongsToNetwork(Network::IpAddrParts(L"10.1.2.0"), mask24));
    EXPECT_FALSE(
        Network::IpAddrParts(L"10.1.3.77").IsIpBelongsToNetwork(Network::IpAddrParts(L"10.1.2.0"), mask24));
    EXPECT_FALSE(
        Network::IpAddrParts(L"10.1.2.77").IsIpBelongsToNetwork(Network::IpAddrParts(L"10.1.2.0"), mask30));
    EXPECT_TRUE(
        Network::IpAddrParts(L"10.1.2.2").IsIpBelongsToNetwork(Network::IpAddrParts(L"10.1.2.0"), mask30));

    const Network::InterfaceAddress own{0x0A010205, 0xFFFFFFFC};  // 10.1.2.5/30
    EXPECT_TRUE(own.IsIpBelongsToNetwork(Network::IpAddrParts(L"10.1.2.6")));
    EXPECT_FALSE(own.IsIpBelongsToNetwork(Network::IpAddrParts(L"10.1.2.9")));
    EXPECT_EQ(own.IpAddressToString(), "10.1.2.5");
    EXPECT_EQ(own.MaskToWString(), L"255.255.255.252");
}

// Empty pieces at the start and in the middle are kept, but a separator at the end adds none, as
// with std::getline.
TEST(Split, ReadsPiecesLikeALineReader)
{
    using Pieces = std::vector<std::wstring>;
    EXPECT_EQ(Network::split(L"a..b", L'.'), (Pieces{L"a", L"", L"b"}));
    EXPECT_EQ(Network::split(L"a.b.", L'.'), (Pieces{L"a", L"b"}));
    EXPECT_EQ(Network::split(L"", L'.'), Pieces{});
    EXPECT_EQ(Network::split(L".a", L'.'), (Pieces{L"", L"a"}));
}

// A first octet of zero empties the whole text even when the other octets are set.
TEST(InterfaceMacAddress, WritesEveryOctetWithColonsUnlessItStartsWithZero)
{
    EXPECT_EQ(Network::InterfaceMacAddress({0x02, 0xab, 0x02, 0xab, 0x02, 0xab}).ToString(),
              "02:ab:02:ab:02:ab");
    EXPECT_EQ(Network::InterfaceMacAddress({0x00, 0x11, 0x22, 0x33, 0x44, 0x55}).ToString(), "");
    EXPECT_EQ(Network::InterfaceMacAddress().ToWString(), L"");
}

TEST(InterfaceListing, ListsInterfacesThatAreUpInANamespace)
{
    QUILLON_IN_NETWORK_NAMESPACE();
    // The veth pair gives one interface that is up, qa, and one left down, qb. The address of qa
    // starts with 02 because one starting with 00 would print as empty text.
    ASSERT_EQ(Shell("ip link set lo up && ip link add qa type veth peer name qb && "
                    "ip addr add 10.7.0.1/16 dev qa && ip link set qa address 02:00:00:00:00:0a && ip link "
                    "set qa up"),
              0);

    const auto interfaces = Network::GetInterfaces();
    ASSERT_EQ(interfaces.count(L"lo"), 1u);
    const Network::InterfaceConfig& lo = interfaces.at(L"lo");
    ASSERT_EQ(lo.addresses.size(), 1u);
    EXPECT_EQ(lo.addresses[0].IpAddressToString(), "127.0.0.1");
    EXPECT_EQ(lo.addresses[0].MaskToString(), "255.0.0.0");
    EXPECT_TRUE(lo.mac.empty());
    EXPECT_EQ(interfaces.count(L"qb"), 0u) << "an interface that is down is left out";
    ASSERT_EQ(interfaces.count(L"qa"), 1u);
    EXPECT_EQ(interfaces.at(L"qa").mac.ToString(), "02:00:00:00:00:0a");

    const auto loopbackMac = Network::GetMacAddress(L"127.0.0.1");
    // An interface was found, so there is a value, though the loopback's all-zero address prints
    // as empty; an address on no interface gives no value at all.
    ASSERT_TRUE(loopbackMac.has_value());
    EXPECT_EQ(loopbackMac->ToString(), "");
    EXPECT_EQ(Network::GetMacAddress(L"10.7.0.1")->ToString(), "02:00:00:00:00:0a");
    // Padded zeros find nothing, although the numbers are those of 127.0.0.1.
    EXPECT_FALSE(Network::GetMacAddress(L"127.000.000.001").has_value());
    EXPECT_FALSE(Network::GetMacAddress(L"10.99.0.1").has_value());

    // Down or not, every IPv4 address is listed, and nothing is cleared first.
    ASSERT_EQ(Shell("ip addr add 10.8.0.1/24 dev qb"), 0);
    std::vector<os::IfAddr> list;
    ASSERT_TRUE(os::EnumareteNetworkInterfaces(list));
    ASSERT_TRUE(os::EnumareteNetworkInterfaces(list));
    const auto count = [&](const std::string& address) {
        return std::count_if(list.begin(), list.end(),
                             [&](const os::IfAddr& a) { return a.address == address; });
    };
    // Each of the two calls appended its own entry, hence 2 for one address.
    EXPECT_EQ(count("10.8.0.1"), 2);
    EXPECT_EQ(count("127.0.0.1"), 2);
    const auto qb =
        std::find_if(list.begin(), list.end(), [](const os::IfAddr& a) { return a.name == "qb"; });
    // Stops the test before the end iterator is dereferenced.
    ASSERT_NE(qb, list.end());
    EXPECT_EQ(qb->mask, "255.255.255.0");
}
