// src/web/tcp_progress.h
#pragma once

#include <cstdint>

namespace Web::Restinio {

// Bytes the kernel has received on a connected TCP socket so far, read or not; 0 when it cannot tell.
uint64_t TcpBytesReceived(int fd) noexcept;

// Bytes received on the socket that nobody has read yet.
uint64_t TcpBytesUnread(int fd) noexcept;

}  // namespace Web::Restinio
