// src/net/sock_addr.cpp
#include "net/sock_addr.h"

#include "common/err_info.h"
#include "common/text/string_format.h"
#include "common/text/text_convert.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>
#include <cwchar>

namespace Network {

namespace {

// 0.255.255.0 as the bytes 00 FF FF 00 in memory.
constexpr unsigned char kUnsetBytes[4] = {0x00, 0xFF, 0xFF, 0x00};

std::uint32_t UnsetWord()
{
    std::uint32_t word;
    std::memcpy(&word, kUnsetBytes, sizeof(word));
    return word;
}

const char* const kSockAddrSource = "subm_common/src/INet";

}  // namespace

SockAddr::SockAddr(const wchar_t* host, int port)
{
    Set(host, port);
}

SockAddr::SockAddr(const wchar_t* hostAndPort)
{
    Clear();
    if (hostAndPort && std::wcschr(hostAndPort, L':')) {
        Set(hostAndPort);
    }
}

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
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(utf8.c_str(), nullptr, &hints, &list);
    if (rc != 0 || !list) {
        if (list) {
            freeaddrinfo(list);
        }
        ErrInfo err("Set", kSockAddrSource, 190);
        err.ApiError(static_cast<std::uint32_t>(rc),
                     wstring_format(L"Can not resolve host name '%ls'", host));
        return false;
    }
    bool found = false;
    for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
        if (entry->ai_addr && entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            std::memcpy(&_addr, entry->ai_addr, sizeof(sockaddr_in));
            found = true;
            break;
        }
    }
    freeaddrinfo(list);
    if (!found) {
        ErrInfo err("Set", kSockAddrSource, 205);
        err.StrError(wstring_format(L"Can not resolve host name '%ls'", host));
        return false;
    }
    std::memset(_addr.sin_zero, 0, sizeof(_addr.sin_zero));
    _addr.sin_port = htons(static_cast<std::uint16_t>(static_cast<unsigned>(port) & 0xFFFFu));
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
