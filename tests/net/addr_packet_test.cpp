#include "net/packet.h"
#include "net/sock_addr.h"
#include "support/netns_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using Network::Packet;
using Network::SockAddr;

TEST(SockAddr, UnsetAddressPrintsItsMarker)
{
    SockAddr addr;
    EXPECT_FALSE(addr.IsSet());
    EXPECT_FALSE(addr.IsAddressAndPortSet());
    EXPECT_EQ(addr.ToString(), L"0.255.255.0:0");
}

TEST(SockAddr, SetsFromHostAndPortTexts)
{
    const struct
    {
        const wchar_t* text;
        bool ok;
        const wchar_t* printed;
    } cases[] = {
        {L"127.0.0.1:8080", true, L"127.0.0.1:8080"},
        {L"127.0.0.1:", true, L"127.0.0.1:0"},
        {L"0.0.0.0:5000", true, L"0.0.0.0:5000"},
        {L"10.0.0.1:70000", true, L"10.0.0.1:4464"},  // low 16 bits of the port
        {L"127.0.0.1", false, L"0.255.255.0:0"},      // the split form needs a colon
        {L"::1", false, L"0.255.255.0:0"},            // empty host before the first colon
        {L"no-such-host.invalid:80", false, L"0.255.255.0:0"},
    };
    for (const auto& c : cases) {
        SockAddr addr;
        addr.Set(L"1.2.3.4", 9);  // a failed setting must not leave the old value
        EXPECT_EQ(addr.Set(c.text), c.ok) << c.text;
        EXPECT_EQ(addr.ToString(), c.printed) << c.text;
    }
    EXPECT_EQ(SockAddr(L"127.0.0.1:9").ToString(), L"127.0.0.1:9");
    EXPECT_FALSE(SockAddr(L"127.0.0.1").IsSet());
}

TEST(SockAddr, HostFormsAndEmptyHost)
{
    SockAddr addr;
    EXPECT_TRUE(addr.Set(L"0.0.0.0", 5000));
    EXPECT_TRUE(addr.IsSet());
    EXPECT_TRUE(addr.IsAddressAndPortSet());
    EXPECT_FALSE(addr.Set(L"", 80));
    EXPECT_FALSE(addr.IsSet());
    EXPECT_FALSE(addr.Set(static_cast<const wchar_t*>(nullptr), 80));
    EXPECT_TRUE(addr.SetIP(L"10.1.2.3"));
    EXPECT_EQ(addr.ToString(), L"10.1.2.3:0");
    EXPECT_TRUE(addr.IsSet());
    EXPECT_FALSE(addr.IsAddressAndPortSet());
    EXPECT_EQ(addr.ToStringWithoutPort(), L"10.1.2.3");
    EXPECT_TRUE(addr.Set(L"localhost", 1));
    EXPECT_EQ(addr.ToStringWithoutPort(), L"127.0.0.1");
}

TEST(SockAddr, ComparesFamilyAddressAndPortOnly)
{
    SockAddr a(L"10.0.0.1", 5);
    SockAddr b(L"10.0.0.1", 5);
    static_cast<sockaddr_in*>(b)->sin_zero[3] = 7;
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a < b || b < a);

    SockAddr c(L"10.0.0.1", 6);
    EXPECT_TRUE(a != c);
    EXPECT_TRUE(a < c);
    // The address word compares as the host reads it: on little-endian hosts the last octet weighs most.
    SockAddr d(L"10.0.0.2", 1);
    SockAddr e(L"11.0.0.1", 1);
    EXPECT_EQ(d < e, d.GetIPasBin() < e.GetIPasBin());
}

TEST(Packet, GrowsShrinksAppendsAndPops)
{
    auto empty = Network::AllocateUdpPacket(0);
    EXPECT_EQ(empty->GetDataPtr(), nullptr);
    EXPECT_EQ(empty->GetBufSize(), 0u);
    empty->Append(nullptr, 5);
    empty->Append("abc", 0);
    EXPECT_EQ(empty->GetDataSize(), 0u);

    Packet p(4);
    p.Append("abcd", 4);
    p.Append("ef", 2);  // grows to 4 + max(4, 2)
    EXPECT_EQ(p.GetBufSize(), 8u);
    EXPECT_EQ(std::string(p.GetDataPtr(), p.GetDataSize()), "abcdef");

    p.SetDataSize(2);
    p.SetDataSize(5);  // the old bytes do not come back
    EXPECT_EQ(std::string(p.GetDataPtr(), p.GetDataSize()), std::string("ab\0\0\0", 5));
    EXPECT_EQ(p.GetBufSize(), 8u);

    p.SetBufSize(3);  // never shrinks
    EXPECT_EQ(p.GetBufSize(), 8u);
    p.SetBufSize(20);
    EXPECT_EQ(p.GetBufSize(), 20u);
    EXPECT_EQ(std::string(p.GetDataPtr(), 2), "ab");

    p.PopFront(0);
    EXPECT_EQ(p.GetDataSize(), 5u);
    p.PopFront(1);
    EXPECT_EQ(std::string(p.GetDataPtr(), p.GetDataSize()), std::string("b\0\0\0", 4));
    p.PopFront(4);
    EXPECT_EQ(p.GetDataSize(), 0u);
    EXPECT_EQ(p.GetBufSize(), 20u);
}

TEST(Packet, PooledPacketGrowsWithinItsBlockThenOntoTheHeap)
{
    for (const size_t size : {size_t{100}, size_t{1472}, Network::kPooledPacketMaxBytes + 1}) {
        auto p = Network::AllocateUdpPacket(size);
        ASSERT_NE(p->GetDataPtr(), nullptr) << size;
        EXPECT_EQ(p->GetBufSize(), size);
        const std::string bytes(size, 'q');
        p->Append(bytes.data(), size);
        p->SetBufSize(size + 10);  // within a pooled block: no copy needed, the bytes stay
        EXPECT_EQ(p->GetBufSize(), size + 10);
        p->Append("tail", 4);
        p->SetBufSize(3 * Network::kPooledPacketMaxBytes);
        EXPECT_EQ(p->GetDataSize(), size + 4);
        EXPECT_EQ(std::string(p->GetDataPtr(), size), bytes) << size;
        EXPECT_EQ(std::string(p->GetDataPtr() + size, 4), "tail") << size;
    }
}

TEST(Packet, DroppedPacketsAreReusedWhicheverThreadDropsThem)
{
    constexpr size_t kCount = 200;
    auto round = [] {
        std::vector<std::unique_ptr<Packet>> packets;
        for (size_t i = 0; i < kCount; ++i) {
            packets.push_back(Network::AllocateUdpPacket(1472));
            packets.back()->SetDataSize(1472);
        }
        // Dropped by a thread that then ends, as a reactor's post-processing thread might.
        std::thread([&packets] { packets.clear(); }).join();
    };
    round();
    const uint64_t made = Network::GetPacketPoolStats().blocksMade;
    for (int i = 0; i < 5; ++i) {
        round();
    }
    EXPECT_EQ(Network::GetPacketPoolStats().blocksMade, made);
    EXPECT_GE(Network::GetPacketPoolStats().blocksIdle, kCount);
}

TEST(Packet, SharedPacketsReuseTheirCountBlocks)
{
    auto share = [] {
        auto packet = Network::AllocateUdpPacket(300);
        packet->Append("abc", 3);
        std::shared_ptr<Packet> first = Network::SharePacket(std::move(packet));
        std::shared_ptr<Packet> second = first;
        EXPECT_EQ(std::string(second->GetDataPtr(), second->GetDataSize()), "abc");
    };
    for (int i = 0; i < 10; ++i) {
        share();
    }
    const uint64_t made = Network::GetPacketPoolStats().blocksMade;
    for (int i = 0; i < 1000; ++i) {
        share();
    }
    EXPECT_EQ(Network::GetPacketPoolStats().blocksMade, made);
    EXPECT_EQ(Network::SharePacket(nullptr), nullptr);
}

// A configured address is judged as the sockets will take it: every spelling SockAddr::Set takes gives
// the address it sets, and a text that can never give one says why.
TEST(ResolveIPv4Host, GivesWhatTheSocketsBindOrSaysWhyThereIsNone)
{
    const struct
    {
        const wchar_t* host;
        const char* bound;  // empty: refused
        const wchar_t* why;
    } cases[] = {
        {L"127.0.0.1", "127.0.0.1", L""},
        {L"127.1", "127.0.0.1", L""},
        {L"2130706433", "127.0.0.1", L""},
        {L"0x7f.1", "127.0.0.1", L""},
        {L"localhost", "127.0.0.1", L""},
        {L"0.0.0.0", "0.0.0.0", L""},
        {L"10.9.9.9", "10.9.9.9", L""},  // no interface has it yet; one may come
        {L"", "", L"is empty"},
        {L" 127.0.0.1", "", L"\" 127.0.0.1\" holds a blank or a control character"},
        {L"127.0.0.1\n", "", L"holds a blank or a control character"},
        {L"999.1.1.1", "", L"\"999.1.1.1\" is not an IPv4 address (four numbers from 0 to 255"},
        {L"256.0.0.1", "", L"is not an IPv4 address"},
        {L"1.2.3.4.5", "", L"is not an IPv4 address"},
        {L"host.999", "", L"is not an IPv4 address"},
        {L"::1", "", L"\"::1\" is an IPv6 address: the drivers speak IPv4 only"},
        {L"127.0.0.1:80", "", L"is no IPv4 address or host name"},
    };
    for (const auto& c : cases) {
        const std::string label(c.host, c.host + std::wcslen(c.host));
        SCOPED_TRACE("[" + label + "]");
        in_addr address{};
        std::wstring why;
        const bool resolved =
            Network::ResolveIPv4Host(c.host, address, why) == Network::HostResolution::Resolved;
        ASSERT_EQ(resolved, *c.bound != '\0') << std::string(why.begin(), why.end());
        if (!resolved) {
            EXPECT_NE(why.find(c.why), std::wstring::npos) << std::string(why.begin(), why.end());
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        EXPECT_STREQ(inet_ntop(AF_INET, &address, text, sizeof(text)), c.bound);
        SockAddr sockets;
        ASSERT_TRUE(sockets.Set(c.host, 9));
        EXPECT_EQ(sockets.GetIPasBin(), address.s_addr);
    }
}

// A name the resolver answers for is judged by its answer: none, when it says the name does not exist.
TEST(ResolveIPv4Host, ANameTheResolverDoesNotKnowIsNever)
{
    QUILLON_WITH_RESOLVER(netns_test::Resolver::HostsFileOnly);
    in_addr address{};
    std::wstring why;
    EXPECT_EQ(Network::ResolveIPv4Host(L"no-such-host.invalid", address, why),
              Network::HostResolution::Never);
    EXPECT_NE(why.find(L"\"no-such-host.invalid\" does not resolve to an IPv4 address: "),
              std::wstring::npos);
    EXPECT_EQ(Network::ResolveIPv4Host(L"localhost", address, why), Network::HostResolution::Resolved);
}

// A name the resolver could not answer for at all (no name server reached, as at a start before the
// network is up) is not taken for one that does not exist: it may resolve later. What needs no name
// server is judged as ever.
TEST(ResolveIPv4Host, ANameWithoutAnAnswerIsNotNow)
{
    QUILLON_WITH_RESOLVER(netns_test::Resolver::NameServerOutOfReach);
    in_addr address{};
    std::wstring why;
    EXPECT_EQ(Network::ResolveIPv4Host(L"servera.example", address, why), Network::HostResolution::NotNow);
    EXPECT_NE(why.find(L"\"servera.example\" does not resolve to an IPv4 address: "), std::wstring::npos);
    EXPECT_EQ(Network::ResolveIPv4Host(L"localhost", address, why), Network::HostResolution::Resolved);
    EXPECT_EQ(Network::ResolveIPv4Host(L"999.1.1.1", address, why), Network::HostResolution::Never);
}
