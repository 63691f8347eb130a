// src/core/net_monitor.cpp
#include "core/net_monitor.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "core/netlink_parser.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace Network {

// Runs the netlink socket behind NetMonitor and passes interface changes to subscribers.
// Construction binds the socket, tells the parser its port ID, starts the parser and arms the
// first wait, in that order. Each wake-up drains the socket into the parser, which holds the
// monitor as its owner and a function for sending requests. Notify methods call the stored
// callback directly, so subscriber code runs inside the call that reports the change. Failures in
// completions leave the I/O context's run as exceptions.
void NetEventsNotifierStub::NotifyStateChanged(const std::shared_ptr<NetInterface>& netInterface,
                                               InterfaceState oldState, InterfaceState newState)
{
    // Calling an empty std::function throws std::bad_function_call, so a kind without a subscriber
    // is skipped; the other Notify methods do the same.
    if (_stateChanged) {
        _stateChanged(netInterface, oldState, newState);
    }
}

// The address is handed on by reference, so a subscriber that needs it after the callback must
// copy it.
void NetEventsNotifierStub::NotifyAddressAdded(const std::shared_ptr<NetInterface>& netInterface,
                                               const NetAddress& address)
{
    if (_addressAdded) {
        _addressAdded(netInterface, address);
    }
}

void NetEventsNotifierStub::NotifyAddressRemoved(const std::shared_ptr<NetInterface>& netInterface,
                                                 const NetAddress& address)
{
    if (_addressRemoved) {
        _addressRemoved(netInterface, address);
    }
}

void NetEventsNotifierStub::NotifyMtuChanged(const std::shared_ptr<NetInterface>& netInterface,
                                             uint32_t oldMtu, uint32_t newMtu)
{
    if (_mtuChanged) {
        _mtuChanged(netInterface, oldMtu, newMtu);
    }
}

void NetEventsNotifierStub::NotifyInterfaceAdded(const std::shared_ptr<NetInterface>& netInterface)
{
    if (_interfaceAdded) {
        _interfaceAdded(netInterface);
    }
}

// The callback gets its own shared pointer, so a subscriber may keep the record after the monitor
// has let go of it.
void NetEventsNotifierStub::NotifyInterfaceRemoved(const std::shared_ptr<NetInterface>& netInterface)
{
    if (_interfaceRemoved) {
        _interfaceRemoved(netInterface);
    }
}

void NetEventsNotifierStub::NotifyEnumerationCompleted()
{
    if (_enumerationCompleted) {
        _enumerationCompleted();
    }
}

namespace {

std::string ErrnoText(int code)
{
    return std::system_category().message(code);
}

}  // namespace

// The socket side of the monitor: opens and binds the netlink socket, writes the parser's requests and
// hands it every datagram with its sender.
class NetMonitor::Impl : private INetMonitor
{
public:
    using RtnlRequest = Network::RtnlRequest;

    Impl(NetMonitor& owner, boost::asio::io_context& context, std::shared_ptr<IDebugLog> log);
    ~Impl();

    // NetMonitor::GetCapabilities returns its own constant instead of asking here, so the two must
    // be changed together.
    uint32_t GetCapabilities() const override { return 31; }
    std::shared_ptr<NetInterface> GetNetworkInterface(const std::string& name) const override
    {
        return _parser.GetNetworkInterface(name);
    }
    std::vector<std::shared_ptr<NetInterface>> ListNetworkInterfaces() const override
    {
        return _parser.ListNetworkInterfaces();
    }

private:
    using Descriptor = boost::asio::posix::stream_descriptor;

    void _Log(const std::string& text, int level) const;
    void _initSocket();
    void _doAsyncRead();
    void _handleRead(const boost::system::error_code& error);
    void _sendDumpRequest(std::shared_ptr<RtnlRequest> request);

    NetMonitor& _owner;
    std::shared_ptr<IDebugLog> _log;
    // Decided once at construction; a later change of the log level does not reach a running
    // monitor.
    bool _logOn;
    Descriptor _descriptor;
    // Completions still queued in the I/O context when the monitor is gone see it expired and touch
    // nothing; they hold no I/O object, so the context may destroy them whenever it likes.
    std::shared_ptr<int> _alive = std::make_shared<int>(0);
    // Reused for each datagram, so the parser must be done with the bytes, or have copied them,
    // when OnDatagram returns.
    std::array<uint8_t, 16384> _buffer{};
    // Declared last because its initialiser uses the members above. It is therefore destroyed
    // first, while the descriptor its request function writes to still exists.
    NetlinkParser _parser;
};

// The parser's last argument is the clock in nanoseconds cut to 32 bits. That wraps about every
// 4.3 seconds, so it is a number that varies between runs and not a usable time.
NetMonitor::Impl::Impl(NetMonitor& owner, boost::asio::io_context& context, std::shared_ptr<IDebugLog> log)
    : _owner(owner), _log(std::move(log)),
      _logOn(_log && _log->GetLogLevel() > 3 && _log->IsLogEnabled(L"NetMonitor")), _descriptor(context),
      _parser(
          _owner, [this](std::shared_ptr<RtnlRequest> request) { _sendDumpRequest(std::move(request)); },
          _log, _logOn,
          static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count()))
{
    // The socket joins its notification groups before the parser sends its first request, so a
    // change during enumeration is queued on the socket and not missed.
    _initSocket();
    _parser.Start();
    _doAsyncRead();
}

NetMonitor::Impl::~Impl()
{
    // Closing cancels the pending wait and write, whose completions still run later. The
    // error_code form keeps a failed close from throwing out of the destructor.
    boost::system::error_code ignored;
    _descriptor.close(ignored);
}

void NetMonitor::Impl::_Log(const std::string& text, int level) const
{
    // _logOn can only be true when there is a log, so no null test is needed.
    if (_logOn) {
        _log->LogRecord(std::string_view("NetMonitor: " + text), level);
    }
}

void NetMonitor::Impl::_initSocket()
{
    _Log("is creating netlink socket", 4);
    // SOCK_CLOEXEC keeps the socket from being inherited by programs this process starts.
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        throw Error("Cannot create netlink socket (" + ErrnoText(errno) + ")");
    }
    // Until assign succeeds nobody owns the descriptor number, so a failure must close it by hand.
    // After that _descriptor owns it, and the throws below release it when the half-built object's
    // members are destroyed.
    try {
        _descriptor.assign(fd);
    } catch (...) {
        ::close(fd);
        throw;
    }

    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    // Zero lets the kernel choose the port ID, which is why getsockname has to ask for it
    // afterwards.
    address.nl_pid = 0;
    address.nl_groups = RTMGRP_LINK | RTMGRP_NOTIFY | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw Error("Cannot bind netlink socket (" + ErrnoText(errno) + ")");
    }
    sockaddr_nl bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        throw Error("Cannot obtain netlink socket address (" + ErrnoText(errno) + ")");
    }
    if (length != sizeof bound) {
        throw Error("Wrong address length (" + std::to_string(length) + ")");
    }
    if (bound.nl_family != AF_NETLINK) {
        throw Error("Wrong address family (" + std::to_string(bound.nl_family) + ")");
    }
    _parser.SetOwnPortId(bound.nl_pid);
    // This is the netlink port ID, which need not equal the process ID, for example when the
    // process has several netlink sockets.
    _Log("Our PID is " + std::to_string(bound.nl_pid), 4);
}

void NetMonitor::Impl::_sendDumpRequest(std::shared_ptr<RtnlRequest> request)
{
    // No destination is given: writing to an unconnected netlink socket addresses the kernel.
    const auto buffer = boost::asio::buffer(request->bytes);
    // The completion keeps the request alive and touches nothing of the monitor, which may be gone.
    boost::asio::async_write(_descriptor, buffer, [request](const boost::system::error_code& error, size_t) {
        // An aborted write is the normal result of closing the descriptor during destruction and
        // is no failure.
        if (error && error != boost::asio::error::operation_aborted) {
            throw Error("Failed to send netlink request (" + error.message() + ")");
        }
    });
}

// Waits for readiness only and leaves the reading to recvmsg, because the descriptor's own read
// would not give the sender's address. Each wait serves one wake-up, and _handleRead arms the
// next.
void NetMonitor::Impl::_doAsyncRead()
{
    _descriptor.async_wait(Descriptor::wait_read, [this, alive = std::weak_ptr<int>(_alive)](
                                                      const boost::system::error_code& error) {
        if (!alive.expired()) {
            _handleRead(error);
        }
    });
}

void NetMonitor::Impl::_handleRead(const boost::system::error_code& error)
{
    if (!_descriptor.is_open() || error == boost::asio::error::operation_aborted) {
        _Log("Socket closed or operation aborted", 0);
        return;
    }
    if (error) {
        const std::string text = "Netlink socket read failed (" + error.message() + ")";
        _Log(text, 0);
        throw Error(text);
    }
    // Every queued datagram, so that none waits for the next wake-up.
    for (;;) {
        // Set up afresh for each datagram, because recvmsg overwrites the sender, the address
        // length and the flags.
        sockaddr_nl sender{};
        iovec part{_buffer.data(), _buffer.size()};
        msghdr message{};
        message.msg_name = &sender;
        message.msg_namelen = sizeof sender;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        // MSG_DONTWAIT makes an empty queue end the loop with EAGAIN instead of blocking the I/O
        // thread.
        const ssize_t received = ::recvmsg(_descriptor.native_handle(), &message, MSG_DONTWAIT);
        if (received < 0) {
            // Saved at once, since logging or building the message could change errno.
            const int code = errno;
            if (code == EINTR) {
                continue;
            }
            if (code == EAGAIN || code == EWOULDBLOCK) {
                break;
            }
            // The kernel dropped messages because the receive queue was full. The socket still
            // works, so the parser is told of the gap and reading goes on.
            if (code == ENOBUFS) {
                _parser.OnReceiveQueueOverrun();
                continue;
            }
            const std::string text = "Netlink socket read failed (" + ErrnoText(code) + ")";
            _Log(text, 0);
            throw Error(text);
        }
        // The kernel sends with port ID 0, which is also what the zeroed sender holds when no
        // address was filled in. UINT32_MAX keeps such a datagram from passing as the kernel's.
        const bool fromKnownSender = message.msg_namelen >= sizeof sender && sender.nl_family == AF_NETLINK;
        const size_t size = std::min(static_cast<size_t>(received), _buffer.size());
        // Subscriber callbacks can run inside this call. They must not destroy the monitor,
        // because the loop goes on using its members.
        _parser.OnDatagram(_buffer.data(), size, fromKnownSender ? sender.nl_pid : UINT32_MAX);
    }
    // Reached only once the queue is empty. An exception from the loop skips it, and then no
    // further wait is armed.
    _doAsyncRead();
}

// While Impl is being built, _impl is not yet set, so nothing called from there may use the
// monitor's queries. The callback slots belong to a base class and already exist, still empty.
NetMonitor::NetMonitor(boost::asio::io_context& context)
    : _impl(std::make_unique<Impl>(*this, context, Environment()->DebugLog()))
{}

// Defaulted here and not in the header, because unique_ptr needs the complete Impl to delete it.
NetMonitor::~NetMonitor() = default;

uint32_t NetMonitor::GetCapabilities() const
{
    return 31;
}

std::shared_ptr<NetInterface> NetMonitor::GetNetworkInterface(const std::string& name) const
{
    return _impl->GetNetworkInterface(name);
}

std::vector<std::shared_ptr<NetInterface>> NetMonitor::ListNetworkInterfaces() const
{
    return _impl->ListNetworkInterfaces();
}

}  // namespace Network
