// tests/web/test_port.h
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>

namespace web_test {

// A TCP socket on 127.0.0.1 bound (and listening with hold) to a port the system chose.
class Port
{
public:
    explicit Port(bool hold = false)
    {
        _fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(a);
        if (bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &length) != 0 || (hold && listen(_fd, 1) != 0))
            ADD_FAILURE() << "no free port";
        number = ntohs(a.sin_port);
        if (!hold)
            Release();
    }
    ~Port() { Release(); }
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    void Release()
    {
        if (_fd >= 0)
            close(_fd);
        _fd = -1;
    }

    uint16_t number = 0;

private:
    int _fd = -1;
};

}  // namespace web_test
