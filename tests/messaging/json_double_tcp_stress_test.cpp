#include "messaging/json_double_tcp_client.h"
#include "messaging/json_msg_builtin.h"
#include "two_link_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace Network;
using namespace twolink_test;

namespace {

// What the stress server sends. The client makes it on its reactor thread, the thread that also reports
// the link changes, so it carries the number of filter clears (both links down, clean-up) seen by then.
class StressMsg : public JsonMsg
{
public:
    static constexpr std::wstring_view NameString = L"stress";
    explicit StressMsg(uint64_t clears = 0) : JsonMsg(NameString), clears(clears) {}

    const uint64_t clears;
};

class StressFactory : public IJsonMsgFactory
{
public:
    std::unique_ptr<JsonMsg> CreateJsonMsg(const std::wstring& name) override
    {
        return name == StressMsg::NameString ? std::make_unique<StressMsg>(clears.load()) : nullptr;
    }

    std::atomic<uint64_t> clears{0};
};

// The server drops a link every 100 ms for 10 s and sends each message on both links, while four threads
// send, read, look at the link states, change link settings and now and then set the client up again.
TEST(TwoLinkStress, LinksDroppedEvery100MsWhileFourThreadsSendAndRead)
{
    constexpr auto kRun = 10s;
    LinkServer server(false);
    ASSERT_TRUE(server.ok);
    std::unique_ptr<INetManager> reactor{NetFactory::CreateNetManager(L"TwoLinkStress", true, 0, false)};
    auto pipes = std::make_shared<PacketPipeManager>();

    std::shared_ptr<IJsonDoubleTcpClient> client;
    // For the callback: events come from inside the client's socket callbacks and timer passes, which its
    // destruction waits for.
    std::atomic<IJsonDoubleTcpClient*> self{nullptr};
    std::atomic<uint64_t> linkEvents{0};
    StressFactory factory;
    JsonDoubleTcpClientCrParams params;
    params.name = L"stress";
    params.msgFactory = &factory;
    params.pipeManager = pipes;
    params.connectWaitMs = 500;
    params.retryWaitMs = 30;
    params.passPeriodMs = 10;
    // Ids are forgotten only at their second copy or when the filter is cleared, however far one link runs
    // ahead of the other. A clear lets through the second copy of a message whose first copy came before
    // it, when the server had already sent that copy on a link whose connect the client had not yet seen;
    // any other second copy handed out is a fault of the client.
    params.filterHistoryLength = 1000000;
    params.filterLifetimeMs = 600000;
    params.eventCallback = [&](JsonMsgChanEvent event) {
        if (event == JsonMsgChanEvent::LinkStateChanged) {
            ++linkEvents;
            // Allowed from the callback; the filter is cleared right after a change that leaves no link up.
            if (IJsonDoubleTcpClient* raw = self.load(); raw != nullptr && raw->ConnectionsState() == 0)
                ++factory.clears;
        }
    };
    client = CreateJsonDoubleTcpClient(*reactor, params);
    self.store(client.get());
    ASSERT_TRUE(client->SetupConnections(server.BothLinks()).IsOk());

    std::atomic<bool> stop{false};
    std::mutex sentMutex;
    std::set<uint32_t> sent;
    std::thread sender([&] {
        while (!stop.load()) {
            StressMsg msg;
            {
                std::lock_guard lock(sentMutex);
                sent.insert(msg.GetMsgId());
            }
            server.PostOnBoth(msg);
            std::this_thread::sleep_for(1ms);
        }
    });
    std::thread dropper([&] {
        for (size_t round = 0; !stop.load(); ++round) {
            std::this_thread::sleep_for(100ms);
            server.Drop(round % 2);
            if (round % 7 == 6)
                server.Drop((round + 1) % 2);
        }
    });

    struct Read
    {
        uint32_t id;
        uint64_t clears;
    };
    std::vector<std::vector<Read>> read(4);
    std::atomic<int> finished{0};
    std::vector<std::thread> users;
    for (int t = 0; t < 4; ++t) {
        users.emplace_back([&, t] {
            for (size_t i = 0; !stop.load(); ++i) {
                client->SendMessage(JsonMsgOk());
                while (auto msg = client->GetMessage()) {
                    const auto* stress = dynamic_cast<const StressMsg*>(msg.get());
                    if (stress == nullptr) {
                        ADD_FAILURE() << "a message of another type was queued";
                        continue;
                    }
                    read[static_cast<size_t>(t)].push_back({stress->GetMsgId(), stress->clears});
                }
                client->IsConnected(3);
                if (t == 1 && i % 50 == 0) {
                    client->SetKeepAliveSettings({0, 0});
                    client->GetKeepAliveSettings();
                    client->SetBinPipesEnabled(i % 100 == 0, true);
                }
                if (t == 2 && i % 1000 == 999) {
                    client->CleanupConnections();
                    // It clears the filter even with no link up, when it raises nothing.
                    ++factory.clears;
                    client->SetupConnections(server.BothLinks());
                }
                std::this_thread::sleep_for(1ms);
            }
            ++finished;
        });
    }

    std::this_thread::sleep_for(kRun);
    stop.store(true);
    // A deadlock would keep a thread from finishing.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (finished.load() < 4 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    if (finished.load() < 4) {
        std::fprintf(stderr, "TwoLinkStress: threads still blocked after the run\n");
        std::abort();
    }
    for (auto& user : users)
        user.join();
    sender.join();
    dropper.join();

    // The clears seen by each copy handed out, per id.
    std::map<uint32_t, std::set<uint64_t>> seen;
    size_t total = 0;
    size_t afterClear = 0;
    for (const auto& reads : read) {
        for (const Read& r : reads) {
            ++total;
            auto& clears = seen[r.id];
            if (!clears.empty())
                ++afterClear;
            EXPECT_TRUE(clears.insert(r.clears).second)
                << "message " << r.id << " handed out twice with no clear of the filter between its copies";
        }
    }
    std::printf("TwoLinkStress: %zu messages handed out, %zu second copies after a clear, %llu clears\n",
                total, afterClear, static_cast<unsigned long long>(factory.clears.load()));
    {
        std::lock_guard lock(sentMutex);
        for (const auto& [id, clears] : seen)
            EXPECT_EQ(sent.count(id), 1u) << "message " << id << " was never sent";
    }
    EXPECT_GT(total, 500u);
    EXPECT_GT(linkEvents.load(), 50u);
    EXPECT_GT(server.Received(0).size(), 100u);
    EXPECT_GT(server.Received(1).size(), 100u);

    self.store(nullptr);
    client.reset();
    reactor->Stop();
}

}  // namespace
