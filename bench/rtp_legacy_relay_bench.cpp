// Relays N stereo L24 48 kHz streams of 1 ms packets (type 100) through legacy RTP audio managers paced
// by one audio clock, all on one core, beside GStreamer relaying the same streams on the same core
// (one gst-launch-1.0 with N udpsrc ! rtpL24depay ! rtpL24pay ! udpsink branches). A sender thread on
// another core sends every stream each millisecond with sendmmsg; a sink thread counts what comes back.
// Figures per run: relay CPU in percent of the core (per-thread schedstat over the measured span after
// the warm-up), loss (sent minus received) and the 99th percentile of the added latency.
// QUILLON_RELAY_SECONDS (default 10) and QUILLON_RELAY_WARMUP (default 3) set the spans.
#include "net/net_manager.h"
#include "rtp/rtp_audio_manager.h"
#include "rtp/sync_manager.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kFrames = 48;
constexpr int kPacketBytes = 12 + kFrames * 6;
constexpr unsigned kTagSlots = 2048;

double EnvSeconds(const char* name, double fallback)
{
    const char* text = std::getenv(name);
    return text ? std::atof(text) : fallback;
}

int64_t NowNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

void PinTo(int core)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    sched_setaffinity(0, sizeof set, &set);
}

void PinToAllBut(int core)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = 0; c < static_cast<int>(std::thread::hardware_concurrency()); ++c) {
        if (c != core) {
            CPU_SET(c, &set);
        }
    }
    sched_setaffinity(0, sizeof set, &set);
}

int BoundSocket(uint16_t* port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    int size = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(*port);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    *port = ntohs(addr.sin_port);
    return fd;
}

// CPU nanoseconds of the threads of a process, optionally leaving some out.
uint64_t ProcessCpuNs(const std::string& pid, const std::set<pid_t>& except = {})
{
    uint64_t total = 0;
    const std::string folder = "/proc/" + pid + "/task";
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.' || except.count(std::atoi(entry->d_name)) != 0) {
                continue;
            }
            std::ifstream in(folder + "/" + entry->d_name + "/schedstat");
            uint64_t ns = 0;
            in >> ns;
            total += ns;
        }
        closedir(dir);
    }
    return total;
}

// The sender and the sink of N streams, and the figures they gather.
class Traffic
{
public:
    Traffic(int streams, int relayCore) : _streams(streams), _relayCore(relayCore), _sendTimes(streams)
    {
        // The relay's ports stay taken until all are chosen, so that no two streams share one.
        std::vector<int> probes;
        for (int i = 0; i < streams; ++i) {
            uint16_t port = 0;
            _sinks.push_back(BoundSocket(&port));
            sinkPorts.push_back(port);
            port = 0;
            probes.push_back(BoundSocket(&port));
            relayPorts.push_back(port);
            _sendTimes[i].assign(kTagSlots, 0);
        }
        for (int fd : probes) {
            close(fd);
        }
        _sendFd = socket(AF_INET, SOCK_DGRAM, 0);
    }
    ~Traffic()
    {
        Stop();
        for (int fd : _sinks) {
            close(fd);
        }
        close(_sendFd);
    }

    void Start()
    {
        _sink = std::thread([this] { Sink(); });
        _sender = std::thread([this] { Send(); });
    }
    void Stop()
    {
        _stop = true;
        if (_sender.joinable()) {
            _sender.join();
        }
        // What is still on its way arrives within a few cycles.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        _sinkStop = true;
        if (_sink.joinable()) {
            _sink.join();
        }
    }
    std::set<pid_t> Tids() const { return {_senderTid.load(), _sinkTid.load()}; }
    void StartMeasuring()
    {
        _measureStart = NowNs();
        _measure = true;
    }

    uint64_t sent = 0;
    uint64_t received = 0;
    std::vector<int64_t> latenciesNs;
    std::vector<uint16_t> relayPorts;
    std::vector<uint16_t> sinkPorts;

private:
    void Send()
    {
        _senderTid = gettid();
        PinToAllBut(_relayCore);
        std::vector<std::vector<uint8_t>> packets(_streams, std::vector<uint8_t>(kPacketBytes, 0));
        std::vector<sockaddr_in> to(_streams);
        std::vector<iovec> iov(_streams);
        std::vector<mmsghdr> messages(_streams);
        for (int i = 0; i < _streams; ++i) {
            to[i].sin_family = AF_INET;
            to[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to[i].sin_port = htons(relayPorts[i]);
            packets[i][0] = 0x80;
            packets[i][1] = 100;
            iov[i] = {packets[i].data(), packets[i].size()};
            messages[i].msg_hdr = {};
            messages[i].msg_hdr.msg_name = &to[i];
            messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
            messages[i].msg_hdr.msg_iov = &iov[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        for (uint32_t k = 0; !_stop; ++k) {
            const int64_t now = NowNs();
            for (int i = 0; i < _streams; ++i) {
                uint8_t* p = packets[i].data();
                p[2] = static_cast<uint8_t>(k >> 8);
                p[3] = static_cast<uint8_t>(k);
                const uint32_t ts = k * kFrames;
                p[4] = static_cast<uint8_t>(ts >> 24);
                p[5] = static_cast<uint8_t>(ts >> 16);
                p[6] = static_cast<uint8_t>(ts >> 8);
                p[7] = static_cast<uint8_t>(ts);
                // The first sample carries the packet's number in its top bits and a mark below them, which
                // a conversion to float and back (off by one at most) keeps; silence has no mark.
                const uint32_t tag = ((k % kTagSlots) << 12) | 0xC00;
                p[12] = static_cast<uint8_t>(tag >> 16);
                p[13] = static_cast<uint8_t>(tag >> 8);
                p[14] = static_cast<uint8_t>(tag);
                _sendTimes[i][k % kTagSlots] = now;
            }
            for (int done = 0; done < _streams;) {
                const int n =
                    sendmmsg(_sendFd, messages.data() + done, static_cast<unsigned>(_streams - done), 0);
                if (n <= 0) {
                    break;
                }
                done += n;
            }
            if (_measure) {
                sent += static_cast<uint64_t>(_streams);
            }
            next.tv_nsec += 1000000;
            if (next.tv_nsec >= 1000000000) {
                next.tv_nsec -= 1000000000;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
    }

    void Sink()
    {
        _sinkTid = gettid();
        PinToAllBut(_relayCore);
        std::vector<pollfd> fds;
        for (int fd : _sinks) {
            fds.push_back({fd, POLLIN, 0});
        }
        uint8_t buffer[2048];
        while (!_sinkStop) {
            if (poll(fds.data(), fds.size(), 50) <= 0) {
                continue;
            }
            const int64_t now = NowNs();
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) {
                    continue;
                }
                for (;;) {
                    const ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
                    if (n < 0) {
                        break;
                    }
                    if (n < 15) {
                        continue;
                    }
                    const uint32_t tag =
                        (uint32_t{buffer[12]} << 16) | (uint32_t{buffer[13]} << 8) | buffer[14];
                    const int64_t sentAt = _sendTimes[i][(tag >> 12) % kTagSlots];
                    // Only packets sent while measuring count; the relay's own silence carries no mark.
                    if ((tag & 0x800) != 0 && sentAt >= _measureStart.load()) {
                        ++received;
                        latenciesNs.push_back(now - sentAt);
                    }
                }
            }
        }
    }

    const int _streams;
    const int _relayCore;
    std::vector<int> _sinks;
    int _sendFd = -1;
    std::vector<std::vector<int64_t>> _sendTimes;
    std::thread _sender;
    std::thread _sink;
    std::atomic<bool> _stop{false};
    std::atomic<bool> _sinkStop{false};
    std::atomic<bool> _measure{false};
    std::atomic<int64_t> _measureStart{INT64_MAX};
    std::atomic<pid_t> _senderTid{0};
    std::atomic<pid_t> _sinkTid{0};
};

// Every tick: each manager takes its packet's audio and sends it on.
class RelayCycle : public Network::ISyncTarget
{
public:
    explicit RelayCycle(std::vector<std::unique_ptr<Network::IRtpAudioManager>>& managers)
        : _managers(managers)
    {}
    void OnSync(Network::ISyncSource*, long, int) override
    {
        for (auto& manager : _managers) {
            manager->RecvAudio(_channels, kFrames);
            manager->SendAudio(_channels, kFrames);
        }
    }

private:
    std::vector<std::unique_ptr<Network::IRtpAudioManager>>& _managers;
    float _left[kFrames] = {};
    float _right[kFrames] = {};
    std::vector<float*> _channels{_left, _right};
};

void Report(benchmark::State& state, Traffic& traffic, uint64_t cpuNs, double seconds)
{
    state.counters["streams"] = static_cast<double>(state.range(0));
    state.counters["cpu_pct"] = 100.0 * static_cast<double>(cpuNs) / (seconds * 1e9);
    state.counters["sent"] = static_cast<double>(traffic.sent);
    state.counters["received"] = static_cast<double>(traffic.received);
    state.counters["loss"] = static_cast<double>(traffic.sent) - static_cast<double>(traffic.received);
    auto& l = traffic.latenciesNs;
    if (!l.empty()) {
        std::nth_element(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(l.size() * 99 / 100), l.end());
        state.counters["p99_us"] = static_cast<double>(l[l.size() * 99 / 100]) / 1000.0;
    }
}

int RelayCore()
{
    return static_cast<int>(std::thread::hardware_concurrency()) - 1;
}

void BM_QuillonRelay(benchmark::State& state)
{
    const int streams = static_cast<int>(state.range(0));
    const double warmup = EnvSeconds("QUILLON_RELAY_WARMUP", 3);
    const double seconds = EnvSeconds("QUILLON_RELAY_SECONDS", 10);
    for (auto _ : state) {
        Traffic traffic(streams, RelayCore());
        // The reactor and the clock inherit the core.
        cpu_set_t previous;
        sched_getaffinity(0, sizeof previous, &previous);
        PinTo(RelayCore());
        Network::NetManager reactor(L"Relay", true, false);
        std::vector<std::unique_ptr<Network::IRtpAudioManager>> managers;
        for (int i = 0; i < streams; ++i) {
            managers.push_back(
                Network::RtpFactory::CreateRtpAudioManager({L"Relay" + std::to_wstring(i)}, reactor));
            Network::RtpManagerInfo info;
            info.SampleFreq = 48000;
            info.PacketSmplSize = kFrames;
            info.RecvQueueSize = 16;
            info.RecvQueueDelay = 6;
            Network::RtpRecvChanInfo in;
            in.addr1 = Network::SockAddr(L"127.0.0.1", traffic.relayPorts[i]);
            in.payloadType = 100;
            info.RecvChans.push_back(in);
            Network::RtpSendChanInfo out;
            out.addr1 = Network::SockAddr(L"127.0.0.1", traffic.sinkPorts[i]);
            out.payloadType = 100;
            info.SendChans.push_back(out);
            managers.back()->Init(info);
            managers.back()->Start();
        }
        RelayCycle cycle(managers);
        auto clock = Network::RtpFactory::CreateSyncManager({L"RelayClock"}, false);
        clock->Init({48000, kFrames, 0, nullptr});
        clock->AddTarget(&cycle);
        managers.front()->AddTarget(clock.get());
        clock->Start();
        sched_setaffinity(0, sizeof previous, &previous);

        traffic.Start();
        std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
        traffic.StartMeasuring();
        const std::set<pid_t> except = traffic.Tids();
        const std::set<pid_t> others = {gettid()};
        std::set<pid_t> skip = except;
        skip.insert(others.begin(), others.end());
        const uint64_t cpu0 = ProcessCpuNs("self", skip);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const uint64_t cpu1 = ProcessCpuNs("self", skip);
        traffic.Stop();
        managers.front()->DelTarget(clock.get());
        clock->Stop();
        Report(state, traffic, cpu1 - cpu0, seconds);
    }
}

void BM_GstreamerRelay(benchmark::State& state)
{
    const int streams = static_cast<int>(state.range(0));
    const double warmup = EnvSeconds("QUILLON_RELAY_WARMUP", 3);
    const double seconds = EnvSeconds("QUILLON_RELAY_SECONDS", 10);
    if (std::system("command -v gst-launch-1.0 >/dev/null 2>&1") != 0) {
        state.SkipWithError("gst-launch-1.0 is missing: run scripts/install-deps");
        return;
    }
    for (auto _ : state) {
        Traffic traffic(streams, RelayCore());
        std::vector<std::string> args = {"taskset", "-c", std::to_string(RelayCore()), "gst-launch-1.0",
                                         "-q"};
        for (int i = 0; i < streams; ++i) {
            const std::string branch =
                "udpsrc port=" + std::to_string(traffic.relayPorts[i]) +
                " caps=application/"
                "x-rtp,media=audio,clock-rate=48000,encoding-name=L24,channels=2,payload=100 ! "
                "rtpL24depay ! rtpL24pay min-ptime=1000000 max-ptime=1000000 pt=100 ! udpsink host=127.0.0.1 "
                "port=" +
                std::to_string(traffic.sinkPorts[i]) + " sync=false async=false";
            size_t start = 0;
            for (size_t space; (space = branch.find(' ', start)) != std::string::npos; start = space + 1) {
                args.push_back(branch.substr(start, space - start));
            }
            args.push_back(branch.substr(start));
        }
        const pid_t pid = fork();
        if (pid == 0) {
            std::vector<char*> argv;
            for (auto& a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        // Its sockets come up before the warm-up ends.
        traffic.Start();
        std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
        traffic.StartMeasuring();
        const uint64_t cpu0 = ProcessCpuNs(std::to_string(pid));
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const uint64_t cpu1 = ProcessCpuNs(std::to_string(pid));
        traffic.Stop();
        kill(pid, SIGINT);
        int status = 0;
        waitpid(pid, &status, 0);
        Report(state, traffic, cpu1 - cpu0, seconds);
    }
}

BENCHMARK(BM_QuillonRelay)->Arg(8)->Arg(32)->Arg(64)->Arg(128)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_GstreamerRelay)->Arg(8)->Arg(32)->Arg(64)->Arg(128)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
