// Relays N stereo L24 48 kHz streams on one pinned core and finds, per relay and packet time, the largest
// N at which that core stays below 80% busy with no packet lost: ours with Bypass and with Soxr stretch
// buffers (stretch transceivers, one reactor thread, one audio-cycle thread), GStreamer 1.22 plain and
// with a jitter buffer (one gst-launch-1.0 process), and a minimal epoll/recvmmsg/sendmmsg relay as the
// upper bound; all measured in the same run, beside each other. A sender and a sink on the other cores
// make the load (see tests/rtpio/rtp_relay_harness.h).
//
// Without arguments: the whole sweep, 1-ms and 10-ms packets, and the N per core of every relay with
// the ratios between them. With arguments: one run, e.g. `rtp_relay_bench ours-bypass 240 1`, or
// `rtp_relay_bench syscalls` for the cost of a datagram's system calls alone.
// Environment: QUILLON_RELAY_SECONDS (measured span, 10), QUILLON_RELAY_WARMUP (3),
// QUILLON_RELAY_VARIANTS (comma-separated names, all), QUILLON_RELAY_PTIMES (1,10),
// QUILLON_RELAY_CORE (the relay's core, the last one), QUILLON_RELAY_DELAY and QUILLON_RELAY_DELAY_MAX
// (our receive delay in ms: 5 and 9 at 1 ms, 20 and 40 at 10 ms), QUILLON_RELAY_BATCH (0: our relay
// sends every datagram with its own system call instead of a cycle's together through io_uring),
// QUILLON_RELAY_RING (0: our reactor receives through epoll instead of io_uring), QUILLON_RELAY_GATHER (0:
// its waits return at the first completion instead of gathering a burst's).
#include "net/iudp_sock.h"
#include "net/packet.h"
#include "net/udp_recv_ring.h"
#include "rtpio/rtp_relay_harness.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace relay_harness;

constexpr double kBusyLimit = 80.0;
constexpr Variant kVariants[] = {Variant::OursBypass, Variant::OursSoxr, Variant::GstreamerPlain,
                                 Variant::GstreamerJitterBuffer, Variant::Minimal};

RunOptions Options(Variant variant, int streams, int packetMs)
{
    RunOptions o;
    o.variant = variant;
    o.streams = streams;
    o.packetMs = packetMs;
    o.relayCore = int(EnvNumber("QUILLON_RELAY_CORE", std::thread::hardware_concurrency() - 1));
    o.warmupSeconds = EnvNumber("QUILLON_RELAY_WARMUP", 3);
    o.seconds = EnvNumber("QUILLON_RELAY_SECONDS", 10);
    o.delayMs = int(EnvNumber("QUILLON_RELAY_DELAY", 0));
    o.delayMaxMs = int(EnvNumber("QUILLON_RELAY_DELAY_MAX", 2 * o.delayMs));
    o.batchSends = EnvNumber("QUILLON_RELAY_BATCH", 1) != 0;
    return o;
}

bool Passes(const Figures& f)
{
    return f.loss == 0 && f.cpuPercent < kBusyLimit && f.sent > 0;
}

Figures RunAndPrint(Variant variant, int streams, int packetMs)
{
    const Figures f = RunRelay(Options(variant, streams, packetMs));
    std::printf(
        "  %-13s ptime %2d ms  N %5d  cpu %6.1f%%  sent %9llu  lost %7llu  rcvbuf-errors %6llu  "
        "added latency p50 %7.0f us  p99 %7.0f us  (%llu samples)  sender late max %.0f us, %llu "
        "bursts >5 ms, longest %.0f us  relay core stall max %.0f us%s  load %.1f  %s\n",
        VariantName(variant), packetMs, streams, f.cpuPercent, static_cast<unsigned long long>(f.sent),
        static_cast<unsigned long long>(f.loss), static_cast<unsigned long long>(f.rcvbufErrors), f.p50Us,
        f.p99Us, static_cast<unsigned long long>(f.latencySamples), f.senderLateMaxUs,
        static_cast<unsigned long long>(f.senderLateBursts), f.senderBurstMaxUs, f.relayCoreStallMaxUs,
        Disturbed(f, packetMs) ? " (disturbed)" : "", LoadAverage(), Passes(f) ? "pass" : "FAIL");
    std::fflush(stdout);
    return f;
}

double ThreadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e9 + double(now.tv_nsec);
}

// What one datagram of a relay costs in system calls alone: sending N streams' packets one sendto each
// against one sendmmsg for all (one socket to N ports), and receiving one recv each against one recvmmsg
// per socket draining many. The difference is the per-call cost that batching across sockets (io_uring)
// could save; the rest is the network stack's own work per datagram.
void PrintSystemCallCosts()
{
    constexpr int kSockets = 64;
    constexpr int kRounds = 200;
    constexpr size_t kBytes = 12 + 48 * kBytesPerFrame;
    std::vector<int> receivers;
    std::vector<sockaddr_in> to;
    for (int i = 0; i < kSockets; ++i) {
        uint16_t port = 0;
        receivers.push_back(BoundSocket(&port));
        to.push_back(Loopback(port));
    }
    const int sender = socket(AF_INET, SOCK_DGRAM, 0);
    std::vector<uint8_t> payload(kBytes, 0);
    std::vector<iovec> iov(kSockets);
    std::vector<mmsghdr> messages(kSockets);
    for (int i = 0; i < kSockets; ++i) {
        iov[size_t(i)] = {payload.data(), kBytes};
        messages[size_t(i)].msg_hdr = {};
        messages[size_t(i)].msg_hdr.msg_name = &to[size_t(i)];
        messages[size_t(i)].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        messages[size_t(i)].msg_hdr.msg_iov = &iov[size_t(i)];
        messages[size_t(i)].msg_hdr.msg_iovlen = 1;
    }
    constexpr int kBatch = 16;
    std::vector<std::vector<uint8_t>> buffers(kBatch, std::vector<uint8_t>(2048));
    iovec receiveIov[kBatch];
    mmsghdr received[kBatch];
    for (int b = 0; b < kBatch; ++b) {
        receiveIov[b] = {buffers[size_t(b)].data(), buffers[size_t(b)].size()};
        received[b].msg_hdr = {};
        received[b].msg_hdr.msg_iov = &receiveIov[b];
        received[b].msg_hdr.msg_iovlen = 1;
    }
    double sendto = 0, sendmmsg = 0, recv = 0, recvmmsg = 0;
    for (int repeat = 0; repeat < 3; ++repeat) {
        double c0 = ThreadCpuNs();
        for (int k = 0; k < kRounds; ++k) {
            for (int i = 0; i < kSockets; ++i) {
                ::sendto(sender, payload.data(), kBytes, 0, reinterpret_cast<const sockaddr*>(&to[size_t(i)]),
                         sizeof(sockaddr_in));
            }
        }
        double c1 = ThreadCpuNs();
        for (int fd : receivers) {
            while (::recv(fd, buffers[0].data(), buffers[0].size(), 0) > 0) {
            }
        }
        double c2 = ThreadCpuNs();
        for (int k = 0; k < kRounds; ++k) {
            ::sendmmsg(sender, messages.data(), kSockets, 0);
        }
        double c3 = ThreadCpuNs();
        for (int fd : receivers) {
            while (::recvmmsg(fd, received, kBatch, 0, nullptr) > 0) {
            }
        }
        double c4 = ThreadCpuNs();
        const double n = double(kRounds) * kSockets;
        // The quickest of three: the least disturbed by the machine's other work.
        auto best = [repeat](double& keep, double value) {
            keep = repeat == 0 ? value : std::min(keep, value);
        };
        best(sendto, (c1 - c0) / n);
        best(recv, (c2 - c1) / n);
        best(sendmmsg, (c3 - c2) / n);
        best(recvmmsg, (c4 - c3) / n);
    }
    // Our sockets' sends of one cycle, one system call each and together in a send batch (io_uring).
    double direct = 0, batched = 0;
    {
        std::unique_ptr<Network::INetManager> reactor(
            Network::NetFactory::CreateNetManager(L"Syscalls.Net", true, 1, false));
        std::vector<std::shared_ptr<Network::IUdpSock>> socks;
        std::vector<Network::SockAddr> dest;
        for (int i = 0; i < kSockets; ++i) {
            socks.push_back(reactor->CreateUdpSock());
            socks.back()->Open(Network::UdpSockInfo());
            dest.emplace_back(L"127.0.0.1", ntohs(to[size_t(i)].sin_port));
        }
        Network::UdpSendBatch batch(kSockets);
        auto round = [&] {
            for (int i = 0; i < kSockets; ++i) {
                auto packet = Network::AllocateUdpPacket(kBytes);
                packet->Append(reinterpret_cast<const char*>(payload.data()), kBytes);
                socks[size_t(i)]->Send(std::move(packet), dest[size_t(i)]);
            }
        };
        auto drain = [&] {
            for (int fd : receivers) {
                while (::recvmmsg(fd, received, kBatch, 0, nullptr) > 0) {
                }
            }
        };
        for (int repeat = 0; repeat < 3; ++repeat) {
            double c0 = ThreadCpuNs();
            for (int k = 0; k < kRounds; ++k) {
                round();
            }
            double c1 = ThreadCpuNs();
            drain();
            double c2 = ThreadCpuNs();
            for (int k = 0; k < kRounds; ++k) {
                Network::UdpSendBatch::Scope cycle(batch);
                round();
            }
            double c3 = ThreadCpuNs();
            drain();
            const double n = double(kRounds) * kSockets;
            direct = repeat == 0 ? (c1 - c0) / n : std::min(direct, (c1 - c0) / n);
            batched = repeat == 0 ? (c3 - c2) / n : std::min(batched, (c3 - c2) / n);
        }
        for (auto& sock : socks) {
            sock->Close();
        }
        reactor->Stop();
    }
    std::printf("system calls per %zu-byte datagram on loopback: sendto %.0f ns, in one sendmmsg %.0f ns; "
                "recv %.0f ns, in a draining recvmmsg %.0f ns; our socket's send %.0f ns, in a send batch "
                "%.0f ns\n",
                kBytes, sendto, sendmmsg, recv, recvmmsg, direct, batched);
    for (int fd : receivers) {
        close(fd);
    }
    close(sender);
}

struct Found
{
    // The largest N run that passed: below the busy limit with no loss.
    int streams = 0;
    Figures atMax;
    // The largest N the relay carried below the busy limit with at most a hundredth lost, and N scaled to
    // the busy limit from that run's load: on a machine whose other work stalls the relay for longer than
    // a receive delay, a few packets go at any N, and only this tells the relay's own cost.
    int carried = 0;
    Figures atCarried;
};

// Below the busy limit, losing at most a hundredth: the relay keeps up.
bool KeepsUp(const Figures& f)
{
    return f.sent > 0 && f.cpuPercent < kBusyLimit && double(f.loss) <= 0.01 * double(f.sent);
}

// Doubling while the relay keeps up, then halving the gap to the first N where it did not until it is
// within a tenth.
Found FindLargestN(Variant variant, int packetMs)
{
    Found found;
    auto run = [&](int n) {
        // A run the machine disturbed and the relay lost packets in below the busy limit is run again,
        // twice at most.
        Figures f = RunAndPrint(variant, n, packetMs);
        for (int again = 0; again < 2 && f.loss > 0 && f.cpuPercent < kBusyLimit && Disturbed(f, packetMs);
             ++again) {
            f = RunAndPrint(variant, n, packetMs);
        }
        if (Passes(f) && n > found.streams) {
            found.streams = n;
            found.atMax = f;
        }
        if (KeepsUp(f) && n > found.carried) {
            found.carried = n;
            found.atCarried = f;
        }
        return KeepsUp(f);
    };
    int low = 0;
    int high = 0;
    for (int n = packetMs >= 10 ? 64 : 16; n <= 8192; n *= 2) {
        if (!run(n)) {
            high = n;
            break;
        }
        low = n;
    }
    while (high != 0 && high - low > std::max(2, low / 10)) {
        const int mid = (low + high) / 2;
        (run(mid) ? low : high) = mid;
    }
    return found;
}

double Scaled(const Found& found)
{
    return found.atCarried.cpuPercent > 0 ? found.carried * kBusyLimit / found.atCarried.cpuPercent : 0.0;
}

int Sweep()
{
    if (std::system("command -v gst-launch-1.0 >/dev/null 2>&1") != 0) {
        std::printf("gst-launch-1.0 is missing (scripts/install-deps): the GStreamer relays fail\n");
    }
    const RunOptions o = Options(Variant::OursBypass, 1, 1);
    std::printf("relay core %d, below %.0f%% busy with no loss; our receive delay %s; our sends %s; %.0f s "
                "after %.0f s of warm-up per run; load average %.1f at the start\n",
                o.relayCore, kBusyLimit,
                o.delayMs > 0
                    ? (std::to_string(o.delayMs) + "/" + std::to_string(o.delayMaxMs) + " ms").c_str()
                    : "5/9 ms at 1 ms, 20/40 ms at 10 ms",
                o.batchSends ? "batched per cycle" : "one system call each", o.seconds, o.warmupSeconds,
                LoadAverage());
    PrintSystemCallCosts();
    std::map<std::pair<int, Variant>, Found> results;
    for (int packetMs : {1, 10}) {
        if (!EnvListed("QUILLON_RELAY_PTIMES", std::to_string(packetMs))) {
            continue;
        }
        for (Variant v : kVariants) {
            if (EnvListed("QUILLON_RELAY_VARIANTS", VariantName(v))) {
                results[{packetMs, v}] = FindLargestN(v, packetMs);
            }
        }
    }
    std::printf(
        "\nstreams per core: N with no loss below %.0f%%; N carried (at most 1%% lost) below %.0f%% "
        "and that N scaled to %.0f%% of the core (cpu %%, added latency p50/p99 us at the carried N):\n",
        kBusyLimit, kBusyLimit, kBusyLimit);
    for (const auto& [key, found] : results) {
        const Figures& c = found.atCarried;
        std::printf(
            "  ptime %2d ms  %-13s N %5d  carried %5d  scaled %5.0f  (cpu %.1f%%, lost %llu of %llu, p50 "
            "%.0f, p99 %.0f)\n",
            key.first, VariantName(key.second), found.streams, found.carried, Scaled(found), c.cpuPercent,
            static_cast<unsigned long long>(c.loss), static_cast<unsigned long long>(c.sent), c.p50Us,
            c.p99Us);
    }
    std::printf("\nratios:\n");
    const std::pair<Variant, Variant> pairs[] = {{Variant::OursBypass, Variant::GstreamerPlain},
                                                 {Variant::OursSoxr, Variant::GstreamerJitterBuffer},
                                                 {Variant::OursSoxr, Variant::GstreamerPlain},
                                                 {Variant::OursBypass, Variant::Minimal},
                                                 {Variant::OursSoxr, Variant::OursBypass}};
    for (int packetMs : {1, 10}) {
        for (const auto& [a, b] : pairs) {
            const auto ia = results.find({packetMs, a});
            const auto ib = results.find({packetMs, b});
            if (ia == results.end() || ib == results.end()) {
                continue;
            }
            auto ratio = [](double x, double y) { return y > 0 ? x / y : 0.0; };
            std::printf("  ptime %2d ms  %s / %s:  N %.2f  carried %.2f  scaled %.2f\n", packetMs,
                        VariantName(a), VariantName(b), ratio(ia->second.streams, ib->second.streams),
                        ratio(ia->second.carried, ib->second.carried),
                        ratio(Scaled(ia->second), Scaled(ib->second)));
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Our reactors' receives through epoll instead of io_uring, for comparison.
    if (EnvNumber("QUILLON_RELAY_RING", 1) == 0) {
        Network::UdpRecvRing::SetRefusal(ENOSYS);
    }
    // Our reactors' waits return at the first completion instead of gathering a burst's, for comparison.
    if (EnvNumber("QUILLON_RELAY_GATHER", 1) == 0) {
        Network::UdpRecvRing::SetGathering(false);
    }
    if (argc == 1) {
        return Sweep();
    }
    if (argc == 2 && std::strcmp(argv[1], "syscalls") == 0) {
        PrintSystemCallCosts();
        return 0;
    }
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s [variant streams packet-ms]\n", argv[0]);
        return 2;
    }
    for (Variant v : kVariants) {
        if (std::strcmp(argv[1], VariantName(v)) == 0) {
            return Passes(RunAndPrint(v, std::atoi(argv[2]), std::atoi(argv[3]))) ? 0 : 1;
        }
    }
    std::fprintf(stderr, "unknown relay %s\n", argv[1]);
    return 2;
}
