// src/net/interface_listing.h
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Network {

// The four parts of an IPv4 address, most significant first.
class IpAddrParts
{
public:
    IpAddrParts() = default;
    // From the 32-bit value in host byte order.
    explicit IpAddrParts(uint64_t value);
    // Dotted text: with four pieces each is read by std::stoi (which throws for a piece without a
    // leading number); any other number of pieces gives 0.0.0.0. Parts above 255 are kept.
    explicit IpAddrParts(const std::wstring& text);

    std::string ToString() const;
    // Whether this address lies in the network: all four parts, masked, equal the masked network.
    bool IsIpBelongsToNetwork(const IpAddrParts& network, const IpAddrParts& mask) const;

    std::array<uint16_t, 4> parts{};
};

// One IPv4 address of an interface with its net mask (0 when there is none), host byte order.
struct InterfaceAddress
{
    uint64_t address = 0;
    uint64_t mask = 0;

    std::string IpAddressToString() const;
    std::string MaskToString() const;
    std::wstring IpAddressToWString() const;
    std::wstring MaskToWString() const;
    // Whether other lies in this address's network under this mask, all four parts compared.
    bool IsIpBelongsToNetwork(const IpAddrParts& other) const;
};

// A hardware address; empty when the interface reports none.
class InterfaceMacAddress : public std::vector<uint8_t>
{
public:
    using std::vector<uint8_t>::vector;

    // Octets as two lower-case hex digits joined by ":"; empty when the first octet is 0.
    std::string ToString() const;
    std::wstring ToWString() const;
};

struct InterfaceConfig
{
    std::vector<InterfaceAddress> addresses;  // in the order the system lists them
    InterfaceMacAddress mac;
};

// Interfaces that are up, by name, with their IPv4 addresses and hardware addresses. An interface whose
// hardware address starts with 0 (the loopback) has none. Empty when the system list cannot be read.
std::map<std::wstring, InterfaceConfig> get_local_interfaces();
std::map<std::wstring, InterfaceConfig> GetInterfaces();

// The hardware address of the first interface, in name order, with exactly this IPv4 text; nothing
// when no interface has it.
std::optional<InterfaceMacAddress> GetMacAddress(const std::wstring& ip);

// The pieces between separators as a line reader sees them: none for an empty text, no empty piece
// after a final separator, an empty piece between two separators in a row.
std::vector<std::wstring> split(const std::wstring& text, wchar_t separator);

}  // namespace Network

namespace os {

struct IfAddr
{
    std::string name;
    std::string address;  // numeric dotted form
    std::string mask;
};

// Appends every IPv4 address of every interface, up or not; false, adding nothing, when the system list
// cannot be read.
bool EnumareteNetworkInterfaces(std::vector<IfAddr>& list);

}  // namespace os
