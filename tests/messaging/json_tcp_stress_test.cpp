/*
 * Sixteen threads push requests, posts and binary packets over one shared JSON TCP link for ten
 * seconds while the main thread keeps dropping and replacing it. Both ends run in this process,
 * each with its own manager and reactor. Audio enters through the client-out pipe, crosses the
 * link to server-in, is moved by Loopback to server-out and returns over the link into client-in,
 * where a sink counts it. The totals are checked once workers, managers and reactors have stopped.
 */
#include "json_tcp_test_support.h"
#include "messaging/json_msg_builtin.h"
#include "net/net_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <random>
#include <thread>
#include <vector>

using namespace Network;
using namespace jsontcp_test;

namespace {

constexpr auto kStressTime = 10s;
constexpr int kWorkers = 16;

// Answers requests with "ok", echoes other messages and sends received audio back.
class EchoServer : public RecordingReceiver
{
public:
    explicit EchoServer(PacketPipeManager& pipes) : _pipes(pipes) {}

    void OnAccept(const Connect& connect) override
    {
        // The first name is the pipe the connection sends from, the second the one it fills;
        // Loopback joins them the other way round.
        connect->SetBinPipes(_pipes, L"server-out", L"server-in");
        RecordingReceiver::OnAccept(connect);
    }
    void OnMsgReceived(const Connect& connect, const std::shared_ptr<JsonMsg>& msg) override
    {
        // The base is not called here, so a ten second run does not pile up messages in memory.
        received.fetch_add(1);
        // The request flag is not read from the wire: the type tells the requests.
        JsonMsgOk answer;
        // Without the acknowledged id the waiting Send could not be matched to this answer. Other
        // messages get a plain ok, and as the client only counts what it hears, an ok answered
        // with an ok ends there.
        if (msg->GetName() == JsonMsgGetMetrics::NameString)
            answer.SetAckMsgId(msg->GetMsgId());
        connect->Post(answer).Silent();
    }
    // Errors are expected while links drop. Recording them as the base does would also add their
    // connections to the list the main loop picks from.
    void OnError(const Connect&, ErrInfo error) override { error.Silent(); }

    std::atomic<uint64_t> received{0};

private:
    PacketPipeManager& _pipes;
};

// Moves what the server receives into its send pipe.
class Loopback : public IPacketPipeReceiver
{
public:
    explicit Loopback(PacketPipeManager& pipes)
        : _pipes(pipes), _in(pipes.GetPipe(L"server-in", Id())), _out(pipes.GetPipe(L"server-out", Id()))
    {
        // Comes last, as a packet may arrive at once and needs _out to be set.
        _in->AddReceiver(Id(), this);
    }
    ~Loopback()
    {
        _in->Release(Id());
        _out->Release(Id());
    }
    void OnDataReceived(std::unique_ptr<Packet>& packet) override
    {
        looped.fetch_add(1);
        _out->Send(std::move(packet));
    }

    std::atomic<uint64_t> looped{0};

private:
    uint64_t Id() const { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)); }

    PacketPipeManager& _pipes;
    std::shared_ptr<PacketPipe> _in;
    std::shared_ptr<PacketPipe> _out;
};

// Counts what the client side hears.
class CountingReceiver : public IJsonTcpReceiver
{
public:
    using Connect = std::shared_ptr<IJsonTcpConnect>;
    void OnAccept(const Connect&) override {}
    void OnConnect(const Connect&) override { connects.fetch_add(1); }
    void OnDisconnect(const Connect&) override { disconnects.fetch_add(1); }
    void OnMsgReceived(const Connect&, const std::shared_ptr<JsonMsg>&) override { messages.fetch_add(1); }
    void OnError(const Connect&, ErrInfo error) override { error.Silent(); }

    std::atomic<uint64_t> connects{0}, disconnects{0}, messages{0};
};

class CountingSink : public IPacketPipeReceiver
{
public:
    void OnDataReceived(std::unique_ptr<Packet>& packet) override
    {
        packet.reset();
        count.fetch_add(1);
    }
    std::atomic<uint64_t> count{0};
};

TEST(JsonTcpStress, ThreadsPostAndSendWhileTheLinkDropsAndReconnects)
{
    std::unique_ptr<INetManager> serverReactor{NetFactory::CreateNetManager(L"StressServer", true, 0, false)};
    std::unique_ptr<INetManager> clientReactor{NetFactory::CreateNetManager(L"StressClient", true, 0, false)};
    PacketPipeManager pipes;
    // Locals are destroyed in reverse order, so what refers to pipes must be declared after it.
    EchoServer server(pipes);
    Loopback loopback(pipes);
    CountingReceiver client;
    CountingSink home;
    const uint64_t homeId = 1;
    const uint64_t producerId = 2;
    auto homePipe = pipes.GetPipe(L"client-in", homeId);
    homePipe->AddReceiver(homeId, &home);
    auto audioPipe = pipes.GetPipe(L"client-out", producerId);

    JsonTcpManagerInfo info;
    info.keepAlive = {10000, 1000};
    info.replyTimeoutMs = 300;
    auto serverManager = JsonTcpFactory::CreateJsonTcpManager({L"StressServer"}, 1, *serverReactor, nullptr);
    info.receiver = &server;
    ASSERT_TRUE(serverManager->Init(info).IsOk());
    ASSERT_TRUE(serverManager->Start().IsOk());
    // Port 0 lets the system choose a free port, so the address for the client has to be read back
    // after this call.
    ASSERT_TRUE(serverManager->StartListen(SockAddr(L"127.0.0.1", 0), false).IsOk());
    const SockAddr serverAddr = serverManager->GetListenAddr();
    auto clientManager = JsonTcpFactory::CreateJsonTcpManager({L"StressClient"}, 2, *clientReactor, nullptr);
    info.receiver = &client;
    ASSERT_TRUE(clientManager->Init(info).IsOk());
    ASSERT_TRUE(clientManager->Start().IsOk());

    std::mutex linkMutex;
    std::shared_ptr<IJsonTcpConnect> link;
    // Hands out a copy of the pointer, so a worker's connection object stays alive while the main
    // thread swaps in a new one.
    auto current = [&] {
        std::lock_guard lock(linkMutex);
        return link;
    };
    // Makes and wires the new link first, then swaps it in, then drops the old one outside the
    // lock. If creation fails, link becomes null, the workers wait, and a later round of the main
    // loop tries again.
    auto reconnect = [&] {
        std::shared_ptr<IJsonTcpConnect> fresh;
        ErrInfo made = clientManager->CreateClientConnect(fresh, {}, serverAddr, L"server", false);
        made.Silent();
        if (fresh)
            fresh->SetBinPipes(pipes, L"client-out", L"client-in");
        std::shared_ptr<IJsonTcpConnect> old;
        {
            std::lock_guard lock(linkMutex);
            old = std::exchange(link, fresh);
        }
        if (old)
            old->Disconnect();
    };
    reconnect();

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sendsOk{0}, sendsFailed{0}, wrongReplies{0}, posts{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            std::minstd_rand random(static_cast<unsigned>(w + 1));
            while (!stop.load()) {
                auto connect = current();
                if (!connect || connect->GetConnectState() != ITcpSock::Connected) {
                    // Waits out a reconnect without spinning.
                    std::this_thread::sleep_for(1ms);
                    continue;
                }
                // Every round trip paces the worker; between them it posts one thing or another.
                JsonMsgGetMetrics request;
                std::shared_ptr<JsonMsg> reply;
                ErrInfo result = connect->Send(request, reply);
                if (result.IsOk()) {
                    sendsOk.fetch_add(1);
                    // The sixteen threads share one link, so a reply handed to the wrong waiter
                    // would show up as a foreign id here.
                    if (!reply || reply->GetAckMsgId() != request.GetMsgId())
                        wrongReplies.fetch_add(1);
                } else {
                    sendsFailed.fetch_add(1);
                }
                result.Silent();
                switch (random() % 3) {
                case 0:
                    connect->Post(JsonMsgIdle()).Silent();
                    connect->Post(JsonMsgOk()).Silent();
                    posts.fetch_add(2);
                    break;
                case 1:
                    // Gives 160 to 1359 bytes. This goes through the pipe rather than the
                    // connection the worker holds.
                    audioPipe->Send(UniquePacket(Pattern(160 + random() % 1200, w)));
                    break;
                default:
                    connect->Post(SharedPacket(Pattern(random() % 300, w))).Silent();
                    break;
                }
            }
        });
    }

    // The far end drops links, the near end drops and reconnects, and both run their idle passes.
    const auto end = std::chrono::steady_clock::now() + kStressTime;
    std::minstd_rand random(99);
    int round = 0;
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20ms);
        serverManager->IdleBackground();
        clientManager->IdleBackground();
        ++round;
        // At 20 ms a round this comes about every 200 ms. Clear then forgets the accepted links,
        // so the next pick is among those accepted since.
        if (round % 10 == 0) {
            const auto accepted = server.Get(server.connects);
            if (!accepted.empty())
                accepted[random() % accepted.size()]->Disconnect();
            server.Clear();
        } else if (round % 25 == 5) {
            // Rounds 5, 55, 105 and so on get here, about one a second; 30 and 80 also leave 5 but
            // are taken by the branch above.
            reconnect();
        } else if (auto connect = current();
                   !connect || connect->GetConnectState() == ITcpSock::Disconnected) {
            // Replaces a link the far end dropped, or one that could not be made; a link still
            // connecting is left alone.
            reconnect();
        }
    }
    // The managers still run while the workers are joined, so a Send in progress can finish or
    // time out.
    stop.store(true);
    for (auto& worker : workers)
        worker.join();

    clientManager->Stop();
    serverManager->Stop();
    // Joined before the pipes go: a callback may still hold the last reference to a connection.
    clientReactor->Stop();
    serverReactor->Stop();
    link.reset();
    clientManager.reset();
    serverManager.reset();
    homePipe->Release(homeId);
    audioPipe->Release(producerId);

    // Failed sends are only printed, since a dropped link makes them normal; a wrong reply is an
    // error under any timing.
    EXPECT_GT(sendsOk.load(), 0u);
    EXPECT_EQ(wrongReplies.load(), 0u);
    EXPECT_GT(server.received.load(), 0u);
    EXPECT_GT(loopback.looped.load(), 0u);
    EXPECT_GT(home.count.load(), 0u);
    EXPECT_GT(client.connects.load(), 1u);
    EXPECT_GT(client.messages.load(), 0u);
    std::cout << "sends ok " << sendsOk << ", failed " << sendsFailed << ", posts " << posts
              << ", server got " << server.received << ", audio looped " << loopback.looped << ", back home "
              << home.count << ", client connects " << client.connects << "\n";
}

}  // namespace
