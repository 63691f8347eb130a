// src/core/net_monitor.h
#pragma once

#include "common/no_copyable.h"
#include "core/net_interface.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace Network {

// Values of the Linux interface definitions the monitor derives interface states from.
namespace linux_if {
inline constexpr uint8_t OPER_STATE_UNKNOWN = 0;
inline constexpr uint8_t OPER_STATE_NOTPRESENT = 1;
inline constexpr uint8_t OPER_STATE_DOWN = 2;
inline constexpr uint8_t OPER_STATE_LOWERLAYERDOWN = 3;
inline constexpr uint8_t OPER_STATE_TESTING = 4;
inline constexpr uint8_t OPER_STATE_DORMANT = 5;
inline constexpr uint8_t OPER_STATE_UP = 6;
inline constexpr uint32_t FLAG_LOWER_UP = 0x10000;
inline constexpr uint32_t FLAG_DORMANT = 0x20000;
inline constexpr uint32_t FLAG_ECHO = 0x40000;
}  // namespace linux_if

// What a monitor knows about the host's interfaces. Owners destroy the concrete object.
class INetMonitor
{
public:
    // Start-up, read and send failures of a monitor.
    class Error : public std::runtime_error
    {
    public:
        using std::runtime_error::runtime_error;
    };

    virtual uint32_t GetCapabilities() const = 0;
    // The first interface with exactly this name, or empty.
    virtual std::shared_ptr<NetInterface> GetNetworkInterface(const std::string& name) const = 0;
    virtual std::vector<std::shared_ptr<NetInterface>> ListNetworkInterfaces() const = 0;

protected:
    ~INetMonitor() = default;
};

// One subscriber per kind of change. Callbacks get the monitor's live record, which it goes on changing.
class INetEventsNotifier
{
public:
    using StateChangedCallback =
        std::function<void(std::shared_ptr<NetInterface>, InterfaceState oldState, InterfaceState newState)>;
    using AddressCallback = std::function<void(std::shared_ptr<NetInterface>, const NetAddress&)>;
    using MtuChangedCallback =
        std::function<void(std::shared_ptr<NetInterface>, uint32_t oldMtu, uint32_t newMtu)>;
    using InterfaceCallback = std::function<void(std::shared_ptr<NetInterface>)>;
    using EnumerationCompletedCallback = std::function<void()>;

    // Each replaces the kind's previous callback; an empty one empties the slot.
    virtual void SubscribeStateChanged(StateChangedCallback callback) = 0;
    virtual void SubscribeAddressAdded(AddressCallback callback) = 0;
    virtual void SubscribeAddressRemoved(AddressCallback callback) = 0;
    virtual void SubscribeMtuChanged(MtuChangedCallback callback) = 0;
    virtual void SubscribeInterfaceAdded(InterfaceCallback callback) = 0;
    virtual void SubscribeInterfaceRemoved(InterfaceCallback callback) = 0;
    virtual void SubscribeEnumerationCompleted(EnumerationCompletedCallback callback) = 0;

    virtual void NotifyStateChanged(const std::shared_ptr<NetInterface>& netInterface,
                                    InterfaceState oldState, InterfaceState newState) = 0;
    virtual void NotifyAddressAdded(const std::shared_ptr<NetInterface>& netInterface,
                                    const NetAddress& address) = 0;
    virtual void NotifyAddressRemoved(const std::shared_ptr<NetInterface>& netInterface,
                                      const NetAddress& address) = 0;
    virtual void NotifyMtuChanged(const std::shared_ptr<NetInterface>& netInterface, uint32_t oldMtu,
                                  uint32_t newMtu) = 0;
    virtual void NotifyInterfaceAdded(const std::shared_ptr<NetInterface>& netInterface) = 0;
    virtual void NotifyInterfaceRemoved(const std::shared_ptr<NetInterface>& netInterface) = 0;
    virtual void NotifyEnumerationCompleted() = 0;

protected:
    ~INetEventsNotifier() = default;
};

// Keeps one callback per kind and calls it, when set, at once.
class NetEventsNotifierStub : public INetEventsNotifier, public NoCopyable
{
public:
    void SubscribeStateChanged(StateChangedCallback callback) override
    {
        _stateChanged = std::move(callback);
    }
    void SubscribeAddressAdded(AddressCallback callback) override { _addressAdded = std::move(callback); }
    void SubscribeAddressRemoved(AddressCallback callback) override { _addressRemoved = std::move(callback); }
    void SubscribeMtuChanged(MtuChangedCallback callback) override { _mtuChanged = std::move(callback); }
    void SubscribeInterfaceAdded(InterfaceCallback callback) override
    {
        _interfaceAdded = std::move(callback);
    }
    void SubscribeInterfaceRemoved(InterfaceCallback callback) override
    {
        _interfaceRemoved = std::move(callback);
    }
    void SubscribeEnumerationCompleted(EnumerationCompletedCallback callback) override
    {
        _enumerationCompleted = std::move(callback);
    }

    void NotifyStateChanged(const std::shared_ptr<NetInterface>& netInterface, InterfaceState oldState,
                            InterfaceState newState) override;
    void NotifyAddressAdded(const std::shared_ptr<NetInterface>& netInterface,
                            const NetAddress& address) override;
    void NotifyAddressRemoved(const std::shared_ptr<NetInterface>& netInterface,
                              const NetAddress& address) override;
    void NotifyMtuChanged(const std::shared_ptr<NetInterface>& netInterface, uint32_t oldMtu,
                          uint32_t newMtu) override;
    void NotifyInterfaceAdded(const std::shared_ptr<NetInterface>& netInterface) override;
    void NotifyInterfaceRemoved(const std::shared_ptr<NetInterface>& netInterface) override;
    void NotifyEnumerationCompleted() override;

private:
    StateChangedCallback _stateChanged;
    AddressCallback _addressAdded;
    AddressCallback _addressRemoved;
    MtuChangedCallback _mtuChanged;
    InterfaceCallback _interfaceAdded;
    InterfaceCallback _interfaceRemoved;
    EnumerationCompletedCallback _enumerationCompleted;
};

// Follows the host's Ethernet and loopback interfaces and their IP addresses through routing netlink:
// enumerates links, then addresses, then follows the kernel's notifications. Everything, construction
// and destruction included, runs on the one thread that runs the I/O context; a read or send failure,
// or a callback's exception, leaves that context's run. Construction opens the socket and sends the
// first request, throwing INetMonitor::Error when it cannot.
class NetMonitor final : public INetMonitor, public NetEventsNotifierStub
{
public:
    explicit NetMonitor(boost::asio::io_context& context);
    ~NetMonitor();

    uint32_t GetCapabilities() const override;
    std::shared_ptr<NetInterface> GetNetworkInterface(const std::string& name) const override;
    std::vector<std::shared_ptr<NetInterface>> ListNetworkInterfaces() const override;

private:
    class Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace Network
