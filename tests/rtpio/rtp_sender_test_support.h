// Helpers of the sender tests.
#pragma once

#include "net/net_test_support.h"
#include "net/packet.h"
#include "net/packet_pipe.h"
#include "net/sock_addr.h"
#include "rtp/peer_tool_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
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
    UdpPeer() { _fd = net_test::BindLoopbackUdp(port); }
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

// Signal-to-(noise + distortion) in dB of channel 0 of interleaved samples against a tone of hz, over
// frames [from, to), by a least-squares fit of the tone (phase and delay free).
inline double ToneSnrDb(const std::vector<float>& interleaved, unsigned channels, double hz, unsigned rate,
                        size_t from, size_t to)
{
    const double w = 2 * std::numbers::pi * hz / rate;
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (size_t i = from; i < to; ++i) {
        const double s = std::sin(w * i), c = std::cos(w * i), y = interleaved[i * channels];
        ss += s * s, sc += s * c, cc += c * c, ys += y * s, yc += y * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det;
    const double b = (yc * ss - ys * sc) / det;
    double signal = 0, noise = 0;
    for (size_t i = from; i < to; ++i) {
        const double fit = a * std::sin(w * i) + b * std::cos(w * i);
        const double e = interleaved[i * channels] - fit;
        signal += fit * fit;
        noise += e * e;
    }
    return 10 * std::log10(signal / std::max(noise, 1e-20));
}

using peer_tool::Have;

// Whether a UDP socket is bound to the port (the peer is listening).
inline bool UdpPortBound(uint16_t port)
{
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X ", port);
    std::ifstream table("/proc/net/udp");
    std::string line;
    while (std::getline(table, line)) {
        if (line.find(hex) != std::string::npos && line.find(hex) < 30) {
            return true;
        }
    }
    return false;
}

// Waits up to 5 s for a peer to bind the port.
inline void WaitForPeer(uint16_t port)
{
    for (int i = 0; i < 500 && !UdpPortBound(port); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace send_test
