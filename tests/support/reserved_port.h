// tests/support/reserved_port.h
// Ports for listeners that must be told their port in advance (a receiving UDP socket, a program's
// stored settings). A port the system chose and the test released can be handed to any other process
// meanwhile: every outgoing connection and every bind to port 0 draws from the kernel's ephemeral range.
// These ports come from outside that range, so no other process is given one unasked, and the tests of
// this project running at the same time share them through a byte lock per port on one lock file.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace test_ports {

// What the reserved ports must be free for.
enum class Protocol
{
    Tcp,
    Udp,
    Both
};

namespace detail {

// Fixed, so that every test program of every build tree takes part.
inline constexpr char kLockFile[] = "/tmp/quillon-test-ports.lock";

struct Range
{
    uint16_t first;
    uint16_t last;
};

// The README's RTP examples use these fixed ports, and its tour test runs them.
inline constexpr unsigned kDocumentedFirst = 50000, kDocumentedLast = 50009;

// The ports outside the ephemeral range, above the well-known and registered ones the README and common
// services use.
inline std::vector<Range> Candidates()
{
    unsigned low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    constexpr unsigned kFirst = 10000, kLast = 65535;
    std::vector<Range> ranges;
    if (low > kFirst)
        ranges.push_back({static_cast<uint16_t>(kFirst), static_cast<uint16_t>(std::min(low - 1, kLast))});
    if (high < kLast)
        ranges.push_back({static_cast<uint16_t>(std::max(high + 1, kFirst)), static_cast<uint16_t>(kLast)});
    if (ranges.empty())  // the whole space is ephemeral: the locks and the bind check are all there is
        ranges.push_back({static_cast<uint16_t>(kFirst), static_cast<uint16_t>(kLast)});
    return ranges;
}

// Locks (or unlocks) the bytes [port, port + count) of the lock file for this open file description.
inline bool Lock(int fd, uint16_t port, unsigned count, bool lock)
{
    struct flock region
    {};
    region.l_type = lock ? F_WRLCK : F_UNLCK;
    region.l_whence = SEEK_SET;
    region.l_start = port;
    region.l_len = count;
    return fcntl(fd, F_OFD_SETLK, &region) == 0;
}

inline int OpenLockFile()
{
    const int fd = open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0)
        fchmod(fd, 0666);  // another user's tests share it
    return fd;
}

// True when nothing on this machine holds the port for the protocol on any address, IPv4 or IPv6.
inline bool Bindable(int type, uint16_t port)
{
    int fd = socket(AF_INET6, type | SOCK_CLOEXEC, 0);
    bool bound = false;
    if (fd >= 0) {
        const int off = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(port);
        bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    } else if ((fd = socket(AF_INET, type | SOCK_CLOEXEC, 0)) >= 0) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(port);
        bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    if (fd >= 0)
        close(fd);
    return bound;
}

inline bool Bindable(Protocol protocol, uint16_t first, unsigned count)
{
    for (unsigned i = 0; i < count; ++i) {
        const auto port = static_cast<uint16_t>(first + i);
        if ((protocol != Protocol::Udp && !Bindable(SOCK_STREAM, port)) ||
            (protocol != Protocol::Tcp && !Bindable(SOCK_DGRAM, port)))
            return false;
    }
    return true;
}

// Walks the candidates from a point that differs between processes and calls; returns the first block of
// count ports (the first of them even when asked) that take locks and passes the bind check, 0 when none
// does. give unlocks a block that take locked but that failed the check.
template <typename Take, typename Give>
uint16_t Find(Protocol protocol, unsigned count, bool even, Take&& take, Give&& give)
{
    static std::mutex mutex;
    static unsigned next = static_cast<unsigned>(getpid()) * 7919u +
                           static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::vector<std::pair<uint16_t, uint16_t>> blocks;
    size_t total = 0;
    for (const Range& r : Candidates()) {
        blocks.emplace_back(r.first, r.last);
        total += r.last - r.first + 1u;
    }
    unsigned start = 0;
    {
        std::lock_guard lock(mutex);
        start = (next += 101u);
    }
    for (size_t attempt = 0; attempt < 4000 && attempt < total; ++attempt) {
        size_t at = (start + attempt) % total;
        uint16_t port = 0, last = 0;
        for (const auto& [first, end] : blocks) {
            if (at <= static_cast<size_t>(end - first)) {
                port = static_cast<uint16_t>(first + at);
                last = end;
                break;
            }
            at -= end - first + 1u;
        }
        if ((even && port % 2 != 0) || port + count - 1u > last ||
            (port + count > kDocumentedFirst && port <= kDocumentedLast))
            continue;
        if (!take(port))
            continue;
        if (Bindable(protocol, port, count))
            return port;
        give(port);
    }
    return 0;
}

}  // namespace detail

// count ports from number on (the first even when asked), reserved for the life of the object: free on
// every address when reserved, and given to no other test of this project until the object goes.
// hold keeps a listening TCP socket on 127.0.0.1 at the first port until Release (a port that must be
// seen taken).
class ReservedPort
{
public:
    explicit ReservedPort(Protocol protocol = Protocol::Both, unsigned count = 1, bool even = false,
                          bool hold = false)
    {
        _lockFd = detail::OpenLockFile();
        if (_lockFd < 0) {
            throw std::runtime_error(std::string("cannot open ") + detail::kLockFile);
        }
        number = detail::Find(
            protocol, count, even, [&](uint16_t port) { return detail::Lock(_lockFd, port, count, true); },
            [&](uint16_t port) { detail::Lock(_lockFd, port, count, false); });
        if (number == 0) {
            close(_lockFd);
            throw std::runtime_error("no free port outside the ephemeral range");
        }
        if (hold)
            _Hold();
    }
    ~ReservedPort()
    {
        Release();
        if (_lockFd >= 0)
            close(_lockFd);
    }
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;

    // Closes the held socket; the port stays reserved, so only the test itself binds it next.
    void Release()
    {
        if (_holdFd >= 0)
            close(_holdFd);
        _holdFd = -1;
    }

    uint16_t number = 0;

private:
    void _Hold()
    {
        _holdFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(number);
        if (bind(_holdFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            listen(_holdFd, 1) != 0) {
            Release();
            close(_lockFd);
            throw std::runtime_error("cannot hold port " + std::to_string(number));
        }
    }

    int _lockFd = -1;  // closing it gives the block back
    int _holdFd = -1;
};

// A block as ReservedPort gives, for callers that keep only the number. It stays reserved for this
// process until kReuseAfter more blocks have been handed out, so a test that takes several numbers before
// it binds them gets different ones, and a long run does not hold ever more ports.
inline uint16_t ProcessPort(Protocol protocol = Protocol::Both, unsigned count = 1, bool even = false)
{
    constexpr size_t kReuseAfter = 256;
    static std::mutex mutex;
    static const int fd = detail::OpenLockFile();
    static std::deque<std::pair<uint16_t, unsigned>> handed;  // oldest first
    static std::set<uint16_t> held;                           // every port of every block in handed
    std::lock_guard lock(mutex);
    if (fd < 0)
        throw std::runtime_error(std::string("cannot open ") + detail::kLockFile);
    // Locks of one open file description never conflict with each other: the set keeps this process's
    // blocks apart.
    const auto port = detail::Find(
        protocol, count, even,
        [&](uint16_t first) {
            for (unsigned i = 0; i < count; ++i) {
                if (held.count(static_cast<uint16_t>(first + i)) != 0)
                    return false;
            }
            return detail::Lock(fd, first, count, true);
        },
        [&](uint16_t first) { detail::Lock(fd, first, count, false); });
    if (port == 0)
        throw std::runtime_error("no free port outside the ephemeral range");
    handed.emplace_back(port, count);
    for (unsigned i = 0; i < count; ++i)
        held.insert(static_cast<uint16_t>(port + i));
    if (handed.size() > kReuseAfter) {
        const auto [first, n] = handed.front();
        handed.pop_front();
        for (unsigned i = 0; i < n; ++i)
            held.erase(static_cast<uint16_t>(first + i));
        detail::Lock(fd, first, n, false);
    }
    return port;
}

// The URL options that give ffmpeg's RTP output its own RTP and RTCP ports from a reserved pair. Left to
// itself it tries a few pairs of neighbouring ports of the ephemeral range, and fails where another
// process holds many of them.
inline std::string FfmpegRtpSenderPorts()
{
    const uint16_t port = ProcessPort(Protocol::Udp, 2, true);
    return "localrtpport=" + std::to_string(port) + "&localrtcpport=" + std::to_string(port + 1);
}

}  // namespace test_ports
