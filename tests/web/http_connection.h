// tests/web/http_connection.h
// A blocking HTTP/1.1 client on one keep-alive connection to 127.0.0.1: the program tests and the kill soak
// act the moment the last byte of a reply has arrived, which a curl process cannot tell them. No test
// framework, so that bench programs use it too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <strings.h>

namespace web_test {

struct HttpReply
{
    int status = 0;  // 0: no complete answer (refused, cut off, timed out)
    std::string body;
    bool sent = false;   // the request went out on an open connection
    bool begun = false;  // bytes of an answer came, whole or not
};

class HttpConnection
{
public:
    explicit HttpConnection(uint16_t port, int timeoutMs = 10000) : _port(port), _timeoutMs(timeoutMs) {}
    ~HttpConnection() { Close(); }
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // Connects when not connected; a failed exchange closes the connection, and the next one reconnects.
    HttpReply Request(const std::string& method, const std::string& target, const std::string& body = {})
    {
        HttpReply reply;
        // A kept connection the server has closed meanwhile is not used, as HTTP clients do.
        if (_fd >= 0 && _PeerClosed()) {
            Close();
        }
        if (_fd < 0 && !_Connect()) {
            return reply;
        }
        const std::string request = method + " " + target +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                    "Content-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        reply.sent = _SendAll(request);
        if (!reply.sent || !_Read(reply)) {
            reply.begun = !_buffer.empty();
            Close();
            reply.status = 0;
            return reply;
        }
        reply.begun = true;
        return reply;
    }

    void Close()
    {
        if (_fd >= 0) {
            ::close(_fd);
        }
        _fd = -1;
        _buffer.clear();
    }

private:
    bool _Connect()
    {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (_fd < 0) {
            return false;
        }
        timeval limit{_timeoutMs / 1000, (_timeoutMs % 1000) * 1000};
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        const int one = 1;
        ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(_port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            Close();
            return false;
        }
        return true;
    }

    bool _PeerClosed() const
    {
        pollfd peer{_fd, POLLRDHUP, 0};
        return ::poll(&peer, 1, 0) > 0 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

    bool _SendAll(const std::string& data)
    {
        for (size_t done = 0; done < data.size();) {
            const ssize_t n = ::send(_fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads more into the buffer; false at the end of the stream or an error.
    bool _Fill()
    {
        char chunk[8192];
        for (;;) {
            const ssize_t n = ::recv(_fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            _buffer.append(chunk, static_cast<size_t>(n));
            return true;
        }
    }

    // One response: the status line, the header block, and a body of Content-Length bytes.
    bool _Read(HttpReply& reply)
    {
        size_t headEnd;
        while ((headEnd = _buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!_Fill()) {
                return false;
            }
        }
        const std::string head = _buffer.substr(0, headEnd);
        if (head.compare(0, 9, "HTTP/1.1 ") != 0 || head.size() < 12) {
            return false;
        }
        reply.status = std::atoi(head.c_str() + 9);
        size_t length = 0;
        for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
            constexpr char kLength[] = "content-length:";
            if (::strncasecmp(head.c_str() + at + 2, kLength, sizeof kLength - 1) == 0) {
                length = std::strtoul(head.c_str() + at + 2 + sizeof kLength - 1, nullptr, 10);
            }
        }
        const size_t bodyStart = headEnd + 4;
        while (_buffer.size() < bodyStart + length) {
            if (!_Fill()) {
                return false;
            }
        }
        reply.body = _buffer.substr(bodyStart, length);
        _buffer.erase(0, bodyStart + length);
        return true;
    }

    const uint16_t _port;
    const int _timeoutMs;
    int _fd = -1;
    std::string _buffer;
};

}  // namespace web_test
