#pragma once

#include "net/iudp_sock.h"
#include "net/net_manager.h"
#include "net/udp_sock.h"
#include "support/reserved_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace net_test {

using namespace std::chrono_literals;

// A datagram socket bound to 127.0.0.1 at the port (0: one the kernel chooses); port receives the port
// it is bound to.
inline int BindLoopbackUdp(uint16_t& port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    port = ntohs(addr.sin_port);
    return fd;
}

// A plain blocking UDP socket on 127.0.0.1 that the tests use as the far end.
class PlainUdp
{
public:
    explicit PlainUdp(uint16_t port = 0)
    {
        _fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        _bound = bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        timeval tv{5, 0};
        setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~PlainUdp() { Close(); }
    PlainUdp(const PlainUdp&) = delete;
    PlainUdp& operator=(const PlainUdp&) = delete;

    void Close()
    {
        if (_fd != -1) {
            close(_fd);
            _fd = -1;
        }
    }
    bool Bound() const { return _bound; }
    int Fd() const { return _fd; }
    uint16_t Port() const
    {
        sockaddr_in addr{};
        socklen_t length = sizeof(addr);
        getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &length);
        return ntohs(addr.sin_port);
    }
    Network::SockAddr Addr() const { return Network::SockAddr(L"127.0.0.1", Port()); }
    void SendTo(uint16_t port, const std::string& data) const
    {
        const Network::SockAddr to(L"127.0.0.1", port);
        sendto(_fd, data.data(), data.size(), 0,
               reinterpret_cast<const sockaddr*>(static_cast<const sockaddr_in*>(to)), sizeof(sockaddr_in));
    }
    // One datagram, or "<timeout>" after 5 s.
    std::string Receive() const
    {
        char buffer[65536];
        ssize_t n = 0;
        do {  // a receive timeout makes a signal end the wait with EINTR, whatever SA_RESTART says
            n = recv(_fd, buffer, sizeof(buffer), 0);
        } while (n < 0 && errno == EINTR);
        return n < 0 ? std::string("<timeout>") : std::string(buffer, static_cast<size_t>(n));
    }

private:
    int _fd = -1;
    bool _bound = false;
};

// A UDP port for a receiving socket, which needs a concrete one (one opened on port 0 sends only): free
// now and out of reach of other processes, which a port the system chose and the test let go is not.
inline uint16_t FreeUdpPort()
{
    return test_ports::ProcessPort(test_ports::Protocol::Udp);
}

// Collects what a UDP socket hands its owner.
class Receiver : public Network::IUdpReceiver
{
public:
    struct Datagram
    {
        std::string data;
        Network::SockAddr from;
        uint32_t threadId = 0;
    };

    void OnDatagramReceived(Network::IUdpSock*, std::unique_ptr<Network::Packet> packet,
                            const Network::SockAddr& from) override
    {
        std::lock_guard lock(_mutex);
        _datagrams.push_back({std::string(packet->GetDataPtr(), packet->GetDataSize()), from,
                              static_cast<uint32_t>(gettid())});
        _changed.notify_all();
    }
    void OnError(Network::IUdpSock*, ErrInfo error) override
    {
        std::lock_guard lock(_mutex);
        _errors.push_back(error.GetErrorStr());
        _changed.notify_all();
    }
    void OnClose(Network::IUdpSock*, ErrInfo reason) override
    {
        std::lock_guard lock(_mutex);
        _closes.push_back(reason.GetErrorStr());
        _changed.notify_all();
    }

    bool WaitDatagrams(size_t count, std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, timeout, [&] { return _datagrams.size() >= count; });
    }
    bool WaitCloses(size_t count, std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, timeout, [&] { return _closes.size() >= count; });
    }
    std::vector<Datagram> Datagrams()
    {
        std::lock_guard lock(_mutex);
        return _datagrams;
    }
    // The datagrams from `from` (others on the machine may send to a test's port too), once count of them
    // have come or the time-out has passed.
    std::vector<Datagram> DatagramsFrom(const Network::SockAddr& from, size_t count,
                                        std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock(_mutex);
        size_t seen = 0;
        size_t counted = 0;
        _changed.wait_for(lock, timeout, [&] {
            for (; counted < _datagrams.size(); ++counted) {
                seen += _datagrams[counted].from == from ? 1 : 0;
            }
            return seen >= count;
        });
        std::vector<Datagram> found;
        for (const auto& datagram : _datagrams) {
            if (datagram.from == from) {
                found.push_back(datagram);
            }
        }
        return found;
    }
    std::vector<std::wstring> Closes()
    {
        std::lock_guard lock(_mutex);
        return _closes;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<Datagram> _datagrams;
    std::vector<std::wstring> _errors;
    std::vector<std::wstring> _closes;
};

inline Network::UdpSockInfo ReceivingInfo(uint16_t port,
                                          const std::shared_ptr<Network::IUdpReceiver>& receiver)
{
    Network::UdpSockInfo info;
    info.RecvAddr = Network::SockAddr(L"127.0.0.1", port);
    info.Receiver = receiver;
    return info;
}

// CPU time a thread of this process has used, in nanoseconds.
inline uint64_t ThreadCpuNs(uint32_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    uint64_t ns = 0;
    in >> ns;
    return ns;
}

}  // namespace net_test
