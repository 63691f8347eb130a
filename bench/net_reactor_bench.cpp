// Datagrams through the reactor (a UDP socket handing each datagram to its owner on the reactor
// thread) beside a minimal epoll + recvfrom loop written here, over loopback: the rate at which 1 and 100
// receiving sockets hand over a batch waiting in their buffers (medians of the batch times), and the
// latency from sendto to the receiving callback.
//
// BM_SyncSend: one 300-byte datagram sent through a synchronous reactor socket (a pooled packet handed
// over whole) beside sendto on a plain socket, same destination, medians per datagram (ours_ns, ref_ns,
// ratio). With Arg 1 the plain socket is registered in an epoll set too, as every reactor socket is,
// which shows what the kernel alone charges for that.
#include "common/threads/thread.h"
#include "common/time/clock.h"
#include "net/iudp_sock.h"
#include "net/net_manager.h"
#include "net/packet.h"
#include "net/udp_sock.h"
#include <benchmark/benchmark.h>

#include "side_by_side.h"
#include "udp_sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr size_t kPayload = 200;

sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

uint16_t PortOf(int fd)
{
    sockaddr_in addr{};
    socklen_t length = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    return ntohs(addr.sin_port);
}

// Room for a whole batch, so that loopback drops nothing while a receiver is behind.
void BigReceiveBuffer(int fd)
{
    const int size = 4 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
}

constexpr char kGateByte = 'G';

struct Arrivals
{
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> lastClock{0};
    // A datagram that starts with kGateByte holds the receiving thread while the gate is closed.
    std::atomic<bool> gateClosed{false};
    std::atomic<bool> held{false};

    void Note(const char* data)
    {
        if (data[0] == kGateByte) {
            held.store(true);
            while (gateClosed.load(std::memory_order_acquire)) {
            }
            held.store(false);
            return;
        }
        lastClock.store(hrt::GetClock(), std::memory_order_relaxed);
        count.fetch_add(1, std::memory_order_release);
    }
    void WaitFor(uint64_t target) const
    {
        while (count.load(std::memory_order_acquire) < target) {
        }
    }
};

// The reference: one thread, one level-triggered epoll set, recvfrom until EAGAIN.
class MinimalLoop
{
public:
    explicit MinimalLoop(size_t sockets)
    {
        _epoll = epoll_create1(0);
        for (size_t i = 0; i < sockets; ++i) {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            const sockaddr_in addr = Loopback(0);
            bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
            BigReceiveBuffer(fd);
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u32 = static_cast<uint32_t>(i);
            epoll_ctl(_epoll, EPOLL_CTL_ADD, fd, &event);
            _fds.push_back(fd);
            ports.push_back(PortOf(fd));
        }
        _thread = std::thread([this] { Run(); });
    }
    ~MinimalLoop()
    {
        _stop.store(true);
        _thread.join();
        for (int fd : _fds) {
            close(fd);
        }
        close(_epoll);
    }

    std::vector<uint16_t> ports;
    Arrivals arrivals;

private:
    void Run()
    {
        // The reactor thread's scheduling, so that both sides compete alike.
        os::MyThread::MakeCurrentThreadRealtime(os::DispatchFIFO, -10);
        epoll_event events[512];
        char buffer[1472];
        while (!_stop.load(std::memory_order_relaxed)) {
            const int n = epoll_wait(_epoll, events, 512, 50);
            for (int i = 0; i < n; ++i) {
                const int fd = _fds[events[i].data.u32];
                sockaddr_in from{};
                socklen_t length = sizeof(from);
                while (recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length) >=
                       0) {
                    arrivals.Note(buffer);
                    length = sizeof(from);
                }
            }
        }
    }

    int _epoll = -1;
    std::vector<int> _fds;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

class CountingOwner : public Network::IUdpReceiver
{
public:
    void OnDatagramReceived(Network::IUdpSock*, std::unique_ptr<Network::Packet> packet,
                            const Network::SockAddr&) override
    {
        arrivals.Note(packet->GetDataPtr());
    }
    void OnError(Network::IUdpSock*, ErrInfo) override {}

    Arrivals arrivals;
};

// The same number of UdpSocks on one reactor.
class ReactorSide
{
public:
    explicit ReactorSide(size_t sockets) : _reactor(L"Bench", true, false)
    {
        _owner = std::make_shared<CountingOwner>();
        for (size_t i = 0; i < sockets; ++i) {
            // Find a free port, then bind the reactor's socket to it.
            const int probe = socket(AF_INET, SOCK_DGRAM, 0);
            const sockaddr_in addr = Loopback(0);
            bind(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
            const uint16_t port = PortOf(probe);
            close(probe);
            auto sock = _reactor.CreateUdpSock();
            Network::UdpSockInfo info;
            info.RecvAddr = Network::SockAddr(L"127.0.0.1", port);
            info.Receiver = _owner;
            if (!sock->Open(info).IsOk()) {
                continue;
            }
            BigReceiveBuffer(sock->GetUdpSockPtr()->GetSystemHandle());
            _socks.push_back(sock);
            ports.push_back(port);
        }
    }

    Arrivals& arrivals() { return _owner->arrivals; }
    std::vector<uint16_t> ports;

private:
    Network::NetManager _reactor;
    std::shared_ptr<CountingOwner> _owner;
    std::vector<std::shared_ptr<Network::IUdpSock>> _socks;
};

class Sender
{
public:
    Sender() { _fd = socket(AF_INET, SOCK_DGRAM, 0); }
    ~Sender() { close(_fd); }
    void Send(uint16_t port) const { SendTo(port, _payload); }
    void SendGate(uint16_t port) const { SendTo(port, _gate); }

private:
    void SendTo(uint16_t port, const char* payload) const
    {
        const sockaddr_in to = Loopback(port);
        sendto(_fd, payload, kPayload, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }

    int _fd;
    char _payload[kPayload] = {};
    char _gate[kPayload] = {kGateByte};
};

// Holds the receiving thread, fills the receivers' buffers with a batch spread over their ports, then
// lets the thread go and returns the nanoseconds until it has handed over the whole batch: the cost of
// receiving alone, without the sender's pace and wake-ups in it.
double DrainBatch(const Sender& sender, const std::vector<uint16_t>& ports, size_t batch, Arrivals& arrivals)
{
    arrivals.gateClosed.store(true);
    sender.SendGate(ports[0]);
    while (!arrivals.held.load()) {
    }
    const uint64_t target = arrivals.count.load() + batch;
    for (size_t i = 0; i < batch; ++i) {
        sender.Send(ports[i % ports.size()]);
    }
    const auto t0 = std::chrono::steady_clock::now();
    arrivals.gateClosed.store(false, std::memory_order_release);
    arrivals.WaitFor(target);
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

double Median(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    std::nth_element(values.begin(), values.begin() + static_cast<ptrdiff_t>(values.size() / 2),
                     values.end());
    return values[values.size() / 2];
}

void BM_DatagramThroughput(benchmark::State& state)
{
    const size_t sockets = static_cast<size_t>(state.range(0));
    constexpr size_t kBatch = 1000;
    ReactorSide ours(sockets);
    MinimalLoop reference(sockets);
    Sender sender;
    // Per-batch times: their medians are compared, as one batch whose thread waited for a processor on a
    // shared machine would otherwise outweigh the rest.
    std::vector<double> oursTimes;
    std::vector<double> refTimes;
    bool oursFirst = true;
    for (auto _ : state) {
        // Alternate which side goes first.
        for (int side = 0; side < 2; ++side) {
            if ((side == 0) == oursFirst) {
                oursTimes.push_back(DrainBatch(sender, ours.ports, kBatch, ours.arrivals()));
            } else {
                refTimes.push_back(DrainBatch(sender, reference.ports, kBatch, reference.arrivals));
            }
        }
        oursFirst = !oursFirst;
    }
    const double perItem = 1.0 / static_cast<double>(kBatch);
    state.counters["ours_ns"] = Median(oursTimes) * perItem;
    state.counters["ref_ns"] = Median(refTimes) * perItem;
    const double ratio = state.counters["ours_ns"] / state.counters["ref_ns"];
    state.counters["ratio"] = ratio;
    // Throughput of the reactor as a share of the minimal loop's.
    state.counters["throughput_vs_ref"] = ratio > 0 ? 1.0 / ratio : 0;
    state.counters["ours_dgrams_per_s"] = 1e9 / state.counters["ours_ns"];
    state.counters["ref_dgrams_per_s"] = 1e9 / state.counters["ref_ns"];
}
BENCHMARK(BM_DatagramThroughput)->Arg(1)->Arg(100)->UseRealTime();

// One datagram at a time: from sendto to the moment the receiving side has it.
uint64_t PingOnce(const Sender& sender, uint16_t port, Arrivals& arrivals)
{
    const uint64_t target = arrivals.count.load() + 1;
    const uint64_t sent = hrt::GetClock();
    sender.Send(port);
    arrivals.WaitFor(target);
    return arrivals.lastClock.load(std::memory_order_relaxed) - sent;
}

double Percentile(std::vector<uint64_t>& values, double share)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t index =
        std::min(values.size() - 1, static_cast<size_t>(share * static_cast<double>(values.size())));
    return static_cast<double>(values[index]) / 1000.0;
}

void BM_SendToCallbackLatency(benchmark::State& state)
{
    ReactorSide ours(1);
    MinimalLoop reference(1);
    Sender sender;
    std::vector<uint64_t> oursNs;
    std::vector<uint64_t> refNs;
    for (auto _ : state) {
        // Alternate which side goes first: the second of a pair finds the sender warm.
        if (oursNs.size() % 2 == 0) {
            oursNs.push_back(PingOnce(sender, ours.ports[0], ours.arrivals()));
            refNs.push_back(PingOnce(sender, reference.ports[0], reference.arrivals));
        } else {
            refNs.push_back(PingOnce(sender, reference.ports[0], reference.arrivals));
            oursNs.push_back(PingOnce(sender, ours.ports[0], ours.arrivals()));
        }
    }
    const double oursP50 = Percentile(oursNs, 0.5);
    const double refP50 = Percentile(refNs, 0.5);
    state.counters["ours_p50_us"] = oursP50;
    state.counters["ours_p99_us"] = Percentile(oursNs, 0.99);
    state.counters["ref_p50_us"] = refP50;
    state.counters["ref_p99_us"] = Percentile(refNs, 0.99);
    state.counters["p50_ratio"] = refP50 > 0 ? oursP50 / refP50 : 0;
}
BENCHMARK(BM_SendToCallbackLatency)->Iterations(5000)->UseRealTime();

void BM_SyncSend(benchmark::State& state)
{
    constexpr size_t kBytes = 300;
    std::unique_ptr<Network::INetManager> reactor(
        Network::NetFactory::CreateNetManager(L"Bench", true, 1, false));
    Sink sink;
    auto sock = Network::CreateUdpSock(*reactor);
    Network::UdpSockInfo info;
    info.SendAddr.Set(L"127.0.0.1", sink.port);
    info.SyncSend = true;
    if (!sock || !sock->Open(info)) {
        state.SkipWithError("socket Open failed");
        return;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int poller = epoll_create1(0);
    if (state.range(0) != 0) {
        epoll_event event{};
        event.events = EPOLLIN;
        epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
    }
    const sockaddr_in to = Loopback(sink.port);
    std::vector<char> bytes(kBytes, 'x');
    const Network::SockAddr none;
    RunSideBySideMedians(
        state,
        [&] {
            auto packet = Network::AllocateUdpPacket(kBytes);
            packet->SetWrittenSize(kBytes);
            sock->Send(std::move(packet), none);
        },
        [&] {
            sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        });
    close(poller);
    close(fd);
    sock->Close();
    reactor->Stop();
}
BENCHMARK(BM_SyncSend)->Arg(0)->Arg(1)->Iterations(200000);

}  // namespace

BENCHMARK_MAIN();
