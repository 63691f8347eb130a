// The load around an RTP relay of N stereo L24 48 kHz streams on 127.0.0.1, and the relays measured in
// it: ours (stretch transceivers on one reactor and one audio-cycle thread), GStreamer's
// gst-launch-1.0, and a minimal epoll relay. A sender thread sends every stream once per packet time
// with one sendmmsg burst on absolute deadlines; a sink thread counts and timestamps what comes back.
// Shared by the relay benchmark and the relay smoke test.
#pragma once

#include "media/library_init.h"
#include "net/net_manager.h"
#include "net/sock_addr.h"
#include "net/udp_send_batch.h"
#include "rtp/clock/sync_manager.h"
#include "rtp/rtp_io_info.h"
#include "rtpio/rtp_io_factory.h"
#include "runtime/metrics/metrics.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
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
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace relay_harness {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kBytesPerFrame = 3 * kChannels;
constexpr uint8_t kPayloadType = 100;  // L24 stereo 48 kHz in protocol version 1
constexpr unsigned kTagSlots = 2048;
// Frames of the largest datagram of a stream: 1452 bytes, within the 1472 a UDP datagram carries.
constexpr int kMaxDatagramFrames = 240;
// Below the relays' own realtime threads.
constexpr int kTrafficPriority = 80;
// The sink below the sender: where the two share a core, the sink's work on a relay's burst of returned
// datagrams must not hold the next burst back (that late burst would be the load's doing, not the relay's).
constexpr int kSinkPriority = kTrafficPriority - 1;
// The minimal relay's thread runs as our reactor thread does (the highest realtime priority less 10), so
// that both take their core from the machine's other work alike.
constexpr int kRelayPriority = 89;
// The relay core's watch: above every relay thread, so that what it sees late is the machine's doing
// (or a relay cycle longer than any allowance).
constexpr int kWatchPriority = 99;
// The level of every sample that carries no tag: bits 10 and 11 clear, even one step off.
constexpr int32_t kLevel = 0x100200;

inline int64_t NowNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// Core -1 leaves the calling thread where it is.
inline void PinTo(int core)
{
    if (core < 0) {
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// The cores the thread may use already (a `taskset` of the whole run keeps the load on its cores), less
// core; every core but it when that leaves none.
inline void PinToAllBut(int core)
{
    if (core < 0) {
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        CPU_CLR(core, &set);
    }
    if (CPU_COUNT(&set) == 0) {
        for (int c = 0; c < static_cast<int>(std::thread::hardware_concurrency()); ++c) {
            if (c != core) {
                CPU_SET(c, &set);
            }
        }
    }
    sched_setaffinity(0, sizeof set, &set);
}

// The traffic's threads run ahead of the machine's other work, as the relay's own threads do: a sender
// starved by other processes sends late bursts that a relay with a fixed receive delay must drop, which
// measures the machine rather than the relay. Without the right to, they stay as they are.
inline void RaiseToRealtime(int priority)
{
    sched_param param{};
    param.sched_priority = priority;
    sched_setscheduler(0, SCHED_FIFO, &param);
}

// A number from the environment, or the fallback when the variable is unset.
inline double EnvNumber(const char* name, double fallback)
{
    const char* text = std::getenv(name);
    return text ? std::atof(text) : fallback;
}

// Whether a comma-separated list in the environment names the word; an unset list names every word.
inline bool EnvListed(const char* name, const std::string& word)
{
    const char* text = std::getenv(name);
    return !text || (std::string(",") + text + ",").find("," + word + ",") != std::string::npos;
}

// The machine's one-minute load average, shown beside figures that it sways.
inline double LoadAverage()
{
    double load = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) {
            load = 0;
        }
        std::fclose(f);
    }
    return load;
}

// A thousand streams take several thousand descriptors.
inline void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

inline int BoundSocket(uint16_t* port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    const int size = 4 << 20;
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

inline sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

// Run time (schedstat) of the threads of a process ("self" or a pid), leaving some out: the time the
// threads held a processor, which user and system ticks undercount for short wake-ups.
inline uint64_t ThreadsCpuNs(const std::string& pid, const std::set<pid_t>& except = {})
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

// The kernel's count of UDP datagrams dropped for a full receive buffer, machine-wide.
inline uint64_t UdpRcvbufErrors()
{
    std::ifstream in("/proc/net/snmp");
    std::string names;
    std::string values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("Udp:", 0) != 0) {
            continue;
        }
        std::istringstream n(names);
        std::istringstream v(values);
        std::string name;
        std::string value;
        while (n >> name && v >> value) {
            if (name == "RcvbufErrors") {
                return std::strtoull(value.c_str(), nullptr, 10);
            }
        }
    }
    return 0;
}

inline int32_t ReadL24(const uint8_t* p)
{
    const int32_t v = (int32_t{p[0]} << 16) | (int32_t{p[1]} << 8) | p[2];
    return v & 0x800000 ? v - 0x1000000 : v;
}

inline void WriteL24(uint8_t* p, int32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
}

struct TrafficOptions
{
    int streams = 8;
    int packetMs = 1;
    // The relay's core, which the sender and the sink keep off; -1 pins nothing.
    int relayCore = -1;
    // The audio of one packet time leaves in one burst; 10 ms of it takes two datagrams of 5 ms.
    // Tagged: one sample of each packet time carries the packet's number, which a relay that keeps samples
    // (within one step) passes on; the figures are per packet. Untagged, for a relay that resamples:
    // every sample sits at the level, whose sign flips every 100 ms; a packet of the relay's output that
    // falls silent is lost audio, and the flips give the latency.
    bool tagged = true;
    // Time in ms the relay may hold packets, awaited after the last burst beyond the usual few cycles.
    int drainMs = 0;
    // What the datagrams carry in their payload type field (the bytes stay big-endian L24 whatever it says:
    // a relay that keeps samples passes the tags on in any 24-bit byte order).
    uint8_t payloadType = kPayloadType;
};

struct Figures
{
    uint64_t sent = 0;
    uint64_t received = 0;
    uint64_t loss = 0;
    double cpuPercent = 0;
    double p50Us = 0;
    double p99Us = 0;
    uint64_t latencySamples = 0;
    uint64_t rcvbufErrors = 0;
    // GStreamer's resident memory in kB, else 0.
    uint64_t residentKb = 0;
    // The heap in kB a caller's relay holds after the warm-up, else 0.
    uint64_t heapKb = 0;
    // The sender over the measured span: its latest burst's lateness and longest burst in us, and the
    // bursts that left more than 5 ms late.
    double senderLateMaxUs = 0;
    double senderBurstMaxUs = 0;
    uint64_t senderLateBursts = 0;
    // The longest the relay's core kept a thread of the highest realtime priority waiting past its wake-up
    // (a kernel thread's long section, a relay cycle), in us over the measured span.
    double relayCoreStallMaxUs = 0;
};

// The sender and the sink of N streams, and the figures they gather.
class Traffic
{
public:
    explicit Traffic(const TrafficOptions& options)
        : _options(options), _frames(kRate / 1000 * options.packetMs),
          _datagramFrames(std::min(_frames, kMaxDatagramFrames)),
          _datagramBytes(12 + _datagramFrames * kBytesPerFrame),
          _sendTimes(new std::atomic<int64_t>[size_t(options.streams) * kTagSlots]),
          _flipTimes(new std::atomic<int64_t>[size_t(options.streams)]), _streams(size_t(options.streams))
    {
        RaiseDescriptorLimit();
        // The relay's ports stay taken until all are chosen, so that no two streams share one.
        std::vector<int> probes;
        for (int i = 0; i < options.streams; ++i) {
            uint16_t port = 0;
            _sinks.push_back(BoundSocket(&port));
            sinkPorts.push_back(port);
            port = 0;
            probes.push_back(BoundSocket(&port));
            relayPorts.push_back(port);
            _flipTimes[size_t(i)] = 0;
        }
        for (size_t k = 0; k < size_t(options.streams) * kTagSlots; ++k) {
            _sendTimes[k] = 0;
        }
        for (int fd : probes) {
            close(fd);
        }
        _sendFd = socket(AF_INET, SOCK_DGRAM, 0);
        const int size = 8 << 20;
        setsockopt(_sendFd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    ~Traffic()
    {
        Stop();
        for (int fd : _sinks) {
            close(fd);
        }
        close(_sendFd);
    }
    Traffic(const Traffic&) = delete;
    Traffic& operator=(const Traffic&) = delete;

    void Start()
    {
        if (_options.relayCore >= 0) {
            _watch = std::thread([this] { _Watch(); });
        }
        _sink = std::thread([this] { _Sink(); });
        _sender = std::thread([this] { _Send(); });
    }
    // Counting starts with the next burst.
    void StartMeasuring()
    {
        _rcvbufErrors = UdpRcvbufErrors();
        _measureStart = NowNs();
    }
    // The sender stops; what is on its way arrives within a few cycles.
    void Stop()
    {
        if (!_sender.joinable()) {
            return;
        }
        _stop = true;
        _sender.join();
        const int64_t lag = (std::max<int64_t>(300, 30 * _options.packetMs) + _options.drainMs) * 1000000;
        while (NowNs() < _stopTime.load() + lag) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        _sinkStop = true;
        _sink.join();
        if (_watch.joinable()) {
            _watch.join();
        }
        _rcvbufErrors = UdpRcvbufErrors() - _rcvbufErrors;
    }
    std::set<pid_t> ThreadIds() const { return {_senderTid.load(), _sinkTid.load(), _watchTid.load()}; }
    int Frames() const { return _frames; }

    // After Stop.
    Figures Result(double addedBaseUs = 0) const
    {
        Figures f;
        f.sent = _sent;
        f.received = _options.tagged ? _received : f.sent - std::min(f.sent, _glitches);
        f.loss = f.sent - std::min(f.sent, f.received);
        f.rcvbufErrors = _rcvbufErrors;
        f.senderLateMaxUs = double(_lateMaxNs.load()) / 1000.0;
        f.senderBurstMaxUs = double(_burstMaxNs.load()) / 1000.0;
        f.senderLateBursts = _lateBursts.load();
        f.relayCoreStallMaxUs = double(_stallMaxNs.load()) / 1000.0;
        std::vector<int64_t> l;
        for (const auto& stream : _streams) {
            l.insert(l.end(), stream.latenciesNs.begin(), stream.latenciesNs.end());
        }
        f.latencySamples = l.size();
        if (!l.empty()) {
            std::sort(l.begin(), l.end());
            f.p50Us = double(l[l.size() / 2]) / 1000.0 - addedBaseUs;
            f.p99Us = double(l[l.size() * 99 / 100]) / 1000.0 - addedBaseUs;
        }
        return f;
    }

    std::vector<uint16_t> relayPorts;
    std::vector<uint16_t> sinkPorts;

private:
    struct StreamState
    {
        std::vector<int64_t> latenciesNs;
        int lastSign = 0;
        bool seqKnown = false;
        uint16_t lastSeq = 0;
    };

    int _FlipPackets() const { return std::max(1, 100 / _options.packetMs); }

    void _Send()
    {
        _senderTid = gettid();
        PinToAllBut(_options.relayCore);
        RaiseToRealtime(kTrafficPriority);
        const size_t n = _streams.size();
        const size_t d = size_t(_frames / _datagramFrames);
        // Per stream and datagram of a cycle, two: the level positive and negative (untagged flips).
        std::vector<std::vector<uint8_t>> packets(2 * n * d, std::vector<uint8_t>(size_t(_datagramBytes), 0));
        auto packet = [&](size_t i, int sign, size_t part) {
            return packets[(2 * i + size_t(sign)) * d + part].data();
        };
        std::vector<sockaddr_in> to(n);
        std::vector<iovec> iov(n * d);
        std::vector<mmsghdr> messages(n * d);
        for (size_t i = 0; i < n; ++i) {
            to[i] = Loopback(relayPorts[i]);
            for (int sign = 0; sign < 2; ++sign) {
                for (size_t part = 0; part < d; ++part) {
                    uint8_t* p = packet(i, sign, part);
                    p[0] = 0x80;
                    p[1] = _options.payloadType;
                    const uint32_t ssrc = 0x51000000u + uint32_t(i);
                    for (int b = 0; b < 4; ++b) {
                        p[8 + b] = static_cast<uint8_t>(ssrc >> (24 - 8 * b));
                    }
                    for (int v = 0; v < _datagramFrames * kChannels; ++v) {
                        WriteL24(p + 12 + 3 * v, sign == 0 ? kLevel : -kLevel);
                    }
                }
            }
            for (size_t part = 0; part < d; ++part) {
                mmsghdr& m = messages[i * d + part];
                m.msg_hdr = {};
                m.msg_hdr.msg_name = &to[i];
                m.msg_hdr.msg_namelen = sizeof(sockaddr_in);
                m.msg_hdr.msg_iov = &iov[i * d + part];
                m.msg_hdr.msg_iovlen = 1;
            }
        }
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        for (uint32_t k = 0; !_stop; ++k) {
            const int64_t now = NowNs();
            const bool measuring = now >= _measureStart.load();
            const int64_t late = now - (int64_t{next.tv_sec} * 1000000000 + next.tv_nsec);
            const int sign = _options.tagged ? 0 : int(k / unsigned(_FlipPackets())) % 2;
            const bool flip = !_options.tagged && k % unsigned(_FlipPackets()) == 0;
            for (size_t i = 0; i < n; ++i) {
                for (size_t part = 0; part < d; ++part) {
                    uint8_t* p = packet(i, sign, part);
                    const uint32_t number = k * uint32_t(d) + uint32_t(part);
                    p[2] = static_cast<uint8_t>(number >> 8);
                    p[3] = static_cast<uint8_t>(number);
                    const uint32_t ts = number * uint32_t(_datagramFrames);
                    for (int b = 0; b < 4; ++b) {
                        p[4 + b] = static_cast<uint8_t>(ts >> (24 - 8 * b));
                    }
                    iov[i * d + part] = {p, size_t(_datagramBytes)};
                }
                if (_options.tagged) {
                    WriteL24(packet(i, 0, 0) + 12, int32_t(((k % kTagSlots) << 12) | 0xC00));
                    _sendTimes[i * kTagSlots + k % kTagSlots].store(now, std::memory_order_relaxed);
                } else if (flip) {
                    _flipTimes[i].store(now, std::memory_order_relaxed);
                }
            }
            for (size_t done = 0; done < n * d;) {
                const int sentNow = sendmmsg(_sendFd, messages.data() + done, unsigned(n * d - done), 0);
                if (sentNow <= 0) {
                    break;
                }
                done += size_t(sentNow);
            }
            if (measuring) {
                _sent += n;
                _lateMaxNs = std::max(_lateMaxNs.load(std::memory_order_relaxed), late);
                const int64_t span = NowNs() - now;
                _burstMaxNs = std::max(_burstMaxNs.load(std::memory_order_relaxed), span);
                _lateBursts += late > 5000000 ? 1 : 0;
            }
            next.tv_nsec += long(_options.packetMs) * 1000000;
            while (next.tv_nsec >= 1000000000) {
                next.tv_nsec -= 1000000000;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
        _stopTime = NowNs();
    }

    // Wakes every 2 ms on the relay's core and keeps the longest lateness while measuring.
    void _Watch()
    {
        _watchTid = gettid();
        PinTo(_options.relayCore);
        RaiseToRealtime(kWatchPriority);
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        while (!_sinkStop) {
            next.tv_nsec += 2000000;
            if (next.tv_nsec >= 1000000000) {
                next.tv_nsec -= 1000000000;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            const int64_t now = NowNs();
            const int64_t late = now - (int64_t{next.tv_sec} * 1000000000 + next.tv_nsec);
            if (now >= _measureStart.load() && now <= _stopTime.load()) {
                _stallMaxNs = std::max(_stallMaxNs.load(std::memory_order_relaxed), late);
            }
            if (late > 1000000) {
                // After a stall: on from now, not a run of wake-ups to catch up.
                clock_gettime(CLOCK_MONOTONIC, &next);
            }
        }
    }

    void _Sink()
    {
        _sinkTid = gettid();
        PinToAllBut(_options.relayCore);
        RaiseToRealtime(kSinkPriority);
        const int poller = epoll_create1(0);
        for (size_t i = 0; i < _sinks.size(); ++i) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = i;
            epoll_ctl(poller, EPOLL_CTL_ADD, _sinks[i], &event);
        }
        std::vector<epoll_event> events(256);
        std::vector<uint8_t> buffer(65536);
        while (!_sinkStop) {
            const int ready = epoll_wait(poller, events.data(), int(events.size()), 50);
            const int64_t now = NowNs();
            for (int e = 0; e < ready; ++e) {
                const size_t i = events[size_t(e)].data.u64;
                for (;;) {
                    const ssize_t got = recv(_sinks[i], buffer.data(), buffer.size(), 0);
                    if (got < 0) {
                        break;
                    }
                    if (got >= 12 + kBytesPerFrame) {
                        _OnPacket(i, buffer.data(), size_t(got), now);
                    }
                }
            }
        }
        close(poller);
    }

    void _OnPacket(size_t i, const uint8_t* p, size_t size, int64_t now)
    {
        StreamState& stream = _streams[i];
        const int64_t start = _measureStart.load();
        const int frames = int((size - 12) / kBytesPerFrame);
        if (_options.tagged) {
            // The tag may land anywhere in the packet when the relay's packets start elsewhere.
            for (int f = 0; f < frames; ++f) {
                const int32_t v = ReadL24(p + 12 + f * kBytesPerFrame);
                const int32_t low = v & 0xFFF;
                if (v <= 0 || low < 0xBFE || low > 0xC02) {
                    continue;
                }
                const int64_t sentAt =
                    _sendTimes[i * kTagSlots + (uint32_t(v + 0x10) >> 12) % kTagSlots].load(
                        std::memory_order_relaxed);
                // Only packets sent while measuring count.
                if (sentAt >= start && start > 0) {
                    ++_received;
                    stream.latenciesNs.push_back(now - sentAt);
                }
            }
            return;
        }
        const bool measured = start > 0 && now >= start && now <= _stopTime.load();
        const uint16_t seq = uint16_t((p[2] << 8) | p[3]);
        if (stream.seqKnown && measured) {
            // Datagrams the relay skipped are lost whatever their audio.
            _glitches += uint16_t(seq - stream.lastSeq - 1);
        }
        stream.seqKnown = true;
        stream.lastSeq = seq;
        int quiet = 0;
        for (int f = 0; f < frames; ++f) {
            quiet += std::abs(ReadL24(p + 12 + f * kBytesPerFrame)) < kLevel / 2 ? 1 : 0;
        }
        const int32_t last = ReadL24(p + 12 + (frames - 1) * kBytesPerFrame);
        const int sign = last >= kLevel / 2 ? 1 : last <= -kLevel / 2 ? -1 : 0;
        // A flip passes zero within a few samples; a lost or starved packet stays there.
        if (measured && quiet >= std::max(16, frames / 3)) {
            ++_glitches;
        }
        if (sign != 0 && stream.lastSign != 0 && sign != stream.lastSign && measured) {
            stream.latenciesNs.push_back(now - _flipTimes[i].load(std::memory_order_relaxed));
        }
        if (sign != 0) {
            stream.lastSign = sign;
        }
    }

    const TrafficOptions _options;
    const int _frames;
    // A cycle's audio leaves in datagrams of at most 1472 bytes, as the system's peers send it.
    const int _datagramFrames;
    const int _datagramBytes;
    std::unique_ptr<std::atomic<int64_t>[]> _sendTimes;
    std::unique_ptr<std::atomic<int64_t>[]> _flipTimes;
    std::vector<StreamState> _streams;
    std::vector<int> _sinks;
    int _sendFd = -1;
    std::thread _sender;
    std::thread _sink;
    std::atomic<bool> _stop{false};
    std::atomic<bool> _sinkStop{false};
    std::atomic<int64_t> _measureStart{INT64_MAX};
    std::atomic<int64_t> _stopTime{INT64_MAX};
    std::thread _watch;
    std::atomic<int64_t> _stallMaxNs{0};
    std::atomic<pid_t> _watchTid{0};
    std::atomic<pid_t> _senderTid{0};
    std::atomic<pid_t> _sinkTid{0};
    std::atomic<uint64_t> _sent{0};
    // How far behind its deadline the latest burst left, how long the longest took to send, and how many
    // bursts left more than 5 ms late: a sender the machine holds back makes late bursts whatever the relay.
    std::atomic<int64_t> _lateMaxNs{0};
    std::atomic<int64_t> _burstMaxNs{0};
    std::atomic<uint64_t> _lateBursts{0};
    // Sink thread only until Stop.
    uint64_t _received = 0;
    uint64_t _glitches = 0;
    uint64_t _rcvbufErrors = 0;
};

// Receive delay (target, maximum) in ms of our relay's stretch buffers per packet time.
inline std::pair<int, int> RelayDelays(int packetMs)
{
    return packetMs >= 10 ? std::pair{20, 40} : std::pair{5, 9};
}

// The machine held the traffic or the relay's core back for longer than our relay's receive buffer
// absorbs (its maximum delay less its delay): a loss in that run tells of the machine, not of the relay.
inline bool Disturbed(const Figures& f, int packetMs)
{
    const auto [delay, delayMax] = RelayDelays(packetMs);
    const double allowanceUs = (delayMax - delay) * 1000.0;
    return f.senderLateMaxUs > allowanceUs || f.relayCoreStallMaxUs > allowanceUs;
}

struct RelayOptions
{
    int streams = 8;
    int packetMs = 1;
    // The Soxr stretch buffer (the PtpOff scheme) instead of Bypass.
    bool soxr = false;
    int core = -1;
    // Receive delay and its maximum in ms; RelayDelays when 0.
    int delayMs = 0;
    int delayMaxMs = 0;
    // A cycle's sends leave together (io_uring) rather than one system call each.
    bool batchSends = true;
};

// Our relay: N stretch transceivers on one reactor thread, and one audio-cycle thread that pulls every
// stream and sends it back through its PCM sender once per packet time.
class QuillonRelay final : public Network::ISyncTarget
{
public:
    QuillonRelay(const Traffic& traffic, const RelayOptions& o)
        : _frames(unsigned(kRate / 1000 * o.packetMs)), _left(_frames), _right(_frames),
          _batch(unsigned(std::clamp(4 * o.streams, 64, 4096)),
                 o.batchSends ? Network::UdpSendBatch::Mode::Ring : Network::UdpSendBatch::Mode::Direct)
    {
        const auto [delay, delayMax] =
            o.delayMs > 0 ? std::pair{o.delayMs, o.delayMaxMs} : RelayDelays(o.packetMs);
        // The reactor's and the clock's threads take the core of the thread that makes them.
        cpu_set_t previous;
        sched_getaffinity(0, sizeof previous, &previous);
        PinTo(o.core);
        _reactor.reset(Network::NetFactory::CreateNetManager(L"Relay.Net", true, 1, false));
        for (int i = 0; i < o.streams; ++i) {
            Network::RtpIoInfo info;
            info.name = L"Relay" + std::to_wstring(i);
            info.payloadProtocolVersion = 1;
            info.format.Setup(media::AudioCodecType::PCM24Fixed, kRate, kChannels, nullptr);
            info.frameLengthMs = uint32_t(o.packetMs);
            info.syncScheme = o.soxr ? Network::RtpSyncScheme::PtpOff : Network::RtpSyncScheme::NoSync;
            info.receiveTransport.addr1 = Network::SockAddr(L"127.0.0.1", traffic.relayPorts[size_t(i)]);
            info.receiveTransport.delay = delay;
            info.receiveTransport.delayMax = delayMax;
            info.sendTransport.addr1 = Network::SockAddr(L"127.0.0.1", traffic.sinkPorts[size_t(i)]);
            auto io = Network::RtpIoFactory::CreateRtpStretchTransceiver(_registry, *_reactor, info.name);
            if (io && io->Init(info).IsOk() && io->Start().IsOk()) {
                _ios.push_back(std::move(io));
            } else {
                _failed = true;
            }
        }
        Network::SyncManagerInfo clockInfo;
        clockInfo.SyncFreq = kRate;
        clockInfo.SyncStep = _frames;
        _failed = _failed || !_clock->Init(clockInfo).IsOk();
        _clock->AddTarget(this);
        _failed = _failed || !_clock->Start().IsOk();
        sched_setaffinity(0, sizeof previous, &previous);
    }
    ~QuillonRelay() override
    {
        _clock->Stop();
        _clock->DelTarget(this);
        for (auto& io : _ios) {
            io->Stop();
        }
        _ios.clear();
        _reactor->Stop();
    }
    QuillonRelay(const QuillonRelay&) = delete;
    QuillonRelay& operator=(const QuillonRelay&) = delete;

    bool Failed() const { return _failed; }

    void OnSync(Network::ISyncSource*, long, int) override
    {
        const Network::UdpSendBatch::Scope cycle(_batch);
        const std::vector<float*>& channels = _channels;
        for (auto& io : _ios) {
            io->RecvAudio(channels, _frames);
            io->SendAudio(channels, _frames);
        }
    }

private:
    const unsigned _frames;
    std::vector<float> _left;
    std::vector<float> _right;
    const std::vector<float*> _channels{_left.data(), _right.data()};
    media::impl::LibraryInitTerm _library;
    metrics::Registry _registry;
    std::unique_ptr<Network::INetManager> _reactor;
    std::vector<std::shared_ptr<Network::IRtpIo>> _ios;
    // Used by the clock's thread only; gone before the sockets' reactor.
    Network::UdpSendBatch _batch;
    std::unique_ptr<Network::ISyncManager> _clock{
        Network::RtpFactory::CreateSyncManager(ComponentInfo{L"Relay.Clock"}, false)};
    bool _failed = false;
};

// The upper bound: one thread, epoll over the receiving sockets, each readable one drained with recvmmsg
// and its datagrams sent on with sendmmsg, untouched.
class MinimalRelay
{
public:
    MinimalRelay(const Traffic& traffic, int streams, int core) : _core(core)
    {
        for (int i = 0; i < streams; ++i) {
            uint16_t port = traffic.relayPorts[size_t(i)];
            _fds.push_back(BoundSocket(&port));
            _to.push_back(Loopback(traffic.sinkPorts[size_t(i)]));
        }
        _thread = std::thread([this] { _Run(); });
    }
    ~MinimalRelay()
    {
        _stop = true;
        _thread.join();
        for (int fd : _fds) {
            close(fd);
        }
    }
    MinimalRelay(const MinimalRelay&) = delete;
    MinimalRelay& operator=(const MinimalRelay&) = delete;

    pid_t ThreadId() const { return _tid.load(); }

private:
    void _Run()
    {
        _tid = gettid();
        PinTo(_core);
        RaiseToRealtime(kRelayPriority);
        const int poller = epoll_create1(0);
        for (size_t i = 0; i < _fds.size(); ++i) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = i;
            epoll_ctl(poller, EPOLL_CTL_ADD, _fds[i], &event);
        }
        constexpr unsigned kBatch = 16;
        std::vector<std::vector<uint8_t>> buffers(kBatch, std::vector<uint8_t>(65536));
        iovec iov[kBatch];
        mmsghdr messages[kBatch];
        std::vector<epoll_event> events(256);
        while (!_stop) {
            const int ready = epoll_wait(poller, events.data(), int(events.size()), 50);
            for (int e = 0; e < ready; ++e) {
                const size_t i = events[size_t(e)].data.u64;
                for (unsigned b = 0; b < kBatch; ++b) {
                    iov[b] = {buffers[b].data(), buffers[b].size()};
                    messages[b].msg_hdr = {};
                    messages[b].msg_hdr.msg_iov = &iov[b];
                    messages[b].msg_hdr.msg_iovlen = 1;
                }
                const int got = recvmmsg(_fds[i], messages, kBatch, 0, nullptr);
                if (got <= 0) {
                    continue;
                }
                for (int b = 0; b < got; ++b) {
                    iov[b].iov_len = messages[b].msg_len;
                    messages[b].msg_hdr.msg_name = &_to[i];
                    messages[b].msg_hdr.msg_namelen = sizeof(sockaddr_in);
                }
                sendmmsg(_fds[i], messages, unsigned(got), 0);
            }
        }
        close(poller);
    }

    const int _core;
    std::vector<int> _fds;
    std::vector<sockaddr_in> _to;
    std::thread _thread;
    std::atomic<bool> _stop{false};
    std::atomic<pid_t> _tid{0};
};

// GStreamer 1.22 as one gst-launch-1.0 process with N branches of udpsrc ! [rtpjitterbuffer !]
// rtpL24depay ! rtpL24pay ! udpsink, on the relay's core.
class GstreamerRelay
{
public:
    GstreamerRelay(const Traffic& traffic, int streams, int packetMs, bool jitterBuffer, int core)
    {
        std::vector<std::string> args;
        if (core >= 0) {
            args = {"taskset", "-c", std::to_string(core)};
        }
        args.insert(args.end(), {"gst-launch-1.0", "-q"});
        const std::string ptime = std::to_string(int64_t{packetMs} * 1000000);
        for (int i = 0; i < streams; ++i) {
            const std::string branch =
                "udpsrc port=" + std::to_string(traffic.relayPorts[size_t(i)]) +
                " caps=application/x-rtp,media=audio,clock-rate=48000,encoding-name=L24,channels=2,payload=" +
                std::to_string(kPayloadType) + " ! " + (jitterBuffer ? "rtpjitterbuffer latency=5 ! " : "") +
                "rtpL24depay ! rtpL24pay min-ptime=" + ptime + " max-ptime=" + ptime +
                " pt=" + std::to_string(kPayloadType) +
                " ! udpsink host=127.0.0.1 port=" + std::to_string(traffic.sinkPorts[size_t(i)]) +
                " sync=false async=false";
            std::istringstream words(branch);
            for (std::string word; words >> word;) {
                args.push_back(word);
            }
        }
        _pid = fork();
        if (_pid == 0) {
            std::vector<char*> argv;
            for (auto& a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }
    ~GstreamerRelay()
    {
        if (_pid > 0) {
            kill(_pid, SIGINT);
            int status = 0;
            for (int i = 0; i < 200 && waitpid(_pid, &status, WNOHANG) == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (waitpid(_pid, &status, WNOHANG) == 0) {
                kill(_pid, SIGKILL);
                waitpid(_pid, &status, 0);
            }
        }
    }
    GstreamerRelay(const GstreamerRelay&) = delete;
    GstreamerRelay& operator=(const GstreamerRelay&) = delete;

    pid_t Pid() const { return _pid; }

private:
    pid_t _pid = -1;
};

enum class Variant
{
    OursBypass,
    OursSoxr,
    GstreamerPlain,
    GstreamerJitterBuffer,
    Minimal,
};

inline const char* VariantName(Variant v)
{
    switch (v) {
    case Variant::OursBypass:
        return "ours-bypass";
    case Variant::OursSoxr:
        return "ours-soxr";
    case Variant::GstreamerPlain:
        return "gstreamer";
    case Variant::GstreamerJitterBuffer:
        return "gstreamer-jb";
    case Variant::Minimal:
        return "minimal";
    }
    return "";
}

struct RunOptions
{
    Variant variant = Variant::OursBypass;
    int streams = 8;
    int packetMs = 1;
    int relayCore = -1;
    double warmupSeconds = 3;
    double seconds = 10;
    // Our relay's receive delay and its maximum in ms; RelayDelays when 0.
    int delayMs = 0;
    int delayMaxMs = 0;
    // Our relay sends a cycle's datagrams together.
    bool batchSends = true;
};

// Resident memory of a process ("self" or a pid) in kB, 0 when unknown.
inline uint64_t ResidentKb(const std::string& pid)
{
    std::ifstream in("/proc/" + pid + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtoull(line.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
}

// Bytes this process's allocator has handed out and not taken back: unlike the resident set, blind to
// memory freed by an earlier run and reused.
inline uint64_t HeapInUseBytes()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// The warm-up, then the relay's run time (cpuNs, read at both ends) and the traffic's figures over the
// measured span. The traffic runs already.
inline Figures MeasureRelay(Traffic& traffic, const RunOptions& o, const std::function<uint64_t()>& cpuNs,
                            double addedBaseUs)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(o.warmupSeconds));
    traffic.StartMeasuring();
    const uint64_t cpu0 = cpuNs();
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    const uint64_t cpu1 = cpuNs();
    traffic.Stop();
    Figures f = traffic.Result(addedBaseUs);
    f.cpuPercent = 100.0 * double(cpu1 - cpu0) / (o.seconds * 1e9);
    return f;
}

// One run: the relay comes up, the traffic warms it up, then its threads' run time and the figures are
// taken over the measured span. Latency is what the relay adds beyond our receive delay (ours); the jitter
// buffer's latency is a bound, not a fixed delay, and stays in.
inline Figures RunRelay(const RunOptions& o)
{
    TrafficOptions t;
    t.streams = o.streams;
    t.packetMs = o.packetMs;
    t.relayCore = o.relayCore;
    t.tagged = o.variant != Variant::OursSoxr;
    t.drainMs = std::max(o.delayMaxMs, RelayDelays(o.packetMs).second);
    Traffic traffic(t);
    std::unique_ptr<QuillonRelay> ours;
    std::unique_ptr<MinimalRelay> minimal;
    std::unique_ptr<GstreamerRelay> gst;
    double baseUs = 0;
    switch (o.variant) {
    case Variant::OursBypass:
    case Variant::OursSoxr: {
        RelayOptions r{o.streams,    o.packetMs,  o.variant == Variant::OursSoxr, o.relayCore, o.delayMs,
                       o.delayMaxMs, o.batchSends};
        ours = std::make_unique<QuillonRelay>(traffic, r);
        baseUs = (o.delayMs > 0 ? o.delayMs : RelayDelays(o.packetMs).first) * 1000.0;
    } break;
    case Variant::Minimal:
        minimal = std::make_unique<MinimalRelay>(traffic, o.streams, o.relayCore);
        break;
    case Variant::GstreamerPlain:
    case Variant::GstreamerJitterBuffer:
        gst = std::make_unique<GstreamerRelay>(traffic, o.streams, o.packetMs,
                                               o.variant == Variant::GstreamerJitterBuffer, o.relayCore);
        break;
    }
    traffic.Start();
    const std::string pid = gst ? std::to_string(gst->Pid()) : "self";
    uint64_t residentKb = 0;
    auto cpu = [&]() -> uint64_t {
        if (minimal) {
            std::ifstream in("/proc/self/task/" + std::to_string(minimal->ThreadId()) + "/schedstat");
            uint64_t ns = 0;
            in >> ns;
            return ns;
        }
        if (gst && residentKb == 0) {
            residentKb = ResidentKb(pid);
        }
        // Our relay runs in this process: every thread but the load's and this one is the relay's.
        std::set<pid_t> except = traffic.ThreadIds();
        except.insert(gettid());
        return ThreadsCpuNs(pid, except);
    };
    Figures f = MeasureRelay(traffic, o, cpu, baseUs);
    f.residentKb = residentKb;
    if (ours && ours->Failed()) {
        f.loss = f.sent;
    }
    return f;
}

// A relay of the caller's own in this process, over the traffic's ports: it receives at relayPorts and
// sends to sinkPorts, and keeps its threads on the run's relay core.
class IRelayBody
{
public:
    virtual ~IRelayBody() = default;
    // Its set-up failed: the run counts every packet as lost.
    virtual bool Failed() const = 0;
};

struct BodyOptions
{
    // What the relay holds every packet for on purpose, left out of the latency figures.
    double receiveDelayMs = 0;
    // The relay resamples: loss and latency come from the untagged level, as for ours with Soxr.
    bool resamples = false;
    uint8_t payloadType = kPayloadType;
};

using RelayBodyMaker = std::function<std::unique_ptr<IRelayBody>(const Traffic&, const RunOptions&)>;

// One run of a caller's relay (the variant of the options is not used). Its run time is that of every
// thread of this process but the load's and the caller's; its memory is the heap the process holds at
// the end of the warm-up beyond what it held just before the relay was made (the load running already).
inline Figures RunRelay(const RunOptions& o, const BodyOptions& body, const RelayBodyMaker& make)
{
    TrafficOptions t;
    t.streams = o.streams;
    t.packetMs = o.packetMs;
    t.relayCore = o.relayCore;
    t.tagged = !body.resamples;
    t.payloadType = body.payloadType;
    t.drainMs = std::max(o.delayMaxMs, RelayDelays(o.packetMs).second);
    Traffic traffic(t);
    traffic.Start();
    // The load's own buffers are in place before the relay's memory is counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const uint64_t before = HeapInUseBytes();
    std::unique_ptr<IRelayBody> relay = make(traffic, o);
    uint64_t heapKb = 0;
    auto cpu = [&] {
        if (heapKb == 0) {
            heapKb = (HeapInUseBytes() - std::min(before, HeapInUseBytes())) / 1024;
        }
        std::set<pid_t> except = traffic.ThreadIds();
        except.insert(gettid());
        return ThreadsCpuNs("self", except);
    };
    Figures f = MeasureRelay(traffic, o, cpu, body.receiveDelayMs * 1000.0);
    f.heapKb = heapKb;
    if (!relay || relay->Failed()) {
        f.loss = f.sent;
    }
    return f;
}

}  // namespace relay_harness
