// src/core/controller.h
#pragma once

#include "core/base_controller.h"
#include "core/event.h"

#include <cstdint>
#include <vector>

namespace Core {

// A controller that sets itself up on the brain's start event and cleans up on its stop event, both on
// the brain thread. Brain must offer AddEventHandler, RemoveEventHandler and GetKeyStorage. The two
// handlers go with the controller, so none is left pointing at a destroyed one.
template <typename Brain, typename ControllerId> class Controller : public BaseController
{
public:
    Controller(Brain& brain, ControllerId id, uint32_t startEvent, uint32_t stopEvent)
        : BaseController(static_cast<uint32_t>(id)), _brain(brain)
    {
        _setupHandler = _brain.AddEventHandler(startEvent, [this](const Sync::Event&) { _Setup(); });
        _cleanupHandler = _brain.AddEventHandler(stopEvent, [this](const Sync::Event&) { _Cleanup(); });
    }
    ~Controller() override
    {
        _brain.RemoveEventHandler(_cleanupHandler);
        _brain.RemoveEventHandler(_setupHandler);
    }

protected:
    virtual void _Setup() {}
    // Ends the storage subscriptions recorded in _subscriptions, in the order they were recorded.
    virtual void _Cleanup()
    {
        const auto& storage = _brain.GetKeyStorage();
        for (uint64_t subscription : _subscriptions) {
            storage->UnsubscribeValueChanged(subscription);
        }
        _subscriptions.clear();
    }

    Brain& _brain;
    // Storage subscription ids that _Cleanup ends; derived controllers add theirs.
    std::vector<uint64_t> _subscriptions;

private:
    Sync::EventHandlerId _setupHandler;
    Sync::EventHandlerId _cleanupHandler;
};

}  // namespace Core
