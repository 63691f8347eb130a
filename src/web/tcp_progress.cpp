// src/web/tcp_progress.cpp
// Its own unit: the kernel's struct tcp_info, which has the byte counts, clashes with glibc's older one
// that Asio brings in.
#include "web/tcp_progress.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace Web::Restinio {

// Reads a socket's TCP byte counts from the kernel and judges by the acknowledged count whether a
// client takes its output fast enough. The count functions give 0 when the call fails or, with
// tcp_info, when the kernel's struct ends before the wanted field. AnswerPace calls none of them:
// its caller passes the time and the count to Look, which runs a stall timer and a rate window
// side by side.
uint64_t TcpBytesReceived(int fd) noexcept
{
    tcp_info info{};
    socklen_t size = sizeof(info);
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_bytes_received) + sizeof(info.tcpi_bytes_received))
        return 0;
    return info.tcpi_bytes_received;
}

uint64_t TcpBytesUnread(int fd) noexcept
{
    int unread = 0;
    return ioctl(fd, SIOCINQ, &unread) == 0 && unread > 0 ? static_cast<uint64_t>(unread) : 0;
}

uint64_t TcpBytesAcked(int fd) noexcept
{
    tcp_info info{};
    socklen_t size = sizeof(info);
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked))
        return 0;
    return info.tcpi_bytes_acked;
}

uint64_t TcpBytesNotAcked(int fd) noexcept
{
    int queued = 0;
    return ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0 ? static_cast<uint64_t>(queued) : 0;
}

bool TcpLimitUnsent(int fd, int bytes) noexcept
{
    return setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes) == 0;
}

void AnswerPace::Begin(Clock::time_point now, uint64_t acked) noexcept
{
    // Restarting here would push both limits back each time more output is queued.
    if (_watching)
        return;
    _watching = true;
    _lastAcked = _windowAcked = acked;
    _progress = _windowStart = now;
}

AnswerPace::Verdict AnswerPace::Look(Clock::time_point now, uint64_t acked) noexcept
{
    if (!_watching) {
        Begin(now, acked);
        return Verdict::Keep;
    }
    if (acked != _lastAcked) {
        _lastAcked = acked;
        _progress = now;
    } else if (now - _progress >= _stall) {
        return Verdict::Stalled;
    }
    const Clock::duration elapsed = now - _windowStart;
    if (elapsed < _window)
        return Verdict::Keep;
    // A count the kernel could not give reads as 0, and takes nothing.
    const uint64_t taken = acked >= _windowAcked ? acked - _windowAcked : 0;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // The real elapsed time counts, not the nominal window: at 1024 bytes a second a look after 30
    // s needs 30720 bytes, one after 40 s needs 40960.
    if (static_cast<double>(taken) < static_cast<double>(_minRate) * seconds) {
        _windowBytes = taken;
        _windowTime = elapsed;
        return Verdict::TooSlow;
    }
    // The next window starts from zero, so a surplus from this one is not carried over.
    _windowStart = now;
    _windowAcked = acked;
    return Verdict::Keep;
}

}  // namespace Web::Restinio
