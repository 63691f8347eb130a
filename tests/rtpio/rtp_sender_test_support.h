// Helpers of the sender tests.
#pragma once

#include "net/packet.h"
#include "net/packet_pipe.h"
#include "net/sock_addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace send_test {

// Takes every packet a pipe hands over.
struct PipeCapture final : Network::IPacketPipeReceiver
{
    void OnDataReceived(std::unique_ptr<Network::Packet>& packet) override
    {
        packets.push_back(std::move(packet));
    }
    std::vector<std::unique_ptr<Network::Packet>> packets;
};

// A plain socket bound to a free port of 127.0.0.1 that reads datagrams with a timeout.
class UdpPeer
{
public:
    UdpPeer()
    {
        _fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t length = sizeof addr;
        getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &length);
        port = ntohs(addr.sin_port);
    }
    ~UdpPeer() { close(_fd); }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    // One datagram, or empty after 2 s; fromPort gets the sender's port.
    std::vector<uint8_t> Receive(uint16_t* fromPort = nullptr)
    {
        pollfd p{_fd, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1) {
            return {};
        }
        std::vector<uint8_t> bytes(2048);
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const auto n =
            recvfrom(_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
        if (fromPort) {
            *fromPort = ntohs(from.sin_port);
        }
        return bytes;
    }
    bool Quiet()
    {
        pollfd p{_fd, POLLIN, 0};
        return poll(&p, 1, 100) == 0;
    }
    void SendTo(uint16_t to)
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(to);
        sendto(_fd, "ping", 4, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    uint16_t port = 0;

private:
    int _fd = -1;
};

inline Network::SockAddr Loopback(uint16_t port)
{
    Network::SockAddr addr;
    addr.Set(L"127.0.0.1", port);
    return addr;
}

}  // namespace send_test
