// The reliable JSON over UDP exchange over loopback beside a minimal stop-and-wait UDP program written
// here, in the same run:
// - send to ack: Send of a small message until OnMsgDelivered, beside a blocking datagram ping-pong of the
//   same packet bytes with an echoing thread; messages/s, p50 and p99 of both (microseconds);
// - a 64 KiB attachment in 1300-byte segments until delivered, beside the same bytes as 1300-byte datagrams
//   each waiting for a small reply; MB/s of both.
// "ratio" is our time over the reference's: 1.43 is 0.7 of the reference's throughput.
#include "messaging/json_msg_builtin.h"
#include "messaging/json_udp_connect.h"
#include "net/net_manager.h"
#include "net/packet.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Sets both the segment size of the reliable connections and the step by which the reference works
// through the attachment.
constexpr size_t kSegmentSize = 1300;
constexpr size_t kLargeAttachment = 64 * 1024;

// Binds to port 0 on loopback, so the system picks a free port. The caller owns the descriptor and
// must close it.
int BoundSocket()
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    return fd;
}

// Reads back the port the system chose; ntohs turns it from network to host byte order. The host
// can be a fixed text because BoundSocket binds to loopback only.
Network::SockAddr AddrOf(int fd)
{
    sockaddr_in addr{};
    socklen_t length = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    return Network::SockAddr(L"127.0.0.1", ntohs(addr.sin_port));
}

// Sleeps until the count reaches the target; false after 10 s.
bool WaitCount(std::atomic<uint64_t>& count, uint64_t target)
{
    const auto end = Clock::now() + std::chrono::seconds(10);
    // The count is loaded again after every wake-up, since one increment may still leave it below
    // the target. Acquire here pairs with the release add in Counting::Up.
    for (uint64_t seen = count.load(std::memory_order_acquire); seen < target;
         seen = count.load(std::memory_order_acquire)) {
        if (Clock::now() > end) {
            return false;
        }
        count.wait(seen, std::memory_order_acquire);
    }
    return true;
}

// Turns the connection's callbacks into counters that the benchmark thread can sleep on. Each end
// has its own object, so the sender's deliveries and the far end's receipts stay apart.
class Counting : public Network::IJsonUdpReceiver
{
public:
    void OnMsgDelivered(Network::IJsonUdpManager*, const std::shared_ptr<Network::JsonMsg>&) override
    {
        Up(delivered);
    }
    void OnMsgReceived(Network::IJsonUdpManager*, const std::shared_ptr<Network::JsonMsg>&,
                       const Network::SockAddr&) override
    {
        Up(received);
    }
    void OnError(Network::IJsonUdpManager*, ErrInfo error) override
    {
        error.Silent();
        Up(errors);
    }

    std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> errors{0};

private:
    static void Up(std::atomic<uint64_t>& count)
    {
        count.fetch_add(1, std::memory_order_release);
        count.notify_all();
    }
};

// Two connections on loopback, each the other's default destination.
struct ReliablePair
{
    ReliablePair()
    {
        for (int side = 0; side < 2; ++side) {
            ends[side] = Network::JsonUdpFactory::CreateJsonUdpConnect({side == 0 ? L"A" : L"B"}, reactor);
        }
        // A probed port is free only at the moment its probe closes, and something else may take
        // it before Start. A failed start therefore leads to another try with two new ports, five
        // at most.
        for (int attempt = 0; attempt < 5 && !ok; ++attempt) {
            Network::SockAddr hosts[2];
            for (auto& host : hosts) {
                const int probe = BoundSocket();
                host = AddrOf(probe);
                close(probe);
            }
            // Set to true afresh for each attempt and then combined with both results, so one
            // failed end is enough to fail the attempt.
            ok = true;
            for (int side = 0; side < 2; ++side) {
                Network::JsonUdpConnectInfo info;
                info.Receiver = &receivers[side];
                info.HostAddr = hosts[side];
                // With two sides, 1 - side is the other one: side 0 sends to hosts[1] and side 1
                // to hosts[0].
                info.DefaultSendAddr = hosts[1 - side];
                info.SegmentSize = kSegmentSize;
                ends[side]->Init(info);
                ErrInfo started = ends[side]->Start();
                started.Silent();
                ok = ok && started.IsOk();
            }
        }
    }
    ~ReliablePair()
    {
        for (auto& end : ends) {
            end->Stop();
        }
    }

    // Members are destroyed in reverse order, so the pointers to the ends go first, then the
    // receivers they were given by address, then the reactor they were created on. Keep this
    // order.
    Network::NetManager reactor{L"UdpBench", true, false};
    Counting receivers[2];
    std::shared_ptr<Network::IJsonUdpConnect> ends[2];
    bool ok = false;
};

// The reference: a client socket and a thread that answers every datagram with `replySize` of its bytes
// (all of them when 0).
class PlainEcho
{
public:
    explicit PlainEcho(size_t replySize)
        : _client(BoundSocket()), _server(BoundSocket()), _replySize(replySize)
    {
        // The server's address is stored before the thread starts, and the thread comes last
        // because it uses the sockets and the reply size set above.
        _to = AddrOf(_server);
        _thread = std::thread([this] { Run(); });
    }
    ~PlainEcho()
    {
        // Run looks at the flag between polls, so an idle thread notices it within about 20 ms.
        // The sockets are closed after the join, when nothing uses them any more.
        _stop.store(true);
        _thread.join();
        close(_client);
        close(_server);
    }

    // Sends and waits for the answer.
    bool RoundTrip(const char* data, size_t size)
    {
        sendto(_client, data, size, 0,
               reinterpret_cast<const sockaddr*>(static_cast<const sockaddr_in*>(_to)), sizeof(sockaddr_in));
        char answer[65536];
        return recv(_client, answer, sizeof(answer), 0) > 0;
    }

private:
    void Run()
    {
        std::vector<char> buffer(65536);
        while (!_stop.load()) {
            pollfd p{_server, POLLIN, 0};
            // A timeout or an error goes back to the loop condition, which is what lets the thread
            // see the stop flag when no datagrams come.
            if (poll(&p, 1, 20) <= 0) {
                continue;
            }
            sockaddr_in from{};
            // recvfrom reads this as the room available and overwrites it with the sender's
            // address length, so it is set again for each datagram.
            socklen_t length = sizeof(from);
            const ssize_t n = recvfrom(_server, buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &length);
            if (n > 0) {
                // With 0 the reply has the datagram's own length; with 16 it is the first 16 bytes
                // of the buffer. A fixed reply size must not exceed the buffer's 65536 bytes.
                const size_t reply = _replySize == 0 ? static_cast<size_t>(n) : _replySize;
                sendto(_server, buffer.data(), reply, 0, reinterpret_cast<sockaddr*>(&from), length);
            }
        }
    }

    int _client;
    int _server;
    size_t _replySize;
    Network::SockAddr _to;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// Reorders the caller's vector by sorting it. With 2000 values and p = 0.99 the index is 1980, the
// 1981st smallest; the clamp covers p = 1, and no values give 0.
double Percentile(std::vector<double>& values, double p)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

std::string PacketBytes(const Network::JsonMsg& msg)
{
    Network::Packet packet(0);
    ErrInfo written = msg.ToPacket(packet, false, 0);
    written.Silent();
    return std::string(packet.GetDataPtr(), packet.GetDataSize());
}

void BM_SendToAck(benchmark::State& state)
{
    const auto batch = static_cast<size_t>(state.range(0));
    ReliablePair pair;
    PlainEcho plain(0);
    if (!pair.ok) {
        state.SkipWithError("the connections did not start");
        return;
    }
    const std::string bytes = PacketBytes(Network::JsonMsgOk());
    std::vector<double> ours;
    std::vector<double> reference;
    double oursTotal = 0;
    double referenceTotal = 0;
    bool failed = false;
    for (auto _ : state) {
        for (size_t i = 0; i < batch; ++i) {
            // Taken before Send: a delivery reported before the wait begins then already meets the
            // target. Read afterwards, the target could be one too high.
            const uint64_t target = pair.receivers[0].delivered.load() + 1;
            const auto t0 = Clock::now();
            // The empty address selects the default destination, which ReliablePair sets to the
            // other end.
            pair.ends[0]->Send(std::make_shared<Network::JsonMsgOk>(), Network::SockAddr());
            failed |= !WaitCount(pair.receivers[0].delivered, target);
            // This one reading ends our sample and starts the reference's. Storing the samples
            // comes after the last reading, so vector growth is not timed.
            const auto t1 = Clock::now();
            failed |= !plain.RoundTrip(bytes.data(), bytes.size());
            const auto t2 = Clock::now();
            ours.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            reference.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
            oursTotal += ours.back();
            referenceTotal += reference.back();
        }
    }
    if (failed || pair.receivers[0].errors.load() != 0) {
        state.SkipWithError("a message was not delivered");
    }
    const double oursP99 = Percentile(ours, 0.99);
    const double referenceP99 = Percentile(reference, 0.99);
    // The totals are in microseconds, hence the factor 1e6: 2000 messages in 100000 microseconds
    // make 20000 per second.
    state.counters["ours_msgs_per_s"] =
        oursTotal > 0 ? 1e6 * static_cast<double>(ours.size()) / oursTotal : 0;
    state.counters["ref_msgs_per_s"] =
        referenceTotal > 0 ? 1e6 * static_cast<double>(reference.size()) / referenceTotal : 0;
    state.counters["ours_p50_us"] = Percentile(ours, 0.5);
    state.counters["ours_p99_us"] = oursP99;
    state.counters["ref_p50_us"] = Percentile(reference, 0.5);
    state.counters["ref_p99_us"] = referenceP99;
    state.counters["p99_ratio"] = referenceP99 > 0 ? oursP99 / referenceP99 : 0;
}
BENCHMARK(BM_SendToAck)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SegmentedAttachment64K(benchmark::State& state)
{
    ReliablePair pair;
    PlainEcho plain(16);
    if (!pair.ok) {
        state.SkipWithError("the connections did not start");
        return;
    }
    std::vector<uint8_t> attachment(kLargeAttachment);
    for (size_t i = 0; i < attachment.size(); ++i) {
        // The product is cut to its low byte, so the pattern repeats every 256 bytes; index 37
        // gives 259, stored as 3.
        attachment[i] = static_cast<uint8_t>(i * 7);
    }
    const std::string chunk(kSegmentSize + 80, 'x');
    double oursSeconds = 0;
    double referenceSeconds = 0;
    bool failed = false;
    for (auto _ : state) {
        const uint64_t target = pair.receivers[1].received.load() + 1;
        auto msg = std::make_shared<Network::JsonMsgOk>();
        msg->SetAttachment(attachment);
        const auto t0 = Clock::now();
        pair.ends[0]->Send(msg, Network::SockAddr());
        // Waits for the far end's receipt, not the sender's delivery report, so our time ends when
        // the whole message has been handed to the receiver.
        failed |= !WaitCount(pair.receivers[1].received, target);
        const auto t1 = Clock::now();
        // 65536 bytes in steps of 1300 take 51 round trips: 50 cover 65000 bytes and the last
        // stands for the remaining 536, though it sends a full chunk too.
        for (size_t sent = 0; sent < kLargeAttachment; sent += kSegmentSize) {
            failed |= !plain.RoundTrip(chunk.data(), chunk.size());
        }
        const auto t2 = Clock::now();
        oursSeconds += std::chrono::duration<double>(t1 - t0).count();
        referenceSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    if (failed) {
        state.SkipWithError("the attachment did not arrive");
    }
    // Megabytes are decimal: one iteration is 0.065536 MB, so 1 ms per attachment would show as
    // about 65.5 MB/s.
    const double megabytes = static_cast<double>(state.iterations() * kLargeAttachment) / 1e6;
    state.counters["ours_MB_per_s"] = oursSeconds > 0 ? megabytes / oursSeconds : 0;
    state.counters["ref_MB_per_s"] = referenceSeconds > 0 ? megabytes / referenceSeconds : 0;
    state.counters["ratio"] = referenceSeconds > 0 ? oursSeconds / referenceSeconds : 0;
}
// No argument is given because each iteration moves exactly one attachment each way of sending.
BENCHMARK(BM_SegmentedAttachment64K)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
