// src/web/tcp_progress.h
#pragma once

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

}  // namespace Web::Restinio
