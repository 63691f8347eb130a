// src/core/net_controller.h
#pragma once

#include "common/err_info.h"
#include "common/threads/event_waiter.h"
#include "core/base_brain.h"
#include "core/controller.h"
#include "core/network_state.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

class IDebugLog;

namespace boost::asio {
class io_context;
}

namespace Network {
class NetMonitor;
}

namespace Core {

// Runs the network monitor on a thread of its own, from the brain's start event to its stop event, and
// mirrors what it learns into the stored "NetworkState": absent until the first complete enumeration,
// then kept current, with the interface events 110021 to 110024. The monitoring thread never waits for
// the brain: it queues every storage change and event to the brain thread in the order it learns them,
// so a Deinit that runs on the brain thread (or with the brain lock held) can always join it.
class NetController : public Controller<BaseBrain, unsigned int>
{
public:
    static constexpr const wchar_t* LogStringKey = L"NetworkController";

    NetController(BaseBrain& brain, unsigned int id);
    ~NetController() override;

    // Starts the monitoring thread; always OK. Only while no monitoring thread exists.
    ErrInfo Init();
    // Stops and joins the monitoring thread, then sleeps a second.
    void Deinit();

private:
    struct Shared;

    void _process();
    void _onEnumerationCompleted(const Network::NetMonitor& monitor);
    void _onInterfaceAdded(const std::shared_ptr<Network::NetInterface>& netInterface);
    void _onInterfaceRemoved(const std::shared_ptr<Network::NetInterface>& netInterface);
    void _onNetworkStateChanged(const std::shared_ptr<Network::NetInterface>& netInterface,
                                Network::InterfaceState oldState, Network::InterfaceState newState);
    void _onAddressAdded(const std::shared_ptr<Network::NetInterface>& netInterface,
                         const Network::NetAddress& address);
    void _onAddressRemoved(const std::shared_ptr<Network::NetInterface>& netInterface,
                           const Network::NetAddress& address);
    // Queues the brain-thread part of both address handlers.
    void _QueueAddressChange(const std::wstring& name, const Network::NetAddress& address, bool added);
    void _Log(const std::wstring& text, int level) const;

    // What the queued brain-thread jobs use; they may outlive the controller.
    std::shared_ptr<Shared> _shared;
    std::unique_ptr<boost::asio::io_context> _context;
    std::thread _thread;
    std::atomic<bool> _enumerated{false};
    // Signalled when the monitoring thread leaves its loop, however it leaves it.
    EventWaiter _loopFinished;
    Sync::EventHandlerId _initHandler;
    Sync::EventHandlerId _deinitHandler;
};

}  // namespace Core
