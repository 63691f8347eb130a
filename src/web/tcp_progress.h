// src/web/tcp_progress.h
#pragma once

#include <chrono>
#include <cstdint>

namespace Web::Restinio {

// Bytes the kernel has received on a connected TCP socket so far, read or not; 0 when it cannot tell.
uint64_t TcpBytesReceived(int fd) noexcept;

// Bytes received on the socket that nobody has read yet.
uint64_t TcpBytesUnread(int fd) noexcept;

// Bytes sent on the socket that the peer has acknowledged so far, that is taken into its receive buffer;
// 0 when the kernel cannot tell.
uint64_t TcpBytesAcked(int fd) noexcept;

// Bytes written to the socket that the peer has not acknowledged yet, sent or still queued; 0 when the
// kernel cannot tell.
uint64_t TcpBytesNotAcked(int fd) noexcept;

// Has the kernel take no more writes while bytes it has not sent yet reach `bytes`, so that a write
// completes only once its tail is that close to the client (the kernel's own buffer would grow to
// megabytes). False when the option could not be set.
bool TcpLimitUnsent(int fd, int bytes) noexcept;

// Whether a client takes what is sent to it fast enough to keep its connection: it must acknowledge some
// byte within the stall limit and, over every window, at least minRate bytes a second on average. A
// client that trickles its answers away would otherwise hold its connection, and what is queued for it,
// for as long as it likes. Watched only while output waits for the client.
class AnswerPace
{
public:
    using Clock = std::chrono::steady_clock;

    enum class Verdict
    {
        Keep,
        Stalled,  // nothing taken within the stall limit
        TooSlow,  // less than the rate over the window
    };

    AnswerPace() = default;
    AnswerPace(Clock::duration stall, Clock::duration window, uint64_t minRate) noexcept
        : _stall(stall), _window(window), _minRate(minRate)
    {}

    // Output starts waiting for the client; nothing changes while it is watched already.
    void Begin(Clock::time_point now, uint64_t acked) noexcept;
    // Nothing waits for the client any more.
    void End() noexcept { _watching = false; }
    bool Watching() const noexcept { return _watching; }
    // How often Look should be called while watching.
    Clock::duration Period() const noexcept { return _stall < _window ? _stall : _window; }
    Clock::duration Stall() const noexcept { return _stall; }
    // The verdict on the client that has acknowledged `acked` bytes by now; watching begins when it has
    // not yet.
    Verdict Look(Clock::time_point now, uint64_t acked) noexcept;
    // For the record of a client let go as too slow: what it took over the window that failed.
    uint64_t WindowBytes() const noexcept { return _windowBytes; }
    Clock::duration WindowTime() const noexcept { return _windowTime; }

private:
    Clock::duration _stall = std::chrono::seconds(10);
    Clock::duration _window = std::chrono::seconds(30);
    uint64_t _minRate = 1024;
    bool _watching = false;
    uint64_t _lastAcked = 0;
    Clock::time_point _progress;  // when _lastAcked was first seen
    uint64_t _windowAcked = 0;
    Clock::time_point _windowStart;
    uint64_t _windowBytes = 0;
    Clock::duration _windowTime{};
};

}  // namespace Web::Restinio
