// src/core/net_interface.h
#pragma once

#include "common/json/json_value.h"
#include "common/text/enum_convert.h"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <unordered_map>

namespace Network {

enum class InterfaceType : int32_t
{
    Undefined = -1,
    Loopback = 0,
    Ethernet = 1,
};

enum class InterfaceState : int32_t
{
    Undefined = -1,
    Down = 0,
    NoCarrier = 1,
    Dormant = 2,
    Running = 3,
};

enum class AddressScope : int32_t
{
    Abonent = 0,  // the kernel's "nowhere" scope
    Host = 1,
    Link = 2,
    Global = 3,
};

enum class AddressFamily : int32_t
{
    Unspecified = 0,
    V4 = 1,
    V6 = 2,
};

extern const cmn::EnumConvert<InterfaceType> IfaceTypeConv;
extern const cmn::EnumConvert<InterfaceState> IfaceStateConv;
extern const cmn::EnumConvert<AddressScope> AddressScopeConv;
extern const cmn::EnumConvert<AddressFamily> AddressFamilyConv;

// Empty for a value not in the table.
std::wstring InterfaceType2Str(InterfaceType type);
std::wstring InterfaceState2Str(InterfaceState state);
// 0 for a text not in the table.
InterfaceType Str2InterfaceType(std::wstring_view text);
InterfaceState Str2InterfaceState(std::wstring_view text);

std::ostream& operator<<(std::ostream& out, InterfaceType type);
std::ostream& operator<<(std::ostream& out, InterfaceState state);
std::ostream& operator<<(std::ostream& out, AddressScope scope);

namespace ethernet {

// A 48-bit hardware address, octets in transmission order; a new one is all zero.
class Address
{
public:
    Address() = default;
    Address(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f) : _octets{a, b, c, d, e, f} {}
    // Copies six bytes.
    explicit Address(const uint8_t* octets);

    bool IsBroadcast() const;
    bool IsMulticast() const;
    bool IsNull() const;
    // Six two-digit lower-case hexadecimal octets with separator between them.
    std::string ToString(char separator) const;
    // Six groups of one or two hex digits, all separated by ':' or all by '-'; anything else gives the
    // null address.
    static Address FromString(const std::string& text);

    const std::array<uint8_t, 6>& Octets() const { return _octets; }
    bool operator==(const Address&) const = default;

private:
    std::array<uint8_t, 6> _octets{};
};

Address GetBroadcastAddress();
Address GetDefaultMulticastAddress();

std::ostream& operator<<(std::ostream& out, const Address& address);

}  // namespace ethernet

// One IP address of an interface.
class NetAddress
{
public:
    using AddrImpl = boost::asio::ip::address;

    NetAddress() = default;
    NetAddress(const NetAddress&) = default;
    NetAddress(NetAddress&&) = default;
    NetAddress& operator=(const NetAddress&) = default;
    NetAddress& operator=(NetAddress&&) = default;
    virtual ~NetAddress() = default;

    void setIp(const AddrImpl& ip) { _ip = ip; }
    void setBroadcast(const AddrImpl& broadcast) { _broadcast = broadcast; }
    // Throw boost::system::system_error for a text that is no address and keep the old value.
    void setIp(const std::wstring& text);
    void setBroadcast(const std::wstring& text);
    const AddrImpl& getIp() const { return _ip; }
    const AddrImpl& getBroadcast() const { return _broadcast; }
    std::string getIpString() const { return _ip.to_string(); }
    std::string getBroadcastString() const { return _broadcast.to_string(); }

    bool IsIpUnspecified() const { return _ip.is_unspecified(); }
    bool IsIpLoopback() const { return _ip.is_loopback(); }
    bool IsIpMulticast() const { return _ip.is_multicast(); }

    AddressFamily GetFamily() const { return _family; }
    void SetFamily(AddressFamily family) { _family = family; }
    AddressScope GetScope() const { return _scope; }
    void SetScope(AddressScope scope) { _scope = scope; }
    uint32_t GetFlags() const { return _flags; }
    void SetFlags(uint32_t flags) { _flags = flags; }
    uint8_t GetPrefixLength() const { return _prefixLength; }
    void SetPrefixLength(uint8_t length) { _prefixLength = length; }

    void GetToJson(JSON::Value& out) const;
    // Lets the parse error out when "IP" or "Broadcast" is missing or no address; true otherwise.
    bool SetFromJson(const JSON::Value& in);

    // By IP only: IPv4 before IPv6.
    bool operator<(const NetAddress& other) const { return _ip < other._ip; }

private:
    AddrImpl _ip{boost::asio::ip::address_v4()};
    AddrImpl _broadcast{boost::asio::ip::address_v4()};
    AddressFamily _family = AddressFamily::Unspecified;
    AddressScope _scope = AddressScope::Abonent;
    uint32_t _flags = 0;
    uint8_t _prefixLength = 0;
};

// IP text, "/" and the prefix length.
std::ostream& operator<<(std::ostream& out, const NetAddress& address);

// One network interface with its IP addresses, at most one per IP text.
class NetInterface
{
public:
    using AddressTable = std::unordered_map<std::string, NetAddress>;

    bool IsUp() const { return (_flags & 0x1) != 0; }
    bool CanBroadcast() const { return (_flags & 0x2) != 0; }
    bool IsLoopback() const { return (_flags & 0x8) != 0; }
    bool IsPointToPoint() const { return (_flags & 0x10) != 0; }
    bool CanMulticast() const { return (_flags & 0x1000) != 0; }

    int32_t GetIndex() const { return _index; }
    const std::string& GetName() const { return _name; }
    InterfaceType GetType() const { return _type; }
    uint32_t GetFlags() const { return _flags; }
    InterfaceState GetState() const { return _state; }
    uint32_t GetMtu() const { return _mtu; }
    const ethernet::Address& GetEthernetAddress() const { return _ethernetAddress; }
    const ethernet::Address& GetEthernetBroadcastAddress() const { return _ethernetBroadcastAddress; }
    const AddressTable& GetAddresses() const { return _addresses; }

    void SetIndex(int32_t index) { _index = index; }
    void SetName(const std::string& name) { _name = name; }
    void SetType(InterfaceType type) { _type = type; }
    void SetFlags(uint32_t flags) { _flags = flags; }
    void SetEthernetAddress(const ethernet::Address& address) { _ethernetAddress = address; }
    void SetEthernetBroadcastAddress(const ethernet::Address& address)
    {
        _ethernetBroadcastAddress = address;
    }
    // True when the value changed.
    bool SetState(InterfaceState state);
    bool SetMtu(uint32_t mtu);

    // False, changing nothing, for an unspecified IP or an IP text already present.
    bool AddNetworkAddress(const NetAddress& address);
    // Compares only the IP text.
    bool RemoveNetworkAddress(const NetAddress& address);
    bool HasAddress(const std::string& ipText) const { return _addresses.count(ipText) != 0; }

    void GetToJson(JSON::Value& out) const;
    // Throws JSON::Exception when "Addresses" is missing; false when an address element fails.
    bool SetFromJson(const JSON::Value& in);

private:
    int32_t _index = 0;
    std::string _name;
    InterfaceType _type = InterfaceType::Undefined;
    uint32_t _flags = 0;
    InterfaceState _state = InterfaceState::Undefined;
    uint32_t _mtu = 0;
    ethernet::Address _ethernetAddress;
    ethernet::Address _ethernetBroadcastAddress;
    AddressTable _addresses;
};

// Names of the set link flags joined by ",", bits above the known ones as one hex number.
std::string LinkFlagsToString(uint32_t flags);

// Several lines in the manner of "ip addr".
std::ostream& operator<<(std::ostream& out, const NetInterface& netInterface);

}  // namespace Network
