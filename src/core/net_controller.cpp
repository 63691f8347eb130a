// src/core/net_controller.cpp
#include "core/net_controller.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/text/text_convert.h"
#include "core/net_monitor.h"
#include "storage/operation_info.h"

#include <boost/asio/io_context.hpp>

#include <pthread.h>

#include <exception>
#include <utility>

namespace Core {

// Jobs queued to the brain capture this block instead of the controller, so they can still run
// after the controller is destroyed. It holds the brain by reference and is not changed after the
// constructor has filled it, which lets both threads use it without a lock.
struct NetController::Shared
{
    BaseBrain& brain;
    std::shared_ptr<IDebugLog> log;
    bool logOn;

    // Needs no null test: the constructor sets logOn only when there is a log.
    void Log(const std::wstring& text, int level) const
    {
        if (logOn) {
            log->LogRecord(std::wstring(L"NetworkController: ") + text, level);
        }
    }
};

namespace {

std::wstring WideName(const Network::NetInterface& netInterface)
{
    return text::UTF8_UTF16(netInterface.GetName());
}

// A copy of the stored "NetworkState" for a change, or empty when none is stored.
NetworkStateValue::Ptr CopyOfStoredState(BaseBrain& brain)
{
    // Changes are made on a clone and stored as a new value, so code that still holds the earlier
    // value does not see it change.
    const NetworkStateValue::ConstPtr current = brain.GetValueProxyT<NetworkStateValue>();
    return current ? current->Clone() : nullptr;
}

// Labels the change with a system operation info that carries the operation's name. The two writes
// that reset or replace the whole state pass no info.
void Store(BaseBrain& brain, const NetworkStateValue::Ptr& value, const wchar_t* operation)
{
    brain.SetValueProxyT<NetworkStateValue>(value, Storage::OperationInfo::CreateSystem(operation));
}

}  // namespace

NetController::NetController(BaseBrain& brain, unsigned int id)
    : Controller<BaseBrain, unsigned int>(brain, id, Sync::kStartEventId, Sync::kStopEventId)
{
    std::shared_ptr<IDebugLog> log = Environment()->DebugLog();
    // Evaluated once, before log is moved into the shared block. Switching the key on or off later
    // has no effect on this controller.
    const bool logOn = log && log->IsLogEnabled(LogStringKey);
    _shared = std::make_shared<Shared>(Shared{brain, std::move(log), logOn});
    _initHandler = _brain.AddEventHandler(Sync::kStartEventId, [this](const Sync::Event&) { Init(); });
    _deinitHandler = _brain.AddEventHandler(Sync::kStopEventId, [this](const Sync::Event&) { Deinit(); });
}

// With the start handler removed first, no start event can launch a new thread after the final
// Deinit. That Deinit must run, because destroying a joinable std::thread ends the process.
NetController::~NetController()
{
    // The handlers point at this object: they go with it.
    _brain.RemoveEventHandler(_deinitHandler);
    _brain.RemoveEventHandler(_initHandler);
    Deinit();
}

void NetController::_Log(const std::wstring& text, int level) const
{
    _shared->Log(text, level);
}

ErrInfo NetController::Init()
{
    ErrInfo result("Init", __FILE__, __LINE__);
    if (_thread.joinable()) {
        // A second start event without a stop between: the running thread goes on.
        _Log(L"Monitoring is already running", 0);
        return result;
    }
    _Log(L"Starting monitoring.", 0);
    // Made before the thread, so that a Deinit coming at once still finds something to stop.
    _context = std::make_unique<boost::asio::io_context>();
    try {
        _thread = std::thread([this] { _process(); });
    } catch (const std::system_error&) {
        // Leaves _thread not joinable, so the failure is logged below and a later start event can
        // try again.
        _thread = std::thread();
    }
    if (_thread.joinable()) {
        _Log(L"Start monitoring thread successful, thread is runnning", 4);
    } else {
        _Log(L"Start monitoring failed, closing thread", 0);
    }
    return result;
}

// Without a thread this only logs and sleeps. With one it asks the loop to stop, waits up to 1 s
// for it, and then joins with no limit. A thread that needs 3 s is reported after 1 s, joined
// after 3 s, and the call returns after about 4 s.
void NetController::Deinit()
{
    _Log(L"Stopping monitoring thread", 4);
    if (_thread.joinable()) {
        // A stop that comes before the thread reaches run() is not lost: a stopped io_context
        // makes run() return at once until it is restarted.
        _context->stop();
        if (!_loopFinished.WaitFor(std::chrono::milliseconds(1000)) || !_context->stopped()) {
            // Goes to the log directly, so the message is written even when logging for this
            // controller is switched off.
            if (_shared->log) {
                _shared->log->LogRecord(
                    L"NetworkController: ASIO service could not be stopped during last 1 second", 0);
            }
        }
        _thread.join();
        _context->restart();
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Body of the monitoring thread. The monitor lives inside the try block, so it is already
// destroyed when _loopFinished is signalled, whether run() returned or something threw a
// std::exception.
void NetController::_process()
{
    pthread_setname_np(pthread_self(), "NetController");
    try {
        // Reset because the same controller can be started again: changes must be held back until
        // the new run has its own snapshot.
        _enumerated = false;
        Network::NetMonitor monitor(*_context);
        const std::shared_ptr<Shared> shared = _shared;
        // Removes the state left by an earlier run. It is queued before the subscriptions exist,
        // so it reaches the brain ahead of the new snapshot.
        _brain.DoVoidFuncAsync(
            [shared] { shared->brain.SetValueProxyT<NetworkStateValue>(nullptr, nullptr); });
        // Capturing the local monitor by reference relies on the callback running only while run()
        // below is active.
        monitor.SubscribeEnumerationCompleted([this, &monitor] { _onEnumerationCompleted(monitor); });
        monitor.SubscribeStateChanged([this](std::shared_ptr<Network::NetInterface> netInterface,
                                             Network::InterfaceState oldState,
                                             Network::InterfaceState newState) {
            _onNetworkStateChanged(netInterface, oldState, newState);
        });
        monitor.SubscribeAddressRemoved(
            [this](std::shared_ptr<Network::NetInterface> netInterface, const Network::NetAddress& address) {
                _onAddressRemoved(netInterface, address);
            });
        monitor.SubscribeAddressAdded(
            [this](std::shared_ptr<Network::NetInterface> netInterface, const Network::NetAddress& address) {
                _onAddressAdded(netInterface, address);
            });
        monitor.SubscribeInterfaceRemoved([this](std::shared_ptr<Network::NetInterface> netInterface) {
            _onInterfaceRemoved(netInterface);
        });
        monitor.SubscribeInterfaceAdded(
            [this](std::shared_ptr<Network::NetInterface> netInterface) { _onInterfaceAdded(netInterface); });
        _context->run();
    } catch (const std::exception& e) {
        _Log(L"NetController exception: " + text::UTF8_UTF16(e.what()), 0);
    }
    _loopFinished.NotifyOne();
}

// Takes the snapshot on the monitoring thread, where the monitor lives, and queues it as one job.
// Interfaces are copied and keyed by their wide name; if two had the same name, the later one
// would replace the earlier.
void NetController::_onEnumerationCompleted(const Network::NetMonitor& monitor)
{
    NetworkState state;
    for (const auto& netInterface : monitor.ListNetworkInterfaces()) {
        state[WideName(*netInterface)] = *netInterface;
    }
    _brain.DoVoidFuncAsync([shared = _shared, state = std::move(state)] {
        const NetworkStateValue::Ptr value = NetworkStateValue::CreateNewValue(state);
        if (!value) {
            shared->Log(L"NetworkState is not registered", 0);
            return;
        }
        // Stored before the event is fired, so handlers of the event find the state in place. If
        // no value could be created, neither happens.
        shared->brain.SetValueProxyT<NetworkStateValue>(value, nullptr);
        shared->brain.FireAsyncEvent(std::make_shared<Network::NetInterfaceEnumerationCompletedEvent>());
    });
    // Set after the snapshot has been queued, so the changes let through from now on line up
    // behind it.
    _enumerated = true;
}

// Changes reported before the enumeration is complete are ignored, since the snapshot is taken
// from the monitor's list afterwards. The interface is copied for the job, because the monitoring
// thread goes on while the brain thread reads the copy.
void NetController::_onInterfaceAdded(const std::shared_ptr<Network::NetInterface>& netInterface)
{
    if (!_enumerated || !netInterface) {
        return;
    }
    _brain.DoVoidFuncAsync([shared = _shared, record = *netInterface] {
        const NetworkStateValue::Ptr value = CopyOfStoredState(shared->brain);
        if (!value) {
            return;
        }
        const std::wstring name = WideName(record);
        // An entry that already has this name is kept as it is; the state is still stored again
        // and the event still fired.
        value->try_emplace(name, record);
        shared->Log(L"Network interface " + name + L" was added", 2);
        Store(shared->brain, value, L"NetController::InterfaceAdded");
        shared->brain.FireAsyncEvent(std::make_shared<Network::NetInterfaceAddedEvent>(record));
    });
}

void NetController::_onInterfaceRemoved(const std::shared_ptr<Network::NetInterface>& netInterface)
{
    if (!_enumerated || !netInterface) {
        return;
    }
    _brain.DoVoidFuncAsync([shared = _shared, record = *netInterface] {
        const NetworkStateValue::Ptr value = CopyOfStoredState(shared->brain);
        if (!value) {
            return;
        }
        const std::wstring name = WideName(record);
        // An unknown name leaves the state alone and saves a store, but the removal is still
        // logged and its event fired.
        if (value->erase(name) != 0) {
            Store(shared->brain, value, L"NetController::InterfaceRemoved");
        }
        shared->Log(L"Network interface " + name + L" was removed", 2);
        shared->brain.FireAsyncEvent(std::make_shared<Network::NetInterfaceRemovedEvent>(record));
    });
}

// Updates only the state of a stored entry and keeps its other data. An interface missing from the
// stored state is added whole from the copy made when the change was reported.
void NetController::_onNetworkStateChanged(const std::shared_ptr<Network::NetInterface>& netInterface,
                                           Network::InterfaceState oldState, Network::InterfaceState newState)
{
    if (!_enumerated || !netInterface) {
        return;
    }
    _brain.DoVoidFuncAsync([shared = _shared, record = *netInterface, oldState, newState] {
        const NetworkStateValue::Ptr value = CopyOfStoredState(shared->brain);
        if (!value) {
            return;
        }
        const std::wstring name = WideName(record);
        const auto found = value->find(name);
        if (found != value->end()) {
            found->second.SetState(newState);
        } else {
            value->emplace(name, record);
        }
        shared->Log(L"Network interface " + name + L" changed state from " +
                        Network::InterfaceState2Str(oldState) + L" to " +
                        Network::InterfaceState2Str(newState),
                    2);
        Store(shared->brain, value, L"NetController::InterfaceStateChanged");
        // Carries the monitor's copy, not the stored entry, so the two can differ in more than the
        // state.
        shared->brain.FireAsyncEvent(std::make_shared<Network::NetInterfaceStateChangedEvent>(record));
    });
}

void NetController::_onAddressAdded(const std::shared_ptr<Network::NetInterface>& netInterface,
                                    const Network::NetAddress& address)
{
    if (_enumerated && netInterface) {
        _QueueAddressChange(WideName(*netInterface), address, true);
    }
}

void NetController::_onAddressRemoved(const std::shared_ptr<Network::NetInterface>& netInterface,
                                      const Network::NetAddress& address)
{
    if (_enumerated && netInterface) {
        _QueueAddressChange(WideName(*netInterface), address, false);
    }
}

// Passes only the name and the address, and the job looks the interface up again on the brain
// thread. If the name is not in the stored state, no entry is made for it, though the change is
// still logged and the state stored. No event is fired from here for address changes.
void NetController::_QueueAddressChange(const std::wstring& name, const Network::NetAddress& address,
                                        bool added)
{
    _brain.DoVoidFuncAsync([shared = _shared, name, address, added] {
        const NetworkStateValue::Ptr value = CopyOfStoredState(shared->brain);
        if (!value) {
            return;
        }
        const auto found = value->find(name);
        if (found != value->end()) {
            if (added) {
                found->second.AddNetworkAddress(address);
            } else {
                found->second.RemoveNetworkAddress(address);
            }
        }
        shared->Log(L"Network address " + text::UTF8_UTF16(address.getIpString()) +
                        (added ? L" was added to interface " : L" was removed from interface ") + name,
                    2);
        Store(shared->brain, value,
              added ? L"NetController::InterfaceAddressAdded" : L"NetController::InterfaceAddressRemoved");
    });
}

NetController* BaseBrain::CreateNetworkController(uint32_t id)
{
    // Checked first: a controller made only to be refused would still sleep through its Deinit.
    bool free = false;
    // The map is read on the brain thread. free starts as false, so the id is refused unless this
    // check has run and approved it. Id 0 is refused outright; id 7 is accepted once and then
    // refused while a controller is registered under it.
    DoVoidFuncSync([&] { free = id != 0 && _controllers.count(id) == 0; });
    if (!free) {
        if (_log) {
            _log->LogRecord(
                L"BaseBrain: controller " + std::to_wstring(id) + L" refused: its id is 0 or taken", 0);
        }
        return nullptr;
    }
    // Ownership goes to RegisterController; the member and the returned pointer only refer to the
    // controller. The cast relies on RegisterController returning the object it was given, or
    // null.
    _networkController =
        static_cast<NetController*>(RegisterController(std::make_unique<NetController>(*this, id)));
    return _networkController;
}

}  // namespace Core
