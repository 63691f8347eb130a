// The two-link client beside one JSON over TCP connection, over loopback, in the same run.
// - ours: a server sends each message on both links (127.0.0.1 and 127.0.0.2); the client's duplicate
//   filter drops the second copies, its queue keeps the first, and the reading thread takes them with
//   GetMessage once the event callback has reported them;
// - reference: the same server sends each message once over one JSON TCP connection to a receiver that
//   counts them.
// "ratio" is our time per message over the reference's (the work is doubled: 2.2 is 0.45 of its
// throughput). "filter_share" is the part of our time per message spent in the duplicate filter's two
// checks, timed separately on the same ids. The argument is the filter's history length: 10 is the
// client's default, with which a burst that one link carries ahead of the other lets second copies
// through ("dup_per_1000"); 4096 remembers a whole batch.
#include "messaging/json_double_tcp_client.h"
#include "messaging/json_message_filter.h"
#include "messaging/json_msg_builtin.h"
#include "messaging/json_tcp_manager.h"
#include "net/net_manager.h"
#include "side_by_side.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Connect = std::shared_ptr<Network::IJsonTcpConnect>;

// A count that another thread can wait on, with a deadline so that lost messages end the run.
class Counter
{
public:
    void Add()
    {
        {
            std::lock_guard lock(_mutex);
            ++_count;
        }
        _changed.notify_all();
    }
    uint64_t Get()
    {
        std::lock_guard lock(_mutex);
        return _count;
    }
    // False when the count has not passed seen within 10 s.
    bool WaitAbove(uint64_t seen)
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, std::chrono::seconds(10), [&] { return _count > seen; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    uint64_t _count = 0;
};

// Keeps the connections it accepts and counts the messages that reach it.
class Side : public Network::IJsonTcpReceiver
{
public:
    void OnAccept(const Connect& connect) override
    {
        std::lock_guard lock(_mutex);
        _accepted = connect;
        _changed.notify_all();
    }
    void OnConnect(const Connect&) override
    {
        std::lock_guard lock(_mutex);
        _connected = true;
        _changed.notify_all();
    }
    void OnDisconnect(const Connect&) override {}
    void OnMsgReceived(const Connect&, const std::shared_ptr<Network::JsonMsg>&) override { messages.Add(); }
    void OnError(const Connect&, ErrInfo error) override { error.Silent(); }

    Connect WaitAccepted()
    {
        std::unique_lock lock(_mutex);
        _changed.wait_for(lock, std::chrono::seconds(5), [&] { return _accepted != nullptr; });
        return _accepted;
    }
    bool WaitConnected()
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, std::chrono::seconds(5), [&] { return _connected; });
    }

    Counter messages;

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    Connect _accepted;
    bool _connected = false;
};

std::shared_ptr<Network::IJsonTcpManager> Listening(Network::INetManager& reactor, Side& side,
                                                    const wchar_t* host)
{
    auto manager = Network::JsonTcpFactory::CreateJsonTcpManager({L"BenchServer"}, 1, reactor, nullptr);
    Network::JsonTcpManagerInfo info;
    info.receiver = &side;
    manager->Init(info);
    manager->Start();
    manager->StartListen(Network::SockAddr(host, 0), false);
    return manager;
}

// The server's reactor with three listeners (two for the client's links, one for the reference), the
// client's reactor with the two-link client and the reference's client manager.
class Setup
{
public:
    explicit Setup(uint32_t historyLength)
    {
        const wchar_t* hosts[2] = {L"127.0.0.1", L"127.0.0.2"};
        for (size_t i = 0; i < 2; ++i)
            _servers[i] = Listening(*_serverReactor, _serverSides[i], hosts[i]);
        _referenceServer = Listening(*_serverReactor, _referenceServerSide, L"127.0.0.1");

        Network::JsonDoubleTcpClientCrParams params;
        params.name = L"bench";
        params.filterHistoryLength = historyLength;
        params.eventCallback = [this](Network::JsonMsgChanEvent event) {
            if (event == Network::JsonMsgChanEvent::MessageQueued) {
                queued.Add();
            }
        };
        client = Network::CreateJsonDoubleTcpClient(*_clientReactor, params);
        Network::JsonDoubleTcpClientParams links;
        for (size_t i = 0; i < 2; ++i) {
            Network::JsonTcpConnectParams& link = i == 0 ? links.link0 : links.link1;
            link.remoteHost = hosts[i];
            link.remotePort = _servers[i]->GetListenAddr().GetPort();
        }
        client->SetupConnections(links);
        for (size_t i = 0; i < 2; ++i)
            serverLinks[i] = _serverSides[i].WaitAccepted();

        Network::JsonTcpManagerInfo info;
        info.receiver = &referenceSide;
        _referenceClient->Init(info);
        _referenceClient->Start();
        Connect out;
        _referenceClient->CreateClientConnect(out, {}, _referenceServer->GetListenAddr(), L"reference",
                                              false);
        referenceLink = _referenceServerSide.WaitAccepted();
        ok = serverLinks[0] && serverLinks[1] && referenceLink && referenceSide.WaitConnected();
        for (int i = 0; i < 500 && ok && client->ConnectionsState() != 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ok = ok && client->ConnectionsState() == 3;
    }
    ~Setup()
    {
        client.reset();
        _referenceClient->Stop();
        for (auto& server : _servers)
            server->Stop();
        _referenceServer->Stop();
        _clientReactor->Stop();
        _serverReactor->Stop();
    }

    std::shared_ptr<Network::IJsonDoubleTcpClient> client;
    std::array<Connect, 2> serverLinks;
    Connect referenceLink;
    Side referenceSide;
    Counter queued;
    bool ok = false;

private:
    std::unique_ptr<Network::INetManager> _serverReactor{
        Network::NetFactory::CreateNetManager(L"BenchServer", true, 0, false)};
    std::unique_ptr<Network::INetManager> _clientReactor{
        Network::NetFactory::CreateNetManager(L"BenchClient", true, 0, false)};
    std::array<Side, 2> _serverSides;
    Side _referenceServerSide;
    std::array<std::shared_ptr<Network::IJsonTcpManager>, 2> _servers;
    std::shared_ptr<Network::IJsonTcpManager> _referenceServer;
    std::shared_ptr<Network::IJsonTcpManager> _referenceClient{
        Network::JsonTcpFactory::CreateJsonTcpManager({L"BenchReference"}, 2, *_clientReactor, nullptr)};
};

void BM_TwoLinkMessages(benchmark::State& state)
{
    const size_t batch = 2000;
    const auto history = static_cast<uint32_t>(state.range(0));
    Setup setup(history);
    if (!setup.ok) {
        state.SkipWithError("the links did not connect");
        return;
    }
    uint64_t referenceTarget = 0;
    uint64_t read = 0;
    uint64_t duplicates = 0;
    bool lost = false;
    std::vector<uint32_t> batchIds;
    RunSideBySide(
        state, batch,
        [&] {
            // Ids rise through a batch, but are not consecutive: the client's reactor makes messages too.
            batchIds.clear();
            for (size_t i = 0; i < batch; ++i) {
                const Network::JsonMsgOk msg;
                batchIds.push_back(msg.GetMsgId());
                setup.serverLinks[0]->Post(msg);
                setup.serverLinks[1]->Post(msg);
            }
            std::vector<bool> seen(batch, false);
            size_t distinct = 0;
            while (distinct < batch && !lost) {
                const uint64_t events = setup.queued.Get();
                while (auto msg = setup.client->GetMessage()) {
                    ++read;
                    const auto at = std::lower_bound(batchIds.begin(), batchIds.end(), msg->GetMsgId());
                    const auto index = static_cast<size_t>(at - batchIds.begin());
                    if (at != batchIds.end() && *at == msg->GetMsgId() && !seen[index]) {
                        seen[index] = true;
                        ++distinct;
                    } else {
                        ++duplicates;
                    }
                }
                if (distinct < batch)
                    lost = !setup.queued.WaitAbove(events);
            }
        },
        [&] {
            for (size_t i = 0; i < batch; ++i)
                setup.referenceLink->Post(Network::JsonMsgOk());
            referenceTarget += batch;
            for (uint64_t seen = setup.referenceSide.messages.Get(); seen < referenceTarget && !lost;
                 seen = setup.referenceSide.messages.Get())
                lost = !setup.referenceSide.messages.WaitAbove(seen);
        });
    if (lost) {
        const std::string what =
            "messages went missing (links up: " + std::to_string(setup.client->ConnectionsState()) +
            ", dropped by a full queue: " + std::to_string(setup.client->GetDroppedMessageCount()) + ")";
        state.SkipWithError(what.c_str());
    }

    // The filter's part: the two checks each message gets, on a filter like the client's.
    auto filter = Network::CreateJsonMessageFilter(1000, history);
    const auto t0 = Clock::now();
    int rounds = 0;
    for (; rounds < 20; ++rounds) {
        for (uint32_t id : batchIds) {
            benchmark::DoNotOptimize(filter->CheckMessageId(id + static_cast<uint32_t>(rounds) * 100000));
            benchmark::DoNotOptimize(filter->CheckMessageId(id + static_cast<uint32_t>(rounds) * 100000));
        }
    }
    const double filterNs = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() /
                            (static_cast<double>(rounds) * static_cast<double>(batch));
    const double oursNs = state.counters["ours_ns"];
    state.counters["filter_ns"] = filterNs;
    state.counters["filter_share"] = oursNs > 0 ? filterNs / oursNs : 0;
    state.counters["msgs_per_s"] = oursNs > 0 ? 1e9 / oursNs : 0;
    state.counters["ref_msgs_per_s"] = state.counters["ref_ns"] > 0 ? 1e9 / state.counters["ref_ns"] : 0;
    state.counters["dup_per_1000"] =
        read > 0 ? 1000.0 * static_cast<double>(duplicates) / static_cast<double>(read) : 0;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
}
BENCHMARK(BM_TwoLinkMessages)->Arg(10)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
