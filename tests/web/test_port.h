// tests/web/test_port.h
#pragma once

#include "support/reserved_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace web_test {

// A TCP port for a listener that must be told its port in advance (the program's stored settings), out of
// the reach of other processes for the object's life; with hold, a socket listens on it on 127.0.0.1
// until Release. A listener in this process binds port 0 and reports the port it got instead.
class Port
{
public:
    explicit Port(bool hold = false)
        : _reserved(test_ports::Protocol::Tcp, 1, false, hold), number(_reserved.number)
    {}

    void Release() { _reserved.Release(); }

private:
    test_ports::ReservedPort _reserved;

public:
    const uint16_t number;
};

// Whether a socket holds the UDP port of 127.0.0.1: a driver of the engine listening there.
inline bool UdpPortHeld(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool held = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
    close(fd);
    return held;
}

}  // namespace web_test
