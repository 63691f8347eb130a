// Host texts are judged without a name server where their text says enough, and names are looked up
// where waiting harms no one: a resolver that hangs keeps no caller of LookUpHostsAsync.
#include "net/host_lookup.h"
#include "support/netns_support.h"
#include "support/silent_name_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

using Network::HostLookupTable;
using Network::HostResolution;
using Network::HostText;

namespace {

// What LookUpHostsAsync handed over, and on which thread.
struct Delivery
{
    std::mutex mutex;
    std::condition_variable arrived;
    int calls = 0;
    HostLookupTable table;
    std::thread::id thread;

    std::function<void(HostLookupTable)> Done()
    {
        return [this](HostLookupTable looked) {
            std::lock_guard lock(mutex);
            ++calls;
            table = std::move(looked);
            thread = std::this_thread::get_id();
            arrived.notify_all();
        };
    }
    bool Wait(std::chrono::seconds limit)
    {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, limit, [&] { return calls > 0; });
    }
};

std::string Dotted(const in_addr& address)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

}  // namespace

TEST(ReadIPv4HostText, TellsAddressesAndNamesApartWithoutAResolver)
{
    const struct
    {
        const wchar_t* text;
        HostText kind;
        const char* address;  // of an Address
    } cases[] = {
        {L"127.0.0.1", HostText::Address, "127.0.0.1"},
        {L"127.1", HostText::Address, "127.0.0.1"},
        {L"2130706433", HostText::Address, "127.0.0.1"},
        {L"0.0.0.0", HostText::Address, "0.0.0.0"},
        {L"localhost", HostText::Name, ""},
        {L"peer.example.", HostText::Name, ""},
        {L"999.1.1.1", HostText::Never, ""},
        {L"host.999", HostText::Never, ""},
        {L"::1", HostText::Never, ""},
        {L" 127.0.0.1", HostText::Never, ""},
        {L"", HostText::Never, ""},
    };
    for (const auto& c : cases) {
        const std::wstring text = c.text;
        SCOPED_TRACE(std::string(text.begin(), text.end()));
        in_addr address{};
        std::wstring why;
        EXPECT_EQ(Network::ReadIPv4HostText(c.text, address, why), c.kind);
        if (c.kind == HostText::Address) {
            EXPECT_EQ(Dotted(address), c.address);
        }
        EXPECT_EQ(why.empty(), c.kind != HostText::Never);
    }
}

TEST(JudgeHost, TakesANameFromTheTableAndAnyOtherTextByItself)
{
    HostLookupTable table;
    table[L"peer.example"].resolution = HostResolution::Resolved;
    inet_pton(AF_INET, "192.0.2.7", &table[L"peer.example"].address);
    table[L"gone.example"] = {HostResolution::Never, {}, L"\"gone.example\" does not resolve"};
    in_addr address{};
    std::wstring why;
    EXPECT_EQ(Network::JudgeHost(L"peer.example", &table, address, why), HostResolution::Resolved);
    EXPECT_EQ(Dotted(address), "192.0.2.7");
    EXPECT_EQ(Network::JudgeHost(L"gone.example", &table, address, why), HostResolution::Never);
    EXPECT_EQ(why, L"\"gone.example\" does not resolve");
    // A name the table lacks is not looked up here: it may resolve later.
    EXPECT_EQ(Network::JudgeHost(L"other.example", &table, address, why), HostResolution::NotNow);
    EXPECT_EQ(why, L"\"other.example\" is not looked up yet");
    EXPECT_EQ(Network::JudgeHost(L"other.example", nullptr, address, why), HostResolution::NotNow);
    EXPECT_EQ(Network::JudgeHost(L"10.1.2.3", nullptr, address, why), HostResolution::Resolved);
    EXPECT_EQ(Network::JudgeHost(L"::1", &table, address, why), HostResolution::Never);
}

TEST(LookUpHostsAsync, TextsWithoutANameAreJudgedBeforeItReturns)
{
    Delivery delivery;
    Network::LookUpHostsAsync({L"127.1", L"999.1.1.1"}, delivery.Done());
    std::lock_guard lock(delivery.mutex);
    ASSERT_EQ(delivery.calls, 1);
    EXPECT_EQ(delivery.thread, std::this_thread::get_id());
    EXPECT_EQ(delivery.table.at(L"127.1").resolution, HostResolution::Resolved);
    EXPECT_EQ(delivery.table.at(L"999.1.1.1").resolution, HostResolution::Never);
}

TEST(LookUpHostsAsync, GivesEachTextItsVerdictOnce)
{
    QUILLON_WITH_RESOLVER(netns_test::Resolver::HostsFileOnly);
    Delivery delivery;
    Network::LookUpHostsAsync({L"localhost", L"no-such-host.invalid", L"10.0.0.1", L"localhost"},
                              delivery.Done());
    ASSERT_TRUE(delivery.Wait(std::chrono::seconds(10))) << "no answer within 10 s";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a second call would show by now
    std::lock_guard lock(delivery.mutex);
    EXPECT_EQ(delivery.calls, 1);
    ASSERT_EQ(delivery.table.size(), 3u);
    EXPECT_EQ(delivery.table.at(L"localhost").resolution, HostResolution::Resolved);
    EXPECT_EQ(Dotted(delivery.table.at(L"localhost").address), "127.0.0.1");
    EXPECT_EQ(delivery.table.at(L"no-such-host.invalid").resolution, HostResolution::Never);
    EXPECT_EQ(delivery.table.at(L"10.0.0.1").resolution, HostResolution::Resolved);
}

// The caller goes on while the name server keeps the question; the answer arrives when it comes.
TEST(LookUpHostsAsync, ReturnsWhileTheNameServerKeepsTheQuestion)
{
    QUILLON_WITH_RESOLVER(netns_test::Resolver::NameServerSilent);
    netns_test::SilentNameServer server;
    ASSERT_TRUE(server.Ok()) << "the name server's port could not be bound";
    Delivery delivery;
    Network::LookUpHostsAsync({L"peer.example"}, delivery.Done());
    ASSERT_TRUE(server.WaitQuery("peer.example", std::chrono::seconds(10))) << "no query came";
    {
        std::lock_guard lock(delivery.mutex);
        EXPECT_EQ(delivery.calls, 0);
    }
    in_addr address{};
    inet_pton(AF_INET, "192.0.2.9", &address);
    EXPECT_EQ(server.Answer("peer.example", address), 1u);
    ASSERT_TRUE(delivery.Wait(std::chrono::seconds(10))) << "no answer within 10 s of the name server's";
    std::lock_guard lock(delivery.mutex);
    EXPECT_NE(delivery.thread, std::this_thread::get_id());
    EXPECT_EQ(delivery.table.at(L"peer.example").resolution, HostResolution::Resolved);
    EXPECT_EQ(Dotted(delivery.table.at(L"peer.example").address), "192.0.2.9");
}

// A name whose name server does not answer holds the first caller for the limit and no caller after it,
// and its answer, once in, serves the callers that follow without another question.
TEST(HostLookupCache, HoldsOnlyTheFirstCallerOfANameWithoutAnAnswer)
{
    QUILLON_WITH_RESOLVER(netns_test::Resolver::NameServerSilent);
    netns_test::SilentNameServer server;
    ASSERT_TRUE(server.Ok()) << "the name server's port could not be bound";
    Network::HostLookupCache cache(std::chrono::seconds(60));
    EXPECT_TRUE(cache.LookUp({L"peer.example", L"10.0.0.1"}, std::chrono::milliseconds(50)).empty());
    ASSERT_TRUE(server.WaitQuery("peer.example", std::chrono::seconds(10))) << "no query came";
    // Under way: left out at once, however long the caller would wait.
    EXPECT_TRUE(cache.LookUp({L"peer.example"}, std::chrono::seconds(60)).empty());
    in_addr address{};
    inet_pton(AF_INET, "192.0.2.9", &address);
    EXPECT_EQ(server.Answer("peer.example", address), 1u);
    // The late answer is kept: a caller that waits gets it from the lookup under way, or from the cache.
    HostLookupTable known;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (known.empty() && std::chrono::steady_clock::now() < end) {
        known = cache.LookUp({L"peer.example"}, std::chrono::milliseconds(0));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(known.size(), 1u) << "the answer never reached the cache";
    EXPECT_EQ(Dotted(known.at(L"peer.example").address), "192.0.2.9");
    EXPECT_FALSE(server.WaitQuery("peer.example", std::chrono::milliseconds(100)));
    // What a caller found itself is kept too.
    HostLookupTable own;
    own[L"own.example"] = {HostResolution::Never, {}, L"gone"};
    cache.Remember(own);
    EXPECT_EQ(cache.LookUp({L"own.example"}, std::chrono::milliseconds(0)).at(L"own.example").why, L"gone");
}
