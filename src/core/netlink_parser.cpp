// src/core/netlink_parser.cpp
#include "core/netlink_parser.h"

#include "common/debug_log.h"

#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>
#include <system_error>

namespace Network {

namespace {

// Turns routing-netlink datagrams into a table of interfaces with their addresses and reports the
// differences to the notifier. Start sends a link dump, the NLMSG_DONE that ends it triggers an
// address dump, and the next NLMSG_DONE closes the pass by removing what was not listed. While a
// dump runs, OnDatagram admits only answers that match the current sequence and port id; between
// dumps, notifications go through the same message handlers. The own port id must therefore be set
// before the first answer arrives. Interrupted dumps and lost notifications lead back to a fresh
// link dump.
constexpr size_t kHeaderSize = 16;      // nlmsghdr
constexpr size_t kLinkInfoSize = 16;    // ifinfomsg
constexpr size_t kAddressInfoSize = 8;  // ifaddrmsg
constexpr size_t kAttributeHeader = 4;  // rtattr

// memcpy is used because the offset need not be aligned for T. Nothing is checked here: the caller
// must know that offset + sizeof(T) lies inside the buffer.
template <typename T> T ReadAt(const uint8_t* data, size_t offset)
{
    T value;
    std::memcpy(&value, data + offset, sizeof value);
    return value;
}

// Callers name T explicitly because it fixes the number of bytes written: a plain 8 would deduce
// int and spill over the two bytes that follow a 16-bit field.
template <typename T> void WriteAt(uint8_t* data, size_t offset, T value)
{
    std::memcpy(data + offset, &value, sizeof value);
}

// Netlink pads messages and attributes to four bytes: 5 becomes (5 + 3) & ~3 = 8, while 8 stays 8.
size_t Align4(size_t length)
{
    return (length + 3) & ~size_t{3};
}

struct Header
{
    uint32_t length;
    uint16_t type;
    uint16_t flags;
    uint32_t sequence;
    uint32_t portId;
};

Header ReadHeader(const uint8_t* data)
{
    return Header{ReadAt<uint32_t>(data, 0), ReadAt<uint16_t>(data, 4), ReadAt<uint16_t>(data, 6),
                  ReadAt<uint32_t>(data, 8), ReadAt<uint32_t>(data, 12)};
}

// Calls visit(type, payload, payloadSize) for each attribute that lies wholly inside the area.
template <typename Visit> void ForEachAttribute(const uint8_t* data, size_t size, Visit&& visit)
{
    size_t offset = 0;
    // The offset never passes size, so this unsigned subtraction cannot wrap.
    while (size - offset >= kAttributeHeader) {
        const uint16_t length = ReadAt<uint16_t>(data, offset);
        const uint16_t type = ReadAt<uint16_t>(data, offset + 2);
        // The length counts the attribute's own four-byte header. A smaller value would wrap the
        // payload size below, and zero would keep the loop in place. Attributes already visited
        // stay applied.
        if (length < kAttributeHeader || length > size - offset) {
            return;
        }
        visit(type, data + offset + kAttributeHeader, size_t{length} - kAttributeHeader);
        // The last attribute may lack its padding: with length 5 and 6 bytes left, Align4 gives 8
        // and the minimum moves the offset by 6, exactly to the end.
        offset += std::min(Align4(length), size - offset);
    }
}

const char* MessageTypeName(uint16_t type)
{
    switch (type) {
    case NLMSG_NOOP:
        return "<NOOP>";
    case NLMSG_ERROR:
        return "<ERROR>";
    case NLMSG_DONE:
        return "<DONE>";
    case NLMSG_OVERRUN:
        return "<OVERRUN>";
    case RTM_NEWLINK:
        return "<NEWLINK>";
    case RTM_DELLINK:
        return "<DELLINK>";
    case RTM_NEWADDR:
        return "<NEWADDR>";
    case RTM_DELADDR:
        return "<DELADDR>";
    case RTM_NEWROUTE:
        return "<NEWROUTE>";
    case RTM_DELROUTE:
        return "<DELROUTE>";
    default:
        return "";
    }
}

// Everything up to 252 counts as global, so site scope (200) is treated like universe (0). After
// link (253) and host (254), only 255 reaches the last return.
AddressScope ScopeOf(uint8_t scope)
{
    if (scope <= 252) {
        return AddressScope::Global;
    }
    if (scope == RT_SCOPE_LINK) {
        return AddressScope::Link;
    }
    if (scope == RT_SCOPE_HOST) {
        return AddressScope::Host;
    }
    return AddressScope::Abonent;
}

}  // namespace

// The 40 bytes are a 16-byte header, a 16-byte ifinfomsg and an 8-byte attribute, whose own length
// field of 8 covers its header and the 32-bit mask. The array starts zeroed, so whatever is not
// written here goes out as zero.
RtnlRequest RtnlRequest::Make(uint16_t type, uint32_t sequence, uint32_t portId)
{
    RtnlRequest request;
    uint8_t* bytes = request.bytes.data();
    WriteAt<uint32_t>(bytes, 0, static_cast<uint32_t>(kSize));
    WriteAt<uint16_t>(bytes, 4, type);
    // The dump flag asks for all entries; the kernel ends such an answer with NLMSG_DONE, which
    // _EndOfDump relies on.
    WriteAt<uint16_t>(bytes, 6, static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_DUMP));
    WriteAt<uint32_t>(bytes, 8, sequence);
    WriteAt<uint32_t>(bytes, 12, portId);
    // ifinfomsg at 16 stays zero: family AF_UNSPEC, every field 0.
    WriteAt<uint16_t>(bytes, 32, 8);
    WriteAt<uint16_t>(bytes, 34, IFLA_EXT_MASK);
    WriteAt<uint32_t>(bytes, 36, RTEXT_FILTER_SKIP_STATS);
    return request;
}

// The log test reads the member _log, since the parameter has been moved from by then; this works
// because _log is declared before _logOn. The notifier is held by reference and must outlive the
// parser. The first request uses firstSequence + 1.
NetlinkParser::NetlinkParser(INetEventsNotifier& notifier, SendRequest send, std::shared_ptr<IDebugLog> log,
                             bool logOn, uint32_t firstSequence)
    : _notifier(notifier), _send(std::move(send)), _log(std::move(log)), _logOn(logOn && _log),
      _sequence(firstSequence)
{}

// _logOn is true only with a non-null log, so no further test is needed. The view points into a
// temporary string that dies after the call, so the log must copy whatever it keeps.
void NetlinkParser::_Log(const std::string& text, int level) const
{
    if (_logOn) {
        _log->LogRecord(std::string_view("NetMonitor: " + text), level);
    }
}

void NetlinkParser::Start()
{
    _StartLinkDump();
}

// The sequence is raised before sending, so late answers to an earlier request no longer match in
// OnDatagram.
void NetlinkParser::_SendDumpRequest(uint16_t type)
{
    ++_sequence;
    _send(std::make_shared<RtnlRequest>(RtnlRequest::Make(type, _sequence, _ownPortId)));
}

// The link set must be emptied for each pass, or an interface seen by an earlier dump would still
// count as present after it had vanished.
void NetlinkParser::_StartLinkDump()
{
    _Log("enumerating links", 4);
    _dumpInterrupted = false;
    _dumpedLinks.clear();
    _SendDumpRequest(RTM_GETLINK);
    // Set after the send, so a throwing _send does not leave a dump marked as running.
    _linkDump = true;
}

// During a dump the loss is only noted. A new request now would change _sequence and make
// OnDatagram reject the rest of the running answer; _EndOfDump picks the flag up after the address
// dump.
void NetlinkParser::OnReceiveQueueOverrun()
{
    _Log("the receive queue overflowed and notifications were lost, enumerating again", 0);
    if (IsEnumerating()) {
        _resyncPending = true;
    } else {
        _StartLinkDump();
    }
}

void NetlinkParser::OnDatagram(const uint8_t* data, size_t size, uint32_t senderPortId)
{
    if (senderPortId != 0) {
        _Log("dropping a datagram from port " + std::to_string(senderPortId) + ", not from the kernel", 0);
        return;
    }
    if (IsEnumerating()) {
        // The first header decides for the whole datagram, and the size test must precede reading
        // it. With sequence 101 and own port 4711, (101, 4711) is parsed, (100, 4711) is ignored,
        // and (0, 0) is ignored but requests another pass.
        const bool answer = size >= kHeaderSize && ReadHeader(data).sequence == _sequence &&
                            ReadHeader(data).portId == _ownPortId;
        if (!answer) {
            _Log("seq/pid mismatch, ignoring", 4);
            // A late part of one of our own earlier answers carries our port id; anything else is a
            // notification the tables now miss.
            if (size >= kHeaderSize && ReadHeader(data).portId != _ownPortId) {
                _resyncPending = true;
            }
            return;
        }
    }
    _ParseDatagram(data, size);
}

// Applies the messages of a datagram in order. A malformed length ends the walk, while the
// messages before it keep their effect.
void NetlinkParser::_ParseDatagram(const uint8_t* data, size_t size)
{
    size_t offset = 0;
    bool interrupted = false;
    while (size - offset >= kHeaderSize) {
        const uint8_t* message = data + offset;
        const Header header = ReadHeader(message);
        if (header.length < kHeaderSize || header.length > size - offset) {
            return;
        }
        // _Log tests the flag too; testing it here spares building the text for each message when
        // logging is off.
        if (_logOn) {
            _Log(std::string("Parsing ") + ((header.flags & NLM_F_MULTI) != 0 ? "multi-part" : "") +
                     "message type=" + std::to_string(header.type) + MessageTypeName(header.type) +
                     " len=" + std::to_string(header.length) + " seq=" + std::to_string(header.sequence) +
                     " pid=" + std::to_string(header.portId),
                 4);
        }
        // The kernel sets this flag when its tables changed during the dump, so the list may be
        // inconsistent. The local flag skips the other messages of this datagram; _dumpInterrupted
        // outlives it and makes _EndOfDump start over.
        if (!interrupted && (header.flags & NLM_F_DUMP_INTR) != 0) {
            _Log("Netlink dump was interrupted", 0);
            interrupted = true;
            if (IsEnumerating()) {
                _dumpInterrupted = true;
            }
        }
        if (header.type == NLMSG_DONE) {
            // Whatever else the datagram holds, the dump has ended; without noting it the monitor would
            // wait for the end of its dump for ever.
            _EndOfDump();
            return;
        }
        if (!interrupted) {
            const uint8_t* body = message + kHeaderSize;
            const size_t bodySize = header.length - kHeaderSize;
            switch (header.type) {
            case RTM_NEWLINK:
            case RTM_DELLINK:
                _ParseLinkMessage(header.type, body, bodySize);
                break;
            case RTM_NEWADDR:
            case RTM_DELADDR:
                _ParseAddressMessage(header.type, body, bodySize);
                break;
            case NLMSG_ERROR:
                // A complete error message takes 36 bytes: the 16-byte header, a 4-byte code and
                // the 16-byte header of the request it answers.
                if (header.length > 35) {
                    const int32_t error = ReadAt<int32_t>(body, 0);
                    if (error != 0) {
                        // The kernel sends negated errno values, so -19 is looked up as 19.
                        // Widening first keeps the negation of the smallest int32_t from
                        // overflowing.
                        const int64_t code = error < 0 ? -int64_t{error} : int64_t{error};
                        _Log(std::system_category().message(static_cast<int>(code)), 0);
                    } else {
                        _Log("ACK received", 4);
                    }
                } else {
                    _Log("Truncated NLMSG_ERROR", 4);
                }
                break;
            default:
                break;
            }
        }
        offset += std::min(Align4(header.length), size - offset);
    }
}

// Moves the enumeration one step on: from links to addresses, or from addresses to idle. Links
// come first because _ParseAddressMessage drops addresses whose interface is not in the table.
// With no dump running, a NLMSG_DONE changes nothing.
void NetlinkParser::_EndOfDump()
{
    if (_linkDump) {
        _linkDump = false;
        // An interrupted list may lack interfaces that still exist, so the restart must come
        // before the removal step, which would announce them as gone.
        if (_dumpInterrupted) {
            _StartLinkDump();
            return;
        }
        _RemoveInterfacesMissingFromDump();
        _Log("Enumerating addresses", 4);
        _dumpedAddresses.clear();
        _SendDumpRequest(RTM_GETADDR);
        _addressDump = true;
        return;
    }
    if (!_addressDump) {
        return;
    }
    _addressDump = false;
    // Here the flag can only stem from the address dump, but the restart goes back to the links,
    // since those may have changed too.
    if (_dumpInterrupted) {
        _StartLinkDump();
        return;
    }
    _RemoveAddressesMissingFromDump();
    // Completion is announced once in the parser's life; later passes report only differences.
    if (!_enumerated) {
        _enumerated = true;
        _Log("Enumeration completed", 4);
        _notifier.NotifyEnumerationCompleted();
    }
    // Cleared before the new dump starts, so that a loss during that dump is recorded afresh.
    if (_resyncPending) {
        _resyncPending = false;
        _StartLinkDump();
    }
}

// Indexes are collected first because erasing an entry inside the range loop would invalidate its
// iterator.
void NetlinkParser::_RemoveInterfacesMissingFromDump()
{
    std::vector<int32_t> missing;
    for (const auto& [index, netInterface] : _table) {
        if (_dumpedLinks.count(index) == 0) {
            missing.push_back(index);
        }
    }
    for (int32_t index : missing) {
        // The notifier runs between removals, so each index is looked up again and may be gone.
        // For the same reason the erase below goes by key rather than by this iterator.
        const auto found = _table.find(index);
        if (found == _table.end()) {
            continue;
        }
        // This reference keeps the interface alive past the erase. It is announced while still in
        // the table.
        const std::shared_ptr<NetInterface> netInterface = found->second;
        _Log("removing interface " + netInterface->GetName(), 2);
        _notifier.NotifyInterfaceRemoved(netInterface);
        _table.erase(index);
    }
}

// Compares addresses by their text form. An interface with no entry in _dumpedAddresses loses all
// its addresses. Copies are collected first, as removing an address could disturb the iteration
// over it.
void NetlinkParser::_RemoveAddressesMissingFromDump()
{
    std::vector<std::pair<std::shared_ptr<NetInterface>, NetAddress>> missing;
    for (const auto& [index, netInterface] : _table) {
        const auto dumped = _dumpedAddresses.find(index);
        for (const auto& [ip, address] : netInterface->GetAddresses()) {
            if (dumped == _dumpedAddresses.end() || dumped->second.count(ip) == 0) {
                missing.emplace_back(netInterface, address);
            }
        }
    }
    for (const auto& [netInterface, address] : missing) {
        if (netInterface->RemoveNetworkAddress(address)) {
            _notifier.NotifyAddressRemoved(netInterface, address);
        }
    }
}

// Creates, updates or removes one table entry. Link types other than Ethernet and loopback return
// before the table is touched, so their addresses are later dropped as belonging to an unknown
// index.
void NetlinkParser::_ParseLinkMessage(uint16_t type, const uint8_t* body, size_t bodySize)
{
    if (bodySize < kLinkInfoSize) {
        return;
    }
    const uint16_t linkType = ReadAt<uint16_t>(body, 2);
    const int32_t index = ReadAt<int32_t>(body, 4);
    const uint32_t flags = ReadAt<uint32_t>(body, 8);
    InterfaceType interfaceType;
    if (linkType == ARPHRD_ETHER) {
        interfaceType = InterfaceType::Ethernet;
    } else if (linkType == ARPHRD_LOOPBACK) {
        interfaceType = InterfaceType::Loopback;
    } else {
        _Log("unhandled interface type " + std::to_string(linkType), 4);
        return;
    }

    const auto found = _table.find(index);
    if (type == RTM_DELLINK) {
        if (found != _table.end()) {
            const std::shared_ptr<NetInterface> netInterface = found->second;
            _Log("removing interface " + netInterface->GetName(), 2);
            _notifier.NotifyInterfaceRemoved(netInterface);
            _table.erase(index);
        }
        return;
    }

    // A new interface enters the table only after its attributes are read, so the added notice
    // carries its name and state. MTU and state notices for it can therefore precede that notice.
    const bool isNew = found == _table.end();
    std::shared_ptr<NetInterface> netInterface;
    if (isNew) {
        netInterface = std::make_shared<NetInterface>();
        netInterface->SetIndex(index);
    } else {
        netInterface = found->second;
    }
    netInterface->SetType(interfaceType);
    netInterface->SetFlags(flags);

    // If the message has no IFLA_OPERSTATE, this value makes _UpdateInterfaceState decide by the
    // flags.
    uint8_t operState = linux_if::OPER_STATE_UNKNOWN;
    ForEachAttribute(body + kLinkInfoSize, bodySize - kLinkInfoSize,
                     [&](uint16_t attribute, const uint8_t* payload, size_t length) {
                         switch (attribute) {
                         case IFLA_ADDRESS:
                             // The address is built from a bare pointer, so the length has to be
                             // checked here.
                             if (length == 6) {
                                 netInterface->SetEthernetAddress(ethernet::Address(payload));
                             }
                             break;
                         case IFLA_BROADCAST:
                             if (length == 6) {
                                 netInterface->SetEthernetBroadcastAddress(ethernet::Address(payload));
                             }
                             break;
                         case IFLA_IFNAME:
                             // A name without a terminating zero inside the attribute is ignored,
                             // which keeps the copy within bounds. For "eth0" with its zero,
                             // length is 5 and end - payload is 4.
                             if (const void* end = std::memchr(payload, 0, length)) {
                                 netInterface->SetName(
                                     std::string(reinterpret_cast<const char*>(payload),
                                                 static_cast<const uint8_t*>(end) - payload));
                             }
                             break;
                         case IFLA_MTU:
                             if (length == 4) {
                                 const uint32_t mtu = ReadAt<uint32_t>(payload, 0);
                                 // Read before SetMtu replaces it, since the notice carries both
                                 // values.
                                 const uint32_t old = netInterface->GetMtu();
                                 if (netInterface->SetMtu(mtu)) {
                                     _notifier.NotifyMtuChanged(netInterface, old, mtu);
                                 }
                             }
                             break;
                         case IFLA_OPERSTATE:
                             if (length == 1) {
                                 operState = payload[0];
                             }
                             break;
                         default:
                             break;
                         }
                     });
    _UpdateInterfaceState(netInterface, operState);

    if (isNew) {
        _Log("adding interface " + netInterface->GetName(), 2);
        _table.emplace(index, netInterface);
        _notifier.NotifyInterfaceAdded(netInterface);
    }
    // Known interfaces are recorded as well as new ones; otherwise the end of the dump would
    // remove them.
    if (_linkDump) {
        _dumpedLinks.insert(index);
    }
}

// Up and dormant operational states win. For other values the flags decide: lower-up without
// dormant gives Running, else bit 0x1 gives NoCarrier, else Down. So an unknown state with flags
// 0x1 yields NoCarrier. The flags must already be stored in the interface.
void NetlinkParser::_UpdateInterfaceState(const std::shared_ptr<NetInterface>& netInterface,
                                          uint8_t operState)
{
    const uint32_t flags = netInterface->GetFlags();
    InterfaceState state;
    if (operState == linux_if::OPER_STATE_UP) {
        state = InterfaceState::Running;
    } else if (operState == linux_if::OPER_STATE_DORMANT) {
        state = InterfaceState::Dormant;
    } else if ((flags & linux_if::FLAG_LOWER_UP) != 0 && (flags & linux_if::FLAG_DORMANT) == 0) {
        state = InterfaceState::Running;
    } else if ((flags & 0x1) != 0) {
        state = InterfaceState::NoCarrier;
    } else {
        state = InterfaceState::Down;
    }
    const InterfaceState old = netInterface->GetState();
    if (netInterface->SetState(state)) {
        _notifier.NotifyStateChanged(netInterface, old, state);
    }
}

// Builds an address from the fixed part and its attributes, then adds or removes it on an
// interface that must already be in the table.
void NetlinkParser::_ParseAddressMessage(uint16_t type, const uint8_t* body, size_t bodySize)
{
    if (bodySize < kAddressInfoSize) {
        return;
    }
    const uint8_t family = body[0];
    const uint8_t prefixLength = body[1];
    const uint8_t flags = body[2];
    const uint8_t scope = body[3];
    const int32_t index = ReadAt<int32_t>(body, 4);
    const auto found = _table.find(index);
    if (found == _table.end()) {
        _Log("unknown interface index " + std::to_string(index), 4);
        return;
    }
    const std::shared_ptr<NetInterface> netInterface = found->second;

    NetAddress address;
    address.SetFamily(family == AF_INET    ? AddressFamily::V4
                      : family == AF_INET6 ? AddressFamily::V6
                                           : AddressFamily::Unspecified);
    address.SetPrefixLength(prefixLength);
    address.SetFlags(flags);
    address.SetScope(ScopeOf(scope));
    ForEachAttribute(body + kAddressInfoSize, bodySize - kAddressInfoSize,
                     [&](uint16_t attribute, const uint8_t* payload, size_t length) {
                         // IPv4 takes IFA_LOCAL instead, because on point-to-point links
                         // IFA_ADDRESS holds the peer's address. The bytes arrive in network
                         // order, as Asio's bytes_type expects, so they are copied unchanged.
                         if (attribute == IFA_ADDRESS && family == AF_INET6 && length == 16) {
                             boost::asio::ip::address_v6::bytes_type bytes;
                             std::memcpy(bytes.data(), payload, bytes.size());
                             address.setIp(boost::asio::ip::address_v6(bytes));
                         } else if (attribute == IFA_LOCAL && family == AF_INET && length == 4) {
                             boost::asio::ip::address_v4::bytes_type bytes;
                             std::memcpy(bytes.data(), payload, bytes.size());
                             address.setIp(boost::asio::ip::address_v4(bytes));
                         } else if (attribute == IFA_BROADCAST && family == AF_INET && length == 4) {
                             boost::asio::ip::address_v4::bytes_type bytes;
                             std::memcpy(bytes.data(), payload, bytes.size());
                             address.setBroadcast(boost::asio::ip::address_v4(bytes));
                         } else if (attribute == IFA_FLAGS && length == 4) {
                             // The fixed part has room for only eight flag bits; this 32-bit
                             // attribute replaces them when present.
                             address.SetFlags(ReadAt<uint32_t>(payload, 0));
                         }
                     });

    if (type == RTM_NEWADDR) {
        // Recorded even if the interface already has the address, since
        // _RemoveAddressesMissingFromDump deletes whatever is not in this set.
        if (_addressDump) {
            _dumpedAddresses[index].insert(address.getIpString());
        }
        if (netInterface->AddNetworkAddress(address)) {
            _notifier.NotifyAddressAdded(netInterface, address);
        }
    } else if (netInterface->RemoveNetworkAddress(address)) {
        _notifier.NotifyAddressRemoved(netInterface, address);
    }
}

// The table is keyed by index, so a name needs a linear scan. Returns null when no interface
// matches.
std::shared_ptr<NetInterface> NetlinkParser::GetNetworkInterface(const std::string& name) const
{
    for (const auto& [index, netInterface] : _table) {
        if (netInterface->GetName() == name) {
            return netInterface;
        }
    }
    return nullptr;
}

// The pointers refer to the live table objects, which later messages go on changing, and their
// order is unspecified.
std::vector<std::shared_ptr<NetInterface>> NetlinkParser::ListNetworkInterfaces() const
{
    std::vector<std::shared_ptr<NetInterface>> result;
    result.reserve(_table.size());
    for (const auto& [index, netInterface] : _table) {
        result.push_back(netInterface);
    }
    return result;
}

}  // namespace Network
