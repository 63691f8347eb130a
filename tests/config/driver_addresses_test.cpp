// Where a driver listens, and which places clash, judged as the drivers' sockets will bind them: with the
// names a lookup made beforehand resolved, and any other name compared by its text.
#include "config/config_value_types.h"
#include "config/driver_addresses.h"
#include "storage/key_storage.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <string>

namespace quillon {
namespace {

using Velorum::Core::ServiceType;

DriverConfig Proxy(const std::wstring& id, const std::wstring& listen, uint32_t port,
                   std::optional<std::wstring> listen2 = std::nullopt,
                   std::optional<uint32_t> port2 = std::nullopt)
{
    DriverConfig config{DriverInfoVar(ServiceType::RtpProxy)};
    config.SetDriverId(id);
    auto* proxy = config.GetIf<RtpProxyDriverInfo>();
    proxy->ListenRtpAddress = listen;
    proxy->ListenRtpPort = port;
    proxy->ListenRtpAddress2 = std::move(listen2);
    proxy->ListenRtpPort2 = port2;
    proxy->RemoteRtpAddress = L"127.0.0.1";
    proxy->RemoteRtpPort = 9;
    return config;
}

// Both own addresses share the one port. The link's other addresses keep their defaults, and the
// last test in this file counts on that when it expects three address texts from a link given only
// one.
DriverConfig Link(const std::wstring& id, const std::wstring& self1, const std::wstring& self2, uint16_t port)
{
    DriverConfig config{DriverInfoVar(ServiceType::Velorum)};
    config.SetDriverId(id);
    auto* link = config.GetIf<VelorumDriverInfo>();
    link->SelfIpAddr1 = self1;
    link->SelfIpAddr2 = self2;
    link->SelfRtpPort = port;
    return config;
}

// "peer.example" looked up to 127.0.0.1 and "gone.example" to none; every other name was not looked up.
Network::HostLookupTable Looked()
{
    // Three outcomes are set up, and the tests tell them apart: Resolved is compared by its
    // address, Never clashes with nothing, not even itself, and NotNow is compared by its text,
    // like a name missing from the table.
    Network::HostLookupTable hosts;
    hosts[L"peer.example"].resolution = Network::HostResolution::Resolved;
    // Indexing again returns the entry made on the line before, so `inet_pton` fills the address
    // of the same record, in network byte order.
    inet_pton(AF_INET, "127.0.0.1", &hosts[L"peer.example"].address);
    hosts[L"gone.example"] = {Network::HostResolution::Never, {}, L"\"gone.example\" does not resolve"};
    hosts[L"down.example"] = {Network::HostResolution::NotNow, {}, L"no name server answered"};
    return hosts;
}

// A place needs both an address and a port. An empty second address is dropped even with port 6000
// set, and a link on port 0 yields no place although both of its addresses are given.
TEST(ListenPlaces, AreTheProxysListenPairsAndTheLinksOwnAddressesOnItsPort)
{
    const auto places = ListenPlaces(Proxy(L"p", L"127.0.0.1", 5000, L"10.0.0.1", std::nullopt));
    // Asserted rather than expected, since the lines below index both elements and would read past
    // the end of a shorter list.
    ASSERT_EQ(places.size(), 2u);
    EXPECT_EQ(places[0].member, L"Remote.ListenRtpAddress");
    EXPECT_EQ(places[1].member, L"Remote.ListenRtpAddress2");
    EXPECT_EQ(places[1].port, 5000u);  // a second port left unset is the first
    EXPECT_EQ(ListenPlaces(Proxy(L"p", L"127.0.0.1", 5000, L"", 6000)).size(), 1u);
    EXPECT_EQ(ListenPlaces(Link(L"l", L"127.0.0.1", L"", 17000)).size(), 1u);
    EXPECT_EQ(ListenPlaces(Link(L"l", L"127.0.0.1", L"10.0.0.1", 0)).size(), 0u);
}

TEST(SameListenPlace, ComparesWhatTheSocketsBindAndUnknownNamesByTheirText)
{
    const Network::HostLookupTable hosts = Looked();
    const struct
    {
        const wchar_t* a;
        uint32_t portA;
        const wchar_t* b;
        uint32_t portB;
        bool same;
    } cases[] = {
        {L"127.0.0.1", 5000, L"127.0.0.1", 5000, true},
        {L"127.0.0.1", 5000, L"127.1", 5000, true},
        {L"127.0.0.1", 5000, L"2130706433", 5000, true},
        {L"127.0.0.1", 5000, L"peer.example", 5000, true},  // looked up beforehand
        {L"0.0.0.0", 5000, L"10.9.9.9", 5000, true},
        {L"0.0.0.0", 5000, L"never.looked.up", 5000, true},  // the wildcard takes the port everywhere
        {L"down.example", 5000, L"down.example", 5000, true},
        {L"down.example", 5000, L"DOWN.example.", 5000, true},
        {L"never.looked.up", 5000, L"never.looked.up", 5000, true},
        // Good beside the bad: another port, another address, a name that gives none, another name.
        {L"127.0.0.1", 5000, L"127.0.0.1", 5001, false},
        {L"127.0.0.1", 5000, L"127.0.0.2", 5000, false},
        {L"0.0.0.0", 5000, L"0.0.0.0", 5001, false},
        {L"gone.example", 5000, L"gone.example", 5000, false},
        {L"down.example", 5000, L"other.example", 5000, false},
        {L"down.example", 5000, L"127.0.0.1", 5000, false},
        {L"down.example", 5000, L"down.example", 5001, false},
    };
    for (const auto& c : cases) {
        const std::wstring a = c.a;
        const std::wstring b = c.b;
        // Copying wide characters one by one into a narrow string only works because every address
        // in the table is ASCII.
        SCOPED_TRACE(std::string(a.begin(), a.end()) + " " + std::string(b.begin(), b.end()));
        const ListenPlace first{L"x", c.a, c.portA};
        const ListenPlace second{L"y", c.b, c.portB};
        // Asked in both directions, because the answer must not depend on which place comes first.
        // The wildcard, for one, stands only on the left in the table, so the swapped call covers
        // it on the right.
        EXPECT_EQ(SameListenPlace(first, second, &hosts), c.same);
        EXPECT_EQ(SameListenPlace(second, first, &hosts), c.same);
    }
}

// A driver whose own two places are one would never bind its second socket: 409 naming the second.
TEST(CheckOwnListenPlaces, RefusesADriverListeningTwiceOnOnePlace)
{
    const Network::HostLookupTable hosts = Looked();
    const struct
    {
        DriverConfig config;
        const wchar_t* detail;  // empty: no conflict
    } cases[] = {
        {Proxy(L"p", L"127.0.0.1", 5000, L"127.0.0.1", std::nullopt),
         L"\"Remote.ListenRtpAddress2\": 127.0.0.1:5000 is where \"Remote.ListenRtpAddress\" "
         L"(127.0.0.1:5000) "
         L"already listens: the driver's second socket could never bind there"},
        {Proxy(L"p", L"127.0.0.1", 5000, L"127.1", 5000),
         L"\"Remote.ListenRtpAddress2\": 127.1:5000 (127.0.0.1) is where \"Remote.ListenRtpAddress\" "
         L"(127.0.0.1:5000) already listens: the driver's second socket could never bind there"},
        {Proxy(L"p", L"0.0.0.0", 5000, L"10.0.0.1", 5000), L"\"Remote.ListenRtpAddress2\": 10.0.0.1:5000"},
        {Proxy(L"p", L"peer.example", 5000, L"127.0.0.1", 5000),
         L"\"Remote.ListenRtpAddress2\": 127.0.0.1:5000 is where \"Remote.ListenRtpAddress\" "
         L"(peer.example:5000 (127.0.0.1))"},
        {Proxy(L"p", L"down.example", 5000, L"down.example", 5000),
         L"\"Remote.ListenRtpAddress2\": down.example:5000 is where"},
        {Link(L"l", L"127.0.0.1", L"127.0.0.1", 17000),
         L"\"ServerConnectionInfo.SelfIpAddr2\": 127.0.0.1:17000"},
        // Good beside the bad.
        {Proxy(L"p", L"127.0.0.1", 5000, L"127.0.0.1", 5001), L""},
        {Proxy(L"p", L"127.0.0.1", 5000, L"127.0.0.2", std::nullopt), L""},
        {Proxy(L"p", L"127.0.0.1", 5000, L"", std::nullopt), L""},
        {Proxy(L"p", L"down.example", 5000, L"other.example", 5000), L""},
        {Link(L"l", L"127.0.0.1", L"10.0.0.1", 17000), L""},
        {Link(L"l", L"127.0.0.1", L"", 17000), L""},
    };
    for (const auto& c : cases) {
        ErrInfo result = CheckOwnListenPlaces(c.config, &hosts);
        result.Silent();
        const std::wstring text = result.GetErrorStr();
        SCOPED_TRACE(std::string(text.begin(), text.end()));
        // An empty detail has its terminator as first character, so this one line checks both the
        // refused and the accepted cases.
        EXPECT_EQ(result.IsOk(), *c.detail == L'\0');
        if (!result.IsOk()) {
            EXPECT_EQ(result.GetErrorCode(), 409u);
            // Searching backwards from position 0 can match only at the very start, which makes
            // this a prefix test.
            EXPECT_EQ(text.rfind(c.detail, 0), 0u);
        }
    }
}

TEST(CheckListenConflict, NamesTheStoredDriverThatHoldsThePlace)
{
    RegisterConfigValueTypes();
    const auto storage = Storage::CreateKeyStorage();
    const auto store = [&](const DriverConfig& config) {
        storage->SetAnyTypeValue(config.DriverId, DriverConfigValue::CreateNewValue(config), nullptr);
    };
    store(Proxy(L"in", L"127.0.0.1", 5000));
    store(Proxy(L"named", L"down.example", 6000));
    store(Link(L"link", L"peer.example", L"", 17000));
    const Network::HostLookupTable hosts = Looked();
    const struct
    {
        DriverConfig config;
        const wchar_t* detail;  // empty: no conflict
    } cases[] = {
        {Proxy(L"dup", L"127.1", 5000), L"Driver \"in\" already listens on 127.0.0.1:5000"},
        {Proxy(L"dup", L"0.0.0.0", 5000), L"Driver \"in\" already listens on 127.0.0.1:5000"},
        {Proxy(L"dup", L"down.example", 6000), L"Driver \"named\" already listens on down.example:6000"},
        {Proxy(L"dup", L"127.0.0.1", 17000),
         L"Driver \"link\" already listens on peer.example:17000 (127.0.0.1)"},
        {Proxy(L"dup", L"127.0.0.2", 6000, L"127.0.0.1", 5000), L"Driver \"in\" already listens on"},
        // Good beside the bad: its own place kept, another port, a name that is not the same text.
        {Proxy(L"in", L"127.1", 5000), L""},
        {Proxy(L"dup", L"127.0.0.1", 5001), L""},
        {Proxy(L"dup", L"other.example", 6000), L""},
    };
    for (const auto& c : cases) {
        ErrInfo result = CheckListenConflict(*storage, c.config, &hosts);
        result.Silent();
        const std::wstring text = result.GetErrorStr();
        SCOPED_TRACE(std::string(text.begin(), text.end()));
        EXPECT_EQ(result.IsOk(), *c.detail == L'\0');
        if (!result.IsOk()) {
            EXPECT_EQ(result.GetErrorCode(), 409u);
            EXPECT_EQ(text.rfind(c.detail, 0), 0u);
        }
    }
    auto stored = StoredListenAddresses(*storage, L"in");
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, (std::vector<std::wstring>{L"down.example", L"peer.example"}));
}

TEST(FirstUnusableAddress, JudgesANameByTheLookupMadeBeforehand)
{
    const Network::HostLookupTable hosts = Looked();
    DriverConfig config = Proxy(L"p", L"127.0.0.1", 5000);
    config.GetIf<RtpProxyDriverInfo>()->RemoteRtpAddress2 = L"gone.example";
    // The result is a pair of the offending member and the reason. An empty member means that
    // every address is usable, which is what the later checks look at.
    const auto [member, why] = FirstUnusableAddress(DriverAddresses(config), &hosts);
    EXPECT_EQ(member, L"Remote.RemoteRtpAddress2");
    EXPECT_EQ(why, L"\"gone.example\" does not resolve");
    // Without the lookup a name passes: it is looked up where the sockets open.
    EXPECT_TRUE(FirstUnusableAddress(DriverAddresses(config), nullptr).first.empty());
    config.GetIf<RtpProxyDriverInfo>()->RemoteRtpAddress2 = L"down.example";
    // A name that merely could not be looked up now is let through, unlike one that never
    // resolves, since it may still resolve later.
    EXPECT_TRUE(FirstUnusableAddress(DriverAddresses(config), &hosts).first.empty());
    // A malformed numeric address is refused even without a lookup table. The remote
    // "down.example" set above is still there but passes, so the listen address is the one named.
    config.GetIf<RtpProxyDriverInfo>()->ListenRtpAddress = L"999.1.1.1";
    EXPECT_EQ(FirstUnusableAddress(DriverAddresses(config), nullptr).first, L"Remote.ListenRtpAddress");
    EXPECT_EQ(DriverAddressTexts(Link(L"l", L"127.0.0.1", L"", 1)),
              (std::vector<std::wstring>{L"127.0.0.1", L"127.0.0.1", L"127.0.0.3"}));
}

}  // namespace
}  // namespace quillon
