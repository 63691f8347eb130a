// src/core/netlink_parser.h
#pragma once

#include "core/net_monitor.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

class IDebugLog;

namespace Network {

// A routing-netlink dump request as it goes on the wire: header, empty ifinfomsg and the attribute that
// asks the kernel to leave the statistics out. Host byte order.
struct RtnlRequest
{
    static constexpr size_t kSize = 40;

    static RtnlRequest Make(uint16_t type, uint32_t sequence, uint32_t portId);

    std::array<uint8_t, kSize> bytes{};
};

// The monitor's bookkeeping, apart from its socket: it reads the kernel's datagrams, keeps the table of
// Ethernet and loopback interfaces and tells the notifier what changed. It reads nothing outside the
// datagram it is given. A lost notification (a full receive queue, a datagram dropped during a dump) or
// an interrupted dump makes it list links and addresses again, and what the new lists lack is removed
// and announced.
class NetlinkParser
{
public:
    using SendRequest = std::function<void(std::shared_ptr<RtnlRequest>)>;

    // send puts a request on the wire; the log may be null.
    NetlinkParser(INetEventsNotifier& notifier, SendRequest send, std::shared_ptr<IDebugLog> log, bool logOn,
                  uint32_t firstSequence);

    void SetOwnPortId(uint32_t portId) { _ownPortId = portId; }
    uint32_t GetOwnPortId() const { return _ownPortId; }
    uint32_t GetSequence() const { return _sequence; }
    bool IsEnumerating() const { return _linkDump || _addressDump; }

    // Sends the first link dump.
    void Start();
    // One datagram as received, with the port id of its sender (0 for the kernel).
    void OnDatagram(const uint8_t* data, size_t size, uint32_t senderPortId);
    // The kernel dropped notifications because the receive queue was full.
    void OnReceiveQueueOverrun();

    std::shared_ptr<NetInterface> GetNetworkInterface(const std::string& name) const;
    std::vector<std::shared_ptr<NetInterface>> ListNetworkInterfaces() const;

private:
    void _Log(const std::string& text, int level) const;
    void _SendDumpRequest(uint16_t type);
    void _StartLinkDump();
    void _ParseDatagram(const uint8_t* data, size_t size);
    void _EndOfDump();
    void _ParseLinkMessage(uint16_t type, const uint8_t* body, size_t bodySize);
    void _ParseAddressMessage(uint16_t type, const uint8_t* body, size_t bodySize);
    void _UpdateInterfaceState(const std::shared_ptr<NetInterface>& netInterface, uint8_t operState);
    void _RemoveInterfacesMissingFromDump();
    void _RemoveAddressesMissingFromDump();

    INetEventsNotifier& _notifier;
    SendRequest _send;
    std::shared_ptr<IDebugLog> _log;
    bool _logOn;

    std::unordered_map<int32_t, std::shared_ptr<NetInterface>> _table;
    uint32_t _ownPortId = 0;
    uint32_t _sequence;
    bool _linkDump = false;
    bool _addressDump = false;
    // The running dump saw NLM_F_DUMP_INTR: its answer is not to be trusted.
    bool _dumpInterrupted = false;
    // Notifications were lost while a dump ran: list everything again after it.
    bool _resyncPending = false;
    bool _enumerated = false;
    // What the running dump listed, to find what disappeared.
    std::set<int32_t> _dumpedLinks;
    std::map<int32_t, std::set<std::string>> _dumpedAddresses;
};

}  // namespace Network
