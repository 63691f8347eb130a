// A UDP socket on 127.0.0.1 that takes the datagrams of both sides of a sender benchmark; what
// overflows it is dropped alike.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

class Sink
{
public:
    Sink()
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
    ~Sink() { close(_fd); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    uint16_t port = 0;

private:
    int _fd = -1;
};
