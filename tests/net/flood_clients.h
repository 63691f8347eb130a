// tests/net/flood_clients.h
// Clients that hold a server's connections without ever finishing a request, from a source address of
// their own (any 127.x.y.z reaches a listener on 127.0.0.1 or 0.0.0.0): silent ones send nothing, slow
// ones send a first piece at once and then one more byte every step. The server's closes are watched on a
// thread of the flood's own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nettest {

// Descriptors the process holds now.
inline size_t OpenDescriptors()
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// A blocking TCP connection from source (port chosen by the system) to 127.0.0.1:port; -1 on failure.
inline int ConnectFrom(const char* source, uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    remote.sin_port = htons(port);
    // The port comes with the connect, which may share it with connections elsewhere: a bind would look
    // for one no socket holds, a long search where another process holds many.
    const int one = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class Flood
{
public:
    using Clock = std::chrono::steady_clock;

    // count connections, every slowEvery-th of them slow (0: none), all made before the constructor
    // returns.
    Flood(const char* source, uint16_t port, size_t count, size_t slowEvery, std::string slowStart,
          std::chrono::milliseconds step = std::chrono::milliseconds(200))
        : _step(step)
    {
        _connections.resize(count);
        for (size_t i = 0; i < count; ++i) {
            Connection& c = _connections[i];
            c.slow = slowEvery != 0 && i % slowEvery == 0;
            c.start = Clock::now();
            c.fd = ConnectFrom(source, port);
            if (c.fd >= 0 && c.slow)
                send(c.fd, slowStart.data(), slowStart.size(), MSG_NOSIGNAL);
            if (c.fd < 0)
                c.end = c.start;
            else
                ++_open;
        }
        _thread = std::thread([this] { _Watch(); });
    }
    ~Flood()
    {
        _stop = true;
        _thread.join();
        for (Connection& c : _connections) {
            if (c.fd >= 0)
                close(c.fd);
        }
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    // True once the server has closed every connection; false when some are still open after timeout.
    bool WaitAllClosed(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(_mutex);
        return _closedAll.wait_for(lock, timeout, [this] { return _open == 0; });
    }

    // The connections the server has not closed yet.
    size_t Open()
    {
        std::lock_guard lock(_mutex);
        return _open;
    }

    // How long each connection lasted, from its connect to the server's close (the whole wait for one
    // still open), in connect order.
    std::vector<std::chrono::milliseconds> Lifetimes()
    {
        std::lock_guard lock(_mutex);
        std::vector<std::chrono::milliseconds> lifetimes;
        const auto now = Clock::now();
        for (const Connection& c : _connections) {
            const auto end = c.end == Clock::time_point() ? now : c.end;
            lifetimes.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(end - c.start));
        }
        return lifetimes;
    }

    bool IsSlow(size_t index) const { return _connections[index].slow; }

private:
    struct Connection
    {
        int fd = -1;
        bool slow = false;
        Clock::time_point start;
        Clock::time_point end;  // the server's close; empty while open
    };

    void _Watch()
    {
        auto nextStep = Clock::now() + _step;
        std::vector<pollfd> polled;
        std::vector<size_t> which;
        while (!_stop) {
            polled.clear();
            which.clear();
            for (size_t i = 0; i < _connections.size(); ++i) {
                if (_connections[i].fd >= 0 && _connections[i].end == Clock::time_point()) {
                    polled.push_back({_connections[i].fd, POLLIN | POLLRDHUP, 0});
                    which.push_back(i);
                }
            }
            if (polled.empty())
                return;
            poll(polled.data(), polled.size(), 20);
            const auto now = Clock::now();
            for (size_t k = 0; k < polled.size(); ++k) {
                if (polled[k].revents == 0)
                    continue;
                char buffer[512];
                // A TLS alert or an error page may come before the close.
                if (recv(polled[k].fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0)
                    continue;
                _Closed(which[k], now);
            }
            if (now < nextStep)
                continue;
            nextStep = now + _step;
            for (size_t i : which) {
                Connection& c = _connections[i];
                if (c.slow && c.end == Clock::time_point() && send(c.fd, "X", 1, MSG_NOSIGNAL) != 1)
                    _Closed(i, now);
            }
        }
    }

    void _Closed(size_t index, Clock::time_point when)
    {
        std::lock_guard lock(_mutex);
        Connection& c = _connections[index];
        if (c.end != Clock::time_point())
            return;
        c.end = when;
        close(c.fd);
        c.fd = -1;
        if (--_open == 0)
            _closedAll.notify_all();
    }

    const std::chrono::milliseconds _step;
    std::vector<Connection> _connections;
    std::mutex _mutex;  // guards the ends, the descriptors once watched, and _open
    std::condition_variable _closedAll;
    size_t _open = 0;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

}  // namespace nettest
