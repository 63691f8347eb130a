// tests/web/listener_sockets.h
// The connections a listener in the test's own process holds, seen from its sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace web_test {

// Connections the server in this process holds on the port: sockets of it with a peer.
inline size_t ServerConnections(uint16_t port)
{
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in local{}, peer{};
        socklen_t localSize = sizeof(local), peerSize = sizeof(peer);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) == 0 &&
            local.sin_family == AF_INET && ntohs(local.sin_port) == port &&
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0)
            ++count;
    }
    return count;
}

// Waits until the server holds count connections on the port.
inline bool WaitServerConnections(uint16_t port, size_t count,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (ServerConnections(port) != count) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The TCP state, as /proc/net/tcp numbers it (1 established, 4 the send side ended, 7 closed), of the
// socket on the port whose peer is at peerPort; -1 when there is none.
inline int ServerSocketState(uint16_t port, uint16_t peerPort)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const auto portOf = [](const std::string& address) {
            const size_t colon = address.find(':');
            return colon == std::string::npos ? 0ul : std::stoul(address.substr(colon + 1), nullptr, 16);
        };
        if (portOf(local) == port && portOf(remote) == peerPort)
            return static_cast<int>(std::stoul(state, nullptr, 16));
    }
    return -1;
}

// Waits until the server's socket of the connection from peerPort is no longer established: the server
// has ended its side, or closed the socket.
inline bool WaitServerSocketLeft(uint16_t port, uint16_t peerPort,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    constexpr int kEstablished = 1;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (ServerSocketState(port, peerPort) == kEstablished) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace web_test
