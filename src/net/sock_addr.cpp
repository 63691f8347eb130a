// src/net/sock_addr.cpp
#include "net/sock_addr.h"

#include "common/err_info.h"
#include "common/text/string_format.h"
#include "common/text/text_convert.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>
#include <cwchar>
#include <cwctype>

namespace Network {

namespace {

// 0.255.255.0 as the bytes 00 FF FF 00 in memory.
constexpr unsigned char kUnsetBytes[4] = {0x00, 0xFF, 0xFF, 0x00};

// The bytes are copied as they lie in memory, so the word compares directly with s_addr, which is
// kept in network byte order. No htonl is needed: the pattern reads the same from both ends and
// gives 0x00FFFF00 on either kind of machine.
std::uint32_t UnsetWord()
{
    std::uint32_t word;
    std::memcpy(&word, kUnsetBytes, sizeof(word));
    return word;
}

const char* const kSockAddrSource = "subm_common/src/INet";

// The first IPv4 address the system resolver gives for the host; the resolver's code otherwise
// (EAI_NONAME when it answers with no IPv4 address).
int ResolveFirstIPv4(const std::string& host, sockaddr_in& out, int flags = 0)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_flags = flags;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    // An answer with code 0 but no list becomes EAI_NONAME, so callers need to test only for a
    // nonzero result.
    if (rc != 0 || !list) {
        if (list) {
            freeaddrinfo(list);
        }
        return rc != 0 ? rc : EAI_NONAME;
    }
    int found = EAI_NONAME;
    // The length is checked before a whole sockaddr_in is copied. If no entry fits, out stays
    // untouched and the list is still freed below.
    for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
        if (entry->ai_addr && entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            std::memcpy(&out, entry->ai_addr, sizeof(sockaddr_in));
            found = 0;
            break;
        }
    }
    freeaddrinfo(list);
    return found;
}

std::wstring QuotedHost(std::wstring_view host)
{
    return L"\"" + std::wstring(host) + L"\"";
}

// The address the resolver gave, unless the sockets would take it for none.
HostResolution AcceptResolved(std::wstring_view host, const sockaddr_in& resolved, in_addr& address,
                              std::wstring& why)
{
    if (resolved.sin_addr.s_addr == UnsetWord()) {
        why = QuotedHost(host) + L" gives 0.255.255.0, which the sockets take for no address";
        return HostResolution::Never;
    }
    address = resolved.sin_addr;
    return HostResolution::Resolved;
}

// True when the last label of the host is a number (digits, or "0x" and hex digits): a host name never
// ends in one, so the text means an address.
bool EndsInNumber(std::wstring_view host)
{
    // One closing dot, as in a fully qualified name, is dropped first: "10.0.0.1." is judged by
    // its label "1", not by the empty text after the dot.
    if (!host.empty() && host.back() == L'.') {
        host.remove_suffix(1);
    }
    const size_t dot = host.rfind(L'.');
    std::wstring_view label = dot == std::wstring_view::npos ? host : host.substr(dot + 1);
    // At least one character must follow the prefix. In "10.0x1F" the label becomes "1F" and
    // passes as hex, while a bare "0x" stays as it is and fails at the 'x'.
    const bool hex = label.size() > 2 && label[0] == L'0' && (label[1] == L'x' || label[1] == L'X');
    if (hex) {
        label.remove_prefix(2);
    }
    if (label.empty()) {
        return false;
    }
    for (const wchar_t c : label) {
        const bool digit = c >= L'0' && c <= L'9';
        const bool hexLetter = (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
        if (!digit && !(hex && hexLetter)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Runs the cheap text tests first and hands only a text ending in a number to the numeric parser.
// The address is written only for Address and why only for Never; a Name leaves both as they were.
HostText ReadIPv4HostText(std::wstring_view host, in_addr& address, std::wstring& why)
{
    const std::wstring quoted = QuotedHost(host);
    if (host.empty()) {
        why = L"is empty";
        return HostText::Never;
    }
    // An embedded null is caught here too, being below the blank; otherwise c_str() would cut the
    // text there and a different host would be judged.
    for (const wchar_t c : host) {
        if (c <= L' ' || c == 0x7F || std::iswspace(static_cast<wint_t>(c))) {
            why = quoted + L" holds a blank or a control character: it is no address or host name";
            return HostText::Never;
        }
    }
    const std::string utf8 = text::UTF16_UTF8(std::wstring(host));
    if (host.find(L':') != std::wstring_view::npos) {
        in6_addr ipv6{};
        why = inet_pton(AF_INET6, utf8.c_str(), &ipv6) == 1
                  ? quoted + L" is an IPv6 address: the drivers speak IPv4 only"
                  : quoted + L" is no IPv4 address or host name (a port has a member of its own)";
        return HostText::Never;
    }
    if (!EndsInNumber(host)) {
        return HostText::Name;
    }
    sockaddr_in resolved{};
    if (ResolveFirstIPv4(utf8, resolved, AI_NUMERICHOST) != 0) {
        why = quoted + L" is not an IPv4 address (four numbers from 0 to 255, such as 192.0.2.1)";
        return HostText::Never;
    }
    return AcceptResolved(host, resolved, address, why) == HostResolution::Resolved ? HostText::Address
                                                                                    : HostText::Never;
}

HostResolution ResolveIPv4Host(std::wstring_view host, in_addr& address, std::wstring& why)
{
    // Settling the text first means that only a Name reaches the lookup below, which can block on
    // the network.
    switch (ReadIPv4HostText(host, address, why)) {
    case HostText::Address:
        return HostResolution::Resolved;
    case HostText::Never:
        return HostResolution::Never;
    case HostText::Name:
        break;
    }
    sockaddr_in resolved{};
    if (const int rc = ResolveFirstIPv4(text::UTF16_UTF8(std::wstring(host)), resolved); rc != 0) {
        why =
            QuotedHost(host) + L" does not resolve to an IPv4 address: " + text::UTF8_UTF16(gai_strerror(rc));
        // No answer is not "no such name": the name server may be out of reach for a while.
        return rc == EAI_AGAIN || rc == EAI_SYSTEM || rc == EAI_MEMORY ? HostResolution::NotNow
                                                                       : HostResolution::Never;
    }
    return AcceptResolved(host, resolved, address, why);
}

SockAddr::SockAddr(const wchar_t* host, int port)
{
    Set(host, port);
}

SockAddr::SockAddr(const wchar_t* hostAndPort)
{
    // The address member has no initializer, so it must be given the unset value even when the
    // text is null or has no ':' and Set() is not called.
    Clear();
    if (hostAndPort && std::wcschr(hostAndPort, L':')) {
        Set(hostAndPort);
    }
}

// Zeroes the port and padding as well and keeps the family at AF_INET, so any two cleared
// addresses compare equal.
void SockAddr::Clear()
{
    std::memset(&_addr, 0, sizeof(_addr));
    _addr.sin_family = AF_INET;
    _addr.sin_addr.s_addr = UnsetWord();
}

bool SockAddr::IsSet() const
{
    return _addr.sin_addr.s_addr != UnsetWord();
}

bool SockAddr::Set(const wchar_t* host, int port)
{
    Clear();
    if (!host || !*host) {
        return false;
    }
    const std::string utf8 = text::UTF16_UTF8(host);
    sockaddr_in resolved{};
    if (const int rc = ResolveFirstIPv4(utf8, resolved); rc != 0) {
        ErrInfo err("Set", kSockAddrSource, 190);
        err.ApiError(static_cast<std::uint32_t>(rc),
                     wstring_format(L"Can not resolve host name '%ls'", host));
        return false;
    }
    std::memcpy(&_addr, &resolved, sizeof(sockaddr_in));
    std::memset(_addr.sin_zero, 0, sizeof(_addr.sin_zero));
    // The cast to unsigned gives a negative port a defined result before masking: 70000 is kept as
    // 4464 and -1 as 65535.
    _addr.sin_port = htons(static_cast<std::uint16_t>(static_cast<unsigned>(port) & 0xFFFFu));
    // A host that resolves to the unset marker itself is reported as a failure, though the lookup
    // worked.
    return IsSet();
}

bool SockAddr::Set(const wchar_t* hostAndPort)
{
    Clear();
    if (!hostAndPort) {
        return false;
    }
    const wchar_t* colon = std::wcschr(hostAndPort, L':');
    if (!colon) {
        return false;
    }
    const std::wstring host(hostAndPort, colon);
    const long port = std::wcstol(colon + 1, nullptr, 10);
    return Set(host.c_str(), static_cast<int>(port));
}

bool SockAddr::operator==(const SockAddr& other) const
{
    return _addr.sin_family == other._addr.sin_family &&
           _addr.sin_addr.s_addr == other._addr.sin_addr.s_addr && _addr.sin_port == other._addr.sin_port;
}

bool SockAddr::operator<(const SockAddr& other) const
{
    if (_addr.sin_family != other._addr.sin_family) {
        return static_cast<std::uint16_t>(_addr.sin_family) <
               static_cast<std::uint16_t>(other._addr.sin_family);
    }
    if (_addr.sin_addr.s_addr != other._addr.sin_addr.s_addr) {
        return _addr.sin_addr.s_addr < other._addr.sin_addr.s_addr;
    }
    return GetPort() < other.GetPort();
}

std::wstring SockAddr::ToStringWithoutPort() const
{
    char buffer[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &_addr.sin_addr, buffer, sizeof(buffer));
    return text::UTF8_UTF16(buffer);
}

std::wstring SockAddr::ToString() const
{
    return ToStringWithoutPort() + L":" + std::to_wstring(static_cast<int>(GetPort()));
}

}  // namespace Network
