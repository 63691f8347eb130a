// src/net/interface_listing.cpp
#include "net/interface_listing.h"

#include "common/text/text_convert.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <memory>
#include <sstream>

namespace Network {

namespace {

// Reads the machine's IPv4 and hardware addresses from getifaddrs and turns them into values in
// host byte order or into text. Every listing takes a fresh system list, held by a unique_ptr that
// frees it, and copies what it needs out before the list goes; nothing is cached between calls.
// One listing merges the system's separate entries for an interface under its name and leaves out
// interfaces that are down, while the other appends one flat record per IPv4 address. Address text
// and network tests both go through the four-part form, so they share one byte order.
struct IfAddrsDeleter
{
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};
using IfAddrsList = std::unique_ptr<ifaddrs, IfAddrsDeleter>;

// False when the system cannot list its interfaces; an empty list is a success.
bool ReadSystemList(IfAddrsList& out)
{
    ifaddrs* list = nullptr;
    // The list is owned only after success; on failure out keeps what it held, which is null for
    // both callers here.
    if (getifaddrs(&list) != 0) {
        return false;
    }
    out.reset(list);
    return true;
}

std::string DottedText(uint64_t value)
{
    return IpAddrParts(value).ToString();
}

IpAddrParts Masked(const IpAddrParts& address, const IpAddrParts& mask)
{
    IpAddrParts result;
    for (size_t i = 0; i < 4; ++i) {
        result.parts[i] = static_cast<uint16_t>(address.parts[i] & mask.parts[i]);
    }
    return result;
}

}  // namespace

// The value must already be in host byte order: 0xC0000201 gives 192, 0, 2, 1.
IpAddrParts::IpAddrParts(uint64_t value)
    : parts{static_cast<uint16_t>((value >> 24) & 0xFFFF), static_cast<uint16_t>((value >> 16) & 0xFF),
            static_cast<uint16_t>((value >> 8) & 0xFF), static_cast<uint16_t>(value & 0xFF)}
{}

IpAddrParts::IpAddrParts(const std::wstring& text)
{
    // split yields no piece after a final separator, so "192.0.2.1." still counts as four pieces,
    // while "192.0.2." has three and leaves all parts 0.
    const std::vector<std::wstring> pieces = split(text, L'.');
    if (pieces.size() != 4) {
        return;
    }
    for (size_t i = 0; i < 4; ++i) {
        parts[i] = static_cast<uint16_t>(std::stoi(pieces[i]));
    }
}

std::string IpAddrParts::ToString() const
{
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]) + "." +
           std::to_string(parts[3]);
}

bool IpAddrParts::IsIpBelongsToNetwork(const IpAddrParts& network, const IpAddrParts& mask) const
{
    // Both sides are masked, so network may be any address inside the network, not just its base
    // address.
    return Masked(*this, mask).parts == Masked(network, mask).parts;
}

std::string InterfaceAddress::IpAddressToString() const
{
    return DottedText(address);
}

std::string InterfaceAddress::MaskToString() const
{
    return DottedText(mask);
}

std::wstring InterfaceAddress::IpAddressToWString() const
{
    return text::UTF8_UTF16(IpAddressToString());
}

std::wstring InterfaceAddress::MaskToWString() const
{
    return text::UTF8_UTF16(MaskToString());
}

bool InterfaceAddress::IsIpBelongsToNetwork(const IpAddrParts& other) const
{
    // An address listed without a net mask has mask 0, which clears both sides, so every other
    // address then counts as belonging.
    return other.IsIpBelongsToNetwork(IpAddrParts(address), IpAddrParts(mask));
}

std::string InterfaceMacAddress::ToString() const
{
    // The empty test has to come first, since front() on an empty vector is undefined.
    if (empty() || front() == 0) {
        return {};
    }
    std::string result;
    char octet[4];
    for (size_t i = 0; i < size(); ++i) {
        std::snprintf(octet, sizeof octet, "%02x", (*this)[i]);
        if (i != 0) {
            result += ':';
        }
        result += octet;
    }
    return result;
}

std::wstring InterfaceMacAddress::ToWString() const
{
    return text::UTF8_UTF16(ToString());
}

std::map<std::wstring, InterfaceConfig> get_local_interfaces()
{
    std::map<std::wstring, InterfaceConfig> result;
    IfAddrsList list;
    // The result can be ignored: a failed read leaves list null, the loop does not run and the map
    // comes back empty.
    ReadSystemList(list);
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs may give an entry without an address, so the pointer is tested before the
        // family is read through it.
        if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0 || entry->ifa_name == nullptr) {
            continue;
        }
        // An interface has one entry for each address and another for its link layer; indexing the
        // map by name gathers them in one config, whichever comes first.
        if (entry->ifa_addr->sa_family == AF_INET) {
            InterfaceAddress address;
            // The socket structure holds the address in network byte order, while the shifts in
            // IpAddrParts expect host order.
            address.address = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
            if (entry->ifa_netmask != nullptr) {
                address.mask =
                    ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
            }
            result[text::UTF8_UTF16(entry->ifa_name)].addresses.push_back(address);
        } else if (entry->ifa_addr->sa_family == AF_PACKET) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
            // The reported length is capped at the size of the array, so the copy below cannot
            // read past it.
            const size_t length = std::min<size_t>(link->sll_halen, sizeof link->sll_addr);
            // Skipping before the map is indexed means such an entry creates no config by itself;
            // the interface appears only if it also has an IPv4 entry, and then with an empty mac.
            if (length == 0 || link->sll_addr[0] == 0) {
                continue;
            }
            result[text::UTF8_UTF16(entry->ifa_name)].mac.assign(link->sll_addr, link->sll_addr + length);
        }
    }
    return result;
}

std::map<std::wstring, InterfaceConfig> GetInterfaces()
{
    return get_local_interfaces();
}

std::optional<InterfaceMacAddress> GetMacAddress(const std::wstring& ip)
{
    for (const auto& [name, config] : get_local_interfaces()) {
        for (const InterfaceAddress& address : config.addresses) {
            if (address.IpAddressToWString() == ip) {
                // This may be an empty address, when the interface has no usable hardware address;
                // nullopt means only that no interface has the IP.
                return config.mac;
            }
        }
    }
    return std::nullopt;
}

std::vector<std::wstring> split(const std::wstring& text, wchar_t separator)
{
    std::vector<std::wstring> pieces;
    std::wistringstream stream(text);
    std::wstring piece;
    while (std::getline(stream, piece, separator)) {
        pieces.push_back(piece);
    }
    return pieces;
}

}  // namespace Network

namespace os {

bool EnumareteNetworkInterfaces(std::vector<IfAddr>& list)
{
    Network::IfAddrsList systemList;
    if (!Network::ReadSystemList(systemList)) {
        return false;
    }
    for (const ifaddrs* entry = systemList.get(); entry != nullptr; entry = entry->ifa_next) {
        // Unlike get_local_interfaces, this does not test IFF_UP, and it drops an address without
        // a net mask instead of giving it mask 0.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
            entry->ifa_name == nullptr || entry->ifa_netmask == nullptr) {
            continue;
        }
        char address[32];
        char mask[32];
        // NI_NUMERICHOST keeps this a pure formatting step with no name lookup; a dotted IPv4 text
        // needs at most 16 bytes with its terminator. A failure drops this entry only.
        if (getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), address, sizeof address, nullptr, 0,
                        NI_NUMERICHOST) != 0 ||
            getnameinfo(entry->ifa_netmask, sizeof(sockaddr_in), mask, sizeof mask, nullptr, 0,
                        NI_NUMERICHOST) != 0) {
            continue;
        }
        list.push_back(IfAddr{entry->ifa_name, address, mask});
    }
    return true;
}

}  // namespace os
