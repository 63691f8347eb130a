// JSON over TCP beside a minimal blocking TCP program written here, over loopback, in the same run:
// - one-way messages: Post of a small message to a manager's receiver, beside writing the same packet
//   bytes with a 4-byte length in front to a thread that reads them with blocking recv;
// - request round trips: Send until its reply is back, beside a blocking length-prefixed echo; p50 and
//   p99 of both (microseconds);
// - binary frames: 200-byte packets through a packet pipe into the link and out of the far end's receive
//   pipe, beside plain send() of the same frame bytes to a reading thread.
// "ratio" is our time per item over the reference's: 1.43 is 0.7 of the reference's throughput.
#include "messaging/json_msg_builtin.h"
#include "messaging/json_tcp_manager.h"
#include "net/net_manager.h"
#include "net/packet.h"
#include "net/packet_pipe.h"
#include "side_by_side.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBinaryPayload = 200;

// Sleeps until the count reaches the target (a spinning waiter would take a core from the threads it waits
// for); false after 10 s.
bool WaitCount(std::atomic<uint64_t>& count, uint64_t target)
{
    const auto end = Clock::now() + std::chrono::seconds(10);
    // The acquire loads pair with the release add in CountUp, so whatever the counting thread did
    // before counting is visible here once the target is met. A wake-up only means that the count
    // moved, hence the fresh load and comparison on each turn.
    for (uint64_t seen = count.load(std::memory_order_acquire); seen < target;
         seen = count.load(std::memory_order_acquire)) {
        if (Clock::now() > end)
            return false;
        // Returns at once if the count no longer equals the value just loaded, so an increment
        // between that load and this call is not missed.
        count.wait(seen, std::memory_order_acquire);
    }
    return true;
}

// The add comes before the notification, so a woken WaitCount sees the new value. The amount is 1
// for a message or frame, and the number of bytes received where raw bytes are counted.
void CountUp(std::atomic<uint64_t>& count, uint64_t amount)
{
    count.fetch_add(amount, std::memory_order_release);
    count.notify_all();
}

// Serialises the message once so that the reference can send the same bytes. They are copied out
// because the packet dies on return, and the explicit length keeps zero bytes that may occur in
// the data.
std::string PacketBytes(const Network::JsonMsg& msg)
{
    Network::Packet packet(0);
    msg.ToPacket(packet, false, 0);
    return std::string(packet.GetDataPtr(), packet.GetDataSize());
}

// The far end: counts messages, answers "get_metrics" with "ok", counts binary payloads.
class Server : public Network::IJsonTcpReceiver, public Network::IPacketPipeReceiver
{
public:
    using Connect = std::shared_ptr<Network::IJsonTcpConnect>;

    // The same number 1 goes to GetPipe, AddReceiver and Release, so change them together. The
    // manager is kept as a plain pointer for OnAccept and must outlive this object.
    explicit Server(Network::PacketPipeManager& pipes) : _pipe(pipes.GetPipe(L"bench-in", 1))
    {
        _pipe->AddReceiver(1, this);
        _pipes = &pipes;
    }
    ~Server() { _pipe->Release(1); }

    // Binary frames arriving on the accepted connection go into the pipe this object receives
    // from, and so come back through OnDataReceived.
    void OnAccept(const Connect& connect) override { connect->SetRecvBinPipe(*_pipes, L"bench-in"); }
    void OnConnect(const Connect&) override {}
    void OnDisconnect(const Connect&) override {}
    void OnMsgReceived(const Connect& connect, const std::shared_ptr<Network::JsonMsg>& msg) override
    {
        if (msg->GetName() == Network::JsonMsgGetMetrics::NameString) {
            Network::JsonMsgOk reply;
            // The reply names the request it answers by its id, which ties it to the Send that is
            // waiting for it. Requests answered here are not added to the message count.
            reply.SetAckMsgId(msg->GetMsgId());
            connect->Post(reply);
            return;
        }
        CountUp(messages, 1);
    }
    void OnError(const Connect&, ErrInfo error) override { error.Silent(); }
    void OnDataReceived(std::unique_ptr<Network::Packet>& packet) override
    {
        // The packet is freed before it is counted, so the cost of freeing every frame falls
        // inside the batch that waits for the count.
        packet.reset();
        CountUp(frames, 1);
    }

    // Both counters run on from batch to batch and are never set back, so waiters must use
    // cumulative targets.
    std::atomic<uint64_t> messages{0};
    std::atomic<uint64_t> frames{0};

private:
    std::shared_ptr<Network::PacketPipe> _pipe;
    Network::PacketPipeManager* _pipes = nullptr;
};

// Serves only to report that the connection is up. Messages that reach OnMsgReceived are ignored;
// the round-trip benchmark takes its reply from the output argument of Send.
class Client : public Network::IJsonTcpReceiver
{
public:
    using Connect = std::shared_ptr<Network::IJsonTcpConnect>;
    void OnAccept(const Connect&) override {}
    void OnConnect(const Connect&) override
    {
        // The flag changes under the mutex, so WaitConnected cannot check it, miss the change and
        // then sleep through the notification.
        std::lock_guard lock(_mutex);
        _connected = true;
        _changed.notify_all();
    }
    void OnDisconnect(const Connect&) override {}
    void OnMsgReceived(const Connect&, const std::shared_ptr<Network::JsonMsg>&) override {}
    void OnError(const Connect&, ErrInfo error) override { error.Silent(); }
    bool WaitConnected()
    {
        std::unique_lock lock(_mutex);
        // The predicate is tested before sleeping, so a connection made before this call returns
        // true at once. After 5 s without one the result is false.
        return _changed.wait_for(lock, std::chrono::seconds(5), [&] { return _connected; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _connected = false;
};

// Two managers on two reactors (as the service and a server are), linked over loopback.
class JsonLink
{
public:
    // The server side must be listening before the client is made, because the client's target
    // address is read from it. The info object is used for both managers, with only the receiver
    // changed.
    JsonLink()
    {
        Network::JsonTcpManagerInfo info;
        info.receiver = &server;
        _serverManager->Init(info);
        _serverManager->Start();
        // Port 0 lets the system choose a free port; GetListenAddr supplies the chosen one for the
        // client below.
        _serverManager->StartListen(Network::SockAddr(L"127.0.0.1", 0), false);
        info.receiver = &_client;
        _clientManager->Init(info);
        _clientManager->Start();
        _clientManager->CreateClientConnect(link, {}, _serverManager->GetListenAddr(), L"bench", false);
        ok = link && _client.WaitConnected();
        if (ok) {
            // Packets sent into "bench-out" leave through the link, and `audio` is the benchmark's
            // own handle for putting them there. Without a connection `audio` stays null, which is
            // why the destructor tests it.
            link->SetSendBinPipe(pipes, L"bench-out");
            audio = pipes.GetPipe(L"bench-out", 2);
        }
    }
    // Release(2) gives back the use taken by GetPipe with the same number. Both managers are
    // stopped while the receivers they call, `server` and `_client`, still exist.
    ~JsonLink()
    {
        if (audio)
            audio->Release(2);
        _clientManager->Stop();
        _serverManager->Stop();
    }

    // Declaration order matters: `server` takes `pipes` in its initialiser, and the managers below
    // take the reactors. Destruction runs the other way, so the managers' pointers go before the
    // reactors and the pipes go last.
    Network::PacketPipeManager pipes;
    Server server{pipes};
    std::shared_ptr<Network::IJsonTcpConnect> link;
    std::shared_ptr<Network::PacketPipe> audio;
    bool ok = false;

private:
    std::unique_ptr<Network::INetManager> _serverReactor{
        Network::NetFactory::CreateNetManager(L"BenchServer", true, 0, false)};
    std::unique_ptr<Network::INetManager> _clientReactor{
        Network::NetFactory::CreateNetManager(L"BenchClient", true, 0, false)};
    Client _client;
    std::shared_ptr<Network::IJsonTcpManager> _serverManager{
        Network::JsonTcpFactory::CreateJsonTcpManager({L"BenchServer"}, 1, *_serverReactor, nullptr)};
    std::shared_ptr<Network::IJsonTcpManager> _clientManager{
        Network::JsonTcpFactory::CreateJsonTcpManager({L"BenchClient"}, 2, *_clientReactor, nullptr)};
};

// A stream may deliver fewer bytes than asked for, so this loops until the whole size is in. A
// closed peer (0) or an error (negative) gives false, with part of the buffer possibly filled; a
// size of 0 succeeds without a call.
bool ReadAll(int fd, char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = recv(fd, data, size, 0);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error return instead of a SIGPIPE that would end the process.
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The reference: a blocking loopback connection and a thread serving its far end in one of three ways.
class PlainLink
{
public:
    enum Mode
    {
        CountMessages,  // 4-byte length, then the bytes; counts them
        Echo,           // the same, answered with the same bytes
        CountBytes,     // counts raw bytes
    };

    // One thread can make both ends, because a loopback connect completes against the listen
    // backlog before accept is called.
    explicit PlainLink(Mode mode)
    {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(listener, 1);
        socklen_t length = sizeof(addr);
        // The address was bound with port 0, so the port the system chose has to be read back
        // before connecting to it.
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
        fd = socket(AF_INET, SOCK_STREAM, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        _far = accept(listener, nullptr, nullptr);
        close(listener);
        const int one = 1;
        // Write sends the length and the body in separate calls. Without TCP_NODELAY the small
        // second piece could be held until the first is acknowledged, which would distort the
        // reference's times.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        setsockopt(_far, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        // Started last, since Serve uses `_far`, which must already be set.
        _thread = std::thread([this, mode] { Serve(mode); });
    }
    ~PlainLink()
    {
        // The shutdown ends the blocking recv in Serve, which lets the join finish. The
        // descriptors are closed only after that, so the thread never works on a closed or reused
        // one.
        shutdown(fd, SHUT_RDWR);
        _thread.join();
        close(fd);
        close(_far);
    }

    // One length-prefixed message.
    bool Write(const std::string& bytes)
    {
        // The length travels in the machine's own byte order, which works because both ends live
        // in this process.
        const uint32_t size = static_cast<uint32_t>(bytes.size());
        char head[4];
        std::memcpy(head, &size, 4);
        return WriteAll(fd, head, 4) && WriteAll(fd, bytes.data(), bytes.size());
    }
    bool ReadReply(std::string& bytes)
    {
        uint32_t size = 0;
        if (!ReadAll(fd, reinterpret_cast<char*>(&size), 4))
            return false;
        bytes.resize(size);
        return ReadAll(fd, bytes.data(), size);
    }

    int fd = -1;
    std::atomic<uint64_t> count{0};

private:
    void Serve(Mode mode)
    {
        std::vector<char> buffer(65536);
        for (;;) {
            if (mode == CountBytes) {
                // Reads here ignore frame borders: one recv may hold part of a frame or several,
                // so bytes are counted, not calls.
                const ssize_t n = recv(_far, buffer.data(), buffer.size(), 0);
                if (n <= 0)
                    return;
                CountUp(count, static_cast<uint64_t>(n));
                continue;
            }
            uint32_t size = 0;
            // A length above the 65536-byte buffer ends the thread, as does a closed connection,
            // so the body read cannot overrun the buffer.
            if (!ReadAll(_far, reinterpret_cast<char*>(&size), 4) || size > buffer.size() ||
                !ReadAll(_far, buffer.data(), size))
                return;
            if (mode == Echo) {
                if (!WriteAll(_far, reinterpret_cast<char*>(&size), 4) ||
                    !WriteAll(_far, buffer.data(), size))
                    return;
            } else {
                CountUp(count, 1);
            }
        }
    }

    int _far = -1;
    std::thread _thread;
};

void BM_OneWayMessages(benchmark::State& state)
{
    const auto batch = static_cast<size_t>(state.range(0));
    JsonLink json;
    PlainLink plain(PlainLink::CountMessages);
    if (!json.ok) {
        state.SkipWithError("the JSON link did not connect");
        return;
    }
    const std::string bytes = PacketBytes(Network::JsonMsgOk());
    uint64_t oursTarget = 0;
    uint64_t referenceTarget = 0;
    bool lost = false;
    RunSideBySide(
        state, batch,
        [&] {
            for (size_t i = 0; i < batch; ++i)
                json.link->Post(Network::JsonMsgOk());
            // Targets add up like the counters: with a batch of 2000 the second call waits for
            // 4000. Waiting for arrival makes the batch cover delivery and not just queueing.
            oursTarget += batch;
            lost |= !WaitCount(json.server.messages, oursTarget);
        },
        [&] {
            for (size_t i = 0; i < batch; ++i)
                plain.Write(bytes);
            referenceTarget += batch;
            lost |= !WaitCount(plain.count, referenceTarget);
        });
    if (lost)
        state.SkipWithError("messages went missing");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
}
// Much of the work runs on other threads while this one sleeps, so real time is used; the calling
// thread's CPU time would leave that work out.
BENCHMARK(BM_OneWayMessages)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Sorts the caller's vector in place and takes the element at p times the count, cut to a whole
// number. With 500 values and p = 0.5 that is index 250. The clamp keeps p = 1 inside the vector,
// and an empty vector gives 0.
double Percentile(std::vector<double>& values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t index =
        std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    return values[index];
}

void BM_RequestRoundTrip(benchmark::State& state)
{
    const auto batch = static_cast<size_t>(state.range(0));
    JsonLink json;
    PlainLink plain(PlainLink::Echo);
    if (!json.ok) {
        state.SkipWithError("the JSON link did not connect");
        return;
    }
    const std::string bytes = PacketBytes(Network::JsonMsgGetMetrics());
    std::vector<double> ours;
    std::vector<double> reference;
    bool failed = false;
    for (auto _ : state) {
        // Our round trip and the reference's alternate one by one, so a change in machine load
        // during the run touches both. Samples from all iterations gather in the same two vectors.
        for (size_t i = 0; i < batch; ++i) {
            Network::JsonMsgGetMetrics request;
            std::shared_ptr<Network::JsonMsg> reply;
            // The request and the empty reply pointer are made before the clock starts, so
            // building them is not part of the sample.
            const auto t0 = Clock::now();
            ErrInfo result = json.link->Send(request, reply);
            const auto t1 = Clock::now();
            failed |= !result.IsOk();
            result.Silent();
            ours.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());

            std::string answer;
            const auto t2 = Clock::now();
            // The short circuit skips ReadReply after a failed Write, which would otherwise wait
            // for an answer to a request that was not sent.
            failed |= !plain.Write(bytes) || !plain.ReadReply(answer);
            const auto t3 = Clock::now();
            reference.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
        }
    }
    if (failed)
        state.SkipWithError("a round trip failed");
    const double oursP99 = Percentile(ours, 0.99);
    const double referenceP99 = Percentile(reference, 0.99);
    state.counters["ours_p50_us"] = Percentile(ours, 0.5);
    state.counters["ours_p99_us"] = oursP99;
    state.counters["ref_p50_us"] = Percentile(reference, 0.5);
    state.counters["ref_p99_us"] = referenceP99;
    state.counters["p99_ratio"] = referenceP99 > 0 ? oursP99 / referenceP99 : 0;
}
BENCHMARK(BM_RequestRoundTrip)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BinaryFrames(benchmark::State& state)
{
    // At most 500 frames (1000 queued packets) per batch, so that the link never has to drain.
    const auto batch = static_cast<size_t>(state.range(0));
    JsonLink json;
    PlainLink plain(PlainLink::CountBytes);
    if (!json.ok) {
        state.SkipWithError("the JSON link did not connect");
        return;
    }
    std::string frame(4 + kBinaryPayload, 'r');
    frame[0] = static_cast<char>(0xFF);
    frame[1] = 0;
    // The payload length goes low byte first: 200 gives 0xC8, then 0x00. With the four header
    // bytes a frame is 204 bytes.
    frame[2] = static_cast<char>(kBinaryPayload & 0xFF);
    frame[3] = static_cast<char>(kBinaryPayload >> 8);
    uint64_t oursTarget = 0;
    uint64_t referenceTarget = 0;
    bool lost = false;
    RunSideBySide(
        state, batch,
        [&] {
            for (size_t i = 0; i < batch; ++i) {
                // Send is handed the packet with std::move, so each frame needs a new one. Only
                // the payload is appended, skipping the four header bytes that the reference sends
                // itself.
                auto packet = std::make_unique<Network::Packet>(kBinaryPayload);
                packet->Append(frame.data() + 4, kBinaryPayload);
                json.audio->Send(std::move(packet));
            }
            oursTarget += batch;
            lost |= !WaitCount(json.server.frames, oursTarget);
        },
        [&] {
            for (size_t i = 0; i < batch; ++i)
                WriteAll(plain.fd, frame.data(), frame.size());
            // This target is in bytes while ours is in frames: 500 frames of 204 bytes add 102000
            // per batch.
            referenceTarget += batch * frame.size();
            lost |= !WaitCount(plain.count, referenceTarget);
        });
    if (lost)
        state.SkipWithError("frames went missing");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
}
BENCHMARK(BM_BinaryFrames)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
