// tests/web/answer_link.h
// A client connection to a listener on 127.0.0.1, plain or TLS (certificates not checked), that sends
// raw requests, ends its side when told, and reads answers at the pace it is given: the listener tests
// and the long-answer soak take their answers through it. No test framework, so that bench programs use
// it too.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace web_test {

enum class LinkMode
{
    Plain,
    Tls,        // the client ends its side with a bare TCP half-close
    TlsNotify,  // the client sends its TLS close_notify before the half-close
};

// How the server's side of a connection ended, as the client read it.
enum class LinkEnd
{
    Open,           // not ended yet
    Closed,         // a plain end of the stream
    CloseNotify,    // TLS: the session's close_notify came before the end
    UnexpectedEof,  // TLS: the stream ended without a close_notify
    Reset,          // the connection was reset
    TimedOut,       // nothing came within the link's time limit
    Failed,         // anything else
};

inline const char* LinkEndName(LinkEnd end)
{
    switch (end) {
    case LinkEnd::Open:
        return "open";
    case LinkEnd::Closed:
        return "closed";
    case LinkEnd::CloseNotify:
        return "close_notify";
    case LinkEnd::UnexpectedEof:
        return "unexpected eof";
    case LinkEnd::Reset:
        return "reset";
    case LinkEnd::TimedOut:
        return "timed out";
    case LinkEnd::Failed:
        break;
    }
    return "failed";
}

struct LinkAnswer
{
    std::string status;  // the status line
    std::string head;
    std::string body;
};

// Takes the first response off the front of the stream; none while it is not whole, or not a response.
inline std::optional<LinkAnswer> TakeAnswer(std::string& stream)
{
    const size_t headEnd = stream.find("\r\n\r\n");
    if (stream.compare(0, 9, "HTTP/1.1 ") != 0 || headEnd == std::string::npos)
        return std::nullopt;
    LinkAnswer answer;
    answer.head = stream.substr(0, headEnd);
    answer.status = answer.head.substr(0, answer.head.find("\r\n"));
    const size_t field = answer.head.find("Content-Length: ");
    const size_t length = field == std::string::npos ? 0 : std::stoul(answer.head.substr(field + 16));
    if (stream.size() < headEnd + 4 + length)
        return std::nullopt;
    answer.body = stream.substr(headEnd + 4, length);
    stream.erase(0, headEnd + 4 + length);
    return answer;
}

// The whole responses in a byte stream, in order; stops at anything else, which stays in the stream.
inline std::vector<LinkAnswer> TakeAnswers(std::string& stream)
{
    std::vector<LinkAnswer> answers;
    while (auto answer = TakeAnswer(stream))
        answers.push_back(std::move(*answer));
    return answers;
}

class AnswerLink
{
public:
    // A receiveBuffer of 0 leaves the kernel's own, which grows to megabytes on 127.0.0.1; a small one
    // keeps a long answer long in the server's send path. Every read and write waits timeoutSeconds at most.
    AnswerLink(uint16_t port, LinkMode mode, int receiveBuffer = 0, int timeoutSeconds = 10) : _mode(mode)
    {
        _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval limit{timeoutSeconds, 0};
        setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (receiveBuffer > 0)
            setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (connect(_fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
            return;
        if (mode != LinkMode::Plain) {
            _context = SSL_CTX_new(TLS_client_method());
            _ssl = SSL_new(_context);
            SSL_set_fd(_ssl, _fd);
            if (SSL_connect(_ssl) != 1)
                return;
        }
        _connected = true;
    }
    ~AnswerLink()
    {
        if (_ssl != nullptr)
            SSL_free(_ssl);
        if (_context != nullptr)
            SSL_CTX_free(_context);
        close(_fd);
    }
    AnswerLink(const AnswerLink&) = delete;
    AnswerLink& operator=(const AnswerLink&) = delete;

    // Connected, and the TLS handshake done.
    bool Connected() const { return _connected; }
    // The port of the client's end.
    uint16_t LocalPort() const
    {
        sockaddr_in local{};
        socklen_t size = sizeof local;
        getsockname(_fd, reinterpret_cast<sockaddr*>(&local), &size);
        return ntohs(local.sin_port);
    }

    // False when the connection would not take it all.
    bool Send(const std::string& data)
    {
        const NoBrokenPipe quiet;
        for (size_t at = 0; at < data.size();) {
            const int n = _ssl != nullptr
                              ? SSL_write(_ssl, data.data() + at, static_cast<int>(data.size() - at))
                              : static_cast<int>(send(_fd, data.data() + at, data.size() - at, MSG_NOSIGNAL));
            if (n <= 0)
                return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }
    // The client is done sending; it still reads.
    void EndSending()
    {
        const NoBrokenPipe quiet;
        if (_mode == LinkMode::TlsNotify)
            SSL_shutdown(_ssl);
        shutdown(_fd, SHUT_WR);
    }
    // Ends the connection from any thread: a read waiting on it returns.
    void Abort() { shutdown(_fd, SHUT_RDWR); }
    // Waits for the first bytes of an answer; false when the connection closed before.
    bool ReadSome() { return !_received.empty() || _Fill(1, 0); }
    // Everything until the server closes the connection, read at bytesPerSecond at most (0: at once).
    std::string ReadToEnd(uint64_t bytesPerSecond = 0)
    {
        while (_Fill(65536, bytesPerSecond)) {
        }
        return std::exchange(_received, {});
    }
    // The next whole answer; none when the connection closed before it came.
    std::optional<LinkAnswer> ReadAnswer(uint64_t bytesPerSecond = 0)
    {
        for (;;) {
            if (auto answer = TakeAnswer(_received))
                return answer;
            if (!_Fill(65536, bytesPerSecond))
                return std::nullopt;
        }
    }
    // Takes up to bytes more in one read, as a reader with a small buffer does; false once the stream has
    // ended.
    bool ReadBytes(size_t bytes) { return _Fill(bytes, 0); }
    // Bytes received so far.
    uint64_t Total() const { return _total; }
    // How the stream ended; Open while it has not.
    LinkEnd End() const { return _end; }
    // The end of a whole exchange: a plain one, or over TLS one the session's close_notify announced.
    bool EndedCleanly() const
    {
        return _end == (_mode == LinkMode::Plain ? LinkEnd::Closed : LinkEnd::CloseNotify);
    }
    // Bytes received and not taken as a whole answer yet.
    size_t Pending() const { return _received.size(); }

private:
    // OpenSSL writes to the socket without MSG_NOSIGNAL: a write to a connection the server has closed
    // would end the process with SIGPIPE. The signal is held back on this thread meanwhile, and dropped.
    class NoBrokenPipe
    {
    public:
        NoBrokenPipe()
        {
            sigemptyset(&_pipe);
            sigaddset(&_pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &_pipe, &_old);
        }
        ~NoBrokenPipe()
        {
            const timespec none{0, 0};
            while (sigtimedwait(&_pipe, nullptr, &none) > 0) {
            }
            pthread_sigmask(SIG_SETMASK, &_old, nullptr);
        }
        NoBrokenPipe(const NoBrokenPipe&) = delete;
        NoBrokenPipe& operator=(const NoBrokenPipe&) = delete;

    private:
        sigset_t _pipe;
        sigset_t _old;
    };

    // Reads once, then waits as long as the pace asks for what has been read.
    bool _Fill(size_t most, uint64_t bytesPerSecond)
    {
        char chunk[65536];
        // A slow reader takes small bites, as a client reading a stream does.
        most = std::min(most, bytesPerSecond > 0 ? size_t{16384} : sizeof chunk);
        const NoBrokenPipe quiet;  // a TLS read may write, too
        errno = 0;
        const int n = _ssl != nullptr ? SSL_read(_ssl, chunk, static_cast<int>(most))
                                      : static_cast<int>(recv(_fd, chunk, most, 0));
        if (n <= 0) {
            _end = _Ended(n);
            return false;
        }
        _received.append(chunk, static_cast<size_t>(n));
        _total += static_cast<uint64_t>(n);
        if (bytesPerSecond > 0) {
            if (_paced == 0)
                _paceStart = std::chrono::steady_clock::now();
            _paced += static_cast<uint64_t>(n);
            std::this_thread::sleep_until(_paceStart +
                                          std::chrono::microseconds(_paced * 1000000 / bytesPerSecond));
        }
        return true;
    }

    // What a read that returned n tells of the end.
    LinkEnd _Ended(int n) const
    {
        const int error = errno;
        if (_ssl == nullptr) {
            if (n == 0)
                return LinkEnd::Closed;
            return error == ECONNRESET || error == EPIPE     ? LinkEnd::Reset
                   : error == EAGAIN || error == EWOULDBLOCK ? LinkEnd::TimedOut
                                                             : LinkEnd::Failed;
        }
        switch (SSL_get_error(_ssl, n)) {
        case SSL_ERROR_ZERO_RETURN:
            return LinkEnd::CloseNotify;
        case SSL_ERROR_SSL:
            return ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING
                       ? LinkEnd::UnexpectedEof
                       : LinkEnd::Failed;
        case SSL_ERROR_SYSCALL:
            return error == ECONNRESET || error == EPIPE     ? LinkEnd::Reset
                   : error == EAGAIN || error == EWOULDBLOCK ? LinkEnd::TimedOut
                   : n == 0                                  ? LinkEnd::UnexpectedEof
                                                             : LinkEnd::Failed;
        default:
            return LinkEnd::Failed;
        }
    }

    const LinkMode _mode;
    LinkEnd _end = LinkEnd::Open;
    std::string _received;
    uint64_t _total = 0;
    uint64_t _paced = 0;
    std::chrono::steady_clock::time_point _paceStart;
    int _fd = -1;
    bool _connected = false;
    SSL_CTX* _context = nullptr;
    SSL* _ssl = nullptr;
};

}  // namespace web_test
