/*
 * Drives the netlink parser with hand-built datagrams and checks what it announces and what it
 * asks for, with no socket involved. A rig owns the parser, plays the kernel's part and writes
 * notifications and requests down as short texts. Start sends a link dump request; the end of that
 * dump triggers the address request, and the end of the second completes the enumeration. After
 * that, changes arrive as single notifications. Expected lists are mostly compared whole, so both
 * the order and the absence of events count.
 */
#include "core/netlink_parser.h"
#include "netlink_test_support.h"

#include <gtest/gtest.h>

#include <linux/if_arp.h>
#include <sys/socket.h>

#include <string>
#include <vector>

using namespace netlink_test;
using Network::InterfaceState;
using Network::NetInterface;

namespace {

constexpr uint32_t kOwnPort = 4242;
constexpr uint32_t kLoFlags = 0x10049;   // UP, LOOPBACK, RUNNING, LOWER_UP
constexpr uint32_t kEthFlags = 0x11043;  // UP, BROADCAST, RUNNING, MULTICAST, LOWER_UP
constexpr uint16_t kTunnelType = 776;    // ARPHRD_SIT

// The operational state is unknown here, so Running can only come from the flags, through
// LOWER_UP.
Bytes LoLink(uint32_t mtu = 65536)
{
    return Link(1, ARPHRD_LOOPBACK, kLoFlags,
                {Attr(IFLA_IFNAME, Text("lo")), Attr(IFLA_MTU, U32(mtu)),
                 Attr(IFLA_OPERSTATE, Bytes{Network::linux_if::OPER_STATE_UNKNOWN})});
}

Bytes EthLink(uint32_t mtu = 1500, uint8_t operState = Network::linux_if::OPER_STATE_UP,
              uint32_t flags = kEthFlags)
{
    return Link(2, ARPHRD_ETHER, flags,
                {Attr(IFLA_IFNAME, Text("eth0")),
                 Attr(IFLA_ADDRESS, Bytes{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}),
                 Attr(IFLA_BROADCAST, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), Attr(IFLA_MTU, U32(mtu)),
                 Attr(IFLA_OPERSTATE, Bytes{operState})});
}

Bytes TunnelLink()
{
    return Link(3, kTunnelType, 0x1, {Attr(IFLA_IFNAME, Text("sit0")), Attr(IFLA_MTU, U32(1480))});
}

// Carries IFA_LOCAL only, while EthAddress carries both attributes and EthAddressV6 only
// IFA_ADDRESS, so between them the three cover each way the IP can arrive.
Bytes LoAddress()
{
    return Address(AF_INET, 8, RT_SCOPE_HOST, 1, {Attr(IFA_LOCAL, Ipv4(127, 0, 0, 1))});
}

Bytes EthAddress(uint8_t last = 5)
{
    return Address(AF_INET, 24, RT_SCOPE_UNIVERSE, 2,
                   {Attr(IFA_ADDRESS, Ipv4(192, 168, 1, last)), Attr(IFA_LOCAL, Ipv4(192, 168, 1, last)),
                    Attr(IFA_BROADCAST, Ipv4(192, 168, 1, 255))});
}

// The bytes spell fe80::1. The flags byte in the fixed part stays 0, so a result of 0x80 must come
// from the IFA_FLAGS attribute.
Bytes EthAddressV6()
{
    Bytes ip(16, 0);
    ip[0] = 0xFE;
    ip[1] = 0x80;
    ip[15] = 0x01;
    return Address(AF_INET6, 64, RT_SCOPE_LINK, 2, {Attr(IFA_ADDRESS, ip), Attr(IFA_FLAGS, U32(0x80))});
}

std::string StateText(InterfaceState state)
{
    const std::wstring text = Network::InterfaceState2Str(state);
    return std::string(text.begin(), text.end());
}

// A parser whose notifications and requests are written down as short texts.
class ParserRig
{
public:
    // Numbering starts at 1000, so the first request has sequence 1001. The subscriptions and the
    // port id must be in place before Start, because Start sends the link request at once and that
    // request holds the port id. The lambdas keep this, so a rig must stay where it was built.
    ParserRig()
        : parser(
              notifier, [this](auto request) { OnRequest(*request); }, nullptr, false, 1000)
    {
        notifier.SubscribeMtuChanged([this](std::shared_ptr<NetInterface> i, uint32_t from, uint32_t to) {
            events.push_back("mtu " + i->GetName() + " " + std::to_string(from) + ">" + std::to_string(to));
        });
        notifier.SubscribeStateChanged(
            [this](std::shared_ptr<NetInterface> i, InterfaceState from, InterfaceState to) {
                events.push_back("state " + i->GetName() + " " + StateText(from) + ">" + StateText(to));
            });
        notifier.SubscribeInterfaceAdded(
            [this](std::shared_ptr<NetInterface> i) { events.push_back("added " + i->GetName()); });
        notifier.SubscribeInterfaceRemoved([this](std::shared_ptr<NetInterface> i) {
            // Announced while the monitor still lists it.
            const bool listed = parser.GetNetworkInterface(i->GetName()) != nullptr;
            // The suffix would break the expected text, so a test that expects "removed eth0" also
            // checks that the interface can still be looked up during the callback.
            events.push_back("removed " + i->GetName() + (listed ? "" : " (already gone)"));
        });
        notifier.SubscribeAddressAdded([this](std::shared_ptr<NetInterface> i, const Network::NetAddress& a) {
            events.push_back("addr+ " + i->GetName() + " " + a.getIpString());
        });
        notifier.SubscribeAddressRemoved(
            [this](std::shared_ptr<NetInterface> i, const Network::NetAddress& a) {
                events.push_back("addr- " + i->GetName() + " " + a.getIpString());
            });
        notifier.SubscribeEnumerationCompleted([this] { events.push_back("enumerated"); });
        parser.SetOwnPortId(kOwnPort);
        parser.Start();
    }

    void OnRequest(const Network::RtnlRequest& request)
    {
        uint16_t type;
        // In a netlink header the type follows the 32-bit length, hence offset 4. The copy avoids
        // reading through a misaligned pointer.
        std::memcpy(&type, request.bytes.data() + 4, 2);
        requests.push_back(type == RTM_GETLINK ? "links" : type == RTM_GETADDR ? "addresses" : "?");
        lastRequest = request;
    }

    // An answer to the last request: the given messages in one datagram, then the end of the dump.
    void Answer(std::initializer_list<Bytes> bodies, uint16_t type, uint16_t extraFlags = 0)
    {
        // Each body becomes a message with the sequence of the request still open; the parser
        // moves on to its next request only at the closing message. extraFlags goes on the parts
        // but not on that closing one.
        Bytes datagram;
        for (const Bytes& body : bodies) {
            const Bytes message =
                Message(type, NLM_F_MULTI | extraFlags, parser.GetSequence(), kOwnPort, body);
            datagram.insert(datagram.end(), message.begin(), message.end());
        }
        if (!datagram.empty()) {
            Kernel(datagram);
        }
        Kernel(Message(NLMSG_DONE, NLM_F_MULTI, parser.GetSequence(), kOwnPort, U32(0)));
    }
    void Enumerate(std::initializer_list<Bytes> links, std::initializer_list<Bytes> addresses)
    {
        // The order is fixed. The end of the link answer makes the parser request addresses under
        // a new sequence, 1002 after 1001, and the second Answer picks that one up.
        Answer(links, RTM_NEWLINK);
        Answer(addresses, RTM_NEWADDR);
    }
    void Kernel(const Bytes& datagram, uint32_t sender = 0)
    {
        parser.OnDatagram(datagram.data(), datagram.size(), sender);
    }
    // A notification as the kernel sends it to the groups.
    void Notify(uint16_t type, const Bytes& body) { Kernel(Message(type, 0, 0, 0, body)); }
    std::vector<std::string> Take()
    {
        std::vector<std::string> taken;
        taken.swap(events);
        return taken;
    }

    // Members are built in this order and destroyed in reverse. The parser comes last because it
    // is constructed with the notifier, and its callbacks write into the vectors and lastRequest.
    Network::NetEventsNotifierStub notifier;
    std::vector<std::string> events;
    std::vector<std::string> requests;
    Network::RtnlRequest lastRequest;
    Network::NetlinkParser parser;
};

}  // namespace

TEST(NetlinkParser, DumpRequestsAreFortyBytesWithTheSequenceAndPortId)
{
    ParserRig rig;
    const Bytes link(rig.lastRequest.bytes.begin(), rig.lastRequest.bytes.end());
    // 16 bytes of header, 16 zero bytes of fixed part and one 8-byte attribute make 40. The single
    // bytes are written low byte first, so {0x01, 0x03} is 0x0301 and the comparison holds on a
    // little-endian host.
    const Bytes expectedLink = Concat({U32(40), Bytes{18, 0, 0x01, 0x03}, U32(1001), U32(kOwnPort),
                                       Bytes(16, 0), Bytes{8, 0, 29, 0}, U32(8)});
    EXPECT_EQ(link, expectedLink);

    rig.Answer({}, RTM_NEWLINK);
    const Bytes address(rig.lastRequest.bytes.begin(), rig.lastRequest.bytes.end());
    const Bytes expectedAddress = Concat({U32(40), Bytes{22, 0, 0x01, 0x03}, U32(1002), U32(kOwnPort),
                                          Bytes(16, 0), Bytes{8, 0, 29, 0}, U32(8)});
    EXPECT_EQ(address, expectedAddress);
    EXPECT_EQ(rig.requests, (std::vector<std::string>{"links", "addresses"}));
}

TEST(NetlinkParser, EnumeratesLoopbackAndEthernetAndIgnoresTunnels)
{
    ParserRig rig;
    rig.Answer({LoLink(), TunnelLink(), EthLink()}, RTM_NEWLINK);
    // Each new interface starts from MTU 0 and state Undefined, and both changes are announced
    // before the addition. The tunnel between the two leaves no event.
    EXPECT_EQ(rig.Take(),
              (std::vector<std::string>{"mtu lo 0>65536", "state lo Undefined>Running", "added lo",
                                        "mtu eth0 0>1500", "state eth0 Undefined>Running", "added eth0"}));
    // The last address belongs to index 3, the ignored tunnel, so it must be dropped without an
    // event.
    rig.Answer({LoAddress(), EthAddress(), EthAddressV6(),
                Address(AF_INET, 30, RT_SCOPE_UNIVERSE, 3, {Attr(IFA_LOCAL, Ipv4(10, 0, 0, 1))})},
               RTM_NEWADDR);
    EXPECT_EQ(rig.Take(), (std::vector<std::string>{"addr+ lo 127.0.0.1", "addr+ eth0 192.168.1.5",
                                                    "addr+ eth0 fe80::1", "enumerated"}));
    EXPECT_EQ(rig.requests, (std::vector<std::string>{"links", "addresses"}));
    EXPECT_FALSE(rig.parser.IsEnumerating());
    EXPECT_EQ(rig.parser.ListNetworkInterfaces().size(), 2u);
    EXPECT_EQ(rig.parser.GetNetworkInterface("sit0"), nullptr);

    const auto eth = rig.parser.GetNetworkInterface("eth0");
    ASSERT_TRUE(eth);
    EXPECT_EQ(eth->GetIndex(), 2);
    EXPECT_EQ(eth->GetType(), Network::InterfaceType::Ethernet);
    EXPECT_EQ(eth->GetFlags(), kEthFlags);
    EXPECT_EQ(eth->GetEthernetAddress().ToString(':'), "02:11:22:33:44:55");
    EXPECT_TRUE(eth->GetEthernetBroadcastAddress().IsBroadcast());
    const Network::NetAddress& v4 = eth->GetAddresses().at("192.168.1.5");
    EXPECT_EQ(v4.getBroadcastString(), "192.168.1.255");
    EXPECT_EQ(v4.GetPrefixLength(), 24);
    EXPECT_EQ(v4.GetScope(), Network::AddressScope::Global);
    EXPECT_EQ(v4.GetFamily(), Network::AddressFamily::V4);
    const Network::NetAddress& v6 = eth->GetAddresses().at("fe80::1");
    EXPECT_EQ(v6.GetScope(), Network::AddressScope::Link);
    EXPECT_EQ(v6.GetFamily(), Network::AddressFamily::V6);
    EXPECT_EQ(v6.GetFlags(), 0x80u);  // IFA_FLAGS replaces the one-byte flags
    EXPECT_EQ(rig.parser.GetNetworkInterface("lo")->GetAddresses().at("127.0.0.1").GetScope(),
              Network::AddressScope::Host);
}

TEST(NetlinkParser, FollowsLinkAndAddressNotifications)
{
    ParserRig rig;
    rig.Enumerate({LoLink(), EthLink()}, {LoAddress(), EthAddress()});
    rig.Take();

    rig.Notify(RTM_NEWLINK, EthLink());
    EXPECT_TRUE(rig.Take().empty()) << "unchanged MTU and state announce nothing";
    rig.Notify(RTM_NEWLINK, EthLink(9000));
    EXPECT_EQ(rig.Take(), (std::vector<std::string>{"mtu eth0 1500>9000"}));

    rig.Notify(RTM_NEWADDR, EthAddress());
    rig.Notify(RTM_DELADDR, EthAddress(77));
    EXPECT_TRUE(rig.Take().empty()) << "a known address added or an unknown one removed announces nothing";
    rig.Notify(RTM_NEWADDR, EthAddress(6));
    rig.Notify(RTM_DELADDR, EthAddress(5));
    EXPECT_EQ(rig.Take(), (std::vector<std::string>{"addr+ eth0 192.168.1.6", "addr- eth0 192.168.1.5"}));

    rig.Notify(RTM_DELLINK, Link(9, ARPHRD_ETHER, 0));
    EXPECT_TRUE(rig.Take().empty());
    rig.Notify(RTM_DELLINK, EthLink());
    EXPECT_EQ(rig.Take(), (std::vector<std::string>{"removed eth0"}));
    EXPECT_EQ(rig.parser.GetNetworkInterface("eth0"), nullptr);

    // A hot-plugged interface: its MTU, its state, then its addition.
    rig.Notify(RTM_NEWLINK, EthLink(1500, Network::linux_if::OPER_STATE_DOWN, 0x1002));
    EXPECT_EQ(rig.Take(),
              (std::vector<std::string>{"mtu eth0 0>1500", "state eth0 Undefined>Down", "added eth0"}));
    EXPECT_EQ(rig.requests.size(), 2u);
}

TEST(NetlinkParser, DerivesTheInterfaceStateFromOperationalStateThenFlags)
{
    using namespace Network::linux_if;
    // UP decides even with flags 0, and DORMANT wins over LOWER_UP. With UNKNOWN the flags decide:
    // LOWER_UP gives Running unless FLAG_DORMANT is also set. For the two down states the 0x1 bit,
    // administratively up, counts: set gives NoCarrier, clear gives Down, as with 0x2.
    const struct
    {
        uint8_t operState;
        uint32_t flags;
        InterfaceState state;
    } cases[] = {
        {OPER_STATE_UP, 0, InterfaceState::Running},
        {OPER_STATE_DORMANT, FLAG_LOWER_UP | 0x1, InterfaceState::Dormant},
        {OPER_STATE_UNKNOWN, FLAG_LOWER_UP | 0x1, InterfaceState::Running},
        {OPER_STATE_UNKNOWN, FLAG_LOWER_UP | FLAG_DORMANT | 0x1, InterfaceState::NoCarrier},
        {OPER_STATE_DOWN, 0x1, InterfaceState::NoCarrier},
        {OPER_STATE_LOWERLAYERDOWN, 0x2, InterfaceState::Down},
    };
    for (const auto& c : cases) {
        ParserRig rig;
        rig.Enumerate({Link(2, ARPHRD_ETHER, c.flags,
                            {Attr(IFLA_IFNAME, Text("eth0")), Attr(IFLA_OPERSTATE, Bytes{c.operState})})},
                      {});
        EXPECT_EQ(rig.parser.GetNetworkInterface("eth0")->GetState(), c.state)
            << "operstate " << int(c.operState) << " flags " << std::hex << c.flags;
    }
}

TEST(NetlinkParser, DropsNotificationsDuringADumpAndListsEverythingAgainAfterIt)
{
    ParserRig rig;
    // It has sequence 0, not the dump's 1001, so it is no part of the answer. The parser does not
    // apply it but remembers that something was missed.
    rig.Notify(RTM_NEWLINK, EthLink());  // arrives while links are listed
    EXPECT_TRUE(rig.Take().empty());
    rig.Enumerate({LoLink(), EthLink()}, {LoAddress(), EthAddress()});
    EXPECT_EQ(rig.Take().back(), "enumerated");
    EXPECT_EQ(rig.requests, (std::vector<std::string>{"links", "addresses", "links"}));

    // The new listing lacks eth0 and one address of lo: both are removed and announced, and the
    // enumeration is not announced twice.
    rig.Enumerate({LoLink()}, {});
    // An absence shows only once a dump has ended: first eth0 after the links, then the address
    // after the addresses. No notification was missed this time, so there is no fifth request.
    EXPECT_EQ(rig.Take(), (std::vector<std::string>{"removed eth0", "addr- lo 127.0.0.1"}));
    EXPECT_EQ(rig.requests.size(), 4u);
    EXPECT_FALSE(rig.parser.IsEnumerating());
}

TEST(NetlinkParser, AnInterruptedDumpIsListedAgain)
{
    for (const bool interruptLinks : {true, false}) {
        ParserRig rig;
        if (interruptLinks) {
            // The flag sits on the parts and not on the closing message, so the parser must
            // remember it until the dump ends and then ask for links again.
            rig.Answer({LoLink(), EthLink()}, RTM_NEWLINK, NLM_F_DUMP_INTR);
            EXPECT_TRUE(rig.Take().empty()) << "an interrupted part is not read";
            EXPECT_EQ(rig.requests, (std::vector<std::string>{"links", "links"}));
        } else {
            rig.Answer({LoLink(), EthLink()}, RTM_NEWLINK);
            rig.Take();
            // The flag on the final message alone still ends the dump.
            rig.Kernel(Message(NLMSG_DONE, NLM_F_MULTI | NLM_F_DUMP_INTR, rig.parser.GetSequence(), kOwnPort,
                               U32(0)));
            // An interrupted address dump starts over from the links, not from the addresses.
            EXPECT_EQ(rig.requests, (std::vector<std::string>{"links", "addresses", "links"}));
        }
        rig.Enumerate({LoLink(), EthLink()}, {LoAddress()});
        EXPECT_EQ(rig.Take().back(), "enumerated");
        EXPECT_EQ(rig.parser.ListNetworkInterfaces().size(), 2u);
        EXPECT_FALSE(rig.parser.IsEnumerating());
    }
}

TEST(NetlinkParser, AFullReceiveQueueListsEverythingAgain)
{
    ParserRig rig;
    rig.parser.OnReceiveQueueOverrun();  // during the first listing: once it is done
    rig.Enumerate({LoLink(), EthLink()}, {EthAddress()});
    // The overrun is kept until both dumps are done, and then causes exactly one more listing.
    EXPECT_EQ(rig.requests, (std::vector<std::string>{"links", "addresses", "links"}));
    rig.Enumerate({LoLink(), EthLink()}, {EthAddress()});
    rig.Take();

    rig.parser.OnReceiveQueueOverrun();  // while following: at once
    EXPECT_EQ(rig.requests.size(), 5u);
    EXPECT_TRUE(rig.parser.IsEnumerating());
    // eth0 went down and lost its address meanwhile.
    rig.Enumerate({LoLink(), EthLink(1500, Network::linux_if::OPER_STATE_DOWN, 0x1003)}, {});
    // The MTU stays 1500 and is silent. 0x1003 still has the up bit 0x1, so OPER_STATE_DOWN is
    // read as NoCarrier rather than Down.
    EXPECT_EQ(rig.Take(),
              (std::vector<std::string>{"state eth0 Running>NoCarrier", "addr- eth0 192.168.1.5"}));
}

TEST(NetlinkParser, IgnoresDatagramsNotSentByTheKernel)
{
    ParserRig rig;
    rig.Enumerate({LoLink()}, {});
    rig.Take();
    // The message is built like a real notification; only the sender differs, and it must be 0 for
    // the parser to read anything.
    rig.Kernel(Message(RTM_NEWLINK, 0, 0, 0, EthLink()), 31337);
    rig.Kernel(Message(RTM_NEWLINK, 0, 0, 0, EthLink()), UINT32_MAX);
    EXPECT_TRUE(rig.Take().empty());
    EXPECT_EQ(rig.parser.GetNetworkInterface("eth0"), nullptr);
}

TEST(NetlinkParser, ErrorRepliesAreOnlyLogged)
{
    ParserRig rig;
    // The first error has 4 bytes of body where a full one needs 20: the code and the 16-byte
    // header it answers. Neither error ends the dump or keeps the message behind it from being
    // read.
    const uint32_t seq = rig.parser.GetSequence();
    // A truncated error, a full one, then the dump's answer in the same datagram.
    rig.Kernel(Concat(
        {Message(NLMSG_ERROR, 0, seq, kOwnPort, U32(0)),
         Message(NLMSG_ERROR, 0, seq, kOwnPort, Concat({U32(static_cast<uint32_t>(-EBUSY)), Bytes(16, 0)})),
         Message(RTM_NEWLINK, NLM_F_MULTI, seq, kOwnPort, LoLink())}));
    EXPECT_EQ(rig.Take(),
              (std::vector<std::string>{"mtu lo 0>65536", "state lo Undefined>Running", "added lo"}));
    EXPECT_TRUE(rig.parser.IsEnumerating());
}

TEST(NetlinkParser, ReadsNothingOutsideTheDatagramOrItsAttributes)
{
    ParserRig rig;
    const uint32_t seq = rig.parser.GetSequence();
    // A message length beyond the datagram: nothing of it is read.
    Bytes tooLong = Message(RTM_NEWLINK, NLM_F_MULTI, seq, kOwnPort, LoLink());
    const uint32_t bigger = static_cast<uint32_t>(tooLong.size() + 4);
    std::memcpy(tooLong.data(), &bigger, 4);
    rig.Kernel(tooLong);
    EXPECT_TRUE(rig.Take().empty());

    // Attributes of length 0 to 3 end the walk; the name before them is kept, what follows is not read.
    for (uint16_t length = 0; length < 4; ++length) {
        // An attribute is at least 4 bytes long, the size of its own header. A walk that followed
        // a length of 0 would never advance, so such lengths must stop it. The valid MTU behind is
        // bait: reading it would give 1500 and an extra event.
        Bytes broken = Link(1, ARPHRD_LOOPBACK, kLoFlags, {Attr(IFLA_IFNAME, Text("lo"))});
        Put<uint16_t>(broken, length);
        Put<uint16_t>(broken, IFLA_MTU);
        const Bytes mtu = Attr(IFLA_MTU, U32(1500));
        broken.insert(broken.end(), mtu.begin(), mtu.end());
        rig.Kernel(Message(RTM_NEWLINK, NLM_F_MULTI, seq, kOwnPort, broken));
    }
    EXPECT_EQ(rig.Take(), (std::vector<std::string>{"state lo Undefined>Running", "added lo"}));
    EXPECT_EQ(rig.parser.GetNetworkInterface("lo")->GetMtu(), 0u);

    // A name without its NUL leaves the name as it was.
    rig.Kernel(Message(RTM_NEWLINK, NLM_F_MULTI, seq, kOwnPort,
                       Link(1, ARPHRD_LOOPBACK, kLoFlags, {Attr(IFLA_IFNAME, Bytes{'x', 'y', 'z', 'w'})})));
    // Four letters fill the payload with no terminator; taking them over would rename lo and this
    // lookup would fail.
    EXPECT_TRUE(rig.parser.GetNetworkInterface("lo"));

    // Every cut of a valid datagram, and bodies shorter than their fixed parts.
    const Bytes whole = Concat({Message(RTM_NEWLINK, NLM_F_MULTI, seq, kOwnPort, EthLink()),
                                Message(RTM_NEWADDR, NLM_F_MULTI, seq, kOwnPort, EthAddressV6())});
    for (size_t size = 0; size <= whole.size(); ++size) {
        // Each cut gets a vector of its own length, so that reading past it leaves the buffer
        // instead of landing on valid bytes.
        const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(size));
        rig.Kernel(cut);
    }
    // One byte short of the fixed parts: 15 of 16 for a link here, 7 of 8 for the address below.
    rig.Kernel(Message(RTM_NEWLINK, 0, seq, kOwnPort, Bytes(15, 0)));
    rig.Kernel(Message(RTM_NEWADDR, 0, seq, kOwnPort, Bytes{AF_INET6, 64, 0, 0, 2, 0, 0}));
    // An end marker with no body still ends the link dump, and the address request that follows
    // shows the parser still works after all the broken input.
    rig.Kernel(Message(NLMSG_DONE, NLM_F_MULTI, seq, kOwnPort));
    EXPECT_EQ(rig.requests, (std::vector<std::string>{"links", "addresses"}));
}
