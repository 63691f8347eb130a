// src/net/sock_addr.h
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace Network {

// An IPv4 socket address laid out exactly as sockaddr_in, so that it goes to the socket calls as it is.
// The address 0.255.255.0 with port 0 marks "never set"; 0.0.0.0 is a set address (any interface).
// Every setting operation starts from the unset state, so a failed one leaves the address unset.
class SockAddr
{
public:
    SockAddr() { Clear(); }
    SockAddr(const wchar_t* host, int port);
    // "host:port"; a text without ':' leaves the address unset.
    explicit SockAddr(const wchar_t* hostAndPort);

    // Resolves the host (numeric or through the system resolver) and keeps the low 16 bits of port.
    bool Set(const wchar_t* host, int port);
    bool Set(const std::wstring& host, int port) { return Set(host.c_str(), port); }
    bool SetIP(const std::wstring& host) { return Set(host.c_str(), 0); }
    // Splits at the first ':'; the port is read like wcstol does.
    bool Set(const wchar_t* hostAndPort);
    bool Set(const std::wstring& hostAndPort) { return Set(hostAndPort.c_str()); }
    void Clear();

    bool IsSet() const;
    bool IsAddressAndPortSet() const { return IsSet() && _addr.sin_port != 0; }
    // Network byte order, as stored.
    std::uint32_t GetIPasBin() const { return _addr.sin_addr.s_addr; }
    // Host byte order.
    std::uint16_t GetPort() const { return ntohs(_addr.sin_port); }

    operator sockaddr_in*() { return &_addr; }
    operator const sockaddr_in*() const { return &_addr; }

    bool operator==(const SockAddr& other) const;
    bool operator!=(const SockAddr& other) const { return !(*this == other); }
    bool operator<(const SockAddr& other) const;

    std::wstring ToString() const;
    std::wstring ToStringWithoutPort() const;

private:
    sockaddr_in _addr;
};

static_assert(sizeof(SockAddr) == sizeof(sockaddr_in));

// What a configured host text comes to, judged as SockAddr::Set takes it.
enum class HostResolution
{
    Resolved,  // an IPv4 address, possibly one the machine lacks today (an interface may bring it)
    Never,     // no address, and none will come of the text as it stands
    NotNow,    // a name the resolver could not answer for now (no name server reached): it may resolve later
};

// The IPv4 address a host text gives SockAddr::Set, found the same way but logging nothing, for a check
// that judges a configured address before any socket takes it. Never, with what is wrong in `why` ("is an
// IPv6 address: ..."), for a text that can never give one: empty, holding a blank or a control character,
// an IPv6 address, numbers that are no IPv4 address ("999.1.1.1": a host name never ends in a number), or
// a name the resolver says does not exist. NotNow, with `why`, for a name the resolver could not answer
// for at all: at a start before the network is up, a good name must not be taken for a bad one.
HostResolution ResolveIPv4Host(std::wstring_view host, in_addr& address, std::wstring& why);

// What a host text is before any name server is asked.
enum class HostText
{
    Address,  // an IPv4 address in one of the spellings the sockets take ("127.1", "2130706433")
    Name,     // a host name: only a lookup tells what it gives
    Never,    // no address and no name, with what is wrong in `why`, as ResolveIPv4Host says it
};

// Judges the host text as ResolveIPv4Host does, looking no name up, so that it never waits on the
// network: the address of an Address in `address`.
HostText ReadIPv4HostText(std::wstring_view host, in_addr& address, std::wstring& why);

}  // namespace Network
