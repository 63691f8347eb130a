#pragma once

// Real RTP peers around RTP proxy drivers on 127.0.0.1, for the tests and the soak program: a capture
// socket that keeps every datagram, a paced sender of the project's own, signal generators and the
// comparison of what came back. No test framework here.
#include "config/driver_config.h"
#include "media/buffers/audio_buffer.h"
#include "net/net_manager.h"
#include "net/net_test_support.h"
#include "rtp/packets/rtp_header.h"
#include "rtp/peer_tool_support.h"
#include "rtp/rtp_io.h"
#include "rtpio/rtp_io_factory.h"
#include "runtime/metrics/family.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <numbers>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace proxy_test {

using media::AudioCodecType;
using Velorum::Core::ServiceType;

constexpr unsigned kRate = 48000;
constexpr unsigned kChannels = 2;

using peer_tool::Have;

// The command run at realtime priority where the process may: a remote peer's clock is no thread of this
// machine, so that other work on it holds the peer back no more than it would a real one.
inline std::string InRealtime(const std::string& command)
{
    return std::system("chrt -f 1 true >/dev/null 2>&1") == 0 ? "chrt -f 1 " + command : command;
}

// The UDP sockets of a process (this one unless named) bound to the port, IPv4 and IPv6. Another
// process's socket is left out: one on [::1] may take the same port number while the driver holds it on
// 127.0.0.1. The kernel walks its socket table again from the start for each piece of the file it hands
// out, so while other processes open and close sockets a line may come twice or not at all: each socket is
// counted once, and a reading that finds none is tried again.
inline size_t BoundUdpSockets(uint16_t port, pid_t owner = getpid())
{
    std::set<std::string> inodes;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(owner) + "/fd", error)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target.rfind("socket:[", 0) == 0 && target.back() == ']') {
            inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    // A read that finds none is tried again.
    size_t most = 0;
    for (int read = 0; read < 3 && most == 0; ++read) {
        std::set<std::string> bound;
        for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
            std::ifstream file(table);
            std::string line;
            std::getline(file, line);  // the heading
            while (std::getline(file, line)) {
                // sl local remote st tx:rx tr:when retransmits uid timeout inode ...
                std::istringstream fields(line);
                std::string slot, local, skipped, inode;
                fields >> slot >> local;
                for (int i = 0; i < 7; ++i) {
                    fields >> skipped;
                }
                fields >> inode;
                const size_t colon = local.rfind(':');
                if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port &&
                    inodes.count(inode) != 0) {
                    bound.insert(inode);
                }
            }
        }
        most = std::max(most, bound.size());
    }
    return most;
}

// A bound UDP socket of 127.0.0.1.
class UdpSocket
{
public:
    explicit UdpSocket(uint16_t port = 0) : _port(port) { _fd = net_test::BindLoopbackUdp(_port); }
    ~UdpSocket() { close(_fd); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    int Fd() const { return _fd; }
    uint16_t Port() const { return _port; }
    void SendTo(uint16_t port, const void* data, size_t bytes) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        sendto(_fd, data, bytes, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

private:
    int _fd = -1;
    uint16_t _port = 0;
};

using net_test::FreeUdpPort;

// Asks the kernel to stamp each datagram with the socket's drop count (SO_RXQ_OVFL) and raises the
// receive buffer as far as it lets (past rmem_max where the process may). Returns the buffer it got.
inline int PrepareCaptureSocket(int fd, int bytes)
{
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    int got = 0;
    socklen_t length = sizeof got;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &length);
    return got;
}

struct CapturedDatagram
{
    ssize_t bytes = -1;
    // Datagrams the socket had dropped, its buffer full, when this one was queued.
    uint32_t drops = 0;
};

// One datagram from a socket prepared as above, with the drop count it carries.
inline CapturedDatagram ReceiveCounted(int fd, std::vector<uint8_t>& buffer)
{
    iovec io{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    CapturedDatagram got;
    got.bytes = recvmsg(fd, &message, 0);
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); got.bytes >= 0 && c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
            std::memcpy(&got.drops, CMSG_DATA(c), sizeof got.drops);
        }
    }
    return got;
}

// Keeps every RTP datagram that reaches its port, in arrival order, with the socket's drop count, so that
// a datagram lost here is told apart from one the sender never sent. Its buffer holds seconds of a stream;
// realtime asks for a realtime thread (the soak's peer is held back by none of this machine's work).
class RtpCapture
{
public:
    struct Packet
    {
        uint16_t seq = 0;
        uint8_t pt = 0;
        std::vector<uint8_t> payload;
        uint32_t drops = 0;  // the socket's drops before this datagram
    };

    explicit RtpCapture(bool realtime = false)
        : _receiveBuffer(PrepareCaptureSocket(_socket.Fd(), 8 << 20)), _thread([this] {
              std::vector<uint8_t> buffer(65536);
              while (!_stop.load()) {
                  pollfd p{_socket.Fd(), POLLIN, 0};
                  if (poll(&p, 1, 20) <= 0) {
                      continue;
                  }
                  const CapturedDatagram got = ReceiveCounted(_socket.Fd(), buffer);
                  if (got.bytes < static_cast<ssize_t>(Network::RtpHeader::Size)) {
                      continue;
                  }
                  const auto* header = reinterpret_cast<const Network::RtpHeader*>(buffer.data());
                  Packet packet{header->SeqNum(), static_cast<uint8_t>(header->PayloadType()),
                                std::vector<uint8_t>(buffer.begin() + Network::RtpHeader::Size,
                                                     buffer.begin() + got.bytes),
                                got.drops};
                  std::lock_guard lock(_mutex);
                  _packets.push_back(std::move(packet));
              }
          })
    {
        if (realtime) {
            sched_param param{};
            param.sched_priority = sched_get_priority_max(SCHED_FIFO) - 1;
            _realtime = pthread_setschedparam(_thread.native_handle(), SCHED_FIFO, &param) == 0;
        }
    }
    ~RtpCapture() { Stop(); }

    uint16_t Port() const { return _socket.Port(); }
    bool Realtime() const { return _realtime; }
    int ReceiveBuffer() const { return _receiveBuffer; }
    void Stop()
    {
        _stop.store(true);
        if (_thread.joinable()) {
            _thread.join();
        }
    }
    std::vector<Packet> Packets()
    {
        std::lock_guard lock(_mutex);
        return _packets;
    }
    size_t Count()
    {
        std::lock_guard lock(_mutex);
        return _packets.size();
    }

private:
    UdpSocket _socket;
    int _receiveBuffer = 0;
    bool _realtime = false;
    std::atomic<bool> _stop{false};
    std::mutex _mutex;
    std::vector<Packet> _packets;
    std::thread _thread;
};

// Waits until a datagram after the first `from` the capture kept carries sound; answers when it was seen,
// or nothing when none came within the timeout.
inline std::optional<std::chrono::steady_clock::time_point> SoundAfter(RtpCapture& capture, size_t from,
                                                                       std::chrono::milliseconds timeout)
{
    for (const auto end = std::chrono::steady_clock::now() + timeout;
         std::chrono::steady_clock::now() < end;) {
        const auto packets = capture.Packets();
        for (size_t i = from; i < packets.size(); ++i) {
            const auto& payload = packets[i].payload;
            if (std::any_of(payload.begin(), payload.end(), [](uint8_t b) { return b != 0; })) {
                return std::chrono::steady_clock::now();
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
}

// Datagrams [from, to) whose payload carries sound (any byte not zero).
inline size_t SoundingPackets(const std::vector<RtpCapture::Packet>& packets, size_t from, size_t to)
{
    return static_cast<size_t>(
        std::count_if(packets.begin() + static_cast<ptrdiff_t>(std::min(from, packets.size())),
                      packets.begin() + static_cast<ptrdiff_t>(std::min(to, packets.size())),
                      [](const RtpCapture::Packet& packet) {
                          return std::any_of(packet.payload.begin(), packet.payload.end(),
                                             [](uint8_t b) { return b != 0; });
                      }));
}

// One little-endian PCM sample of 2 or 3 bytes (the generic payload type says nothing of the layout),
// scaled to [-1, 1).
inline float PcmSample(const uint8_t* at, unsigned width)
{
    int32_t v = at[0] | (at[1] << 8);
    if (width == 3) {
        v |= at[2] << 16;
        return static_cast<float>(((v << 8) >> 8) / 8388608.0);
    }
    return static_cast<float>(static_cast<int16_t>(v) / 32768.0);
}

// The packets' samples joined in arrival order.
inline std::vector<float> Samples(const std::vector<RtpCapture::Packet>& packets, unsigned width)
{
    std::vector<float> out;
    for (const auto& packet : packets) {
        for (size_t i = 0; i + width <= packet.payload.size(); i += width) {
            out.push_back(PcmSample(&packet.payload[i], width));
        }
    }
    return out;
}

// A captured stream laid out by sequence number, one slot of framesPerPacket frames per number from the
// lowest one seen, whatever order the datagrams came in: a lost datagram leaves a gap of known length
// (silent, marked absent) instead of shifting everything after it.
struct PlacedStream
{
    size_t framesPerPacket = 0;
    std::vector<float> samples;  // interleaved; absent slots hold zeros
    std::vector<bool> present;   // per slot
    size_t missing = 0;          // slots between the first and the last that no datagram filled
    size_t repeated = 0;         // datagrams whose sequence number had come before
    size_t reordered = 0;        // datagrams that came after one with a later sequence number
    size_t misSized = 0;         // payloads of another length than a slot's (but the last)
    // Datagrams the capture socket dropped, its buffer full: missing slots up to this many are the
    // capture's loss, the rest the sender's.
    size_t captureDrops = 0;

    size_t Frames() const { return samples.size() / kChannels; }
    bool Has(size_t frame) const { return present[frame / framesPerPacket]; }
    size_t MissingAtCapture() const { return std::min(missing, captureDrops); }
    size_t MissingAtSender() const { return missing - MissingAtCapture(); }
};

inline PlacedStream Place(const std::vector<RtpCapture::Packet>& packets, unsigned width,
                          size_t framesPerPacket)
{
    PlacedStream placed;
    placed.framesPerPacket = framesPerPacket;
    if (packets.empty()) {
        return placed;
    }
    // Extended sequence numbers relative to the first datagram: each one within half the 16-bit range of
    // the highest so far, which carries the count across wrap-around.
    std::vector<int64_t> extended(packets.size());
    int64_t highest = 0, lowest = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        const auto offset = static_cast<uint16_t>(packets[i].seq - packets[0].seq);
        extended[i] = highest + static_cast<int16_t>(static_cast<uint16_t>(offset - highest));
        highest = std::max(highest, extended[i]);
        lowest = std::min(lowest, extended[i]);
        placed.captureDrops = std::max<size_t>(placed.captureDrops, packets[i].drops);
    }
    const size_t slots = size_t(highest - lowest) + 1;
    const size_t slotSamples = framesPerPacket * kChannels;
    placed.present.assign(slots, false);
    placed.samples.assign(slots * slotSamples, 0.0f);
    size_t lastSamples = slotSamples;
    int64_t latest = INT64_MIN;
    for (size_t i = 0; i < packets.size(); ++i) {
        const size_t slot = size_t(extended[i] - lowest);
        if (placed.present[slot]) {
            ++placed.repeated;
            continue;
        }
        placed.present[slot] = true;
        placed.reordered += extended[i] < latest ? 1 : 0;
        latest = std::max(latest, extended[i]);
        const auto& payload = packets[i].payload;
        const size_t count = std::min(payload.size() / width, slotSamples);
        if (payload.size() != slotSamples * width && slot + 1 < slots) {
            ++placed.misSized;
        }
        for (size_t k = 0; k < count; ++k) {
            placed.samples[slot * slotSamples + k] = PcmSample(&payload[k * width], width);
        }
        if (slot + 1 == slots) {
            lastSamples = count;
        }
    }
    // A short last datagram (the end of a file) ends the stream where its samples end.
    placed.samples.resize((slots - 1) * slotSamples + lastSamples);
    placed.missing = size_t(std::count(placed.present.begin(), placed.present.end(), false));
    return placed;
}

// Sequence numbers that do not follow their predecessor.
inline size_t SequenceBreaks(const std::vector<RtpCapture::Packet>& packets)
{
    size_t breaks = 0;
    for (size_t i = 1; i < packets.size(); ++i) {
        if (static_cast<uint16_t>(packets[i - 1].seq + 1) != packets[i].seq) {
            ++breaks;
        }
    }
    return breaks;
}

// A tone plus a sweep, interleaved stereo (the channels differ in phase, so a swap shows); the sweep
// makes the lag unambiguous.
inline std::vector<float> ToneAndSweep(size_t frames, double toneHz = 997)
{
    std::vector<float> out(frames * kChannels);
    const double length = double(frames) / kRate;
    for (size_t f = 0; f < frames; ++f) {
        const double t = double(f) / kRate;
        const double sweep = 2 * std::numbers::pi * (200 * t + (8000.0 - 200) * t * t / (2 * length));
        for (unsigned c = 0; c < kChannels; ++c) {
            out[f * kChannels + c] = static_cast<float>(
                0.3 * std::sin(2 * std::numbers::pi * toneHz * t + c) + 0.3 * std::sin(sweep + c));
        }
    }
    return out;
}

// A tone alone, for streams that are resampled on the way.
inline std::vector<float> Tone(size_t frames, double hz)
{
    std::vector<float> out(frames * kChannels);
    for (size_t f = 0; f < frames; ++f) {
        for (unsigned c = 0; c < kChannels; ++c) {
            out[f * kChannels + c] =
                static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * f / kRate + c));
        }
    }
    return out;
}

// The samples as they read back after quantisation to the width, and written raw little-endian.
inline std::vector<float> Quantise(const std::vector<float>& samples, unsigned width,
                                   const std::string& path = {})
{
    std::ofstream file;
    if (!path.empty()) {
        file.open(path, std::ios::binary);
    }
    const double scale = width == 2 ? 32768.0 : 8388608.0;
    std::vector<float> out(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        const auto v = static_cast<int32_t>(std::lround(std::clamp(samples[i], -0.99f, 0.99f) * scale));
        out[i] = static_cast<float>(v / scale);
        if (file) {
            const char b[3] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                               static_cast<char>((v >> 16) & 0xFF)};
            file.write(b, width);
        }
    }
    return out;
}

// Received frame index minus sent frame index, between 0 and maxLag frames: where 256 frames of the
// received, two seconds after its first sound, match the sent best.
inline long FindLag(const std::vector<float>& received, const std::vector<float>& sent,
                    size_t maxLag = 5 * kRate)
{
    constexpr size_t kWindow = 256;
    size_t first = 0;
    while (first * kChannels < received.size() && std::fabs(received[first * kChannels]) < 1e-3f) {
        ++first;
    }
    const size_t at = first + 2 * kRate;
    if ((at + kWindow) * kChannels > received.size()) {
        return -1;
    }
    const size_t sentFrames = sent.size() / kChannels;
    double best = 1e300;
    long lag = -1;
    for (size_t q = at > maxLag ? at - maxLag : 0; q <= at && q + kWindow <= sentFrames; ++q) {
        double ssd = 0;
        for (size_t i = 0; i < kWindow && ssd < best; ++i) {
            const double d = double(received[(at + i) * kChannels]) - sent[(q + i) * kChannels];
            ssd += d * d;
        }
        if (ssd < best) {
            best = ssd;
            lag = static_cast<long>(at) - static_cast<long>(q);
        }
    }
    return lag;
}

// Normalised cross-correlation of the sent against the received at the lag, over every sent frame
// the received holds and keep(received frame) accepts.
template <typename Keep>
double CorrelationWhere(const std::vector<float>& received, const std::vector<float>& sent, long lag,
                        Keep keep)
{
    double sr = 0, ss = 0, rr = 0;
    const size_t frames = sent.size() / kChannels;
    for (size_t f = 0; f < frames; ++f) {
        const long r = static_cast<long>(f) + lag;
        if (r < 0 || size_t(r + 1) * kChannels > received.size() || !keep(size_t(r))) {
            continue;
        }
        for (unsigned c = 0; c < kChannels; ++c) {
            const double s = sent[f * kChannels + c], o = received[size_t(r) * kChannels + c];
            sr += s * o;
            ss += s * s;
            rr += o * o;
        }
    }
    return ss > 0 && rr > 0 ? sr / std::sqrt(ss * rr) : 0;
}

inline double Correlation(const std::vector<float>& received, const std::vector<float>& sent, long lag)
{
    return CorrelationWhere(received, sent, lag, [](size_t) { return true; });
}

// Over the frames that arrived: a datagram the capture lost is counted apart, not as damage.
inline double Correlation(const PlacedStream& received, const std::vector<float>& sent, long lag)
{
    return CorrelationWhere(received.samples, sent, lag, [&](size_t f) { return received.Has(f); });
}

// Residual power, relative to the signal's, in dB, of a least-squares fit of a sine at hz to n samples of
// channel 0 from frame `from`: a gap, a repeat or a phase jump inside the window shows as a high residual.
inline double SineResidualDb(const std::vector<float>& interleaved, size_t from, size_t n, double hz)
{
    const double step = 2 * std::numbers::pi * hz / kRate;
    double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0, xx = 0;
    for (size_t i = 0; i < n; ++i) {
        const double s = std::sin(step * double(i)), c = std::cos(step * double(i));
        const double x = interleaved[(from + i) * kChannels];
        ss += s * s;
        cc += c * c;
        sc += s * c;
        xs += x * s;
        xc += x * c;
        xx += x * x;
    }
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
    const double residual = std::max(0.0, xx - a * xs - b * xc);
    return xx > 0 ? 10 * std::log10(std::max(residual, 1e-30) / xx) : 0;
}

struct SineFit
{
    double residualDb = 0;
    double hz = 0;
};

// Residual of channel 0 against a sine whose frequency is fitted too, within ppm of hz: the drift control
// moves the played frequency by its ratio (about the sender's 200 ppm, more while it corrects), which a
// fit at one fixed frequency counts as damage. A 10-ms window leaves the fit far too little freedom to hide
// a gap, a repeat or a click (1000 ppm of 997 Hz turn the phase by 0.06 rad over the window).
inline SineFit FitSine(const std::vector<float>& interleaved, size_t from, size_t n, double hz, double ppm)
{
    double low = hz * (1 - ppm * 1e-6), high = hz * (1 + ppm * 1e-6);
    const double golden = (std::sqrt(5.0) - 1) / 2;
    double a = high - golden * (high - low), b = low + golden * (high - low);
    double ra = SineResidualDb(interleaved, from, n, a), rb = SineResidualDb(interleaved, from, n, b);
    // The residual has one minimum across so narrow a band: golden-section search to a hundredth of a hertz,
    // which leaves far less than -40 dB of error.
    while (high - low > 1e-2) {
        if (ra < rb) {
            high = b;
            b = a;
            rb = ra;
            a = high - golden * (high - low);
            ra = SineResidualDb(interleaved, from, n, a);
        } else {
            low = a;
            a = b;
            ra = rb;
            b = low + golden * (high - low);
            rb = SineResidualDb(interleaved, from, n, b);
        }
    }
    const SineFit best = ra < rb ? SineFit{ra, a} : SineFit{rb, b};
    const double atHz = SineResidualDb(interleaved, from, n, hz);
    return atHz <= best.residualDb ? SineFit{atHz, hz} : best;
}

// Runs a step every period on a thread of its own, as the audio clock does; a rate above 1 runs it that
// much faster. realtime asks for a realtime thread, as the service's audio clock and reactor have: a peer
// feeding them must not be the one thread the machine's other work holds back.
class PacedThread
{
public:
    PacedThread(std::chrono::microseconds period, std::function<void()> step, double rate = 1.0,
                bool realtime = false)
        : _thread([this, period, rate, step = std::move(step)] {
              const auto start = std::chrono::steady_clock::now();
              for (uint64_t n = 1; !_stop.load(); ++n) {
                  const auto due = start + std::chrono::nanoseconds(
                                               static_cast<int64_t>(n * period.count() * 1000.0 / rate));
                  std::this_thread::sleep_until(due);
                  const auto began = std::chrono::steady_clock::now();
                  step();
                  const auto ended = std::chrono::steady_clock::now();
                  std::lock_guard lock(_mutex);
                  ++_runs;
                  _lastDue = due;
                  _longestLate = std::max(_longestLate, began - due);
                  _longestStep = std::max(_longestStep, ended - began);
                  _ran.notify_all();
              }
          })
    {
        if (realtime) {
            sched_param param{};
            param.sched_priority = sched_get_priority_max(SCHED_FIFO) - 1;
            _realtime = pthread_setschedparam(_thread.native_handle(), SCHED_FIFO, &param) == 0;
        }
    }
    ~PacedThread() { Stop(); }
    bool Realtime() const { return _realtime; }

    // Returns once the step has run count more times, with the time that last run was due.
    std::chrono::steady_clock::time_point WaitRuns(uint64_t count)
    {
        std::unique_lock lock(_mutex);
        const uint64_t target = _runs + count;
        _ran.wait(lock, [&] { return _runs >= target; });
        return _lastDue;
    }
    void Stop()
    {
        _stop.store(true);
        if (_thread.joinable()) {
            _thread.join();
        }
    }
    // The latest a step began after it was due (the thread held off the CPU), and the longest step.
    std::chrono::steady_clock::duration LongestLate()
    {
        std::lock_guard lock(_mutex);
        return _longestLate;
    }
    std::chrono::steady_clock::duration LongestStep()
    {
        std::lock_guard lock(_mutex);
        return _longestStep;
    }

private:
    std::atomic<bool> _stop{false};
    std::mutex _mutex;
    std::condition_variable _ran;
    uint64_t _runs = 0;
    std::chrono::steady_clock::time_point _lastDue;
    std::chrono::steady_clock::duration _longestLate{};
    std::chrono::steady_clock::duration _longestStep{};
    bool _realtime = false;
    std::thread _thread;
};

// An RTP proxy configuration of a 48 kHz stereo stream: the mixer's side in float, the wire in the codec.
inline quillon::DriverConfig ProxyConfig(const std::wstring& id, AudioCodecType codec, uint16_t listenPort,
                                         uint16_t remotePort, uint32_t frameMs, bool remoteSync,
                                         uint32_t delayMs = 200)
{
    quillon::DriverConfig config{quillon::DriverInfoVar(ServiceType::RtpProxy)};
    config.SetDriverId(id);
    auto* rtp = config.GetIf<quillon::RtpProxyDriverInfo>();
    rtp->Format = media::AudioFormat(AudioCodecType::PCM32Float, kRate, kChannels);
    rtp->AudioFrameLength = frameMs;
    rtp->RemoteCodec = codec;
    rtp->PayloadType = 0;  // the type the table gives for the format
    rtp->RemoteSync = remoteSync;
    rtp->RemoteRtpDelay = delayMs;
    rtp->RemoteRtpDelayMax = 2 * delayMs;
    rtp->ListenRtpAddress = L"127.0.0.1";
    rtp->ListenRtpPort = listenPort;
    rtp->RemoteRtpAddress = L"127.0.0.1";
    rtp->RemoteRtpPort = remotePort;
    return config;
}

// The project's own sender: a send-only transceiver fed one block per period from a signal.
class OwnSender
{
public:
    OwnSender(Network::INetManager& net, AudioCodecType codec, uint16_t toPort, uint32_t frameMs)
        : _io(Network::RtpIoFactory::CreateRtpStretchTransceiver(_registry, net, L"OwnSender")),
          _frames(kRate * frameMs / 1000)
    {
        Network::RtpIoInfo info;
        info.format.Setup(codec, kRate, kChannels);
        info.frameLengthMs = frameMs;
        info.name = L"OwnSender";
        info.sendTransport.Init(L"127.0.0.1", L"", toPort);
        info.receiveEnabled = false;
        ok = _io->Init(info).IsOk() && _io->Start().IsOk();
        _block = media::AudioBuffer::Allocate(
            media::AudioFormat(AudioCodecType::PCM32Float, kRate, kChannels), media::SampleCounter(_frames));
    }

    // Sends the next block of the signal; false once it is used up.
    bool SendNext(const std::vector<float>& signal)
    {
        const size_t from = _sent * kChannels, count = size_t(_frames) * kChannels;
        if (from + count > signal.size()) {
            return false;
        }
        std::copy_n(signal.begin() + from, count, reinterpret_cast<float*>(_block->GetMemoryPtr()));
        _io->SendAudio(*_block);
        _sent += size_t(_frames);
        return true;
    }

    bool ok = false;

private:
    metrics::Registry _registry;
    std::shared_ptr<Network::IRtpIo> _io;
    unsigned _frames;
    size_t _sent = 0;
    media::AudioBufferPtr _block;
};

}  // namespace proxy_test
