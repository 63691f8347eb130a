// src/core/net_interface.cpp
#include "core/net_interface.h"

#include "common/text/text_convert.h"

#include <cstdio>
#include <vector>

namespace Network {

// Turns interface and address records into JSON and printable text, and fills them again from
// JSON. Four tables pair enum values with names; JSON writing and reading share them, so a written
// name reads back as the same value. Reading goes through helpers that give a default when a
// member is missing or is not a text, while an IP or broadcast text that does not parse raises an
// exception. NetInterface keeps its addresses under their IP text, and adding, removing and
// loading all go by that key.
const cmn::EnumConvert<InterfaceType> IfaceTypeConv({
    {InterfaceType::Undefined, L"Undefined"},
    {InterfaceType::Loopback, L"Loopback"},
    {InterfaceType::Ethernet, L"Ethernet"},
});

const cmn::EnumConvert<InterfaceState> IfaceStateConv({
    {InterfaceState::Undefined, L"Undefined"},
    {InterfaceState::Down, L"Down"},
    {InterfaceState::NoCarrier, L"NoCarrier"},
    {InterfaceState::Dormant, L"Dormant"},
    {InterfaceState::Running, L"Running"},
});

const cmn::EnumConvert<AddressScope> AddressScopeConv({
    {AddressScope::Abonent, L"Abonent"},
    {AddressScope::Host, L"Host"},
    {AddressScope::Link, L"Link"},
    {AddressScope::Global, L"Global"},
});

const cmn::EnumConvert<AddressFamily> AddressFamilyConv({
    {AddressFamily::Unspecified, L"Unspecified"},
    {AddressFamily::V4, L"V4"},
    {AddressFamily::V6, L"V6"},
});

namespace {

// The member when it is a text, else null.
const std::wstring* TextMember(const JSON::Value& in, const wchar_t* key)
{
    // The type is tested first, so that a non-object record reads as one without the member
    // instead of reaching the lookup.
    if (in.Type() != JSON::ObjectType_t::Object) {
        return nullptr;
    }
    const JSON::Value* member = in.FindEx(key).second;
    if (member == nullptr || member->Type() != JSON::ObjectType_t::String) {
        return nullptr;
    }
    // The pointer refers to the text inside the JSON value, so callers must not keep it longer
    // than that value.
    return &static_cast<const std::wstring&>(*member);
}

// Tells a missing member from an unknown name. Without a "State" text the interface gets the
// caller's default, Undefined (-1), but a text such as "Bogus" goes through the table, which gives
// 0 for unknown names, and that is Down.
template <typename E>
E EnumMember(const JSON::Value& in, const wchar_t* key, const cmn::EnumConvert<E>& table, E absent)
{
    const std::wstring* text = TextMember(in, key);
    return text ? table.FromStr(*text) : absent;
}

// A missing member and a malformed text both end as the null address, so a caller that must tell
// them apart has to ask TextMember, as NetInterface::SetFromJson does for the broadcast address.
ethernet::Address EthernetMember(const JSON::Value& in, const wchar_t* key)
{
    const std::wstring* text = TextMember(in, key);
    return text ? ethernet::Address::FromString(text::UTF16_UTF8(*text)) : ethernet::Address();
}

// Uses the throwing form of make_address. The setters assign only after it returns, which is what
// keeps their old value on failure.
NetAddress::AddrImpl ParseAddress(const std::wstring& text)
{
    return boost::asio::ip::make_address(text::UTF16_UTF8(text));
}

}  // namespace

std::wstring InterfaceType2Str(InterfaceType type)
{
    return IfaceTypeConv.ToStr(type);
}

std::wstring InterfaceState2Str(InterfaceState state)
{
    return IfaceStateConv.ToStr(state);
}

InterfaceType Str2InterfaceType(std::wstring_view text)
{
    return IfaceTypeConv.FromStr(text);
}

InterfaceState Str2InterfaceState(std::wstring_view text)
{
    return IfaceStateConv.FromStr(text);
}

// The tables hold wide names, hence the conversion to UTF-8 for a narrow stream. A value outside
// the table prints as nothing.
std::ostream& operator<<(std::ostream& out, InterfaceType type)
{
    return out << text::UTF16_UTF8(IfaceTypeConv.ToStr(type));
}

std::ostream& operator<<(std::ostream& out, InterfaceState state)
{
    return out << text::UTF16_UTF8(IfaceStateConv.ToStr(state));
}

std::ostream& operator<<(std::ostream& out, AddressScope scope)
{
    return out << text::UTF16_UTF8(AddressScopeConv.ToStr(scope));
}

namespace ethernet {

// The caller must supply at least six readable bytes, since no length is passed.
Address::Address(const uint8_t* octets)
{
    for (size_t i = 0; i < _octets.size(); ++i) {
        _octets[i] = octets[i];
    }
}

bool Address::IsBroadcast() const
{
    for (uint8_t octet : _octets) {
        if (octet != 0xFF) {
            return false;
        }
    }
    return true;
}

// The low bit of the first octet marks a group address. 01:00:5e:00:00:01 has it set, and so does
// the broadcast address, so IsBroadcast must be asked first where the two matter separately.
bool Address::IsMulticast() const
{
    return (_octets[0] & 0x01) != 0;
}

bool Address::IsNull() const
{
    for (uint8_t octet : _octets) {
        if (octet != 0) {
            return false;
        }
    }
    return true;
}

// Six octets of two digits and five separators make 17 characters, 18 with the terminator, so the
// buffer is never filled.
std::string Address::ToString(char separator) const
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02x%c%02x%c%02x%c%02x%c%02x%c%02x", _octets[0], separator,
                  _octets[1], separator, _octets[2], separator, _octets[3], separator, _octets[4], separator,
                  _octets[5]);
    return buffer;
}

Address Address::FromString(const std::string& text)
{
    unsigned short groups[6] = {};
    char separators[5][2] = {};
    // Stays -1 unless the scan gets as far as %n, which is the last item of the format.
    int consumed = -1;
    // Each %2hx takes at most two characters and each %1[:-] one separator plus a terminator,
    // hence the arrays of two. A full match counts 11 items, six groups and five separators,
    // because %n is not counted.
    const int items =
        std::sscanf(text.c_str(), "%2hx%1[:-]%2hx%1[:-]%2hx%1[:-]%2hx%1[:-]%2hx%1[:-]%2hx%n", &groups[0],
                    separators[0], &groups[1], separators[1], &groups[2], separators[2], &groups[3],
                    separators[3], &groups[4], separators[4], &groups[5], &consumed);
    // Comparing with the text's size refuses trailing characters: "01:02:03:04:05:06x" matches all
    // 11 items but consumes 17 of 18 characters.
    if (items != 11 || consumed < 0 || static_cast<size_t>(consumed) != text.size()) {
        return Address();
    }
    // The scan accepts either separator at each place, so a mix such as "01:02-03:04:05:06" is
    // only refused here.
    for (const char* separator : separators) {
        if (separator[0] != separators[0][0]) {
            return Address();
        }
    }
    uint8_t octets[6];
    for (size_t i = 0; i < 6; ++i) {
        // The two characters may include a sign: "-1" scans as 0xFFFF and is refused here instead
        // of being cut down to 0xFF.
        if (groups[i] > 0xFF) {
            return Address();
        }
        octets[i] = static_cast<uint8_t>(groups[i]);
    }
    return Address(octets);
}

Address GetBroadcastAddress()
{
    return Address(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF);
}

Address GetDefaultMulticastAddress()
{
    // The first octet is odd, so IsMulticast holds for this address.
    return Address(0x01, 0x00, 0x5E, 0x00, 0x17, 0xAA);
}

std::ostream& operator<<(std::ostream& out, const Address& address)
{
    return out << address.ToString(':');
}

}  // namespace ethernet

void NetAddress::setIp(const std::wstring& text)
{
    _ip = ParseAddress(text);
}

void NetAddress::setBroadcast(const std::wstring& text)
{
    _broadcast = ParseAddress(text);
}

void NetAddress::GetToJson(JSON::Value& out) const
{
    out[L"IP"] = text::UTF8_UTF16(getIpString());
    out[L"Broadcast"] = text::UTF8_UTF16(getBroadcastString());
    out[L"Scope"] = AddressScopeConv.ToStr(_scope);
    out[L"Family"] = AddressFamilyConv.ToStr(_family);
    out[L"Flags"] = _flags;
    // uint8_t is a character type, so the cast makes sure a number is written.
    out[L"PrefixLength"] = static_cast<int>(_prefixLength);
}

// Members are assigned one by one. If the broadcast text fails to parse, the new IP is already in
// place while scope, family, flags and prefix length keep their old values.
bool NetAddress::SetFromJson(const JSON::Value& in)
{
    static const std::wstring empty;
    const std::wstring* ip = TextMember(in, L"IP");
    setIp(ip ? *ip : empty);
    const std::wstring* broadcast = TextMember(in, L"Broadcast");
    setBroadcast(broadcast ? *broadcast : empty);
    _scope = EnumMember(in, L"Scope", AddressScopeConv, AddressScope::Abonent);
    _family = EnumMember(in, L"Family", AddressFamilyConv, AddressFamily::Unspecified);
    _flags = in.TryGet<unsigned int>(L"Flags", 0u);
    // Only the low eight bits are kept, so 24 stays 24 while 256 becomes 0.
    _prefixLength = static_cast<uint8_t>(in.TryGet<unsigned int>(L"PrefixLength", 0u) & 0xFF);
    return true;
}

std::ostream& operator<<(std::ostream& out, const NetAddress& address)
{
    return out << address.getIpString() << "/" << static_cast<unsigned>(address.GetPrefixLength());
}

bool NetInterface::SetState(InterfaceState state)
{
    if (_state == state) {
        return false;
    }
    _state = state;
    return true;
}

bool NetInterface::SetMtu(uint32_t mtu)
{
    if (_mtu == mtu) {
        return false;
    }
    _mtu = mtu;
    return true;
}

bool NetInterface::AddNetworkAddress(const NetAddress& address)
{
    if (address.IsIpUnspecified()) {
        return false;
    }
    // An existing entry stays as it is, even when the new address differs in prefix length, scope
    // or flags. To replace it, remove the old one first.
    return _addresses.try_emplace(address.getIpString(), address).second;
}

bool NetInterface::RemoveNetworkAddress(const NetAddress& address)
{
    return _addresses.erase(address.getIpString()) != 0;
}

void NetInterface::GetToJson(JSON::Value& out) const
{
    out[L"Index"] = _index;
    out[L"Name"] = text::UTF8_UTF16(_name);
    out[L"Flags"] = _flags;
    out[L"Type"] = IfaceTypeConv.ToStr(_type);
    out[L"State"] = IfaceStateConv.ToStr(_state);
    out[L"MTU"] = _mtu;
    out[L"EthernetAddress"] = text::UTF8_UTF16(_ethernetAddress.ToString(':'));
    out[L"BroadbandAddress"] = text::UTF8_UTF16(_ethernetBroadcastAddress.ToString(':'));
    JSON::Value& addresses = out[L"Addresses"];
    // The value must become an array before it gets a size; the elements are then filled by index.
    // Their order is that of the hash table and carries no meaning.
    addresses.SetTypeArray();
    addresses.SetArraySize(_addresses.size());
    size_t i = 0;
    for (const auto& [ip, address] : _addresses) {
        address.GetToJson(addresses[static_cast<unsigned long>(i++)]);
    }
}

bool NetInterface::SetFromJson(const JSON::Value& in)
{
    // A missing index reads as -1, unlike the 0 of a newly created record.
    _index = in.TryGet<int>(L"Index", -1);
    const std::wstring* name = TextMember(in, L"Name");
    _name = name ? text::UTF16_UTF8(*name) : std::string();
    _flags = in.TryGet<unsigned int>(L"Flags", 0u);
    _type = EnumMember(in, L"Type", IfaceTypeConv, InterfaceType::Undefined);
    _state = EnumMember(in, L"State", IfaceStateConv, InterfaceState::Undefined);
    _mtu = static_cast<uint32_t>(in.TryGet<int>(L"MTU", 0));
    _ethernetAddress = EthernetMember(in, L"EthernetAddress");
    // Written as "BroadbandAddress"; "EthernetBroadband" wins when a record carries both.
    _ethernetBroadcastAddress = TextMember(in, L"EthernetBroadband")
                                    ? EthernetMember(in, L"EthernetBroadband")
                                    : EthernetMember(in, L"BroadbandAddress");

    // By now the plain members are already overwritten, so the exception for a missing member
    // leaves them new and the address table old.
    const JSON::Value& addresses = in[L"Addresses"];
    // Elements are collected here first, and the address table is replaced only after the reading
    // has ended.
    std::vector<NetAddress> read;
    bool result = true;
    if (addresses.Type() != JSON::ObjectType_t::Array) {
        result = false;
    } else {
        const size_t count = addresses.ArraySize();
        for (size_t i = 0; i < count; ++i) {
            read.emplace_back();
            try {
                // The first element that throws ends the reading; later ones are not looked at and
                // the result is false.
                read.back().SetFromJson(addresses[static_cast<unsigned long>(i)]);
            } catch (const std::exception&) {
                result = false;
                break;
            }
        }
    }
    _addresses.clear();
    for (NetAddress& address : read) {
        // With two elements of the same IP the later one wins, whereas AddNetworkAddress keeps the
        // earlier one.
        _addresses.insert_or_assign(address.getIpString(), std::move(address));
    }
    return result;
}

// Clears each named bit from a working copy, so what is left at the end is the unnamed rest.
// 0x1003 gives "UP,BROADCAST,MULTICAST", 0x80001 gives "UP,80000" and 0 gives an empty text. Names
// come in table order, not bit order: 0x1400 gives "MULTICAST,MASTER".
std::string LinkFlagsToString(uint32_t flags)
{
    static const struct
    {
        const char* name;
        uint32_t bit;
    } names[] = {
        {"UP", 0x1},           {"BROADCAST", 0x2},   {"DEBUG", 0x4},        {"LOOPBACK", 0x8},
        {"POINTOPOINT", 0x10}, {"NOTRAILERS", 0x20}, {"RUNNING", 0x40},     {"NOARP", 0x80},
        {"PROMISC", 0x100},    {"ALLMULTI", 0x200},  {"MULTICAST", 0x1000}, {"MASTER", 0x400},
        {"SLAVE", 0x800},      {"PORTSEL", 0x2000},  {"AUTOMEDIA", 0x4000}, {"DYNAMIC", 0x8000},
        {"LOWER_UP", 0x10000}, {"DORMANT", 0x20000}, {"ECHO", 0x40000},
    };
    std::string result;
    uint32_t remaining = flags;
    for (const auto& entry : names) {
        if ((remaining & entry.bit) == 0) {
            continue;
        }
        result += entry.name;
        remaining &= ~entry.bit;
        // A comma is added only while bits remain, so it always has a further name or the hex rest
        // after it.
        if (remaining != 0) {
            result += ",";
        }
    }
    if (remaining != 0) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "%x", remaining);
        result += buffer;
    }
    return result;
}

std::ostream& operator<<(std::ostream& out, const NetInterface& netInterface)
{
    out << netInterface.GetIndex() << ": " << netInterface.GetName() << ": <"
        << LinkFlagsToString(netInterface.GetFlags()) << ">"
        << " state " << netInterface.GetState() << " mtu " << netInterface.GetMtu() << "\n";
    out << "    link/" << netInterface.GetType() << " " << netInterface.GetEthernetAddress() << " brd "
        << netInterface.GetEthernetBroadcastAddress() << "\n";
    for (const auto& [ip, address] : netInterface.GetAddresses()) {
        // The label follows the stored family, not the form of the IP itself, so whoever fills a
        // NetAddress must set both.
        out << "    " << (address.GetFamily() == AddressFamily::V4 ? "inet " : "inet6 ") << address;
        // An interface without the broadcast flag gets no "brd" part, whatever broadcast address
        // the record holds.
        if (netInterface.CanBroadcast() && !address.IsIpUnspecified()) {
            out << " brd " << address.getBroadcastString();
        }
        out << " scope " << address.GetScope() << "\n";
    }
    return out;
}

}  // namespace Network
